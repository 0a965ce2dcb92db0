import { strict as assert } from 'node:assert';
import { createHmac } from 'node:crypto';
import { afterEach, beforeEach, describe, test } from 'node:test';
import type { Config } from '../src/config.js';
import { countryOf } from '../src/relay.js';
import { relayHosts } from '../src/turn.js';
import { type Client, enroll, hostSocket, Rig, signIn, viewerSocket } from './rig.js';

const secret = 'relay-test-secret';
const endTypes = [
  'session.failed',
  'session.paused',
  'session.expired',
  'session.revoked',
  'session.replaced',
  'session.hostStopped',
  'session.viewerStopped',
];

test('the viewer country is the region of the first language tag', () => {
  const cases: [string | undefined, string][] = [
    ['en-GB,en;q=0.8', 'GB'],
    ['fr-ca;q=0.9, en', 'CA'],
    ['zh-Hant-TW', 'TW'],
    ['de_AT', 'AT'],
    ['en', ''],
    ['en,en-US', ''],
    ['es-419', ''],
    ['sr-Latn', ''],
    ['*', ''],
    ['', ''],
    [undefined, ''],
  ];
  for (const [header, country] of cases) assert.equal(countryOf(header), country, String(header));
});

describe('signaling relay', () => {
  let rig: Rig | undefined;
  let id: string;
  let token: string;
  let owner: string;
  const clients: Client[] = [];

  const track = (c: Client) => {
    clients.push(c);
    return c;
  };
  const host = (t = token, deviceID = id, role = 'host') =>
    track(hostSocket(rig!.service.port, deviceID, t, role));
  const viewer = (cookie = owner, opts: { origin?: string; language?: string } = {}) =>
    track(viewerSocket(rig!.service.port, id, cookie, opts));

  async function setup(overrides: Partial<Config> = {}): Promise<void> {
    if (rig) await rig.stop();
    rig = await new Rig().start({ pollInterval: 0, turnSecret: secret, ...overrides });
    owner = await signIn(rig.service.port, 'dee@example.org');
    ({ id, token } = await enroll(rig, owner));
  }

  // Starts a session from v and waits until both sides have heard of it.
  async function start(v: Client, h: Client, surface?: unknown): Promise<string> {
    const before = v.messages.length;
    v.send(surface === undefined ? { type: 'session.start' } : { type: 'session.start', surface });
    const sessionID = String((await v.next('session.ice', undefined, before)).sessionID);
    await h.next('viewer-ready', sessionID);
    return sessionID;
  }

  beforeEach(() => setup());
  afterEach(async () => {
    for (const c of clients.splice(0)) c.ws.terminate();
    await rig?.stop();
    rig = undefined;
  });

  test('the host is confirmed, its pings answered, and its state kept', async () => {
    const h = host();
    assert.equal(await h.opened, 101);
    await h.next('host-ready');
    h.send({ type: 'signaling.ping' });
    await h.next('signaling.pong');
    h.send({ type: 'access.state', paused: true, screen: true, input: false });
    h.send({ type: 'signaling.ping' });
    await new Promise((r) => setTimeout(r, 50));
    assert.deepEqual(
      { ...rig!.service.relay.hostState(id), reachability: undefined },
      { paused: true, screen: true, input: false, sleeping: false, reachability: undefined },
    );
  });

  test('only the device token opens the host socket', async () => {
    const cases: [string, string, string, string, number][] = [
      ['wrong token', 'nope', id, 'host', 401],
      ['no token', '', id, 'host', 401],
      ['another device', token, 'other', 'host', 401],
      ['not the host role', token, id, 'viewer', 404],
    ];
    for (const [name, t, deviceID, role, status] of cases) {
      assert.equal(await host(t, deviceID, role).opened, status, name);
    }
  });

  test('a second connection of the computer replaces the first with 4001', async () => {
    const first = host();
    await first.next('host-ready');
    const second = host();
    await second.next('host-ready');
    assert.equal(await first.closed, 4001);
    second.send({ type: 'signaling.ping' });
    await second.next('signaling.pong');
  });

  test('removing the computer ends its connections with 4003 and refuses them after', async () => {
    const h = host();
    await h.next('host-ready');
    const v = viewer();
    const sessionID = await start(v, h);
    assert.equal((await rig!.api('DELETE', `/api/devices/${id}`, undefined, token)).status, 204);
    assert.equal(await h.closed, 4003);
    assert.deepEqual(await v.next('session.failed'), {
      type: 'session.failed',
      sessionID,
      reason: 'host-offline',
    });
    assert.equal(await v.closed, 4003);
    assert.equal(await host().opened, 401);
    assert.equal(await viewer().opened, 404);
  });

  test('a viewer socket ends with the browser session that opened it, even while it is idle', async () => {
    // Signed in for 60 s unused and 150 s at most; an open socket is no use of its own.
    const ways: [string, () => Promise<void>][] = [
      [
        'unused past the idle time',
        async () => {
          rig!.clock += 60_000;
        },
      ],
      [
        'used, but past the lifetime',
        async () => {
          for (let i = 0; i < 2; i++) {
            rig!.clock += 50_000;
            assert.match((await rig!.web('GET', '/', owner)).text, /Signed in as/);
          }
          rig!.clock += 50_000;
        },
      ],
      [
        'Sign out',
        async () => {
          const home = (await rig!.web('GET', '/', owner)).text;
          const csrf = /name="csrf" value="([^"]+)"/.exec(home)?.[1] ?? '';
          assert.equal((await rig!.web('POST', '/signout', owner, { csrf })).status, 303);
        },
      ],
    ];
    for (const [way, end] of ways) {
      await setup({ sessionIdle: 60, sessionLifetime: 150 });
      const h = host();
      await h.next('host-ready');
      const v = viewer();
      const sessionID = await start(v, h);
      await end();
      assert.deepEqual(
        await v.next('session.expired'),
        { type: 'session.expired', sessionID, reason: 'signed-out' },
        way,
      );
      assert.equal(await v.closed, 4003, way);
      await h.next('session.viewerStopped', sessionID);
      // The computer stays connected, and the cookie opens no socket any more.
      h.send({ type: 'signaling.ping' });
      await h.next('signaling.pong');
      assert.equal(await viewer().opened, 401, way);
    }
  });

  test('the viewer socket needs the owner signed in from this site', async () => {
    const stranger = await signIn(rig!.service.port, 'someone@example.org');
    const cases: [string, string, string | undefined, number][] = [
      ['no cookie', '', undefined, 401],
      ['another account', stranger, undefined, 404],
      ['another site', owner, 'http://evil.example', 403],
      ['the owner', owner, undefined, 101],
    ];
    for (const [name, cookie, origin, status] of cases) {
      assert.equal(await viewer(cookie, { origin }).opened, status, name);
    }
  });

  test('a started session is announced to the host, each side with its own TURN credential', async () => {
    const h = host();
    await h.next('host-ready');
    const v = viewer(owner, { language: 'en-GB,en;q=0.8' });
    const surface = {
      width: 1920,
      height: 1080,
      cssWidth: 960,
      cssHeight: 540,
      dpr: 2,
      fitMode: 'Fill',
      displayMode: 'matched',
    };
    // Only what the agent reads reaches it, and only of the type it reads.
    v.send({
      type: 'session.start',
      surface: { ...surface, devicePixelRatio: 2, extra: { deep: [1] } },
    });
    const ice = await v.next('session.ice');
    const ready = await h.next('viewer-ready');

    assert.deepEqual(Object.keys(ready), [
      'type',
      'sessionID',
      'lifecycleVersion',
      'viewer',
      'iceServers',
      'surface',
    ]);
    assert.deepEqual(Object.keys(ice), ['type', 'sessionID', 'iceServers']);
    assert.equal(typeof ready.sessionID, 'string');
    assert.equal(ready.sessionID, ice.sessionID);
    assert.equal(ready.lifecycleVersion, 1);
    assert.deepEqual(ready.viewer, { country: 'GB' });
    assert.deepEqual(ready.surface, surface);

    const expiry = rig!.clock / 1000 + 3600;
    const usernames = [];
    for (const m of [ready, ice]) {
      const servers = m.iceServers as Record<string, unknown>[];
      assert.equal(servers.length, 1);
      const s = servers[0]!;
      assert.deepEqual(Object.keys(s), ['urls', 'username', 'credential']);
      assert.deepEqual(s.urls, ['turn:localhost:3478?transport=udp']);
      const username = String(s.username);
      assert.match(username, new RegExp(`^${expiry}:.+`));
      assert.equal(s.credential, createHmac('sha1', secret).update(username).digest('base64'));
      usernames.push(username);
    }
    assert.notEqual(usernames[0], usernames[1]);
  });

  test('TURN settings shape the announcement; no surface and no language give empty ones', async () => {
    await setup({ turnHost: 'Relay.Example', turnPort: 3479, turnLifetime: 60 });
    const h = host();
    // The host hears on its own connection which relays it may use.
    assert.deepEqual((await h.next('host-ready')).relays, ['relay.example']);
    const v = viewer();
    const sessionID = await start(v, h);
    const ready = await h.next('viewer-ready', sessionID);
    assert.deepEqual(ready.surface, {});
    assert.deepEqual(ready.viewer, { country: '' });
    const s = (ready.iceServers as Record<string, unknown>[])[0]!;
    assert.deepEqual(s.urls, ['turn:relay.example:3479?transport=udp']);
    assert.match(String(s.username), new RegExp(`^${rig!.clock / 1000 + 60}:`));
  });

  test('the relays the host may use are the hosts of every relay URL, once each', () => {
    const cases: [string[], string[]][] = [
      [[], ['localhost']],
      [
        [
          'turn:Turn.Example.org:3478?transport=udp',
          'turn:turn.example.org:3478?transport=tcp',
          'turns:turn.example.org:5349?transport=tcp',
          'turn:192.0.2.7:3478?transport=udp',
          'turns:[2001:DB8::1]:443?transport=tcp',
        ],
        ['turn.example.org', '192.0.2.7', '2001:db8::1'],
      ],
    ];
    for (const [turnURLs, want] of cases) {
      assert.deepEqual(relayHosts({ turnHost: 'LocalHost', turnPort: 3478, turnURLs }), want);
    }
  });

  test('without a TURN secret a start is refused with a clear message and the host hears nothing', async () => {
    await setup({ turnSecret: '' });
    const h = host();
    await h.next('host-ready');
    const v = viewer();
    v.send({ type: 'session.start' });
    const failed = await v.next('session.failed');
    assert.equal(failed.reason, 'turn-not-configured');
    assert.equal(failed.message, 'TURN is not configured');
    h.send({ type: 'signaling.ping' });
    await h.next('signaling.pong');
    assert.deepEqual(h.types(), ['host-ready', 'signaling.pong']);
  });

  test('a start while the computer is offline fails as host-offline', async () => {
    const v = viewer();
    v.send({ type: 'session.start' });
    const failed = await v.next('session.failed');
    assert.equal(failed.reason, 'host-offline');
    assert.equal(typeof failed.sessionID, 'string');
    assert.deepEqual(v.types(), ['session.failed']);
  });

  test('a viewer reaches the host only with answers, candidates and stops, for its own session', async () => {
    const h = host();
    await h.next('host-ready');
    const a = viewer();
    const b = viewer();
    const sessionA = await start(a, h);
    const sessionB = await start(b, h);
    assert.notEqual(sessionA, sessionB);

    for (const type of [
      'viewer-ready',
      'offer',
      'access.state',
      'signaling.ping',
      'host-ready',
      'session.started',
      'nonsense',
    ]) {
      a.send({ type, sessionID: sessionB, iceServers: [] });
    }
    a.send({ type: 'answer', sdp: 'x', sessionID: sessionB });
    a.send({
      type: 'ice-candidate',
      candidate: 'c',
      sdpMid: '0',
      sdpMLineIndex: 0,
      sessionID: sessionB,
    });
    const candidate = await h.next('ice-candidate');
    assert.deepEqual(candidate, {
      type: 'ice-candidate',
      candidate: 'c',
      sdpMid: '0',
      sdpMLineIndex: 0,
      sessionID: sessionA,
    });
    assert.deepEqual(await h.next('answer'), { type: 'answer', sdp: 'x', sessionID: sessionA });
    assert.deepEqual(h.types(), [
      'host-ready',
      'viewer-ready',
      'viewer-ready',
      'answer',
      'ice-candidate',
    ]);

    // A stop ends the session: what the viewer says for it after goes nowhere.
    a.send({ type: 'session.viewerStopped', sessionID: sessionB });
    a.send({ type: 'answer', sdp: 'late' });
    const sessionA2 = await start(a, h);
    assert.deepEqual(h.messages.slice(5, 7), [
      { type: 'session.viewerStopped', sessionID: sessionA },
      h.messages.find((m) => m.type === 'viewer-ready' && m.sessionID === sessionA2),
    ]);
    assert.equal(h.messages.length, 7);
  });

  test('the host reaches a viewer only with session message types, for that viewer session', async () => {
    const h = host();
    await h.next('host-ready');
    const a = viewer();
    const b = viewer();
    const sessionA = await start(a, h);
    const sessionB = await start(b, h);

    for (const type of [
      'viewer-ready',
      'answer',
      'host-ready',
      'session.ice',
      'session.start',
      'nonsense',
    ]) {
      h.send({ type, sessionID: sessionA });
    }
    h.send({ type: 'offer', sdp: 'nobody', sessionID: 'unknown' });
    h.send({ type: 'offer', sdp: 'no session' });
    h.send({ type: 'offer', sdp: 'for-b', sessionID: sessionB });
    for (const type of ['offer', 'ice-candidate', 'session.started', 'session.recovering']) {
      h.send({ type, sessionID: sessionA, detail: type });
    }
    h.send({ type: 'ice-candidate', sessionID: sessionB });
    await b.next('ice-candidate');
    await a.next('session.recovering');
    assert.deepEqual(a.types(), [
      'session.ice',
      'offer',
      'ice-candidate',
      'session.started',
      'session.recovering',
    ]);
    assert.deepEqual(a.messages[1], { type: 'offer', sessionID: sessionA, detail: 'offer' });
    assert.deepEqual(b.types(), ['session.ice', 'offer', 'ice-candidate']);
    assert.equal(b.messages[1]!.sdp, 'for-b');
  });

  test('each way a session ends reaches its viewer and closes the session both ways', async () => {
    const h = host();
    await h.next('host-ready');
    const v = viewer();
    for (const type of endTypes) {
      const sessionID = await start(v, h);
      h.send({ type, sessionID, reason: 'why' });
      assert.deepEqual(await v.next(type, sessionID), { type, sessionID, reason: 'why' }, type);
      h.send({ type: 'offer', sessionID });
      v.send({ type: 'answer', sdp: 'after the end' });
    }
    // Once the host's messages are through, a last start shows that nothing of the ended
    // sessions got through, either way.
    h.send({ type: 'signaling.ping' });
    await h.next('signaling.pong');
    await start(v, h);
    assert.ok(!v.types().includes('offer'));
    assert.ok(!h.types().includes('answer'));
    assert.ok(
      !h.types().includes('session.viewerStopped'),
      'an ended session is not stopped again',
    );
  });

  test('a second start on the same socket stops the first session', async () => {
    const h = host();
    await h.next('host-ready');
    const v = viewer();
    const first = await start(v, h);
    const second = await start(v, h);
    assert.notEqual(first, second);
    assert.deepEqual(
      h.messages.slice(1).map((m) => [m.type, m.sessionID]),
      [
        ['viewer-ready', first],
        ['session.viewerStopped', first],
        ['viewer-ready', second],
      ],
    );
    h.send({ type: 'offer', sdp: 'old', sessionID: first });
    h.send({ type: 'offer', sdp: 'new', sessionID: second });
    assert.equal((await v.next('offer')).sdp, 'new');
  });

  test('a viewer that goes away stops its session on the host', async () => {
    const h = host();
    await h.next('host-ready');
    const v = viewer();
    const sessionID = await start(v, h);
    v.ws.close();
    assert.deepEqual(await h.next('session.viewerStopped'), {
      type: 'session.viewerStopped',
      sessionID,
    });
  });

  test('a paused host answers a waiting viewer with its access state', async () => {
    const h = host();
    await h.next('host-ready');
    const waiting = viewer();
    const live = viewer();
    const sessionW = await start(waiting, h);
    const sessionL = await start(live, h);
    h.send({ type: 'offer', sdp: 'x', sessionID: sessionL });
    h.send({ type: 'access.state', paused: true, screen: true, input: false });
    h.send({ type: 'ice-candidate', sessionID: sessionL });
    assert.deepEqual(await waiting.next('access.state'), {
      type: 'access.state',
      paused: true,
      screen: true,
      input: false,
      sessionID: sessionW,
    });
    await live.next('ice-candidate');
    assert.deepEqual(live.types(), ['session.ice', 'offer', 'ice-candidate']);
  });

  test('a host that closes or is replaced fails its sessions as host-offline', async () => {
    for (const how of ['closes', 'is replaced']) {
      const h = host();
      await h.next('host-ready');
      const v = viewer();
      const sessionID = await start(v, h);
      let next: Client | undefined;
      if (how === 'closes') h.ws.close();
      else next = host();
      assert.deepEqual(
        await v.next('session.failed'),
        { type: 'session.failed', sessionID, reason: 'host-offline' },
        how,
      );
      if (next) {
        // The new connection knows nothing of the old session.
        await next.next('host-ready');
        next.send({ type: 'offer', sessionID });
        v.send({ type: 'answer', sdp: 'x' });
        const fresh = await start(v, next);
        assert.deepEqual(v.types(), ['session.ice', 'session.failed', 'session.ice'], how);
        assert.deepEqual(next.types(), ['host-ready', 'viewer-ready'], how);
        assert.equal(next.messages[1]!.sessionID, fresh);
      }
      await h.closed;
    }
  });

  // A message that a viewer or a host must not be able to send, and what must hold after it.
  test('hostile messages are dropped, bounded or trimmed, and the service goes on', async () => {
    const h = host();
    await h.next('host-ready');
    const v = viewer();
    assert.equal(await v.opened, 101);
    const deep = (n: number) => '['.repeat(n) + ']'.repeat(n);

    // A surface nested 6000 deep (12 KB) is dropped unread; one of another type goes out empty.
    v.ws.send(`{"type":"session.start","surface":${deep(6000)}}`);
    v.send({ type: 'session.start', surface: [{ width: 5 }] });
    const sessionID = String((await v.next('session.ice')).sessionID);
    assert.deepEqual((await h.next('viewer-ready', sessionID)).surface, {});
    assert.deepEqual(h.types(), ['host-ready', 'viewer-ready']);

    // Too deep anywhere, from either side: dropped unread.
    v.ws.send(`{"type":"answer","sdp":"x","extra":${deep(6000)}}`);
    h.ws.send(`{"type":"offer","sdp":"y","sessionID":"${sessionID}","extra":${deep(6000)}}`);
    h.ws.send(`{"type":"access.state","paused":true,"extra":${deep(100)}}`);
    // Fields of the wrong type are left out; fields the agent does not read never reach it.
    v.send({ type: 'answer', sdp: 7, session: { x: 1 } });
    v.send({
      type: 'ice-candidate',
      candidate: 'c',
      sdpMid: null,
      sdpMLineIndex: 'zero',
      usernameFragment: 'u',
    });
    assert.deepEqual(await h.next('ice-candidate'), {
      type: 'ice-candidate',
      candidate: 'c',
      sessionID,
    });
    assert.deepEqual(
      h.messages.filter((m) => m.type === 'answer'),
      [{ type: 'answer', sessionID }],
    );
    h.send({ type: 'offer', sdp: 'z', sessionID });
    assert.equal((await v.next('offer')).sdp, 'z');
    assert.equal(rig!.service.relay.hostState(id)!.paused, false);

    // A viewer's message over 64 KiB closes that viewer only.
    v.send({ type: 'answer', sdp: 'x'.repeat(64 * 1024) });
    assert.equal(await v.closed, 1009);
    await h.next('session.viewerStopped', sessionID);
    const again = viewer();
    const next = await start(again, h);
    again.send({ type: 'answer', sdp: 'fine' });
    assert.equal((await h.next('answer', next)).sdp, 'fine');
  });

  // Random messages of every shape from both sides: the relay keeps serving, and a
  // session started afterwards works both ways. The seed makes a failure repeatable.
  test('fuzzed messages from viewers and hosts never stop the relay', async () => {
    let seed = 0x2545f491;
    const random = () => {
      seed ^= seed << 13;
      seed ^= seed >>> 17;
      seed ^= seed << 5;
      return (seed >>> 0) / 2 ** 32;
    };
    const pickOf = <T>(xs: readonly T[]): T => xs[Math.floor(random() * xs.length)]!;
    const types = [
      'session.start',
      'answer',
      'ice-candidate',
      'session.viewerStopped',
      'offer',
      'access.state',
      'host.reachability',
      'host.sleeping',
      'signaling.ping',
      'session.started',
      ...endTypes,
      '',
      'x',
    ];
    const value = (depth: number): string => {
      switch (Math.floor(random() * (depth > 3 ? 5 : 8))) {
        case 0:
          return String(random() * 1e6 - 5e5);
        case 1:
          return pickOf(['null', 'true', 'false', '1e400', '-0', '""']);
        case 2:
          return JSON.stringify('s'.repeat(Math.floor(random() * 40)));
        case 3:
          return '['.repeat(Math.floor(random() * 40)) + ']'.repeat(Math.floor(random() * 40));
        case 4:
          return `"${pickOf(['\\ud800', '\\u0000', '__proto__', 'constructor'])}"`;
        case 5:
          return `[${value(depth + 1)},${value(depth + 1)}]`;
        case 6:
          return '['.repeat(depth * 500) + ']'.repeat(depth * 500);
        default:
          return `{"${pickOf(['surface', 'sdp', 'candidate', 'sessionID', 'type', '__proto__'])}":${value(depth + 1)}}`;
      }
    };
    const message = (sessionID: string): string => {
      const fields = [`"type":${JSON.stringify(pickOf(types))}`];
      if (random() < 0.5)
        fields.push(`"sessionID":${random() < 0.7 ? JSON.stringify(sessionID) : value(0)}`);
      for (const key of [
        'surface',
        'sdp',
        'candidate',
        'sdpMid',
        'sdpMLineIndex',
        'paused',
        '__proto__',
      ]) {
        if (random() < 0.3) fields.push(`"${key}":${value(0)}`);
      }
      const text = `{${fields.join(',')}}`;
      // Now and then cut short or not an object at all.
      return random() < 0.05
        ? text.slice(0, Math.floor(random() * text.length))
        : random() < 0.02
          ? value(0)
          : text;
    };

    const h = host();
    await h.next('host-ready');
    const v = viewer();
    let sessionID = await start(v, h);
    for (let i = 0; i < 3000; i++) {
      (random() < 0.5 ? v : h).ws.send(message(sessionID));
      if (i % 200 === 0) {
        // The relay is still there and has read all of it.
        const from = h.messages.length;
        h.send({ type: 'signaling.ping' });
        await h.next('signaling.pong', undefined, from);
      }
    }
    h.send({ type: 'signaling.ping' });
    await h.next('signaling.pong');
    const fresh = viewer();
    sessionID = await start(fresh, h);
    h.send({ type: 'offer', sdp: 'after', sessionID });
    assert.equal((await fresh.next('offer', sessionID)).sdp, 'after');
    fresh.send({ type: 'answer', sdp: 'back' });
    assert.equal((await h.next('answer', sessionID)).sdp, 'back');
  });
});
