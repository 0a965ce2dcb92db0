// The view page as its parts see it: the page's state, its elements, the toolbar's and the
// files' pieces, and where a part registers for what it hears (messages from the computer,
// a channel opening or closing, the session's phase changing). Also the page's status: the
// notice over the picture, the status line and the short toasts.
import type { Message } from './control.js';
import type { createFiles } from './files.js';
import type { Phase, ViewerState } from './state.js';
import type { BarHider, QualityMenu, StatsOverlay } from './toolbar.js';

function element<T extends HTMLElement>(id: string): T {
  return document.getElementById(id) as T;
}

export function findElements() {
  return {
    stage: element<HTMLElement>('stage'),
    video: element<HTMLVideoElement>('screen'),
    cursorImage: element<HTMLImageElement>('cursor'),
    statusLine: element<HTMLElement>('status'),
    notice: element<HTMLElement>('notice'),
    noticeTitle: element<HTMLElement>('notice-title'),
    noticeText: element<HTMLElement>('notice-text'),
    noticeDetail: element<HTMLElement>('notice-detail'),
    reconnectButton: element<HTMLButtonElement>('reconnect'),
    inputOff: element<HTMLElement>('input-off'),
    getClipboardButton: element<HTMLButtonElement>('get-clipboard'),
    fullscreenButton: element<HTMLButtonElement>('fullscreen'),
    fullscreenLabel: element<HTMLElement>('fullscreen-label'),
    tools: element<HTMLElement>('tools'),
    fit: element<HTMLElement>('fit'),
    fitButtons: [...document.querySelectorAll<HTMLButtonElement>('#fit [data-fit]')],
    matchSwitch: element<HTMLButtonElement>('match'),
    statsButton: element<HTMLButtonElement>('stats'),
    banner: element<HTMLElement>('banner'),
    bannerText: element<HTMLElement>('banner-text'),
    bannerClose: element<HTMLButtonElement>('banner-close'),
    disconnectButton: element<HTMLButtonElement>('disconnect'),
    clipboardPanel: element<HTMLElement>('clipboard'),
    clipboardText: element<HTMLTextAreaElement>('clipboard-text'),
    clipboardCopy: element<HTMLButtonElement>('clipboard-copy'),
    clipboardClose: element<HTMLButtonElement>('clipboard-close'),
    toastBox: element<HTMLElement>('toast'),
    toolbarSlot: element<HTMLElement>('toolbar-slot'),
  };
}

export type Elements = ReturnType<typeof findElements>;

export interface ChannelListener {
  opened?(): void;
  closed?(): void;
  binary?(data: ArrayBuffer): void; // a binary message, which is then not read as JSON
}

export interface Viewer {
  s: ViewerState;
  el: Elements;
  quality: QualityMenu;
  overlay: StatsOverlay;
  hider: BarHider;
  files: ReturnType<typeof createFiles>;
  // Messages from the computer by type; "file-*" takes the types that start "file-" and have
  // no handler of their own.
  messages: Map<string, (m: Message) => void>;
  channelListeners: Map<string, ChannelListener[]>; // by channel label
  phaseListeners: ((phase: Phase) => void)[];
}

export function onMessage(v: Viewer, type: string, handle: (m: Message) => void): void {
  v.messages.set(type, handle);
}

export function onChannel(v: Viewer, label: string, listener: ChannelListener): void {
  v.channelListeners.set(label, [...(v.channelListeners.get(label) ?? []), listener]);
}

export function onPhase(v: Viewer, listener: (phase: Phase) => void): void {
  v.phaseListeners.push(listener);
}

const shortStatus: Record<Phase, string> = {
  connecting: 'Connecting',
  live: 'Connected',
  recovering: 'Reconnecting',
  paused: 'Paused',
  ended: 'Disconnected',
};

export function setPhase(v: Viewer, phase: Phase, text = '', detail = '', title = ''): void {
  const el = v.el;
  v.s.shown.state = phase;
  if (phase === 'live') v.s.wasLive = true;
  el.statusLine.dataset.state = phase;
  el.statusLine.textContent = shortStatus[phase];
  el.notice.hidden = phase === 'live';
  el.notice.dataset.state = phase;
  el.noticeTitle.textContent = title;
  if (text) el.noticeText.textContent = text;
  el.noticeDetail.textContent = detail;
  el.reconnectButton.hidden = phase !== 'ended' && phase !== 'paused';
  el.tools.hidden = phase === 'ended';
  for (const b of [el.getClipboardButton, el.fullscreenButton, el.disconnectButton])
    b.hidden = phase === 'ended';
  for (const listener of v.phaseListeners) listener(phase);
}

// Only text before the session is live: once it is, the overlay is hidden.
export function setProgress(v: Viewer, text: string): void {
  const phase = v.s.shown.state;
  if (phase === 'connecting' || phase === 'recovering') setPhase(v, phase, text);
}

export function toast(v: Viewer, text: string): void {
  const box = v.el.toastBox;
  box.textContent = text;
  box.hidden = false;
  clearTimeout(v.s.toastTimer);
  v.s.toastTimer = window.setTimeout(() => (box.hidden = true), 2500);
}

// A click with the mouse hands the keyboard back to the computer; keyboard users stay put.
export function focusStage(v: Viewer, byMouse: boolean): void {
  if (byMouse && v.s.shown.state === 'live') v.el.stage.focus({ preventScroll: true });
}
