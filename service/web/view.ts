// The view page: asks the service for a session with one computer, answers the computer's
// offer, shows its screen and drives it: keyboard, mouse and wheel, the clipboard both ways,
// and the computer's own cursor drawn over the picture. Its toolbar scales the picture, asks
// for a desktop matched to the window, chooses the quality, shows statistics, goes full screen
// and disconnects; when a session ends, the page says why.
//
// window.tovrinViewer lets tests and the browser driver look in and act. What it knows:
//   state, sessionID, ended, channels (labels), presented, quality (the last "quality.status")
//   stats(), requestKeyFrameCount(), pixel(x, y)   the video as this browser decoded it
//   received(type)   the messages of that type from the computer, oldest first (the last 100
//                    of each of the first 64 types)
//   input            {lastSeq, heldKeys, heldButtons, accessibility, ackDelay}
//   cursor           {id, x, y, visible, drawn, localHidden}: the computer's cursor as drawn
//   clipboard        {text, offered}: the computer's clipboard as last offered to this browser,
//                    offered "written" (into the browser's clipboard) or "shown" (in the panel)
// What it does, through the same code as a person's input:
//   pointer(kind, x, y, button = 0)  a pointer event ("move", "down", "up") at picture fractions
//                    x, y (0..1) dispatched on the video; answers the pointer seq sent, or null
//   key(code, down, {ctrl, alt, shift, meta})  a keydown or keyup with that KeyboardEvent.code on
//                    the screen; a paste shortcut waits for a paste event, at most 250 ms.
//                    Blurring the screen (or the window, or hiding the page) sends "release-all"
//                    when a key or button this page pressed is still down
//   wheel(deltaX, deltaY, deltaMode = 0)  a wheel event over the middle of the picture
//   paste(text)      a paste event on the screen, as a browser sends one for Ctrl+V
//   pictureToClient(x, y)  the page point of picture fractions, for the driver's real mouse
//   send(label, object)  object as JSON on the data channel of that label (a string as it is,
//                    a Uint8Array as a binary message); false when not open or refused
//   setQuality(mode, visible = true)  a "quality.set" wish, as the quality menu sends it;
//   setFit("Fit" | "Fill" | "100%"), setMatched(on), setStats(on)  the toolbar's switches;
//   stop()  Disconnect
// and what the toolbar shows: view {fit, matched, quality, matchedUnavailable, banner},
// capture (the last "capture.status"), measurement (the last "measurement.status").
//   files            transfers(): each transfer's {id, direction, name, size, done, phase, text,
//                    path}; sendFiles(files), pick(), cancel(id?) as the buttons do them;
//                    useText(true) makes this page ask for text chunks from the next session
import { sessionEndTypes as endTypes } from '../src/session_types.js';
import {
  isFitMode,
  pictureLayout,
  screenOf,
  startSurface,
  viewportFields,
  type FitMode,
  type Size,
} from './layout.js';
import { BarHider, QualityMenu, StatsOverlay } from './toolbar.js';
import {
  capabilities,
  clipboardMessage,
  contentBox,
  cursorPlacement,
  cursorPosition,
  cursorShape,
  endText,
  endTitle,
  fromPicture,
  isPasteShortcut,
  keyMessage,
  noModifiers,
  pointerMessage,
  scrollMessage,
  sentButton,
  toPicture,
  wheelPixels,
  type Box,
  type CursorShape,
  type Message,
  type Modifiers,
  type PointerKind,
} from './control.js';
import { createFiles } from './files.js';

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

type State = 'connecting' | 'live' | 'recovering' | 'paused' | 'ended';

const controlLabel = 'ma.control.v1';
const pointerLabel = 'ma.pointer.v1';
const cursorLabel = 'ma.cursor.v1';
const filesLabel = 'ma.files.v1';
const keptPerType = 100;
const keptTypes = 64;
const pasteWait = 250; // ms a paste shortcut waits for the browser's paste event

function element<T extends HTMLElement>(id: string): T {
  return document.getElementById(id) as T;
}

const stage = element<HTMLElement>('stage');
const video = element<HTMLVideoElement>('screen');
const cursorImage = element<HTMLImageElement>('cursor');
const statusLine = element<HTMLElement>('status');
const notice = element<HTMLElement>('notice');
const noticeTitle = element<HTMLElement>('notice-title');
const noticeText = element<HTMLElement>('notice-text');
const noticeDetail = element<HTMLElement>('notice-detail');
const reconnectButton = element<HTMLButtonElement>('reconnect');
const inputOff = element<HTMLElement>('input-off');
const getClipboardButton = element<HTMLButtonElement>('get-clipboard');
const fullscreenButton = element<HTMLButtonElement>('fullscreen');
const fullscreenLabel = element<HTMLElement>('fullscreen-label');
const tools = element<HTMLElement>('tools');
const fitButtons = [...document.querySelectorAll<HTMLButtonElement>('#fit [data-fit]')];
const matchSwitch = element<HTMLButtonElement>('match');
const statsButton = element<HTMLButtonElement>('stats');
const banner = element<HTMLElement>('banner');
const bannerText = element<HTMLElement>('banner-text');
const bannerClose = element<HTMLButtonElement>('banner-close');
const disconnectButton = element<HTMLButtonElement>('disconnect');
const clipboardPanel = element<HTMLElement>('clipboard');
const clipboardText = element<HTMLTextAreaElement>('clipboard-text');
const clipboardCopy = element<HTMLButtonElement>('clipboard-copy');
const clipboardClose = element<HTMLButtonElement>('clipboard-close');
const toastBox = element<HTMLElement>('toast');
const deviceID = new URLSearchParams(location.search).get('device') ?? '';
const files = createFiles({
  stage,
  toolbar: element<HTMLElement>('toolbar-slot'),
  before: null,
  channel: () => channels.get(filesLabel),
  hostTakesBinary: () => viewer.hostCapabilities?.binaryFile === true,
  toast,
});

