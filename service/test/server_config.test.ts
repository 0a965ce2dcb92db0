import { strict as assert } from 'node:assert';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, describe, test } from 'node:test';
import { parseServerConfig, serveProblem, type ServerConfig } from '../src/server_config.js';

describe('server settings', () => {
  const dir = mkdtempSync(join(tmpdir(), 'tovrin-server-config-'));
  after(() => rmSync(dir, { recursive: true, force: true }));
  const file = (name: string, text: string) => {
    const p = join(dir, name);
    writeFileSync(p, text);
    return p;
  };
  const secret = file('turn-secret', 'relay-secret\n');
  const config = file(
    'config',
    `# the owner's file
listen = 0.0.0.0:443
public-url = https://file.example
db = /srv/file.sqlite
enroll-limit = 7
turn-secret-file = ${secret}
turn-url = turn:relay.example:3478?transport=udp
turn-url = turns:relay.example:5349?transport=tcp
`,
  );
  const pick = (c: ServerConfig) => ({
    listen: `${c.listenHost}:${c.listenPort}`,
    publicURL: c.publicURL?.href,
    db: c.dbPath,
    enrollLimit: c.enrollLimit,
    turnURLs: c.turnURLs.join(' '),
    trustProxy: c.trustProxy,
    sessions: `${c.sessionIdle}/${c.sessionLifetime}`,
  });

  test('flags win over the environment, which wins over the config file, which wins over the defaults', () => {
    const cases: {
      name: string;
      argv: string[];
      env: Record<string, string>;
      want: Partial<ReturnType<typeof pick>>;
    }[] = [
      {
        name: 'defaults without a file',
        argv: ['--config', file('empty', '')],
        env: {},
        want: {
          listen: ':0',
          publicURL: undefined,
          db: '/var/lib/tovrin-server/tovrin.sqlite',
          enrollLimit: 20,
          turnURLs: '',
          trustProxy: false,
          sessions: `${12 * 3600}/${30 * 24 * 3600}`,
        },
      },
      {
        name: 'the file alone',
        argv: ['--config', config],
        env: {},
        want: {
          listen: '0.0.0.0:443',
          publicURL: 'https://file.example/',
          db: '/srv/file.sqlite',
          enrollLimit: 7,
          turnURLs: 'turn:relay.example:3478?transport=udp turns:relay.example:5349?transport=tcp',
        },
      },
      {
        name: 'the environment over the file, a list replacing the whole list',
        argv: [],
        env: {
          TOVRIN_SERVER_CONFIG: config,
          TOVRIN_SERVER_DB: '/srv/env.sqlite',
          TOVRIN_SERVER_TURN_URL: 'turn:env.example:3478?transport=tcp',
          TOVRIN_SERVER_TRUST_PROXY: 'yes',
        },
        want: {
          listen: '0.0.0.0:443',
          db: '/srv/env.sqlite',
          enrollLimit: 7,
          turnURLs: 'turn:env.example:3478?transport=tcp',
          trustProxy: true,
        },
      },
      {
        name: 'flags over both',
        argv: [
          '--config',
          config,
          '--db=/srv/flag.sqlite',
          '--listen',
          '[::1]:8443',
          '--trust-proxy',
          '--turn-url',
          'turn:a.example:3478?transport=udp',
          '--turn-url=turn:b.example:3478?transport=udp',
          '--session-idle=600',
          '--session-lifetime',
          '3600',
        ],
        env: { TOVRIN_SERVER_DB: '/srv/env.sqlite', TOVRIN_SERVER_TRUST_PROXY: 'no' },
        want: {
          listen: '::1:8443',
          db: '/srv/flag.sqlite',
          enrollLimit: 7,
          turnURLs: 'turn:a.example:3478?transport=udp turn:b.example:3478?transport=udp',
          trustProxy: true,
          sessions: '600/3600',
        },
      },
    ];
    for (const c of cases) {
      const got = pick(parseServerConfig(c.argv, c.env));
      for (const [key, value] of Object.entries(c.want))
        assert.equal(got[key as keyof typeof got], value, `${c.name}: ${key}`);
    }
    assert.equal(parseServerConfig(['--config', config], {}).turnSecret, 'relay-secret');
    const key = file('secret-key', `${'ab'.repeat(32)}\n`);
    assert.equal(
      parseServerConfig(['--config', config, '--secret-key-file', key], {}).secretKey?.toString(
        'hex',
      ),
      'ab'.repeat(32),
    );
  });

  test('refuses secrets given any way but a file, and settings it cannot use', () => {
    const refused: { argv: string[]; env?: Record<string, string>; message: RegExp }[] = [
      {
        argv: ['--turn-secret', 'x'],
        message: /Error: --turn-secret: a secret is taken only from a file/,
      },
      { argv: ['--turn-secret=x'], message: /--turn-secret-file PATH/ },
      {
        argv: [],
        env: { TOVRIN_SERVER_TURN_SECRET: 'x' },
        message: /Error: TOVRIN_SERVER_TURN_SECRET: a secret is taken only from a file/,
      },
      {
        argv: ['--config', file('with-secret', 'turn-secret = x\n')],
        message: /with-secret:1: turn-secret: a secret is taken only from a file/,
      },
      {
        argv: ['--config', join(dir, 'missing')],
        message: /--config: cannot read .*missing: ENOENT/,
      },
      {
        argv: ['--config', file('bad-line', 'listen\n')],
        message: /bad-line:1: not a "key = value" line/,
      },
      {
        argv: ['--config', file('bad-key', 'lisen = x\n')],
        message: /bad-key:1: unknown setting "lisen"/,
      },
      { argv: ['--public-url', 'http://example.org'], message: /must be https:\/\/HOST/ },
      { argv: ['--public-url', 'https://example.org/app'], message: /must be https:\/\/HOST/ },
      { argv: ['--public-url', 'https://user@example.org'], message: /must be https:\/\/HOST/ },
      { argv: ['--listen', '443'], message: /must be ADDRESS:PORT/ },
      { argv: ['--listen', '0.0.0.0:70000'], message: /no such port/ },
      { argv: ['--turn-url', 'stun:relay.example:3478'], message: /not a relay URL/ },
      {
        argv: ['--turn-url', 'turns:relay.example:5349?transport=udp'],
        message: /not a relay URL/,
      },
      { argv: ['--turn-url', 'turn:relay.example:0?transport=udp'], message: /not a relay URL/ },
      {
        argv: ['--turn-url', 'turn:relay.example:3478?transport=udp&x=1'],
        message: /not a relay URL/,
      },
      {
        argv: ['--turn-url', 'turn:relay.example:3478?transport=udp'],
        message: /--turn-url needs --turn-secret-file/,
      },
      { argv: ['--turn-secret-file', secret], message: /needs at least one --turn-url/ },
      { argv: ['--trust-proxy=maybe'], message: /not true or false/ },
      {
        argv: ['--secret-key-file', file('short-key', 'ab'.repeat(16))],
        message: /--secret-key-file: .*short-key must hold 64 hex characters/,
      },
      {
        argv: ['--secret-key-file', file('not-hex-key', 'xy'.repeat(32))],
        message: /must hold 64 hex characters/,
      },
      { argv: ['--secret-key-file', join(dir, 'no-key')], message: /cannot read .*no-key: ENOENT/ },
    ];
    for (const r of refused) {
      assert.throws(
        () => parseServerConfig(['--config', file('none', ''), ...r.argv], r.env ?? {}),
        r.message,
        r.argv.join(' '),
      );
    }
  });

  test('serves plain HTTP only on loopback addresses', () => {
    const base = ['--config', file('none', ''), '--public-url', 'https://tovrin.example'];
    const cases: [string[], RegExp | ''][] = [
      [['--listen', '127.0.0.1:8080'], ''],
      [['--listen', '[::1]:8080'], ''],
      [['--listen', 'localhost:8080'], ''],
      [
        ['--listen', '0.0.0.0:8080'],
        /plain HTTP is served only on a loopback address, not on 0\.0\.0\.0/,
      ],
      [['--listen', '[::]:8080'], /only on a loopback address, not on ::/],
      [['--listen', '192.168.1.2:8080'], /only on a loopback address/],
      [['--listen', '0.0.0.0:443', '--tls-cert', '/c.pem', '--tls-key', '/k.pem'], ''],
      [['--listen', '0.0.0.0:443', '--tls-cert', '/c.pem'], /go together/],
      [['--public-url', 'https://tovrin.example'], /--listen ADDRESS:PORT is needed/],
    ];
    for (const [argv, problem] of cases) {
      const got = serveProblem(parseServerConfig([...base, ...argv], {}));
      if (problem === '') assert.equal(got, '', argv.join(' '));
      else assert.match(got, problem, argv.join(' '));
    }
    assert.match(
      serveProblem(
        parseServerConfig(['--config', file('none', ''), '--listen', '127.0.0.1:1'], {}),
      ),
      /--public-url/,
    );
  });
});
