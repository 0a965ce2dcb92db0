// A small SMTP client (RFC 5321) for the server's few mails: EHLO, STARTTLS, AUTH PLAIN or
// LOGIN, one recipient, a plain-text body. TLS is verified; STARTTLS is required except on a
// loopback connection; the password is sent only encrypted or on loopback. Addresses and subjects
// with line breaks are refused, so that no header can be slipped into a message.
import { randomBytes } from 'node:crypto';
import { connect as connectTCP, isIP, type Socket } from 'node:net';
import { connect as connectTLS, type TLSSocket } from 'node:tls';
import { isLoopback } from './settings.js';
import { trustedCAs } from './trust.js';

export class MailError extends Error {}

export interface SmtpSettings {
  url: URL; // smtp://HOST:PORT or smtps://HOST:PORT
  from: string;
  user: string; // '' for no AUTH
  password: string;
  helo: string; // the name we greet with: the public URL's host name
}

export interface Mail {
  to: string;
  subject: string;
  text: string;
}

const maxLine = 4096;
const maxReplyLines = 200;

// An address as it may stand in a header and an envelope: no space, brackets, quotes or line breaks.
export function checkAddress(raw: string, label: string): string {
  if (raw.length > 254 || !/^[^\s<>()",;:\\@]+@[^\s<>()",;:\\@[\]]+$/.test(raw))
    throw new MailError(`${label}: not a plain e-mail address: ${JSON.stringify(raw)}`);
  return raw;
}

function checkSubject(subject: string): string {
  if (/[\r\n]/.test(subject)) throw new MailError('a subject has no line breaks');
  if (/^[\x20-\x7e]*$/.test(subject)) return subject;
  // RFC 2047 encoded words for anything beyond ASCII.
  return `=?UTF-8?B?${Buffer.from(subject, 'utf8').toString('base64')}?=`;
}

// Quoted-printable (RFC 2045 6.7): ASCII lines of at most 76 characters.
export function quotedPrintable(text: string): string {
  const out: string[] = [];
  for (const line of text.replace(/\r\n?/g, '\n').split('\n')) {
    const bytes = Buffer.from(line, 'utf8');
    let cur = '';
    bytes.forEach((b, i) => {
      const last = i === bytes.length - 1;
      const plain = (b >= 33 && b <= 126 && b !== 61) || ((b === 32 || b === 9) && !last);
      const token = plain
        ? String.fromCharCode(b)
        : `=${b.toString(16).toUpperCase().padStart(2, '0')}`;
      if (cur.length + token.length > 75) {
        out.push(`${cur}=`);
        cur = '';
      }
      cur += token;
    });
    out.push(cur);
  }
  return out.join('\r\n');
}

// The message as DATA carries it, before dot-stuffing.
export function buildMessage(from: string, mail: Mail, now: Date): string {
  checkAddress(from, 'from');
  checkAddress(mail.to, 'to');
  const domain = from.slice(from.indexOf('@') + 1);
  return [
    `From: ${from}`,
    `To: ${mail.to}`,
    `Subject: ${checkSubject(mail.subject)}`,
    `Date: ${now.toUTCString().replace(/GMT$/, '+0000')}`,
    `Message-ID: <${randomBytes(12).toString('hex')}@${domain}>`,
    'MIME-Version: 1.0',
    'Content-Type: text/plain; charset=utf-8',
    'Content-Transfer-Encoding: quoted-printable',
    '',
    quotedPrintable(mail.text),
  ].join('\r\n');
}

// A line that starts with a dot gets another (RFC 5321 4.5.2); the end is a lone dot.
export function dotStuffed(message: string): string {
  const ended = message.endsWith('\r\n') ? message : `${message}\r\n`;
  return `${ended.replace(/^\./gm, '..')}.\r\n`;
}

interface Reply {
  code: number;
  lines: string[];
}

