// STUN messages (RFC 8489) as TURN (RFC 8656) uses them: encoding with MESSAGE-INTEGRITY and
// FINGERPRINT, and decoding of what a relay answers. Decoding reads network input: every length
// is checked against the buffer, and bad input raises StunError and nothing else.
import { createHash, createHmac, randomBytes, timingSafeEqual } from 'node:crypto';
import { crc32 } from 'node:zlib';

export const magicCookie = 0x2112a442;
const headerLength = 20;
// A STUN message's length field is 16 bits; nothing larger is a message.
export const maxMessageLength = headerLength + 0xfffc;

export const method = {
  binding: 0x001,
  allocate: 0x003,
  refresh: 0x004,
  createPermission: 0x008,
  channelBind: 0x009,
} as const;
export const messageClass = { request: 0, indication: 1, success: 2, error: 3 } as const;

export const attr = {
  mappedAddress: 0x0001,
  username: 0x0006,
  messageIntegrity: 0x0008,
  errorCode: 0x0009,
  unknownAttributes: 0x000a,
  channelNumber: 0x000c,
  lifetime: 0x000d,
  xorPeerAddress: 0x0012,
  realm: 0x0014,
  nonce: 0x0015,
  xorRelayedAddress: 0x0016,
  requestedTransport: 0x0019,
  xorMappedAddress: 0x0020,
  software: 0x8022,
  fingerprint: 0x8028,
} as const;

export class StunError extends Error {}

export interface Attribute {
  type: number;
  value: Buffer;
}

export interface Message {
  method: number;
  cls: number; // one of messageClass
  transactionID: Buffer; // 12 bytes
  attributes: Attribute[];
}

export interface Decoded extends Message {
  raw: Buffer;
  // Where each attribute starts in raw (its type field), in order.
  offsets: number[];
}

// The message type field mixes the method's 12 bits with the class's two (RFC 8489 5).
function messageType(m: number, cls: number): number {
  return (
    (m & 0x000f) | ((m & 0x0070) << 1) | ((m & 0x0f80) << 2) | ((cls & 1) << 4) | ((cls & 2) << 7)
  );
}

function splitType(t: number): { method: number; cls: number } {
  return {
    method: (t & 0x000f) | ((t & 0x00e0) >> 1) | ((t & 0x3e00) >> 2),
    cls: ((t >> 4) & 1) | ((t >> 7) & 2),
  };
}

export function newTransactionID(): Buffer {
  return randomBytes(12);
}

function header(m: Message, bodyLength: number): Buffer {
  if (m.transactionID.length !== 12) throw new StunError('a transaction ID has 12 bytes');
  const h = Buffer.alloc(headerLength);
  h.writeUInt16BE(messageType(m.method, m.cls), 0);
  h.writeUInt16BE(bodyLength, 2);
  h.writeUInt32BE(magicCookie, 4);
  m.transactionID.copy(h, 8);
  return h;
}

function encodeAttribute(a: Attribute): Buffer {
  if (a.value.length > 0xffff) throw new StunError(`attribute 0x${a.type.toString(16)} too long`);
  const padded = Buffer.alloc(4 + Math.ceil(a.value.length / 4) * 4);
  padded.writeUInt16BE(a.type, 0);
  padded.writeUInt16BE(a.value.length, 2);
  a.value.copy(padded, 4);
  return padded;
}

// The HMAC-SHA1 of the message up to an integrity attribute, its length field counting that
// attribute (RFC 8489 14.5).
function integrity(before: Buffer, key: Buffer): Buffer {
  const copy = Buffer.from(before);
  copy.writeUInt16BE(before.length - headerLength + 24, 2);
  return createHmac('sha1', key).update(copy).digest();
}

function fingerprintOf(before: Buffer): number {
  const copy = Buffer.from(before);
  copy.writeUInt16BE(before.length - headerLength + 8, 2);
  return (crc32(copy) ^ 0x5354554e) >>> 0;
}

// The message's bytes; with key, a MESSAGE-INTEGRITY follows the attributes, and with
// fingerprint, a FINGERPRINT ends the message.
export function encode(m: Message, opts: { key?: Buffer; fingerprint?: boolean } = {}): Buffer {
  const body = Buffer.concat(m.attributes.map(encodeAttribute));
  let out = Buffer.concat([header(m, body.length), body]);
  if (opts.key) {
    const mac = integrity(out, opts.key);
    out = Buffer.concat([out, encodeAttribute({ type: attr.messageIntegrity, value: mac })]);
  }
  if (opts.fingerprint) {
    const v = Buffer.alloc(4);
    v.writeUInt32BE(fingerprintOf(out), 0);
    out = Buffer.concat([out, encodeAttribute({ type: attr.fingerprint, value: v })]);
  }
  if (out.length > maxMessageLength) throw new StunError('message too long');
  out.writeUInt16BE(out.length - headerLength, 2);
  return out;
}

// The whole length of the message that starts buf, once its header is there: how a stream
// transport frames messages. undefined while fewer than 20 bytes have come.
export function framedLength(buf: Buffer): number | undefined {
  if (buf.length < headerLength) return undefined;
  if ((buf[0]! & 0xc0) !== 0) throw new StunError('not a STUN message: first two bits set');
  if (buf.readUInt32BE(4) !== magicCookie)
    throw new StunError('not a STUN message: no magic cookie');
  const length = buf.readUInt16BE(2);
  if (length % 4 !== 0) throw new StunError(`bad STUN length ${length}: not a multiple of 4`);
  return headerLength + length;
}

