// The signaling relay: one WebSocket per enrolled computer (the host) on agent.localhost,
// and sockets of signed-in browsers (viewers) on localhost. Messages about a session
// travel between the viewer that owns that session and the host, by sessionID.
import type { IncomingMessage } from 'node:http';
import type { Duplex } from 'node:stream';
import { WebSocket, WebSocketServer, type RawData } from 'ws';
import { bearerToken } from './http_util.js';
import { matchesHash, newSecret } from './secrets.js';
import type { Store } from './store.js';

const maxMessage = 4 * 1024 * 1024;
const closeReplaced = 4001;
const closeRevoked = 4003;

// What the host last told about itself, kept for the web app.
export interface HostState {
  paused: boolean;
  screen: boolean;
  input: boolean;
  sleeping: boolean;
  reachability?: Record<string, unknown>;
}

interface Host {
  socket: WebSocket;
  state: HostState;
}

interface Viewer {
  socket: WebSocket;
  deviceID: string;
  sessionID: string;
}

// The account signed in by the web app's session cookie, or undefined.
export type SessionOf = (req: IncomingMessage) => { account: { id: number } } | undefined;

function refuse(socket: Duplex, status: number, text: string): void {
  socket.end(`HTTP/1.1 ${status} ${text}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
}

function parseObject(data: RawData): Record<string, unknown> | undefined {
  try {
    const v: unknown = JSON.parse(data.toString());
    return v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : undefined;
  } catch {
    return undefined;
  }
}

function send(socket: WebSocket, message: Record<string, unknown>): void {
  if (socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
}

export class Relay {
  private wss = new WebSocketServer({ noServer: true, maxPayload: maxMessage });
  private hosts = new Map<string, Host>();
  private viewers = new Map<string, Viewer>(); // by sessionID

  constructor(
    private store: Store,
    private sessionOf: SessionOf,
    private log: (line: string) => void,
  ) {}

  // The socket path of a device: /api/devices/ID/socket; the ID or undefined.
  static deviceOf(pathname: string): string | undefined {
    const m = /^\/api\/devices\/([^/]+)\/socket$/.exec(pathname);
    if (!m) return undefined;
    try {
      return decodeURIComponent(m[1]!);
    } catch {
      return undefined;
    }
  }

  hostState(deviceID: string): HostState | undefined {
    return this.hosts.get(deviceID)?.state;
  }

  // The host side, on agent.localhost: the device's bearer token opens it.
  upgradeHost(req: IncomingMessage, socket: Duplex, head: Buffer, url: URL): void {
    const id = Relay.deviceOf(url.pathname);
    if (id === undefined || url.searchParams.get('role') !== 'host') return refuse(socket, 404, 'Not Found');
    const token = bearerToken(req);
    const device = token === '' ? undefined : this.store.device(id);
    if (!device || !matchesHash(token, device.tokenHash)) return refuse(socket, 401, 'Unauthorized');
    this.wss.handleUpgrade(req, socket, head, (ws) => this.host(ws, id, req));
  }

  // The viewer side, on localhost: a signed-in browser of the account that owns the device.
  upgradeViewer(req: IncomingMessage, socket: Duplex, head: Buffer, url: URL, origin: string): void {
    const id = Relay.deviceOf(url.pathname);
    if (id === undefined || url.searchParams.get('role') !== 'viewer') return refuse(socket, 404, 'Not Found');
    // Browsers send their page's origin; another site must not ride on the cookie.
    if (req.headers.origin !== undefined && req.headers.origin !== origin) return refuse(socket, 403, 'Forbidden');
    const signed = this.sessionOf(req);
    if (!signed) return refuse(socket, 401, 'Unauthorized');
    const device = this.store.device(id);
    if (!device || device.accountID !== signed.account.id) return refuse(socket, 404, 'Not Found');
    this.wss.handleUpgrade(req, socket, head, (ws) => this.viewer(ws, id));
  }

  // The computer was taken off its account: its open connection ends as revoked.
  deviceRemoved(id: string): void {
    const host = this.hosts.get(id);
    if (!host) return;
    this.hosts.delete(id);
    host.socket.close(closeRevoked, 'revoked');
  }

  close(): void {
    for (const c of this.wss.clients) c.terminate();
    this.wss.close();
  }

  private host(ws: WebSocket, id: string, req: IncomingMessage): void {
    const header = (name: string) => req.headers[name] === 'true';
    const host: Host = {
      socket: ws,
      state: {
        paused: header('x-tovrin-paused'),
        screen: header('x-tovrin-screen-permission'),
        input: header('x-tovrin-input-permission'),
        sleeping: false,
      },
    };
    const previous = this.hosts.get(id);
    this.hosts.set(id, host);
    if (previous) previous.socket.close(closeReplaced, 'replaced');
    this.log(`host ${id} connected${previous ? ' (replacing another)' : ''}`);
    send(ws, { type: 'host-ready' });

    ws.on('message', (data, isBinary) => {
      if (isBinary) return;
      const m = parseObject(data);
      if (!m) return;
      switch (m.type) {
        case 'signaling.ping':
          return send(ws, { type: 'signaling.pong' });
        case 'access.state':
          host.state.paused = m.paused === true;
          host.state.screen = m.screen === true;
          host.state.input = m.input === true;
          return;
        case 'host.reachability':
          host.state.reachability = m;
          return;
        case 'host.sleeping':
          host.state.sleeping = true;
          return;
      }
      if (typeof m.sessionID !== 'string' || m.sessionID === '') return;
      const viewer = this.viewers.get(m.sessionID);
      // Only the viewer of this device's session gets it.
      if (viewer && viewer.deviceID === id) send(viewer.socket, m);
    });
    ws.on('close', (code) => {
      if (this.hosts.get(id) === host) this.hosts.delete(id);
      this.log(`host ${id} closed ${code}`);
    });
    ws.on('error', () => ws.terminate());
  }

  private viewer(ws: WebSocket, deviceID: string): void {
    const sessionID = newSecret();
    const viewer: Viewer = { socket: ws, deviceID, sessionID };
    this.viewers.set(sessionID, viewer);
    send(ws, { type: 'session.created', sessionID });
    ws.on('message', (data, isBinary) => {
      if (isBinary) return;
      const m = parseObject(data);
      if (!m || typeof m.type !== 'string') return;
      // A viewer speaks only for its own session.
      const host = this.hosts.get(deviceID);
      if (host) send(host.socket, { ...m, sessionID });
    });
    ws.on('close', () => this.viewers.delete(sessionID));
    ws.on('error', () => ws.terminate());
  }
}
