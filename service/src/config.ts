// The service's settings, from flags and environment variables.
import {
  hostPattern,
  type Options,
  path,
  readSecret,
  readSettings,
  wholeNumber,
} from './settings.js';

export interface Config {
  port: number; // 0 picks a free port
  dbPath: string;
  codeLifetime: number; // seconds a device code stays valid
  pollInterval: number; // seconds the agent waits between polls (0: no pacing)
  enrollLimit: number; // enrollment starts per client address and minute
  reportLimit: number; // reports per client address and minute
  turnSecretFile: string; // '' when TURN is not set up
  turnSecret: string; // read from turnSecretFile at start; never logged
  turnHost: string;
  turnPort: number;
  turnURLs: string[]; // the relays given by URL; empty: the one of turnHost and turnPort
  turnLifetime: number; // seconds a TURN credential stays valid
  sessionIdle: number; // seconds a signed-in browser stays signed in unused (0: no end)
  sessionLifetime: number; // seconds a browser stays signed in at most (0: no end)
  now: () => number; // milliseconds
  log: (line: string) => void;
}

export const defaults: Config = {
  port: 8787,
  dbPath: 'data/tovrin.sqlite',
  codeLifetime: 600,
  pollInterval: 5,
  enrollLimit: 20,
  reportLimit: 10,
  turnSecretFile: '',
  turnSecret: '',
  turnHost: 'localhost',
  turnPort: 3478,
  turnURLs: [],
  turnLifetime: 3600,
  // The local service's browser is on the same machine: it stays signed in.
  sessionIdle: 0,
  sessionLifetime: 0,
  now: Date.now,
  log: logLine,
};

// One line on standard error, prefixed with the local date and time.
export function logLine(line: string): void {
  const t = new Date();
  const p = (n: number) => String(n).padStart(2, '0');
  const day = `${t.getFullYear()}/${p(t.getMonth() + 1)}/${p(t.getDate())}`;
  process.stderr.write(
    `${day} ${p(t.getHours())}:${p(t.getMinutes())}:${p(t.getSeconds())} ${line}\n`,
  );
}

// The tuning both front doors share; each names its own environment variables.
export function sharedOptions<C extends Config>(prefix: string): Options<C> {
  const count =
    (key: 'codeLifetime' | 'pollInterval' | 'enrollLimit' | 'reportLimit') =>
    (c: C, raw: string, label: string) => {
      c[key] = wholeNumber(raw, label);
    };
  return {
    db: { env: `${prefix}DB`, apply: (c, raw, label) => (c.dbPath = path(raw, label)) },
    'code-lifetime': { env: `${prefix}CODE_LIFETIME`, apply: count('codeLifetime') },
    'poll-interval': { env: `${prefix}POLL_INTERVAL`, apply: count('pollInterval') },
    'enroll-limit': { env: `${prefix}ENROLL_LIMIT`, apply: count('enrollLimit') },
    'report-limit': { env: `${prefix}REPORT_LIMIT`, apply: count('reportLimit') },
    'turn-secret-file': {
      env: `${prefix}TURN_SECRET_FILE`,
      apply: (c, raw, label) => (c.turnSecretFile = path(raw, label)),
    },
    'turn-credential-lifetime': {
      env: `${prefix}TURN_CREDENTIAL_LIFETIME`,
      apply: (c, raw, label) => (c.turnLifetime = wholeNumber(raw, label, { positive: true })),
    },
  };
}

const localOptions: Options<Config> = {
  port: {
    env: 'TOVRIN_SERVICE_PORT',
    apply: (c, raw, label) => (c.port = wholeNumber(raw, label, { port: true })),
  },
  ...sharedOptions<Config>('TOVRIN_SERVICE_'),
  'turn-host': {
    env: 'TOVRIN_SERVICE_TURN_HOST',
    apply: (c, raw, label) => {
      // It goes into the TURN URL the agent checks.
      if (!hostPattern.test(raw))
        throw new Error(`${label}: not a host name: ${JSON.stringify(raw)}`);
      c.turnHost = raw;
    },
  },
  'turn-port': {
    env: 'TOVRIN_SERVICE_TURN_PORT',
    apply: (c, raw, label) =>
      (c.turnPort = wholeNumber(raw, label, { port: true, positive: true })),
  },
};

// Reads the secret the settings name, once, at start.
export function loadSecret(c: Config): void {
  if (c.turnSecretFile !== '') c.turnSecret = readSecret(c.turnSecretFile, '--turn-secret-file');
}

// The local service's settings: flags win over environment variables, which win over the defaults.
export function parseConfig(argv: string[], env: NodeJS.ProcessEnv): Config {
  const c = readSettings<Config>({ ...defaults }, localOptions, { argv, env });
  loadSecret(c);
  return c;
}
