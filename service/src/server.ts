// The local service's front door: plain HTTP on 127.0.0.1, the agent API for
// agent.localhost and the web app for localhost.
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import type { Config } from './config.js';
import { closeAll, type Core, createCore, requestURL, serve, serveUpgrade } from './core.js';
import { directOrProxied } from './front.js';
import type { Relay } from './relay.js';
import type { Store } from './store.js';
import { emailAccounts } from './web_accounts.js';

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
  let port = 0;
  const front = directOrProxied(false, (req) => `http://${hostName(req.headers.host)}:${port}`);
  const core: Core = createCore(config, {
    product: 'Tovrin Local',
    front,
    accounts: (store) => emailAccounts(store, config, front),
  });
  const isWeb = (host: string) => host === 'localhost' || host === '127.0.0.1';

  const server: Server = createServer((req, res) => {
    const host = hostName(req.headers.host);
    const url = requestURL(req);
    if (!url) {
      res.writeHead(400).end();
      return;
    }
    if (host === 'agent.localhost')
      return serve(core, req, res, host, url, () => core.api.handle(req, res, url.pathname));
    if (isWeb(host)) return serve(core, req, res, host, url, () => core.web.handle(req, res, url));
    res.on('finish', () => config.log(`${req.method} ${host} ${url.pathname} ${res.statusCode}`));
    res.writeHead(421, { 'Content-Type': 'text/plain' }).end('unknown host\n');
  });
  server.requestTimeout = 30_000;

  // WebSockets: the host's on the agent host name, a signed-in browser's on the web app's.
  server.on('upgrade', (req, socket, head: Buffer) => {
    socket.on('error', () => socket.destroy());
    const host = hostName(req.headers.host);
    const url = requestURL(req);
    if (!url) return socket.destroy();
    if (host === 'agent.localhost') {
      return serveUpgrade(core, socket, host, url, () =>
        core.relay.upgradeHost(req, socket, head, url),
      );
    }
    if (isWeb(host))
      return serveUpgrade(core, socket, host, url, () =>
        core.relay.upgradeViewer(req, socket, head, url),
      );
    config.log(`UPGRADE ${host} ${url.pathname}`);
    socket.end(
      'HTTP/1.1 421 Misdirected Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n',
    );
  });

  await new Promise<void>((resolve, reject) => {
    server.once('error', reject);
    server.listen(config.port, '127.0.0.1', () => resolve());
  });
  port = (server.address() as AddressInfo).port;
  return {
    port,
    store: core.store,
    relay: core.relay,
    close: () => closeAll(server, core),
  };
}