// One SMTP conversation: commands written, replies read whole.
class Conversation {
  private buf = '';
  private lines: string[] = [];
  private waiting: ((r: Reply | Error) => void) | undefined;
  private failure: Error | undefined;
  private onData = (chunk: Buffer) => this.take(chunk.toString('latin1'));
  private onError = (e: Error) => this.fail(new MailError(describe(e)));
  private onClose = () => this.fail(new MailError('the mail server closed the connection'));

  constructor(
    public socket: Socket | TLSSocket,
    private timeoutMs: number,
  ) {
    this.attach();
  }

  private attach(): void {
    this.socket.on('data', this.onData);
    this.socket.on('error', this.onError);
    this.socket.on('close', this.onClose);
    this.socket.setTimeout(this.timeoutMs, () =>
      this.fail(new MailError(`no answer within ${this.timeoutMs / 1000} s`)),
    );
  }

  private detach(): void {
    this.socket.off('data', this.onData);
    this.socket.off('error', this.onError);
    this.socket.off('close', this.onClose);
    this.socket.setTimeout(0);
  }

  private fail(e: Error): void {
    this.failure ??= e;
    this.socket.destroy();
    const w = this.waiting;
    this.waiting = undefined;
    w?.(e);
  }

  private take(text: string): void {
    this.buf += text;
    for (let end = this.buf.indexOf('\r\n'); end >= 0; end = this.buf.indexOf('\r\n')) {
      const line = this.buf.slice(0, end);
      this.buf = this.buf.slice(end + 2);
      if (!/^\d{3}(?:[ -]|$)/.test(line))
        return this.fail(new MailError(`not an SMTP reply: ${JSON.stringify(line.slice(0, 80))}`));
      this.lines.push(line);
      if (this.lines.length > maxReplyLines) return this.fail(new MailError('a reply too long'));
      if (line[3] !== '-') {
        const reply = { code: Number(line.slice(0, 3)), lines: this.lines.map((l) => l.slice(4)) };
        this.lines = [];
        const w = this.waiting;
        this.waiting = undefined;
        if (w) w(reply);
        else return this.fail(new MailError('a reply nobody asked for'));
      }
    }
    if (this.buf.length > maxLine) this.fail(new MailError('a reply line too long'));
  }

  reply(): Promise<Reply> {
    if (this.failure) return Promise.reject(this.failure);
    return new Promise((resolve, reject) => {
      this.waiting = (r) => (r instanceof Error ? reject(r) : resolve(r));
    });
  }

  // Sends line (shown names it in errors: AUTH's lines carry the password) and reads the reply,
  // which must have one of the codes in want.
  async command(line: string | undefined, want: number[], shown = line ?? ''): Promise<Reply> {
    const answer = this.reply();
    if (line !== undefined) this.socket.write(`${line}\r\n`);
    const r = await answer;
    if (!want.includes(r.code)) {
      const said = r.lines
        .join(' ')
        .replace(/[^\x20-\x7e]/g, '?')
        .slice(0, 300);
      throw new MailError(`${shown || 'greeting'}: the mail server answered ${r.code} ${said}`);
    }
    return r;
  }

  // Takes the connection over TLS, verified for host.
  async startTLS(host: string): Promise<void> {
    this.detach();
    const plain = this.socket;
    const secure = connectTLS({
      socket: plain,
      host,
      servername: isIP(host) ? undefined : host,
      ca: trustedCAs(),
    });
    await new Promise<void>((resolve, reject) => {
      secure.once('secureConnect', () => resolve());
      secure.once('error', (e) => reject(new MailError(describe(e))));
    });
    this.socket = secure;
    this.attach();
  }

  close(): void {
    this.detach();
    this.socket.destroy();
  }
}

function describe(e: Error): string {
  const code = (e as NodeJS.ErrnoException).code ?? '';
  if (code === 'ECONNREFUSED') return 'nothing answers at the mail server address';
  if (/CERT|SELF_SIGNED|UNABLE_TO|ERR_TLS/.test(code))
    return `the mail server's certificate is not trusted (${e.message})`;
  return code || e.message;
}

