import { strict as assert } from 'node:assert';
import { test } from 'node:test';
import { parseConfig } from '../src/config.js';

test('flags win over environment variables, which win over defaults', () => {
  const c = parseConfig(['--port=9001', '--poll-interval', '0'], {
    TOVRIN_SERVICE_PORT: '9000',
    TOVRIN_SERVICE_DB: '/tmp/x.sqlite',
    TOVRIN_SERVICE_CODE_LIFETIME: '30',
  });
  assert.deepEqual([c.port, c.dbPath, c.codeLifetime, c.pollInterval, c.enrollLimit], [9001, '/tmp/x.sqlite', 30, 0, 20]);
  assert.equal(parseConfig([], {}).port, 8787);
  for (const argv of [['--port', '-1'], ['--port', '70000'], ['--port'], ['--db', ''], ['--nope', '1']]) {
    assert.throws(() => parseConfig(argv, {}), Error, argv.join(' '));
  }
});
