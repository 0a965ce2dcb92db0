// Test helpers for the network-facing server: a CA and certificates made with openssl, the
// real tovrin-server process, and HTTPS calls that verify its certificate with that CA.
import { strict as assert } from 'node:assert';
import { spawn, execFileSync, type ChildProcess } from 'node:child_process';
import { copyFileSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { request } from 'node:https';
import { createServer, isIP } from 'node:net';
import { join } from 'node:path';
import type { TLSSocket } from 'node:tls';
import { fileURLToPath } from 'node:url';
import { Turn } from './rig.js';

export const serverProgram = fileURLToPath(new URL('../../bin/tovrin-server', import.meta.url));

function openssl(args: string[]): void {
  execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
}

// A CA of its own in dir (ca.pem), and a way to issue certificates for 127.0.0.1 under it.
export class TestCA {
  readonly pem: Buffer;

  constructor(private dir: string) {
    const key = join(dir, 'ca.key');
    openssl(['ecparam', '-name', 'prime256v1', '-genkey', '-noout', '-out', key]);
    openssl([
      'req',
      '-x509',
      '-new',
      '-key',
      key,
      '-days',
      '60',
      '-subj',
      '/CN=Tovrin test CA',
      '-out',
      join(dir, 'ca.pem'),
      '-addext',
      'basicConstraints=critical,CA:TRUE',
      '-addext',
      'keyUsage=critical,keyCertSign,cRLSign',
    ]);
    this.pem = readFileSync(join(dir, 'ca.pem'));
  }

  // A certificate for host (127.0.0.1 unless named) with this serial number, valid for days
  // from now: its files' paths.
  issue(
    name: string,
    serial: number,
    host = '127.0.0.1',
    days = 30,
  ): { cert: string; key: string } {
    const key = join(this.dir, `${name}.key`);
    const csr = join(this.dir, `${name}.csr`);
    const cert = join(this.dir, `${name}.pem`);
    const ext = join(this.dir, `${name}.ext`);
    writeFileSync(
      ext,
      `subjectAltName=${isIP(host) ? 'IP' : 'DNS'}:${host}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n`,
    );
    openssl(['ecparam', '-name', 'prime256v1', '-genkey', '-noout', '-out', key]);
    openssl(['req', '-new', '-key', key, '-subj', `/CN=${host}`, '-out', csr]);
    openssl([
      'x509',
      '-req',
      '-in',
      csr,
      '-CA',
      join(this.dir, 'ca.pem'),
      '-CAkey',
      join(this.dir, 'ca.key'),
      '-set_serial',
      String(serial),
      '-days',
      String(days),
      '-extfile',
      ext,
      '-out',
      cert,
    ]);
    return { cert, key };
  }

  // A certificate for host valid between two dates (YYYYMMDDHHMMSSZ), such as one long expired:
  // only the ca command sets both.
  issueDated(
    name: string,
    serial: number,
    host: string,
    start: string,
    end: string,
  ): { cert: string; key: string } {
    const key = join(this.dir, `${name}.key`);
    const csr = join(this.dir, `${name}.csr`);
    const cert = join(this.dir, `${name}.pem`);
    const conf = join(this.dir, `${name}.cnf`);
    writeFileSync(join(this.dir, `${name}.index`), '');
    writeFileSync(join(this.dir, `${name}.serial`), `${serial.toString(16).padStart(4, '0')}\n`);
    writeFileSync(
      conf,
      [
        '[ca]',
        'default_ca = test',
        '[test]',
        `database = ${join(this.dir, `${name}.index`)}`,
        `serial = ${join(this.dir, `${name}.serial`)}`,
        `new_certs_dir = ${this.dir}`,
        'default_md = sha256',
        'policy = any',
        '[any]',
        'commonName = supplied',
        '[ext]',
        `subjectAltName = ${isIP(host) ? 'IP' : 'DNS'}:${host}`,
        'basicConstraints = CA:FALSE',
        'extendedKeyUsage = serverAuth',
        '',
      ].join('\n'),
    );
    openssl(['ecparam', '-name', 'prime256v1', '-genkey', '-noout', '-out', key]);
    openssl(['req', '-new', '-key', key, '-subj', `/CN=${host}`, '-out', csr]);
    openssl([
      'ca',
      '-batch',
      '-config',
      conf,
      '-cert',
      join(this.dir, 'ca.pem'),
      '-keyfile',
      join(this.dir, 'ca.key'),
      '-in',
      csr,
      '-out',
      cert,
      '-startdate',
      start,
      '-enddate',
      end,
      '-extensions',
      'ext',
      '-notext',
    ]);
    return { cert, key };
  }
}

export function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address() as { port: number };
      s.close(() => resolve(port));
    });
  });
}