function connectTo(url: URL, timeoutMs: number): Promise<Socket | TLSSocket> {
  const host = url.hostname.replace(/^\[(.*)\]$/, '$1');
  const port = Number(url.port || (url.protocol === 'smtps:' ? 465 : 587));
  return new Promise((resolve, reject) => {
    const s =
      url.protocol === 'smtps:'
        ? connectTLS({
            host,
            port,
            servername: isIP(host) ? undefined : host,
            ca: trustedCAs(),
          })
        : connectTCP({ host, port });
    const timer = setTimeout(() => {
      s.destroy();
      reject(new MailError(`no answer from ${host}:${port} within ${timeoutMs / 1000} s`));
    }, timeoutMs);
    s.once(url.protocol === 'smtps:' ? 'secureConnect' : 'connect', () => {
      clearTimeout(timer);
      s.removeAllListeners('error');
      resolve(s);
    });
    s.once('error', (e) => {
      clearTimeout(timer);
      reject(new MailError(describe(e)));
    });
  });
}

function extensions(r: Reply): Map<string, string> {
  const m = new Map<string, string>();
  for (const l of r.lines.slice(1)) {
    const [key = '', ...rest] = l.trim().split(/\s+/);
    m.set(key.toUpperCase(), rest.join(' ').toUpperCase());
  }
  return m;
}

// Sends one mail; a MailError says why it was not taken. Never logs; errors hold no secret.
export async function sendMail(s: SmtpSettings, mail: Mail, timeoutMs = 30_000): Promise<void> {
  const message = buildMessage(s.from, mail, new Date());
  const host = s.url.hostname.replace(/^\[(.*)\]$/, '$1');
  const c = new Conversation(await connectTo(s.url, timeoutMs), timeoutMs);
  try {
    await c.command(undefined, [220]);
    let ext = extensions(await c.command(`EHLO ${s.helo}`, [250]));
    let secure = s.url.protocol === 'smtps:';
    if (!secure && ext.has('STARTTLS')) {
      await c.command('STARTTLS', [220]);
      await c.startTLS(host);
      secure = true;
      ext = extensions(await c.command(`EHLO ${s.helo}`, [250]));
    }
    // Judged by where the connection went, not by the name given.
    if (!secure && !isLoopback(c.socket.remoteAddress ?? ''))
      throw new MailError(
        `${host} does not offer STARTTLS, and mail to it would go unencrypted: use smtps:// or a mail server that offers it`,
      );
    if (s.user !== '') {
      const mechanisms = (ext.get('AUTH') ?? '').split(' ');
      if (mechanisms.includes('PLAIN')) {
        const token = Buffer.from(`\0${s.user}\0${s.password}`, 'utf8').toString('base64');
        await c.command(`AUTH PLAIN ${token}`, [235], 'AUTH PLAIN');
      } else if (mechanisms.includes('LOGIN')) {
        await c.command('AUTH LOGIN', [334]);
        await c.command(Buffer.from(s.user, 'utf8').toString('base64'), [334], 'AUTH LOGIN user');
        await c.command(
          Buffer.from(s.password, 'utf8').toString('base64'),
          [235],
          'AUTH LOGIN password',
        );
      } else {
        throw new MailError(
          `${host} offers no AUTH PLAIN or LOGIN (it offers: ${ext.get('AUTH') || 'none'})`,
        );
      }
    }
    await c.command(`MAIL FROM:<${s.from}>`, [250]);
    await c.command(`RCPT TO:<${mail.to}>`, [250, 251]);
    await c.command('DATA', [354]);
    await c.command(dotStuffed(message).slice(0, -2), [250], 'the message');
    await c.command('QUIT', [221]).catch(() => undefined);
  } finally {
    c.close();
  }
}