export function decode(raw: Buffer): Decoded {
  if (raw.length < headerLength)
    throw new StunError(`STUN message of ${raw.length} bytes: too short`);
  if (raw.length > maxMessageLength) throw new StunError('STUN message too long');
  const whole = framedLength(raw)!;
  if (whole !== raw.length)
    throw new StunError(
      `STUN length field says ${whole - headerLength}, ${raw.length - headerLength} came`,
    );
  const { method: m, cls } = splitType(raw.readUInt16BE(0));
  const attributes: Attribute[] = [];
  const offsets: number[] = [];
  let at = headerLength;
  while (at < raw.length) {
    if (raw.length - at < 4) throw new StunError(`truncated attribute header at ${at}`);
    const type = raw.readUInt16BE(at);
    const length = raw.readUInt16BE(at + 2);
    const end = at + 4 + length;
    if (end > raw.length)
      throw new StunError(
        `attribute 0x${type.toString(16)} of ${length} bytes overruns the message`,
      );
    offsets.push(at);
    attributes.push({ type, value: Buffer.from(raw.subarray(at + 4, end)) });
    at = at + 4 + Math.ceil(length / 4) * 4;
  }
  if (at !== raw.length) throw new StunError('attribute padding overruns the message');
  return {
    method: m,
    cls,
    transactionID: Buffer.from(raw.subarray(8, 20)),
    attributes,
    raw,
    offsets,
  };
}

export function find(m: Message, type: number): Buffer | undefined {
  return m.attributes.find((a) => a.type === type)?.value;
}

// Whether the message's MESSAGE-INTEGRITY is right for key; false when it has none.
export function checkIntegrity(m: Decoded, key: Buffer): boolean {
  const i = m.attributes.findIndex((a) => a.type === attr.messageIntegrity);
  if (i < 0) return false;
  const mac = m.attributes[i]!.value;
  if (mac.length !== 20) throw new StunError(`MESSAGE-INTEGRITY of ${mac.length} bytes`);
  return timingSafeEqual(integrity(m.raw.subarray(0, m.offsets[i]!), key), mac);
}

// Whether the message ends with a right FINGERPRINT; false when it has none.
export function checkFingerprint(m: Decoded): boolean {
  const last = m.attributes.length - 1;
  if (last < 0 || m.attributes[last]!.type !== attr.fingerprint) return false;
  const v = m.attributes[last]!.value;
  if (v.length !== 4) throw new StunError(`FINGERPRINT of ${v.length} bytes`);
  return v.readUInt32BE(0) === fingerprintOf(m.raw.subarray(0, m.offsets[last]!));
}

// The long-term credential's key (RFC 8489 9.2.2): MD5 of "username:realm:password".
export function longTermKey(username: string, realm: string, password: string): Buffer {
  return createHash('md5').update(`${username}:${realm}:${password}`).digest();
}

export interface ErrorCode {
  code: number;
  reason: string;
}

export function errorCode(value: Buffer): ErrorCode {
  if (value.length < 4) throw new StunError(`ERROR-CODE of ${value.length} bytes`);
  const code = (value[2]! & 0x07) * 100 + value[3]!;
  if (code < 300 || code > 699) throw new StunError(`ERROR-CODE ${code} out of range`);
  return { code, reason: printable(value.subarray(4)) };
}

export function encodeErrorCode(e: ErrorCode): Buffer {
  const reason = Buffer.from(e.reason, 'utf8');
  const v = Buffer.alloc(4 + reason.length);
  v[2] = Math.floor(e.code / 100);
  v[3] = e.code % 100;
  reason.copy(v, 4);
  return v;
}

// A text from the network as it may be shown: UTF-8, no control characters, bounded.
export function printable(value: Buffer): string {
  return value
    .subarray(0, 763)
    .toString('utf8')
    .replace(/[\p{Cc}\p{Cf}]/gu, '?');
}

export interface Address {
  family: 4 | 6;
  address: string;
  port: number;
}

// An XOR-MAPPED-ADDRESS, XOR-RELAYED-ADDRESS or XOR-PEER-ADDRESS of the message.
export function xorAddress(value: Buffer, transactionID: Buffer): Address {
  if (value.length < 4) throw new StunError(`address attribute of ${value.length} bytes`);
  const family = value[1];
  const port = value.readUInt16BE(2) ^ (magicCookie >>> 16);
  const mask = Buffer.alloc(16);
  mask.writeUInt32BE(magicCookie, 0);
  transactionID.copy(mask, 4);
  if (family === 0x01) {
    if (value.length !== 8) throw new StunError(`IPv4 address attribute of ${value.length} bytes`);
    const b = [0, 1, 2, 3].map((i) => value[4 + i]! ^ mask[i]!);
    return { family: 4, address: b.join('.'), port };
  }
  if (family === 0x02) {
    if (value.length !== 20) throw new StunError(`IPv6 address attribute of ${value.length} bytes`);
    const groups: string[] = [];
    for (let i = 0; i < 16; i += 2)
      groups.push(
        (((value[4 + i]! ^ mask[i]!) << 8) | (value[5 + i]! ^ mask[i + 1]!)).toString(16),
      );
    return { family: 6, address: groups.join(':'), port };
  }
  throw new StunError(`unknown address family ${family}`);
}

export function encodeXorAddress(a: Address, transactionID: Buffer): Buffer {
  const mask = Buffer.alloc(16);
  mask.writeUInt32BE(magicCookie, 0);
  transactionID.copy(mask, 4);
  const bytes =
    a.family === 4
      ? a.address.split('.').map(Number)
      : a.address.split(':').flatMap((g) => [parseInt(g, 16) >> 8, parseInt(g, 16) & 0xff]);
  const v = Buffer.alloc(4 + bytes.length);
  v[1] = a.family === 4 ? 0x01 : 0x02;
  v.writeUInt16BE(a.port ^ (magicCookie >>> 16), 2);
  bytes.forEach((b, i) => {
    v[4 + i] = b ^ mask[i]!;
  });
  return v;
}
