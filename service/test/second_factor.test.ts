// The second factor's rules on the real store with a clock of the test's own: the window of
// one step each way, codes taken once, recovery codes, and the secret sealed at rest.
import { strict as assert } from 'node:assert';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, describe, test } from 'node:test';
import { generate } from 'otplib';
import { SecondFactors } from '../src/second_factor.js';
import { SecretBox } from '../src/secret_box.js';
import { SqliteStore } from '../src/sqlite_store.js';

describe('second factor', () => {
  const dir = mkdtempSync(join(tmpdir(), 'tovrin-factor-'));
  const dbPath = join(dir, 'state.sqlite');
  const store = new SqliteStore(dbPath);
  after(async () => {
    await store.close();
    rmSync(dir, { recursive: true, force: true });
  });
  let clock = 0; // seconds
  const factorsWith = (box: SecretBox) =>
    new SecondFactors(store, box, () => clock * 1000, 'Tovrin test');
  const codeAt = (secret: string, seconds: number) => generate({ secret, epoch: seconds });

  test('codes within one step either way work once; recovery codes work once each', async () => {
    const factors = factorsWith(new SecretBox(randomBytes(32)));
    const account = (await store.addAccount('ann@example.org', 0))!;
    clock = 1_000_020; // step 33334, 0 s into it
    const { secret, uri } = await factors.begin(account.id, account.email);
    assert.match(uri, /^otpauth:\/\/totp\/Tovrin%20test:ann%40example\.org\?.*secret=\w+/);
    assert.equal(await factors.isOn(account.id), false, 'not before the first code');
    assert.equal(await factors.confirm(account.id, '000000'), undefined, 'a wrong first code');
    const recovery = (await factors.confirm(account.id, await codeAt(secret, clock)))!;
    assert.equal(recovery.length, 10);
    assert.equal(new Set(recovery).size, 10);
    assert.equal(await factors.isOn(account.id), true);

    // In order, on one account: each row's clock and code, and what the check says.
    const rows: { name: string; now: number; code: () => Promise<string>; want?: string }[] = [
      { name: 'the first code again', now: clock, code: () => codeAt(secret, clock) },
      { name: 'two steps ahead', now: clock, code: () => codeAt(secret, clock + 60) },
      { name: 'one step ahead', now: clock, code: () => codeAt(secret, clock + 30), want: 'code' },
      { name: 'the same code again', now: clock + 5, code: () => codeAt(secret, clock + 30) },
      {
        name: 'one step late',
        now: clock + 89,
        code: () => codeAt(secret, clock + 60),
        want: 'code',
      },
      { name: 'two steps late', now: clock + 150, code: () => codeAt(secret, clock + 90) },
      {
        name: 'an older step after a newer one',
        now: clock + 150,
        code: () => codeAt(secret, clock + 60),
      },
      {
        name: 'the current step',
        now: clock + 150,
        code: () => codeAt(secret, clock + 150),
        want: 'code',
      },
      { name: 'not a code', now: clock + 150, code: async () => 'abc' },
      {
        name: 'a recovery code',
        now: clock + 150,
        code: async () => recovery[0]!,
        want: 'recovery code',
      },
      { name: 'that recovery code again', now: clock + 150, code: async () => recovery[0]! },
      {
        name: 'another, typed in capitals without its hyphen',
        now: clock + 150,
        code: async () => ` ${recovery[1]!.replace('-', '').toUpperCase()} `,
        want: 'recovery code',
      },
    ];
    const start = clock;
    for (const r of rows) {
      const code = await r.code();
      clock = r.now;
      assert.equal(await factors.check(account.id, code), r.want, r.name);
      clock = start;
    }
    assert.equal(await factors.recoveryCodesLeft(account.id), 8);

    // Turning it off needs a valid code, and takes the recovery codes away.
    clock = start + 300;
    assert.equal(await factors.turnOff(account.id, '123456'), false);
    assert.equal(await factors.turnOff(account.id, await codeAt(secret, clock)), true);
    assert.equal(await factors.isOn(account.id), false);
    assert.equal(await factors.check(account.id, recovery[2]!), undefined);
    assert.equal(await factors.recoveryCodesLeft(account.id), 0);
  });

  test('with a key the secret is sealed in the database, bound to its account; without one it is kept as it is', async () => {
    const key = randomBytes(32);
    const sealed = new SecretBox(key);
    const bea = (await store.addAccount('bea@example.org', 0))!;
    const { secret } = await factorsWith(sealed).begin(bea.id, bea.email);
    const stored = (await store.secondFactor(bea.id)).pending!;
    assert.ok(!stored.includes(secret), stored);
    // The write may still be in the write-ahead log.
    for (const file of [dbPath, `${dbPath}-wal`].filter((f) => existsSync(f)))
      assert.ok(!readFileSync(file).includes(secret), `the secret in ${file}`);
    assert.equal(sealed.open(stored, `totp:${bea.id}`), secret);
    const wrongs: [string, () => string][] = [
      ['another account', () => sealed.open(stored, `totp:${bea.id + 1}`)],
      ['another key', () => new SecretBox(randomBytes(32)).open(stored, `totp:${bea.id}`)],
      ['no key', () => new SecretBox(undefined).open(stored, `totp:${bea.id}`)],
      [
        'changed',
        () =>
          sealed.open(
            stored.replace(/.$/, (c) => (c === 'A' ? 'B' : 'A')),
            `totp:${bea.id}`,
          ),
      ],
    ];
    for (const [name, open] of wrongs) assert.throws(open, Error, name);

    const plain = new SecretBox(undefined);
    assert.equal(plain.open(plain.seal('KEY', 'totp:1'), 'totp:2'), 'KEY');
  });
});
