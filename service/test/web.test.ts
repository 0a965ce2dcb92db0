import { strict as assert } from 'node:assert';
import { after, before, describe, test } from 'node:test';
import { call, Rig, signIn } from './rig.js';

describe('web app and host dispatch', () => {
  let rig: Rig;
  before(async () => {
    rig = await new Rig().start();
  });
  after(() => rig.stop());

  test('each host gets its own side', async () => {
    const port = rig.service.port;
    assert.equal((await call(port, 'example.com', 'GET', '/')).status, 421);
    assert.equal((await call(port, 'localhost', 'POST', '/api/enrollment', { body: '{"name":"x"}' })).status, 404);
    assert.equal((await call(port, 'agent.localhost', 'GET', '/device')).status, 404);
    assert.equal((await call(port, 'AGENT.localhost', 'POST', '/api/enrollment/token', { body: '{}' })).status, 400);
  });

  test('the approval page asks to sign in first and comes back', async () => {
    const a = await rig.web('GET', '/device?user_code=ABCD-EFGH');
    assert.equal(a.status, 303);
    assert.equal(a.headers.location, '/signin?next=%2Fdevice%3Fuser_code%3DABCD-EFGH');
    const form = await rig.web('GET', String(a.headers.location));
    assert.match(form.text, /name="next" value="\/device\?user_code=ABCD-EFGH"/);
  });

  test('sign-in goes back only to paths of this site', async () => {
    for (const [next, where] of [
      ['/device?user_code=X', '/device?user_code=X'],
      ['//evil.example/', '/'],
      ['https://evil.example/', '/'],
      ['/\\evil.example', '/'],
    ]) {
      const a = await rig.web('POST', '/signin', '', { email: 'eve@example.org', next: next! });
      assert.equal(a.headers.location, where, next);
    }
    assert.equal((await rig.web('POST', '/signin', '', { email: 'not an address' })).status, 400);
  });

  test('a decision needs the form token of the session', async () => {
    const code = (await rig.api('POST', '/api/enrollment', { name: '<b>Desk</b>' })).json;
    const cookie = await signIn(rig.service.port, 'fay@example.org');
    const shown = await rig.web('GET', `/device?user_code=${code.user_code}`, cookie);
    assert.equal(shown.status, 200);
    assert.match(shown.text, /&#60;b&#62;Desk&#60;\/b&#62;/);
    assert.equal(shown.headers['x-frame-options'], 'DENY');

    const forged = await rig.web('POST', '/device', cookie, { user_code: String(code.user_code), action: 'approve', csrf: 'x' });
    assert.equal(forged.status, 403);
    const poll = await rig.api('POST', '/api/enrollment/token', { device_code: code.device_code });
    assert.equal(poll.json.error, 'authorization_pending');

    assert.equal((await rig.web('GET', '/device?user_code=ZZZZZZZZ', cookie)).status, 404);
  });
});
