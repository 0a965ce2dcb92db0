// The HTTP server: the agent API for agent.localhost, the web app for localhost.
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { AgentAPI } from './api.js';
import type { Config } from './config.js';
import { Store } from './store.js';
import { WebApp } from './web.js';

export interface Service {
  port: number;
  store: Store;
  close(): Promise<void>;
}

// The host name of a Host header, lower case and without the port.
export function hostName(header: string | undefined): string {
  const h = (header ?? '').toLowerCase();
  if (h.startsWith('[')) return h.slice(0, h.indexOf(']') + 1);
  const colon = h.lastIndexOf(':');
  return colon >= 0 ? h.slice(0, colon) : h;
}

export async function startService(config: Config): Promise<Service> {
  const store = new Store(config.dbPath);
  const api = new AgentAPI(store, config);
  const web = new WebApp(store, config);
  const log = config.log;

  const server: Server = createServer((req, res) => {
    const host = hostName(req.headers.host);
    let url: URL;
    try {
      url = new URL(req.url ?? '/', 'http://localhost');
    } catch {
      res.writeHead(400).end();
      return;
    }
    // Only the path is logged: queries carry user codes, headers carry tokens.
    res.on('finish', () => log(`${req.method} ${host} ${url.pathname} ${res.statusCode}`));
    let handled: Promise<void>;
    if (host === 'agent.localhost') {
      handled = api.handle(req, res, url.pathname);
    } else if (host === 'localhost' || host === '127.0.0.1') {
      handled = web.handle(req, res, url);
    } else {
      res.writeHead(421, { 'Content-Type': 'text/plain' }).end('unknown host\n');
      return;
    }
    handled.catch((err: unknown) => {
      log(`request failed: ${err instanceof Error ? err.message : String(err)}`);
      if (!res.headersSent) res.writeHead(500, { 'Content-Type': 'application/json' });
      res.end();
    });
  });
  server.requestTimeout = 30_000;

  await new Promise<void>((resolve, reject) => {
    server.once('error', reject);
    server.listen(config.port, '127.0.0.1', () => resolve());
  });
  const port = (server.address() as AddressInfo).port;
  return {
    port,
    store,
    close: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections();
        server.close(() => {
          store.close();
          resolve();
        });
      }),
  };
}
