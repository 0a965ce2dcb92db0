// The computer's data channels: adopted as it opens them, kept by label, and what comes on
// them handed to the part that registered for it (see onMessage and onChannel in page.ts).
import { type Message, textOf } from './control.js';
import type { Viewer } from './page.js';

export const controlLabel = 'ma.control.v1';
export const pointerLabel = 'ma.pointer.v1';
export const cursorLabel = 'ma.cursor.v1';
export const filesLabel = 'ma.files.v1';
const keptPerType = 100;
const keptTypes = 64;

export function isOpen(v: Viewer, label: string): boolean {
  return v.s.channels.byLabel.get(label)?.readyState === 'open';
}

// Sends m as JSON on the channel of that label; false when it is not open or refuses it.
export function sendOn(v: Viewer, label: string, m: unknown): boolean {
  const channel = v.s.channels.byLabel.get(label);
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

export function control(v: Viewer, m: Message): boolean {
  return sendOn(v, controlLabel, m);
}

// The messages of that type received so far, oldest first.
export function received(v: Viewer, type: string): Message[] {
  return [...(v.s.channels.received.get(type) ?? [])];
}

export function adopt(v: Viewer, channel: RTCDataChannel): void {
  v.s.channels.byLabel.set(channel.label, channel);
  v.s.shown.channels.push(channel.label);
  channel.binaryType = 'arraybuffer';
  console.log(`data channel ${channel.label}`);
  const listeners = () => v.channelListeners.get(channel.label) ?? [];
  let opened = false;
  const onOpen = () => {
    if (opened) return;
    opened = true;
    for (const l of listeners()) l.opened?.();
  };
  channel.onopen = onOpen;
  channel.onclose = () => {
    for (const l of listeners()) l.closed?.();
  };
  channel.onmessage = (e) => {
    const binary = listeners().find((l) => l.binary);
    if (binary?.binary && e.data instanceof ArrayBuffer) return binary.binary(e.data);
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
    if (m !== null && typeof m === 'object' && !Array.isArray(m)) dispatch(v, m as Message);
  };
  if (channel.readyState === 'open') onOpen();
}

function dispatch(v: Viewer, m: Message): void {
  const type = textOf(m.type);
  const byType = v.s.channels.received;
  const kept = byType.get(type) ?? [];
  if (kept.length > 0 || byType.size < keptTypes) {
    kept.push(m);
    if (kept.length > keptPerType) kept.shift();
    byType.set(type, kept);
  }
  const family = type.includes('-') ? `${type.slice(0, type.indexOf('-'))}-*` : '';
  (v.messages.get(type) ?? v.messages.get(family))?.(m);
}
