// Where the view page draws the computer's picture and what it tells the computer about that
// place: the scaling modes, the surface of the session's start and the viewport fields of its
// quality messages. No DOM here, so the service's tests run it in Node.
import type { Box, Message } from './control.js';

export type FitMode = 'Fit' | 'Fill' | '100%';
export const fitModes: readonly FitMode[] = ['Fit', 'Fill', '100%'];

export interface Size {
  width: number;
  height: number;
}

export function isFitMode(v: unknown): v is FitMode {
  return typeof v === 'string' && (fitModes as readonly string[]).includes(v);
}

function known(s: Size | null): s is Size {
  return (
    s !== null &&
    s.width > 0 &&
    s.height > 0 &&
    Number.isFinite(s.width) &&
    Number.isFinite(s.height)
  );
}

export interface PictureLayout {
  box: Box; // the picture, in CSS pixels from the stage's top left corner (before scrolling)
  scrolls: boolean; // larger than the stage: the stage scrolls to show the rest
}

// The picture's place in a stage of the given CSS size. picture is the computer's screen in
// its own pixels (or the video's size while the screen's is unknown). Fit shows all of it,
// Fill covers the stage and crops what sticks out, 100% shows one computer pixel on one device
// pixel, centred while it is smaller than the stage and scrolled where it is larger.
export function pictureLayout(
  stage: Size,
  picture: Size | null,
  fit: FitMode,
  dpr: number,
): PictureLayout | null {
  if (!known(stage) || !known(picture)) return null;
  const ratio = Number.isFinite(dpr) && dpr > 0 ? dpr : 1;
  if (fit === '100%') {
    const width = picture.width / ratio;
    const height = picture.height / ratio;
    return {
      box: {
        left: Math.max(0, (stage.width - width) / 2),
        top: Math.max(0, (stage.height - height) / 2),
        width,
        height,
      },
      scrolls: width > stage.width + 0.5 || height > stage.height + 0.5,
    };
  }
  const across = stage.width / picture.width;
  const down = stage.height / picture.height;
  const scale = fit === 'Fill' ? Math.max(across, down) : Math.min(across, down);
  const width = picture.width * scale;
  const height = picture.height * scale;
  return {
    box: { left: (stage.width - width) / 2, top: (stage.height - height) / 2, width, height },
    scrolls: false,
  };
}

// The browser's display surface for "session.start": the stage in device pixels and in CSS
// pixels, how the picture is fitted and whether the computer's desktop should match it.
export function startSurface(stage: Size, dpr: number, fit: FitMode, matched: boolean): Message {
  const ratio = Number.isFinite(dpr) && dpr > 0 ? dpr : 1;
  return {
    width: Math.round(stage.width * ratio),
    height: Math.round(stage.height * ratio),
    fitMode: fit,
    displayMode: matched ? 'matched' : 'mac',
    dpr: ratio,
    cssWidth: Math.round(stage.width),
    cssHeight: Math.round(stage.height),
  };
}

// The viewport fields of a quality message. The fit mode of a session is fixed at its start,
// so viewportWidth and viewportHeight carry the device-pixel size of the box the page draws
// the picture in now: the stage for Fit, the larger covering box for Fill, the computer's own
// size for 100%. Any fit mode on the computer's side then sends the pixels that box needs.
export function viewportFields(
  stage: Size,
  dpr: number,
  fit: FitMode,
  picture: Size | null,
  matched: boolean,
): Message {
  const ratio = Number.isFinite(dpr) && dpr > 0 ? dpr : 1;
  const layout = fit === 'Fit' ? null : pictureLayout(stage, picture, fit, ratio);
  const drawn = layout ? layout.box : stage;
  return {
    viewportWidth: Math.round(drawn.width * ratio),
    viewportHeight: Math.round(drawn.height * ratio),
    displayMode: matched ? 'matched' : 'mac',
    cssWidth: Math.round(stage.width),
    cssHeight: Math.round(stage.height),
    devicePixelRatio: ratio,
  };
}

// No X screen is larger than this on either side.
const maxScreenSide = 32768;

// The computer's screen size from a "capture.status", or null when it does not name a sound one.
export function screenOf(m: Message): Size | null {
  const display = m.selectedDisplay;
  if (display === null || typeof display !== 'object' || Array.isArray(display)) return null;
  const { width, height } = display as Message;
  if (typeof width !== 'number' || typeof height !== 'number') return null;
  const s = { width, height };
  return known(s) && width <= maxScreenSide && height <= maxScreenSide ? s : null;
}