let socket: WebSocket | undefined;
let iceServers: RTCIceServer[] = [];
let pc: RTCPeerConnection | undefined;
// Candidates that came before the offer they belong to was applied.
const queued: RTCIceCandidateInit[] = [];
// The computer's channels by label, kept so they stay open while the page lives.
const channels = new Map<string, RTCDataChannel>();
const receivedByType = new Map<string, Message[]>();
let watchingFrames = false;
let canvas: HTMLCanvasElement | undefined;

// Input state: the last pointer seq sent, and what this page pressed and has not released.
let nextSeq = 0;
const heldKeys = new Set<string>();
const heldButtons = new Set<number>();
// A paste shortcut's key, held back until the pasted text has gone ahead of it.
let pendingPaste: { code: string; mods: Modifiers; timer: number } | undefined;

// The computer's cursor: its image, its last position, and whether this page's own pointer is
// over the picture and drives it.
let shape: CursorShape | undefined;
let remote = { x: 0.5, y: 0.5, visible: false, known: false };
let local: { x: number; y: number } | undefined;
let screenSize: Size | null = null; // of the computer, from "capture.status"; null until known
let wasLive = false;

// The toolbar's choices, kept in this browser for the next session.
interface Prefs {
  fit: FitMode;
  matched: boolean;
  quality: string;
  stats: boolean;
}
const prefsKey = 'tovrin.view';
const qualityModes = ['auto', 'balanced', 'text', 'motion', 'safe'];

function loadPrefs(): Prefs {
  let saved: Record<string, unknown> = {};
  try {
    const v: unknown = JSON.parse(localStorage.getItem(prefsKey) ?? '{}');
    if (v && typeof v === 'object' && !Array.isArray(v)) saved = v as Record<string, unknown>;
  } catch {
    // unreadable: the defaults
  }
  return {
    fit: isFitMode(saved.fit) ? saved.fit : 'Fit',
    matched: saved.matched === true,
    quality:
      typeof saved.quality === 'string' && qualityModes.includes(saved.quality)
        ? saved.quality
        : 'auto',
    stats: saved.stats === true,
  };
}

const prefs = loadPrefs();

function savePrefs(): void {
  try {
    localStorage.setItem(prefsKey, JSON.stringify(prefs));
  } catch {
    // storage refused: the choice holds for this page only
  }
}

const viewer = {
  state: 'connecting' as State,
  sessionID: '',
  ended: null as Ended | null,
  channels: [] as string[],
  presented: { count: 0, presentationTime: 0, wallClock: 0, width: 0, height: 0 } as Presented,
  stats,
  pixel,
  stop,
  requestKeyFrameCount,
  quality: null as Message | null,
  setQuality,
  setFit,
  setMatched,
  setStats,
  view: {
    fit: prefs.fit,
    matched: prefs.matched,
    quality: prefs.quality,
    matchedUnavailable: '',
    banner: '',
  },
  capture: null as Message | null,
  measurement: null as Message | null,
  hostCapabilities: null as Message | null,
  input: {
    lastSeq: -1,
    heldKeys: [] as string[],
    heldButtons: [] as number[],
    accessibility: null as boolean | null,
    ackDelay: null as number | null, // ms from a pointer message to its "input-ack"
  },
  cursor: { id: '', x: 0, y: 0, visible: false, drawn: false, localHidden: false },
  clipboard: { text: '', offered: '' as '' | 'written' | 'shown' },
  received,
  send: sendOn,
  pointer,
  key,
  wheel,
  paste,
  pictureToClient,
  files,
};
(window as unknown as { tovrinViewer: typeof viewer }).tovrinViewer = viewer;

// ---- Page state

const shortStatus: Record<State, string> = {
  connecting: 'Connecting',
  live: 'Connected',
  recovering: 'Reconnecting',
  paused: 'Paused',
  ended: 'Disconnected',
};

