// The service's settings, from flags and environment variables.
export interface Config {
  port: number; // 0 picks a free port
  dbPath: string;
  codeLifetime: number; // seconds a device code stays valid
  pollInterval: number; // seconds the agent waits between polls (0: no pacing)
  enrollLimit: number; // enrollment starts per client address and minute
  reportLimit: number; // reports per client address and minute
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
  now: Date.now,
  log: logLine,
};

// One line on standard error, prefixed with the local date and time.
export function logLine(line: string): void {
  const t = new Date();
  const p = (n: number) => String(n).padStart(2, '0');
  const day = `${t.getFullYear()}/${p(t.getMonth() + 1)}/${p(t.getDate())}`;
  process.stderr.write(`${day} ${p(t.getHours())}:${p(t.getMinutes())}:${p(t.getSeconds())} ${line}\n`);
}

const flags: Record<string, { env: string; key: Exclude<keyof Config, 'now' | 'log'> }> = {
  '--port': { env: 'TOVRIN_SERVICE_PORT', key: 'port' },
  '--db': { env: 'TOVRIN_SERVICE_DB', key: 'dbPath' },
  '--code-lifetime': { env: 'TOVRIN_SERVICE_CODE_LIFETIME', key: 'codeLifetime' },
  '--poll-interval': { env: 'TOVRIN_SERVICE_POLL_INTERVAL', key: 'pollInterval' },
  '--enroll-limit': { env: 'TOVRIN_SERVICE_ENROLL_LIMIT', key: 'enrollLimit' },
  '--report-limit': { env: 'TOVRIN_SERVICE_REPORT_LIMIT', key: 'reportLimit' },
};

function setValue(c: Config, key: Exclude<keyof Config, 'now' | 'log'>, raw: string, name: string): void {
  if (key === 'dbPath') {
    if (raw === '') throw new Error(`${name}: empty path`);
    c.dbPath = raw;
    return;
  }
  if (!/^\d+$/.test(raw)) throw new Error(`${name}: not a whole number: ${JSON.stringify(raw)}`);
  const n = Number(raw);
  if (key === 'port' && n > 65535) throw new Error(`${name}: no such port: ${raw}`);
  c[key] = n;
}

// Flags win over environment variables, which win over the defaults.
export function parseConfig(argv: string[], env: NodeJS.ProcessEnv): Config {
  const c: Config = { ...defaults };
  for (const [flag, { env: name, key }] of Object.entries(flags)) {
    const v = env[name];
    if (v !== undefined && v !== '') setValue(c, key, v, name);
  }
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i]!;
    const eq = arg.indexOf('=');
    const flag = eq >= 0 ? arg.slice(0, eq) : arg;
    const spec = flags[flag];
    if (!spec) throw new Error(`unknown flag ${JSON.stringify(arg)}`);
    let value: string | undefined = eq >= 0 ? arg.slice(eq + 1) : argv[++i];
    if (value === undefined) throw new Error(`${flag}: missing value`);
    setValue(c, spec.key, value, flag);
  }
  return c;
}
