import { strict as assert } from 'node:assert';
import { afterEach, beforeEach, describe, test } from 'node:test';
import { decide, Rig, signIn } from './rig.js';

describe('device requests', () => {
  let rig: Rig;
  let id: string;
  let token: string;

  beforeEach(async () => {
    rig = await new Rig().start({ pollInterval: 0, reportLimit: 2 });
    const code = (await rig.api('POST', '/api/enrollment', { name: 'Desk' })).json;
    await decide(
      rig.service.port,
      await signIn(rig.service.port, 'dee@example.org'),
      String(code.user_code),
      'approve',
    );
    const done = (await rig.api('POST', '/api/enrollment/token', { device_code: code.device_code }))
      .json;
    id = String(done.deviceID);
    token = String(done.deviceToken);
  });
  afterEach(() => rig.stop());

  test('replacing the credential retires the old token', async () => {
    const a = await rig.api('POST', `/api/devices/${id}/credential`, undefined, token);
    assert.equal(a.status, 200);
    const fresh = String(a.json.deviceToken);
    assert.ok(fresh.length > 0 && fresh !== token);
    assert.equal(
      (await rig.api('POST', `/api/devices/${id}/credential`, undefined, token)).status,
      401,
    );
    assert.equal((await rig.api('DELETE', `/api/devices/${id}`, undefined, fresh)).status, 204);
  });

  test('a token opens only its own device', async () => {
    const cases: [string, string, string | undefined][] = [
      ['no token', `/api/devices/${id}`, undefined],
      ['wrong token', `/api/devices/${id}`, `${token}x`],
      ['other device', '/api/devices/other', token],
      ['escaped slash', `/api/devices/${id}%2Fx`, token],
    ];
    for (const [name, path, t] of cases) {
      assert.equal((await rig.api('DELETE', path, undefined, t)).status, 401, name);
    }
    assert.equal(
      (await rig.api('DELETE', `/api/devices/${id}/nothing`, undefined, token)).status,
      404,
    );
    assert.equal((await rig.api('GET', `/api/devices/${id}`, undefined, token)).status, 405);
  });

  test('a body over the limit is refused', async () => {
    const huge = JSON.stringify({ reason: 'x'.repeat(70 * 1024) });
    assert.equal((await rig.api('POST', `/api/devices/${id}/report`, huge, token)).status, 413);
  });

  test('removal ends the token', async () => {
    assert.equal((await rig.api('DELETE', `/api/devices/${id}`, undefined, token)).status, 204);
    assert.equal((await rig.api('DELETE', `/api/devices/${id}`, undefined, token)).status, 401);
  });

  test('a report takes the device off the account and is limited', async () => {
    assert.equal(
      (await rig.api('POST', `/api/devices/${id}/report`, { reason: 'bogus' }, token)).status,
      400,
    );
    assert.equal(
      (await rig.api('POST', `/api/devices/${id}/report`, { reason: 'unknown-account' }, token))
        .status,
      204,
    );
    assert.deepEqual(
      (await rig.service.store.reports()).map((r) => r.reason),
      ['unknown-account'],
    );
    assert.equal(
      (await rig.api('POST', `/api/devices/${id}/report`, { reason: 'unknown-account' }, token))
        .status,
      401,
    );

    const code = (await rig.api('POST', '/api/enrollment', { name: 'Desk 2' })).json;
    await decide(
      rig.service.port,
      await signIn(rig.service.port, 'dee@example.org'),
      String(code.user_code),
      'approve',
    );
    const done = (await rig.api('POST', '/api/enrollment/token', { device_code: code.device_code }))
      .json;
    const a = await rig.api(
      'POST',
      `/api/devices/${done.deviceID}/report`,
      { reason: 'unwanted-access' },
      String(done.deviceToken),
    );
    assert.equal(a.status, 429);
  });
});
