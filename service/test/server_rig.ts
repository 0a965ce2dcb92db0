// Test helpers for the network-facing server: a CA and certificates made with openssl, the
// real tovrin-server process, Caddy in front of it, and HTTPS calls that verify the
// certificate with the CA that issued it.
import { strict as assert } from 'node:assert';
import { spawn, execFileSync, type ChildProcess } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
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

// A program the test runs, its output kept.
export class Program {
  out = '';
  err = '';
  child: ChildProcess;
  exited: Promise<number | null>;

  constructor(
    private name: string,
    file: string,
    args: string[],
    env: NodeJS.ProcessEnv,
  ) {
    this.child = spawn(file, args, { stdio: ['ignore', 'pipe', 'pipe'], env });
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
        throw new Error(`${this.name} ended: ${this.err}`);
      }
    }
  }

  async stop(): Promise<void> {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGTERM');
    await this.exited;
  }
}

// The tovrin-server program with args.
export class ServerProcess extends Program {
  constructor(args: string[], env: NodeJS.ProcessEnv = {}) {
    super('tovrin-server', serverProgram, args, { PATH: process.env.PATH, ...env });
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
}

// The example Caddyfile the server's package ships.
export const exampleCaddyfile = fileURLToPath(
  new URL('../../packaging/Caddyfile', import.meta.url),
);

// Caddy with its automatic HTTPS from its own local CA, in front of the server at backend:
// the package's example Caddyfile, for name on 127.0.0.1:port. Its state and settings stay in
// dir, a new folder (HOME and the XDG folders point there), its admin endpoint is off, and its
// CA is never put into the system's trust store.
export class Caddy extends Program {
  constructor(
    dir: string,
    private site: { name: string; port: number; backend: number; httpPort: number },
  ) {
    super(
      'caddy',
      'caddy',
      ['run', '--config', Caddy.configure(dir, site), '--adapter', 'caddyfile'],
      {
        PATH: process.env.PATH,
        HOME: dir,
        XDG_DATA_HOME: join(dir, 'data'),
        XDG_CONFIG_HOME: join(dir, 'config'),
      },
    );
    this.dataDir = join(dir, 'data');
  }

  private readonly dataDir: string;

  private static configure(
    dir: string,
    site: { name: string; port: number; backend: number; httpPort: number },
  ): string {
    mkdirSync(dir, { mode: 0o700 });
    const example = readFileSync(exampleCaddyfile, 'utf8');
    const mine = example
      .replace('tovrin.example.org {', `${site.name}:${site.port} {\n\tbind 127.0.0.1`)
      .replace('reverse_proxy 127.0.0.1:8080', `reverse_proxy 127.0.0.1:${site.backend}`);
    if (!mine.includes(`${site.name}:${site.port} {`) || !mine.includes(`:${site.backend}\n`))
      throw new Error(`the example Caddyfile has changed its site or its upstream: ${example}`);
    const file = join(dir, 'Caddyfile');
    writeFileSync(
      file,
      `{
\tadmin off
\tskip_install_trust
\tlocal_certs
\tauto_https disable_redirects
\thttp_port ${site.httpPort}
\thttps_port ${site.port}
\tservers {
\t\tprotocols h1 h2
\t}
}
${mine}`,
    );
    return file;
  }

  // Waits until Caddy serves and its local CA has issued the site's certificate: the CA's root.
  async ready(): Promise<Buffer> {
    await this.stderrMatch(/"msg":"serving initial configuration"/);
    await this.stderrMatch(
      new RegExp(`"msg":"certificate obtained successfully","identifier":"${this.site.name}"`),
    );
    return readFileSync(join(this.dataDir, 'caddy/pki/authorities/local/root.crt'));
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

// A request's body from a form or a JSON value, with the headers that describe it added.
export function requestBody(
  headers: Record<string, string>,
  opts: { form?: Record<string, string>; json?: unknown },
): string | undefined {
  let body: string | undefined;
  if (opts.form) {
    body = new URLSearchParams(opts.form).toString();
    headers['Content-Type'] = 'application/x-www-form-urlencoded';
  } else if (opts.json !== undefined) {
    body = JSON.stringify(opts.json);
    headers['Content-Type'] = 'application/json';
  }
  if (body !== undefined) headers['Content-Length'] = String(Buffer.byteLength(body));
  return body;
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
    from?: string; // the client's own address, another loopback one than 127.0.0.1
  } = {},
): Promise<HttpsAnswer> {
  const headers: Record<string, string> = opts.host ? { Host: `${opts.host}:${port}` } : {};
  Object.assign(headers, opts.headers);
  const body = requestBody(headers, opts);
  return new Promise((resolve, reject) => {
    const req = request(
      {
        host: '127.0.0.1',
        servername: opts.host,
        localAddress: opts.from,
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

// A tovrin-server on 127.0.0.1 over HTTPS with a certificate of a test CA, or on plain HTTP
// behind Caddy, in a folder of its own, optionally with coturn as its relay; and what a browser
// and the owner do with it.
export class ServerWorld {
  dir = mkdtempSync(join(tmpdir(), 'tovrin-server-'));
  ca!: TestCA;
  port = 0; // where browsers reach it: the server itself, or Caddy
  server!: ServerProcess;
  caddy: Caddy | undefined;
  trusted!: Buffer; // the root of the certificate browsers are shown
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
  // settings: more flags for the server and the commands; caddy: Caddy in front of it.
  async start(
    opts: {
      relay?: boolean;
      relayTLS?: boolean;
      host?: string;
      settings?: string[];
      caddy?: boolean;
    } = {},
  ): Promise<this> {
    this.host = opts.host ?? this.host;
    if (!opts.caddy) {
      this.ca = new TestCA(this.dir);
      this.trusted = this.ca.pem;
      const first = this.ca.issue('first', 1001, this.host);
      copyFileSync(first.cert, this.live.cert);
      copyFileSync(first.key, this.live.key);
    }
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
    // Behind Caddy: plain HTTP on loopback, believing the proxy's forwarded headers.
    const backend = opts.caddy ? await freePort() : this.port;
    const serving = opts.caddy
      ? ['--trust-proxy']
      : ['--tls-cert', this.live.cert, '--tls-key', this.live.key];
    this.server = new ServerProcess(
      [
        ...this.settings,
        ...['--listen', `127.0.0.1:${backend}`, ...serving, '--poll-interval', '0'],
        ...relay,
      ],
      this.env,
    );
    await this.server.listening();
    if (opts.caddy) {
      const site = { name: this.host, port: this.port, backend, httpPort: await freePort() };
      this.caddy = new Caddy(join(this.dir, 'caddy'), site);
      this.trusted = await this.caddy.ready();
    }
    return this;
  }

  async stop(): Promise<void> {
    await this.caddy?.stop();
    await this.server?.stop();
    await this.turn?.stop();
    rmSync(this.dir, { recursive: true, force: true });
  }

  call(method: string, path: string, opts: Parameters<typeof https>[4] = {}): Promise<HttpsAnswer> {
    return https(this.port, this.trusted, method, path, {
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
  // The browser's own address and headers it adds, when given, go with both requests.
  async signIn(
    email: string,
    password: string,
    browser: { from?: string; headers?: Record<string, string> } = {},
  ): Promise<{ answer: HttpsAnswer; jar: Jar }> {
    const jar = new Jar();
    const form = await this.call('GET', '/signin', browser);
    jar.take(form);
    const answer = await this.call('POST', '/signin', {
      from: browser.from,
      headers: { ...browser.headers, ...jar.header() },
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
