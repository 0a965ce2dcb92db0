// Counts attempts per key in fixed windows (a minute unless told otherwise).
export class RateLimit {
  private windows = new Map<string, { start: number; count: number }>();

  constructor(
    private limit: number,
    private now: () => number,
    private windowMs = 60_000,
  ) {}

  // True when this attempt is still allowed; every attempt counts.
  allow(key: string): boolean {
    const w = this.open(key);
    w.count++;
    return w.count <= this.limit;
  }

  // True when key has used up its window; asking counts nothing. For limits on failures,
  // which are counted with note() once they happened.
  spent(key: string): boolean {
    return (this.current(key)?.count ?? 0) >= this.limit;
  }

  note(key: string): void {
    this.open(key).count++;
  }

  forget(key: string): void {
    this.windows.delete(key);
  }

  private current(key: string): { start: number; count: number } | undefined {
    const w = this.windows.get(key);
    return w && this.now() - w.start < this.windowMs ? w : undefined;
  }

  // The key's window, a new one from now when it has none running.
  private open(key: string): { start: number; count: number } {
    let w = this.current(key);
    if (!w) {
      const t = this.now();
      // Old windows go when many are kept, so that the map holds only the keys seen lately.
      if (this.windows.size > 10_000) this.prune(t);
      w = { start: t, count: 0 };
      this.windows.set(key, w);
    }
    return w;
  }

  private prune(t: number): void {
    for (const [k, w] of this.windows) if (t - w.start >= this.windowMs) this.windows.delete(k);
  }
}
