import { strict as assert } from 'node:assert';
import { after, before, describe, test } from 'node:test';
import { call, enroll, hostSocket, Rig, signIn } from './rig.js';

describe('web app and host dispatch', () => {
  let rig: Rig;
  before(async () => {
    rig = await new Rig().start();
  });
  after(() => rig.stop());

  test('each host gets its own side', async () => {
    const port = rig.service.port;
    assert.equal((await call(port, 'example.com', 'GET', '/')).status, 421);
    assert.equal(
      (await call(port, 'localhost', 'POST', '/api/enrollment', { body: '{"name":"x"}' })).status,
      404,
    );
    assert.equal((await call(port, 'agent.localhost', 'GET', '/device')).status, 404);
    assert.equal(
      (await call(port, 'AGENT.localhost', 'POST', '/api/enrollment/token', { body: '{}' })).status,
      400,
    );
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

    const forged = await rig.web('POST', '/device', cookie, {
      user_code: String(code.user_code),
      action: 'approve',
      csrf: 'x',
    });
    assert.equal(forged.status, 403);
    const poll = await rig.api('POST', '/api/enrollment/token', { device_code: code.device_code });
    assert.equal(poll.json.error, 'authorization_pending');

    assert.equal((await rig.web('GET', '/device?user_code=ZZZZZZZZ', cookie)).status, 404);
  });

  test('home lists the computers of the account, online or not, with a link to view each', async () => {
    const owner = await signIn(rig.service.port, 'gil@example.org');
    const { id, token } = await enroll(rig, owner, 'Gil <laptop>');
    // One row per computer: its name (escaped), whether it is online, and the link to view it.
    const row = (html: string) => {
      const m = /<li class="computer (\w+)">(.*?)<\/li>/.exec(html);
      assert.ok(m, html);
      return {
        state: m[1],
        name: /<strong>(.*?)<\/strong>/.exec(m[2]!)?.[1],
        meta: /class="meta">(\w+)/.exec(m[2]!)?.[1],
        link: /href="([^"]*)">Connect</.exec(m[2]!)?.[1],
      };
    };
    const before = (await rig.web('GET', '/', owner)).text;
    assert.deepEqual(row(before), {
      state: 'offline',
      name: 'Gil &#60;laptop&#62;',
      meta: 'Offline',
      link: `/view?device=${id}`,
    });
    assert.ok(!before.includes('No computers yet.'));

    const host = hostSocket(rig.service.port, id, token);
    try {
      await host.next('host-ready');
      assert.deepEqual(row((await rig.web('GET', '/', owner)).text), {
        state: 'online',
        name: 'Gil &#60;laptop&#62;',
        meta: 'Online',
        link: `/view?device=${id}`,
      });
    } finally {
      host.ws.terminate();
    }
    const stranger = await signIn(rig.service.port, 'hal@example.org');
    const theirs = (await rig.web('GET', '/', stranger)).text;
    assert.ok(!theirs.includes(id));
    assert.ok(theirs.includes('No computers yet.'), theirs);
  });

  test('the view page is for the owner only and runs no script but its own', async () => {
    const owner = await signIn(rig.service.port, 'ida@example.org');
    const { id } = await enroll(rig, owner, 'Ida');
    const stranger = await signIn(rig.service.port, 'jon@example.org');

    const anonymous = await rig.web('GET', `/view?device=${id}`);
    assert.equal(anonymous.status, 303);
    assert.equal(
      anonymous.headers.location,
      `/signin?next=${encodeURIComponent(`/view?device=${id}`)}`,
    );
    assert.equal((await rig.web('GET', `/view?device=${id}`, stranger)).status, 404);
    assert.equal((await rig.web('GET', '/view?device=nothing', owner)).status, 404);
    assert.equal((await rig.web('GET', '/view', owner)).status, 404);

    const view = await rig.web('GET', `/view?device=${id}`, owner);
    assert.equal(view.status, 200);
    const policy = new Map(
      String(view.headers['content-security-policy'])
        .split(';')
        .map((d) => d.trim().split(/\s+/))
        .map(([name, ...values]) => [name, values.join(' ')]),
    );
    assert.equal(policy.get('default-src'), "'none'");
    assert.equal(policy.get('script-src'), "'self'");
    assert.equal(policy.get('connect-src'), "'self'");
    // Style only from this site's sheet; the script's element.style settings are CSSOM, which
    // the policy allows.
    assert.equal(policy.get('style-src'), "'self'");
    assert.equal(policy.get('frame-ancestors'), "'none'");
    assert.deepEqual(view.text.match(/<script[^>]*>/g), ['<script type="module" src="/view.js">']);
    assert.match(view.text, /<script type="module" src="\/view.js"><\/script>/);
    assert.match(view.text, /<video id="screen" autoplay muted playsinline>/);

    const script = await rig.web('GET', '/view.js');
    assert.equal(script.status, 200);
    assert.equal(script.headers['content-type'], 'text/javascript; charset=utf-8');
    assert.equal(script.headers['x-content-type-options'], 'nosniff');
    assert.match(script.text, /tovrinViewer/);
  });
});
