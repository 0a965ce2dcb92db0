// The second factor's rules: time-based codes (RFC 6238, 30-second steps, one step either
// way for clocks that drift, each step's code taken once) and one-time recovery codes.
import { randomInt } from 'node:crypto';
import { generateSecret, generateURI, verify } from 'otplib';

export const recoveryCodeCount = 10;

export function newTotpSecret(): string {
  return generateSecret();
}

// What an authenticator app reads to set itself up.
export function totpURI(issuer: string, email: string, secret: string): string {
  return generateURI({ issuer, label: email, secret });
}

// The step of a code that is valid at nowMs and newer than lastStep (the last one taken),
// or undefined.
export async function checkTotp(
  secret: string,
  code: string,
  nowMs: number,
  lastStep: number,
): Promise<number | undefined> {
  const token = code.replace(/\s/g, '');
  const epoch = Math.floor(nowMs / 1000);
  // A step taken beyond the window (a clock put back) leaves nothing to accept.
  if (!/^\d{6}$/.test(token) || lastStep > Math.floor(epoch / 30)) return undefined;
  const r = await verify({
    secret,
    token,
    epoch,
    epochTolerance: 30,
    afterTimeStep: lastStep > 0 ? lastStep : undefined,
  });
  return r.valid && 'timeStep' in r ? r.timeStep : undefined;
}

// Letters and digits that are not mistaken for one another.
const recoveryAlphabet = 'abcdefghjkmnpqrstuvwxyz23456789';

// Ten codes of ten characters (about 49 bits each), shown as xxxxx-xxxxx.
export function newRecoveryCodes(): string[] {
  const one = () => {
    let code = '';
    for (let i = 0; i < 10; i++) code += recoveryAlphabet[randomInt(recoveryAlphabet.length)];
    return `${code.slice(0, 5)}-${code.slice(5)}`;
  };
  return Array.from({ length: recoveryCodeCount }, one);
}

// Accepts what a person types: any case, with or without the hyphen and spaces; '' when it
// cannot be a recovery code.
export function normalizeRecoveryCode(input: string): string {
  const code = input.toLowerCase().replace(/[\s-]/g, '');
  return /^[a-z0-9]{10}$/.test(code) ? code : '';
}
