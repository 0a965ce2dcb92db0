// `tovrin-server doctor`: checks what a self-hosted setup most often gets wrong, one line per
// check, each problem with how to fix it. The machine's facts (name lookup, its addresses, the
// clock) come through Probes so that tests can make them wrong.
import { readFileSync } from 'node:fs';
import { lookup } from 'node:dns/promises';
import { request } from 'node:https';
import { connect as connectTCP, isIP } from 'node:net';
import { networkInterfaces } from 'node:os';
import {
  checkServerIdentity,
  connect as connectTLS,
  createServer as createTLSServer,
  type PeerCertificate,
  type TLSSocket,
} from 'node:tls';
import { type ServerConfig, serveProblem } from './server_config.js';
import { turnServer } from './turn.js';
import { probeRelay } from './turn_probe.js';
import { trustedCAs } from './trust.js';

export type Outcome = 'ok' | 'problem' | 'skipped';

export interface Check {
  name: string;
  outcome: Outcome;
  text: string; // for a problem, what is wrong and how to fix it
}

export interface Probes {
  now: () => number;
  lookup: (host: string) => Promise<string[]>;
  interfaceAddresses: () => string[];
  timeoutMs: number;
}

export const machine: Probes = {
  now: Date.now,
  lookup: async (host) => (await lookup(host, { all: true })).map((a) => a.address),
  interfaceAddresses: () =>
    Object.values(networkInterfaces())
      .flatMap((list) => list ?? [])
      .map((i) => i.address),
  timeoutMs: 5000,
};

// Certificates with fewer days left are a problem: renewal has most likely failed.
export const minDaysLeft = 14;
// Further apart than this, relay credentials made here look expired or not yet valid there.
export const maxClockSkewS = 60;

const ok = (name: string, text: string): Check => ({ name, outcome: 'ok', text });
const problem = (name: string, text: string): Check => ({ name, outcome: 'problem', text });
const skipped = (name: string, text: string): Check => ({ name, outcome: 'skipped', text });

function bare(host: string): string {
  return host.replace(/^\[(.*)\]$/, '$1');
}

function publicPort(u: URL): number {
  return u.port === '' ? 443 : Number(u.port);
}

// ::ffff:1.2.3.4 and 1.2.3.4 are one address; IPv6 in lower case.
function sameAddress(a: string): string {
  return a.toLowerCase().replace(/^::ffff:(\d+\.\d+\.\d+\.\d+)$/, '$1');
}

function errorCode(e: unknown): string {
  return (e as NodeJS.ErrnoException).code ?? (e as Error).message;
}

export async function checkName(u: URL, p: Probes): Promise<Check> {
  const name = 'public name';
  const host = bare(u.hostname);
  let addresses: string[];
  if (isIP(host)) addresses = [host];
  else {
    try {
      addresses = await p.lookup(host);
    } catch (e) {
      return problem(
        name,
        `${host} does not resolve (${errorCode(e)}): add an A (and AAAA) record for it at your DNS provider, pointing at this machine's public address`,
      );
    }
  }
  const mine = new Set(p.interfaceAddresses().map(sameAddress));
  const elsewhere = addresses.filter((a) => !mine.has(sameAddress(a)));
  if (elsewhere.length > 0) {
    return problem(
      name,
      `${host} resolves to ${elsewhere.join(', ')}, not an address of this machine (${[...mine].join(', ')}): point its DNS records at this machine, or, if a router forwards to it, forward port ${publicPort(u)} from that address`,
    );
  }
  return ok(name, `${host} resolves to ${addresses.join(', ')}, an address of this machine`);
}

