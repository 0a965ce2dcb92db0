// The computer's cursor drawn over the picture: where the computer says it is, or, while this
// page's pointer is over the picture and the computer takes its input, where the pointer is,
// without waiting for the computer to say so.
import { type Box, contentBox, cursorPlacement, cursorPosition, cursorShape } from './control.js';
import { cursorLabel } from './channels.js';
import { onChannel, onMessage, onPhase, type Viewer } from './page.js';

export function pictureBox(v: Viewer): Box | null {
  const video = v.el.video;
  const r = video.getBoundingClientRect();
  return contentBox(
    { left: r.left, top: r.top, width: r.width, height: r.height },
    video.videoWidth,
    video.videoHeight,
  );
}

export function drivenLocally(v: Viewer): boolean {
  return v.s.cursor.local !== undefined && v.s.shown.input.accessibility !== false;
}

export function drawCursor(v: Viewer): void {
  const { stage, video, cursorImage } = v.el;
  const { shape, remote, local } = v.s.cursor;
  const box = pictureBox(v);
  const at = drivenLocally(v) ? { ...local!, visible: true } : remote.known ? remote : undefined;
  const drawn = !!(box && shape && at?.visible && v.s.shown.state !== 'ended');
  const localHidden = drawn && drivenLocally(v);
  stage.classList.toggle('remote-cursor', localHidden);
  cursorImage.hidden = !drawn;
  v.s.shown.cursor = {
    id: shape?.id ?? '',
    x: at?.x ?? 0,
    y: at?.y ?? 0,
    visible: at?.visible ?? false,
    drawn,
    localHidden,
  };
  if (!drawn) return;
  const screenWidth = v.s.picture.screen?.width ?? video.videoWidth;
  const place = cursorPlacement(box!, at!.x, at!.y, shape!, screenWidth);
  const s = stage.getBoundingClientRect();
  cursorImage.style.width = `${place.width}px`;
  cursorImage.style.height = `${place.height}px`;
  // The image lives in the stage's scrolled content (100% scrolls a large picture).
  const left = place.left - s.left - stage.clientLeft + stage.scrollLeft;
  const top = place.top - s.top - stage.clientTop + stage.scrollTop;
  cursorImage.style.transform = `translate(${left}px, ${top}px)`;
}

export function installCursor(v: Viewer): void {
  onMessage(v, 'cursor', (m) => {
    const p = cursorPosition(m);
    // While this page's pointer drives the cursor, a position from before the computer saw
    // its last move is older than the one drawn.
    if (!p || (drivenLocally(v) && p.seq < v.s.shown.input.lastSeq)) return;
    v.s.cursor.remote = { x: p.x, y: p.y, visible: p.visible, known: true };
    drawCursor(v);
  });
  onMessage(v, 'cursor.shape', (m) => {
    const s = cursorShape(m);
    if (!s) return;
    v.s.cursor.shape = s;
    v.el.cursorImage.src = s.image;
    v.s.shown.cursor.id = s.id;
    drawCursor(v);
  });
  onChannel(v, cursorLabel, {
    closed: () => {
      v.s.cursor.remote.known = false;
      drawCursor(v);
    },
  });
  onPhase(v, (phase) => {
    if (phase !== 'ended') return;
    v.el.stage.classList.remove('remote-cursor');
    v.el.cursorImage.hidden = true;
  });
  v.el.stage.addEventListener('scroll', () => drawCursor(v));
}
