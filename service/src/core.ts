// The service behind either front door: the store, the agent API, the signaling relay and
// the web app, and how a request reaches one of them. The local service and the server
// build the same core and differ in how they listen and whom they let in.
import type { IncomingMessage, Server, ServerResponse } from 'node:http';
import type { Duplex } from 'node:stream';
import { AgentAPI } from './api.js';
import type { Config } from './config.js';
import type { Front } from './front.js';
import { Relay } from './relay.js';
import { SqliteStore } from './sqlite_store.js';
import type { Store } from './store.js';
import { relayURLs } from './turn.js';
import type { Accounts } from './web_accounts.js';
import { WebApp } from './web.js';

export interface Core {
  store: Store;
  api: AgentAPI;
  relay: Relay;
  web: WebApp;
  config: Config;
  front: Front;
}

export interface CoreOptions {
  product: string;
  front: Front;
  accounts: (store: Store) => Accounts;
  computerAdded?: (email: string, name: string, at: number) => void;
}

export function createCore(config: Config, opts: CoreOptions): Core {
  const store: Store = new SqliteStore(config.dbPath);
  const { front } = opts;
  const api = new AgentAPI(store, config, front, opts.computerAdded);
  let web: WebApp | undefined;
  const relay = new Relay(
    store,
    {
      of: (req) => web!.session(req),
      key: (req) => web!.sessionKey(req),
      account: (key) => web!.sessionAccount(key),
    },
    config,
    front,
  );
  web = new WebApp(store, config, (id) => relay.hostState(id) !== undefined, {
    product: opts.product,
    front,
    accounts: opts.accounts(store),
    signedOut: (key) => relay.signedOut(key),
  });
  store.onDeviceRemoved = (id) => relay.deviceRemoved(id);
  config.log(
    config.turnSecret === ''
      ? 'TURN is not configured: sessions cannot start'
      : `TURN server ${relayURLs(config).join(' ')}`,
  );
  return {
    store,
    api,
    relay,
    web,
    config,
    front,
  };
}

// Ends the sockets, then the connections and the listener, then the store.
export function closeAll(server: Server, core: Core): Promise<void> {
  return new Promise<void>((resolve) => {
    core.relay.close();
    server.closeAllConnections();
    server.close(() => {
      core.store.close().then(resolve, resolve);
    });
  });
}

// The URL of a request, or undefined for one that is not a path.
export function requestURL(req: IncomingMessage): URL | undefined {
  try {
    return new URL(req.url ?? '/', 'http://localhost');
  } catch {
    return undefined;
  }
}

// Runs one side's handler; only the path is logged: queries carry user codes and links,
// headers carry tokens and cookies. A handler that fails answers 500 and is logged.
export function serve(
  core: Core,
  req: IncomingMessage,
  res: ServerResponse,
  host: string,
  url: URL,
  handler: () => Promise<void>,
): void {
  const log = core.config.log;
  res.on('finish', () => log(`${req.method} ${host} ${url.pathname} ${res.statusCode}`));
  handler().catch((err: unknown) => {
    log(`request failed: ${err instanceof Error ? err.message : String(err)}`);
    if (!res.headersSent) res.writeHead(500, { 'Content-Type': 'application/json' });
    res.end();
  });
}

// Runs an upgrade's handler; a socket whose handler fails is closed.
export function serveUpgrade(
  core: Core,
  socket: Duplex,
  host: string,
  url: URL,
  handler: () => Promise<void>,
): void {
  core.config.log(`UPGRADE ${host} ${url.pathname}`);
  handler().catch((err: unknown) => {
    core.config.log(`upgrade failed: ${err instanceof Error ? err.message : String(err)}`);
    socket.destroy();
  });
}
