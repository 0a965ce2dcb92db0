// Random codes and tokens, and the hashes under which secrets are stored.
import { createHash, randomBytes, randomInt, timingSafeEqual } from 'node:crypto';

// Letters that cannot be mistaken for one another or spell words easily.
const userCodeAlphabet = 'BCDFGHJKLMNPQRSTVWXZ';

export function newUserCode(): string {
  let code = '';
  for (let i = 0; i < 8; i++) code += userCodeAlphabet[randomInt(userCodeAlphabet.length)];
  return code;
}

// Accepts what a person types: any case, with or without the hyphen and spaces.
export function normalizeUserCode(input: string): string {
  return input.toUpperCase().replace(/[\s-]/g, '');
}

export function newSecret(): string {
  return randomBytes(32).toString('base64url');
}

export function newDeviceID(): string {
  return randomBytes(12).toString('hex');
}

export function sha256(secret: string): string {
  return createHash('sha256').update(secret, 'utf8').digest('hex');
}

// Compares a presented secret with a stored hash without leaking where they differ.
export function matchesHash(secret: string, storedHash: string): boolean {
  const a = Buffer.from(sha256(secret), 'hex');
  const b = Buffer.from(storedHash, 'hex');
  return a.length === b.length && timingSafeEqual(a, b);
}
