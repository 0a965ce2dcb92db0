// Account passwords: the rules a new one must meet, and argon2id hashes of them.
import { Algorithm, hash, verify } from '@node-rs/argon2';

export const minPasswordLength = 10;
// Long enough for any passphrase; bounded, as hashing is the costly part of a sign-in.
export const maxPasswordLength = 200;

// What is wrong with a new password and its repetition, or '' when it will do.
export function passwordProblem(password: string, repeat: string, email: string): string {
  const length = [...password].length;
  if (length < minPasswordLength) return `Use at least ${minPasswordLength} characters.`;
  if (length > maxPasswordLength) return `Use at most ${maxPasswordLength} characters.`;
  if (password !== repeat) return 'The two passwords differ. Type the same password twice.';
  if (password.trim().toLowerCase() === email.toLowerCase())
    return 'Choose a password other than your e-mail address.';
  return '';
}

export function hashPassword(password: string): Promise<string> {
  return hash(password, { algorithm: Algorithm.Argon2id });
}

// A hash of a password nobody has: an unknown account costs the same time as a known one.
let standIn: Promise<string> | undefined;

// Whether password matches storedHash; without a stored hash nothing matches.
export async function checkPassword(storedHash: string | null, password: string): Promise<boolean> {
  if (password === '' || [...password].length > maxPasswordLength) return false;
  if (storedHash === null) {
    standIn ??= hashPassword('no account has this password');
    await verify(await standIn, password).catch(() => false);
    return false;
  }
  try {
    return await verify(storedHash, password);
  } catch {
    return false;
  }
}