function withTimeout<T>(ms: number, what: string, work: Promise<T>): Promise<T> {
  let timer: NodeJS.Timeout;
  return Promise.race([
    work,
    new Promise<T>((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms / 1000} s`)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

// A TLS connection whose certificate is taken as it is; the caller judges it.
function handshake(host: string, port: number, servername: string, ms: number): Promise<TLSSocket> {
  const s = connectTLS({
    host,
    port,
    servername: isIP(servername) ? undefined : servername,
    ca: trustedCAs(),
    rejectUnauthorized: false,
  });
  return withTimeout(
    ms,
    `${host}:${port}`,
    new Promise<TLSSocket>((resolve, reject) => {
      s.once('secureConnect', () => resolve(s));
      s.once('error', reject);
    }),
  ).catch((e: unknown) => {
    s.destroy();
    throw e;
  });
}

export async function checkPorts(config: ServerConfig, u: URL, p: Probes): Promise<Check> {
  const name = 'port';
  const host = bare(u.hostname);
  const port = publicPort(u);
  const where = `${host}:${port}`;
  try {
    const s = connectTCP({ host, port });
    await withTimeout(
      p.timeoutMs,
      where,
      new Promise<void>((resolve, reject) => {
        s.once('connect', () => resolve());
        s.once('error', reject);
      }),
    ).finally(() => s.destroy());
  } catch (e) {
    const code = errorCode(e);
    if (code === 'ECONNREFUSED')
      return problem(
        name,
        `nothing answers on ${where}: start tovrin-server (or the reverse proxy in front of it) there, or fix the port of --public-url`,
      );
    if (code === 'ENOTFOUND' || code === 'EAI_AGAIN')
      return problem(name, `cannot reach ${where}: ${host} does not resolve (see "public name")`);
    return problem(
      name,
      `cannot reach ${where} (${code}): let the firewall pass TCP port ${port} to this machine`,
    );
  }
  if (config.tlsCert === '') return ok(name, `${where} answers`);
  try {
    (await handshake(host, port, host, p.timeoutMs)).destroy();
  } catch (e) {
    return problem(
      name,
      `${where} answers but its TLS handshake fails (${errorCode(e)}): check that this is the port tovrin-server listens on with --tls-cert and --tls-key, and that no other program has it`,
    );
  }
  return ok(name, `${where} answers and completes a TLS handshake`);
}

// The certificate --tls-cert names, served once on a loopback port of our own so that it is
// checked exactly as a client would check it: its chain, its name and its key.
async function ownCertificate(config: ServerConfig, host: string, ms: number): Promise<TLSSocket> {
  const server = createTLSServer({
    cert: readFileSync(config.tlsCert),
    key: readFileSync(config.tlsKey),
  });
  server.on('tlsClientError', () => {});
  await new Promise<void>((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve());
  });
  try {
    const { port } = server.address() as { port: number };
    return await handshake('127.0.0.1', port, host, ms);
  } finally {
    server.close();
  }
}

function namesOf(cert: PeerCertificate): string {
  const alt = cert.subjectaltname?.replace(/(DNS|IP Address):/g, '');
  const cn = cert.subject?.CN;
  return alt || (Array.isArray(cn) ? cn.join(', ') : cn) || 'no name';
}

export async function checkCertificate(config: ServerConfig, u: URL, p: Probes): Promise<Check> {
  const name = 'certificate';
  const host = bare(u.hostname);
  const own = config.tlsCert !== '';
  const fix = own
    ? 'put a renewed certificate in the file of --tls-cert (and its key in --tls-key), then send tovrin-server SIGHUP'
    : "renew the reverse proxy's certificate";
  let s: TLSSocket;
  try {
    s = own
      ? await ownCertificate(config, host, p.timeoutMs)
      : await handshake(host, publicPort(u), host, p.timeoutMs);
  } catch (e) {
    const code = errorCode(e);
    if (own && /^(ENOENT|EACCES)$/.test(code))
      return problem(
        name,
        `cannot read --tls-cert or --tls-key (${code}): give files this server can read`,
      );
    if (own)
      return problem(
        name,
        `the files of --tls-cert and --tls-key do not load (${(e as Error).message}): the key must be the certificate's, both in PEM`,
      );
    return problem(name, `no certificate from ${host}:${publicPort(u)} (${code}): see "port"`);
  }
  const peer = s.getPeerCertificate();
  const trusted = s.authorized;
  const why = String(s.authorizationError ?? '');
  s.destroy();
  const from = own ? `--tls-cert ${config.tlsCert}` : `what ${u.origin} serves`;
  const problems: string[] = [];
  const end = Date.parse(peer.valid_to);
  const daysLeft = Math.floor((end - p.now()) / 86_400_000);
  const until = new Date(end).toISOString().slice(0, 10);
  if (end <= p.now()) problems.push(`it expired on ${until}: ${fix}`);
  else if (Date.parse(peer.valid_from) > p.now())
    problems.push(`it is valid only from ${peer.valid_from}: check this machine's clock`);
  else if (daysLeft < minDaysLeft)
    problems.push(
      `it has ${daysLeft} day${daysLeft === 1 ? '' : 's'} left (until ${until}): renewal has not happened; ${fix}`,
    );
  if (checkServerIdentity(host, peer) !== undefined)
    problems.push(
      `it is for ${namesOf(peer)}, not ${host}: get a certificate for ${host}, the host name of --public-url`,
    );
  // Expiry (by our own clock) and the name are reported above.
  const reportedAbove = ['CERT_HAS_EXPIRED', 'CERT_NOT_YET_VALID', 'ERR_TLS_CERT_ALTNAME_INVALID'];
  if (!trusted && !reportedAbove.includes(why))
    problems.push(
      `it is not trusted (${why}): put the whole chain (the certificate, then the intermediate ones) in the file, and use a certificate of a CA that browsers trust`,
    );
  if (problems.length > 0) return problem(name, `${from}: ${problems.join('; ')}`);
  return ok(name, `${from} is valid for ${host}, trusted, ${daysLeft} days left (until ${until})`);
}

export async function checkRelay(config: ServerConfig, url: string, p: Probes): Promise<Check> {
  const name = `relay ${url}`;
  const { username, credential } = turnServer({ ...config, now: p.now }, 'doctor');
  const r = await probeRelay(url, username, credential, p.timeoutMs);
  if (r.ok)
    return ok(
      name,
      `coturn took the credential and allocated a relay address (${r.relayed.address}:${r.relayed.port})`,
    );
  const refused = `coturn refused the allocation (${r.code} ${r.reason})`;
  switch (r.code) {
    case 0:
      if (r.reason.startsWith('its certificate'))
        return problem(
          name,
          `no allocation: ${r.reason}; give coturn (cert and pkey in turnserver.conf) the whole chain of a certificate for that name from a CA clients trust`,
        );
      return problem(
        name,
        `no allocation: ${r.reason}; check that coturn runs and listens there, and that the firewall passes that port`,
      );
    case 401:
      return problem(
        name,
        `${refused}: the secret in --turn-secret-file is not coturn's static-auth-secret (with use-auth-secret in turnserver.conf); make them the same`,
      );
    case 437:
    case 438:
      return problem(name, `${refused}: coturn's clock or this machine's is off; set both by NTP`);
    case 486:
    case 508:
      return problem(
        name,
        `${refused}: coturn is out of relay ports or over a quota; widen min-port..max-port or raise user-quota/total-quota in turnserver.conf`,
      );
    default:
      return problem(name, `${refused}: see coturn's log for why`);
  }
}

// The Date header of an HTTPS answer from url (verified), against our clock.
export async function checkClock(
  config: ServerConfig,
  p: Probes,
  dateOf: (url: URL, ms: number) => Promise<number> = serverDate,
): Promise<Check> {
  const name = 'clock';
  const url = config.timeCheckURL;
  if (!url)
    return skipped(
      name,
      'no --time-check-url given; name an HTTPS server you trust (its Date header is compared with this clock) to check it',
    );
  let theirs: number;
  const before = p.now();
  try {
    theirs = await dateOf(url, p.timeoutMs);
  } catch (e) {
    return problem(
      name,
      `cannot read the time from ${url.origin} (${(e as Error).message}): give a --time-check-url that answers HTTPS with a Date header`,
    );
  }
  // The header has whole seconds; the middle of the exchange is our best match for it.
  const ours = (before + p.now()) / 2;
  const skew = Math.round((ours - theirs) / 1000);
  const apart = `${Math.abs(skew)} s ${skew > 0 ? 'ahead of' : 'behind'} ${url.origin}`;
  if (Math.abs(skew) > maxClockSkewS)
    return problem(
      name,
      `this machine's clock is ${apart}: TURN credentials expire; run an NTP client such as systemd-timesyncd`,
    );
  return ok(name, `within ${Math.abs(skew)} s of ${url.origin}`);
}

export function serverDate(url: URL, ms: number): Promise<number> {
  return withTimeout(
    ms,
    url.origin,
    new Promise<number>((resolve, reject) => {
      const req = request(url, { method: 'HEAD', ca: trustedCAs(), agent: false }, (res) => {
        res.resume();
        const t = Date.parse(res.headers.date ?? '');
        if (Number.isNaN(t)) reject(new Error('its answer has no Date header'));
        else resolve(t);
      });
      req.on('error', reject);
      req.end();
    }),
  );
}

// Every check, in order; the public URL's are problems without it.
export async function diagnose(config: ServerConfig, p: Probes = machine): Promise<Check[]> {
  const settings = serveProblem(config);
  const checks: Check[] = [
    settings === ''
      ? ok('settings', 'complete')
      : problem('settings', `serving would refuse them: ${settings}`),
  ];
  const u = config.publicURL;
  if (!u) {
    checks.push(
      problem(
        'public URL',
        'no --public-url: give --public-url https://HOST[:PORT], the address browsers use',
      ),
    );
  } else {
    checks.push(
      await checkName(u, p),
      await checkPorts(config, u, p),
      await checkCertificate(config, u, p),
    );
  }
  if (config.turnURLs.length === 0) {
    checks.push(
      problem(
        'relay',
        'no --turn-url: sessions cannot start; run coturn with use-auth-secret and give its URLs with --turn-url and its static-auth-secret in --turn-secret-file',
      ),
    );
  }
  for (const url of config.turnURLs) checks.push(await checkRelay(config, url, p));
  checks.push(await checkClock(config, p));
  return checks;
}

export function formatCheck(c: Check): string {
  return `${c.outcome.padEnd(8)}${c.name}: ${c.text}`;
}

// Prints each check; whether all of them passed.
export async function runDoctor(
  config: ServerConfig,
  out: (line: string) => void,
  p: Probes = machine,
): Promise<boolean> {
  const checks = await diagnose(config, p);
  for (const c of checks) out(formatCheck(c));
  return checks.every((c) => c.outcome !== 'problem');
}
