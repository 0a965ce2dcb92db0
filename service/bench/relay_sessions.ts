// How many sessions one coturn relays at the agent's start bitrate: a real coturn on loopback
// (as the tests start it, with a shared secret) and, in this process, pairs of TURN clients
// over UDP. A session is two allocations, the agent's and the browser's, each with a channel
// bound to the other's relayed address; the agent's side sends 1,200-byte packets at the
// bitrate, so each packet passes the relay twice, as when both ends relay. N grows until more
// than 1 % is lost, coturn uses a whole core, or this process cannot keep up.
//
//   node dist/bench/relay_sessions.js [--mbps 8] [--step 8] [--max 200]
import { createSocket, type Socket } from 'node:dgram';
import { readFileSync } from 'node:fs';
import { turnServer } from '../src/turn.js';
import {
  type Address,
  attr,
  checkIntegrity,
  type Decoded,
  decode,
  encode,
  encodeXorAddress,
  errorCode,
  find,
  longTermKey,
  messageClass,
  method,
  newTransactionID,
  xorAddress,
} from '../src/stun.js';
import { Turn } from '../test/rig.js';
import { cpuMeter, flags, loadAverage, sleep, table } from './figures.js';

const packetBytes = 1200;
const channel = 0x4000;
const udpTransport = Buffer.from([17, 0, 0, 0]);
const sessionCounts = [1, 2, 4, 8, 12, 16, 20, 24, 28, 32, 40, 48, 64, 96, 128, 160, 200];

// One UDP allocation on the relay, with the long-term credential of its REST-API user name.
class Allocation {
  relayed!: Address;
  received = new Map<number, number>(); // packets of each step
  private socket: Socket = createSocket('udp4');
  private key: Buffer | undefined;
  private auth: { type: number; value: Buffer }[] = [];
  private waiting: { id: Buffer; done: (m: Decoded) => void } | undefined;

  constructor(
    private relayPort: number,
    private username: string,
    private password: string,
  ) {}

  async open(): Promise<void> {
    await new Promise<void>((resolve) => this.socket.bind(0, '127.0.0.1', resolve));
    this.socket.setRecvBufferSize(4 << 20);
    this.socket.setSendBufferSize(4 << 20);
    this.socket.connect(this.relayPort, '127.0.0.1');
    await new Promise((resolve) => this.socket.once('connect', resolve));
    this.socket.on('message', (m: Buffer) => {
      // ChannelData starts 0x40..0x4f; STUN with two zero bits.
      if ((m[0]! & 0xc0) === 0x40) {
        const step = m[4]!;
        this.received.set(step, (this.received.get(step) ?? 0) + 1);
        return;
      }
      let d: Decoded;
      try {
        d = decode(m);
      } catch {
        return;
      }
      if (this.waiting?.id.equals(d.transactionID)) this.waiting.done(d);
    });
    let answer = await this.ask(method.allocate, [
      { type: attr.requestedTransport, value: udpTransport },
    ]);
    if (answer.cls === messageClass.error) {
      const realm = find(answer, attr.realm);
      const nonce = find(answer, attr.nonce);
      if (!realm || !nonce) throw new Error('relay asked for no credential');
      this.key = longTermKey(this.username, realm.toString(), this.password);
      this.auth = [
        { type: attr.username, value: Buffer.from(this.username) },
        { type: attr.realm, value: realm },
        { type: attr.nonce, value: nonce },
      ];
      answer = await this.ask(method.allocate, [
        { type: attr.requestedTransport, value: udpTransport },
      ]);
    }
    this.check(answer, 'Allocate');
    this.relayed = xorAddress(find(answer, attr.xorRelayedAddress)!, answer.transactionID);
  }

  // Binds the channel to peer, which also permits what peer sends; again to refresh it.
  async bind(peer: Address): Promise<void> {
    const number = Buffer.alloc(4);
    number.writeUInt16BE(channel, 0);
    const id = newTransactionID();
    const answer = await this.ask(
      method.channelBind,
      [
        { type: attr.channelNumber, value: number },
        { type: attr.xorPeerAddress, value: encodeXorAddress(peer, id) },
      ],
      id,
    );
    this.check(answer, 'ChannelBind');
  }

  get localPort(): number {
    return this.socket.address().port;
  }

  send(data: Buffer): void {
    this.socket.send(data);
  }

  async close(): Promise<void> {
    if (this.key) {
      await this.ask(method.refresh, [{ type: attr.lifetime, value: Buffer.alloc(4) }]).catch(
        () => undefined,
      );
    }
    this.socket.close();
  }

