// The store's promises that callers rely on when requests overlap or come late.
import { strict as assert } from 'node:assert';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, describe, test } from 'node:test';
import { sha256 } from '../src/secrets.js';
import { SqliteStore } from '../src/sqlite_store.js';

describe('store', () => {
  const dir = mkdtempSync(join(tmpdir(), 'tovrin-store-'));
  const store = new SqliteStore(join(dir, 'state.sqlite'));
  after(async () => {
    await store.close();
    rmSync(dir, { recursive: true, force: true });
  });

  test('an approved code becomes one computer, however many polls complete it', async () => {
    const { account } = await store.signIn('ann@example.org', 0);
    const codeHash = sha256('device code');
    assert.ok(
      await store.addEnrollment({
        codeHash,
        userCode: 'BCDFGHJK',
        name: 'Desk',
        platform: 'linux',
        expiresAt: 1e13,
        interval: 0,
      }),
    );
    const pending = (await store.enrollmentByCodeHash(codeHash))!;
    assert.ok(await store.decideEnrollment(pending.id, 'approved', account.id, false));
    // Two polls that both read the approved code before either completed it.
    const approved = (await store.enrollmentByCodeHash(codeHash))!;
    const device = (id: string) => ({
      id,
      accountID: account.id,
      name: 'Desk',
      platform: 'linux',
      tokenHash: sha256(id),
    });
    assert.deepEqual(
      await Promise.all([
        store.completeEnrollment(approved, device('one')),
        store.completeEnrollment(approved, device('two')),
      ]),
      [true, false],
    );
    assert.deepEqual(
      (await store.devicesOf(account.id)).map((d) => d.id),
      ['one'],
    );
  });

  test('a link to set a password works once, before it expires, and only the newest one', async () => {
    const account = (await store.addAccount('bea@example.org', 0))!;
    const cases: { name: string; links: string[]; use: string; at: number; works: boolean }[] = [
      { name: 'in time', links: ['a'], use: 'a', at: 999, works: true },
      { name: 'at its expiry', links: ['a'], use: 'a', at: 1000, works: false },
      { name: 'an older link', links: ['a', 'b'], use: 'a', at: 0, works: false },
      { name: 'the newer link', links: ['a', 'b'], use: 'b', at: 0, works: true },
      { name: 'unknown', links: ['a'], use: 'c', at: 0, works: false },
    ];
    for (const c of cases) {
      for (const link of c.links)
        await store.addPasswordLink(account.id, sha256(link), 1000, false);
      assert.equal(
        (await store.passwordLink(sha256(c.use), c.at))?.email,
        c.works ? 'bea@example.org' : undefined,
        c.name,
      );
      const used = await store.usePasswordLink(sha256(c.use), `hash of ${c.name}`, c.at);
      assert.equal(used?.email, c.works ? 'bea@example.org' : undefined, c.name);
      if (c.works) {
        assert.equal(
          (await store.accountByEmail('bea@example.org'))?.passwordHash,
          `hash of ${c.name}`,
        );
        assert.equal(
          await store.usePasswordLink(sha256(c.use), 'again', c.at),
          undefined,
          `${c.name}: used twice`,
        );
      }
    }
  });

  test('a browser stays signed in while used within the idle lifetime, never past the absolute one', async () => {
    const { account } = await store.signIn('cal@example.org', 0);
    const none = { idleMs: 0, absoluteMs: 0 };
    const cases: {
      name: string;
      idleMs: number;
      absoluteMs: number;
      usedAt: number[];
      lookedAt?: number[]; // looks that are not uses, as the relay's re-checks of open sockets
      at: number;
      alive: boolean;
    }[] = [
      {
        name: 'unused, within the idle time',
        idleMs: 100,
        absoluteMs: 0,
        usedAt: [],
        at: 99,
        alive: true,
      },
      {
        name: 'unused, at the idle time',
        idleMs: 100,
        absoluteMs: 0,
        usedAt: [],
        at: 100,
        alive: false,
      },
      {
        name: 'each use starts the idle time anew',
        idleMs: 100,
        absoluteMs: 0,
        usedAt: [90, 180],
        at: 270,
        alive: true,
      },
      {
        name: 'used, until the absolute time',
        idleMs: 100,
        absoluteMs: 300,
        usedAt: [90, 180, 270],
        at: 299,
        alive: true,
      },
      {
        name: 'used, at the absolute time',
        idleMs: 100,
        absoluteMs: 300,
        usedAt: [90, 180, 270],
        at: 300,
        alive: false,
      },
      {
        name: 'looked at, but unused, at the idle time',
        idleMs: 100,
        absoluteMs: 0,
        usedAt: [],
        lookedAt: [50, 99],
        at: 100,
        alive: false,
      },
      {
        name: 'used after looks, within the idle time',
        idleMs: 100,
        absoluteMs: 0,
        usedAt: [90],
        lookedAt: [50, 150],
        at: 189,
        alive: true,
      },
      { name: 'no lifetimes', idleMs: 0, absoluteMs: 0, usedAt: [], at: 1e12, alive: true },
    ];
    for (const [i, c] of cases.entries()) {
      const token = sha256(`session ${i}`);
      const lifetimes = { idleMs: c.idleMs, absoluteMs: c.absoluteMs };
      await store.addWebSession(token, account.id, 'csrf', false, 0, lifetimes);
      const events = [
        ...c.usedAt.map((t) => ({ t, use: true })),
        ...(c.lookedAt ?? []).map((t) => ({ t, use: false })),
      ].sort((a, b) => a.t - b.t);
      for (const { t, use } of events)
        assert.ok(await store.webSession(token, t, lifetimes, use), `${c.name}: at ${t}`);
      // A look sees the same end a use does.
      assert.equal(
        (await store.webSession(token, c.at, lifetimes, false)) !== undefined,
        c.alive,
        `${c.name}, looked at`,
      );
      assert.equal((await store.webSession(token, c.at, lifetimes)) !== undefined, c.alive, c.name);
      // One that ended is gone, whatever a later look asks.
      if (!c.alive) assert.equal(await store.webSession(token, c.at, none), undefined, c.name);
    }
  });

  test('a new sign-in takes away the sessions abandoned past their lifetimes', async () => {
    const { account } = await store.signIn('dee@example.org', 0);
    const lifetimes = { idleMs: 100, absoluteMs: 0 };
    await store.addWebSession(sha256('abandoned'), account.id, 'csrf', false, 0, lifetimes);
    await store.addWebSession(sha256('recent'), account.id, 'csrf', false, 50, lifetimes);
    await store.addWebSession(sha256('new'), account.id, 'csrf', false, 100, lifetimes);
    const none = { idleMs: 0, absoluteMs: 0 };
    assert.deepEqual(
      await Promise.all(
        ['abandoned', 'recent', 'new'].map(
          async (t) => (await store.webSession(sha256(t), 100, none)) !== undefined,
        ),
      ),
      [false, true, true],
    );
  });
});