// The tovrin-server program with args, its output kept.
export class ServerProcess {
  out = '';
  err = '';
  child: ChildProcess;
  exited: Promise<number | null>;

  constructor(args: string[], env: NodeJS.ProcessEnv = {}) {
    this.child = spawn(serverProgram, args, {
      stdio: ['ignore', 'pipe', 'pipe'],
      env: { PATH: process.env.PATH, ...env },
    });
    this.child.stdout!.on('data', (c: Buffer) => (this.out += c.toString()));
    this.child.stderr!.on('data', (c: Buffer) => (this.err += c.toString()));
    this.exited = new Promise((resolve) => this.child.once('exit', (code) => resolve(code)));
  }

  // Waits until the standard error holds what matches pattern; fails if the process ends first.
  async stderrMatch(pattern: RegExp): Promise<void> {
    while (!pattern.test(this.err)) {
      const more = new Promise<'data'>((resolve) =>
        this.child.stderr!.once('data', () => resolve('data')),
      );
      if (
        (await Promise.race([more, this.exited.then(() => 'exit' as const)])) === 'exit' &&
        !pattern.test(this.err)
      ) {
        throw new Error(`tovrin-server ended: ${this.err}`);
      }
    }
  }

  async listening(): Promise<number> {
    while (!/listening on /.test(this.out)) {
      const more = new Promise<'data'>((resolve) =>
        this.child.stdout!.once('data', () => resolve('data')),
      );
      if ((await Promise.race([more, this.exited.then(() => 'exit' as const)])) === 'exit')
        throw new Error(`tovrin-server ended: ${this.err}`);
    }
    return Number(/listening on \S+:(\d+)/.exec(this.out)![1]);
  }

  async stop(): Promise<void> {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGTERM');
    await this.exited;
  }
}

// Runs one of the server's commands to its end: its status and output.
export async function command(
  args: string[],
  env: NodeJS.ProcessEnv = {},
): Promise<{ status: number | null; out: string; err: string }> {
  const p = new ServerProcess(args, env);
  const status = await p.exited;
  return { status, out: p.out, err: p.err };
}

export interface HttpsAnswer {
  status: number;
  headers: Record<string, string | string[] | undefined>;
  text: string;
  json: Record<string, unknown>; // {} when the body is not JSON
  serial: string; // of the certificate the connection was made with
}

// One HTTPS request that verifies the server's certificate with ca.
export function https(
  port: number,
  ca: Buffer,
  method: string,
  path: string,
  opts: {
    headers?: Record<string, string>;
    form?: Record<string, string>;
    json?: unknown;
    host?: string; // the name the server is called by, at 127.0.0.1
  } = {},
): Promise<HttpsAnswer> {
  const headers: Record<string, string> = opts.host ? { Host: `${opts.host}:${port}` } : {};
  Object.assign(headers, opts.headers);
  let body: string | undefined;
  if (opts.form) {
    body = new URLSearchParams(opts.form).toString();
    headers['Content-Type'] = 'application/x-www-form-urlencoded';
  } else if (opts.json !== undefined) {
    body = JSON.stringify(opts.json);
    headers['Content-Type'] = 'application/json';
  }
  if (body !== undefined) headers['Content-Length'] = String(Buffer.byteLength(body));
  return new Promise((resolve, reject) => {
    const req = request(
      {
        host: '127.0.0.1',
        servername: opts.host,
        port,
        method,
        path,
        ca,
        headers,
        agent: false,
      },
      (res) => {
        const serial = (res.socket as TLSSocket).getPeerCertificate().serialNumber;
        const chunks: Buffer[] = [];
        res.on('data', (c: Buffer) => chunks.push(c));
        res.on('end', () => {
          const text = Buffer.concat(chunks).toString();
          let json: Record<string, unknown> = {};
          try {
            json = JSON.parse(text) as Record<string, unknown>;
          } catch {
            // not JSON
          }
          resolve({ status: res.statusCode ?? 0, headers: res.headers, text, json, serial });
        });
      },
    );
    req.on('error', reject);
    req.end(body);
  });
}

