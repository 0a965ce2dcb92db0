// The signaling relay: one WebSocket per enrolled computer (the host) on agent.localhost,
// and sockets of signed-in browsers (viewers) on localhost. A viewer starts a session, the
// host is told of it with TURN credentials, and then only the session's own message types
// travel between that viewer and that host connection, by sessionID.
import type { IncomingMessage } from 'node:http';
import type { Duplex } from 'node:stream';
import { WebSocket, WebSocketServer, type RawData } from 'ws';
import { bearerToken } from './http_util.js';
import { matchesHash, newSecret } from './secrets.js';
import type { Config } from './config.js';
import type { Front } from './front.js';
import type { Store } from './store.js';
import { relayHosts, turnServer } from './turn.js';
import { sessionEndTypes as endTypes } from './session_types.js';
import {
  forHost,
  maxHostMessage,
  maxViewerMessage,
  type Message,
  parseObject,
  surfaceOf,
} from './relay_messages.js';

const closeReplaced = 4001;
const closeRevoked = 4003;
// How often open sockets are checked against the store: what ended a browser's session or
// took a computer away may have happened in another process (the owner's commands), or by
// the clock alone.
const recheckMs = 2_000;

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
  accountID: number;
  sessionKey: string; // of the browser's session that opened the socket, which it lives within
  country: string;
  who: { email: string; address: string }; // for the audit log
  allowed: () => Promise<boolean>;
  session?: Session;
}

// A viewer's session with the host connection that was told of it.
interface Session {
  id: string;
  viewer: Viewer;
  host: Host;
  pending: boolean; // announced to the host, which has not made an offer yet
}

// After a session end type (./session_types.ts) the session's messages go nowhere.
const hostToViewer = new Set([
  'offer',
  'ice-candidate',
  'session.started',
  'session.recovering',
  ...endTypes,
]);

// The region of the first language tag of an Accept-Language header ("en-GB" gives "GB"),
// or '' without one.
export function countryOf(acceptLanguage: string | undefined): string {
  const first = (acceptLanguage ?? '').split(',')[0]!.split(';')[0]!.trim();
  const subtags = first.split(/[-_]/);
  for (const t of subtags.slice(1)) {
    if (/^[A-Za-z]{2}$/.test(t)) return t.toUpperCase();
    // Extended language and script subtags come before the region; anything else ends the search.
    if (!/^[A-Za-z]{3,4}$/.test(t)) break;
  }
  return '';
}

// The web app's sessions, as the viewer side needs them.
export interface WebSessions {
  // The account signed in by a request's session cookie (a use of that session), or undefined.
  of(req: IncomingMessage): Promise<{ account: { id: number; email: string } } | undefined>;
  // The key the session of a request's cookie is kept by.
  key(req: IncomingMessage): string;
  // The account of the session of that key while it lasts, without counting as a use.
  account(key: string): Promise<number | undefined>;
}

