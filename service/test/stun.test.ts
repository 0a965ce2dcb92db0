// The STUN codec the doctor speaks to relays with: the published sample messages, round trips,
// and input that is not a message.
import { strict as assert } from 'node:assert';
import { test } from 'node:test';
import {
  attr,
  checkFingerprint,
  checkIntegrity,
  decode,
  encode,
  encodeErrorCode,
  encodeXorAddress,
  errorCode,
  find,
  longTermKey,
  messageClass,
  method,
  StunError,
  xorAddress,
} from '../src/stun.js';

const hex = (s: string) => Buffer.from(s.replace(/\s+/g, ''), 'hex');

// RFC 5769's sample request and IPv4 response, signed with a short-term password.
const samplePassword = Buffer.from('VOkJxbRl1RmTxUk/WvJxBt');

// A decoded request that carries one attribute of that type and size, zeros throughout.
function withAttribute(type: number, size: number) {
  return decode(
    encode({
      method: 1,
      cls: 0,
      transactionID: Buffer.alloc(12),
      attributes: [{ type, value: Buffer.alloc(size) }],
    }),
  );
}
const sampleRequest = hex(`
  0001 0058 2112a442 b7e7a701 bc34d686 fa87dfae
  8022 0010 5354554e 20746573 7420636c 69656e74
  0024 0004 6e0001ff
  8029 0008 932ff9b1 51263b36
  0006 0009 6576746a 3a683676 59202020
  0008 0014 9aeaa70c bfd8cb56 781ef2b5 b2d3f249 c1b571a2
  8028 0004 e57a3bcf`);
const sampleResponse = hex(`
  0101 003c 2112a442 b7e7a701 bc34d686 fa87dfae
  8022 000b 74657374 20766563 746f7220
  0020 0008 0001a147 e112a643
  0008 0014 2b91f599 fd9e90c3 8c7489f9 2af9ba53 f06be7d7
  8028 0004 c07d4c96`);

test('the published samples decode, and their integrity and fingerprint check out', () => {
  const request = decode(sampleRequest);
  assert.deepEqual([request.method, request.cls], [method.binding, messageClass.request]);
  assert.equal(find(request, attr.username)?.toString(), 'evtj:h6vY');
  assert.equal(find(request, attr.software)?.toString(), 'STUN test client');
  const response = decode(sampleResponse);
  assert.deepEqual([response.method, response.cls], [method.binding, messageClass.success]);
  assert.deepEqual(xorAddress(find(response, attr.xorMappedAddress)!, response.transactionID), {
    family: 4,
    address: '192.0.2.1',
    port: 32853,
  });
  for (const m of [request, response]) {
    assert.equal(checkIntegrity(m, samplePassword), true);
    assert.equal(checkIntegrity(m, Buffer.from('another password')), false);
    assert.equal(checkFingerprint(m), true);
  }
  // One changed bit of the body fails both.
  const changed = Buffer.from(sampleRequest);
  changed[30]! ^= 1;
  assert.equal(checkIntegrity(decode(changed), samplePassword), false);
  assert.equal(checkFingerprint(decode(changed)), false);
});

test('messages encode to what decodes back, with the type bits, padding and signatures', () => {
  const transactionID = Buffer.from('0123456789ab');
  const key = longTermKey('1700000000:doctor', 'tovrin.local', 'c2VjcmV0');
  const cases = [
    { m: method.allocate, cls: messageClass.request, type: 0x0003 },
    { m: method.allocate, cls: messageClass.success, type: 0x0103 },
    { m: method.allocate, cls: messageClass.error, type: 0x0113 },
    { m: method.refresh, cls: messageClass.request, type: 0x0004 },
    { m: method.binding, cls: messageClass.indication, type: 0x0011 },
  ];
  for (const c of cases) {
    for (const signed of [false, true]) {
      const attributes = [
        { type: attr.username, value: Buffer.from('1700000000:doctor') }, // 17 bytes: 3 of padding
        { type: attr.requestedTransport, value: Buffer.from([17, 0, 0, 0]) },
        { type: attr.software, value: Buffer.alloc(0) },
      ];
      const raw = encode(
        { method: c.m, cls: c.cls, transactionID, attributes },
        { key: signed ? key : undefined, fingerprint: signed },
      );
      assert.equal(raw.readUInt16BE(0), c.type);
      assert.equal(raw.length % 4, 0);
      const back = decode(raw);
      assert.deepEqual([back.method, back.cls], [c.m, c.cls]);
      assert.deepEqual(back.transactionID, transactionID);
      assert.deepEqual(back.attributes.slice(0, 3), attributes);
      assert.equal(checkIntegrity(back, key), signed);
      assert.equal(checkFingerprint(back), signed);
    }
  }
});

