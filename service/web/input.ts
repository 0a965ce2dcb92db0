// Keyboard, mouse and wheel on the picture, sent to the computer: keys by their physical
// position with all four modifiers, the three buttons and the wheel where the pointer is, and
// what this page pressed released there when the page no longer sees it come up.
import {
  clipboardMessage,
  isPasteShortcut,
  keyMessage,
  type Modifiers,
  type PointerKind,
  pointerMessage,
  scrollMessage,
  sentButton,
  toPicture,
  wheelPixels,
} from './control.js';
import { control, controlLabel, isOpen, pointerLabel, sendOn } from './channels.js';
import { drawCursor, pictureBox } from './cursor.js';
import { onMessage, toast, type Viewer } from './page.js';

const pasteWait = 250; // ms a paste shortcut waits for the browser's paste event

// Browser buttons with their bit in PointerEvent.buttons.
export const buttonBits: [number, number][] = [
  [0, 1],
  [1, 4],
  [2, 2],
];

function modifiersOf(e: KeyboardEvent | MouseEvent): Modifiers {
  return { ctrl: e.ctrlKey, alt: e.altKey, shift: e.shiftKey, meta: e.metaKey };
}

function syncInput(v: Viewer): void {
  v.s.shown.input.heldKeys = [...v.s.input.heldKeys];
  v.s.shown.input.heldButtons = [...v.s.input.heldButtons];
}

function sendKey(v: Viewer, code: string, down: boolean, mods: Modifiers): void {
  if (down) v.s.input.heldKeys.add(code);
  else v.s.input.heldKeys.delete(code);
  syncInput(v);
  control(v, keyMessage(code, down, mods));
}

function onKey(v: Viewer, e: KeyboardEvent, down: boolean): void {
  if (v.s.shown.state !== 'live' || e.isComposing || e.code === '') return;
  const mods = modifiersOf(e);
  if (down && isPasteShortcut(e.code, mods) && isOpen(v, controlLabel)) {
    // The browser's paste event carries the text; the key follows it (see onPaste).
    flushPaste(v);
    const timer = window.setTimeout(() => flushPaste(v), pasteWait);
    v.s.input.pendingPaste = { code: e.code, mods, timer };
    return;
  }
  e.preventDefault();
  if (!down && v.s.input.pendingPaste?.code === e.code) flushPaste(v);
  sendKey(v, e.code, down, mods);
}

function flushPaste(v: Viewer): void {
  const p = v.s.input.pendingPaste;
  if (!p) return;
  v.s.input.pendingPaste = undefined;
  clearTimeout(p.timer);
  sendKey(v, p.code, true, p.mods);
}

function onPaste(v: Viewer, e: ClipboardEvent): void {
  if (document.activeElement !== v.el.stage || v.s.shown.state !== 'live') return;
  e.preventDefault();
  const pasted = e.clipboardData?.getData('text/plain') ?? '';
  if (pasted !== '') {
    const m = clipboardMessage(pasted, v.s.signaling.pc?.sctp?.maxMessageSize ?? 0);
    if ('error' in m) toast(v, m.error);
    else sendOn(v, controlLabel, m.data);
  }
  flushPaste(v);
}

// What this page pressed on the computer is released there: the page no longer sees the
// keys and buttons come up.
export function releaseAll(v: Viewer): void {
  const held = v.s.input;
  flushPaste(v);
  if (held.heldKeys.size === 0 && held.heldButtons.size === 0) return;
  held.heldKeys.clear();
  held.heldButtons.clear();
  syncInput(v);
  control(v, { type: 'release-all' });
}

// The same when the connection is gone: the computer releases by itself then.
export function releaseLocal(v: Viewer): void {
  const held = v.s.input;
  if (held.pendingPaste) clearTimeout(held.pendingPaste.timer);
  held.pendingPaste = undefined;
  held.heldKeys.clear();
  held.heldButtons.clear();
  v.s.cursor.local = undefined;
  syncInput(v);
}

