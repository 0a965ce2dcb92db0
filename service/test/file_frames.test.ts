// The view page's file chunks without a browser: the binary frame the agent reads and
// writes, base64 text chunks, and how progress is shown.
import { strict as assert } from 'node:assert';
import { test } from 'node:test';
import {
  binaryChunk,
  decodeFrame,
  encodeFrame,
  fromBase64,
  progressText,
  toBase64,
  uuidBytes,
} from '../web/file_frames.js';

const id = '0f8fad5b-d9cb-469f-a165-70867728950e';

test('a frame is MAF1, the id bytes, the index big-endian and the payload', () => {
  const frame = encodeFrame(id, 0x01020304, new Uint8Array([97, 98, 99]));
  assert.ok(frame);
  assert.deepEqual([...frame], [0x4d, 0x41, 0x46, 0x31, ...uuidBytes(id)!, 1, 2, 3, 4, 97, 98, 99]);
  const back = decodeFrame(frame.buffer as ArrayBuffer);
  assert.deepEqual(back && { ...back, payload: [...back.payload] }, {
    id: id.toUpperCase(),
    index: 0x01020304,
    payload: [97, 98, 99],
  });
  // Largest index and payload round-trip.
  const big = new Uint8Array(binaryChunk).fill(7);
  const d = decodeFrame(encodeFrame(id, 0xffffffff, big)!);
  assert.equal(d?.index, 0xffffffff);
  assert.equal(d?.payload.length, binaryChunk);
});

test('what cannot be a frame is refused', () => {
  assert.equal(encodeFrame('abc', 0, new Uint8Array()), null);
  assert.equal(encodeFrame(id, -1, new Uint8Array()), null);
  assert.equal(encodeFrame(id, 2 ** 32, new Uint8Array()), null);
  assert.equal(encodeFrame(id, 0, new Uint8Array(binaryChunk + 1)), null);
  const header = encodeFrame(id, 0, new Uint8Array())!;
  assert.equal(decodeFrame(header.subarray(0, 23)), null);
  const other = header.slice();
  other[3] = 0x32;
  assert.equal(decodeFrame(other), null);
  const long = new Uint8Array(24 + binaryChunk + 1);
  long.set(header);
  assert.equal(decodeFrame(long), null);
});

test('text chunks are standard base64 with padding', () => {
  for (const bytes of [[], [0], [0, 255], [251, 255, 191], [1, 2, 3, 4]]) {
    const text = toBase64(new Uint8Array(bytes));
    assert.equal(text, Buffer.from(bytes).toString('base64'));
    assert.deepEqual([...fromBase64(text)!], bytes);
  }
  for (const bad of ['Zg', 'Zg=', 'Zm-v', 'Zm 9v', 'Zg==Zg=='])
    assert.equal(fromBase64(bad), null, bad);
});

test('progress shows the amounts, and the speed once it means something', () => {
  assert.equal(progressText(500, 30_000_000, 100), '500 B of 30.0 MB');
  assert.equal(progressText(12_000_000, 30_000_000, 1500), '12.0 MB of 30.0 MB · 8.0 MB/s');
});