  private check(answer: Decoded, what: string): void {
    if (answer.cls !== messageClass.success) {
      const e = errorCode(find(answer, attr.errorCode) ?? Buffer.alloc(0));
      throw new Error(`${what} refused: ${e.code} ${e.reason}`);
    }
    if (!this.key || !checkIntegrity(answer, this.key))
      throw new Error(`${what} answer not signed with our credential`);
  }

  // One request, retransmitted every half second until answered, for at most 5 s.
  private ask(
    m: number,
    attributes: { type: number; value: Buffer }[],
    id = newTransactionID(),
  ): Promise<Decoded> {
    const request = encode(
      {
        method: m,
        cls: messageClass.request,
        transactionID: id,
        attributes: [...attributes, ...this.auth],
      },
      { key: this.key, fingerprint: true },
    );
    return new Promise((resolve, reject) => {
      const again = setInterval(() => this.socket.send(request), 500);
      const overall = setTimeout(() => {
        clearInterval(again);
        this.waiting = undefined;
        reject(new Error('relay did not answer'));
      }, 5000);
      this.waiting = {
        id,
        done: (d) => {
          clearInterval(again);
          clearTimeout(overall);
          this.waiting = undefined;
          resolve(d);
        },
      };
      this.socket.send(request);
    });
  }
}

interface Session {
  agent: Allocation;
  browser: Allocation;
}

// Datagrams dropped by the loopback UDP sockets bound to ports, summed: where a full
// receive buffer lost them, coturn's sockets or this process's.
function udpDrops(ports: Set<number>): number {
  let drops = 0;
  for (const line of readFileSync('/proc/net/udp', 'utf8').split('\n').slice(1)) {
    const f = line.trim().split(/\s+/);
    if (f.length < 13) continue;
    const port = Number.parseInt(f[1]!.split(':')[1]!, 16);
    if (ports.has(port)) drops += Number(f[12]);
  }
  return drops;
}

interface Step {
  sessions: number;
  sent: number;
  received: number;
  mbpsPerSession: number;
  coturnCPU: number;
  ownCPU: number;
  loss: number;
  coturnDrops: number;
  benchDrops: number;
  largestBurst: number; // packets sent in one go, when this process's timer came late
  skipped: number; // packets not sent after stalls of this process
  behind: boolean; // this process sent less than 98 % of the packets due
}

// Sends from every session's agent side at pps for seconds, packets marked with step.
async function run(
  sessions: Session[],
  step: number,
  pps: number,
  seconds: number,
  turn: { pid: number; port: number },
): Promise<Step> {
  const coturnPorts = new Set([
    turn.port,
    ...sessions.flatMap((s) => [s.agent.relayed.port, s.browser.relayed.port]),
  ]);
  const benchPorts = new Set(sessions.flatMap((s) => [s.agent.localPort, s.browser.localPort]));
  const packets = sessions.map(() => {
    const b = Buffer.alloc(4 + packetBytes);
    b.writeUInt16BE(channel, 0);
    b.writeUInt16BE(packetBytes, 2);
    b[4] = step;
    return b;
  });
  const sent = sessions.map(() => 0);
  const skipped = sessions.map(() => 0);
  const frame = Math.ceil(pps / 30);
  const coturnDrops0 = udpDrops(coturnPorts);
  const benchDrops0 = udpDrops(benchPorts);
  let largestBurst = 0;
  const coturn = cpuMeter(turn.pid);
  const own = cpuMeter(process.pid);
  const t0 = performance.now();
  const end = t0 + seconds * 1000;
  // Every few milliseconds each session sends what is due by then: the bitrate's pace in
  // small bursts, as a paced video sender does.
  await new Promise<void>((resolve) => {
    const tick = () => {
      const now = performance.now();
      const due = Math.floor(((Math.min(now, end) - t0) / 1000) * pps);
      let burst = 0;
      for (let i = 0; i < sessions.length; i++) {
        // After a stall of this process (a busy machine), at most a frame's packets go at
        // once, as an encoder that fell behind skips frames; the rest count as skipped.
        if (due - sent[i]! - skipped[i]! > frame) skipped[i] = due - sent[i]! - frame;
        for (; sent[i]! + skipped[i]! < due; sent[i]!++, burst++)
          sessions[i]!.agent.send(packets[i]!);
      }
      largestBurst = Math.max(largestBurst, burst);
      if (now >= end) resolve();
      else setTimeout(tick, 2);
    };
    tick();
  });
  const coturnCPU = coturn();
  const ownCPU = own();
  // Stragglers still in the relay's or the sockets' queues.
  await sleep(500);
  const totalSent = sent.reduce((a, b) => a + b, 0);
  const received = sessions.reduce((a, s) => a + (s.browser.received.get(step) ?? 0), 0);
  return {
    sessions: sessions.length,
    sent: totalSent,
    received,
    mbpsPerSession: (received * packetBytes * 8) / seconds / 1e6 / sessions.length,
    coturnCPU,
    ownCPU,
    loss: totalSent === 0 ? 0 : 1 - received / totalSent,
    coturnDrops: udpDrops(coturnPorts) - coturnDrops0,
    benchDrops: udpDrops(benchPorts) - benchDrops0,
    largestBurst,
    skipped: skipped.reduce((a, b) => a + b, 0),
    behind: totalSent < 0.98 * pps * seconds * sessions.length,
  };
}

