// What both benches share: a process's figures from /proc, and the flags they take.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';

// Clock ticks per second, the unit of utime and stime.
export const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());

// Resident memory of process pid in KiB (VmRSS).
export function rssKiB(pid: number): number {
  const m = /^VmRSS:\s+(\d+) kB$/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  if (!m) throw new Error(`no VmRSS for process ${pid}`);
  return Number(m[1]);
}

// CPU time of process pid (all its threads, user and system) in seconds.
export function cpuSeconds(pid: number): number {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  // The command name is in parentheses and may hold spaces; fields count from after it.
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / ticksPerSecond;
}

// CPU used by pid between now and when the returned function is called, in % of one core.
export function cpuMeter(pid: number): () => number {
  const t0 = performance.now();
  const c0 = cpuSeconds(pid);
  return () => ((cpuSeconds(pid) - c0) / ((performance.now() - t0) / 1000)) * 100;
}

export function loadAverage(): string {
  return readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
}

// --name VALUE flags with numeric values, and bare --name switches.
export function flags<K extends string>(
  argv: string[],
  numbers: Record<K, number>,
  switches: string[] = [],
): { n: Record<K, number>; on: Set<string> } {
  const n: Record<string, number> = { ...numbers };
  const on = new Set<string>();
  for (let i = 0; i < argv.length; i++) {
    const name = argv[i]!.replace(/^--/, '');
    if (switches.includes(name)) on.add(name);
    else if (name in n && i + 1 < argv.length && Number.isFinite(Number(argv[i + 1])))
      n[name] = Number(argv[++i]);
    else throw new Error(`unknown flag ${argv[i]}`);
  }
  return { n: n as Record<K, number>, on };
}

export function table(rows: [string, string][]): string {
  const w = Math.max(...rows.map(([k]) => k.length));
  return rows.map(([k, v]) => `  ${k.padEnd(w)}  ${v}`).join('\n');
}

export const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

// Runs work(i) for i in 0..count-1, at most limit at a time.
export async function bounded(
  count: number,
  limit: number,
  work: (i: number) => Promise<void>,
): Promise<void> {
  let next = 0;
  const worker = async () => {
    while (next < count) await work(next++);
  };
  await Promise.all(Array.from({ length: Math.min(limit, count) }, worker));
}
