// The real tovrin-server over HTTPS with coturn as its relay: a computer enrolls and keeps its
// socket open while SIGHUP brings a new certificate, each side of a session gets credentials
// the relay takes, and what the server refuses to start with.
import { strict as assert } from 'node:assert';
import { execFile } from 'node:child_process';
import { copyFileSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { TLSSocket } from 'node:tls';
import { after, before, describe, test } from 'node:test';
import { WebSocket } from 'ws';
import { Client } from './rig.js';
import { ServerProcess, ServerWorld } from './server_rig.js';

// Whether the relay on 127.0.0.1:port gives an allocation to this user name and password.
function allocates(
  port: number,
  username: string,
  password: string,
  flags: string[],
): Promise<boolean> {
  return new Promise((resolve) => {
    execFile(
      '/usr/bin/turnutils_uclient',
      [
        ...flags,
        '-y',
        '-n',
        '1',
        '-m',
        '1',
        '-p',
        String(port),
        '-u',
        username,
        '-w',
        password,
        '127.0.0.1',
      ],
      { timeout: 10_000 },
      (error) => resolve(error === null),
    );
  });
}

describe('tovrin-server sessions', () => {
  let world: ServerWorld;
  before(async () => {
    world = await new ServerWorld().start({ relay: true });
  });
  after(() => world.stop());

  const socket = (device: string, role: string, headers: Record<string, string>) =>
    new Client(
      new WebSocket(`wss://127.0.0.1:${world.port}/api/devices/${device}/socket?role=${role}`, {
        ca: world.ca.pem,
        headers,
      }),
    );

  test('a computer enrolls through the API, and its socket stays open while SIGHUP brings a new certificate', async () => {
    await world.account('eve@example.org', 'eve password 123');
    const { jar } = await world.signIn('eve@example.org', 'eve password 123');
    const device = await world.enroll(jar, 'Desk');
    const host = socket(device.id, 'host', { Authorization: `Bearer ${device.token}` });
    try {
      await host.next('host-ready');
      const tls = (host.ws as unknown as { _socket: TLSSocket })._socket;
      assert.equal(tls.getPeerCertificate().serialNumber, '03E9'); // 1001

      const second = world.ca.issue('second', 1002);
      copyFileSync(second.cert, world.live.cert);
      copyFileSync(second.key, world.live.key);
      world.server.child.kill('SIGHUP');
      await world.server.stderrMatch(/certificate reloaded/);
      assert.equal((await world.call('GET', '/signin')).serial, '03EA'); // 1002
      // The open connection is still there, on the certificate it began with.
      const from = host.messages.length;
      host.send({ type: 'signaling.ping' });
      await host.next('signaling.pong', undefined, from);
      assert.equal(tls.getPeerCertificate().serialNumber, '03E9');

      // A broken certificate file is not taken: the server keeps serving the one it has.
      writeFileSync(world.live.cert, 'not a certificate');
      world.server.child.kill('SIGHUP');
      await world.server.stderrMatch(/certificate reload failed, keeping the old one/);
      assert.equal((await world.call('GET', '/signin')).serial, '03EA');
    } finally {
      host.ws.terminate();
    }
  });

  test('each side of a session gets credentials for every relay, which the relay takes', async () => {
    await world.account('fay@example.org', 'fay password 123');
    const { jar } = await world.signIn('fay@example.org', 'fay password 123');
    const device = await world.enroll(jar, 'Den');
    const host = socket(device.id, 'host', { Authorization: `Bearer ${device.token}` });
    // A browser's socket: its session cookie, and this site as its origin.
    const viewer = socket(device.id, 'viewer', {
      ...jar.header(),
      Origin: `https://127.0.0.1:${world.port}`,
    });
    try {
      await host.next('host-ready');
      assert.equal(await viewer.opened, 101);
      assert.equal(
        await socket(device.id, 'viewer', { ...jar.header(), Origin: 'https://evil.example' })
          .opened,
        403,
      );

      viewer.send({ type: 'session.start', surface: { width: 800, height: 600 } });
      const mine = (await viewer.next('session.ice')).iceServers as Record<string, unknown>[];
      const theirs = (await host.next('viewer-ready')).iceServers as Record<string, unknown>[];
      assert.deepEqual([mine.length, theirs.length], [1, 1]);
      assert.deepEqual([mine[0]!.urls, theirs[0]!.urls], [world.relays, world.relays]);
      assert.notEqual(mine[0]!.username, theirs[0]!.username);
      const port = world.turn!.port;
      // Side by side: each allocation takes the client seconds of waiting.
      const allocated = await Promise.all([
        allocates(port, String(mine[0]!.username), String(mine[0]!.credential), []),
        allocates(port, String(theirs[0]!.username), String(theirs[0]!.credential), ['-t']),
        allocates(port, String(mine[0]!.username), 'not the credential', []),
      ]);
      assert.deepEqual(
        allocated,
        [true, true, false],
        'the viewer over UDP, the computer over TCP, a wrong credential',
      );

      // The owner removes the account from the command line: the open socket starts no more sessions.
      assert.equal((await world.command(['user', 'remove', 'fay@example.org'])).status, 0);
      viewer.send({ type: 'session.start', surface: { width: 800, height: 600 } });
      assert.equal(await viewer.closed, 4003);
    } finally {
      viewer.ws.terminate();
      host.ws.terminate();
    }
  });

  test('the owner’s commands, run beside the server, end the sockets of the browsers and computers they sign out or take away', async () => {
    // reset signs the account's browsers out; remove takes its computers away too.
    for (const way of ['reset', 'remove']) {
      const email = `${way}@example.org`;
      await world.account(email, `${way} password 123`);
      const { jar } = await world.signIn(email, `${way} password 123`);
      const device = await world.enroll(jar, 'Attic');
      const bearer = { Authorization: `Bearer ${device.token}` };
      const host = socket(device.id, 'host', bearer);
      const viewer = socket(device.id, 'viewer', {
        ...jar.header(),
        Origin: `https://127.0.0.1:${world.port}`,
      });
      try {
        await host.next('host-ready');
        viewer.send({ type: 'session.start', surface: { width: 800, height: 600 } });
        const sessionID = String((await viewer.next('session.ice')).sessionID);
        await host.next('viewer-ready', sessionID);

        // Neither socket says anything more: the server notices on its own.
        assert.equal((await world.command(['user', way, email])).status, 0, way);
        assert.equal(await viewer.closed, 4003, way);
        if (way === 'reset') {
          assert.deepEqual(await viewer.next('session.expired'), {
            type: 'session.expired',
            sessionID,
            reason: 'signed-out',
          });
          await host.next('session.viewerStopped', sessionID);
          const from = host.messages.length;
          host.send({ type: 'signaling.ping' });
          await host.next('signaling.pong', undefined, from);
          continue;
        }
        // The computer hears it is revoked, as it does on its next reconnect or request.
        assert.equal(await host.closed, 4003);
        assert.equal(await socket(device.id, 'host', bearer).opened, 401);
        const renewed = await world.call('POST', `/api/devices/${device.id}/credential`, {
          headers: bearer,
        });
        assert.equal(renewed.status, 401);
      } finally {
        viewer.ws.terminate();
        host.ws.terminate();
      }
    }
  });

  test('the audit log holds added computers and session starts', async () => {
    const events = await world.audit();
    const has = (event: string, email: string, detail: RegExp) =>
      assert.ok(
        events.some((e) => e[1] === event && e[2] === email && detail.test(e[4] ?? '')),
        `${event} ${email}`,
      );
    has('computer-added', 'eve@example.org', /^computer \w+ "Desk"$/);
    has('session-start', 'fay@example.org', /^computer \w+$/);
    world.checkLog();
  });
});

test('tovrin-server refuses plain HTTP on an address other than loopback, and a secret not in a file', async () => {
  const cases: [string[], Record<string, string>, RegExp][] = [
    [
      ['--listen', '0.0.0.0:8080'],
      {},
      /plain HTTP is served only on a loopback address, not on 0\.0\.0\.0/,
    ],
    [
      ['--listen', '127.0.0.1:8080', '--turn-secret', 'hunter2'],
      {},
      /--turn-secret: a secret is taken only from a file/,
    ],
    [
      ['--listen', '127.0.0.1:8080'],
      { TOVRIN_SERVER_TURN_SECRET: 'hunter2' },
      /TOVRIN_SERVER_TURN_SECRET: a secret is taken only from a file/,
    ],
  ];
  const dir = mkdtempSync(join(tmpdir(), 'tovrin-server-'));
  try {
    writeFileSync(join(dir, 'config'), '');
    for (const [args, env, message] of cases) {
      const p = new ServerProcess(
        [
          '--config',
          join(dir, 'config'),
          '--db',
          join(dir, 'db.sqlite'),
          '--public-url',
          'https://tovrin.example',
          ...args,
        ],
        env,
      );
      assert.equal(await p.exited, 2, args.join(' '));
      assert.match(p.err, message);
      assert.ok(!p.err.includes('hunter2'), 'the secret is not echoed');
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
