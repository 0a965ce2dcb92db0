// Asks a relay for an allocation the way a browser would, with the server's own REST-API
// credential: over UDP, TCP or TLS as the relay URL says. Used by `tovrin-server doctor`.
import { createSocket } from 'node:dgram';
import { connect as connectTCP, isIP, type Socket } from 'node:net';
import { connect as connectTLS } from 'node:tls';
import {
  type Address,
  attr,
  checkFingerprint,
  checkIntegrity,
  type Decoded,
  decode,
  encode,
  errorCode,
  find,
  framedLength,
  longTermKey,
  messageClass,
  method,
  newTransactionID,
  printable,
  StunError,
  xorAddress,
} from './stun.js';
import { trustedCAs } from './trust.js';

// Refused: the relay's error code and reason; code 0 when no usable answer came.
export type ProbeResult =
  { ok: true; relayed: Address } | { ok: false; code: number; reason: string };

export interface RelayURL {
  secure: boolean;
  transport: 'udp' | 'tcp';
  host: string; // without brackets
  port: number;
}

export function parseRelayURL(raw: string): RelayURL {
  const m = /^(turns?):(\[[0-9A-Fa-f:.]+\]|[^:?]+):(\d+)\?transport=(udp|tcp)$/.exec(raw);
  if (!m) throw new Error(`not a relay URL: ${JSON.stringify(raw)}`);
  return {
    secure: m[1] === 'turns',
    transport: m[4] as 'udp' | 'tcp',
    host: m[2]!.replace(/^\[(.*)\]$/, '$1'),
    port: Number(m[3]),
  };
}

// Sends requests and hands back the answer to each, matched by transaction ID.
interface Channel {
  ask(request: Buffer, transactionID: Buffer): Promise<Decoded>;
  close(): void;
}

function udpChannel(url: RelayURL, timeoutMs: number): Promise<Channel> {
  return new Promise((resolve, reject) => {
    const s = createSocket(isIP(url.host) === 6 ? 'udp6' : 'udp4');
    let waiting: { id: Buffer; done: (m: Decoded | Error) => void } | undefined;
    s.on('error', (e: NodeJS.ErrnoException) => {
      const err = new Error(
        e.code === 'ECONNREFUSED' ? 'nothing answers on that port' : `${e.code ?? e.message}`,
      );
      if (waiting) waiting.done(err);
      else reject(err);
    });
    s.on('message', (data) => {
      let m: Decoded;
      try {
        m = decode(data);
      } catch {
        return; // not for us
      }
      if (waiting && m.transactionID.equals(waiting.id)) waiting.done(m);
    });
    s.connect(url.port, url.host, () =>
      resolve({
        ask: (request, id) =>
          new Promise((res, rej) => {
            // Retransmitted as RFC 8489 6.2.1 says, at 0.5, 1.5, 3.5 ... seconds.
            let rto = 500;
            let timer: NodeJS.Timeout;
            const send = () => {
              s.send(request);
              timer = setTimeout(send, rto);
              rto *= 2;
            };
            const overall = setTimeout(
              () => waiting?.done(new Error(`no answer within ${timeoutMs / 1000} s`)),
              timeoutMs,
            );
            waiting = {
              id,
              done: (m) => {
                clearTimeout(timer);
                clearTimeout(overall);
                waiting = undefined;
                if (m instanceof Error) rej(m);
                else res(m);
              },
            };
            send();
          }),
        close: () => {
          waiting?.done(new Error('closed'));
          s.close();
        },
      }),
    );
  });
}

function streamChannel(url: RelayURL, timeoutMs: number): Promise<Channel> {
  return new Promise((resolve, reject) => {
    const opts = { host: url.host, port: url.port };
    // A relay over TLS is verified like any server: its name, against the trusted CAs.
    const s: Socket = url.secure
      ? connectTLS({ ...opts, ca: trustedCAs(), servername: isIP(url.host) ? undefined : url.host })
      : connectTCP(opts);
    let buf = Buffer.alloc(0);
    let waiting: { id: Buffer; done: (m: Decoded | Error) => void } | undefined;
    let opened = false;
    const timer = setTimeout(
      () => fail(new Error(`no answer within ${timeoutMs / 1000} s`)),
      timeoutMs,
    );
    const fail = (e: Error) => {
      clearTimeout(timer);
      s.destroy();
      if (waiting) waiting.done(e);
      else if (!opened) reject(e);
    };
    s.on('error', (e: NodeJS.ErrnoException) => {
      const code = e.code ?? '';
      let why = code || e.message;
      if (code === 'ECONNREFUSED') why = 'nothing answers on that port';
      // Before the handshake ends, an error that is not the network's is the certificate's.
      else if (url.secure && !opened && !/^E[A-Z]+$/.test(code))
        why = `its certificate is not trusted (${e.message})`;
      fail(new Error(why));
    });
    s.on('close', () => fail(new Error('the relay closed the connection')));
    s.on('data', (chunk: Buffer) => {
      buf = Buffer.concat([buf, chunk]);
      try {
        for (;;) {
          const n = framedLength(buf);
          if (n === undefined || buf.length < n) return;
          const m = decode(buf.subarray(0, n));
          buf = buf.subarray(n);
          if (waiting && m.transactionID.equals(waiting.id)) waiting.done(m);
        }
      } catch (e) {
        fail(e as Error);
      }
    });
    s.once(url.secure ? 'secureConnect' : 'connect', () => {
      opened = true;
      resolve({
        ask: (request, id) =>
          new Promise((res, rej) => {
            waiting = {
              id,
              done: (m) => {
                waiting = undefined;
                if (m instanceof Error) rej(m);
                else res(m);
              },
            };
            s.write(request);
          }),
        close: () => {
          clearTimeout(timer);
          s.removeAllListeners('close');
          waiting?.done(new Error('closed'));
          s.destroy();
        },
      });
    });
  });
}

