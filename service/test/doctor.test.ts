// `tovrin-server doctor` against a real server and a real coturn (UDP, TCP and TLS) on
// loopback: a healthy setup passes, and each broken one gets its own problem and fix.
import { strict as assert } from 'node:assert';
import { existsSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { checkCertificate, checkClock, checkName, machine } from '../src/doctor.js';
import { parseServerConfig } from '../src/server_config.js';
import { command, freePort, ServerWorld } from './server_rig.js';

const coturn = existsSync('/usr/bin/turnserver');

// The doctor's lines by check name: [outcome, text].
function lines(out: string): Map<string, [string, string]> {
  const m = new Map<string, [string, string]>();
  for (const line of out.trimEnd().split('\n')) {
    const r = /^(ok|problem|skipped) +([^:]+(?::[^:]+:\d+\?transport=\w+)?): (.*)$/.exec(line);
    assert.ok(r, `not a check line: ${line}`);
    m.set(r[2]!, [r[1]!, r[3]!]);
  }
  return m;
}

describe('doctor', { skip: coturn ? false : 'needs coturn' }, () => {
  const world = new ServerWorld();
  let ca: Record<string, string>;

  before(async () => {
    await world.start({ relay: true, relayTLS: true });
    ca = { NODE_EXTRA_CA_CERTS: join(world.dir, 'ca.pem') };
    // The in-process checks trust the test CA as the command does.
    process.env.NODE_EXTRA_CA_CERTS = ca.NODE_EXTRA_CA_CERTS;
  });
  after(() => world.stop());

  // The serving settings of the world, with some replaced.
  function settings(change: Record<string, string | string[]> = {}): string[] {
    const s: Record<string, string | string[]> = {
      config: join(world.dir, 'config'),
      db: join(world.dir, 'state', 'tovrin.sqlite'),
      'public-url': world.origin,
      listen: `127.0.0.1:${world.port}`,
      'tls-cert': world.live.cert,
      'tls-key': world.live.key,
      'turn-secret-file': join(world.dir, 'turn-secret'),
      'turn-url': world.relays,
      'time-check-url': world.origin,
      ...change,
    };
    return Object.entries(s).flatMap(([k, v]) =>
      (Array.isArray(v) ? v : [v]).flatMap((x) => (x === '' ? [] : [`--${k}`, x])),
    );
  }

  const doctor = (args: string[], env = ca) => command(['doctor', ...args], env);

  test('a healthy setup passes every check', async () => {
    const r = await doctor(settings());
    assert.equal(r.status, 0, r.out + r.err);
    const got = lines(r.out);
    assert.deepEqual(
      [...got.keys()],
      [
        'settings',
        'public name',
        'port',
        'certificate',
        ...world.relays.map((u) => `relay ${u}`),
        'clock',
      ],
    );
    for (const [name, [outcome, text]] of got) assert.equal(outcome, 'ok', `${name}: ${text}`);
    assert.match(got.get('public name')![1], /127\.0\.0\.1 resolves to 127\.0\.0\.1/);
    assert.match(got.get('port')![1], /completes a TLS handshake/);
    assert.match(got.get('certificate')![1], /valid for 127\.0\.0\.1, trusted, 29 days left/);
    for (const u of world.relays)
      assert.match(got.get(`relay ${u}`)![1], /allocated a relay address \(127\.0\.0\.1:\d+\)/);
    assert.match(got.get('clock')![1], /within \d+ s of https:\/\/127\.0\.0\.1/);
    // The secret is nowhere in what it printed.
    assert.ok(!r.out.includes(world.turnSecret) && !r.err.includes(world.turnSecret));
  });

  test('without a time check URL the clock check is skipped, saying how to enable it', async () => {
    const r = await doctor(settings({ 'time-check-url': '' }));
    assert.equal(r.status, 0, r.out);
    assert.deepEqual(lines(r.out).get('clock'), [
      'skipped',
      'no --time-check-url given; name an HTTPS server you trust (its Date header is compared with this clock) to check it',
    ]);
  });

  test('each broken setup gets its own problem and fix', async () => {
    const wrongSecret = join(world.dir, 'wrong-secret');
    writeFileSync(wrongSecret, 'not the secret\n', { mode: 0o600 });
    const silentUDP = `turn:127.0.0.1:${await freePort()}?transport=udp`;
    const silentTCP = `turn:127.0.0.1:${await freePort()}?transport=tcp`;
    const other = world.ca.issue('other', 2001, 'other.example');
    const soon = world.ca.issue('soon', 2002, '127.0.0.1', 5);
    const expired = world.ca.issueDated(
      'expired',
      2003,
      '127.0.0.1',
      '20200101000000Z',
      '20200201000000Z',
    );
    const cases: {
      name: string;
      change: Record<string, string | string[]>;
      env?: Record<string, string>;
      problems: Record<string, RegExp>;
    }[] = [
      {
        name: 'a turn secret that is not coturn’s',
        change: { 'turn-secret-file': wrongSecret },
        problems: Object.fromEntries(
          world.relays.map((u) => [
            `relay ${u}`,
            /coturn refused the allocation \(401 Unauthorized\): the secret in --turn-secret-file is not coturn's static-auth-secret/,
          ]),
        ),
      },
      {
        name: 'turn URLs whose ports answer nothing',
        change: { 'turn-url': [silentUDP, silentTCP] },
        problems: {
          [`relay ${silentUDP}`]:
            /no allocation: nothing answers on that port; check that coturn runs/,
          [`relay ${silentTCP}`]:
            /no allocation: nothing answers on that port; check that coturn runs/,
        },
      },
      {
        name: 'a certificate for another name',
        change: { 'tls-cert': other.cert, 'tls-key': other.key },
        problems: {
          certificate:
            /it is for other\.example, not 127\.0\.0\.1: get a certificate for 127\.0\.0\.1, the host name of --public-url$/,
        },
      },
      {
        name: 'a certificate with days left',
        change: { 'tls-cert': soon.cert, 'tls-key': soon.key },
        problems: {
          certificate:
            /it has 4 days left \(until \d{4}-\d\d-\d\d\): renewal has not happened; put a renewed certificate in the file of --tls-cert/,
        },
      },
      {
        name: 'an expired certificate',
        change: { 'tls-cert': expired.cert, 'tls-key': expired.key },
        problems: { certificate: /it expired on 2020-02-01: put a renewed certificate/ },
      },
      {
        name: 'a key that is not the certificate’s',
        change: { 'tls-key': soon.key },
        problems: { certificate: /do not load \(.*\): the key must be the certificate's/ },
      },
      {
        name: 'a public name that does not resolve',
        change: { 'public-url': `https://tovrin.invalid:${world.port}` },
        problems: {
          'public name':
            /tovrin\.invalid does not resolve \((ENOTFOUND|EAI_AGAIN)\): add an A \(and AAAA\) record/,
          port: /cannot reach tovrin\.invalid:\d+: tovrin\.invalid does not resolve/,
          certificate: /it is for 127\.0\.0\.1, not tovrin\.invalid/,
        },
      },
      {
        name: 'a public port nothing listens on',
        change: { 'public-url': `https://127.0.0.1:${await freePort()}` },
        problems: {
          port: /nothing answers on 127\.0\.0\.1:\d+: start tovrin-server \(or the reverse proxy in front of it\) there/,
        },
      },
      {
        name: 'a CA that is not trusted',
        change: {},
        env: {},
        problems: {
          certificate: /it is not trusted \(UNABLE_TO_VERIFY_LEAF_SIGNATURE\): put the whole chain/,
          [`relay ${world.relays[2]}`]:
            /no allocation: its certificate is not trusted \(.*\); give coturn \(cert and pkey in turnserver.conf\) the whole chain/,
          clock: /cannot read the time from/,
        },
      },
      {
        name: 'settings serving would refuse',
        change: { 'tls-key': '' },
        problems: {
          settings: /^serving would refuse them: --tls-cert and --tls-key go together$/,
          certificate: /cannot read --tls-cert or --tls-key \(ENOENT\)/,
        },
      },
    ];
    for (const c of cases) {
      const r = await doctor(settings(c.change), c.env ?? ca);
      assert.equal(r.status, 1, `${c.name}: ${r.out}${r.err}`);
      const got = lines(r.out);
      for (const [name, [outcome, text]] of got) {
        const want = c.problems[name];
        if (want) {
          assert.equal(outcome, 'problem', `${c.name}: ${name}: ${text}`);
          assert.match(text, want, c.name);
        } else assert.notEqual(outcome, 'problem', `${c.name}: ${name}: ${text}`);
      }
      for (const name of Object.keys(c.problems)) assert.ok(got.has(name), `${c.name}: ${name}`);
    }
  });

  test('a name that resolves elsewhere and a wrong clock, which this machine cannot be made to have', async () => {
    const config = parseServerConfig(settings(), {});
    const elsewhere = await checkName(new URL('https://tovrin.example.org'), {
      ...machine,
      lookup: async () => ['203.0.113.7', '127.0.0.1'],
    });
    assert.equal(elsewhere.outcome, 'problem');
    assert.match(
      elsewhere.text,
      /^tovrin\.example\.org resolves to 203\.0\.113\.7, not an address of this machine \(.*127\.0\.0\.1.*\): point its DNS records at this machine/,
    );
    for (const [offset, outcome, text] of [
      [0, 'ok', /^within \d s of https:\/\/127\.0\.0\.1:\d+$/],
      [-50_000, 'ok', /^within (49|5\d) s of/],
      [
        5 * 60_000,
        'problem',
        /^this machine's clock is (29\d|30\d) s ahead of https:\/\/127\.0\.0\.1:\d+: TURN credentials expire; run an NTP client such as systemd-timesyncd$/,
      ],
      [-2 * 60_000, 'problem', /^this machine's clock is 1[12]\d s behind/],
    ] as const) {
      const c = await checkClock(config, { ...machine, now: () => Date.now() + offset });
      assert.equal(c.outcome, outcome, c.text);
      assert.match(c.text, text);
    }
    // A certificate's expiry and its last weeks, by the clock given.
    const u = config.publicURL!;
    const day = 86_400_000;
    for (const [days, text] of [
      [20, /it has 9 days left/],
      [31, /it expired on/],
    ] as const) {
      const c = await checkCertificate(config, u, {
        ...machine,
        now: () => Date.now() + days * day,
      });
      assert.match(c.text, text);
    }
  });
});
