// The service as the C++ tests and a person run it: its own process, flags, log.
import { strict as assert } from 'node:assert';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';
import { call, decide, signIn } from './rig.js';

const entry = fileURLToPath(new URL('../main.js', import.meta.url));

test('runs as a process on the given port and keeps secrets out of its log', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'tovrin-service-'));
  const db = join(dir, 'sub', 'state.sqlite');
  const turnSecret = 'turn-secret-in-a-file';
  writeFileSync(join(dir, 'turn'), `${turnSecret}\n`);
  const child = spawn(
    process.execPath,
    [
      entry,
      '--port',
      '0',
      `--db=${db}`,
      '--poll-interval',
      '0',
      '--turn-secret-file',
      join(dir, 'turn'),
    ],
    { stdio: ['ignore', 'pipe', 'pipe'] },
  );
  let out = '';
  let err = '';
  child.stderr.on('data', (c: Buffer) => (err += c.toString()));
  try {
    const port = await new Promise<number>((resolve, reject) => {
      child.stdout.on('data', (c: Buffer) => {
        out += c.toString();
        const m = /listening on 127\.0\.0\.1:(\d+)/.exec(out);
        if (m) resolve(Number(m[1]));
      });
      child.once('exit', () => reject(new Error(`service exited: ${err}`)));
    });
    const code = (
      await call(port, 'agent.localhost', 'POST', '/api/enrollment', { body: '{"name":"Desk"}' })
    ).json;
    await decide(port, await signIn(port, 'gus@example.org'), String(code.user_code), 'approve');
    const done = await call(port, 'agent.localhost', 'POST', '/api/enrollment/token', {
      body: JSON.stringify({ device_code: code.device_code }),
    });
    assert.equal(done.status, 200);
    const token = String(done.json.deviceToken);
    const removed = await call(
      port,
      'agent.localhost',
      'DELETE',
      `/api/devices/${done.json.deviceID}`,
      {
        headers: { Authorization: `Bearer ${token}` },
      },
    );
    assert.equal(removed.status, 204);

    assert.match(err, /POST agent\.localhost \/api\/enrollment\/token 200/);
    assert.match(err, /TURN server turn:localhost:3478\?transport=udp/);
    for (const secret of [token, String(code.device_code), String(code.user_code), turnSecret]) {
      assert.ok(!err.includes(secret) && !out.includes(secret), 'secret in the log');
    }
    assert.equal(statSync(db).mode & 0o077, 0);
    assert.equal(statSync(join(dir, 'sub')).mode & 0o077, 0);
  } finally {
    child.kill('SIGTERM');
    await new Promise((r) => child.once('exit', r));
    rmSync(dir, { recursive: true, force: true });
  }
});

test('refuses unknown flags', async () => {
  const child = spawn(process.execPath, [entry, '--prot', '1'], { stdio: 'ignore' });
  const status = await new Promise((r) => child.once('exit', r));
  assert.equal(status, 2);
});