function setState(state: State, text = '', detail = '', title = ''): void {
  viewer.state = state;
  if (state === 'live') wasLive = true;
  statusLine.dataset.state = state;
  statusLine.textContent = shortStatus[state];
  notice.hidden = state === 'live';
  notice.dataset.state = state;
  noticeTitle.textContent = title;
  if (text) noticeText.textContent = text;
  noticeDetail.textContent = detail;
  reconnectButton.hidden = state !== 'ended' && state !== 'paused';
  tools.hidden = state === 'ended';
  for (const b of [getClipboardButton, fullscreenButton, disconnectButton])
    b.hidden = state === 'ended';
  files.setEnded(state === 'ended');
  getClipboardButton.disabled = !isOpen(controlLabel);
  if (state === 'ended') {
    stage.classList.remove('remote-cursor');
    cursorImage.hidden = true;
    qualityMenu.close(false);
    showStats(false);
    hideBanner();
    if (document.fullscreenElement) void document.exitFullscreen().catch(() => {});
  }
  barHider.reveal();
}

// Only text before the session is live: once it is, the overlay is hidden.
function setProgress(text: string): void {
  if (viewer.state === 'connecting' || viewer.state === 'recovering') setState(viewer.state, text);
}

let toastTimer = 0;
function toast(text: string): void {
  toastBox.textContent = text;
  toastBox.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = window.setTimeout(() => (toastBox.hidden = true), 2500);
}

function end(type: string, reason: string): void {
  if (viewer.ended) return;
  viewer.ended = { type, reason };
  releaseLocal();
  pc?.close();
  // The reason code of a failure helps whoever looks into it; the other ends say it all.
  const failed = type === 'session.failed' || type === 'session.expired';
  setState('ended', endText(type, reason), failed ? reason : '', endTitle(type, wasLive));
}

