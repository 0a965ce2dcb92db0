// Test helpers: a service on a free port with a temporary database and a settable clock,
// and HTTP calls that name the host the way the agent and a browser do.
import { request } from 'node:http';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { defaults, type Config } from '../src/config.js';
import { startService, type Service } from '../src/server.js';

export interface Answer {
  status: number;
  headers: Record<string, string | string[] | undefined>;
  text: string;
  json: Record<string, unknown>;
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
      { host: '127.0.0.1', port, method, path, headers: { Host: `${host}:${port}`, ...opts.headers } },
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
    if (token !== undefined) headers['Authorization'] = `Bearer ${token}`;
    const text = typeof body === 'string' ? body : body === undefined ? undefined : JSON.stringify(body);
    return call(this.service.port, 'agent.localhost', method, path, { body: text, headers });
  }

  web(method: string, path: string, cookie = '', form?: Record<string, string>): Promise<Answer> {
    const headers: Record<string, string> = {};
    if (cookie) headers['Cookie'] = cookie;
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
export async function decide(port: number, cookie: string, userCode: string, action: string): Promise<Answer> {
  const pageAnswer = await call(port, 'localhost', 'GET', `/device?user_code=${encodeURIComponent(userCode)}`, {
    headers: { Cookie: cookie },
  });
  const csrf = /name="csrf" value="([^"]*)"/.exec(pageAnswer.text)?.[1];
  if (pageAnswer.status !== 200 || !csrf) throw new Error(`approval page: ${pageAnswer.status}`);
  return call(port, 'localhost', 'POST', '/device', {
    body: new URLSearchParams({ user_code: userCode, csrf, action }).toString(),
    headers: { 'Content-Type': 'application/x-www-form-urlencoded', Cookie: cookie },
  });
}
