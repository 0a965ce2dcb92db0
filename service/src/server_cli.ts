// The owner's commands: accounts (sign-up is closed: the owner adds each one and hands over a
// link to set its password) and the audit log. They read the same settings as serving does.
import { linkMail, mailerOf } from './mail.js';
import { newSecret, sha256 } from './secrets.js';
import type { ServerConfig } from './server_config.js';
import type { Store } from './store.js';
import { linkLifetimeMs } from './web_accounts.js';

export const usage = `usage: tovrin-server [serve] [--listen ADDRESS:PORT] [--public-url https://HOST[:PORT]] [FLAGS]
       tovrin-server user add EMAIL [FLAGS]      add an account; prints a link to set its password
       tovrin-server user list [FLAGS]
       tovrin-server user remove EMAIL [FLAGS]   remove an account and its computers
       tovrin-server user reset EMAIL [FLAGS]    end the password; prints a link to set a new one
       tovrin-server audit [FLAGS]               sign-ins, added computers and session starts
       tovrin-server doctor [FLAGS]              check the public name, port, certificate, relays
                                                 and (with --time-check-url URL) the clock
Settings come from flags, then TOVRIN_SERVER_... variables, then the config file
(/etc/tovrin-server/config, or --config PATH) of "key = value" lines named as the flags.
Mail (optional): --smtp-url smtp://HOST:PORT (STARTTLS) or smtps://HOST:PORT, --smtp-from ADDRESS,
and for a login --smtp-user NAME --smtp-password-file PATH; then user add and user reset
e-mail the link too, and an account hears of each computer added to it.`;

// A failure the person typing the command caused; printed without a stack.
export class CommandError extends Error {}

function checkEmail(raw: string | undefined): string {
  const email = (raw ?? '').trim().toLowerCase();
  if (email.length > 254 || !/^[^\s@]+@[^\s@]+$/.test(email))
    throw new CommandError(`not an e-mail address: ${JSON.stringify(raw ?? '')}`);
  return email;
}

function when(ms: number): string {
  return new Date(ms).toISOString().replace(/\.\d+Z$/, 'Z');
}

// Each command's words before its flags: "user add EMAIL" takes three.
export function commandWords(argv: string[]): number {
  if (argv[0] === 'user') return argv[1] === 'list' ? 2 : 3;
  if (argv[0] === 'audit' || argv[0] === 'serve' || argv[0] === 'doctor') return 1;
  return 0;
}

// out gets the output (the link, when there is one, last); warn what went wrong on the side.
export async function runCommand(
  words: string[],
  config: ServerConfig,
  store: Store,
  out: (line: string) => void,
  warn: (line: string) => void = out,
): Promise<void> {
  const now = config.now();
  const mailer = mailerOf(config);
  // Whether the link went out by mail; a failed send is only a warning.
  const mailed = async (email: string, url: string, reset: boolean): Promise<boolean> => {
    if (!mailer || !config.publicURL) return false;
    try {
      await mailer(linkMail(email, url, reset, config.publicURL.origin));
      return true;
    } catch (e) {
      warn(`warning: the link could not be e-mailed to ${email}: ${(e as Error).message}`);
      return false;
    }
  };
  const by = { at: now, address: 'command line' };
  const link = async (accountID: number, reset: boolean): Promise<string> => {
    if (!config.publicURL) throw new CommandError('--public-url is needed: the link points there');
    const token = newSecret();
    await store.addPasswordLink(accountID, sha256(token), now + linkLifetimeMs, reset);
    return new URL(`/set-password?token=${token}`, config.publicURL).href;
  };
  const existing = async (email: string) => {
    const found = await store.accountByEmail(email);
    if (!found) throw new CommandError(`no account ${email}`);
    return found.account;
  };

  const [command, sub, arg] = words;
  if (command === 'audit') {
    for (const e of await store.audit())
      out([when(e.at), e.event, e.email || '-', e.address || '-', e.detail].join('\t').trimEnd());
    return;
  }
  if (command !== 'user') throw new CommandError(usage);
  switch (sub) {
    case 'list':
      for (const a of await store.accounts()) {
        out(
          `${a.email}\t${a.hasPassword ? 'password set' : 'no password yet'}\t${a.devices} computer${a.devices === 1 ? '' : 's'}`,
        );
      }
      return;
    case 'add': {
      const email = checkEmail(arg);
      if (!config.publicURL)
        throw new CommandError('--public-url is needed: the link points there');
      const account = await store.addAccount(email, now);
      if (!account)
        throw new CommandError(`${email} has an account already; "user reset" gives a new link`);
      const url = await link(account.id, false);
      await store.addAudit({ ...by, event: 'account-added', email, detail: '' });
      out(
        (await mailed(email, url, false))
          ? `Added ${email}, and e-mailed it this link to set the password; it works once, within 24 hours:`
          : `Added ${email}. Send this link to set the password; it works once, within 24 hours:`,
      );
      out(url);
      return;
    }
    case 'reset': {
      const email = checkEmail(arg);
      const url = await link((await existing(email)).id, true);
      await store.addAudit({ ...by, event: 'password-reset', email, detail: '' });
      const sent = await mailed(email, url, true);
      out(`The password of ${email} no longer works, and its browsers are signed out.`);
      out(
        sent
          ? `E-mailed ${email} this link to set a new one; it works once, within 24 hours:`
          : 'Send this link to set a new one; it works once, within 24 hours:',
      );
      out(url);
      return;
    }
    case 'remove': {
      const email = checkEmail(arg);
      const account = await existing(email);
      await store.removeAccount(account.id);
      await store.addAudit({ ...by, event: 'account-removed', email, detail: '' });
      out(`Removed ${email} and its computers.`);
      return;
    }
  }
  throw new CommandError(usage);
}
