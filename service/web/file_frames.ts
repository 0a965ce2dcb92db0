// File transfer without the page: the binary chunk frame ("MAF1", the transfer id's 16
// bytes, the chunk index as 32 bits big-endian, the payload), base64 text chunks, and how
// sizes and speeds are shown. No DOM here, so the service's tests run it in Node.

export const largestFile = 104857600; // 100 MiB, both ways
export const binaryChunk = 65536;
export const textChunk = 24576;

const magic = [0x4d, 0x41, 0x46, 0x31]; // "MAF1"
const header = 24;

// The 16 bytes of a UUID text, or null when it is not one.
export function uuidBytes(id: string): Uint8Array | null {
  if (!/^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/.test(id))
    return null;
  const hex = id.replace(/-/g, '');
  const out = new Uint8Array(16);
  for (let i = 0; i < 16; i++) out[i] = parseInt(hex.slice(2 * i, 2 * i + 2), 16);
  return out;
}

function uuidText(b: Uint8Array): string {
  const hex = Array.from(b, (x) => x.toString(16).padStart(2, '0'))
    .join('')
    .toUpperCase();
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

export function encodeFrame(id: string, index: number, payload: Uint8Array): Uint8Array | null {
  const idb = uuidBytes(id);
  if (
    !idb ||
    !Number.isInteger(index) ||
    index < 0 ||
    index > 0xffffffff ||
    payload.length > binaryChunk
  )
    return null;
  const frame = new Uint8Array(header + payload.length);
  frame.set(magic, 0);
  frame.set(idb, 4);
  new DataView(frame.buffer).setUint32(20, index, false);
  frame.set(payload, header);
  return frame;
}

export interface Frame {
  id: string; // upper case
  index: number;
  payload: Uint8Array;
}

export function decodeFrame(data: ArrayBuffer | Uint8Array): Frame | null {
  const b = data instanceof Uint8Array ? data : new Uint8Array(data);
  if (b.length < header || b.length - header > binaryChunk) return null;
  for (let i = 0; i < 4; i++) if (b[i] !== magic[i]) return null;
  return {
    id: uuidText(b.subarray(4, 20)),
    index: new DataView(b.buffer, b.byteOffset, b.length).getUint32(20, false),
    payload: b.slice(header),
  };
}

export function toBase64(bytes: Uint8Array): string {
  let s = '';
  for (let i = 0; i < bytes.length; i += 8192)
    s += String.fromCharCode(...bytes.subarray(i, i + 8192));
  return btoa(s);
}

// The bytes of standard base64 with padding, or null.
export function fromBase64(text: string): Uint8Array | null {
  if (text.length % 4 !== 0 || !/^[A-Za-z0-9+/]*={0,2}$/.test(text)) return null;
  try {
    const s = atob(text);
    const out = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out;
  } catch {
    return null;
  }
}

export function sizeText(bytes: number): string {
  if (bytes < 1000) return `${bytes} B`;
  if (bytes < 1e6) return `${(bytes / 1e3).toFixed(1)} KB`;
  if (bytes < 1e9) return `${(bytes / 1e6).toFixed(1)} MB`;
  return `${(bytes / 1e9).toFixed(2)} GB`;
}

// "12.0 MB of 30.0 MB · 8.1 MB/s"; the speed once a quarter second has passed.
export function progressText(done: number, total: number, elapsedMs: number): string {
  const amount = `${sizeText(done)} of ${sizeText(total)}`;
  if (elapsedMs < 250) return amount;
  return `${amount} · ${sizeText(Math.round((done * 1000) / elapsedMs))}/s`;
}
