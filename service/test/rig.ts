// Test helpers: a service on a free port with a temporary database and a settable clock,
// and HTTP calls that name the host the way the agent and a browser do.
import { spawn, type ChildProcess } from 'node:child_process';
import { randomFillSync } from 'node:crypto';
import { createSocket } from 'node:dgram';
import { request } from 'node:http';
import { type AddressInfo, connect, createServer } from 'node:net';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { WebSocket } from 'ws';
import { defaults, type Config } from '../src/config.js';
import { startService, type Service } from '../src/server.js';

export interface Answer {
  status: number;
  headers: Record<string, string | string[] | undefined>;
  text: string;
  json: Record<string, unknown>;
}

// Ends a helper program the test started (SIGTERM, waiting for it) and removes its folder.
export async function stopChild(child: ChildProcess | undefined, dir: string): Promise<void> {
  if (child && child.exitCode === null && child.signalCode === null) {
    const exited = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGTERM');
    await exited;
  }
  rmSync(dir, { recursive: true, force: true });
}

export function call(
  port: number,
  host: string,
  method: string,
  path: string,
  opts: { body?: string; headers?: Record<string, string> } = {},
): Promise<Answer> {
  return new Promise((resolve, reject) => {
    const req = request(
      {
        host: '127.0.0.1',
        port,
        method,
        path,
        headers: { Host: `${host}:${port}`, ...opts.headers },
      },
      (res) => {
        const chunks: Buffer[] = [];
        res.on('data', (c: Buffer) => chunks.push(c));
        res.on('end', () => {
          const text = Buffer.concat(chunks).toString('utf8');
          let json: Record<string, unknown> = {};
          try {
            json = JSON.parse(text) as Record<string, unknown>;
          } catch {
            // not JSON
          }
          resolve({ status: res.statusCode ?? 0, headers: res.headers, text, json });
        });
      },
    );
    req.on('error', reject);
    // Node frames a DELETE body only with an explicit length.
    if (opts.body !== undefined) req.setHeader('Content-Length', Buffer.byteLength(opts.body));
    if (opts.body !== undefined) req.write(opts.body);
    req.end();
  });
}

export class Rig {
  clock = 1_700_000_000_000;
  dir = mkdtempSync(join(tmpdir(), 'tovrin-service-'));
  service!: Service;

  async start(overrides: Partial<Config> = {}): Promise<this> {
    this.service = await startService({
      ...defaults,
      port: 0,
      dbPath: join(this.dir, 'state.sqlite'),
      now: () => this.clock,
      log: () => {},
      ...overrides,
    });
    return this;
  }

  async stop(): Promise<void> {
    await this.service.close();
    rmSync(this.dir, { recursive: true, force: true });
  }

  api(method: string, path: string, body?: unknown, token?: string): Promise<Answer> {
    const headers: Record<string, string> = {};
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    if (token !== undefined) headers.Authorization = `Bearer ${token}`;
    const text =
      typeof body === 'string' ? body : body === undefined ? undefined : JSON.stringify(body);
    return call(this.service.port, 'agent.localhost', method, path, { body: text, headers });
  }

  web(method: string, path: string, cookie = '', form?: Record<string, string>): Promise<Answer> {
    const headers: Record<string, string> = {};
    if (cookie) headers.Cookie = cookie;
    let body: string | undefined;
    if (form) {
      headers['Content-Type'] = 'application/x-www-form-urlencoded';
      body = new URLSearchParams(form).toString();
    }
    return call(this.service.port, 'localhost', method, path, { body, headers });
  }
}

// Signs in as a browser would and returns the session cookie.
export async function signIn(port: number, email: string): Promise<string> {
  const a = await call(port, 'localhost', 'POST', '/signin', {
    body: new URLSearchParams({ email, next: '/' }).toString(),
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
  });
  const set = a.headers['set-cookie'];
  const first = Array.isArray(set) ? set[0] : set;
  if (a.status !== 303 || !first) throw new Error(`sign-in failed: ${a.status}`);
  return first.split(';')[0]!;
}

