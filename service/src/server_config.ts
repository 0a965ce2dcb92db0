// The server's settings: the config file (/etc/tovrin-server/config unless --config names
// another), TOVRIN_SERVER_ environment variables and flags, flags winning. Secrets come only
// from files.
import { readFileSync } from 'node:fs';
import { isIP } from 'node:net';
import { type Config, defaults, loadSecret, sharedOptions } from './config.js';
import { readSecretKey } from './secret_box.js';
import { checkAddress } from './smtp.js';
import {
  hostPattern,
  isLoopback,
  type Options,
  path,
  readSecret,
  readSettings,
  wholeNumber,
  yesNo,
} from './settings.js';

export interface ServerConfig extends Config {
  listenHost: string; // '' until set
  listenPort: number;
  publicURL: URL | undefined; // what browsers and agents are told
  tlsCert: string;
  tlsKey: string;
  trustProxy: boolean; // believe X-Forwarded-For and X-Forwarded-Proto
  configPath: string;
  secretKeyFile: string; // '' when second-factor secrets are kept unsealed
  secretKey: Buffer | undefined; // read from secretKeyFile at start; never logged
  timeCheckURL: URL | undefined; // the doctor compares the clock with its Date header
  smtpURL: URL | undefined; // where mail goes; none sent without it
  smtpFrom: string;
  smtpUser: string; // '' for a mail server that takes mail without AUTH
  smtpPasswordFile: string;
  smtpPassword: string; // read from smtpPasswordFile at start; never logged
}

export const defaultConfigPath = '/etc/tovrin-server/config';

export function serverDefaults(): ServerConfig {
  return {
    ...defaults,
    dbPath: '/var/lib/tovrin-server/tovrin.sqlite',
    turnURLs: [],
    sessionIdle: 12 * 3600,
    sessionLifetime: 30 * 24 * 3600,
    listenHost: '',
    listenPort: 0,
    publicURL: undefined,
    tlsCert: '',
    tlsKey: '',
    trustProxy: false,
    configPath: defaultConfigPath,
    secretKeyFile: '',
    secretKey: undefined,
    timeCheckURL: undefined,
    smtpURL: undefined,
    smtpFrom: '',
    smtpUser: '',
    smtpPasswordFile: '',
    smtpPassword: '',
  };
}

const hostName = String.raw`(?:[A-Za-z0-9-]+\.)*[A-Za-z0-9-]+|\[[0-9A-Fa-f:.]+\]`;
// The relay URLs a browser and the agent can use: TURN over UDP or TCP, TURN over TLS.
const turnURLPattern = new RegExp(
  String.raw`^(turn:(?:${hostName}):\d{1,5}\?transport=(?:udp|tcp)|turns:(?:${hostName}):\d{1,5}\?transport=tcp)$`,
);

export function checkTurnURL(raw: string, label: string): string {
  const port = Number(/:(\d+)\?/.exec(raw)?.[1] ?? '0');
  if (!turnURLPattern.test(raw) || port < 1 || port > 65535) {
    throw new Error(
      `${label}: not a relay URL such as turn:HOST:3478?transport=udp, turn:HOST:3478?transport=tcp or turns:HOST:5349?transport=tcp: ${JSON.stringify(raw)}`,
    );
  }
  return raw;
}

// https://HOST or https://HOST:PORT, nothing more: it is the origin of every page and link.
export function checkPublicURL(raw: string, label: string): URL {
  const u = URL.canParse(raw) ? new URL(raw) : undefined;
  const bare = u?.protocol === 'https:' && u.pathname === '/' && !raw.endsWith('?');
  if (!u || !bare || u.username || u.password || u.search || u.hash) {
    throw new Error(`${label}: must be https://HOST or https://HOST:PORT: ${JSON.stringify(raw)}`);
  }
  return u;
}

