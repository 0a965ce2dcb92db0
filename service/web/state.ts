// Everything the view page knows and keeps while it lives, in one object: what it shows to
// tests (window.tovrinViewer reads `shown` live), the toolbar's choices, and each part's own
// working state. The parts (signaling, channels, input, cursor, ...) read and change it; none
// keeps state of its own at module level.
import type { CursorShape, Message, Modifiers } from './control.js';
import { type FilesState, newFilesState } from './files.js';
import type { FitMode, Size } from './layout.js';

export type Phase = 'connecting' | 'live' | 'recovering' | 'paused' | 'ended';

export interface Ended {
  type: string;
  reason: string;
}

export interface Presented {
  count: number;
  presentationTime: number; // of the last frame, on the page's performance clock
  wallClock: number; // the same in milliseconds since the epoch
  width: number;
  height: number;
  rtpTimestamp?: number;
  receiveTime?: number;
  captureTime?: number;
}

// The toolbar's choices, kept in this browser for the next session.
export interface Prefs {
  fit: FitMode;
  matched: boolean;
  quality: string;
  stats: boolean;
}

// What window.tovrinViewer shows: the page's state as tests and the driver read it.
export interface Shown {
  state: Phase;
  sessionID: string;
  ended: Ended | null;
  channels: string[]; // labels, in the order the computer opened them
  presented: Presented;
  quality: Message | null; // the last "quality.status"
  view: {
    fit: FitMode;
    matched: boolean;
    quality: string;
    matchedUnavailable: string;
    banner: string;
  };
  capture: Message | null; // the last "capture.status"
  measurement: Message | null; // the last "measurement.status"
  hostCapabilities: Message | null;
  input: {
    lastSeq: number;
    heldKeys: string[];
    heldButtons: number[];
    accessibility: boolean | null;
    ackDelay: number | null; // ms from a pointer message to its "input-ack"
  };
  cursor: {
    id: string;
    x: number;
    y: number;
    visible: boolean;
    drawn: boolean;
    localHidden: boolean;
  };
  clipboard: { text: string; offered: '' | 'written' | 'shown' };
}

export interface ViewerState {
  shown: Shown;
  prefs: Prefs;
  wasLive: boolean; // the session was live once: an end then says "ended", not "failed"
  toastTimer: number;
  signaling: {
    socket?: WebSocket;
    iceServers: RTCIceServer[];
    pc?: RTCPeerConnection;
    queued: RTCIceCandidateInit[]; // candidates that came before the offer they belong to
  };
  channels: {
    byLabel: Map<string, RTCDataChannel>; // kept so they stay open while the page lives
    received: Map<string, Message[]>; // by type, for window.tovrinViewer.received
  };
  // The last pointer seq sent, and what this page pressed and has not released.
  input: {
    nextSeq: number;
    heldKeys: Set<string>;
    heldButtons: Set<number>;
    // A paste shortcut's key, held back until the pasted text has gone ahead of it.
    pendingPaste?: { code: string; mods: Modifiers; timer: number };
  };
  // The computer's cursor: its image, its last position, and where this page's own pointer
  // is while it is over the picture and drives it.
  cursor: {
    shape?: CursorShape;
    remote: { x: number; y: number; visible: boolean; known: boolean };
    local?: { x: number; y: number };
  };
  picture: {
    screen: Size | null; // of the computer, from "capture.status"; null until known
    lastView: string; // the viewport fields last sent, as JSON
    viewTimer: number;
    watchingFrames: boolean;
    canvas?: HTMLCanvasElement; // for reading pixels back
  };
  files: FilesState;
}

export function newState(prefs: Prefs): ViewerState {
  return {
    shown: {
      state: 'connecting',
      sessionID: '',
      ended: null,
      channels: [],
      presented: { count: 0, presentationTime: 0, wallClock: 0, width: 0, height: 0 },
      quality: null,
      view: {
        fit: prefs.fit,
        matched: prefs.matched,
        quality: prefs.quality,
        matchedUnavailable: '',
        banner: '',
      },
      capture: null,
      measurement: null,
      hostCapabilities: null,
      input: { lastSeq: -1, heldKeys: [], heldButtons: [], accessibility: null, ackDelay: null },
      cursor: { id: '', x: 0, y: 0, visible: false, drawn: false, localHidden: false },
      clipboard: { text: '', offered: '' },
    },
    prefs,
    wasLive: false,
    toastTimer: 0,
    signaling: { iceServers: [], queued: [] },
    channels: { byLabel: new Map(), received: new Map() },
    input: { nextSeq: 0, heldKeys: new Set(), heldButtons: new Set() },
    cursor: { remote: { x: 0.5, y: 0.5, visible: false, known: false } },
    picture: { screen: null, lastView: '', viewTimer: 0, watchingFrames: false },
    files: newFilesState(),
  };
}
