import { strict as assert } from 'node:assert';
import { afterEach, beforeEach, describe, test } from 'node:test';
import { enroll, Rig, signIn } from './rig.js';

describe('device requests', () => {
  let rig: Rig;
  let id: string;
  let token: string;

  beforeEach(async () => {
    rig = await new Rig().start({ pollInterval: 0, reportLimit: 2 });
    ({ id, token } = await enroll(rig, await signIn(rig.service.port, 'dee@example.org')));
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

    const other = await enroll(rig, await signIn(rig.service.port, 'dee@example.org'), 'Desk 2');
    const a = await rig.api(
      'POST',
      `/api/devices/${other.id}/report`,
      { reason: 'unwanted-access' },
      other.token,
    );
    assert.equal(a.status, 429);
  });
});
