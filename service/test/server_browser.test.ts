// Headless Chromium against the real tovrin-server over HTTPS, under a name of its own that
// the browser maps to 127.0.0.1 and a certificate it is told to trust: turning on two-step
// sign-in and signing in with password and code, or a recovery code, once; adding a passkey
// with a virtual authenticator, signing in with it, and removing it.
import { strict as assert } from 'node:assert';
import { createHash, X509Certificate } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { generate } from 'otplib';
import { type Browser, chromium, type Page } from 'playwright-core';
import { ServerWorld } from './server_rig.js';

const chromiumPath = '/usr/bin/chromium';
const host = 'tovrin.test';

// Chromium trusting the world's certificate as valid (a page with certificate errors gets no
// passkeys), with the server's name mapped to 127.0.0.1.
function launch(world: ServerWorld): Promise<Browser> {
  const der = new X509Certificate(readFileSync(world.live.cert)).publicKey.export({
    type: 'spki',
    format: 'der',
  });
  const spki = createHash('sha256').update(der).digest('base64');
  return chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      `--host-resolver-rules=MAP ${host} 127.0.0.1`,
      `--ignore-certificate-errors-spki-list=${spki}`,
    ],
  });
}

async function signInWithPassword(page: Page, world: ServerWorld, email: string, password: string) {
  await page.goto(`${world.origin}/signin`);
  await page.getByLabel('E-mail').fill(email);
  await page.getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Sign in' }).click();
}

async function signOut(page: Page): Promise<void> {
  await page.getByRole('button', { name: 'Sign out' }).click();
  await page.waitForURL((u) => u.pathname === '/');
}

describe('tovrin-server in Chromium', {
  skip: existsSync(chromiumPath) ? false : `${chromiumPath} is not installed`,
}, () => {
  let world: ServerWorld;
  let browser: Browser;
  before(async () => {
    world = await new ServerWorld().start({ host });
    browser = await launch(world);
  });
  after(async () => {
    await browser?.close();
    await world?.stop();
  });

  test('two-step sign-in: turned on with a code, then the password and a code, or a recovery code once', async () => {
    const email = 'ann@example.org';
    const password = 'ann password 123';
    const page = await (await browser.newContext()).newPage();
    // The password set through the owner's link, in the browser.
    const added = await world.command(['user', 'add', email]);
    const link = added.out.trimEnd().split('\n').pop()!;
    world.secrets.push(new URL(link).searchParams.get('token')!, password);
    await page.goto(link);
    await page.getByLabel('New password').fill(password);
    await page.getByLabel('Repeat the password').fill(password);
    await page.getByRole('button', { name: 'Set password' }).click();
    await page.getByText('Your password is set.').waitFor();
    await signInWithPassword(page, world, email, password);
    await page.getByText(`Signed in as ${email}`).waitFor();

    await page.getByRole('link', { name: 'Two-step sign-in' }).click();
    await page.getByRole('button', { name: 'Set up' }).click();
    const secret = (await page.locator('code.secret').textContent())!.replace(/\s/g, '');
    assert.match(
      (await page.locator('code.uri').textContent())!,
      new RegExp(`^otpauth://totp/Tovrin%20${host}:ann%40example\\.org\\?.*secret=${secret}`),
    );
    world.secrets.push(secret);
    await page.getByLabel('Code').fill('000000');
    await page.getByRole('button', { name: 'Turn on' }).click();
    await page.getByText('That code is not valid. Try again.').waitFor();
    await page.getByLabel('Code').fill(await generate({ secret }));
    await page.getByRole('button', { name: 'Turn on' }).click();
    const recovery = await page.locator('ul.recovery code').allTextContents();
    assert.equal(recovery.length, 10);
    world.secrets.push(...recovery);
    await signOut(page);

    // The code just used is taken; the next step's is within the window.
    const now = Math.floor(Date.now() / 1000);
    const ways: { name: string; code: () => Promise<string>; signedIn: boolean }[] = [
      { name: 'a code', code: () => generate({ secret, epoch: now + 30 }), signedIn: true },
      { name: 'a recovery code', code: async () => recovery[0]!, signedIn: true },
      { name: 'that recovery code again', code: async () => recovery[0]!, signedIn: false },
    ];
    for (const way of ways) {
      await signInWithPassword(page, world, email, password);
      await page.waitForURL((u) => u.pathname === '/signin/code');
      await page.getByLabel('Code').fill(await way.code());
      await page.getByRole('button', { name: 'Continue' }).click();
      if (way.signedIn) {
        await page.getByText(`Signed in as ${email}`).waitFor();
        await signOut(page);
      } else {
        await page.getByText('That code is not valid. Try again.').waitFor();
        assert.equal(new URL(page.url()).pathname, '/signin/code', way.name);
      }
    }

    const events = await world.audit();
    const has = (event: string, detail: string) =>
      assert.ok(
        events.some((e) => e[1] === event && e[2] === email && (e[4] ?? '') === detail),
        `${event} ${detail}`,
      );
    has('two-factor-on', '');
    has('two-factor-failed', 'wrong code');
    has('sign-in', 'password');
    has('sign-in', 'password and code');
    has('sign-in', 'password and recovery code');
    has('sign-in-failed', 'wrong code');
    world.checkLog();
  });

  test('a passkey: added when signed in, signs in instead of the password, and removed no longer does', async () => {
    const email = 'bob@example.org';
    await world.account(email, 'bob password 123');
    const context = await browser.newContext();
    const page = await context.newPage();
    // An authenticator inside the browser that keeps passkeys and verifies its user.
    const cdp = await context.newCDPSession(page);
    await cdp.send('WebAuthn.enable');
    await cdp.send('WebAuthn.addVirtualAuthenticator', {
      options: {
        protocol: 'ctap2',
        transport: 'internal',
        hasResidentKey: true,
        hasUserVerification: true,
        isUserVerified: true,
      },
    });
    await signInWithPassword(page, world, email, 'bob password 123');
    await page.getByRole('link', { name: 'Passkeys' }).click();
    await page.getByText('No passkeys yet.').waitFor();
    await page.getByRole('button', { name: 'Add a passkey' }).click();
    await page.getByRole('button', { name: 'Remove' }).waitFor();
    await signOut(page);

    const withPasskey = async () => {
      await page.goto(`${world.origin}/signin`);
      await page.getByRole('link', { name: 'with a passkey' }).click();
      await page.getByRole('button', { name: 'Sign in with a passkey' }).click();
    };
    await withPasskey();
    await page.getByText(`Signed in as ${email}`).waitFor();

    await page.getByRole('link', { name: 'Passkeys' }).click();
    await page.getByRole('button', { name: 'Remove' }).click();
    await page.getByText('No passkeys yet.').waitFor();
    await signOut(page);
    // The authenticator still offers it; the server no longer takes it.
    await withPasskey();
    await page.getByText('That passkey did not sign you in. Try again.').waitFor();

    const events = await world.audit();
    for (const [event, who, detail] of [
      ['passkey-added', email, ''],
      ['sign-in', email, 'passkey'],
      ['passkey-removed', email, ''],
      ['sign-in-failed', '-', 'passkey not valid'], // no account named
    ]) {
      assert.ok(
        events.some((e) => e[1] === event && e[2] === who && (e[4] ?? '') === detail),
        `${event} ${detail}`,
      );
    }
    await context.close();
  });
});
