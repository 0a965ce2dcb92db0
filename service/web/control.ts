// The view page's remote control without the page: where a point of the video element falls
// on the computer's picture, wheel deltas in pixels, the messages the page sends on its data
// channels, and the checks on what the computer sends back. No DOM here, so the service's
// tests run it in Node.

export type Message = Record<string, unknown>;

// A message's string field, or '' when it is absent or not a string.
export function textOf(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface Modifiers {
  ctrl: boolean;
  alt: boolean;
  shift: boolean;
  meta: boolean;
}

export const noModifiers: Modifiers = { ctrl: false, alt: false, shift: false, meta: false };

// Sent as soon as the control channel opens.
export const capabilities: Message = {
  type: 'capabilities',
  binaryFile: true,
  cursorChannel: true,
  cursorShapes: true,
};

function clamp(v: number, low: number, high: number): number {
  return Math.min(high, Math.max(low, v));
}

// The rectangle the picture fills inside its element under object-fit: contain, centred:
// bars above and below or left and right when the aspects differ. Null until the video
// has a size.
export function contentBox(element: Box, videoWidth: number, videoHeight: number): Box | null {
  if (!(videoWidth > 0 && videoHeight > 0 && element.width > 0 && element.height > 0)) return null;
  const scale = Math.min(element.width / videoWidth, element.height / videoHeight);
  const width = videoWidth * scale;
  const height = videoHeight * scale;
  return {
    left: element.left + (element.width - width) / 2,
    top: element.top + (element.height - height) / 2,
    width,
    height,
  };
}

export interface PicturePoint {
  x: number; // 0..1 across the picture
  y: number; // 0..1 down the picture
  inside: boolean; // the point was on the picture, not on a bar or outside the element
}

const edge = 1e-6;

// The picture fractions of a point in client pixels, clamped to 0..1.
export function toPicture(content: Box, clientX: number, clientY: number): PicturePoint {
  const x = (clientX - content.left) / content.width;
  const y = (clientY - content.top) / content.height;
  // Within a millionth of the edge counts as on it: x = 1 comes back from fromPicture as
  // 1 plus a rounding error.
  const inside = x >= -edge && x <= 1 + edge && y >= -edge && y <= 1 + edge;
  return {
    x: clamp(Number.isFinite(x) ? x : 0, 0, 1),
    y: clamp(Number.isFinite(y) ? y : 0, 0, 1),
    inside,
  };
}

// The client point of picture fractions x, y: the inverse of toPicture.
export function fromPicture(
  content: Box,
  x: number,
  y: number,
): { clientX: number; clientY: number } {
  return { clientX: content.left + x * content.width, clientY: content.top + y * content.height };
}

// WheelEvent.deltaMode values.
export const deltaPixel = 0;
export const deltaLine = 1;
export const deltaPage = 2;
// A line is 20 pixels, so the three lines of one wheel notch in browsers that count lines make
// the 60 pixels of one wheel click on the computer.
export const linePixels = 20;

// A wheel delta in browser pixels; page is the size of one page along that axis.
export function wheelPixels(delta: number, mode: number, page: number): number {
  if (!Number.isFinite(delta)) return 0;
  if (mode === deltaLine) return delta * linePixels;
  if (mode === deltaPage) return delta * page;
  return delta;
}

export function keyMessage(code: string, down: boolean, mods: Modifiers): Message {
  return {
    type: 'key',
    code,
    down,
    ctrl: mods.ctrl,
    alt: mods.alt,
    shift: mods.shift,
    meta: mods.meta,
  };
}

export type PointerKind = 'move' | 'down' | 'up';

export function pointerMessage(
  seq: number,
  kind: PointerKind,
  x: number,
  y: number,
  button: number,
  clientTime: number,
): Message {
  return { type: 'pointer', seq, kind, x, y, button, clientTime };
}

export function scrollMessage(deltaX: number, deltaY: number): Message {
  return { type: 'scroll', deltaX, deltaY };
}

// The browser buttons the computer understands: 0 main, 1 middle, 2 secondary. The others
// (back, forward) have no meaning there and would arrive as the main button.
export function sentButton(button: number): boolean {
  return button === 0 || button === 1 || button === 2;
}

// The shortcuts with which a browser pastes its clipboard. Their key goes to the computer
// only after the pasted text, so that the computer pastes that text.
export function isPasteShortcut(code: string, mods: Modifiers): boolean {
  if (mods.alt) return false;
  if (code === 'KeyV') return mods.ctrl || mods.meta;
  return code === 'Insert' && mods.shift && !mods.ctrl && !mods.meta;
}

// Clipboard text the computer takes: at most 1 MiB of UTF-8; longer text it ignores.
export const maxClipboardBytes = 1 << 20;
export const clipboardTooLarge = 'This text is too large to paste on the computer.';

// The "clipboard" message for pasted text as it goes on the wire, or the reason it cannot go:
// the computer ignores texts over 1 MiB, and a data channel refuses a message larger than the
// peer's maximum message size (maxMessage, 0 when unknown).
export function clipboardMessage(
  text: string,
  maxMessage: number,
): { data: string } | { error: string } {
  const encoder = new TextEncoder();
  if (encoder.encode(text).length > maxClipboardBytes) return { error: clipboardTooLarge };
  const data = JSON.stringify({ type: 'clipboard', text });
  if (maxMessage > 0 && encoder.encode(data).length > maxMessage)
    return { error: clipboardTooLarge };
  return { data };
}

export interface CursorShape {
  id: string;
  image: string; // a PNG data URL
  width: number;
  height: number;
  hotX: number;
  hotY: number;
}

const pngPrefix = 'data:image/png;base64,';
// The computer sends PNGs of at most 192 KiB, 256 KiB in base64.
const maxImageLength = pngPrefix.length + 262144;
const maxCursorSide = 128;

function wholeIn(v: unknown, low: number, high: number): number | null {
  return typeof v === 'number' && Number.isInteger(v) && v >= low && v <= high ? v : null;
}

// A "cursor.shape" message as a shape to draw, or null when it is not a sound one: only PNG
// data URLs of the computer's size limits reach the page's image element.
export function cursorShape(m: Message): CursorShape | null {
  const image = m.image;
  if (typeof image !== 'string' || !image.startsWith(pngPrefix) || image.length > maxImageLength)
    return null;
  if (!/^[A-Za-z0-9+/]+={0,2}$/.test(image.slice(pngPrefix.length))) return null;
  const width = wholeIn(m.width, 1, maxCursorSide);
  const height = wholeIn(m.height, 1, maxCursorSide);
  if (width === null || height === null) return null;
  const hotX = wholeIn(m.hotX, 0, width - 1) ?? 0;
  const hotY = wholeIn(m.hotY, 0, height - 1) ?? 0;
  return { id: typeof m.id === 'string' ? m.id : '', image, width, height, hotX, hotY };
}

export interface CursorPosition {
  seq: number;
  x: number;
  y: number;
  visible: boolean;
}

// A "cursor" message's position, or null without one.
export function cursorPosition(m: Message): CursorPosition | null {
  const { seq, x, y } = m;
  if (typeof seq !== 'number' || typeof x !== 'number' || typeof y !== 'number') return null;
  if (![seq, x, y].every(Number.isFinite)) return null;
  return { seq, x: clamp(x, 0, 1), y: clamp(y, 0, 1), visible: m.visible === true };
}

// Where the cursor image goes in client pixels, and its drawn size: the picture shows
// screenWidth pixels of the computer in content.width, and the cursor follows that scale,
// held between half and twice its own size so it stays usable on very large or small views.
export function cursorPlacement(
  content: Box,
  x: number,
  y: number,
  shape: CursorShape,
  screenWidth: number,
): Box {
  const scale = screenWidth > 0 ? clamp(content.width / screenWidth, 0.5, 2) : 1;
  const at = fromPicture(content, x, y);
  return {
    left: at.clientX - shape.hotX * scale,
    top: at.clientY - shape.hotY * scale,
    width: shape.width * scale,
    height: shape.height * scale,
  };
}

// What the page says when a session ends, by the end type and the reason the computer or the
// service gave. The computer's own reasons carry its own sentences, word for word.
const reasonTexts: Record<string, string> = {
  'capture-unavailable':
    "Tovrin couldn't find this computer's desktop. Sign in to its desktop, then connect again from the browser.",
  'capture-start-failed':
    "This computer can't encode video for the browser. Install the libvpx9 package on it, then connect again.",
  'negotiation-failed':
    "A browser couldn't connect to this computer. Try connecting again from the browser.",
  'media-failed':
    'The connection to the browser failed, so the session ended. Reconnect from the browser.',
  'media-timeout':
    'The network dropped for more than 8 seconds, so the session ended. Reconnect from the browser once the network is back.',
  'signed-out': 'This browser was signed out, so the session ended. Sign in again to connect.',
  'duration-limit':
    'The session ended after its 10-hour limit. Reconnect from the browser to keep going.',
  'capture-stopped':
    "Tovrin couldn't show this computer's screen. Check that its desktop is still signed in, then connect again from the browser.",
  'host-asleep': 'The computer went to sleep, so the session ended. Wake it, then connect again.',
  'signaling-timeout':
    'The computer lost its connection to Tovrin, so the session ended. Connect again.',
  permissions:
    'The computer cannot share its screen or take input right now. Check its desktop, then connect again.',
  'host-offline':
    'The computer is offline. Check that Tovrin is running on it, then connect again.',
  'turn-not-configured': 'This Tovrin service has no relay server set up, so no session can start.',
  'no-device': 'This page names no computer. Go back to your computers and choose one.',
};

const typeTexts: Record<string, string> = {
  'session.failed': 'The session could not continue. Connect again.',
  'session.paused':
    'Remote access is paused on this computer. It shares nothing until someone there resumes it.',
  'session.expired': 'The session has ended. Connect again to keep going.',
  'session.revoked': 'This computer was removed from your account.',
  'session.replaced': 'This session was taken over by another browser window.',
  'session.hostStopped': 'The person at the computer ended the session.',
  'session.viewerStopped': 'You disconnected.',
  'connection.closed': 'The connection to Tovrin was lost. Connect again.',
};

const typeTitles: Record<string, string> = {
  'session.failed': 'The session ended',
  'session.paused': 'Remote access is paused',
  'session.expired': 'The session ended',
  'session.revoked': 'Computer removed',
  'session.replaced': 'Opened in another window',
  'session.hostStopped': 'Ended at the computer',
  'session.viewerStopped': 'Disconnected',
  'connection.closed': 'Connection lost',
};

export function endText(type: string, reason: string): string {
  if (type === 'session.failed' || type === 'session.expired') {
    const byReason = reasonTexts[reason];
    if (byReason) return byReason;
  }
  return typeTexts[type] ?? 'The session has ended.';
}

// The heading over that text; a session that never went live failed to connect.
export function endTitle(type: string, wasLive: boolean): string {
  if (type === 'session.failed' && !wasLive) return "Couldn't connect";
  return typeTitles[type] ?? 'The session ended';
}
