import { strict as assert } from 'node:assert';
import { afterEach, beforeEach, describe, test } from 'node:test';
import { WebSocket } from 'ws';
import { decide, Rig, signIn } from './rig.js';

// A WebSocket client that keeps what it receives and how it ended.
class Client {
  messages: Record<string, unknown>[] = [];
  closed: Promise<number>;
  opened: Promise<number>; // 101, or the refused handshake's status
  private waiters: (() => void)[] = [];

  constructor(
    public ws: WebSocket,
  ) {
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

  send(m: unknown): void {
    this.ws.send(JSON.stringify(m));
  }

  // The first message of this type, waiting for it.
  async next(type: string): Promise<Record<string, unknown>> {
    for (;;) {
      const found = this.messages.find((m) => m.type === type);
      if (found) return found;
      await new Promise<void>((resolve) => this.waiters.push(resolve));
    }
  }
}

describe('signaling relay', () => {
  let rig: Rig;
  let id: string;
  let token: string;
  let owner: string;
  const clients: Client[] = [];

  const hostSocket = (t = token, deviceID = id, role = 'host') =>
    track(
      new WebSocket(`ws://127.0.0.1:${rig.service.port}/api/devices/${encodeURIComponent(deviceID)}/socket?role=${role}`, {
        headers: { Host: `agent.localhost:${rig.service.port}`, Authorization: `Bearer ${t}` },
      }),
    );
  const viewerSocket = (cookie: string, origin?: string) =>
    track(
      new WebSocket(`ws://127.0.0.1:${rig.service.port}/api/devices/${id}/socket?role=viewer`, {
        headers: { Host: `localhost:${rig.service.port}`, ...(cookie ? { Cookie: cookie } : {}) },
        ...(origin ? { origin } : {}),
      }),
    );
  const track = (ws: WebSocket) => {
    const c = new Client(ws);
    clients.push(c);
    return c;
  };

  beforeEach(async () => {
    rig = await new Rig().start({ pollInterval: 0 });
    const code = (await rig.api('POST', '/api/enrollment', { name: 'Desk' })).json;
    owner = await signIn(rig.service.port, 'dee@example.org');
    await decide(rig.service.port, owner, String(code.user_code), 'approve');
    const done = (await rig.api('POST', '/api/enrollment/token', { device_code: code.device_code })).json;
    id = String(done.deviceID);
    token = String(done.deviceToken);
  });
  afterEach(async () => {
    for (const c of clients.splice(0)) c.ws.terminate();
    await rig.stop();
  });

  test('the host is confirmed, its pings answered, and its state kept', async () => {
    const host = hostSocket();
    assert.equal(await host.opened, 101);
    await host.next('host-ready');
    host.send({ type: 'signaling.ping' });
    await host.next('signaling.pong');
    host.send({ type: 'access.state', paused: true, screen: true, input: false });
    host.send({ type: 'signaling.ping' });
    await new Promise((r) => setTimeout(r, 50));
    assert.deepEqual(
      { ...rig.service.relay.hostState(id), reachability: undefined },
      { paused: true, screen: true, input: false, sleeping: false, reachability: undefined },
    );
  });

  test('only the device token opens the host socket', async () => {
    const cases: [string, string, string, number][] = [
      ['wrong token', 'nope', id, 401],
      ['no token', '', id, 401],
      ['another device', token, 'other', 401],
      ['not the host role', token, id, 404],
    ];
    for (const [name, t, deviceID, status] of cases) {
      assert.equal(await hostSocket(t, deviceID, name === 'not the host role' ? 'viewer' : 'host').opened, status, name);
    }
  });

  test('a second connection of the computer replaces the first with 4001', async () => {
    const first = hostSocket();
    await first.next('host-ready');
    const second = hostSocket();
    await second.next('host-ready');
    assert.equal(await first.closed, 4001);
    second.send({ type: 'signaling.ping' });
    await second.next('signaling.pong');
  });

  test('removing the computer ends its connection with 4003 and refuses it after', async () => {
    const host = hostSocket();
    await host.next('host-ready');
    assert.equal((await rig.api('DELETE', `/api/devices/${id}`, undefined, token)).status, 204);
    assert.equal(await host.closed, 4003);
    assert.equal(await hostSocket().opened, 401);
  });

  test('the viewer socket needs the owner signed in from this site', async () => {
    const stranger = await signIn(rig.service.port, 'someone@example.org');
    const cases: [string, string, string | undefined, number][] = [
      ['no cookie', '', undefined, 401],
      ['another account', stranger, undefined, 404],
      ['another site', owner, 'http://evil.example', 403],
      ['the owner', owner, `http://localhost:${rig.service.port}`, 101],
    ];
    for (const [name, cookie, origin, status] of cases) {
      assert.equal(await viewerSocket(cookie, origin).opened, status, name);
    }
  });

  test('session messages travel between the viewer and the host by sessionID', async () => {
    const host = hostSocket();
    await host.next('host-ready');
    const a = viewerSocket(owner);
    const b = viewerSocket(owner);
    const sessionA = String((await a.next('session.created')).sessionID);
    const sessionB = String((await b.next('session.created')).sessionID);
    assert.notEqual(sessionA, sessionB);

    // A viewer cannot speak for another session: its own identifier is set.
    a.send({ type: 'answer', sdp: 'x', sessionID: sessionB });
    assert.deepEqual(await host.next('answer'), { type: 'answer', sdp: 'x', sessionID: sessionA });

    host.send({ type: 'offer', sdp: 'for-b', sessionID: sessionB });
    host.send({ type: 'offer', sdp: 'nobody', sessionID: 'unknown' });
    host.send({ type: 'offer', sdp: 'for-a', sessionID: sessionA });
    assert.equal((await a.next('offer')).sdp, 'for-a');
    assert.equal((await b.next('offer')).sdp, 'for-b');
    assert.equal(a.messages.filter((m) => m.type === 'offer').length, 1);
    assert.equal(b.messages.filter((m) => m.type === 'offer').length, 1);
  });
});
