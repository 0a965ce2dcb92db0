// The view page's toolbar pieces that keep their own state: the quality menu, the statistics
// overlay and the toolbar's stepping aside while the picture takes the whole window. view.ts
// owns the session and wires these to it.
import type { Message } from './control.js';
import {
  browserFigures,
  hostFigures,
  rates,
  sampleOf,
  type Figures,
  type Sample,
} from './stats.js';

function element<T extends HTMLElement>(id: string): T {
  return document.getElementById(id) as T;
}

const qualityNames: Record<string, string> = {
  auto: 'Auto',
  balanced: 'Balanced',
  text: 'Text',
  motion: 'Motion',
  safe: 'Safe',
};

// A menu button with one radio item per quality mode, and a last line saying what the
// computer does with the wish.
export class QualityMenu {
  private button = element<HTMLButtonElement>('quality');
  private menu = element<HTMLElement>('quality-menu');
  private label = element<HTMLElement>('quality-label');
  private now = element<HTMLElement>('quality-now');
  private items = [...this.menu.querySelectorAll<HTMLButtonElement>('[data-mode]')];
  private mode = 'auto';

  // choose gets the mode picked; byMouse says whether the keyboard should go back to the screen.
  constructor(
    choose: (mode: string, byMouse: boolean) => void,
    private closed: () => void,
  ) {
    this.button.addEventListener('click', () =>
      this.menu.hidden ? this.open() : this.close(true),
    );
    this.menu.addEventListener('keydown', (e) => this.onKey(e));
    for (const item of this.items) {
      item.addEventListener('click', (e) => {
        this.close(e.detail === 0);
        choose(item.dataset.mode ?? 'auto', e.detail > 0);
      });
    }
    document.addEventListener('pointerdown', (e) => {
      const inside =
        e.target instanceof Node &&
        (this.menu.contains(e.target) || this.button.contains(e.target));
      if (!this.menu.hidden && !inside) this.close(false);
    });
  }

  get isOpen(): boolean {
    return !this.menu.hidden;
  }

  show(mode: string): void {
    this.mode = mode;
    this.label.textContent = qualityNames[mode] ?? mode;
    for (const item of this.items)
      item.setAttribute('aria-checked', String(item.dataset.mode === mode));
  }

  // The computer's "quality.status".
  report(q: Message): void {
    const str = (k: string) => (typeof q[k] === 'string' ? (q[k] as string) : '');
    const num = (k: string) => (typeof q[k] === 'number' ? (q[k] as number) : 0);
    if (str('state') === 'paused') {
      this.now.textContent = 'Paused while this page is hidden.';
      return;
    }
    const parts = [
      `${num('width')} × ${num('height')}`,
      `${num('fps')} fps`,
      `${(num('bitrate') / 1e6).toFixed(1)} Mbit/s`,
      str('encoderCodec'),
    ];
    const reason = str('reason').replace(/\.$/, '');
    this.now.textContent = `Now: ${parts.filter(Boolean).join(' · ')}.${reason ? ` ${reason}.` : ''}`;
    this.button.title = `Picture quality. ${this.now.textContent}`;
  }

  open(): void {
    this.menu.hidden = false;
    this.button.setAttribute('aria-expanded', 'true');
    (this.items.find((i) => i.dataset.mode === this.mode) ?? this.items[0])?.focus();
  }

  close(refocus: boolean): void {
    if (this.menu.hidden) return;
    this.menu.hidden = true;
    this.button.setAttribute('aria-expanded', 'false');
    if (refocus) this.button.focus();
    this.closed();
  }

  private onKey(e: KeyboardEvent): void {
    const at = this.items.indexOf(document.activeElement as HTMLButtonElement);
    const move = (to: number) => {
      e.preventDefault();
      this.items[(to + this.items.length) % this.items.length]?.focus();
    };
    if (e.key === 'ArrowDown') move(at + 1);
    else if (e.key === 'ArrowUp') move(at - 1);
    else if (e.key === 'Home') move(0);
    else if (e.key === 'End') move(this.items.length - 1);
    else if (e.key === 'Escape') {
      e.preventDefault();
      this.close(true);
    } else if (e.key === 'Tab') this.close(false);
  }
}

export interface StatsSource {
  report(): Promise<Message[] | null>; // this browser's statistics entries, null without a connection
  ask(): void; // asks the computer for its measurements
  host(): [Message | null, Message | null, Message | null]; // quality, capture and measurement status
}

// The statistics overlay: once a second while it shows, this browser's figures and a request
// for the computer's (which it answers at most about once a second).
export class StatsOverlay {
  private button = element<HTMLButtonElement>('stats');
  private panel = element<HTMLElement>('stats-panel');
  private browserList = element<HTMLElement>('stats-browser');
  private hostList = element<HTMLElement>('stats-host');
  private timer = 0;
  private last: Sample | null = null;
  private browser: Figures = browserFigures(null);

  constructor(private source: StatsSource) {}

  get shown(): boolean {
    return this.button.getAttribute('aria-pressed') === 'true';
  }

  show(on: boolean): void {
    this.button.setAttribute('aria-pressed', String(on));
    this.panel.hidden = !on;
    clearTimeout(this.timer);
    this.timer = 0;
    if (on) this.poll();
  }

  poll(): void {
    clearTimeout(this.timer);
    if (!this.shown) return;
    this.timer = window.setTimeout(() => this.poll(), 1000);
    this.source.ask();
    void this.source
      .report()
      .then((entries) => {
        const now = entries ? sampleOf(entries) : null;
        this.browser = browserFigures(now ? rates(this.last, now) : null);
        this.last = now;
        this.render();
      })
      .catch(() => {});
    this.render();
  }

  render(): void {
    if (!this.shown) return;
    fill(this.browserList, this.browser);
    const host = hostFigures(...this.source.host());
    fill(this.hostList, host.length ? host : [['', 'Nothing reported yet']]);
  }
}

function fill(list: HTMLElement, figures: Figures): void {
  const rows = figures.flatMap(([label, value]) => {
    const dt = document.createElement('dt');
    dt.textContent = label;
    const dd = document.createElement('dd');
    dd.textContent = value;
    return [dt, dd];
  });
  list.replaceChildren(...rows);
}

// Full screen and a matched desktop give the picture the whole window: the toolbar floats
// over it and steps aside while the session is live and nothing in it is in use; near the
// top edge, or with the keyboard in it, it comes back.
export class BarHider {
  private bar = element<HTMLElement>('bar');
  private timer = 0;

  // away: whether the toolbar may step aside now; busy: whether something in it is in use.
  constructor(
    private away: () => boolean,
    private busy: () => boolean,
  ) {
    document.addEventListener('pointermove', (e) => {
      if (e.clientY <= 6 || this.bar.contains(e.target as Node)) this.reveal();
    });
    this.bar.addEventListener('focusin', () => this.reveal());
    this.bar.addEventListener('pointerleave', () => this.soon());
  }

  reveal(): void {
    document.body.classList.remove('bar-away');
    this.soon();
  }

  soon(): void {
    clearTimeout(this.timer);
    this.timer = window.setTimeout(() => {
      if (!document.body.classList.contains('immersive') || !this.away()) return;
      // In use: look again later rather than wait for the pointer to move.
      if (this.busy() || this.bar.matches(':hover') || this.bar.contains(document.activeElement))
        this.soon();
      else document.body.classList.add('bar-away');
    }, 2500);
  }
}
