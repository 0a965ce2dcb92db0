// The view page: asks the service for a session with one computer, answers the computer's
// offer and shows its screen. window.tovrinViewer lets tests and the browser driver look in.
import { sessionEndTypes as endTypes } from '../src/session_types.js';

type Message = Record<string, unknown>;

interface Ended {
  type: string;
  reason: string;
}

interface Presented {
  count: number;
  presentationTime: number; // of the last frame, on the page's performance clock
  wallClock: number; // the same in milliseconds since the epoch
  width: number;
  height: number;
  rtpTimestamp?: number;
  receiveTime?: number;
  captureTime?: number;
}

interface Stats {
  framesDecoded: number;
  frameWidth: number;
  frameHeight: number;
  keyFramesDecoded: number;
  packetsReceived: number;
  codec: string;
}


const video = document.getElementById('screen') as HTMLVideoElement;
const statusLine = document.getElementById('status') as HTMLElement;
const deviceID = new URLSearchParams(location.search).get('device') ?? '';

let socket: WebSocket | undefined;
let iceServers: RTCIceServer[] = [];
let pc: RTCPeerConnection | undefined;
// Candidates that came before the offer they belong to was applied.
const queued: RTCIceCandidateInit[] = [];
// Kept so the channels stay open while the page lives.
const channels: RTCDataChannel[] = [];
let control: RTCDataChannel | undefined;
let watchingFrames = false;
let canvas: HTMLCanvasElement | undefined;

const viewer = {
  state: 'connecting' as 'connecting' | 'live' | 'recovering' | 'paused' | 'ended',
  sessionID: '',
  ended: null as Ended | null,
  channels: [] as string[],
  presented: { count: 0, presentationTime: 0, wallClock: 0, width: 0, height: 0 } as Presented,
  stats,
  pixel,
  stop,
  requestKeyFrameCount,
  // The host's last "quality.status", and asking it for another quality.
  quality: null as Message | null,
  setQuality,
};
(window as unknown as { tovrinViewer: typeof viewer }).tovrinViewer = viewer;

// Sends a quality wish on the control channel; false while it is not open.
function setQuality(mode: string, visible = true): boolean {
  if (control?.readyState !== 'open') return false;
  control.send(JSON.stringify({ type: 'quality.set', mode, visible }));
  return true;
}

function setStatus(text: string): void {
  statusLine.textContent = text;
}

function send(m: Message): void {
  if (socket?.readyState === WebSocket.OPEN) socket.send(JSON.stringify(m));
}

function end(type: string, reason: string, message = ''): void {
  if (viewer.ended) return;
  viewer.ended = { type, reason };
  viewer.state = 'ended';
  pc?.close();
  setStatus(`Session ended: ${type}${reason ? ` (${reason})` : ''}${message ? `: ${message}` : ''}`);
}

