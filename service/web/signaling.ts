// The session through the service's WebSocket: asks the computer for a session, answers its
// offer (and the offers of ICE restarts on the same connection), trades candidates, follows
// the connection's state and ends the session, saying why.
import { adopt } from './channels.js';
import { endText, endTitle, type Message, textOf } from './control.js';
import { releaseAll, releaseLocal } from './input.js';
import { setPhase, setProgress, type Viewer } from './page.js';
import { sessionSurface } from './picture.js';
import { sessionEndTypes as endTypes } from '../src/session_types.js';
import { watchFrames } from './statistics.js';

function signal(v: Viewer, m: Message): void {
  const socket = v.s.signaling.socket;
  if (socket?.readyState === WebSocket.OPEN) socket.send(JSON.stringify(m));
}

function connection(v: Viewer): RTCPeerConnection {
  const { stage, video } = v.el;
  const c = new RTCPeerConnection({
    iceServers: v.s.signaling.iceServers,
    iceTransportPolicy: 'relay',
    bundlePolicy: 'max-bundle',
  });
  c.onicecandidate = (e) => {
    // null and '' only mark the end of gathering; the host does not need them.
    if (!e.candidate?.candidate) return;
    signal(v, {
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
    watchFrames(v);
  };
  c.ondatachannel = (e) => adopt(v, e.channel);
  c.onconnectionstatechange = () => {
    if (v.s.shown.state === 'ended') return;
    if (c.connectionState === 'connected') {
      setPhase(v, 'live');
      if (document.activeElement === document.body || document.activeElement === null)
        stage.focus({ preventScroll: true });
    } else if (c.connectionState === 'disconnected' || c.connectionState === 'failed') {
      releaseLocal(v);
      setPhase(v, 'recovering', 'The connection was interrupted. Waiting for the computer…');
    }
  };
  return c;
}

// The computer's side may lose the path while this browser's connection never leaves
// "connected" (or is connected again before the message arrives): then no state change
// follows, and the next picture that arrives is what says the session is live again.
function liveAgainOnPicture(v: Viewer): void {
  v.el.video.requestVideoFrameCallback(() => {
    if (v.s.shown.state === 'recovering' && v.s.signaling.pc?.connectionState === 'connected')
      setPhase(v, 'live');
  });
}

// The first offer makes the connection; later ones (ICE restarts) apply to the same one.
async function onOffer(v: Viewer, m: Message): Promise<void> {
  const sdp = textOf(m.sdp);
  if (sdp === '' || v.s.shown.state === 'ended') return;
  v.s.signaling.pc ??= connection(v);
  const pc = v.s.signaling.pc;
  await pc.setRemoteDescription({ type: 'offer', sdp });
  if (m.restart !== true) preferCodec(pc);
  for (const c of v.s.signaling.queued.splice(0)) await addCandidate(pc, c);
  await pc.setLocalDescription(await pc.createAnswer());
  signal(v, { type: 'answer', sdp: pc.localDescription?.sdp ?? '' });
  setProgress(
    v,
    m.restart === true ? 'Reconnecting to the computer…' : 'Connecting to the computer…',
  );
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

async function onCandidate(v: Viewer, m: Message): Promise<void> {
  if (typeof m.candidate !== 'string') return;
  const init: RTCIceCandidateInit = {
    candidate: m.candidate,
    sdpMid: typeof m.sdpMid === 'string' ? m.sdpMid : null,
    sdpMLineIndex: typeof m.sdpMLineIndex === 'number' ? m.sdpMLineIndex : null,
  };
  const pc = v.s.signaling.pc;
  if (!pc?.remoteDescription) v.s.signaling.queued.push(init);
  else await addCandidate(pc, init);
}

async function handle(v: Viewer, m: Message): Promise<void> {
  const shown = v.s.shown;
  const type = textOf(m.type);
  const id = textOf(m.sessionID);
  if (id !== '' && shown.sessionID !== '' && id !== shown.sessionID) return;
  if (id !== '' && shown.sessionID === '') shown.sessionID = id;
  if (endTypes.has(type)) return end(v, type, textOf(m.reason));
  switch (type) {
    case 'session.ice':
      v.s.signaling.iceServers = Array.isArray(m.iceServers)
        ? (m.iceServers as RTCIceServer[])
        : [];
      setProgress(v, 'Waiting for the computer…');
      return;
    case 'offer':
      return onOffer(v, m);
    case 'ice-candidate':
      return onCandidate(v, m);
    case 'session.started':
      setProgress(v, 'Connecting to the computer…');
      return;
    case 'session.recovering':
      if (shown.state === 'ended') return;
      releaseLocal(v);
      setPhase(v, 'recovering', 'The connection was interrupted. Reconnecting…', textOf(m.reason));
      liveAgainOnPicture(v);
      return;
    case 'access.state':
      if (m.paused === true && shown.state !== 'ended') {
        setPhase(
          v,
          'paused',
          'Remote access is paused on this computer. It shares nothing until someone there resumes it.',
          '',
          'Remote access is paused',
        );
      }
      return;
  }
}

// The session's end, once: the notice says why.
export function end(v: Viewer, type: string, reason: string): void {
  if (v.s.shown.ended) return;
  v.s.shown.ended = { type, reason };
  releaseLocal(v);
  v.s.signaling.pc?.close();
  // The reason code of a failure helps whoever looks into it; the other ends say it all.
  const failed = type === 'session.failed' || type === 'session.expired';
  const title = endTitle(type, v.s.wasLive);
  setPhase(v, 'ended', endText(type, reason), failed ? reason : '', title);
}

// Disconnect: the computer is told, then the page ends the session.
export function stop(v: Viewer): void {
  if (v.s.shown.state === 'ended') return;
  releaseAll(v);
  signal(v, { type: 'session.viewerStopped' });
  end(v, 'session.viewerStopped', 'stopped');
}

// Asks the service for a session with the computer of that ID.
export function connect(v: Viewer, deviceID: string): void {
  if (deviceID === '') return end(v, 'session.failed', 'no-device');
  const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
  const path = `/api/devices/${encodeURIComponent(deviceID)}/socket?role=viewer`;
  const socket = new WebSocket(`${scheme}://${location.host}${path}`);
  v.s.signaling.socket = socket;
  // Messages are handled one after the other: an answer must be sent before later
  // candidates apply.
  let work = Promise.resolve();
  socket.onopen = () => {
    setProgress(v, 'Asking the computer to share its screen…');
    signal(v, { type: 'session.start', surface: sessionSurface(v) });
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
      .then(() => handle(v, m as Message))
      .catch((err: unknown) =>
        console.error(`signaling: ${err instanceof Error ? err.message : String(err)}`),
      );
  };
  socket.onclose = (e) => {
    work = work.then(() => end(v, 'connection.closed', String(e.code)));
  };
}
