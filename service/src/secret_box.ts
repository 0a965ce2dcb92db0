// Seals secrets kept at rest (second-factor secrets) with AES-256-GCM under the key of
// --secret-key-file, bound to what they belong to; without a key they are kept as they are,
// marked so, and only the database file's owner-only mode protects them.
import { createCipheriv, createDecipheriv, randomBytes } from 'node:crypto';
import { readSecret } from './settings.js';

export class SecretBox {
  constructor(private readonly key: Buffer | undefined) {}

  // context names the owner (such as "totp:12"), so a sealed value moved to another row fails.
  seal(plain: string, context: string): string {
    if (!this.key) return `plain:${plain}`;
    const iv = randomBytes(12);
    const cipher = createCipheriv('aes-256-gcm', this.key, iv);
    cipher.setAAD(Buffer.from(context, 'utf8'));
    const sealed = Buffer.concat([cipher.update(plain, 'utf8'), cipher.final()]);
    return `gcm:${[iv, cipher.getAuthTag(), sealed].map((b) => b.toString('base64url')).join('.')}`;
  }

  // Throws when the value was sealed under another key or context, or changed.
  open(stored: string, context: string): string {
    if (stored.startsWith('plain:')) return stored.slice('plain:'.length);
    const parts = stored.startsWith('gcm:') ? stored.slice(4).split('.') : [];
    if (!this.key || parts.length !== 3) throw new Error('a sealed secret cannot be opened');
    const [iv, tag, sealed] = parts.map((p) => Buffer.from(p, 'base64url'));
    const decipher = createDecipheriv('aes-256-gcm', this.key, iv!);
    decipher.setAAD(Buffer.from(context, 'utf8'));
    decipher.setAuthTag(tag!);
    return Buffer.concat([decipher.update(sealed!), decipher.final()]).toString('utf8');
  }
}

// The key file holds 32 random bytes as 64 hex characters (openssl rand -hex 32).
export function readSecretKey(file: string, label: string): Buffer {
  const text = readSecret(file, label);
  if (!/^[0-9a-fA-F]{64}$/.test(text))
    throw new Error(`${label}: ${file} must hold 64 hex characters (openssl rand -hex 32)`);
  return Buffer.from(text, 'hex');
}