function refuse(socket: Duplex, status: number, text: string): void {
  socket.end(`HTTP/1.1 ${status} ${text}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
}

function send(socket: WebSocket, message: Message): void {
  if (socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
}

export class Relay {
  // A message over its side's limit closes that socket (1009) before it is read.
  private hostServer = new WebSocketServer({ noServer: true, maxPayload: maxHostMessage });
  private viewerServer = new WebSocketServer({ noServer: true, maxPayload: maxViewerMessage });
  private hosts = new Map<string, Host>();
  private viewers = new Set<Viewer>();
  private sessions = new Map<string, Session>();
  private recheckTimer: NodeJS.Timeout;
  private rechecking = false;

  constructor(
    private store: Store,
    private web: WebSessions,
    private config: Config,
    private front: Front,
  ) {
    this.recheckTimer = setInterval(() => void this.recheck(), recheckMs);
    this.recheckTimer.unref();
  }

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
  async upgradeHost(req: IncomingMessage, socket: Duplex, head: Buffer, url: URL): Promise<void> {
    const id = Relay.deviceOf(url.pathname);
    if (id === undefined || url.searchParams.get('role') !== 'host')
      return refuse(socket, 404, 'Not Found');
    const token = bearerToken(req);
    const device = token === '' ? undefined : await this.store.device(id);
    if (!device || !matchesHash(token, device.tokenHash))
      return refuse(socket, 401, 'Unauthorized');
    this.hostServer.handleUpgrade(req, socket, head, (ws) => this.host(ws, id, req));
  }

  // The viewer side, on localhost: a signed-in browser of the account that owns the device.
  async upgradeViewer(req: IncomingMessage, socket: Duplex, head: Buffer, url: URL): Promise<void> {
    const id = Relay.deviceOf(url.pathname);
    if (id === undefined || url.searchParams.get('role') !== 'viewer')
      return refuse(socket, 404, 'Not Found');
    // Browsers send their page's origin; another site must not ride on the cookie.
    if (req.headers.origin !== undefined && req.headers.origin !== this.front.origin(req))
      return refuse(socket, 403, 'Forbidden');
    const signed = await this.web.of(req);
    if (!signed) return refuse(socket, 401, 'Unauthorized');
    const sessionKey = this.web.key(req);
    const device = await this.store.device(id);
    if (!device || device.accountID !== signed.account.id) return refuse(socket, 404, 'Not Found');
    const country = countryOf(req.headers['accept-language']);
    const who = { email: signed.account.email, address: this.front.clientAddress(req) };
    // Asked again at each session start: the account, its sign-in or the computer may have
    // ended meanwhile, also through the owner's commands in another process.
    const allowed = async () =>
      (await this.web.of(req))?.account.id === device.accountID &&
      (await this.store.device(id)) !== undefined;
    this.viewerServer.handleUpgrade(req, socket, head, (ws) =>
      this.viewer(ws, {
        socket: ws,
        deviceID: id,
        accountID: device.accountID,
        sessionKey,
        country,
        who,
        allowed,
      }),
    );
  }

  // A browser signed out here: its sockets end at once, not at the next check.
  signedOut(key: string): void {
    for (const v of this.viewers) if (v.sessionKey === key) this.signedOutViewer(v);
  }

  // The computer was taken off its account: its connections end as revoked.
  deviceRemoved(id: string): void {
    const host = this.hosts.get(id);
    if (host) {
      this.hosts.delete(id);
      this.hostGone(host);
      host.socket.close(closeRevoked, 'revoked');
    }
    for (const v of this.viewers) if (v.deviceID === id) v.socket.close(closeRevoked, 'revoked');
  }

  close(): void {
    clearInterval(this.recheckTimer);
    for (const server of [this.hostServer, this.viewerServer]) {
      for (const c of server.clients) c.terminate();
      server.close();
    }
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
    if (previous) {
      // Sessions were set up with the old connection; the new one knows nothing of them.
      this.hostGone(previous);
      previous.socket.close(closeReplaced, 'replaced');
    }
    this.log(`host ${id} connected${previous ? ' (replacing another)' : ''}`);
    send(ws, { type: 'host-ready', relays: relayHosts(this.config) });

    this.onMessage(ws, 'host', (m) => {
      switch (m.type) {
        case 'signaling.ping':
          return send(ws, { type: 'signaling.pong' });
        case 'access.state':
          host.state.paused = m.paused === true;
          host.state.screen = m.screen === true;
          host.state.input = m.input === true;
          // A paused host answers a new viewer with its state instead of an offer.
          for (const s of this.sessions.values()) {
            if (s.host === host && s.pending) send(s.viewer.socket, { ...m, sessionID: s.id });
          }
          return;
        case 'host.reachability':
          host.state.reachability = m;
          return;
        case 'host.sleeping':
          host.state.sleeping = true;
          this.log(`host ${id} sleeping`);
          return;
      }
      if (
        typeof m.type !== 'string' ||
        !hostToViewer.has(m.type) ||
        typeof m.sessionID !== 'string'
      )
        return;
      const s = this.sessions.get(m.sessionID);
      // Only the viewer of a session this connection was told of gets it.
      if (!s || s.host !== host) return;
      send(s.viewer.socket, m);
      if (m.type === 'offer' || m.type === 'session.started') s.pending = false;
      if (endTypes.has(m.type)) this.endSession(s);
    });
    ws.on('close', (code) => {
      if (this.hosts.get(id) === host) this.hosts.delete(id);
      this.hostGone(host);
      this.log(`host ${id} closed ${code}`);
    });
    ws.on('error', () => ws.terminate());
  }

  private viewer(ws: WebSocket, viewer: Viewer): void {
    this.viewers.add(viewer);
    this.onMessage(ws, 'viewer', (m) => {
      if (m.type === 'session.start') {
        this.startSession(viewer, m.surface).catch((e: unknown) =>
          this.log(`session start: ${e instanceof Error ? e.message : String(e)}`),
        );
        return;
      }
      const s = viewer.session;
      // A viewer speaks only for its own session, and only with what the host reads.
      const out = s && forHost(m, s.id);
      if (!s || !out) return;
      send(s.host.socket, out);
      if (out.type === 'session.viewerStopped') this.endSession(s);
    });
    ws.on('close', () => {
      this.viewers.delete(viewer);
      this.stopByViewer(viewer);
    });
    ws.on('error', () => ws.terminate());
  }

  private async startSession(viewer: Viewer, surface: unknown): Promise<void> {
    this.stopByViewer(viewer);
    if (!(await viewer.allowed())) {
      viewer.socket.close(closeRevoked, 'revoked');
      return;
    }
    // The viewer may have gone, or asked again, while that was checked.
    if (!this.viewers.has(viewer) || viewer.session) return;
    if (this.config.turnSecret === '') {
      send(viewer.socket, {
        type: 'session.failed',
        reason: 'turn-not-configured',
        message: 'TURN is not configured',
      });
      return;
    }
    const id = newSecret();
    const host = this.hosts.get(viewer.deviceID);
    if (!host) {
      send(viewer.socket, { type: 'session.failed', sessionID: id, reason: 'host-offline' });
      return;
    }
    const s: Session = { id, viewer, host, pending: true };
    this.store
      .addAudit({
        at: this.config.now(),
        event: 'session-start',
        ...viewer.who,
        detail: `computer ${viewer.deviceID}`,
      })
      .catch((e: unknown) => this.log(`audit: ${e instanceof Error ? e.message : String(e)}`));
    this.sessions.set(id, s);
    viewer.session = s;
    // Each side gets its own credential; the viewer's first, so it has them before any offer.
    send(viewer.socket, {
      type: 'session.ice',
      sessionID: id,
      iceServers: [turnServer(this.config, `viewer-${id}`)],
    });
    send(host.socket, {
      type: 'viewer-ready',
      sessionID: id,
      lifecycleVersion: 1,
      viewer: { country: viewer.country },
      iceServers: [turnServer(this.config, id)],
      surface: surfaceOf(surface),
    });
  }

  // The browser's session ended: the page hears why, the computer that its viewer stopped,
  // and the socket closes.
  private signedOutViewer(v: Viewer): void {
    if (!this.viewers.delete(v)) return;
    const s = v.session;
    send(v.socket, {
      type: 'session.expired',
      ...(s ? { sessionID: s.id } : {}),
      reason: 'signed-out',
    });
    this.stopByViewer(v);
    v.socket.close(closeRevoked, 'signed out');
  }

  // Each open socket against the store, one at a time and one round at a time: a computer
  // no longer there is revoked, a viewer whose browser session or computer ended is closed.
  private async recheck(): Promise<void> {
    if (this.rechecking) return;
    this.rechecking = true;
    try {
      for (const [id, host] of [...this.hosts]) {
        if (this.hosts.get(id) === host && !(await this.store.device(id))) this.deviceRemoved(id);
      }
      for (const v of [...this.viewers]) {
        if (!this.viewers.has(v)) continue;
        const device = await this.store.device(v.deviceID);
        if (device?.accountID !== v.accountID) {
          this.deviceRemoved(v.deviceID);
          continue;
        }
        if ((await this.web.account(v.sessionKey)) !== v.accountID && this.viewers.has(v))
          this.signedOutViewer(v);
      }
    } catch (e) {
      this.log(`recheck: ${e instanceof Error ? e.message : String(e)}`);
    } finally {
      this.rechecking = false;
    }
  }

  private stopByViewer(viewer: Viewer): void {
    const s = viewer.session;
    if (!s) return;
    send(s.host.socket, { type: 'session.viewerStopped', sessionID: s.id });
    this.endSession(s);
  }

  // The sessions of a host connection that closed or was replaced fail on the viewer's side.
  private hostGone(host: Host): void {
    for (const s of [...this.sessions.values()]) {
      if (s.host !== host) continue;
      send(s.viewer.socket, { type: 'session.failed', sessionID: s.id, reason: 'host-offline' });
      this.endSession(s);
    }
  }

  // Each text message of ws that is a JSON object within bounds goes to handle. A message
  // that fails on its way through is dropped and logged: none may end the service.
  private onMessage(ws: WebSocket, side: string, handle: (m: Message) => void): void {
    ws.on('message', (data: RawData, isBinary: boolean) => {
      if (isBinary) return;
      const m = parseObject(data);
      if (!m) return;
      try {
        handle(m);
      } catch (e) {
        this.log(`${side} message dropped: ${e instanceof Error ? e.message : String(e)}`);
      }
    });
  }

  private endSession(s: Session): void {
    this.sessions.delete(s.id);
    if (s.viewer.session === s) s.viewer.session = undefined;
  }

  private log(line: string): void {
    this.config.log(line);
  }
}