// The cookies a browser keeps from the answers it gets, sent back with each request.
export class Jar {
  private cookies = new Map<string, string>();

  take(a: { headers: Record<string, string | string[] | undefined> }): void {
    const set = a.headers['set-cookie'];
    for (const line of Array.isArray(set) ? set : set ? [set] : []) {
      const [pair] = line.split(';');
      const eq = pair!.indexOf('=');
      const value = pair!.slice(eq + 1);
      if (value === '' || /Max-Age=0/i.test(line)) this.cookies.delete(pair!.slice(0, eq));
      else this.cookies.set(pair!.slice(0, eq), value);
    }
  }

  header(): Record<string, string> {
    return this.cookies.size
      ? { Cookie: [...this.cookies].map(([k, v]) => `${k}=${v}`).join('; ') }
      : {};
  }
}

// The value of a hidden field of a page's form.
export function field(html: string, name: string): string {
  const m = new RegExp(`name="${name}" value="([^"]*)"`).exec(html);
  if (!m) throw new Error(`no field ${name} in ${html}`);
  return m[1]!;
}

// A tovrin-server on 127.0.0.1 over HTTPS with a certificate of a test CA, in a folder of its
// own, optionally with coturn as its relay; and what a browser and the owner do with it.
export class ServerWorld {
  dir = mkdtempSync(join(tmpdir(), 'tovrin-server-'));
  ca!: TestCA;
  port = 0;
  server!: ServerProcess;
  settings: string[] = []; // what the owner's commands need to find the same state
  live = { cert: join(this.dir, 'live.pem'), key: join(this.dir, 'live.key') };
  turn: Turn | undefined;
  relays: string[] = [];
  readonly turnSecret = 'relay+secret/for=tests';
  // Links' tokens and passwords used, none of which may reach a log.
  secrets: string[] = [this.turnSecret];

  // The name browsers call it by: 127.0.0.1, or a name a browser maps there (passkeys need one).
  host = '127.0.0.1';

  get origin(): string {
    return `https://${this.host}:${this.port}`;
  }

  // The environment of the server and of the owner's commands.
  env: NodeJS.ProcessEnv = {};

  // relay: coturn with it; relayTLS: coturn listens for TLS too, with a certificate of the CA;
  // settings: more flags for the server and the commands.
  async start(
    opts: { relay?: boolean; relayTLS?: boolean; host?: string; settings?: string[] } = {},
  ): Promise<this> {
    this.host = opts.host ?? this.host;
    this.ca = new TestCA(this.dir);
    const first = this.ca.issue('first', 1001, this.host);
    copyFileSync(first.cert, this.live.cert);
    copyFileSync(first.key, this.live.key);
    writeFileSync(join(this.dir, 'config'), '# nothing here\n');
    this.port = await freePort();
    const relay: string[] = [];
    if (opts.relay) {
      const tls = opts.relayTLS ? this.ca.issue('turn', 1100) : undefined;
      this.turn = await new Turn(this.turnSecret, tls).start();
      writeFileSync(join(this.dir, 'turn-secret'), `${this.turnSecret}\n`, { mode: 0o600 });
      const p = this.turn.port;
      this.relays = [
        `turn:127.0.0.1:${p}?transport=udp`,
        `turn:127.0.0.1:${p}?transport=tcp`,
        `turns:127.0.0.1:${tls ? this.turn.tlsPort : 5349}?transport=tcp`,
      ];
      relay.push(
        '--turn-secret-file',
        join(this.dir, 'turn-secret'),
        ...this.relays.flatMap((u) => ['--turn-url', u]),
      );
    }
    this.settings = [
      '--config',
      join(this.dir, 'config'),
      '--db',
      join(this.dir, 'state', 'tovrin.sqlite'),
      '--public-url',
      this.origin,
      ...(opts.settings ?? []),
    ];
    this.server = new ServerProcess(
      [
        ...this.settings,
        '--listen',
        `127.0.0.1:${this.port}`,
        '--tls-cert',
        this.live.cert,
        '--tls-key',
        this.live.key,
        '--poll-interval',
        '0',
        ...relay,
      ],
      this.env,
    );
    await this.server.listening();
    return this;
  }