function sendPointer(v: Viewer, kind: PointerKind, x: number, y: number, button: number): number {
  const seq = v.s.input.nextSeq++;
  v.s.shown.input.lastSeq = seq;
  const m = pointerMessage(seq, kind, x, y, button, performance.now());
  if (!sendOn(v, pointerLabel, m)) control(v, m);
  return seq;
}

// One pointer event over the screen: a move while on the picture (or while a button this page
// pressed is held, clamped to the picture's edge), then the button changes it carries. A
// button goes down only on the picture; it comes up wherever the pointer is.
function onPointer(v: Viewer, e: PointerEvent): void {
  const stage = v.el.stage;
  const held = v.s.input.heldButtons;
  if (e.type === 'pointerdown') {
    stage.focus({ preventScroll: true });
    e.preventDefault(); // no text selection, no middle-button scrolling
  }
  const box = pictureBox(v);
  if (v.s.shown.state !== 'live' || !box) return;
  const p = toPicture(box, e.clientX, e.clientY);
  const mouseLike = e.pointerType !== 'touch';
  v.s.cursor.local =
    p.inside && mouseLike && e.type !== 'pointerleave' ? { x: p.x, y: p.y } : undefined;
  if (e.type === 'pointermove' && (p.inside || held.size > 0)) sendPointer(v, 'move', p.x, p.y, 0);
  for (const [button, bit] of buttonBits) {
    const down = (e.buttons & bit) !== 0;
    if (down && !held.has(button) && e.button === button && p.inside && sentButton(button)) {
      held.add(button);
      sendPointer(v, 'down', p.x, p.y, button);
      if (e.type === 'pointerdown') capturePointer(stage, e.pointerId);
    } else if (!down && held.has(button)) {
      held.delete(button);
      sendPointer(v, 'up', p.x, p.y, button);
    }
  }
  syncInput(v);
  drawCursor(v);
}

function capturePointer(stage: HTMLElement, id: number): void {
  try {
    stage.setPointerCapture(id);
  } catch {
    // a pointer the browser does not know (a scripted event): nothing to capture
  }
}

function onPointerCancel(v: Viewer): void {
  const box = pictureBox(v);
  const held = v.s.input.heldButtons;
  for (const button of [...held]) {
    held.delete(button);
    const at = v.s.cursor.local ?? { x: 0.5, y: 0.5 };
    if (box) sendPointer(v, 'up', at.x, at.y, button);
  }
  syncInput(v);
}

function onWheel(v: Viewer, e: WheelEvent): void {
  if (v.s.shown.state !== 'live') return;
  e.preventDefault();
  const box = pictureBox(v);
  if (!box || !toPicture(box, e.clientX, e.clientY).inside) return;
  const dx = wheelPixels(e.deltaX, e.deltaMode, box.width);
  const dy = wheelPixels(e.deltaY, e.deltaMode, box.height);
  if (dx !== 0 || dy !== 0) control(v, scrollMessage(dx, dy));
}

function setAccessibility(v: Viewer, allowed: boolean): void {
  v.s.shown.input.accessibility = allowed;
  v.el.inputOff.hidden = allowed;
  drawCursor(v);
}

export function installInput(v: Viewer): void {
  const stage = v.el.stage;
  stage.addEventListener('keydown', (e) => onKey(v, e, true));
  stage.addEventListener('keyup', (e) => onKey(v, e, false));
  stage.addEventListener('blur', () => releaseAll(v));
  window.addEventListener('blur', () => releaseAll(v));
  document.addEventListener('paste', (e) => onPaste(v, e));
  for (const type of ['pointerdown', 'pointermove', 'pointerup', 'pointerleave']) {
    stage.addEventListener(type, (e) => onPointer(v, e as PointerEvent));
  }
  stage.addEventListener('pointercancel', () => onPointerCancel(v));
  stage.addEventListener('wheel', (e) => onWheel(v, e), { passive: false });
  stage.addEventListener('contextmenu', (e) => e.preventDefault());
  onMessage(v, 'input-status', (m) => {
    if (typeof m.accessibility === 'boolean') setAccessibility(v, m.accessibility);
  });
  onMessage(v, 'input-ack', (m) => {
    if (typeof m.clientTime === 'number')
      v.s.shown.input.ackDelay = performance.now() - m.clientTime;
  });
}