// Opens the approval page and presses a button on it, as a browser would.
export async function decide(
  port: number,
  cookie: string,
  userCode: string,
  action: string,
): Promise<Answer> {
  const pageAnswer = await call(
    port,
    'localhost',
    'GET',
    `/device?user_code=${encodeURIComponent(userCode)}`,
    {
      headers: { Cookie: cookie },
    },
  );
  const csrf = /name="csrf" value="([^"]*)"/.exec(pageAnswer.text)?.[1];
  if (pageAnswer.status !== 200 || !csrf) throw new Error(`approval page: ${pageAnswer.status}`);
  return call(port, 'localhost', 'POST', '/device', {
    body: new URLSearchParams({ user_code: userCode, csrf, action }).toString(),
    headers: { 'Content-Type': 'application/x-www-form-urlencoded', Cookie: cookie },
  });
}

// Adds a computer named name to the account of cookie; its identifier and token.
export async function enroll(
  rig: Rig,
  cookie: string,
  name = 'Desk',
): Promise<{ id: string; token: string }> {
  const code = (await rig.api('POST', '/api/enrollment', { name })).json;
  await decide(rig.service.port, cookie, String(code.user_code), 'approve');
  const done = await rig.api('POST', '/api/enrollment/token', { device_code: code.device_code });
  if (done.status !== 200) throw new Error(`enrollment: ${done.status}`);
  return { id: String(done.json.deviceID), token: String(done.json.deviceToken) };
}

// A WebSocket client that keeps what it receives and how it ended.
export class Client {
  messages: Record<string, unknown>[] = [];
  closed: Promise<number>;
  opened: Promise<number>; // 101, or the refused handshake's status
  private waiters: (() => void)[] = [];

  constructor(public ws: WebSocket) {
    this.closed = new Promise((resolve) => ws.on('close', (code) => resolve(code)));
    this.opened = new Promise((resolve) => {
      ws.on('open', () => resolve(101));
      ws.on('unexpected-response', (_req, res) => {
        resolve(res.statusCode ?? 0);
        ws.terminate();
      });
    });
    ws.on('error', () => {});
    ws.on('message', (data) => {
      this.messages.push(JSON.parse(data.toString()) as Record<string, unknown>);
      for (const w of this.waiters.splice(0)) w();
    });
  }

  // Sent once the socket is open, in order.
  send(m: unknown): void {
    const text = JSON.stringify(m);
    if (this.ws.readyState === WebSocket.CONNECTING) this.ws.once('open', () => this.ws.send(text));
    else this.ws.send(text);
  }

  // The first message of this type (and session, when given) from index from on, waiting for it.
  async next(type: string, sessionID?: string, from = 0): Promise<Record<string, unknown>> {
    for (;;) {
      const found = this.messages
        .slice(from)
        .find((m) => m.type === type && (sessionID === undefined || m.sessionID === sessionID));
      if (found) return found;
      await new Promise<void>((resolve) => this.waiters.push(resolve));
    }
  }

  types(): string[] {
    return this.messages.map((m) => String(m.type));
  }
}

// The computer's side of the relay, as the agent opens it.
export function hostSocket(port: number, deviceID: string, token: string, role = 'host'): Client {
  return new Client(
    new WebSocket(
      `ws://127.0.0.1:${port}/api/devices/${encodeURIComponent(deviceID)}/socket?role=${role}`,
      {
        headers: { Host: `agent.localhost:${port}`, Authorization: `Bearer ${token}` },
      },
    ),
  );
}

// A browser's side, signed in by cookie; the origin is this site's unless given.
export function viewerSocket(
  port: number,
  deviceID: string,
  cookie: string,
  opts: { origin?: string; language?: string } = {},
): Client {
  const headers: Record<string, string> = { Host: `localhost:${port}` };
  if (cookie) headers.Cookie = cookie;
  if (opts.language !== undefined) headers['Accept-Language'] = opts.language;
  return new Client(
    new WebSocket(
      `ws://127.0.0.1:${port}/api/devices/${encodeURIComponent(deviceID)}/socket?role=viewer`,
      {
        headers,
        origin: opts.origin ?? `http://localhost:${port}`,
      },
    ),
  );
}

