// The real Caddy, from the package's example Caddyfile, with its automatic HTTPS (its local CA)
// in front of the real tovrin-server on plain HTTP with --trust-proxy: pages, sign-in, the
// agent API and the signaling sockets through it, and the client's address as Caddy saw it.
import { strict as assert } from 'node:assert';
import { after, before, describe, test } from 'node:test';
import { type ClientOptions, WebSocket } from 'ws';
import { Client } from './rig.js';
import { ServerWorld } from './server_rig.js';

describe('tovrin-server behind Caddy', () => {
  let world: ServerWorld;
  before(async () => {
    world = await new ServerWorld().start({ caddy: true, host: 'tovrin.test', relay: true });
  });
  after(() => world.stop());

  test('the pages come over HTTPS with HSTS and Secure cookies, and a sign-in succeeds', async () => {
    const page = await world.call('GET', '/signin');
    assert.equal(page.status, 200);
    assert.match(page.text, /<button type="submit" class="primary">Sign in<\/button>/);
    // The server learns the browser's HTTPS from Caddy's X-Forwarded-Proto.
    assert.equal(page.headers['strict-transport-security'], 'max-age=31536000');
    assert.match(String(page.headers['set-cookie']), /^__Host-tovrin_form=[^;]+;.*; Secure/);

    await world.account('ann@example.org', 'ann password 123');
    const { answer, jar } = await world.signIn('ann@example.org', 'ann password 123');
    assert.equal(answer.status, 303, answer.text);
    assert.match(
      (await world.call('GET', '/', { headers: jar.header() })).text,
      /Signed in as ann@example\.org/,
    );
    world.checkLog();
  });

  test("the audit log holds the address Caddy saw, not one the client forged, nor Caddy's own", async () => {
    await world.account('bea@example.org', 'bea password 123');
    // Clients on 127.0.0.2 and 127.0.0.3, Caddy reaching the server from 127.0.0.1.
    const cases: { from: string; headers: Record<string, string> }[] = [
      { from: '127.0.0.2', headers: {} },
      { from: '127.0.0.3', headers: { 'X-Forwarded-For': '203.0.113.66' } },
    ];
    for (const c of cases) {
      const { answer } = await world.signIn('bea@example.org', 'bea password 123', c);
      assert.equal(answer.status, 303, answer.text);
    }
    const signIns = (await world.audit())
      .filter((e) => e[1] === 'sign-in' && e[2] === 'bea@example.org')
      .map((e) => e[3]);
    assert.deepEqual(signIns, ['127.0.0.2', '127.0.0.3']);
  });

  test('a computer enrolls through the agent API, and the signaling sockets work through Caddy', async () => {
    await world.account('cy@example.org', 'cy password 1234');
    const { jar } = await world.signIn('cy@example.org', 'cy password 1234');
    const device = await world.enroll(jar, 'Desk');
    assert.match(device.token, /\S{20,}/);
    // A socket as a browser or the agent opens it: to Caddy's address under the site's name.
    const socket = (role: string, headers: Record<string, string>, from = '127.0.0.1') =>
      new Client(
        new WebSocket(
          `wss://127.0.0.1:${world.port}/api/devices/${device.id}/socket?role=${role}`,
          // ws hands servername on to TLS, though its types lack it.
          {
            ca: world.trusted,
            servername: world.host,
            localAddress: from,
            headers: { Host: `${world.host}:${world.port}`, ...headers },
          } as ClientOptions,
        ),
      );
    const host = socket('host', { Authorization: `Bearer ${device.token}` });
    const viewer = socket('viewer', { ...jar.header(), Origin: world.origin }, '127.0.0.4');
    const stranger = socket('viewer', { ...jar.header(), Origin: 'https://evil.example' });
    try {
      assert.equal(await host.opened, 101);
      await host.next('host-ready');
      host.send({ type: 'signaling.ping' });
      await host.next('signaling.pong');
      assert.equal(await viewer.opened, 101);
      assert.equal(await stranger.opened, 403);
      viewer.send({ type: 'session.start', surface: { width: 800, height: 600 } });
      const ice = await viewer.next('session.ice');
      const ready = await host.next('viewer-ready');
      assert.equal(ready.sessionID, ice.sessionID);
      assert.deepEqual((ice.iceServers as { urls: string[] }[])[0]!.urls, world.relays);
      // The browser's address, through Caddy's X-Forwarded-For on the socket's upgrade.
      const sessions = (await world.audit())
        .filter((e) => e[1] === 'session-start' && e[2] === 'cy@example.org')
        .map((e) => e[3]);
      assert.deepEqual(sessions, ['127.0.0.4']);
    } finally {
      for (const s of [host, viewer, stranger]) s.ws.terminate();
    }
  });
});
