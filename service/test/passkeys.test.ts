// The challenges of passkey ceremonies, with a clock of the test's own: each works once,
// for whom it was issued, and not after it expired.
import { strict as assert } from 'node:assert';
import { test } from 'node:test';
import { Challenges, challengeLifetimeMs } from '../src/passkeys.js';

test('a challenge works once, for whom it was issued, before it expires', () => {
  let now = 0;
  const cases: {
    name: string;
    issuedTo: number | undefined;
    takenBy: number | undefined;
    after: number;
    takes: boolean[];
  }[] = [
    {
      name: 'sign-in, in time, twice',
      issuedTo: undefined,
      takenBy: undefined,
      after: 0,
      takes: [true, false],
    },
    {
      name: 'registration by its account',
      issuedTo: 7,
      takenBy: 7,
      after: challengeLifetimeMs - 1,
      takes: [true],
    },
    { name: 'at its expiry', issuedTo: 7, takenBy: 7, after: challengeLifetimeMs, takes: [false] },
    {
      name: 'another account’s, then its own',
      issuedTo: 7,
      takenBy: 8,
      after: 0,
      takes: [false, false],
    },
    {
      name: 'a registration’s used to sign in',
      issuedTo: 7,
      takenBy: undefined,
      after: 0,
      takes: [false],
    },
  ];
  for (const [i, c] of cases.entries()) {
    const challenges = new Challenges(() => now);
    now = 1000 * i;
    challenges.issue(`challenge ${i}`, c.issuedTo);
    now += c.after;
    assert.deepEqual(
      c.takes.map(() => challenges.take(`challenge ${i}`, c.takenBy)),
      c.takes,
      c.name,
    );
    assert.equal(challenges.take('never issued', c.takenBy), false, c.name);
  }
});
