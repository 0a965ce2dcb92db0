// The view page: asks the service for a session with one computer, answers the computer's
// offer, shows its screen and drives it: keyboard, mouse and wheel, the clipboard both ways,
// and the computer's own cursor drawn over the picture. Its toolbar scales the picture, asks
// for a desktop matched to the window, chooses the quality, shows statistics, goes full screen
// and disconnects; when a session ends, the page says why.
//
// This file wires the page's parts together; each part is a module of its own (signaling,
// channels, input, clipboard, cursor, statistics, picture, toolbar, files) working on the one
// state object of state.ts, and registers for what it hears through page.ts.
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
import { control, controlLabel, filesLabel, received, sendOn } from './channels.js';
import { installClipboard } from './clipboard.js';
import { capabilities, type Modifiers, type PointerKind } from './control.js';
import { installCursor } from './cursor.js';
import { createFiles } from './files.js';
import { installInput, releaseAll } from './input.js';
import {
  findElements,
  focusStage,
  onChannel,
  onMessage,
  onPhase,
  setPhase,
  toast,
  type Viewer,
} from './page.js';
import { installPicture, sendView, setFit, setImmersive, setMatched } from './picture.js';
import { loadPrefs } from './prefs.js';
import { key, paste, pictureToClient, pointer, wheel } from './scripted.js';
import { connect, stop } from './signaling.js';
import { newState, type Shown } from './state.js';
import {
  browserReport,
  installStatistics,
  pixel,
  requestKeyFrameCount,
  setStats,
  showStats,
  stats,
} from './statistics.js';
import { BarHider, QualityMenu, StatsOverlay } from './toolbar.js';
import { installToolbar, setQuality } from './toolbar_actions.js';

function build(): Viewer {
  const s = newState(loadPrefs());
  const el = findElements();
  const v: Viewer = {
    s,
    el,
    files: createFiles(
      {
        stage: el.stage,
        toolbar: el.toolbarSlot,
        before: null,
        channel: () => s.channels.byLabel.get(filesLabel),
        hostTakesBinary: () => s.shown.hostCapabilities?.binaryFile === true,
        toast: (text) => toast(v, text),
      },
      s.files,
    ),
    quality: new QualityMenu(
      (mode, byMouse) => {
        setQuality(v, mode, !document.hidden);
        focusStage(v, byMouse);
      },
      () => v.hider.soon(),
    ),
    overlay: new StatsOverlay({
      report: () => browserReport(v),
      ask: () => void control(v, { type: 'measurement.request' }),
      host: () => [s.shown.quality, s.shown.capture, s.shown.measurement],
    }),
    hider: new BarHider(
      () => s.shown.state === 'live',
      () => v.quality.isOpen,
    ),
    messages: new Map(),
    channelListeners: new Map(),
    phaseListeners: [],
  };
  return v;
}

// The parts in the order they act when the session ends; the toolbar comes back last.
function install(v: Viewer): void {
  const files = v.files;
  onMessage(v, 'file-*', (m) => files.onMessage(m));
  onChannel(v, filesLabel, {
    opened: () => files.opened(),
    closed: () => files.closed(),
    binary: (data) => files.onBinary(data),
  });
  onPhase(v, (phase) => files.setEnded(phase === 'ended'));
  // What this page can do first, then where and whether it shows the picture.
  onChannel(v, controlLabel, {
    opened: () => {
      control(v, { ...capabilities, binaryFile: files.takesBinary() });
      if (document.hidden) control(v, { type: 'viewer.state', visible: false });
      sendView(v, true);
      if (v.s.prefs.stats) v.overlay.poll();
    },
  });
  installClipboard(v);
  installCursor(v);
  installInput(v);
  installStatistics(v);
  installPicture(v);
  installToolbar(v, () => stop(v));
  document.addEventListener('visibilitychange', () => {
    if (document.hidden) releaseAll(v);
    control(v, { type: 'viewer.state', visible: !document.hidden });
  });
}

// window.tovrinViewer: the state as shown, read live, and the page's actions.
function expose(v: Viewer): void {
  const actions = {
    stats: () => stats(v),
    pixel: (x: number, y: number) => pixel(v, x, y),
    stop: () => stop(v),
    requestKeyFrameCount: () => requestKeyFrameCount(v),
    setQuality: (mode: string, visible = true) => setQuality(v, mode, visible),
    setFit: (fit: string) => setFit(v, fit),
    setMatched: (on: boolean) => setMatched(v, on),
    setStats: (on: boolean) => setStats(v, on),
    received: (type: string) => received(v, type),
    send: (label: string, m: unknown) => sendOn(v, label, m),
    pointer: (kind: PointerKind, x: number, y: number, button = 0) =>
      pointer(v, kind, x, y, button),
    key: (code: string, down: boolean, mods: Partial<Modifiers> = {}) => key(v, code, down, mods),
    wheel: (deltaX: number, deltaY: number, deltaMode = 0) => wheel(v, deltaX, deltaY, deltaMode),
    paste: (text: string) => paste(v, text),
    pictureToClient: (x: number, y: number) => pictureToClient(v, x, y),
    files: v.files,
  };
  const hook = { ...actions } as typeof actions & Shown;
  for (const field of Object.keys(v.s.shown) as (keyof Shown)[]) {
    Object.defineProperty(hook, field, { get: () => v.s.shown[field], enumerable: true });
  }
  (window as unknown as { tovrinViewer: typeof hook }).tovrinViewer = hook;
}

function start(): void {
  const v = build();
  expose(v);
  install(v);
  setImmersive(v);
  setPhase(v, 'connecting', 'Connecting to Tovrin…');
  showStats(v, v.s.prefs.stats);
  connect(v, new URLSearchParams(location.search).get('device') ?? '');
}

start();
