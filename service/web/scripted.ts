// Input for tests and the browser driver, dispatched as events so that it goes through the
// same handlers as a person's (see input.ts).
import { fromPicture, type Modifiers, noModifiers, type PointerKind } from './control.js';
import { pictureBox } from './cursor.js';
import { buttonBits } from './input.js';
import type { Viewer } from './page.js';

// The page point of picture fractions x, y (0..1), for the driver's real mouse.
export function pictureToClient(v: Viewer, x: number, y: number) {
  const box = pictureBox(v);
  return box ? fromPicture(box, x, y) : null;
}

// A pointer event at picture fractions x, y; the pointer seq it sent, or null.
export function pointer(
  v: Viewer,
  kind: PointerKind,
  x: number,
  y: number,
  button = 0,
): number | null {
  const at = pictureToClient(v, x, y);
  if (!at) return null;
  let buttons = 0;
  for (const [b, bit] of buttonBits) if (v.s.input.heldButtons.has(b)) buttons |= bit;
  const bit = buttonBits.find(([b]) => b === button)?.[1] ?? 0;
  if (kind === 'down') buttons |= bit;
  if (kind === 'up') buttons &= ~bit;
  const type = kind === 'move' ? 'pointermove' : kind === 'down' ? 'pointerdown' : 'pointerup';
  const e = new PointerEvent(type, {
    ...at,
    button: kind === 'move' ? -1 : button,
    buttons,
    pointerId: 1,
    pointerType: 'mouse',
    isPrimary: true,
    bubbles: true,
    cancelable: true,
  });
  const before = v.s.shown.input.lastSeq;
  v.el.video.dispatchEvent(e);
  const after = v.s.shown.input.lastSeq;
  return after !== before ? after : null;
}

export function key(v: Viewer, code: string, down: boolean, mods: Partial<Modifiers> = {}): void {
  const m = { ...noModifiers, ...mods };
  v.el.stage.dispatchEvent(
    new KeyboardEvent(down ? 'keydown' : 'keyup', {
      code,
      ctrlKey: m.ctrl,
      altKey: m.alt,
      shiftKey: m.shift,
      metaKey: m.meta,
      bubbles: true,
      cancelable: true,
    }),
  );
}

// A wheel event over the middle of the picture.
export function wheel(v: Viewer, deltaX: number, deltaY: number, deltaMode = 0): void {
  const at = pictureToClient(v, 0.5, 0.5);
  if (!at) return;
  v.el.video.dispatchEvent(
    new WheelEvent('wheel', { ...at, deltaX, deltaY, deltaMode, bubbles: true, cancelable: true }),
  );
}

// A paste event on the screen, as a browser sends one for Ctrl+V.
export function paste(v: Viewer, pasted: string): void {
  const data = new DataTransfer();
  data.setData('text/plain', pasted);
  v.el.stage.dispatchEvent(
    new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }),
  );
}
