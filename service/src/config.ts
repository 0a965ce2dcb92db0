// The service's settings, from flags and environment variables.
import { readFileSync } from 'node:fs';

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
  turnLifetime: number; // seconds a TURN credential stays valid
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
  turnLifetime: 3600,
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

type Setting = Exclude<keyof Config, 'now' | 'log' | 'turnSecret'>;

const flags: Record<string, { env: string; key: Setting }> = {
  '--port': { env: 'TOVRIN_SERVICE_PORT', key: 'port' },
  '--db': { env: 'TOVRIN_SERVICE_DB', key: 'dbPath' },
  '--code-lifetime': { env: 'TOVRIN_SERVICE_CODE_LIFETIME', key: 'codeLifetime' },
  '--poll-interval': { env: 'TOVRIN_SERVICE_POLL_INTERVAL', key: 'pollInterval' },
  '--enroll-limit': { env: 'TOVRIN_SERVICE_ENROLL_LIMIT', key: 'enrollLimit' },
  '--report-limit': { env: 'TOVRIN_SERVICE_REPORT_LIMIT', key: 'reportLimit' },
  '--turn-secret-file': { env: 'TOVRIN_SERVICE_TURN_SECRET_FILE', key: 'turnSecretFile' },
  '--turn-host': { env: 'TOVRIN_SERVICE_TURN_HOST', key: 'turnHost' },
  '--turn-port': { env: 'TOVRIN_SERVICE_TURN_PORT', key: 'turnPort' },
  '--turn-credential-lifetime': {
    env: 'TOVRIN_SERVICE_TURN_CREDENTIAL_LIFETIME',
    key: 'turnLifetime',
  },
};

function setValue(c: Config, key: Setting, raw: string, name: string): void {
  if (key === 'dbPath' || key === 'turnSecretFile') {
    if (raw === '') throw new Error(`${name}: empty path`);
    c[key] = raw;
    return;
  }
  if (key === 'turnHost') {
    // It goes into the TURN URL the agent checks: a plain host name or a bracketed IPv6 address.
    if (!/^(?:[A-Za-z0-9.-]+|\[[0-9A-Fa-f:.]+\])$/.test(raw))
      throw new Error(`${name}: not a host name: ${JSON.stringify(raw)}`);
    c.turnHost = raw;
    return;
  }
  if (!/^\d+$/.test(raw)) throw new Error(`${name}: not a whole number: ${JSON.stringify(raw)}`);
  const n = Number(raw);
  if ((key === 'port' || key === 'turnPort') && n > 65535)
    throw new Error(`${name}: no such port: ${raw}`);
  if ((key === 'turnPort' || key === 'turnLifetime') && n === 0)
    throw new Error(`${name}: must be above 0`);
  c[key] = n;
}

// The secret is read once; errors name the file, never its content.
function readSecret(path: string): string {
  let text: string;
  try {
    text = readFileSync(path, 'utf8');
  } catch (e) {
    throw new Error(
      `--turn-secret-file: cannot read ${path}: ${(e as NodeJS.ErrnoException).code ?? 'error'}`,
    );
  }
  const secret = text.trim();
  if (secret === '') throw new Error(`--turn-secret-file: ${path} is empty`);
  return secret;
}

// Flags win over environment variables, which win over the defaults.
export function parseConfig(argv: string[], env: NodeJS.ProcessEnv): Config {
  const c: Config = { ...defaults };
  for (const { env: name, key } of Object.values(flags)) {
    const v = env[name];
    if (v !== undefined && v !== '') setValue(c, key, v, name);
  }
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i]!;
    const eq = arg.indexOf('=');
    const flag = eq >= 0 ? arg.slice(0, eq) : arg;
    const spec = flags[flag];
    if (!spec) throw new Error(`unknown flag ${JSON.stringify(arg)}`);
    const value: string | undefined = eq >= 0 ? arg.slice(eq + 1) : argv[++i];
    if (value === undefined) throw new Error(`${flag}: missing value`);
    setValue(c, spec.key, value, flag);
  }
  if (c.turnSecretFile !== '') c.turnSecret = readSecret(c.turnSecretFile);
  return c;
}
