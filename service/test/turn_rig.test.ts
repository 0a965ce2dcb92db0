// coturn as the demo and the tests run it: the shared secret reaches it only through an
// owner-only file, and it is the secret coturn checks credentials against.
import { strict as assert } from 'node:assert';
import { execFile } from 'node:child_process';
import { existsSync, readFileSync, statSync } from 'node:fs';
import { test } from 'node:test';
import { Turn } from './rig.js';

const client = '/usr/bin/turnutils_uclient';

// Whether an allocation with a REST credential made from secret succeeds.
function allocates(port: number, secret: string): Promise<boolean> {
  return new Promise((resolve) => {
    execFile(
      client,
      ['-y', '-n', '1', '-m', '1', '-p', String(port), '-u', 'someone', '-W', secret, '127.0.0.1'],
      { timeout: 10_000 },
      (error) => resolve(error === null),
    );
  });
}

test('coturn takes its secret from an owner-only file and checks credentials against it', {
  skip: existsSync('/usr/bin/turnserver') && existsSync(client) ? false : 'needs coturn',
}, async () => {
  const secret = 'rig+secret/with=signs';
  const turn = await new Turn(secret).start();
  try {
    const commandLine = readFileSync(`/proc/${turn.pid}/cmdline`, 'utf8');
    assert.ok(!commandLine.includes(secret), 'the secret is on the command line');
    assert.equal(statSync(turn.configPath).mode & 0o777, 0o600);
    assert.equal(await allocates(turn.port, secret), true);
    assert.equal(await allocates(turn.port, 'not-the-secret'), false);
  } finally {
    await turn.stop();
  }
});
