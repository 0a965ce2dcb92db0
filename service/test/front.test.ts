import { strict as assert } from 'node:assert';
import type { IncomingMessage } from 'node:http';
import { test } from 'node:test';
import { directOrProxied } from '../src/front.js';

test('forwarded headers count only behind a trusted proxy, and only the entry the proxy added', () => {
  const req = (headers: Record<string, string>, encrypted = false) =>
    ({ headers, socket: { remoteAddress: '127.0.0.1', encrypted } }) as unknown as IncomingMessage;
  const forwarded = {
    'x-forwarded-for': '6.6.6.6, 203.0.113.7',
    'x-forwarded-proto': 'http, https',
  };
  const cases: { trust: boolean; req: IncomingMessage; secure: boolean; address: string }[] = [
    { trust: false, req: req({}), secure: false, address: '127.0.0.1' },
    { trust: false, req: req({}, true), secure: true, address: '127.0.0.1' },
    { trust: false, req: req(forwarded), secure: false, address: '127.0.0.1' },
    { trust: true, req: req(forwarded), secure: true, address: '203.0.113.7' },
    {
      trust: true,
      req: req({ 'x-forwarded-for': '203.0.113.7', 'x-forwarded-proto': 'https, http' }),
      secure: false,
      address: '203.0.113.7',
    },
    { trust: true, req: req({}), secure: false, address: '127.0.0.1' },
    { trust: true, req: req({}, true), secure: true, address: '127.0.0.1' },
  ];
  for (const [i, c] of cases.entries()) {
    const front = directOrProxied(c.trust, () => 'https://tovrin.example');
    assert.deepEqual(
      [front.secure(c.req), front.clientAddress(c.req)],
      [c.secure, c.address],
      `case ${i}`,
    );
  }
});
