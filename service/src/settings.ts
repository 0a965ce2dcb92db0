// Settings from up to three sources: a config file of `key = value` lines, environment
// variables and command-line flags, the later winning. Each option names how to read one
// text into the settings; the same option table serves every source.
import { readFileSync } from 'node:fs';

// Reads raw into c; label names where it came from, for the error.
export type Apply<C> = (c: C, raw: string, label: string) => void;

export interface Option<C> {
  env: string; // the environment variable's name
  apply: Apply<C>;
  repeatable?: boolean; // each source gives a whole list, which replaces a weaker source's
  flag?: boolean; // a switch: `--name` alone means true
}

// Keyed by the flag's name without "--", which is also the config file's key.
export type Options<C> = Record<string, Option<C>>;

export interface Sources {
  argv: string[];
  env: NodeJS.ProcessEnv;
  file?: { path: string; text: string };
}

interface Given {
  values: string[];
  labels: string[];
}

function note(
  into: Map<string, Given>,
  name: string,
  value: string,
  label: string,
  repeatable: boolean,
): void {
  const g = into.get(name);
  if (g && repeatable) {
    g.values.push(value);
    g.labels.push(label);
  } else {
    into.set(name, { values: [value], labels: [label] });
  }
}

function fromFile<C>(options: Options<C>, path: string, text: string): Map<string, Given> {
  const given = new Map<string, Given>();
  text.split('\n').forEach((line, i) => {
    const t = line.trim();
    if (t === '' || t.startsWith('#')) return;
    const label = `${path}:${i + 1}`;
    const eq = t.indexOf('=');
    if (eq < 0) throw new Error(`${label}: not a "key = value" line`);
    const name = t.slice(0, eq).trim();
    const option = options[name];
    if (!option) throw new Error(`${label}: unknown setting ${JSON.stringify(name)}`);
    note(given, name, t.slice(eq + 1).trim(), `${label}: ${name}`, option.repeatable === true);
  });
  return given;
}

function fromEnv<C>(options: Options<C>, env: NodeJS.ProcessEnv): Map<string, Given> {
  const given = new Map<string, Given>();
  for (const [name, option] of Object.entries(options)) {
    const v = env[option.env];
    if (v === undefined || v === '') continue;
    // A list in one variable: its entries separated by white space.
    const values = option.repeatable ? v.split(/\s+/).filter((s) => s !== '') : [v];
    given.set(name, { values, labels: values.map(() => option.env) });
  }
  return given;
}

function fromFlags<C>(options: Options<C>, argv: string[]): Map<string, Given> {
  const given = new Map<string, Given>();
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i]!;
    const eq = arg.indexOf('=');
    const flag = eq >= 0 ? arg.slice(0, eq) : arg;
    const option = flag.startsWith('--') ? options[flag.slice(2)] : undefined;
    if (!option) throw new Error(`unknown flag ${JSON.stringify(arg)}`);
    const value: string | undefined =
      eq >= 0 ? arg.slice(eq + 1) : option.flag ? 'true' : argv[++i];
    if (value === undefined) throw new Error(`${flag}: missing value`);
    note(given, flag.slice(2), value, flag, option.repeatable === true);
  }
  return given;
}

// Applies the settings of every source to c, flags over environment over file.
export function readSettings<C>(c: C, options: Options<C>, sources: Sources): C {
  const merged = new Map<string, Given>();
  const layers = [
    sources.file
      ? fromFile(options, sources.file.path, sources.file.text)
      : new Map<string, Given>(),
    fromEnv(options, sources.env),
    fromFlags(options, sources.argv),
  ];
  for (const layer of layers) for (const [name, g] of layer) merged.set(name, g);
  // In the table's order, so that checks between settings see the ones before them.
  for (const [name, option] of Object.entries(options)) {
    const g = merged.get(name);
    for (const [i, v] of (g?.values ?? []).entries()) option.apply(c, v, g!.labels[i]!);
  }
  return c;
}

// Value readers shared by the option tables.

export function path(raw: string, label: string): string {
  if (raw === '') throw new Error(`${label}: empty path`);
  return raw;
}

export function wholeNumber(
  raw: string,
  label: string,
  opts: { port?: boolean; positive?: boolean } = {},
): number {
  if (!/^\d+$/.test(raw)) throw new Error(`${label}: not a whole number: ${JSON.stringify(raw)}`);
  const n = Number(raw);
  if (opts.port && n > 65535) throw new Error(`${label}: no such port: ${raw}`);
  if (opts.positive && n === 0) throw new Error(`${label}: must be above 0`);
  return n;
}

export function yesNo(raw: string, label: string): boolean {
  const v = raw.toLowerCase();
  if (['true', 'yes', '1', 'on'].includes(v)) return true;
  if (['false', 'no', '0', 'off'].includes(v)) return false;
  throw new Error(`${label}: not true or false: ${JSON.stringify(raw)}`);
}

// A plain host name or a bracketed IPv6 address: what may stand in a URL's host.
export const hostPattern = /^(?:[A-Za-z0-9.-]+|\[[0-9A-Fa-f:.]+\])$/;

// Whether host is this machine's loopback: what plain HTTP and plain SMTP are allowed to.
export function isLoopback(host: string): boolean {
  return host === 'localhost' || host === '::1' || /^(?:::ffff:)?127\.\d+\.\d+\.\d+$/.test(host);
}

// A secret is read once; errors name the file, never its content.
export function readSecret(file: string, label: string): string {
  let text: string;
  try {
    text = readFileSync(file, 'utf8');
  } catch (e) {
    throw new Error(
      `${label}: cannot read ${file}: ${(e as NodeJS.ErrnoException).code ?? 'error'}`,
    );
  }
  const secret = text.trim();
  if (secret === '') throw new Error(`${label}: ${file} is empty`);
  return secret;
}
