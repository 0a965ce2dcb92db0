// What the relay accepts from its sockets. Every message is bounded in size (by the socket)
// and in nesting before anything reads it; a viewer's messages are rebuilt from the fields
// the agent reads, each of its type, so nothing else a browser sends reaches a host.
import type { RawData } from 'ws';

export type Message = Record<string, unknown>;

// Largest message of each side. An answer's SDP is a few kilobytes; the agent's own
// limit for what it receives is 4 MiB.
export const maxViewerMessage = 64 * 1024;
export const maxHostMessage = 4 * 1024 * 1024;
// Deepest nesting of objects and arrays in any message; the agent's messages reach 4.
export const maxDepth = 16;

// Whether v nests objects and arrays no deeper than limit levels. Iterative: a
// deep value must not exhaust the stack of the check meant to refuse it.
export function nestsWithin(v: unknown, limit: number): boolean {
  const stack: [unknown, number][] = [[v, 0]];
  while (stack.length > 0) {
    const [value, depth] = stack.pop()!;
    if (value === null || typeof value !== 'object') continue;
    if (depth + 1 > limit) return false;
    for (const child of Object.values(value)) stack.push([child, depth + 1]);
  }
  return true;
}

// A JSON object within the nesting limit, or undefined.
export function parseObject(data: RawData): Message | undefined {
  let v: unknown;
  try {
    v = JSON.parse(data.toString());
  } catch {
    return undefined;
  }
  if (v === null || typeof v !== 'object' || Array.isArray(v) || !nestsWithin(v, maxDepth))
    return undefined;
  return v as Message;
}

const isString = (v: unknown): v is string => typeof v === 'string';
const isNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
type Check = (v: unknown) => boolean;

// The fields of o that pass their check, in the order given; the others are left out,
// as the agent counts a key of the wrong type as absent.
function pick(o: Message, fields: Record<string, Check>): Message {
  const out: Message = {};
  for (const [key, check] of Object.entries(fields)) {
    if (Object.hasOwn(o, key) && check(o[key])) out[key] = o[key];
  }
  return out;
}

// The browser's video area as the agent reads it.
const surfaceFields: Record<string, Check> = {
  width: isNumber,
  height: isNumber,
  cssWidth: isNumber,
  cssHeight: isNumber,
  dpr: isNumber,
  fitMode: isString,
  displayMode: isString,
};

export function surfaceOf(v: unknown): Message {
  return v !== null && typeof v === 'object' && !Array.isArray(v)
    ? pick(v as Message, surfaceFields)
    : {};
}

// What a viewer may say to the host about its session, with the fields the agent reads.
const viewerToHost: Record<string, Record<string, Check>> = {
  answer: { sdp: isString },
  'ice-candidate': { candidate: isString, sdpMid: isString, sdpMLineIndex: isNumber },
  'session.viewerStopped': {},
};

// A viewer's message rebuilt for the host of session sessionID, or undefined when a
// viewer may not send its type.
export function forHost(m: Message, sessionID: string): Message | undefined {
  const type = m.type;
  if (!isString(type) || !Object.hasOwn(viewerToHost, type)) return undefined;
  return { type, ...pick(m, viewerToHost[type]!), sessionID };
}
