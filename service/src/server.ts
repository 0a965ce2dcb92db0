// The HTTP server: the agent API for agent.localhost, the web app for localhost.
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { AgentAPI } from './api.js';
import type { Config } from './config.js';
import { Store } from './store.js';
import { Relay } from './relay.js';
import { turnURL } from './turn.js';
import { signedIn, WebApp } from './web.js';

export interface Service {
  port: number;
  store: Store;
  relay: Relay;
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
  const log = config.log;
  const relay = new Relay(store, (req) => signedIn(store, req), config);
  const web = new WebApp(store, config, (id) => relay.hostState(id) !== undefined);
  store.onDeviceRemoved = (id) => relay.deviceRemoved(id);
  log(
    config.turnSecret === ''
      ? 'TURN is not configured: sessions cannot start'
      : `TURN server ${turnURL(config)}`,
  );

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

  // WebSockets: the host's on the agent host name, a signed-in browser's on the web app's.
  server.on('upgrade', (req, socket, head: Buffer) => {
    socket.on('error', () => socket.destroy());
    const host = hostName(req.headers.host);
    let url: URL;
    try {
      url = new URL(req.url ?? '/', 'http://localhost');
    } catch {
      socket.destroy();
      return;
    }
    // Only the path, as for requests: headers carry tokens and cookies.
    log(`UPGRADE ${host} ${url.pathname}`);
    if (host === 'agent.localhost') {
      relay.upgradeHost(req, socket, head, url);
    } else if (host === 'localhost' || host === '127.0.0.1') {
      relay.upgradeViewer(req, socket, head, url, `http://${host}:${port}`);
    } else {
      socket.end(
        'HTTP/1.1 421 Misdirected Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n',
      );
    }
  });

  let port = 0;
  await new Promise<void>((resolve, reject) => {
    server.once('error', reject);
    server.listen(config.port, '127.0.0.1', () => resolve());
  });
  port = (server.address() as AddressInfo).port;
  return {
    port,
    store,
    relay,
    close: () =>
      new Promise<void>((resolve) => {
        relay.close();
        server.closeAllConnections();
        server.close(() => {
          store.close();
          resolve();
        });
      }),
  };
}
