// The server's mail through a real SMTP server (aiosmtpd) on loopback: the owner's links and
// the notice of an added computer arrive, over STARTTLS with a login; a send that fails never
// fails the command or the enrollment; nothing can be slipped into a header.
import { strict as assert } from 'node:assert';
import { type ChildProcess, spawn } from 'node:child_process';
import {
  existsSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  watch,
  writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { parseServerConfig } from '../src/server_config.js';
import { MailError, sendMail } from '../src/smtp.js';
import { stopChild } from './rig.js';
import { command, freePort, ServerWorld } from './server_rig.js';

const python = '/usr/bin/python3';
const sinkScript = fileURLToPath(new URL('../../test/smtp_sink.py', import.meta.url));
const haveSink =
  existsSync(python) && existsSync('/usr/lib/python3/dist-packages/aiosmtpd/controller.py');

interface Received {
  mail_from: string;
  rcpt_tos: string[];
  headers: [string, string][];
  body: string;
  tls: boolean;
  authenticated: boolean;
  raw: string;
}

function header(m: Received, name: string): string | undefined {
  return m.headers.find(([k]) => k.toLowerCase() === name.toLowerCase())?.[1];
}

// aiosmtpd on a free loopback port, keeping each message as a JSON file.
class MailSink {
  dir = mkdtempSync(join(tmpdir(), 'tovrin-mail-'));
  folder = join(this.dir, 'in');
  port = 0;
  private child: ChildProcess | undefined;

  async start(
    opts: { tls?: { cert: string; key: string }; user?: string; password?: string } = {},
  ): Promise<this> {
    this.port ||= await freePort();
    const args = [sinkScript, '--port', String(this.port), '--folder', this.folder];
    if (opts.tls) args.push('--cert', opts.tls.cert, '--key', opts.tls.key);
    if (opts.user) {
      const file = join(this.dir, 'password');
      writeFileSync(file, opts.password!, { mode: 0o600 });
      args.push('--user', opts.user, '--password-file', file);
    }
    mkdirSync(this.folder, { recursive: true });
    const child = spawn(python, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    this.child = child;
    let out = '';
    let err = '';
    child.stderr!.on('data', (c: Buffer) => (err += c.toString()));
    await new Promise<void>((resolve, reject) => {
      child.stdout!.on('data', (c: Buffer) => {
        out += c.toString();
        if (out.includes('ready')) resolve();
      });
      child.once('exit', () => reject(new Error(`the mail server ended: ${err}`)));
    });
    return this;
  }

  received(): Received[] {
    return readdirSync(this.folder)
      .filter((f) => f.endsWith('.json'))
      .sort()
      .map((f) => JSON.parse(readFileSync(join(this.folder, f), 'utf8')) as Received);
  }

  // Waits until n messages are in, each new file waking it; fails after a generous bound.
  async count(n: number): Promise<Received[]> {
    let wake = () => {};
    const watcher = watch(this.folder, () => wake());
    const bound = setTimeout(() => wake(), 60_000);
    const start = Date.now();
    try {
      for (;;) {
        const got = this.received();
        if (got.length >= n) return got;
        if (Date.now() - start >= 60_000) throw new Error(`${got.length} messages, not ${n}`);
        await new Promise<void>((resolve) => {
          wake = resolve;
        });
      }
    } finally {
      clearTimeout(bound);
      watcher.close();
    }
  }

  async stop(): Promise<void> {
    await stopChild(this.child, this.dir);
  }
}

const linkOf = (body: string) => /^https:\/\/\S+\/set-password\?token=\S+$/m.exec(body)?.[0];

describe('mail', { skip: haveSink ? false : 'needs python3-aiosmtpd' }, () => {
  const world = new ServerWorld();
  const sink = new MailSink();
  const smtpPassword = 'mail+password/for=tests';
  let smtpPort = 0;

  before(async () => {
    smtpPort = await freePort();
    const passwordFile = join(world.dir, 'smtp-password');
    writeFileSync(passwordFile, `${smtpPassword}\n`, { mode: 0o600 });
    world.env = { NODE_EXTRA_CA_CERTS: join(world.dir, 'ca.pem') };
    world.secrets.push(smtpPassword);
    await world.start({
      settings: [
        '--smtp-url',
        `smtp://127.0.0.1:${smtpPort}`,
        '--smtp-from',
        'tovrin@example.org',
        '--smtp-user',
        'tovrin',
        '--smtp-password-file',
        passwordFile,
      ],
    });
    // The server does not talk to the mail server until it sends: it can start after.
    sink.port = smtpPort;
    await sink.start({ tls: world.ca.issue('smtp', 3001), user: 'tovrin', password: smtpPassword });
  });
  after(async () => {
    await world.stop();
    await sink.stop();
  });

  test('the links of user add and user reset arrive over STARTTLS with a login, and work', async () => {
    const added = await world.command(['user', 'add', 'ann@example.org']);
    assert.equal(added.status, 0, added.err);
    assert.equal(added.err, '');
    const printed = added.out.trimEnd().split('\n');
    assert.equal(
      printed[0],
      'Added ann@example.org, and e-mailed it this link to set the password; it works once, within 24 hours:',
    );
    let [m] = await sink.count(1);
    assert.equal(m!.mail_from, 'tovrin@example.org');
    assert.deepEqual(m!.rcpt_tos, ['ann@example.org']);
    assert.deepEqual([m!.tls, m!.authenticated], [true, true]);
    assert.equal(header(m!, 'Subject'), 'Your Tovrin account');
    assert.equal(header(m!, 'To'), 'ann@example.org');
    // The link mailed is the one printed, the command's last line, and it opens the form.
    assert.equal(linkOf(m!.body), printed.at(-1));
    assert.match(m!.body, new RegExp(`on the Tovrin server at ${world.origin}\\.`));
    const link = new URL(linkOf(m!.body)!);
    world.secrets.push(link.searchParams.get('token')!);
    const form = await world.call('GET', link.pathname + link.search);
    assert.equal(form.status, 200);
    assert.match(form.text, /Set password/);

    const reset = await world.command(['user', 'reset', 'ann@example.org']);
    assert.equal(reset.status, 0, reset.err);
    assert.match(reset.out, /E-mailed ann@example\.org this link to set a new one/);
    m = (await sink.count(2))[1];
    assert.equal(header(m!, 'Subject'), 'Set a new password for Tovrin');
    const again = linkOf(m!.body)!;
    assert.equal(again, reset.out.trimEnd().split('\n').at(-1));
    assert.notEqual(again, link.href);
    world.secrets.push(new URL(again).searchParams.get('token')!);
    assert.equal(
      (await world.call('GET', new URL(again).pathname + new URL(again).search)).status,
      200,
    );
  });

  test('adding a computer sends the account a notice; without the mail server it is only logged', async () => {
    await world.account('bob@example.org', 'a long enough password 1');
    const { jar } = await world.signIn('bob@example.org', 'a long enough password 1');
    const before = sink.received().length;
    await world.enroll(jar, 'Desk "one"\u202e');
    const notice = (await sink.count(before + 1)).at(-1)!;
    assert.deepEqual(notice.rcpt_tos, ['bob@example.org']);
    assert.equal(header(notice, 'Subject'), 'A computer was added to your Tovrin account');
    assert.match(
      notice.body,
      new RegExp(
        `^A computer was added to your Tovrin account: "Desk "one" ", at \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d UTC\\.\\n\\nIf this was not you, remove it at ${world.origin}/ and change your password\\.\\n$`,
      ),
    );

    await sink.stop();
    const desk = await world.enroll(jar, 'Second desk');
    assert.match(desk.id, /\S/);
    await world.server.stderrMatch(
      /mail to bob@example\.org about an added computer failed: nothing answers at the mail server address/,
    );
    world.checkLog();
  });
});

describe('mail that cannot be sent', { skip: haveSink ? false : 'needs python3-aiosmtpd' }, () => {
  const world = new ServerWorld();
  const sink = new MailSink();

  before(async () => {
    await world.start();
    await sink.start({
      tls: world.ca.issue('smtp', 3002),
      user: 'tovrin',
      password: 'the right one',
    });
  });
  after(async () => {
    await world.stop();
    await sink.stop();
  });

  test('a send that fails is a warning, and user add still prints the link last', async () => {
    const wrong = join(world.dir, 'wrong-password');
    writeFileSync(wrong, 'not the right one\n', { mode: 0o600 });
    const right = join(world.dir, 'right-password');
    writeFileSync(right, 'the right one\n', { mode: 0o600 });
    const ca = { NODE_EXTRA_CA_CERTS: join(world.dir, 'ca.pem') };
    const cases: { name: string; flags: string[]; env: NodeJS.ProcessEnv; warning: RegExp }[] = [
      {
        name: 'nothing listens',
        flags: ['--smtp-url', `smtp://127.0.0.1:${await freePort()}`],
        env: ca,
        warning: /nothing answers at the mail server address$/,
      },
      {
        name: 'a wrong password',
        flags: [
          '--smtp-url',
          `smtp://127.0.0.1:${sink.port}`,
          '--smtp-user',
          'tovrin',
          '--smtp-password-file',
          wrong,
        ],
        env: ca,
        warning: /AUTH PLAIN: the mail server answered 535 /,
      },
      {
        name: 'a certificate not trusted',
        flags: [
          '--smtp-url',
          `smtp://127.0.0.1:${sink.port}`,
          '--smtp-user',
          'tovrin',
          '--smtp-password-file',
          right,
        ],
        env: {},
        warning: /the mail server's certificate is not trusted/,
      },
      {
        name: 'no login where one is required',
        flags: ['--smtp-url', `smtp://127.0.0.1:${sink.port}`],
        env: ca,
        warning: /MAIL FROM:<tovrin@example\.org>: the mail server answered 530 /,
      },
    ];
    for (const [i, c] of cases.entries()) {
      const email = `user${i}@example.org`;
      const r = await command(
        ['user', 'add', email, ...world.settings, '--smtp-from', 'tovrin@example.org', ...c.flags],
        c.env,
      );
      assert.equal(r.status, 0, `${c.name}: ${r.err}`);
      assert.match(
        r.err,
        new RegExp(`^warning: the link could not be e-mailed to ${email}: `),
        c.name,
      );
      assert.match(r.err.trimEnd(), c.warning, c.name);
      assert.ok(!r.err.includes('right one'), `${c.name}: a password in the warning`);
      const lines = r.out.trimEnd().split('\n');
      assert.match(lines[0]!, /Send this link to set the password/, c.name);
      assert.match(lines.at(-1)!, /^https:\/\/127\.0\.0\.1:\d+\/set-password\?token=/, c.name);
    }
    assert.equal(sink.received().length, 0);
  });
});

describe('the SMTP client', { skip: haveSink ? false : 'needs python3-aiosmtpd' }, () => {
  const sink = new MailSink();
  before(() => sink.start());
  after(() => sink.stop());

  const settings = () => ({
    url: new URL(`smtp://127.0.0.1:${sink.port}`),
    from: 'tovrin@example.org',
    user: '',
    password: '',
    helo: 'tovrin.example.org',
  });

  test('takes a body of dotted lines and long lines through as it was, in the clear on loopback', async () => {
    const text = [
      '.a line that starts with a dot',
      '.',
      '..two',
      'ünïcode and = signs   ',
      'x'.repeat(200),
      '',
    ].join('\n');
    await sendMail(settings(), { to: 'ann@example.org', subject: 'Grüße', text });
    const [m] = await sink.count(1);
    assert.equal(m!.body, text);
    assert.equal(header(m!, 'Subject'), 'Grüße');
    assert.equal(m!.tls, false);
    // Without dot-stuffing, the lone dot would have ended the message there.
    assert.match(m!.raw, /Content-Transfer-Encoding: quoted-printable/);
    const body = m!.raw.slice(m!.raw.indexOf('\r\n\r\n') + 4);
    for (const line of body.split('\r\n')) assert.ok(line.length <= 76, line);
  });

  test('an address or subject with a line break is refused before anything is sent', async () => {
    const cases: [string, Partial<{ to: string; subject: string; from: string }>][] = [
      ['a recipient with a header after it', { to: 'ann@example.org\r\nBcc: eve@example.org' }],
      ['a recipient with a bare line feed', { to: 'ann@example.org\nBcc: eve@example.org' }],
      ['a subject with a header after it', { subject: 'Hello\r\nBcc: eve@example.org' }],
      ['a recipient in brackets', { to: 'Ann <ann@example.org>' }],
      ['a sender with a space', { from: 'tovrin @example.org' }],
    ];
    const before = sink.received().length;
    for (const [name, c] of cases) {
      await assert.rejects(
        sendMail(
          { ...settings(), from: c.from ?? 'tovrin@example.org' },
          { to: c.to ?? 'ann@example.org', subject: c.subject ?? 'Hello', text: 'hi' },
        ),
        (e: unknown) => e instanceof MailError,
        name,
      );
    }
    assert.equal(sink.received().length, before);
  });

  test('settings: secrets only from files, and what goes together', () => {
    const cases: [string[], RegExp][] = [
      [
        ['--smtp-password', 'x'],
        /--smtp-password: a secret is taken only from a file.*--smtp-password-file PATH/,
      ],
      [['--smtp-url', 'http://mail.example.org'], /--smtp-url: must be smtp:\/\/HOST:PORT/],
      [
        ['--smtp-url', 'smtp://user:pw@mail.example.org:587'],
        /--smtp-url: must be smtp:\/\/HOST:PORT/,
      ],
      [['--smtp-url', 'smtp://mail.example.org:587'], /--smtp-url and --smtp-from go together/],
      [['--smtp-from', 'a@example.org'], /--smtp-url and --smtp-from go together/],
      [
        ['--smtp-from', 'a@example.org\r\nBcc: b@example.org'],
        /--smtp-from: not a plain e-mail address/,
      ],
      [
        [
          '--smtp-url',
          'smtp://mail.example.org:587',
          '--smtp-from',
          'a@example.org',
          '--smtp-user',
          'u',
        ],
        /--smtp-user and --smtp-password-file go together/,
      ],
    ];
    for (const [argv, message] of cases)
      assert.throws(
        () => parseServerConfig(['--config', '/dev/null', ...argv], {}),
        message,
        argv.join(' '),
      );
    const ok = parseServerConfig(
      [
        '--config',
        '/dev/null',
        '--smtp-url',
        'smtps://mail.example.org:465',
        '--smtp-from',
        'a@example.org',
      ],
      {},
    );
    assert.equal(ok.smtpURL?.href, 'smtps://mail.example.org:465');
  });
});