function text(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

function connection(): RTCPeerConnection {
  const c = new RTCPeerConnection({ iceServers, iceTransportPolicy: 'relay', bundlePolicy: 'max-bundle' });
  c.onicecandidate = (e) => {
    // null and '' only mark the end of gathering; the host does not need them.
    if (!e.candidate || !e.candidate.candidate) return;
    send({
      type: 'ice-candidate',
      candidate: e.candidate.candidate,
      sdpMid: e.candidate.sdpMid,
      sdpMLineIndex: e.candidate.sdpMLineIndex,
    });
  };
  c.ontrack = (e) => {
    if (e.track.kind !== 'video') return;
    video.srcObject = e.streams[0] ?? new MediaStream([e.track]);
    video.play().catch(() => {}); // autoplay covers it; a refusal here is not an error
    watchFrames();
  };
  c.ondatachannel = (e) => {
    const channel = e.channel;
    channels.push(channel);
    viewer.channels.push(channel.label);
    console.log(`data channel ${channel.label}`);
    if (channel.label !== 'ma.control.v1') return;
    control = channel;
    channel.onmessage = (m) => {
      if (typeof m.data !== 'string') return;
      try {
        const message = JSON.parse(m.data) as Message;
        if (message.type === 'quality.status') viewer.quality = message;
      } catch {
        // not JSON: nothing this page reads
      }
    };
  };
  c.onconnectionstatechange = () => {
    if (viewer.state === 'ended') return;
    if (c.connectionState === 'connected') {
      viewer.state = 'live';
      setStatus('Live');
    } else if (c.connectionState === 'disconnected' || c.connectionState === 'failed') {
      viewer.state = 'recovering';
      setStatus('Connection interrupted, waiting for the computer');
    }
  };
  return c;
}

function watchFrames(): void {
  if (watchingFrames) return;
  watchingFrames = true;
  const onFrame = (_now: number, meta: VideoFrameCallbackMetadata) => {
    const extra = meta as VideoFrameCallbackMetadata & { rtpTimestamp?: number; receiveTime?: number; captureTime?: number };
    viewer.presented = {
      count: viewer.presented.count + 1,
      presentationTime: meta.presentationTime,
      wallClock: performance.timeOrigin + meta.presentationTime,
      width: meta.width,
      height: meta.height,
      rtpTimestamp: extra.rtpTimestamp,
      receiveTime: extra.receiveTime,
      captureTime: extra.captureTime,
    };
    video.requestVideoFrameCallback(onFrame);
  };
  video.requestVideoFrameCallback(onFrame);
}

// The first offer makes the connection; later ones (ICE restarts) apply to the same one.
async function onOffer(m: Message): Promise<void> {
  const sdp = text(m.sdp);
  if (sdp === '' || viewer.state === 'ended') return;
  if (!pc) pc = connection();
  await pc.setRemoteDescription({ type: 'offer', sdp });
  if (m.restart !== true) preferCodec(pc);
  for (const c of queued.splice(0)) await addCandidate(pc, c);
  await pc.setLocalDescription(await pc.createAnswer());
  send({ type: 'answer', sdp: pc.localDescription?.sdp ?? '' });
  if (viewer.state !== 'live') setStatus(m.restart === true ? 'Reconnecting' : 'Connecting to the computer');
}

// A codec asked for in this browser's storage ("vp8", "vp9"), placed first in the answer;
// otherwise the host's order stands.
function preferCodec(c: RTCPeerConnection): void {
  const wanted = localStorage.getItem('tovrin.codec');
  if (!wanted) return;
  const mime = `video/${wanted.toLowerCase()}`;
  for (const t of c.getTransceivers()) {
    const codecs = RTCRtpReceiver.getCapabilities('video')?.codecs ?? [];
    const first = codecs.filter((k) => k.mimeType.toLowerCase() === mime);
    if (first.length === 0) continue;
    t.setCodecPreferences([...first, ...codecs.filter((k) => k.mimeType.toLowerCase() !== mime)]);
  }
}

async function addCandidate(c: RTCPeerConnection, init: RTCIceCandidateInit): Promise<void> {
  try {
    await c.addIceCandidate(init);
  } catch (e) {
    // One unusable candidate must not end the session; the others may still work.
    console.warn(`ICE candidate refused: ${e instanceof Error ? e.message : String(e)}`);
  }
}

async function onCandidate(m: Message): Promise<void> {
  if (typeof m.candidate !== 'string') return;
  const init: RTCIceCandidateInit = {
    candidate: m.candidate,
    sdpMid: typeof m.sdpMid === 'string' ? m.sdpMid : null,
    sdpMLineIndex: typeof m.sdpMLineIndex === 'number' ? m.sdpMLineIndex : null,
  };
  if (!pc || !pc.remoteDescription) queued.push(init);
  else await addCandidate(pc, init);
}

async function handle(m: Message): Promise<void> {
  const type = text(m.type);
  const id = text(m.sessionID);
  if (id !== '' && viewer.sessionID !== '' && id !== viewer.sessionID) return;
  if (id !== '' && viewer.sessionID === '') viewer.sessionID = id;
  if (endTypes.has(type)) return end(type, text(m.reason), text(m.message));
  switch (type) {
    case 'session.ice':
      iceServers = Array.isArray(m.iceServers) ? (m.iceServers as RTCIceServer[]) : [];
      setStatus('Waiting for the computer');
      return;
    case 'offer':
      return onOffer(m);
    case 'ice-candidate':
      return onCandidate(m);
    case 'session.started':
      if (viewer.state !== 'live') setStatus('Session started, connecting');
      return;
    case 'session.recovering':
      if (viewer.state !== 'ended') viewer.state = 'recovering';
      setStatus(`Reconnecting${m.reason ? ` (${text(m.reason)})` : ''}`);
      return;
    case 'access.state':
      if (m.paused === true && viewer.state !== 'ended') {
        viewer.state = 'paused';
        setStatus('This computer is paused: it does not share its screen right now');
      }
      return;
  }
}

async function inboundVideo(): Promise<Record<string, unknown> | undefined> {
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

async function stats(): Promise<Stats> {
  const s = (await inboundVideo()) ?? {};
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
async function requestKeyFrameCount(): Promise<number> {
  const s = await inboundVideo();
  return typeof s?.pliCount === 'number' ? s.pliCount : 0;
}

// The colour of one pixel of the current frame, at the video's own size.
async function pixel(x: number, y: number): Promise<[number, number, number]> {
  const w = video.videoWidth;
  const h = video.videoHeight;
  if (w === 0 || h === 0) throw new Error('no video frame yet');
  if (!(x >= 0 && y >= 0 && x < w && y < h)) throw new RangeError(`(${x}, ${y}) is outside ${w} x ${h}`);
  canvas ??= document.createElement('canvas');
  canvas.width = w;
  canvas.height = h;
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  if (!ctx) throw new Error('no 2d canvas');
  ctx.drawImage(video, 0, 0, w, h);
  const d = ctx.getImageData(Math.floor(x), Math.floor(y), 1, 1).data;
  return [d[0]!, d[1]!, d[2]!];
}

function stop(): void {
  if (viewer.state === 'ended') return;
  send({ type: 'session.viewerStopped' });
  end('session.viewerStopped', 'stopped');
}

function start(): void {
  if (deviceID === '') return end('session.failed', 'no-device');
  const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
  socket = new WebSocket(`${scheme}://${location.host}/api/devices/${encodeURIComponent(deviceID)}/socket?role=viewer`);
  // Messages are handled one after the other: an answer must be sent before later candidates apply.
  let work = Promise.resolve();
  socket.onopen = () => {
    setStatus('Asking the computer to share its screen');
    send({
      type: 'session.start',
      surface: { width: screen.width, height: screen.height, devicePixelRatio },
    });
  };
  socket.onmessage = (e) => {
    let m: unknown;
    try {
      m = JSON.parse(String(e.data));
    } catch {
      return;
    }
    if (m === null || typeof m !== 'object' || Array.isArray(m)) return;
    work = work
      .then(() => handle(m as Message))
      .catch((err: unknown) => console.error(`signaling: ${err instanceof Error ? err.message : String(err)}`));
  };
  socket.onclose = (e) => {
    work = work.then(() => end('connection.closed', String(e.code)));
  };
}

start();
