import { strict as assert } from 'node:assert';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { parseConfig } from '../src/config.js';
import { turnURL } from '../src/turn.js';

test('flags win over environment variables, which win over defaults', () => {
  const c = parseConfig(['--port=9001', '--poll-interval', '0'], {
    TOVRIN_SERVICE_PORT: '9000',
    TOVRIN_SERVICE_DB: '/tmp/x.sqlite',
    TOVRIN_SERVICE_CODE_LIFETIME: '30',
  });
  assert.deepEqual(
    [c.port, c.dbPath, c.codeLifetime, c.pollInterval, c.enrollLimit],
    [9001, '/tmp/x.sqlite', 30, 0, 20],
  );
  assert.equal(parseConfig([], {}).port, 8787);
  for (const argv of [
    ['--port', '-1'],
    ['--port', '70000'],
    ['--port'],
    ['--db', ''],
    ['--nope', '1'],
  ]) {
    assert.throws(() => parseConfig(argv, {}), Error, argv.join(' '));
  }
});

test('TURN settings: the secret comes from a file, the defaults give the local relay', () => {
  const dir = mkdtempSync(join(tmpdir(), 'tovrin-config-'));
  try {
    const file = join(dir, 'secret');
    writeFileSync(file, '  s3cret-value\n');
    const other = join(dir, 'other');
    writeFileSync(other, 'other-value');
    writeFileSync(join(dir, 'blank'), ' \n');

    const none = parseConfig([], {});
    assert.equal(none.turnSecret, '');
    assert.equal(turnURL(none), 'turn:localhost:3478?transport=udp');
    assert.equal(none.turnLifetime, 3600);

    assert.equal(parseConfig(['--turn-secret-file', file], {}).turnSecret, 's3cret-value');
    const c = parseConfig(['--turn-secret-file', file, '--turn-port=3479'], {
      TOVRIN_SERVICE_TURN_SECRET_FILE: other,
      TOVRIN_SERVICE_TURN_HOST: 'relay.example',
      TOVRIN_SERVICE_TURN_CREDENTIAL_LIFETIME: '120',
    });
    assert.deepEqual(
      [c.turnSecret, turnURL(c), c.turnLifetime],
      ['s3cret-value', 'turn:relay.example:3479?transport=udp', 120],
    );

    const refused: [string[], RegExp][] = [
      [['--turn-secret-file', join(dir, 'missing')], /cannot read .*missing: ENOENT/],
      [['--turn-secret-file', join(dir, 'blank')], /is empty/],
      [['--turn-secret-file', ''], /empty path/],
      [['--turn-port', '0'], /above 0/],
      [['--turn-port', '65536'], /no such port/],
      [['--turn-credential-lifetime', '0'], /above 0/],
      [['--turn-host', 'relay.example:1'], /not a host name/],
      [['--turn-host', 'relay?transport=tcp'], /not a host name/],
      [['--turn-host', ''], /not a host name/],
    ];
    for (const [argv, message] of refused)
      assert.throws(() => parseConfig(argv, {}), message, argv.join(' '));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