function text(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

// ---- Signaling

function signal(m: Message): void {
  if (socket?.readyState === WebSocket.OPEN) socket.send(JSON.stringify(m));
}

function connection(): RTCPeerConnection {
  const c = new RTCPeerConnection({
    iceServers,
    iceTransportPolicy: 'relay',
    bundlePolicy: 'max-bundle',
  });
  c.onicecandidate = (e) => {
    // null and '' only mark the end of gathering; the host does not need them.
    if (!e.candidate?.candidate) return;
    signal({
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
  c.ondatachannel = (e) => adopt(e.channel);
  c.onconnectionstatechange = () => {
    if (viewer.state === 'ended') return;
    if (c.connectionState === 'connected') {
      setState('live');
      if (document.activeElement === document.body || document.activeElement === null)
        stage.focus({ preventScroll: true });
    } else if (c.connectionState === 'disconnected' || c.connectionState === 'failed') {
      releaseLocal();
      setState('recovering', 'The connection was interrupted. Waiting for the computer…');
    }
  };
  return c;
}

function watchFrames(): void {
  if (watchingFrames) return;
  watchingFrames = true;
  const onFrame = (_now: number, meta: VideoFrameCallbackMetadata) => {
    const extra = meta as VideoFrameCallbackMetadata & {
      rtpTimestamp?: number;
      receiveTime?: number;
      captureTime?: number;
    };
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
  signal({ type: 'answer', sdp: pc.localDescription?.sdp ?? '' });
  setProgress(m.restart === true ? 'Reconnecting to the computer…' : 'Connecting to the computer…');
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
  if (!pc?.remoteDescription) queued.push(init);
  else await addCandidate(pc, init);
}

async function handle(m: Message): Promise<void> {
  const type = text(m.type);
  const id = text(m.sessionID);
  if (id !== '' && viewer.sessionID !== '' && id !== viewer.sessionID) return;
  if (id !== '' && viewer.sessionID === '') viewer.sessionID = id;
  if (endTypes.has(type)) return end(type, text(m.reason));
  switch (type) {
    case 'session.ice':
      iceServers = Array.isArray(m.iceServers) ? (m.iceServers as RTCIceServer[]) : [];
      setProgress('Waiting for the computer…');
      return;
    case 'offer':
      return onOffer(m);
    case 'ice-candidate':
      return onCandidate(m);
    case 'session.started':
      setProgress('Connecting to the computer…');
      return;
    case 'session.recovering':
      if (viewer.state === 'ended') return;
      releaseLocal();
      setState('recovering', 'The connection was interrupted. Reconnecting…', text(m.reason));
      return;
    case 'access.state':
      if (m.paused === true && viewer.state !== 'ended') {
        setState(
          'paused',
          'Remote access is paused on this computer. It shares nothing until someone there resumes it.',
          '',
          'Remote access is paused',
        );
      }
      return;
  }
}

// ---- Data channels

function isOpen(label: string): boolean {
  return channels.get(label)?.readyState === 'open';
}

// Sends m as JSON on the channel of that label; false when it is not open or refuses it.
function sendOn(label: string, m: unknown): boolean {
  const channel = channels.get(label);
  if (channel?.readyState !== 'open') return false;
  try {
    if (typeof m === 'string') channel.send(m);
    else if (m instanceof Uint8Array)
      channel.send(new Uint8Array(m)); // binary, for tests
    else channel.send(JSON.stringify(m));
    return true;
  } catch (e) {
    console.warn(`send on ${label}: ${e instanceof Error ? e.message : String(e)}`);
    return false;
  }
}

function control(m: Message): boolean {
  return sendOn(controlLabel, m);
}

function adopt(channel: RTCDataChannel): void {
  channels.set(channel.label, channel);
  viewer.channels.push(channel.label);
  channel.binaryType = 'arraybuffer';
  console.log(`data channel ${channel.label}`);
  let opened = false;
  const onOpen = () => {
    if (opened) return;
    opened = true;
    if (channel.label === controlLabel) controlOpened();
    if (channel.label === filesLabel) files.opened();
  };
  channel.onopen = onOpen;
  channel.onclose = () => {
    if (channel.label === controlLabel) getClipboardButton.disabled = true;
    if (channel.label === cursorLabel) remote.known = false;
    if (channel.label === filesLabel) files.closed();
    drawCursor();
  };
  channel.onmessage = (e) => {
    if (channel.label === filesLabel && e.data instanceof ArrayBuffer)
      return files.onBinary(e.data);
    const data =
      typeof e.data === 'string'
        ? e.data
        : e.data instanceof ArrayBuffer
          ? new TextDecoder().decode(e.data)
          : '';
    let m: unknown;
    try {
      m = JSON.parse(data);
    } catch {
      return; // not JSON: nothing this page reads
    }
    if (m !== null && typeof m === 'object' && !Array.isArray(m)) onChannelMessage(m as Message);
  };
  if (channel.readyState === 'open') onOpen();
}

function controlOpened(): void {
  control({ ...capabilities, binaryFile: files.takesBinary() });
  if (document.hidden) control({ type: 'viewer.state', visible: false });
  sendView(true);
  getClipboardButton.disabled = false;
  if (prefs.stats) statsOverlay.poll();
}

function received(type: string): Message[] {
  return [...(receivedByType.get(type) ?? [])];
}

function onChannelMessage(m: Message): void {
  const type = text(m.type);
  const kept = receivedByType.get(type) ?? [];
  if (kept.length > 0 || receivedByType.size < keptTypes) {
    kept.push(m);
    if (kept.length > keptPerType) kept.shift();
    receivedByType.set(type, kept);
  }
  if (type.startsWith('file-')) return files.onMessage(m);
  switch (type) {
    case 'quality.status':
      viewer.quality = m;
      qualityMenu.report(m);
      renderStats();
      return;
    case 'capabilities':
      viewer.hostCapabilities = m;
      if (m.matchedDisplay === false) matchedUnavailable('unsupported');
      return;
    case 'measurement.status':
      viewer.measurement = m;
      renderStats();
      return;
    case 'input-status':
      if (typeof m.accessibility === 'boolean') setAccessibility(m.accessibility);
      return;
    case 'input-ack':
      if (typeof m.clientTime === 'number')
        viewer.input.ackDelay = performance.now() - m.clientTime;
      return;
    case 'capture.status':
      onCaptureStatus(m);
      return;
    case 'cursor': {
      const p = cursorPosition(m);
      // While this page's pointer drives the cursor, a position from before the computer saw
      // its last move is older than the one drawn.
      if (!p || (drivenLocally() && p.seq < viewer.input.lastSeq)) return;
      remote = { x: p.x, y: p.y, visible: p.visible, known: true };
      drawCursor();
      return;
    }
    case 'cursor.shape': {
      const s = cursorShape(m);
      if (!s) return;
      shape = s;
      cursorImage.src = s.image;
      viewer.cursor.id = s.id;
      drawCursor();
      return;
    }
    case 'clipboard-changed':
    case 'clipboard-response':
      if (typeof m.text === 'string') void offerClipboard(m.text);
      else if (typeof m.error === 'string') toast(m.error);
      return;
  }
}

function setAccessibility(allowed: boolean): void {
  viewer.input.accessibility = allowed;
  inputOff.hidden = allowed;
  drawCursor();
}

// ---- The computer's cursor

function pictureBox(): Box | null {
  const r = video.getBoundingClientRect();
  return contentBox(
    { left: r.left, top: r.top, width: r.width, height: r.height },
    video.videoWidth,
    video.videoHeight,
  );
}

// This page's pointer is over the picture and the computer takes its input: the cursor is
// drawn where the pointer is, without waiting for the computer to say so.
function drivenLocally(): boolean {
  return local !== undefined && viewer.input.accessibility !== false;
}

function drawCursor(): void {
  const box = pictureBox();
  const at = drivenLocally() ? { ...local!, visible: true } : remote.known ? remote : undefined;
  const drawn = !!(box && shape && at?.visible && viewer.state !== 'ended');
  const localHidden = drawn && drivenLocally();
  stage.classList.toggle('remote-cursor', localHidden);
  cursorImage.hidden = !drawn;
  viewer.cursor = {
    id: shape?.id ?? '',
    x: at?.x ?? 0,
    y: at?.y ?? 0,
    visible: at?.visible ?? false,
    drawn,
    localHidden,
  };
  if (!drawn) return;
  const place = cursorPlacement(box!, at!.x, at!.y, shape!, screenSize?.width ?? video.videoWidth);
  const s = stage.getBoundingClientRect();
  cursorImage.style.width = `${place.width}px`;
  cursorImage.style.height = `${place.height}px`;
  // The image lives in the stage's scrolled content (100% scrolls a large picture).
  const left = place.left - s.left - stage.clientLeft + stage.scrollLeft;
  const top = place.top - s.top - stage.clientTop + stage.scrollTop;
  cursorImage.style.transform = `translate(${left}px, ${top}px)`;
}

// ---- Input

function modifiersOf(e: KeyboardEvent | MouseEvent): Modifiers {
  return { ctrl: e.ctrlKey, alt: e.altKey, shift: e.shiftKey, meta: e.metaKey };
}

function syncInput(): void {
  viewer.input.heldKeys = [...heldKeys];
  viewer.input.heldButtons = [...heldButtons];
}

function sendKey(code: string, down: boolean, mods: Modifiers): void {
  if (down) heldKeys.add(code);
  else heldKeys.delete(code);
  syncInput();
  control(keyMessage(code, down, mods));
}

function onKey(e: KeyboardEvent, down: boolean): void {
  if (viewer.state !== 'live' || e.isComposing || e.code === '') return;
  const mods = modifiersOf(e);
  if (down && isPasteShortcut(e.code, mods) && isOpen(controlLabel)) {
    // The browser's paste event carries the text; the key follows it (see onPaste).
    flushPaste();
    pendingPaste = { code: e.code, mods, timer: window.setTimeout(flushPaste, pasteWait) };
    return;
  }
  e.preventDefault();
  if (!down && pendingPaste?.code === e.code) flushPaste();
  sendKey(e.code, down, mods);
}

function flushPaste(): void {
  const p = pendingPaste;
  if (!p) return;
  pendingPaste = undefined;
  clearTimeout(p.timer);
  sendKey(p.code, true, p.mods);
}

function onPaste(e: ClipboardEvent): void {
  if (document.activeElement !== stage || viewer.state !== 'live') return;
  e.preventDefault();
  const pasted = e.clipboardData?.getData('text/plain') ?? '';
  if (pasted !== '') {
    const m = clipboardMessage(pasted, pc?.sctp?.maxMessageSize ?? 0);
    if ('error' in m) toast(m.error);
    else sendOn(controlLabel, m.data);
  }
  flushPaste();
}

// What this page pressed on the computer is released there: the page no longer sees the
// keys and buttons come up.
function releaseAll(): void {
  flushPaste();
  if (heldKeys.size === 0 && heldButtons.size === 0) return;
  heldKeys.clear();
  heldButtons.clear();
  syncInput();
  control({ type: 'release-all' });
}

// The same when the connection is gone: the computer releases by itself then.
function releaseLocal(): void {
  if (pendingPaste) clearTimeout(pendingPaste.timer);
  pendingPaste = undefined;
  heldKeys.clear();
  heldButtons.clear();
  local = undefined;
  syncInput();
}

function sendPointer(kind: PointerKind, x: number, y: number, button: number): number {
  const seq = nextSeq++;
  viewer.input.lastSeq = seq;
  const m = pointerMessage(seq, kind, x, y, button, performance.now());
  if (!sendOn(pointerLabel, m)) control(m);
  return seq;
}

// Browser buttons with their bit in PointerEvent.buttons.
const buttonBits: [number, number][] = [
  [0, 1],
  [1, 4],
  [2, 2],
];

// One pointer event over the screen: a move while on the picture (or while a button this page
// pressed is held, clamped to the picture's edge), then the button changes it carries. A
// button goes down only on the picture; it comes up wherever the pointer is.
function onPointer(e: PointerEvent): number | null {
  if (e.type === 'pointerdown') {
    stage.focus({ preventScroll: true });
    e.preventDefault(); // no text selection, no middle-button scrolling
  }
  const box = pictureBox();
  if (viewer.state !== 'live' || !box) return null;
  const p = toPicture(box, e.clientX, e.clientY);
  const mouseLike = e.pointerType !== 'touch';
  local = p.inside && mouseLike && e.type !== 'pointerleave' ? { x: p.x, y: p.y } : undefined;
  let seq: number | null = null;
  if (e.type === 'pointermove' && (p.inside || heldButtons.size > 0))
    seq = sendPointer('move', p.x, p.y, 0);
  for (const [button, bit] of buttonBits) {
    const down = (e.buttons & bit) !== 0;
    if (down && !heldButtons.has(button) && e.button === button && p.inside && sentButton(button)) {
      heldButtons.add(button);
      seq = sendPointer('down', p.x, p.y, button);
      if (e.type === 'pointerdown') capturePointer(e.pointerId);
    } else if (!down && heldButtons.has(button)) {
      heldButtons.delete(button);
      seq = sendPointer('up', p.x, p.y, button);
    }
  }
  syncInput();
  drawCursor();
  return seq;
}

function capturePointer(id: number): void {
  try {
    stage.setPointerCapture(id);
  } catch {
    // a pointer the browser does not know (a scripted event): nothing to capture
  }
}

function onPointerCancel(): void {
  const box = pictureBox();
  for (const button of [...heldButtons]) {
    heldButtons.delete(button);
    const at = local ?? { x: 0.5, y: 0.5 };
    if (box) sendPointer('up', at.x, at.y, button);
  }
  syncInput();
}

function onWheel(e: WheelEvent): void {
  if (viewer.state !== 'live') return;
  e.preventDefault();
  const box = pictureBox();
  if (!box || !toPicture(box, e.clientX, e.clientY).inside) return;
  const dx = wheelPixels(e.deltaX, e.deltaMode, box.width);
  const dy = wheelPixels(e.deltaY, e.deltaMode, box.height);
  if (dx !== 0 || dy !== 0) control(scrollMessage(dx, dy));
}

// ---- Clipboard from the computer

async function offerClipboard(copied: string): Promise<void> {
  viewer.clipboard = { text: copied, offered: '' };
  try {
    if (!navigator.clipboard) throw new Error('no clipboard access');
    await navigator.clipboard.writeText(copied);
    viewer.clipboard = { text: copied, offered: 'written' };
    clipboardPanel.hidden = true;
    toast('Copied from the computer.');
  } catch {
    // The browser refused (no focus, no permission): the text waits in the panel for a click.
    clipboardText.value = copied;
    clipboardPanel.hidden = false;
    viewer.clipboard = { text: copied, offered: 'shown' };
  }
}

async function copyFromPanel(): Promise<void> {
  try {
    if (!navigator.clipboard) throw new Error('no clipboard access');
    await navigator.clipboard.writeText(clipboardText.value);
  } catch {
    clipboardText.select();
    if (!document.execCommand('copy')) {
      toast('This browser does not allow copying here. Select the text and copy it yourself.');
      return;
    }
  }
  clipboardPanel.hidden = true;
  toast('Copied.');
  stage.focus({ preventScroll: true });
}

// ---- Helpers for tests and the driver, through the same handlers as real input

function pictureToClient(x: number, y: number): { clientX: number; clientY: number } | null {
  const box = pictureBox();
  return box ? fromPicture(box, x, y) : null;
}

function pointer(kind: PointerKind, x: number, y: number, button = 0): number | null {
  const at = pictureToClient(x, y);
  if (!at) return null;
  let buttons = 0;
  for (const [b, bit] of buttonBits) if (heldButtons.has(b)) buttons |= bit;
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
  let seq: number | null = null;
  const before = viewer.input.lastSeq;
  video.dispatchEvent(e);
  if (viewer.input.lastSeq !== before) seq = viewer.input.lastSeq;
  return seq;
}

function key(code: string, down: boolean, mods: Partial<Modifiers> = {}): void {
  const m = { ...noModifiers, ...mods };
  stage.dispatchEvent(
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

function wheel(deltaX: number, deltaY: number, deltaMode = 0): void {
  const at = pictureToClient(0.5, 0.5);
  if (!at) return;
  video.dispatchEvent(
    new WheelEvent('wheel', { ...at, deltaX, deltaY, deltaMode, bubbles: true, cancelable: true }),
  );
}

function paste(pasted: string): void {
  const data = new DataTransfer();
  data.setData('text/plain', pasted);
  stage.dispatchEvent(
    new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }),
  );
}

// ---- The video as received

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
  if (!(x >= 0 && y >= 0 && x < w && y < h))
    throw new RangeError(`(${x}, ${y}) is outside ${w} x ${h}`);
  canvas ??= document.createElement('canvas');
  canvas.width = w;
  canvas.height = h;
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  if (!ctx) throw new Error('no 2d canvas');
  ctx.drawImage(video, 0, 0, w, h);
  const d = ctx.getImageData(Math.floor(x), Math.floor(y), 1, 1).data;
  return [d[0]!, d[1]!, d[2]!];
}

// A quality wish, as the quality menu sends it; false while the control channel is not open.
function setQuality(mode: string, visible = true): boolean {
  const known = qualityModes.includes(mode.toLowerCase());
  if (known) {
    prefs.quality = mode.toLowerCase();
    viewer.view.quality = prefs.quality;
    savePrefs();
    qualityMenu.show(prefs.quality);
  }
  // Words of the computer's own (any case, any other word) go as they are.
  return control({
    type: 'quality.set',
    mode: known ? prefs.quality : mode,
    visible,
    ...viewFields(),
  });
}

function stop(): void {
  if (viewer.state === 'ended') return;
  releaseAll();
  signal({ type: 'session.viewerStopped' });
  end('session.viewerStopped', 'stopped');
}

// The whole page, so the toolbar, notices and panels stay at hand. Where the browser can, the
// keyboard is locked too, so that shortcuts such as Alt+Tab reach the computer.
async function toggleFullscreen(): Promise<void> {
  if (document.fullscreenElement) return document.exitFullscreen().catch(() => {});
  try {
    await document.documentElement.requestFullscreen();
  } catch {
    return toast('This browser did not allow full screen.');
  }
  stage.focus({ preventScroll: true });
  const keyboard = (navigator as Navigator & { keyboard?: { lock?: () => Promise<void> } })
    .keyboard;
  let locked = false;
  try {
    if (keyboard?.lock) {
      await keyboard.lock();
      locked = true;
    }
  } catch {
    // not offered here: the browser keeps its shortcuts
  }
  toast(
    locked
      ? 'Full screen: shortcuts go to the computer. Hold Esc to leave.'
      : 'Full screen. Press Esc to leave.',
  );
}

function onFullscreenChange(): void {
  const full = document.fullscreenElement !== null;
  fullscreenLabel.textContent = full ? 'Exit full screen' : 'Full screen';
  fullscreenButton.title = full ? 'Exit full screen' : 'Full screen';
  fullscreenButton.setAttribute('aria-pressed', String(full));
  if (!full) (navigator as Navigator & { keyboard?: { unlock?: () => void } }).keyboard?.unlock?.();
  setImmersive();
}

// ---- Where the picture goes

function stageSize(): Size {
  return { width: stage.clientWidth, height: stage.clientHeight };
}

// The computer's screen, or the video's size while the computer has not said.
function pictureSize(): Size | null {
  if (screenSize) return screenSize;
  return video.videoWidth > 0 && video.videoHeight > 0
    ? { width: video.videoWidth, height: video.videoHeight }
    : null;
}

function layoutPicture(): void {
  const layout = pictureLayout(stageSize(), pictureSize(), prefs.fit, devicePixelRatio);
  stage.classList.toggle('scrolls', layout?.scrolls === true);
  const st = video.style;
  if (!layout) {
    st.left = st.top = '0';
    st.width = st.height = '100%';
  } else {
    st.left = `${layout.box.left}px`;
    st.top = `${layout.box.top}px`;
    st.width = `${layout.box.width}px`;
    st.height = `${layout.box.height}px`;
  }
  drawCursor();
}

function viewFields(): Message {
  return viewportFields(stageSize(), devicePixelRatio, prefs.fit, pictureSize(), matchWanted());
}

// The matched desktop is asked for while the switch is on and the computer can do it.
function matchWanted(): boolean {
  return prefs.matched && viewer.view.matchedUnavailable !== 'unsupported';
}

// Tells the computer where the picture is shown now: after a change of the window, the
// scaling or the matched desktop. Unchanged fields are not sent again unless forced.
let lastView = '';
let viewTimer = 0;
function sendView(force = false): void {
  clearTimeout(viewTimer);
  viewTimer = 0;
  const fields = viewFields();
  const key = JSON.stringify(fields);
  if (!force && key === lastView) return;
  if (control({ type: 'quality.set', mode: prefs.quality, visible: !document.hidden, ...fields }))
    lastView = key;
}

// Window resizes come in bursts; the computer waits for the end of one too.
function viewChanged(): void {
  layoutPicture();
  clearTimeout(viewTimer);
  viewTimer = window.setTimeout(() => sendView(), 200);
}

function setFit(fit: string): boolean {
  if (!isFitMode(fit)) return false;
  prefs.fit = fit;
  viewer.view.fit = fit;
  savePrefs();
  for (const b of fitButtons) b.setAttribute('aria-checked', String(b.dataset.fit === fit));
  layoutPicture();
  sendView();
  return true;
}

function setImmersive(): void {
  const immersive = document.fullscreenElement !== null || matchWanted();
  if (document.body.classList.contains('immersive') === immersive) return;
  document.body.classList.toggle('immersive', immersive);
  barHider.reveal();
  viewChanged();
}

function setMatched(on: boolean): void {
  prefs.matched = on;
  viewer.view.matched = on;
  savePrefs();
  matchSwitch.setAttribute('aria-checked', String(matchWanted()));
  if (viewer.view.matchedUnavailable === 'failed') viewer.view.matchedUnavailable = '';
  if (!on) hideBanner();
  else if (viewer.view.matchedUnavailable === 'unsupported') matchedUnavailable('unsupported');
  setImmersive();
  sendView(true);
}

const unavailableTexts: Record<string, string> = {
  unsupported: "This computer's display can't be resized, so it is shown at its own size.",
  failed:
    "Tovrin couldn't resize this computer's display. Turn Match this window off and on to try again.",
};

function matchedUnavailable(why: string): void {
  const text = unavailableTexts[why];
  if (!text) return;
  viewer.view.matchedUnavailable = why;
  if (why === 'unsupported') {
    // The switch stays at hand: a click on it says why it does nothing here.
    matchSwitch.title = "This computer's display can't be resized";
    matchSwitch.setAttribute('aria-checked', 'false');
    setImmersive();
  }
  if (prefs.matched) showBanner(text);
}

function onCaptureStatus(m: Message): void {
  viewer.capture = m;
  const size = screenOf(m);
  if (size && (size.width !== screenSize?.width || size.height !== screenSize?.height)) {
    screenSize = size;
    layoutPicture();
    // Fill and 100% ask for the pixels of the new screen's box.
    if (prefs.fit !== 'Fit') sendView();
  }
  const why = typeof m.matchedDisplayUnavailable === 'string' ? m.matchedDisplayUnavailable : '';
  if (why !== '') matchedUnavailable(why);
  else if (m.displayMode === 'matched' && viewer.view.matchedUnavailable === 'failed') {
    viewer.view.matchedUnavailable = '';
    hideBanner();
  }
  drawCursor();
  renderStats();
}

function showBanner(text: string): void {
  viewer.view.banner = text;
  bannerText.textContent = text;
  banner.hidden = false;
}

function hideBanner(): void {
  viewer.view.banner = '';
  banner.hidden = true;
}

// ---- The toolbar's own pieces

const qualityMenu = new QualityMenu(
  (mode, byMouse) => {
    setQuality(mode, !document.hidden);
    if (byMouse && viewer.state === 'live') stage.focus({ preventScroll: true });
  },
  () => barHider.soon(),
);

const statsOverlay = new StatsOverlay({
  report: async () => (pc ? ([...(await pc.getStats()).values()] as Message[]) : null),
  ask: () => void control({ type: 'measurement.request' }),
  host: () => [viewer.quality, viewer.capture, viewer.measurement],
});

const barHider = new BarHider(
  () => viewer.state === 'live',
  () => qualityMenu.isOpen,
);

function setStats(on: boolean): void {
  prefs.stats = on;
  savePrefs();
  showStats(on);
}

function showStats(on: boolean): void {
  statsOverlay.show(on && viewer.state !== 'ended');
}

function renderStats(): void {
  statsOverlay.render();
}

function listen(): void {
  stage.addEventListener('keydown', (e) => onKey(e, true));
  stage.addEventListener('keyup', (e) => onKey(e, false));
  stage.addEventListener('blur', releaseAll);
  window.addEventListener('blur', releaseAll);
  document.addEventListener('paste', onPaste);
  for (const type of ['pointerdown', 'pointermove', 'pointerup', 'pointerleave']) {
    stage.addEventListener(type, (e) => onPointer(e as PointerEvent));
  }
  stage.addEventListener('pointercancel', onPointerCancel);
  stage.addEventListener('wheel', onWheel, { passive: false });
  stage.addEventListener('contextmenu', (e) => e.preventDefault());
  document.addEventListener('visibilitychange', () => {
    if (document.hidden) releaseAll();
    control({ type: 'viewer.state', visible: !document.hidden });
  });
  video.addEventListener('resize', layoutPicture);
  new ResizeObserver(viewChanged).observe(stage);
  stage.addEventListener('scroll', drawCursor);
  getClipboardButton.addEventListener('click', () => {
    if (control({ type: 'clipboard-request' })) toast('Asking the computer for its clipboard…');
  });
  clipboardCopy.addEventListener('click', () => void copyFromPanel());
  clipboardClose.addEventListener('click', () => {
    clipboardPanel.hidden = true;
    stage.focus({ preventScroll: true });
  });
  fullscreenButton.addEventListener('click', () => void toggleFullscreen());
  document.addEventListener('fullscreenchange', onFullscreenChange);
  disconnectButton.addEventListener('click', stop);
  // A click with the mouse hands the keyboard back to the computer; keyboard users stay put.
  const thenStage = (e: MouseEvent) => {
    if (e.detail > 0 && viewer.state === 'live') stage.focus({ preventScroll: true });
  };
  for (const b of fitButtons) {
    b.addEventListener('click', (e) => {
      setFit(b.dataset.fit ?? 'Fit');
      thenStage(e);
    });
  }
  document.getElementById('fit')?.addEventListener('keydown', (e) => {
    const at = fitButtons.findIndex((b) => b.dataset.fit === prefs.fit);
    const step =
      e.key === 'ArrowRight' || e.key === 'ArrowDown'
        ? 1
        : e.key === 'ArrowLeft' || e.key === 'ArrowUp'
          ? -1
          : 0;
    if (step === 0) return;
    e.preventDefault();
    const next = fitButtons[(at + step + fitButtons.length) % fitButtons.length]!;
    setFit(next.dataset.fit ?? 'Fit');
    next.focus();
  });
  matchSwitch.addEventListener('click', (e) => {
    if (viewer.view.matchedUnavailable === 'unsupported') showBanner(unavailableTexts.unsupported!);
    else setMatched(!prefs.matched);
    thenStage(e);
  });
  statsButton.addEventListener('click', (e) => {
    setStats(!statsOverlay.shown);
    thenStage(e);
  });
  bannerClose.addEventListener('click', hideBanner);
  reconnectButton.addEventListener('click', () => location.reload());
}

function start(): void {
  listen();
  for (const b of fitButtons) b.setAttribute('aria-checked', String(b.dataset.fit === prefs.fit));
  matchSwitch.setAttribute('aria-checked', String(prefs.matched));
  qualityMenu.show(prefs.quality);
  setImmersive();
  setState('connecting', 'Connecting to Tovrin…');
  showStats(prefs.stats);
  if (deviceID === '') return end('session.failed', 'no-device');
  const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
  socket = new WebSocket(
    `${scheme}://${location.host}/api/devices/${encodeURIComponent(deviceID)}/socket?role=viewer`,
  );
  // Messages are handled one after the other: an answer must be sent before later candidates apply.
  let work = Promise.resolve();
  socket.onopen = () => {
    setProgress('Asking the computer to share its screen…');
    signal({
      type: 'session.start',
      surface: startSurface(stageSize(), devicePixelRatio, prefs.fit, prefs.matched),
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
      .catch((err: unknown) =>
        console.error(`signaling: ${err instanceof Error ? err.message : String(err)}`),
      );
  };
  socket.onclose = (e) => {
    work = work.then(() => end('connection.closed', String(e.code)));
  };
}

start();
