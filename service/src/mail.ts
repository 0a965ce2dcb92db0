// The mails the server sends when --smtp-url is set: the one-time link of a new account or a
// reset password, and a notice when a computer joins an account. A mail that cannot be sent
// never stops what caused it; the caller says so without secrets.
import { isIP } from 'node:net';
import type { ServerConfig } from './server_config.js';
import { type Mail, sendMail } from './smtp.js';

export type Mailer = (mail: Mail) => Promise<void>;

export function mailerOf(config: ServerConfig): Mailer | undefined {
  const url = config.smtpURL;
  if (!url) return undefined;
  return (mail) =>
    sendMail(
      {
        url,
        from: config.smtpFrom,
        user: config.smtpUser,
        password: config.smtpPassword,
        helo: heloName(config.publicURL?.hostname ?? 'localhost'),
      },
      mail,
    );
}

// EHLO takes a domain, or an address in brackets (RFC 5321 4.1.3).
function heloName(host: string): string {
  if (isIP(host) === 4) return `[${host}]`;
  if (host.startsWith('[')) return `[IPv6:${host.slice(1, -1)}]`;
  return host;
}

export function linkMail(to: string, link: string, reset: boolean, origin: string): Mail {
  return reset
    ? {
        to,
        subject: 'Set a new password for Tovrin',
        text: `The password of your Tovrin account at ${origin} was ended, and your browsers are signed out.\n\nSet a new one with this link; it works once, within 24 hours:\n\n${link}\n`,
      }
    : {
        to,
        subject: 'Your Tovrin account',
        text: `An account was made for you on the Tovrin server at ${origin}.\n\nSet its password with this link; it works once, within 24 hours:\n\n${link}\n`,
      };
}

export function computerAddedMail(to: string, name: string, at: number, origin: string): Mail {
  // The name is the computer's own say: shown quoted, on one line, without control characters.
  const shown = name.replace(/[\p{Cc}\p{Cf}\p{Zl}\p{Zp}]/gu, ' ');
  const when = new Date(at)
    .toISOString()
    .replace(/\.\d+Z$/, ' UTC')
    .replace('T', ' ');
  return {
    to,
    subject: 'A computer was added to your Tovrin account',
    text: `A computer was added to your Tovrin account: "${shown}", at ${when}.\n\nIf this was not you, remove it at ${origin}/ and change your password.\n`,
  };
}
