// The rules behind the server's sign-in: which new passwords will do, which forms count as
// this site's own, and when failed sign-ins stop being checked.
import { strict as assert } from 'node:assert';
import { test } from 'node:test';
import { checkPassword, hashPassword, passwordProblem } from '../src/passwords.js';
import { RateLimit } from '../src/rate_limit.js';
import { formToken } from '../src/web_page.js';

test('a new password: long enough, not too long, typed twice the same, not the address', () => {
  const email = 'ann@example.org';
  const cases: [string, string, RegExp | ''][] = [
    ['correct horse', 'correct horse', ''],
    ['ten chars!', 'ten chars!', ''],
    ['nine char', 'nine char', /at least 10 characters/],
    ['', '', /at least 10 characters/],
    // Counted in characters, not bytes: ten accented letters are enough.
    ['éééééééééé', 'éééééééééé', ''],
    ['x'.repeat(200), 'x'.repeat(200), ''],
    ['x'.repeat(201), 'x'.repeat(201), /at most 200 characters/],
    ['correct horse', 'correct horsE', /The two passwords differ/],
    ['ANN@example.org', 'ANN@example.org', /other than your e-mail address/],
  ];
  for (const [password, repeat, problem] of cases) {
    const got = passwordProblem(password, repeat, email);
    if (problem === '') assert.equal(got, '', password);
    else assert.match(got, problem, password);
  }
});

test('argon2id hashes: only the same password matches, and nothing matches without a hash', async () => {
  const stored = await hashPassword('correct horse');
  assert.match(stored, /^\$argon2id\$/);
  assert.notEqual(await hashPassword('correct horse'), stored, 'salted');
  const cases: [string | null, string, boolean][] = [
    [stored, 'correct horse', true],
    [stored, 'correct hors', false],
    [stored, '', false],
    [stored, 'x'.repeat(201), false],
    [null, 'correct horse', false],
    ['not a hash', 'correct horse', false],
  ];
  for (const [hash, password, ok] of cases)
    assert.equal(await checkPassword(hash, password), ok, `${hash} ${password}`);
});

test('a form counts as this site’s only with its token, exactly', () => {
  const token = formToken('a'.repeat(43), {});
  const cases: [Record<string, string>, boolean][] = [
    [{ csrf: 'a'.repeat(43) }, true],
    [{}, false],
    [{ csrf: '' }, false],
    [{ csrf: 'a'.repeat(42) }, false],
    [{ csrf: `${'a'.repeat(42)}b` }, false],
    [{ csrf: 'a'.repeat(44) }, false],
  ];
  for (const [fields, ok] of cases)
    assert.equal(token.matches(new URLSearchParams(fields)), ok, JSON.stringify(fields));
});

test('failures are limited per key and window; asking counts nothing, and a new window starts afresh', () => {
  let now = 0;
  const limit = new RateLimit(5, () => now, 15 * 60_000);
  // Each step: the time, what happens to key "ann" ("fail" or "check"), and whether "ann" is spent after it.
  const steps: [number, 'fail' | 'check' | 'forget', boolean][] = [
    [0, 'check', false],
    // The window begins with the first failure, not with a check before it.
    [1000, 'fail', false],
    [1001, 'fail', false],
    [1002, 'check', false],
    [1003, 'fail', false],
    [1004, 'fail', false],
    [1005, 'fail', true], // the fifth failure: the next try is refused
    [1006, 'check', true],
    [1000 + 15 * 60_000 - 1, 'check', true],
    [1000 + 15 * 60_000, 'check', false], // the window is over
    [1000 + 15 * 60_000 + 1, 'fail', false],
    [1000 + 15 * 60_000 + 2, 'fail', false],
    [1000 + 15 * 60_000 + 3, 'fail', false],
    [1000 + 15 * 60_000 + 4, 'fail', false],
    [1000 + 15 * 60_000 + 5, 'fail', true],
    [1000 + 15 * 60_000 + 6, 'forget', false], // a successful sign-in clears the account's count
  ];
  for (const [t, what, spent] of steps) {
    now = t;
    if (what === 'fail') limit.note('ann');
    if (what === 'forget') limit.forget('ann');
    assert.equal(limit.spent('ann'), spent, `at ${t} after ${what}`);
    assert.equal(limit.spent('bob'), false, 'another key keeps its own count');
  }
});
