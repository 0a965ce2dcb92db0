import { strict as assert } from 'node:assert';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, test } from 'node:test';
import { decide, Rig, signIn } from './rig.js';

describe('device-code grant', () => {
  let rig: Rig;
  beforeEach(async () => {
    rig = await new Rig().start({ pollInterval: 5, codeLifetime: 600, enrollLimit: 3 });
  });
  afterEach(() => rig.stop());

  async function startCode(): Promise<{ device_code: string; user_code: string }> {
    const a = await rig.api('POST', '/api/enrollment', { name: 'Desk', platform: 'linux' });
    assert.equal(a.status, 200);
    return a.json as { device_code: string; user_code: string };
  }

  test('start answers a code, its lifetime and the interval', async () => {
    const a = await rig.api('POST', '/api/enrollment', { name: ' Desk ', platform: 'linux' });
    assert.equal(a.status, 200);
    assert.match(String(a.json.device_code), /^.{20,}$/);
    assert.match(String(a.json.user_code), /^[A-Z]{8}$/);
    assert.equal(a.json.expires_in, 600);
    assert.equal(a.json.interval, 5);
  });

  test('start refuses bad bodies and too many attempts', async () => {
    for (const body of [
      '{',
      '[]',
      '{"name": 5}',
      '{"name": "  "}',
      JSON.stringify({ name: 'x'.repeat(81) }),
    ]) {
      assert.equal((await rig.api('POST', '/api/enrollment', body)).status, 400, body);
    }
    // The bad ones above counted as attempts too.
    assert.equal((await rig.api('POST', '/api/enrollment', { name: 'Desk' })).status, 429);
    rig.clock += 60_000;
    assert.equal((await rig.api('POST', '/api/enrollment', { name: 'Desk' })).status, 200);
  });

  test('approval in the browser gives the device its token once', async () => {
    const code = await startCode();
    const poll = () => rig.api('POST', '/api/enrollment/token', { device_code: code.device_code });
    assert.deepEqual([(await poll()).status, (await poll()).json.error], [400, 'slow_down']);

    const cookie = await signIn(rig.service.port, 'Ada@Example.org');
    const approved = await decide(
      rig.service.port,
      cookie,
      code.user_code.toLowerCase(),
      'approve',
    );
    assert.equal(approved.status, 200);
    assert.match(approved.text, /Approved/);

    const done = await poll();
    assert.equal(done.status, 200);
    assert.equal(done.json.accountEmail, 'ada@example.org');
    assert.equal(done.json.newAccount, true);
    assert.ok(String(done.json.deviceID).length > 0);
    const token = String(done.json.deviceToken);
    assert.ok(token.length >= 32);
    assert.equal((await poll()).json.error, 'invalid_grant');

    // Secrets are stored only as hashes.
    await rig.service.close();
    const raw = readFileSync(join(rig.dir, 'state.sqlite')).toString('latin1');
    const wal = (() => {
      try {
        return readFileSync(join(rig.dir, 'state.sqlite-wal')).toString('latin1');
      } catch {
        return '';
      }
    })();
    for (const secret of [token, code.device_code, cookie.split('=')[1]!]) {
      assert.ok(!raw.includes(secret) && !wal.includes(secret), 'secret stored in the clear');
    }
    rig.service.close = async () => {};
  });

  test('an account seen before is not new', async () => {
    await signIn(rig.service.port, 'bo@example.org');
    const cookie = await signIn(rig.service.port, 'bo@example.org');
    const code = await startCode();
    await decide(rig.service.port, cookie, code.user_code, 'approve');
    const done = await rig.api('POST', '/api/enrollment/token', { device_code: code.device_code });
    assert.equal(done.json.newAccount, false);
  });

  test('poll errors follow the grant', async () => {
    const cases: {
      name: string;
      setup: (c: { device_code: string; user_code: string }) => Promise<void>;
      error: string;
    }[] = [
      { name: 'pending', setup: async () => {}, error: 'authorization_pending' },
      {
        name: 'declined',
        setup: async (c) => {
          await decide(
            rig.service.port,
            await signIn(rig.service.port, 'cy@example.org'),
            c.user_code,
            'decline',
          );
        },
        error: 'access_denied',
      },
      {
        name: 'expired',
        setup: async () => {
          rig.clock += 600_000;
        },
        error: 'expired_token',
      },
      {
        name: 'forgotten',
        setup: async (c) => {
          assert.equal(
            (await rig.api('DELETE', '/api/enrollment', { device_code: c.device_code })).status,
            204,
          );
        },
        error: 'invalid_grant',
      },
    ];
    for (const c of cases) {
      rig.clock += 60_000;
      const code = await startCode();
      await c.setup(code);
      const a = await rig.api('POST', '/api/enrollment/token', { device_code: code.device_code });
      assert.deepEqual([a.status, a.json.error], [400, c.error], c.name);
    }
    const unknown = await rig.api('POST', '/api/enrollment/token', { device_code: 'nope' });
    assert.equal(unknown.json.error, 'invalid_grant');
    assert.equal((await rig.api('POST', '/api/enrollment/token', 'x')).status, 400);
  });

  test('slow_down adds five seconds to the interval', async () => {
    const code = await startCode();
    const poll = async () =>
      (await rig.api('POST', '/api/enrollment/token', { device_code: code.device_code })).json
        .error;
    assert.equal(await poll(), 'authorization_pending');
    rig.clock += 1000;
    assert.equal(await poll(), 'slow_down');
    rig.clock += 6000;
    assert.equal(await poll(), 'slow_down');
    rig.clock += 15_000;
    assert.equal(await poll(), 'authorization_pending');
  });
});