const udpTransport = Buffer.from([17, 0, 0, 0]);

// One Allocate as RFC 8656 6.1 and 6.2 describe, answering the relay's 401 with the
// long-term credential; the allocation is given back at once.
export async function probeRelay(
  raw: string,
  username: string,
  password: string,
  timeoutMs = 5000,
): Promise<ProbeResult> {
  const url = parseRelayURL(raw);
  let channel: Channel;
  try {
    channel = await (url.transport === 'udp'
      ? udpChannel(url, timeoutMs)
      : streamChannel(url, timeoutMs));
  } catch (e) {
    return { ok: false, code: 0, reason: (e as Error).message };
  }
  try {
    const allocate = (extra: { type: number; value: Buffer }[], key?: Buffer) => {
      const transactionID = newTransactionID();
      const request = encode(
        {
          method: method.allocate,
          cls: messageClass.request,
          transactionID,
          attributes: [{ type: attr.requestedTransport, value: udpTransport }, ...extra],
        },
        { key, fingerprint: true },
      );
      return channel.ask(request, transactionID);
    };
    let answer = await allocate([]);
    let key: Buffer | undefined;
    let challenge: { type: number; value: Buffer }[] = [];
    // A 401 names the realm and gives a nonce; a 438 gives a fresh nonce once.
    for (let tries = 0; answer.cls === messageClass.error && tries < 2; tries++) {
      const e = errorCode(find(answer, attr.errorCode) ?? Buffer.alloc(0));
      if (e.code !== 401 && e.code !== 438) break;
      const realm = find(answer, attr.realm);
      const nonce = find(answer, attr.nonce);
      if (!realm || !nonce) throw new StunError(`a ${e.code} answer without REALM and NONCE`);
      if (e.code === 401 && key) break; // the credential itself was refused
      key = longTermKey(username, realm.toString('utf8'), password);
      challenge = [
        { type: attr.username, value: Buffer.from(username, 'utf8') },
        { type: attr.realm, value: realm },
        { type: attr.nonce, value: nonce },
      ];
      answer = await allocate(challenge, key);
    }
    if (answer.method !== method.allocate) throw new StunError('the answer is not to an Allocate');
    if (answer.attributes.some((a) => a.type === attr.fingerprint) && !checkFingerprint(answer))
      throw new StunError('the answer has a wrong FINGERPRINT');
    if (answer.cls === messageClass.error) {
      const e = errorCode(find(answer, attr.errorCode) ?? Buffer.alloc(0));
      return { ok: false, code: e.code, reason: e.reason };
    }
    if (answer.cls !== messageClass.success) throw new StunError('the answer is not a response');
    if (!key || !checkIntegrity(answer, key))
      throw new StunError('the success answer is not signed with our credential');
    const relayedValue = find(answer, attr.xorRelayedAddress);
    if (!relayedValue) throw new StunError('the success answer has no XOR-RELAYED-ADDRESS');
    const relayed = xorAddress(relayedValue, answer.transactionID);
    // Gives the allocation back (a Refresh of lifetime 0); its answer does not matter.
    const transactionID = newTransactionID();
    const refresh = encode(
      {
        method: method.refresh,
        cls: messageClass.request,
        transactionID,
        attributes: [{ type: attr.lifetime, value: Buffer.alloc(4) }, ...challenge],
      },
      { key, fingerprint: true },
    );
    await channel.ask(refresh, transactionID).catch(() => undefined);
    return { ok: true, relayed };
  } catch (e) {
    const reason = e instanceof StunError ? `a bad answer: ${e.message}` : (e as Error).message;
    return { ok: false, code: 0, reason: printable(Buffer.from(reason)) };
  } finally {
    channel.close();
  }
}