export function parseListen(raw: string, label: string): { host: string; port: number } {
  const m = /^(\[[0-9A-Fa-f:.]+\]|[^:[\]]+):(\d+)$/.exec(raw);
  const host = m?.[1]?.replace(/^\[(.*)\]$/, '$1') ?? '';
  if (!m || (isIP(host) === 0 && !hostPattern.test(host))) {
    throw new Error(
      `${label}: must be ADDRESS:PORT, such as 0.0.0.0:443 or [::]:443: ${JSON.stringify(raw)}`,
    );
  }
  return { host, port: wholeNumber(m[2]!, label, { port: true }) };
}

const refusedSecret =
  (flag: string) =>
  (_c: ServerConfig, _raw: string, label: string): void => {
    throw new Error(
      `${label}: a secret is taken only from a file: put it in a file readable by this server alone and give --${flag} PATH`,
    );
  };

// smtp://HOST[:PORT] (STARTTLS) or smtps://HOST[:PORT] (TLS from the start), nothing more.
export function checkSmtpURL(raw: string, label: string): URL {
  const u = URL.canParse(raw) ? new URL(raw) : undefined;
  const host = u?.hostname.replace(/^\[(.*)\]$/, '$1') ?? '';
  if (
    !u ||
    !['smtp:', 'smtps:'].includes(u.protocol) ||
    (isIP(host) === 0 && !hostPattern.test(host)) ||
    host === '' ||
    !['', '/'].includes(u.pathname) ||
    u.username ||
    u.password ||
    u.search ||
    u.hash
  ) {
    throw new Error(
      `${label}: must be smtp://HOST:PORT (STARTTLS) or smtps://HOST:PORT: ${JSON.stringify(raw)}`,
    );
  }
  return u;
}

const serverOptions: Options<ServerConfig> = {
  config: {
    env: 'TOVRIN_SERVER_CONFIG',
    apply: (c, raw, label) => (c.configPath = path(raw, label)),
  },
  listen: {
    env: 'TOVRIN_SERVER_LISTEN',
    apply: (c, raw, label) => {
      const { host, port } = parseListen(raw, label);
      c.listenHost = host;
      c.listenPort = port;
    },
  },
  'public-url': {
    env: 'TOVRIN_SERVER_PUBLIC_URL',
    apply: (c, raw, label) => (c.publicURL = checkPublicURL(raw, label)),
  },
  'tls-cert': {
    env: 'TOVRIN_SERVER_TLS_CERT',
    apply: (c, raw, label) => (c.tlsCert = path(raw, label)),
  },
  'tls-key': {
    env: 'TOVRIN_SERVER_TLS_KEY',
    apply: (c, raw, label) => (c.tlsKey = path(raw, label)),
  },
  'trust-proxy': {
    env: 'TOVRIN_SERVER_TRUST_PROXY',
    flag: true,
    apply: (c, raw, label) => (c.trustProxy = yesNo(raw, label)),
  },
  'secret-key-file': {
    env: 'TOVRIN_SERVER_SECRET_KEY_FILE',
    apply: (c, raw, label) => (c.secretKeyFile = path(raw, label)),
  },
  'session-idle': {
    env: 'TOVRIN_SERVER_SESSION_IDLE',
    apply: (c, raw, label) => (c.sessionIdle = wholeNumber(raw, label)),
  },
  'session-lifetime': {
    env: 'TOVRIN_SERVER_SESSION_LIFETIME',
    apply: (c, raw, label) => (c.sessionLifetime = wholeNumber(raw, label)),
  },
  'time-check-url': {
    env: 'TOVRIN_SERVER_TIME_CHECK_URL',
    apply: (c, raw, label) => (c.timeCheckURL = checkPublicURL(raw, label)),
  },
  ...sharedOptions<ServerConfig>('TOVRIN_SERVER_'),
  'turn-secret': { env: 'TOVRIN_SERVER_TURN_SECRET', apply: refusedSecret('turn-secret-file') },
  'smtp-url': {
    env: 'TOVRIN_SERVER_SMTP_URL',
    apply: (c, raw, label) => (c.smtpURL = checkSmtpURL(raw, label)),
  },
  'smtp-from': {
    env: 'TOVRIN_SERVER_SMTP_FROM',
    apply: (c, raw, label) => (c.smtpFrom = checkAddress(raw, label)),
  },
  'smtp-user': {
    env: 'TOVRIN_SERVER_SMTP_USER',
    apply: (c, raw, label) => {
      if (raw === '' || /\p{Cc}/u.test(raw))
        throw new Error(`${label}: a user name of printable characters`);
      c.smtpUser = raw;
    },
  },
  'smtp-password-file': {
    env: 'TOVRIN_SERVER_SMTP_PASSWORD_FILE',
    apply: (c, raw, label) => (c.smtpPasswordFile = path(raw, label)),
  },
  'smtp-password': {
    env: 'TOVRIN_SERVER_SMTP_PASSWORD',
    apply: refusedSecret('smtp-password-file'),
  },
  'turn-url': {
    env: 'TOVRIN_SERVER_TURN_URL',
    repeatable: true,
    apply: (c, raw, label) => (c.turnURLs = [...c.turnURLs, checkTurnURL(raw, label)]),
  },
};

