// The video as this browser received it: each presented frame, the decoder's counters and
// single pixels for tests, and the statistics overlay's switch and figures.
import type { Message } from './control.js';
import { savePrefs } from './prefs.js';
import { focusStage, onMessage, onPhase, type Viewer } from './page.js';

export interface Stats {
  framesDecoded: number;
  frameWidth: number;
  frameHeight: number;
  keyFramesDecoded: number;
  packetsReceived: number;
  codec: string;
}

type FrameMetadata = VideoFrameCallbackMetadata & {
  rtpTimestamp?: number;
  receiveTime?: number;
  captureTime?: number;
};

// Counts and times each frame the video presents, from the first track on.
export function watchFrames(v: Viewer): void {
  if (v.s.picture.watchingFrames) return;
  v.s.picture.watchingFrames = true;
  const video = v.el.video;
  const onFrame = (_now: number, frame: VideoFrameCallbackMetadata) => {
    const meta = frame as FrameMetadata;
    v.s.shown.presented = {
      count: v.s.shown.presented.count + 1,
      presentationTime: meta.presentationTime,
      wallClock: performance.timeOrigin + meta.presentationTime,
      width: meta.width,
      height: meta.height,
      rtpTimestamp: meta.rtpTimestamp,
      receiveTime: meta.receiveTime,
      captureTime: meta.captureTime,
    };
    video.requestVideoFrameCallback(onFrame);
  };
  video.requestVideoFrameCallback(onFrame);
}

async function inboundVideo(v: Viewer): Promise<Record<string, unknown> | undefined> {
  const pc = v.s.signaling.pc;
  if (!pc) return undefined;
  let found: Record<string, unknown> | undefined;
  const report = await pc.getStats();
  report.forEach((s: Record<string, unknown>) => {
    if (s.type === 'inbound-rtp' && s.kind === 'video') found = s;
  });
  if (found && typeof found.codecId === 'string') {
    const codec = report.get(found.codecId) as Record<string, unknown> | undefined;
    found = { ...found, codecMimeType: codec?.mimeType };
  }
  return found;
}

export async function stats(v: Viewer): Promise<Stats> {
  const s = (await inboundVideo(v)) ?? {};
  const n = (k: string) => (typeof s[k] === 'number' ? (s[k] as number) : 0);
  return {
    codec: typeof s.codecMimeType === 'string' ? s.codecMimeType : '',
    framesDecoded: n('framesDecoded'),
    frameWidth: n('frameWidth'),
    frameHeight: n('frameHeight'),
    keyFramesDecoded: n('keyFramesDecoded'),
    packetsReceived: n('packetsReceived'),
  };
}

// Key frames this browser asked for (picture loss indications sent).
export async function requestKeyFrameCount(v: Viewer): Promise<number> {
  const s = await inboundVideo(v);
  return typeof s?.pliCount === 'number' ? s.pliCount : 0;
}

// The colour of one pixel of the current frame, at the video's own size.
export async function pixel(v: Viewer, x: number, y: number): Promise<[number, number, number]> {
  const video = v.el.video;
  const w = video.videoWidth;
  const h = video.videoHeight;
  if (w === 0 || h === 0) throw new Error('no video frame yet');
  if (!(x >= 0 && y >= 0 && x < w && y < h))
    throw new RangeError(`(${x}, ${y}) is outside ${w} x ${h}`);
  v.s.picture.canvas ??= document.createElement('canvas');
  const canvas = v.s.picture.canvas;
  canvas.width = w;
  canvas.height = h;
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  if (!ctx) throw new Error('no 2d canvas');
  ctx.drawImage(video, 0, 0, w, h);
  const d = ctx.getImageData(Math.floor(x), Math.floor(y), 1, 1).data;
  return [d[0]!, d[1]!, d[2]!];
}

// This browser's statistics report, for the overlay; null without a connection.
export async function browserReport(v: Viewer): Promise<Message[] | null> {
  const pc = v.s.signaling.pc;
  return pc ? ([...(await pc.getStats()).values()] as Message[]) : null;
}

export function setStats(v: Viewer, on: boolean): void {
  v.s.prefs.stats = on;
  savePrefs(v.s.prefs);
  showStats(v, on);
}

export function showStats(v: Viewer, on: boolean): void {
  v.overlay.show(on && v.s.shown.state !== 'ended');
}

export function installStatistics(v: Viewer): void {
  onMessage(v, 'measurement.status', (m) => {
    v.s.shown.measurement = m;
    v.overlay.render();
  });
  onPhase(v, (phase) => {
    if (phase === 'ended') showStats(v, false);
  });
  v.el.statsButton.addEventListener('click', (e) => {
    setStats(v, !v.overlay.shown);
    focusStage(v, e.detail > 0);
  });
}
