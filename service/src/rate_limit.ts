// Counts attempts per key in fixed one-minute windows.
export class RateLimit {
  private windows = new Map<string, { start: number; count: number }>();

  constructor(
    private perMinute: number,
    private now: () => number,
  ) {}

  // True when this attempt is still allowed; every attempt counts.
  allow(key: string): boolean {
    const t = this.now();
    let w = this.windows.get(key);
    if (!w || t - w.start >= 60_000) {
      w = { start: t, count: 0 };
      this.windows.set(key, w);
    }
    w.count++;
    return w.count <= this.perMinute;
  }
}