// The config file named by --config or TOVRIN_SERVER_CONFIG, else the default one if it exists.
function configFile(
  argv: string[],
  env: NodeJS.ProcessEnv,
): { path: string; text: string } | undefined {
  const named = readSettings(
    serverDefaults(),
    { config: serverOptions.config! },
    { argv: configFlags(argv), env },
  );
  const explicit =
    named.configPath !== defaultConfigPath ||
    argv.some((a) => a === '--config' || a.startsWith('--config='));
  try {
    return { path: named.configPath, text: readFileSync(named.configPath, 'utf8') };
  } catch (e) {
    const code = (e as NodeJS.ErrnoException).code ?? 'error';
    if (!explicit && code === 'ENOENT') return undefined;
    throw new Error(`--config: cannot read ${named.configPath}: ${code}`);
  }
}

// Only the --config flags of argv, so that the file is found before the other flags are read.
function configFlags(argv: string[]): string[] {
  const out: string[] = [];
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--config') out.push(argv[i]!, argv[i + 1] ?? '');
    else if (argv[i]!.startsWith('--config=')) out.push(argv[i]!);
    if (argv[i] === '--config') i++;
  }
  return out;
}

// The settings for every command of the server; then loads the relay's secret.
export function parseServerConfig(argv: string[], env: NodeJS.ProcessEnv): ServerConfig {
  const c = readSettings(serverDefaults(), serverOptions, {
    argv,
    env,
    file: configFile(argv, env),
  });
  // The credentials of every relay come from the one secret.
  if (c.turnURLs.length > 0 && c.turnSecretFile === '')
    throw new Error('--turn-url needs --turn-secret-file');
  if (c.turnURLs.length === 0 && c.turnSecretFile !== '')
    throw new Error('--turn-secret-file needs at least one --turn-url');
  if ((c.smtpURL === undefined) !== (c.smtpFrom === ''))
    throw new Error('--smtp-url and --smtp-from go together');
  if ((c.smtpUser === '') !== (c.smtpPasswordFile === ''))
    throw new Error('--smtp-user and --smtp-password-file go together');
  if (c.smtpUser !== '' && c.smtpURL === undefined) throw new Error('--smtp-user needs --smtp-url');
  loadSecret(c);
  if (c.smtpPasswordFile !== '')
    c.smtpPassword = readSecret(c.smtpPasswordFile, '--smtp-password-file');
  if (c.secretKeyFile !== '') c.secretKey = readSecretKey(c.secretKeyFile, '--secret-key-file');
  return c;
}

// What serving needs beyond the shared settings; the first thing missing or unsafe, or ''.
export function serveProblem(c: ServerConfig): string {
  if (c.listenHost === '') return '--listen ADDRESS:PORT is needed';
  if (!c.publicURL) return '--public-url https://HOST[:PORT] is needed';
  if ((c.tlsCert === '') !== (c.tlsKey === '')) return '--tls-cert and --tls-key go together';
  if (c.tlsCert === '' && !isLoopback(c.listenHost)) {
    return (
      `plain HTTP is served only on a loopback address, not on ${c.listenHost}: ` +
      'give --tls-cert and --tls-key, or listen on 127.0.0.1 behind a reverse proxy (with --trust-proxy)'
    );
  }
  return '';
}
