// The statistics overlay's figures: this browser's view of the stream from two samples of its
// WebRTC statistics, and the computer's own figures from its status messages. No DOM here.
import type { Message } from './control.js';

export interface Sample {
  at: number; // ms, the statistics' own clock
  bytes: number;
  frames: number; // decoded
  width: number;
  height: number;
  fps: number | null; // as the browser counts it, when it does
  rttMs: number | null; // of the connection's chosen candidate pair
  codec: string;
  packetsLost: number;
}

function num(s: Message, key: string): number | null {
  const v = s[key];
  return typeof v === 'number' && Number.isFinite(v) ? v : null;
}

// The inbound video and the connection's round trip out of one statistics report's entries.
export function sampleOf(entries: Iterable<Message>): Sample | null {
  const all = [...entries];
  const video = all.find((s) => s.type === 'inbound-rtp' && s.kind === 'video');
  if (!video) return null;
  const byID = new Map(all.map((s) => [s.id, s]));
  const transport = all.find(
    (s) => s.type === 'transport' && typeof s.selectedCandidatePairId === 'string',
  );
  const pair =
    (transport ? byID.get(transport.selectedCandidatePairId) : undefined) ??
    all.find((s) => s.type === 'candidate-pair' && s.nominated === true && s.state === 'succeeded');
  const rtt = pair ? num(pair, 'currentRoundTripTime') : null;
  const codec = typeof video.codecId === 'string' ? byID.get(video.codecId) : undefined;
  return {
    at: num(video, 'timestamp') ?? 0,
    bytes: num(video, 'bytesReceived') ?? 0,
    frames: num(video, 'framesDecoded') ?? 0,
    width: num(video, 'frameWidth') ?? 0,
    height: num(video, 'frameHeight') ?? 0,
    fps: num(video, 'framesPerSecond'),
    rttMs: rtt === null ? null : rtt * 1000,
    codec:
      codec && typeof codec.mimeType === 'string' ? codec.mimeType.replace(/^video\//, '') : '',
    packetsLost: num(video, 'packetsLost') ?? 0,
  };
}

export interface Rates {
  fps: number | null;
  bitrate: number | null; // bit/s
  width: number;
  height: number;
  rttMs: number | null;
  codec: string;
  packetsLost: number;
}

// The rates between two samples; without an earlier one (or with a reset counter) only what
// one sample tells.
export function rates(before: Sample | null, now: Sample): Rates {
  const seconds = before ? (now.at - before.at) / 1000 : 0;
  const spans =
    before !== null && seconds > 0 && now.bytes >= before.bytes && now.frames >= before.frames;
  return {
    fps: now.fps ?? (spans ? (now.frames - before!.frames) / seconds : null),
    bitrate: spans ? ((now.bytes - before!.bytes) * 8) / seconds : null,
    width: now.width,
    height: now.height,
    rttMs: now.rttMs,
    codec: now.codec,
    packetsLost: now.packetsLost,
  };
}

export function formatBitrate(bps: number | null): string {
  if (bps === null || !Number.isFinite(bps) || bps < 0) return '–';
  if (bps >= 1e6) return `${(bps / 1e6).toFixed(bps >= 1e7 ? 0 : 1)} Mbit/s`;
  return `${Math.round(bps / 1e3)} kbit/s`;
}

function ms(v: number | null, digits = 0): string {
  return v === null ? '–' : `${v.toFixed(digits)} ms`;
}

function size(w: unknown, h: unknown): string {
  return typeof w === 'number' && typeof h === 'number' && w > 0 && h > 0 ? `${w} × ${h}` : '–';
}

export type Figures = [string, string][];

export function browserFigures(r: Rates | null): Figures {
  return [
    ['Frame rate', r?.fps == null ? '–' : `${r.fps.toFixed(0)} fps`],
    ['Resolution', r ? size(r.width, r.height) : '–'],
    ['Bitrate', formatBitrate(r?.bitrate ?? null)],
    ['Round trip', ms(r?.rttMs ?? null)],
    ['Codec', r?.codec || '–'],
    ['Packets lost', r ? String(r.packetsLost) : '–'],
  ];
}

// What the computer reported: its quality settings, what it captures and, once it answered a
// "measurement.request", its timings.
export function hostFigures(
  quality: Message | null,
  capture: Message | null,
  measurement: Message | null,
): Figures {
  const out: Figures = [];
  const str = (m: Message, k: string) => (typeof m[k] === 'string' ? (m[k] as string) : '');
  const n = (m: Message, k: string) =>
    typeof m[k] === 'number' && Number.isFinite(m[k]) ? (m[k] as number) : null;
  if (quality) {
    const state = str(quality, 'state');
    const reason = str(quality, 'reason');
    out.push([
      'Quality',
      [str(quality, 'mode'), state].filter(Boolean).join(' · ') + (reason ? ` (${reason})` : ''),
    ]);
    out.push([
      'Target',
      `${size(quality.width, quality.height)} at ${n(quality, 'fps') ?? '–'} fps, ${formatBitrate(n(quality, 'bitrate'))}`,
    ]);
    const codec = str(quality, 'encoderCodec');
    const level = str(quality, 'encoderProfileLevel');
    out.push(['Encoder', codec + (level && level !== 'unknown' ? ` ${level}` : '')]);
    const constraint = str(quality, 'constraint');
    if (constraint && constraint !== 'none') out.push(['Limited by', constraint]);
  }
  if (capture) {
    const display = capture.selectedDisplay as Message | null;
    const shown =
      display && typeof display === 'object'
        ? `${str(display, 'name')} ${size(display.width, display.height)}`
        : '–';
    out.push(['Screen', shown.trim()]);
    out.push([
      'Capture',
      `${str(capture, 'state') || '–'}, ${size(capture.captureWidth, capture.captureHeight)}`,
    ]);
  }
  if (measurement) {
    const frames = n(measurement, 'framesEncoded');
    const total = n(measurement, 'totalEncodeTimeMs');
    out.push([
      'Encode time',
      frames && total !== null ? `${(total / frames).toFixed(1)} ms a frame` : '–',
    ]);
    out.push(['Capture to encoder', ms(n(measurement, 'captureToEncoderQueueMs'), 1)]);
    out.push(['Last capture', ms(n(measurement, 'lastCaptureAgeMs'))]);
    const sent = n(measurement, 'bytesSent');
    out.push(['Sent', sent === null ? '–' : `${(sent / 1e6).toFixed(1)} MB`]);
    const version = str(measurement, 'encoderVersion');
    if (version) out.push(['Encoder version', version]);
    const host = [
      str(measurement, 'hostOS'),
      str(measurement, 'hostArchitecture'),
      str(measurement, 'agentVersion'),
    ].filter(Boolean);
    if (host.length) out.push(['Computer', host.join(' · ')]);
  }
  return out;
}