async function main(): Promise<void> {
  const { n } = flags(process.argv.slice(2), { mbps: 8, step: 8, max: 200 });
  const pps = (n.mbps * 1e6) / (packetBytes * 8);
  const maxSessions = Math.min(n.max, sessionCounts[sessionCounts.length - 1]!);
  const secret = `bench-${process.pid}-${Date.now()}`;
  const turn = await new Turn(secret, undefined, 2 * maxSessions + 20).start();
  const credentialFor = (name: string) =>
    turnServer(
      {
        turnSecret: secret,
        turnHost: '127.0.0.1',
        turnPort: turn.port,
        turnURLs: [],
        turnLifetime: 3600,
        now: Date.now,
      },
      name,
    );
  const sessions: Session[] = [];
  const steps: Step[] = [];
  let stopped = `reached ${maxSessions} sessions`;
  try {
    for (const [index, count] of sessionCounts.filter((c) => c <= maxSessions).entries()) {
      while (sessions.length < count) {
        const i = sessions.length;
        const pair = ['agent', 'browser'].map((side) => {
          const c = credentialFor(`${side}-${i}`);
          return new Allocation(turn.port, c.username, c.credential);
        });
        await Promise.all(pair.map((a) => a.open()));
        sessions.push({ agent: pair[0]!, browser: pair[1]! });
      }
      // Bound (or bound again, which refreshes the permission) before each step.
      await Promise.all(
        sessions.flatMap((s) => [s.agent.bind(s.browser.relayed), s.browser.bind(s.agent.relayed)]),
      );
      const step = await run(sessions, index + 1, pps, n.step, { pid: turn.pid!, port: turn.port });
      steps.push(step);
      process.stderr.write(
        `${step.sessions} sessions: ${step.mbpsPerSession.toFixed(2)} Mbit/s each, loss ${(step.loss * 100).toFixed(2)} %, coturn ${step.coturnCPU.toFixed(0)} %, this process ${step.ownCPU.toFixed(0)} %\n`,
      );
      if (step.loss > 0.01) {
        stopped = 'loss over 1 %';
        break;
      }
      if (step.coturnCPU >= 100) {
        stopped = 'coturn used a whole core';
        break;
      }
      if (step.behind) {
        stopped =
          'this process could not send at the pace (the generator, not coturn, is the limit)';
        break;
      }
    }
  } finally {
    await Promise.all(sessions.flatMap((s) => [s.agent.close(), s.browser.close()]));
    await turn.stop();
  }
  const ok = steps.filter((s) => s.loss <= 0.01 && s.coturnCPU < 100 && !s.behind);
  const best = ok[ok.length - 1];
  console.log(
    `coturn on loopback, ${n.mbps} Mbit/s per session in ${packetBytes}-byte packets, both ends relayed`,
  );
  console.log(
    '  sessions  Mbit/s each  total Mbit/s  loss %  coturn CPU %  bench CPU %  dropped at coturn / bench  largest burst  skipped',
  );
  for (const s of steps) {
    console.log(
      [
        String(s.sessions).padStart(10),
        s.mbpsPerSession.toFixed(2).padStart(11),
        (s.mbpsPerSession * s.sessions).toFixed(0).padStart(12),
        (s.loss * 100).toFixed(2).padStart(6),
        s.coturnCPU.toFixed(0).padStart(12),
        s.ownCPU.toFixed(0).padStart(11),
        `${s.coturnDrops} / ${s.benchDrops}`.padStart(26),
        String(s.largestBurst).padStart(13),
        String(s.skipped).padStart(7),
      ].join('  '),
    );
  }
  console.log(
    table([
      ['stopped', stopped],
      [
        'sessions within 1 % loss',
        best
          ? `${best.sessions} (${best.mbpsPerSession.toFixed(2)} Mbit/s each, coturn ${best.coturnCPU.toFixed(0)} % of one core)`
          : 'none',
      ],
      ['load average at the end', loadAverage()],
    ]),
  );
}

main().catch((e: unknown) => {
  process.stderr.write(`relay_sessions: ${e instanceof Error ? e.message : String(e)}\n`);
  process.exit(1);
});