  async stop(): Promise<void> {
    await this.server?.stop();
    await this.turn?.stop();
    rmSync(this.dir, { recursive: true, force: true });
  }

  call(method: string, path: string, opts: Parameters<typeof https>[4] = {}): Promise<HttpsAnswer> {
    return https(this.port, this.ca.pem, method, path, {
      ...opts,
      host: isIP(this.host) ? undefined : this.host,
    });
  }

  command(args: string[]): ReturnType<typeof command> {
    return command([...args, ...this.settings], this.env);
  }

  // Adds an account with the user command and sets its password through the printed link,
  // as its owner would.
  async account(email: string, password: string): Promise<void> {
    const added = await this.command(['user', 'add', email]);
    assert.equal(added.status, 0, added.err);
    const link = new URL(added.out.trimEnd().split('\n').pop()!);
    this.secrets.push(link.searchParams.get('token')!, password);
    assert.equal(link.origin, this.origin);
    const jar = new Jar();
    const form = await this.call('GET', link.pathname + link.search);
    assert.equal(form.status, 200);
    for (const label of ['New password', 'Repeat the password'])
      assert.match(form.text, new RegExp(`<label for="\\w+">${label}</label>`));
    assert.match(form.text, /<button type="submit" class="primary">Set password<\/button>/);
    jar.take(form);
    const fields = {
      token: field(form.text, 'token'),
      csrf: field(form.text, 'csrf'),
      password,
      repeat: password,
    };
    const set = await this.call('POST', '/set-password', { headers: jar.header(), form: fields });
    assert.equal(set.status, 200, set.text);
    // The link worked once.
    assert.equal((await this.call('GET', link.pathname + link.search)).status, 404);
  }

  // Opens the sign-in page and posts it as a browser would; the answer and the browser's cookies.
  async signIn(email: string, password: string): Promise<{ answer: HttpsAnswer; jar: Jar }> {
    const jar = new Jar();
    const form = await this.call('GET', '/signin');
    jar.take(form);
    const answer = await this.call('POST', '/signin', {
      headers: jar.header(),
      form: { email, password, next: '/', csrf: field(form.text, 'csrf') },
    });
    jar.take(answer);
    return { answer, jar };
  }

  // Adds a computer as the agent does, approved by the browser of jar: its identifier and token.
  async enroll(jar: Jar, name: string): Promise<{ id: string; token: string }> {
    const code = (await this.call('POST', '/api/enrollment', { json: { name, platform: 'linux' } }))
      .json;
    const approval = await this.call('GET', `/device?user_code=${code.user_code}`, {
      headers: jar.header(),
    });
    assert.equal(approval.status, 200);
    const approved = await this.call('POST', '/device', {
      headers: jar.header(),
      form: {
        user_code: String(code.user_code),
        csrf: field(approval.text, 'csrf'),
        action: 'approve',
      },
    });
    assert.equal(approved.status, 200);
    const done = (
      await this.call('POST', '/api/enrollment/token', { json: { device_code: code.device_code } })
    ).json;
    return { id: String(done.deviceID), token: String(done.deviceToken) };
  }

  // The audit log as the owner's command prints it: its lines split into their fields.
  async audit(): Promise<string[][]> {
    const a = await this.command(['audit']);
    assert.equal(a.status, 0, a.err);
    for (const secret of this.secrets)
      assert.ok(!a.out.includes(secret), 'a secret in the audit log');
    return a.out
      .split('\n')
      .filter(Boolean)
      .map((l) => l.split('\t'));
  }

  // No secret the tests used is in what the server printed; its log names requests by path.
  checkLog(): void {
    assert.ok(this.server.err.includes(`GET ${this.host} /signin 200`), this.server.err);
    for (const secret of this.secrets) {
      assert.ok(
        !this.server.err.includes(secret) && !this.server.out.includes(secret),
        'a secret in the log',
      );
    }
  }
}
