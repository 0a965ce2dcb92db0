// The real tovrin-server over HTTPS, verified with the test's CA: the owner's user commands,
// signing in, the forms' tokens, the limit on failed sign-ins and the audit log.
import { strict as assert } from 'node:assert';
import { mkdtempSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { call } from './rig.js';
import { command, field, freePort, Jar, ServerProcess, ServerWorld } from './server_rig.js';

const limitMessage = 'Too many failed sign-ins. Wait 15 minutes, then try again.';

describe('tovrin-server accounts', () => {
  let world: ServerWorld;
  before(async () => {
    world = await new ServerWorld().start();
  });
  after(() => world.stop());

  test('an added user sets a password through the link and signs in with it; the cookies are for HTTPS only', async () => {
    await world.account('ann@example.org', 'correct horse battery');
    const page = await world.call('GET', '/signin');
    for (const label of ['E-mail', 'Password'])
      assert.match(page.text, new RegExp(`<label for="\\w+">${label}</label>`));
    assert.match(page.text, /<button type="submit" class="primary">Sign in<\/button>/);
    assert.equal(page.headers['strict-transport-security'], 'max-age=31536000');
    assert.doesNotMatch(String(page.headers['content-security-policy']), /unsafe-inline/);
    assert.doesNotMatch(page.text, /<script|<style| on\w+=/);

    const { answer, jar } = await world.signIn('ann@example.org', 'correct horse battery');
    assert.equal(answer.status, 303, answer.text);
    const session = [answer.headers['set-cookie']]
      .flat()
      .find((c) => c?.startsWith('__Host-tovrin_session='));
    assert.ok(session, String(answer.headers['set-cookie']));
    for (const attribute of ['Secure', 'HttpOnly', 'SameSite=Lax', 'Path=/'])
      assert.ok(session.split('; ').includes(attribute), session);
    assert.match(
      (await world.call('GET', '/', { headers: jar.header() })).text,
      /Signed in as ann@example\.org/,
    );
    assert.match(
      (await world.command(['user', 'list'])).out,
      /^ann@example\.org\tpassword set\t0 computers$/m,
    );
  });

  test('sign-up is closed, and a reset ends the old password and the signed-in browsers', async () => {
    await world.account('bea@example.org', 'first password here');
    const before = await world.signIn('bea@example.org', 'first password here');
    assert.equal(before.answer.status, 303);
    assert.equal(
      (await world.signIn('nobody@example.org', 'first password here')).answer.status,
      400,
    );

    const reset = await world.command(['user', 'reset', 'bea@example.org']);
    assert.equal(reset.status, 0, reset.err);
    assert.match(
      reset.out.trimEnd().split('\n').pop()!,
      /^https:\/\/127\.0\.0\.1:\d+\/set-password\?token=/,
    );
    const old = await world.signIn('bea@example.org', 'first password here');
    assert.equal(old.answer.status, 400);
    assert.match(old.answer.text, /That e-mail address and password do not match an account\./);
    assert.doesNotMatch(
      (await world.call('GET', '/', { headers: before.jar.header() })).text,
      /Signed in as/,
    );

    assert.equal((await world.command(['user', 'add', 'bea@example.org'])).status, 1);
    assert.equal((await world.command(['user', 'remove', 'bea@example.org'])).status, 0);
    assert.doesNotMatch((await world.command(['user', 'list'])).out, /bea@/);
  });

  test('signing out ends that browser’s session on the server; removing the account ends the others', async () => {
    await world.account('gus@example.org', 'gus password 123');
    const [one, two] = [
      await world.signIn('gus@example.org', 'gus password 123'),
      await world.signIn('gus@example.org', 'gus password 123'),
    ];
    const signedIn = async (jar: Jar) =>
      /Signed in as gus@/.test((await world.call('GET', '/', { headers: jar.header() })).text);
    const home = await world.call('GET', '/', { headers: one.jar.header() });
    // The old cookie, kept as someone who copied it would.
    const copied = one.jar.header();
    const out = await world.call('POST', '/signout', {
      headers: one.jar.header(),
      form: { csrf: field(home.text, 'csrf') },
    });
    assert.equal(out.status, 303);
    one.jar.take(out);
    assert.deepEqual(
      [await signedIn(one.jar), await signedIn(two.jar)],
      [false, true],
      'signed out, still signed in',
    );
    assert.doesNotMatch(
      (await world.call('GET', '/', { headers: copied })).text,
      /Signed in as/,
      'the copied cookie',
    );
    assert.equal((await world.command(['user', 'remove', 'gus@example.org'])).status, 0);
    assert.equal(await signedIn(two.jar), false);
  });

  test('forms without this site’s token, or from another site, are refused', async () => {
    await world.account('cid@example.org', 'cid password 123');
    const form = await world.call('GET', '/signin');
    const jar = new Jar();
    jar.take(form);
    const good = { email: 'cid@example.org', password: 'cid password 123', next: '/' };
    const forged: [string, Record<string, string>, Record<string, string>][] = [
      ['no token', jar.header(), good],
      ['a token without its cookie', {}, { ...good, csrf: field(form.text, 'csrf') }],
      ['another token', jar.header(), { ...good, csrf: 'x'.repeat(43) }],
      [
        'another site',
        { ...jar.header(), Origin: 'https://evil.example' },
        { ...good, csrf: field(form.text, 'csrf') },
      ],
    ];
    for (const [what, headers, fields] of forged) {
      const a = await world.call('POST', '/signin', { headers, form: fields });
      assert.equal(a.status, 403, what);
      assert.ok(!String(a.headers['set-cookie'] ?? '').includes('tovrin_session'), what);
    }
    const signed = await world.signIn('cid@example.org', 'cid password 123');
    assert.equal(signed.answer.status, 303);
    // Signed in, the approval form needs the session's token.
    const decided = await world.call('POST', '/device', {
      headers: signed.jar.header(),
      form: { user_code: 'ABCDEFGH', action: 'approve' },
    });
    assert.equal(decided.status, 403);
  });

  test('five wrong passwords: the next try is refused with the limit, even with the right password', async () => {
    await world.account('dan@example.org', 'dan password 123');
    for (let i = 0; i < 5; i++) {
      assert.equal(
        (await world.signIn('dan@example.org', `wrong password ${i}`)).answer.status,
        400,
        `try ${i + 1}`,
      );
    }
    const limited = await world.signIn('dan@example.org', 'dan password 123');
    assert.equal(limited.answer.status, 429);
    assert.ok(limited.answer.text.includes(limitMessage), limited.answer.text);
    assert.ok(!String(limited.answer.headers['set-cookie'] ?? '').includes('tovrin_session'));
    // Another account from the same address is not held back by it.
    assert.equal(
      (await world.signIn('ann@example.org', 'correct horse battery')).answer.status,
      303,
    );
  });

  test('the audit log holds every sign-in, failed or not, and the owner’s changes; no log holds a secret', async () => {
    const events = await world.audit();
    const has = (event: string, email: string, detail?: RegExp) =>
      assert.ok(
        events.some(
          (e) => e[1] === event && e[2] === email && (!detail || detail.test(e[4] ?? '')),
        ),
        `${event} ${email}`,
      );
    has('sign-in', 'ann@example.org');
    has('sign-in-failed', 'dan@example.org', /wrong password/);
    has('sign-in-failed', 'dan@example.org', /limited/);
    has('sign-in-failed', 'nobody@example.org', /no such account/);
    has('account-added', 'ann@example.org');
    has('password-set', 'ann@example.org');
    has('password-reset', 'bea@example.org');
    has('account-removed', 'bea@example.org');
    for (const e of events) assert.match(e[0]!, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
    assert.ok(events.filter((e) => e[1]!.startsWith('sign-in')).every((e) => e[3] === '127.0.0.1'));
    world.checkLog();
    // The accounts' database is the server's own.
    assert.equal(statSync(join(world.dir, 'state', 'tovrin.sqlite')).mode & 0o077, 0);
    assert.equal(statSync(join(world.dir, 'state')).mode & 0o077, 0);
  });
});

test('behind a reverse proxy, its forwarded scheme and address count only with --trust-proxy', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'tovrin-server-'));
  const servers: ServerProcess[] = [];
  try {
    writeFileSync(join(dir, 'config'), '');
    for (const trust of [true, false]) {
      const settings = [
        '--config',
        join(dir, 'config'),
        '--db',
        join(dir, `${trust}.sqlite`),
        '--public-url',
        'https://tovrin.example',
      ];
      const port = await freePort();
      const server = new ServerProcess([
        ...settings,
        '--listen',
        `127.0.0.1:${port}`,
        ...(trust ? ['--trust-proxy'] : []),
      ]);
      servers.push(server);
      await server.listening();
      // What the proxy adds: the scheme the browser used, and the browser's address last.
      const proxied = {
        'X-Forwarded-Proto': 'https',
        'X-Forwarded-For': '198.51.100.1, 203.0.113.9',
      };
      const page = await call(port, 'tovrin.example', 'GET', '/signin', { headers: proxied });
      const cookie = String(page.headers['set-cookie']);
      assert.equal(page.headers['strict-transport-security'] !== undefined, trust, 'HSTS');
      assert.equal(cookie.startsWith('__Host-tovrin_form='), trust, cookie);
      assert.equal(cookie.includes('; Secure'), trust, cookie);
      const failed = await call(port, 'tovrin.example', 'POST', '/signin', {
        headers: {
          ...proxied,
          'Content-Type': 'application/x-www-form-urlencoded',
          Cookie: cookie.split(';')[0]!,
        },
        body: new URLSearchParams({
          email: 'zed@example.org',
          password: 'not this one',
          csrf: field(page.text, 'csrf'),
        }).toString(),
      });
      assert.equal(failed.status, 400);
      // Another host name reaching this address gets nothing.
      assert.equal((await call(port, 'other.example', 'GET', '/signin')).status, 421);
      const audit = await command(['audit', ...settings]);
      assert.match(
        audit.out,
        new RegExp(
          `\\tsign-in-failed\\tzed@example\\.org\\t${trust ? '203\\.0\\.113\\.9' : '127\\.0\\.0\\.1'}\\t`,
        ),
      );
    }
  } finally {
    for (const s of servers) await s.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});