// coturn on a free loopback port with a shared secret, as the demo runs it; the browser tests
// relay through it. With tls, it also listens for TURN over TLS on tlsPort.
export class Turn {
  port = 0;
  tlsPort = 0;
  private child: ChildProcess | undefined;
  private dir = mkdtempSync(join(tmpdir(), 'tovrin-turn-'));

  // relayPorts: how many UDP ports it relays from, two for each session that both sides relay.
  constructor(
    public secret: string,
    private tls?: { cert: string; key: string },
    private relayPorts = 100,
  ) {}

  get pid(): number | undefined {
    return this.child?.pid;
  }
  get configPath(): string {
    return join(this.dir, 'turnserver.conf');
  }

  async start(): Promise<this> {
    this.port = await freeUDPPort();
    if (this.tls) this.tlsPort = await freeTCPPort();
    const tls = this.tls
      ? [
          `--tls-listening-port=${this.tlsPort}`,
          `--cert=${this.tls.cert}`,
          `--pkey=${this.tls.key}`,
        ]
      : ['--no-tls'];
    const relay =
      50000 + Math.floor(Math.random() * Math.floor((15500 - this.relayPorts) / 100)) * 100;
    // The secret goes in an owner-only configuration file: a command line is there for every
    // local user to read. Naming a file also keeps coturn from reading the system's own.
    const config = this.configPath;
    writeFileSync(config, `use-auth-secret\nstatic-auth-secret=${this.secret}\n`, { mode: 0o600 });
    this.child = spawn(
      '/usr/bin/turnserver',
      [
        '-c',
        config,
        '--listening-ip=127.0.0.1',
        '--relay-ip=127.0.0.1',
        `--listening-port=${this.port}`,
        `--min-port=${relay}`,
        `--max-port=${relay + this.relayPorts - 1}`,
        '--realm=tovrin.local',
        '--fingerprint',
        '--allow-loopback-peers',
        '--no-cli',
        '--no-multicast-peers',
        ...tls,
        '--no-dtls',
        '--log-file=stdout',
        '--simple-log',
        `--pidfile=${join(this.dir, 'turnserver.pid')}`,
        `--userdb=${join(this.dir, 'turndb')}`,
      ],
      { stdio: 'ignore' },
    );
    for (let i = 0; i < 100; i++) {
      if ((await stunAnswers(this.port)) && (this.tlsPort === 0 || (await accepts(this.tlsPort))))
        return this;
      if (this.child.exitCode !== null) break;
    }
    await this.stop();
    throw new Error(`coturn did not answer on 127.0.0.1:${this.port}`);
  }

  async stop(): Promise<void> {
    await stopChild(this.child, this.dir);
  }
}

function freeTCPPort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address() as AddressInfo;
      s.close(() => resolve(port));
    });
  });
}

// Whether a TCP connection to 127.0.0.1:port is taken.
function accepts(port: number): Promise<boolean> {
  return new Promise((resolve) => {
    const s = connect(port, '127.0.0.1');
    s.once('connect', () => {
      s.destroy();
      resolve(true);
    });
    s.once('error', () => resolve(false));
  });
}

function freeUDPPort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const s = createSocket('udp4');
    s.once('error', reject);
    s.bind(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Whether a STUN binding request to 127.0.0.1:port gets a success answer within 100 ms.
function stunAnswers(port: number): Promise<boolean> {
  return new Promise((resolve) => {
    const s = createSocket('udp4');
    const done = (ok: boolean) => {
      clearTimeout(timer);
      s.close();
      resolve(ok);
    };
    const timer = setTimeout(() => done(false), 100);
    s.on('error', () => done(false));
    s.on('message', (m) => done(m.length >= 20 && m[0] === 0x01 && m[1] === 0x01));
    const request = Buffer.alloc(20);
    request.writeUInt16BE(0x0001, 0); // binding request, no attributes
    request.writeUInt32BE(0x2112a442, 4);
    randomFillSync(request, 8, 12);
    s.send(request, port, '127.0.0.1');
  });
}
