// The server's memory and CPU with many agents online: a real tovrin-server (plain HTTP on
// loopback, or HTTPS with --tls) and, in this process, simulated agents that enroll through the
// agent API, are approved by the account's browser session and keep their signaling socket
// open as the agent does (its headers, its first messages, a ping every 15 s).
//
//   node dist/bench/agents_online.js [--agents 1000] [--window 60] [--concurrency 16] [--tls]
import { randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { Agent as HTTPAgent, request as httpRequest, type IncomingHttpHeaders } from 'node:http';
import { Agent as HTTPSAgent, request as httpsRequest } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { WebSocket } from 'ws';
import {
  command,
  field,
  freePort,
  Jar,
  requestBody,
  ServerProcess,
  TestCA,
} from '../test/server_rig.js';
import { bounded, cpuMeter, flags, loadAverage, rssKiB, sleep, table } from './figures.js';

// The agent's heartbeat period and how long it waits for any message before it gives up.
const heartbeatMs = 15_000;
const silenceMs = 40_000;

interface Answer {
  status: number;
  headers: IncomingHttpHeaders;
  text: string;
}

// HTTP(S) to the server at 127.0.0.1 over a few kept-alive connections, as browsers and
// agents would reuse theirs.
class Site {
  private agent: HTTPAgent;

  constructor(
    readonly port: number,
    readonly ca: Buffer | undefined,
    connections: number,
  ) {
    this.agent = ca
      ? new HTTPSAgent({ keepAlive: true, maxSockets: connections, ca })
      : new HTTPAgent({ keepAlive: true, maxSockets: connections });
  }

  call(
    method: string,
    path: string,
    opts: { headers?: Record<string, string>; form?: Record<string, string>; json?: unknown } = {},
  ): Promise<Answer> {
    const headers: Record<string, string> = { ...opts.headers };
    const body = requestBody(headers, opts);
    const request = this.ca ? httpsRequest : httpRequest;
    return new Promise((resolve, reject) => {
      const req = request(
        { host: '127.0.0.1', port: this.port, method, path, headers, agent: this.agent },
        (res) => {
          const chunks: Buffer[] = [];
          res.on('data', (c: Buffer) => chunks.push(c));
          res.on('end', () =>
            resolve({
              status: res.statusCode ?? 0,
              headers: res.headers,
              text: Buffer.concat(chunks).toString(),
            }),
          );
        },
      );
      req.on('error', reject);
      req.end(body);
    });
  }

  close(): void {
    this.agent.destroy();
  }
}

function expect(a: Answer, status: number, what: string): Answer {
  if (a.status !== status) throw new Error(`${what}: ${a.status} ${a.text.slice(0, 200)}`);
  return a;
}

// One enrolled computer's signaling connection, speaking as the agent does.
class SimAgent {
  pongs = 0;
  unexpected = 0;
  lost = false;
  private lastReceived = Date.now();
  private timers: NodeJS.Timeout[] = [];
  ws!: WebSocket;

  constructor(
    readonly id: string,
    private token: string,
  ) {}

  // Resolves once the server said host-ready.
  open(site: Site): Promise<void> {
    const scheme = site.ca ? 'wss' : 'ws';
    this.ws = new WebSocket(
      `${scheme}://127.0.0.1:${site.port}/api/devices/${encodeURIComponent(this.id)}/socket?role=host`,
      {
        headers: {
          Authorization: `Bearer ${this.token}`,
          'X-Tovrin-Lifecycle': '1',
          'X-Tovrin-Heartbeat': '1',
          'X-Tovrin-Paused': 'false',
          'X-Tovrin-Screen-Permission': 'true',
          'X-Tovrin-Input-Permission': 'true',
        },
        ca: site.ca,
        perMessageDeflate: false,
        handshakeTimeout: 20_000,
      },
    );
    return new Promise((resolve, reject) => {
      this.ws.on('error', reject);
      this.ws.on('unexpected-response', (_req, res) =>
        reject(new Error(`socket refused: ${res.statusCode}`)),
      );
      this.ws.on('close', () => {
        this.lost = true;
        this.stop();
      });
      this.ws.on('message', (data, isBinary) => {
        this.lastReceived = Date.now();
        if (isBinary) return;
        let m: { type?: unknown };
        try {
          m = JSON.parse(data.toString()) as { type?: unknown };
        } catch {
          return;
        }
        if (m.type === 'host-ready') {
          // What the agent says once it knows it is online.
          this.send({ type: 'access.state', paused: false, screen: true, input: true });
          this.send({ type: 'host.reachability', mode: 'off', active: false, lidClosed: false });
          this.heartbeat();
          resolve();
        } else if (m.type === 'signaling.pong') this.pongs++;
        else this.unexpected++;
      });
    });
  }

  // Each agent's 15-second tick starts when it does: spread over the period here.
  private heartbeat(): void {
    const beat = () => {
      if (Date.now() - this.lastReceived > silenceMs) {
        this.ws.terminate();
        return;
      }
      this.send({ type: 'signaling.ping' });
    };
    this.timers.push(
      setTimeout(() => {
        beat();
        this.timers.push(setInterval(beat, heartbeatMs));
      }, Math.random() * heartbeatMs),
    );
  }

  private send(m: unknown): void {
    if (this.ws.readyState === WebSocket.OPEN) this.ws.send(JSON.stringify(m));
  }

  stop(): void {
    for (const t of this.timers) clearTimeout(t);
    this.timers = [];
  }
}

// Adds an account with the owner's command, sets its password through the printed link and
// signs in as a browser: the browser's cookies.
async function signedInBrowser(site: Site, settings: string[]): Promise<Jar> {
  const email = 'owner@bench.test';
  const password = randomBytes(18).toString('base64url');
  const added = await command(['user', 'add', email, ...settings]);
  if (added.status !== 0) throw new Error(`user add: ${added.err}`);
  const link = new URL(added.out.trimEnd().split('\n').pop()!);
  const jar = new Jar();
  const form = expect(await site.call('GET', link.pathname + link.search), 200, 'link');
  jar.take(form);
  const set = await site.call('POST', '/set-password', {
    headers: jar.header(),
    form: {
      token: field(form.text, 'token'),
      csrf: field(form.text, 'csrf'),
      password,
      repeat: password,
    },
  });
  expect(set, 200, 'set password');
  const page = expect(await site.call('GET', '/signin'), 200, 'sign-in page');
  jar.take(page);
  const signed = await site.call('POST', '/signin', {
    headers: jar.header(),
    form: { email, password, next: '/', csrf: field(page.text, 'csrf') },
  });
  expect(signed, 303, 'sign in');
  jar.take(signed);
  return jar;
}

// One computer added as the agent adds itself, approved on the browser's approval page.
async function enroll(site: Site, jar: Jar, name: string): Promise<SimAgent> {
  const start = expect(
    await site.call('POST', '/api/enrollment', { json: { name, platform: 'linux' } }),
    200,
    'enrollment start',
  );
  const code = JSON.parse(start.text) as { device_code: string; user_code: string };
  const page = expect(
    await site.call('GET', `/device?user_code=${encodeURIComponent(code.user_code)}`, {
      headers: jar.header(),
    }),
    200,
    'approval page',
  );
  const approved = await site.call('POST', '/device', {
    headers: jar.header(),
    form: { user_code: code.user_code, csrf: field(page.text, 'csrf'), action: 'approve' },
  });
  expect(approved, 200, 'approval');
  const done = expect(
    await site.call('POST', '/api/enrollment/token', { json: { device_code: code.device_code } }),
    200,
    'enrollment poll',
  );
  const grant = JSON.parse(done.text) as { deviceID: string; deviceToken: string };
  return new SimAgent(grant.deviceID, grant.deviceToken);
}

const mib = (kib: number) => `${(kib / 1024).toFixed(1)} MiB`;

async function main(): Promise<void> {
  const { n, on } = flags(process.argv.slice(2), { agents: 1000, window: 60, concurrency: 16 }, [
    'tls',
  ]);
  const tls = on.has('tls');
  const dir = mkdtempSync(join(tmpdir(), 'tovrin-bench-'));
  let server: ServerProcess | undefined;
  const agents: SimAgent[] = [];
  let site: Site | undefined;
  try {
    const port = await freePort();
    let ca: Buffer | undefined;
    const listen = ['--listen', `127.0.0.1:${port}`];
    if (tls) {
      const testCA = new TestCA(dir);
      const cert = testCA.issue('server', 1001);
      ca = testCA.pem;
      listen.push('--tls-cert', cert.cert, '--tls-key', cert.key);
    }
    writeFileSync(join(dir, 'config'), '# bench\n');
    mkdirSync(join(dir, 'state'), { mode: 0o700 });
    const settings = [
      '--config',
      join(dir, 'config'),
      '--db',
      join(dir, 'state', 'tovrin.sqlite'),
      '--public-url',
      `https://127.0.0.1:${port}`,
    ];
    // All the simulated agents come from one address: the per-address limit on enrollment
    // starts is raised to let them, and polls are not paced.
    server = new ServerProcess([
      ...settings,
      ...listen,
      '--poll-interval',
      '0',
      '--enroll-limit',
      String(n.agents * 2),
    ]);
    await server.listening();
    const pid = server.child.pid!;
    site = new Site(port, ca, n.concurrency);
    await sleep(1000);
    const rssListening = rssKiB(pid);
    const jar = await signedInBrowser(site, settings);
    await sleep(1000);
    const rssZero = rssKiB(pid);

    const t0 = performance.now();
    await bounded(n.agents, n.concurrency, async (i) => {
      agents[i] = await enroll(site!, jar, `Bench ${i}`);
    });
    const tEnrolled = performance.now();
    await bounded(n.agents, n.concurrency, (i) => agents[i]!.open(site!));
    const tOnline = performance.now();
    process.stderr.write(
      `${n.agents} agents online in ${((tOnline - t0) / 1000).toFixed(1)} s; steady state for ${n.window} s\n`,
    );

    // A heartbeat period for the pings to spread out, then the window.
    await sleep(heartbeatMs);
    const loadBefore = loadAverage();
    const rssBefore = rssKiB(pid);
    const pongsBefore = agents.reduce((s, a) => s + a.pongs, 0);
    const cpu = cpuMeter(pid);
    // RSS once a second: the collector makes it rise and fall.
    const samples: number[] = [];
    for (let s = 0; s < n.window; s++) {
      await sleep(1000);
      samples.push(rssKiB(pid));
    }
    const cpuPercent = cpu();
    const rssAfter = samples[samples.length - 1]!;
    const loadAfter = loadAverage();
    const pongs = agents.reduce((s, a) => s + a.pongs, 0) - pongsBefore;
    const lost = agents.filter((a) => a.lost).length;
    const unexpected = agents.reduce((s, a) => s + a.unexpected, 0);

    const rssMax = Math.max(rssBefore, ...samples);
    const rssMin = Math.min(rssBefore, ...samples);
    const rssMean = samples.reduce((a, b) => a + b, 0) / samples.length;
    const perAgent = (kib: number) => `${((kib - rssZero) / n.agents).toFixed(1)}`;
    console.log(
      `tovrin-server with ${n.agents} agents online (${tls ? 'HTTPS/WSS' : 'plain HTTP/WS'} on loopback)`,
    );
    console.log(
      table([
        ['RSS listening', mib(rssListening)],
        ['RSS signed-in account, 0 agents', mib(rssZero)],
        [
          `RSS ${n.agents} agents (window min/mean/max)`,
          `${mib(rssMin)} / ${mib(rssMean)} / ${mib(rssMax)} (end ${mib(rssAfter)})`,
        ],
        [
          'RSS per agent (min/mean/max)',
          `${perAgent(rssMin)} / ${perAgent(rssMean)} / ${perAgent(rssMax)} KiB`,
        ],
        [`CPU, ${n.window} s of heartbeats only`, `${cpuPercent.toFixed(2)} % of one core`],
        [
          'enrollment (start, approve, poll)',
          `${((tEnrolled - t0) / 1000).toFixed(1)} s at concurrency ${n.concurrency}`,
        ],
        ['sockets opened to host-ready', `${((tOnline - tEnrolled) / 1000).toFixed(1)} s`],
        ['all online from the first enrollment', `${((tOnline - t0) / 1000).toFixed(1)} s`],
        [
          'pongs in the window',
          `${pongs} (expected about ${Math.round((n.agents * n.window) / 15)})`,
        ],
        ['sockets lost / unexpected messages', `${lost} / ${unexpected}`],
        ['load average before / after', `${loadBefore} / ${loadAfter}`],
      ]),
    );
  } finally {
    for (const a of agents) {
      a?.stop();
      a?.ws?.terminate();
    }
    site?.close();
    await server?.stop();
    rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((e: unknown) => {
  process.stderr.write(`agents_online: ${e instanceof Error ? e.message : String(e)}\n`);
  process.exit(1);
});
