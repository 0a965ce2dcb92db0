// What the toolbar's quality menu, full screen, Disconnect and "Connect again" buttons do, and
// the toolbar's part when the session ends. The scaling and matching switches are in
// picture.ts, Statistics in statistics.ts; the menu and the bar's hiding in toolbar.ts.
import { control } from './channels.js';
import { onMessage, onPhase, toast, type Viewer } from './page.js';
import { qualityWish, setImmersive } from './picture.js';
import { qualityModes, savePrefs } from './prefs.js';

// A quality wish, as the quality menu sends it; false while the control channel is not open.
export function setQuality(v: Viewer, mode: string, visible = true): boolean {
  const known = qualityModes.includes(mode.toLowerCase());
  if (known) {
    v.s.prefs.quality = mode.toLowerCase();
    v.s.shown.view.quality = v.s.prefs.quality;
    savePrefs(v.s.prefs);
    v.quality.show(v.s.prefs.quality);
  }
  // Words of the computer's own (any case, any other word) go as they are.
  return control(v, qualityWish(v, known ? v.s.prefs.quality : mode, visible));
}

type Keyboard = { lock?: () => Promise<void>; unlock?: () => void };

function keyboard(): Keyboard | undefined {
  return (navigator as Navigator & { keyboard?: Keyboard }).keyboard;
}

// The whole page, so the toolbar, notices and panels stay at hand. Where the browser can, the
// keyboard is locked too, so that shortcuts such as Alt+Tab reach the computer.
async function toggleFullscreen(v: Viewer): Promise<void> {
  if (document.fullscreenElement) return document.exitFullscreen().catch(() => {});
  try {
    await document.documentElement.requestFullscreen();
  } catch {
    return toast(v, 'This browser did not allow full screen.');
  }
  v.el.stage.focus({ preventScroll: true });
  const kb = keyboard();
  let locked = false;
  try {
    if (kb?.lock) {
      await kb.lock();
      locked = true;
    }
  } catch {
    // not offered here: the browser keeps its shortcuts
  }
  toast(
    v,
    locked
      ? 'Full screen: shortcuts go to the computer. Hold Esc to leave.'
      : 'Full screen. Press Esc to leave.',
  );
}

function onFullscreenChange(v: Viewer): void {
  const { fullscreenButton, fullscreenLabel } = v.el;
  const full = document.fullscreenElement !== null;
  fullscreenLabel.textContent = full ? 'Exit full screen' : 'Full screen';
  fullscreenButton.title = full ? 'Exit full screen' : 'Full screen';
  fullscreenButton.setAttribute('aria-pressed', String(full));
  if (!full) keyboard()?.unlock?.();
  setImmersive(v);
}

export function installToolbar(v: Viewer, stop: () => void): void {
  const { fullscreenButton, disconnectButton, reconnectButton } = v.el;
  onMessage(v, 'quality.status', (m) => {
    v.s.shown.quality = m;
    v.quality.report(m);
    v.overlay.render();
  });
  onPhase(v, (phase) => {
    if (phase === 'ended') {
      v.quality.close(false);
      if (document.fullscreenElement) void document.exitFullscreen().catch(() => {});
    }
    v.hider.reveal();
  });
  fullscreenButton.addEventListener('click', () => void toggleFullscreen(v));
  document.addEventListener('fullscreenchange', () => onFullscreenChange(v));
  disconnectButton.addEventListener('click', stop);
  reconnectButton.addEventListener('click', () => location.reload());
  v.quality.show(v.s.prefs.quality);
}