test('addresses and error codes round trip', () => {
  const id = Buffer.from('abcdefghijkl');
  for (const a of [
    { family: 4 as const, address: '127.0.0.1', port: 50123 },
    { family: 4 as const, address: '203.0.113.255', port: 1 },
    { family: 6 as const, address: '2001:db8:0:0:0:0:0:1', port: 3478 },
  ]) {
    const back = xorAddress(encodeXorAddress(a, id), id);
    assert.deepEqual(back, a);
  }
  assert.deepEqual(errorCode(encodeErrorCode({ code: 401, reason: 'Unauthorized' })), {
    code: 401,
    reason: 'Unauthorized',
  });
  assert.deepEqual(errorCode(encodeErrorCode({ code: 699, reason: '' })), {
    code: 699,
    reason: '',
  });
  // A reason from the network is shown without its control characters.
  assert.equal(
    errorCode(encodeErrorCode({ code: 486, reason: 'Quota\r\n\x1b[2J' })).reason,
    'Quota???[2J',
  );
});

test('what is not a well-formed message or attribute gets a clear error', () => {
  const valid = Buffer.from(sampleResponse);
  const withLength = (n: number) => {
    const b = Buffer.from(valid);
    b.writeUInt16BE(n, 2);
    return b;
  };
  const cases: [string, () => unknown, RegExp][] = [
    ['empty', () => decode(Buffer.alloc(0)), /too short/],
    ['a header cut short', () => decode(valid.subarray(0, 19)), /too short/],
    [
      'first bits set',
      () => decode(Buffer.concat([Buffer.from([0xc1]), valid.subarray(1)])),
      /first two bits/,
    ],
    [
      'no magic cookie',
      () => decode(Buffer.concat([valid.subarray(0, 4), Buffer.alloc(4), valid.subarray(8)])),
      /magic cookie/,
    ],
    ['a length not of whole words', () => decode(withLength(0x3d)), /multiple of 4/],
    [
      'a length longer than what came',
      () => decode(withLength(0x40)),
      /length field says 64, 60 came/,
    ],
    [
      'a length shorter than what came',
      () => decode(withLength(0x38)),
      /length field says 56, 60 came/,
    ],
    [
      'an attribute past the end',
      () => {
        const b = Buffer.from(valid);
        b.writeUInt16BE(0x00ff, 22); // SOFTWARE's length
        return decode(b);
      },
      /overruns the message/,
    ],
    ['a message over 64 KiB', () => decode(Buffer.alloc(0x10020)), /too long/],
    ['a short ERROR-CODE', () => errorCode(Buffer.from([0, 0, 4])), /ERROR-CODE of 3 bytes/],
    ['an ERROR-CODE out of range', () => errorCode(Buffer.from([0, 0, 1, 0])), /out of range/],
    [
      'an unknown address family',
      () => xorAddress(Buffer.from([0, 3, 0, 0, 1, 2, 3, 4]), valid.subarray(8, 20)),
      /family 3/,
    ],
    [
      'an IPv4 address of 5 bytes',
      () => xorAddress(Buffer.from([0, 1, 0, 0, 1, 2, 3, 4, 5]), valid.subarray(8, 20)),
      /IPv4 address attribute of 9 bytes/,
    ],
    [
      'an IPv6 address cut short',
      () => xorAddress(Buffer.from([0, 2, 0, 0, 1, 2, 3, 4]), valid.subarray(8, 20)),
      /IPv6 address attribute of 8 bytes/,
    ],
    [
      'an address of 2 bytes',
      () => xorAddress(Buffer.from([0, 1]), valid.subarray(8, 20)),
      /of 2 bytes/,
    ],
    [
      'a MESSAGE-INTEGRITY of 4 bytes',
      () => checkIntegrity(withAttribute(attr.messageIntegrity, 4), samplePassword),
      /MESSAGE-INTEGRITY of 4 bytes/,
    ],
    [
      'a FINGERPRINT of 8 bytes',
      () => checkFingerprint(withAttribute(attr.fingerprint, 8)),
      /FINGERPRINT of 8 bytes/,
    ],
    [
      'a transaction ID of 11 bytes',
      () => encode({ method: 1, cls: 0, transactionID: Buffer.alloc(11), attributes: [] }),
      /12 bytes/,
    ],
  ];
  for (const [name, run, message] of cases) {
    assert.throws(run, (e: unknown) => e instanceof StunError && message.test(e.message), name);
  }
});

test('damaged messages raise StunError or decode, never anything else', () => {
  // A fixed sequence of changes, so that a failure repeats.
  let seed = 12345;
  const next = () => {
    seed = (seed * 1103515245 + 12345) & 0x7fffffff;
    return seed;
  };
  for (let i = 0; i < 5000; i++) {
    const b = Buffer.from(i % 2 ? sampleRequest : sampleResponse);
    for (let k = 0; k <= next() % 4; k++) b[next() % b.length] = next() & 0xff;
    const cut = next() % 3 === 0 ? b.subarray(0, next() % b.length) : b;
    try {
      const m = decode(cut);
      checkIntegrity(m, samplePassword);
      checkFingerprint(m);
      for (const a of m.attributes) {
        if (a.type === attr.xorMappedAddress) xorAddress(a.value, m.transactionID);
        if (a.type === attr.errorCode) errorCode(a.value);
      }
    } catch (e) {
      assert.ok(e instanceof StunError, `case ${i}: ${String(e)}`);
    }
  }
});
