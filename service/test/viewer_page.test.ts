// The view page in the real Chromium, driven by tools/viewer_driver.mjs as the C++ tests
// drive it, against the real service; the computer is a WebSocket client of this test.
import { strict as assert } from 'node:assert';
import { spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';
import type { Config } from '../src/config.js';
import { enroll, hostSocket, Rig, signIn, Turn, type Client } from './rig.js';

const chromium = '/usr/bin/chromium';
const driverPath = fileURLToPath(new URL('../../tools/viewer_driver.mjs', import.meta.url));

// The driver process: one JSON line out for each JSON line in.
class Driver {
  private child;
  private lines: Record<string, unknown>[] = [];
  private waiters: (() => void)[] = [];
  stderr = '';
  exited: Promise<number | null>;

  constructor(app: string, email: string) {
    this.child = spawn(process.execPath, [driverPath, '--app', app, '--email', email], {
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.child.stderr.on('data', (c: Buffer) => (this.stderr += c.toString()));
    this.exited = new Promise((resolve) => this.child.once('exit', (code) => resolve(code)));
    createInterface({ input: this.child.stdout }).on('line', (line) => {
      this.lines.push(JSON.parse(line) as Record<string, unknown>);
      for (const w of this.waiters.splice(0)) w();
    });
    this.exited.then(() => {
      for (const w of this.waiters.splice(0)) w();
    });
  }

  async line(): Promise<Record<string, unknown>> {
    for (;;) {
      const l = this.lines.shift();
      if (l) return l;
      if (this.child.exitCode !== null) throw new Error(`driver exited: ${this.stderr}`);
      await new Promise<void>((resolve) => this.waiters.push(resolve));
    }
  }

  async ask(command: unknown): Promise<Record<string, unknown>> {
    this.child.stdin.write(`${typeof command === 'string' ? command : JSON.stringify(command)}\n`);
    return this.line();
  }

  // The page's value of expr, once it satisfies done.
  async until(expr: string, done: (v: unknown) => boolean): Promise<unknown> {
    for (let i = 0; ; i++) {
      const a = await this.ask({ cmd: 'eval', expr });
      assert.equal(a.ok, true, String(a.error));
      if (done(a.value)) return a.value;
      if (i === 200) throw new Error(`${expr} stayed ${JSON.stringify(a.value)}`);
      await new Promise((r) => setTimeout(r, 50));
    }
  }

  // The page's value of expr, which must not fail.
  async value(expr: string): Promise<unknown> {
    const a = await this.ask({ cmd: 'eval', expr });
    assert.equal(a.ok, true, `${expr}: ${String(a.error)}`);
    return a.value;
  }

  kill(): void {
    this.child.kill('SIGTERM');
  }
}

interface Scene {
  rig: Rig;
  host: Client; // the computer's signaling, played by the test
  driver: Driver; // signed in as the computer's owner
  id: string; // the computer
}

// A service with one computer on an account whose browser is signed in, for body.
async function withViewer(
  overrides: Partial<Config>,
  body: (s: Scene) => Promise<void>,
): Promise<void> {
  const rig = await new Rig().start({ pollInterval: 0, ...overrides });
  const email = 'demo@example.com';
  const { id, token } = await enroll(rig, await signIn(rig.service.port, email));
  const host = hostSocket(rig.service.port, id, token);
  const driver = new Driver(`http://localhost:${rig.service.port}`, email);
  try {
    await host.next('host-ready');
    assert.deepEqual(await driver.line(), { ready: true });
    await body({ rig, host, driver, id });
  } catch (e) {
    process.stderr.write(`driver log:\n${driver.stderr}\n`);
    throw e;
  } finally {
    driver.kill();
    host.ws.terminate();
    await rig.stop();
  }
}

test(
  'the view page asks for a session and shows how the computer ended it',
  {
    skip: existsSync(chromium) ? false : `${chromium} is not installed: the browser test needs it`,
  },
  () =>
    withViewer({ turnSecret: 'browser-test-secret' }, async ({ rig, host, driver, id }) => {
      // The driver's own answers: errors come back as answers, promises are awaited.
      const answers: [unknown, Record<string, unknown>][] = [
        ['not json', { ok: false, error: 'not JSON' }],
        [{ cmd: 'fly' }, { ok: false, error: 'unknown command "fly"' }],
        [{ cmd: 'open' }, { ok: false, error: 'open needs a device' }],
        [{ cmd: 'screenshot' }, { ok: false, error: 'screenshot needs a path' }],
        [
          { cmd: 'viewport', width: 0, height: 600 },
          { ok: false, error: 'viewport needs a width and a height' },
        ],
        [
          { cmd: 'mouse', action: 'move' },
          { ok: false, error: 'move needs x and y' },
        ],
        [
          { cmd: 'mouse', action: 'down', button: 'back' },
          { ok: false, error: 'no mouse button "back"' },
        ],
        [
          { cmd: 'mouse', action: 'fly' },
          { ok: false, error: 'unknown mouse action "fly"' },
        ],
        [
          { cmd: 'keyboard', action: 'press' },
          { ok: false, error: 'keyboard needs a key' },
        ],
        [
          { cmd: 'keyboard', action: 'tap', key: 'KeyA' },
          { ok: false, error: 'unknown keyboard action "tap"' },
        ],
        [
          { cmd: 'eval', expr: 'Promise.resolve(41).then((x) => x + 1)' },
          { ok: true, value: 42 },
        ],
      ];
      for (const [command, expected] of answers)
        assert.deepEqual(await driver.ask(command), expected);
      const thrown = await driver.ask({ cmd: 'eval', expr: 'nothingHere.at(0)' });
      assert.equal(thrown.ok, false);
      assert.match(String(thrown.error), /nothingHere is not defined/);

      assert.deepEqual(await driver.ask({ cmd: 'open', device: id }), { ok: true });
      const ready = await host.next('viewer-ready');
      // The surface is the picture's area below the toolbar, in device and CSS pixels.
      const surface = ready.surface as Record<string, unknown>;
      const area = (await driver.value(
        "(s => [s.clientWidth, s.clientHeight])(document.getElementById('stage'))",
      )) as number[];
      assert.deepEqual(surface, {
        width: area[0],
        height: area[1],
        fitMode: 'Fit',
        displayMode: 'mac',
        dpr: 1,
        cssWidth: area[0],
        cssHeight: area[1],
      });
      assert.ok(area[0]! > 0 && area[1]! > 0);
      const sessionID = String(ready.sessionID);
      await driver.until('window.tovrinViewer.sessionID', (v) => v === sessionID);
      assert.deepEqual(await driver.ask({ cmd: 'eval', expr: 'window.tovrinViewer.state' }), {
        ok: true,
        value: 'connecting',
      });

      host.send({ type: 'session.failed', sessionID, reason: 'capture-unavailable' });
      const ended = await driver.until('window.tovrinViewer.ended', (v) => v !== null);
      assert.deepEqual(ended, { type: 'session.failed', reason: 'capture-unavailable' });
      assert.deepEqual(await driver.ask({ cmd: 'eval', expr: 'window.tovrinViewer.state' }), {
        ok: true,
        value: 'ended',
      });
      const shown = await driver.ask({
        cmd: 'eval',
        expr: "['status', 'notice-text', 'notice-detail'].map((id) => document.getElementById(id).textContent)",
      });
      assert.deepEqual(shown.value, [
        'Disconnected',
        "Tovrin couldn't find this computer's desktop. Sign in to its desktop, then connect again from the browser.",
        'capture-unavailable',
      ]);
      assert.equal(
        await driver.value("document.getElementById('notice-title').textContent"),
        "Couldn't connect",
      );
      // Signing this browser out (here from the page itself, as another tab would) ends its
      // session: the page says why, and the computer hears the viewer stopped.
      const from = host.messages.length;
      assert.deepEqual(await driver.ask({ cmd: 'open', device: id }), { ok: true });
      const again = String((await host.next('viewer-ready', undefined, from)).sessionID);
      await driver.until('window.tovrinViewer.sessionID', (v) => v === again);
      await driver.value(
        "fetch('/').then((r) => r.text()).then((home) => fetch('/signout', { method: 'POST', body: new URLSearchParams({ csrf: /name=\"csrf\" value=\"([^\"]+)\"/.exec(home)[1] }) })).then((r) => r.ok)",
      );
      await host.next('session.viewerStopped', again);
      assert.deepEqual(await driver.until('window.tovrinViewer.ended', (v) => v !== null), {
        type: 'session.expired',
        reason: 'signed-out',
      });
      assert.equal(
        await driver.value("document.getElementById('notice-text').textContent"),
        'This browser was signed out, so the session ended. Sign in again to connect.',
      );

      const shot = join(rig.dir, 'view.png');
      assert.deepEqual(await driver.ask({ cmd: 'screenshot', path: shot }), { ok: true });
      assert.deepEqual([...readFileSync(shot).subarray(1, 4)], [...Buffer.from('PNG')]);

      assert.deepEqual(await driver.ask({ cmd: 'quit' }), { ok: true });
      assert.equal(await driver.exited, 0);
      const profile = /browser profile in (\S+)/.exec(driver.stderr)?.[1];
      assert.ok(profile && !existsSync(profile), 'the browser profile is removed');
    }),
);

// The computer's side of a session, played in the viewer's own browser: a relay-only peer
// connection through coturn that sends a 640x360 canvas as video, creates the channels as the
// agent does, and keeps every message the page sends, with the label of its channel.
function computerScript(iceServers: unknown): string {
  return `window.computer = (() => {
    const pc = new RTCPeerConnection({ iceServers: ${JSON.stringify(iceServers)}, iceTransportPolicy: 'relay', bundlePolicy: 'max-bundle' });
    const canvas = document.createElement('canvas');
    canvas.width = 640;
    canvas.height = 360;
    const g = canvas.getContext('2d');
    let tick = 0;
    const paint = () => { g.fillStyle = tick++ % 2 ? '#305070' : '#305071'; g.fillRect(0, 0, 640, 360); };
    paint();
    setInterval(paint, 100);
    const stream = canvas.captureStream(10);
    pc.addTrack(stream.getVideoTracks()[0], stream);
    const got = [];
    const candidates = [];
    pc.onicecandidate = (e) => { if (e.candidate && e.candidate.candidate) candidates.push(e.candidate.toJSON()); };
    const channels = {};
    const adopt = (c) => {
      channels[c.label] = c;
      c.onmessage = (e) => got.push({ label: c.label, ...JSON.parse(e.data) });
    };
    adopt(pc.createDataChannel('ma.control.v1'));
    adopt(pc.createDataChannel('ma.pointer.v1', { ordered: false, maxRetransmits: 0 }));
    adopt(pc.createDataChannel('ma.files.v1'));
    const icon = document.createElement('canvas');
    icon.width = 16;
    icon.height = 16;
    icon.getContext('2d').fillRect(0, 0, 8, 12);
    return {
      pc, got, candidates, channels,
      cursorImage: icon.toDataURL('image/png'),
      async offer() { await pc.setLocalDescription(await pc.createOffer()); return pc.localDescription.sdp; },
      answer(sdp) { return pc.setRemoteDescription({ type: 'answer', sdp }); },
      add(c) { return pc.addIceCandidate(c); },
      openCursor() {
        const c = pc.createDataChannel('ma.cursor.v1', { ordered: false, maxRetransmits: 0 });
        adopt(c);
        return new Promise((resolve) => (c.onopen = () => resolve(true)));
      },
      send(label, m) { channels[label].send(JSON.stringify(m)); return true; },
      take() { return got.splice(0); },
    };
  })(), true`;
}

// Connects the page with the computer in it: the offer and answer over the service's relay,
// and the candidates of both sides until the page is live.
async function connect(driver: Driver, host: Client, sessionID: string): Promise<void> {
  const evalOK = async (expr: string) => {
    const a = await driver.ask({ cmd: 'eval', expr });
    assert.equal(a.ok, true, `${expr}: ${String(a.error)}`);
    return a.value;
  };
  const sdp = await evalOK('computer.offer()');
  host.send({ type: 'offer', sessionID, sdp });
  const answer = await host.next('answer', sessionID);
  await evalOK(`computer.answer(${JSON.stringify(answer.sdp)})`);
  let fromHost = 0;
  let sent = 0;
  for (let i = 0; i < 200; i++) {
    for (; fromHost < host.messages.length; fromHost++) {
      const m = host.messages[fromHost]!;
      if (m.type !== 'ice-candidate') continue;
      const c = { candidate: m.candidate, sdpMid: m.sdpMid, sdpMLineIndex: m.sdpMLineIndex };
      await evalOK(`computer.add(${JSON.stringify(c)})`);
    }
    const mine = (await evalOK(`computer.candidates.slice(${sent})`)) as Record<string, unknown>[];
    for (const c of mine) host.send({ type: 'ice-candidate', sessionID, ...c });
    sent += mine.length;
    if ((await evalOK('window.tovrinViewer.state')) === 'live') return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('the page did not connect');
}

test('the view page drives the computer: pointer, buttons, wheel, keys, paste, cursor and clipboard', {
  skip:
    existsSync(chromium) && existsSync('/usr/bin/turnserver')
      ? false
      : 'needs /usr/bin/chromium and coturn',
}, async () => {
  const turn = await new Turn('viewer-input-secret').start();
  try {
    await withViewer({ turnSecret: turn.secret, turnPort: turn.port, now: Date.now }, (s) =>
      drive(s),
    );
  } finally {
    await turn.stop();
  }
});

async function drive({ host, driver, id }: Scene): Promise<void> {
  const value = (expr: string) => driver.value(expr);
  const act = async (command: Record<string, unknown>) =>
    assert.deepEqual(await driver.ask(command), { ok: true });
  // The messages the computer got, once there are n of them (with the label of their channel).
  const got = async (n: number): Promise<Record<string, unknown>[]> => {
    await driver.until('computer.got.length', (v) => Number(v) >= n);
    return (await value('computer.take()')) as Record<string, unknown>[];
  };
  const send = (label: string, m: unknown) =>
    value(`computer.send(${JSON.stringify(label)}, ${JSON.stringify(m)})`);
  const point = async (x: number, y: number) =>
    (await value(`window.tovrinViewer.pictureToClient(${x}, ${y})`)) as Record<string, number>;
  const moveTo = async (x: number, y: number) => {
    const p = await point(x, y);
    await act({ cmd: 'mouse', action: 'move', x: p.clientX, y: p.clientY });
  };
  await act({ cmd: 'open', device: id });
  const ready = await host.next('viewer-ready');
  const sessionID = String(ready.sessionID);
  await driver.until('window.tovrinViewer.sessionID', (v) => v === sessionID);
  await value(computerScript(ready.iceServers));
  await connect(driver, host, sessionID);
  await driver.until("document.getElementById('screen').videoWidth", (v) => v === 640);
  await value(
    "document.addEventListener('contextmenu', (e) => (window.menuRefused = e.defaultPrevented)), true",
  );
  // Whatever the page's content policy refuses from here on, and (in the console) before.
  await value(
    "window.refused = [], document.addEventListener('securitypolicyviolation', (e) => refused.push(e.violatedDirective + ' ' + e.blockedURI)), true",
  );

  // The page announces itself as the control channel opens, and where it shows the picture.
  const area = (await value(
    "(s => [s.clientWidth, s.clientHeight])(document.getElementById('stage'))",
  )) as number[];
  assert.deepEqual(await got(2), [
    {
      label: 'ma.control.v1',
      type: 'capabilities',
      binaryFile: true,
      cursorChannel: true,
      cursorShapes: true,
    },
    {
      label: 'ma.control.v1',
      type: 'quality.set',
      mode: 'auto',
      visible: true,
      viewportWidth: area[0],
      viewportHeight: area[1],
      displayMode: 'mac',
      cssWidth: area[0],
      cssHeight: area[1],
      devicePixelRatio: 1,
    },
  ]);
  assert.deepEqual(await value('window.tovrinViewer.channels'), [
    'ma.control.v1',
    'ma.pointer.v1',
    'ma.files.v1',
  ]);

  // The computer refusing input shows, and goes away when it takes input again.
  const inputOff = "document.getElementById('input-off').hidden";
  assert.equal(await value(inputOff), true);
  await send('ma.control.v1', { type: 'input-status', accessibility: false });
  await driver.until(inputOff, (v) => v === false);
  await send('ma.control.v1', { type: 'input-status', accessibility: true });
  await driver.until(inputOff, (v) => v === true);

  // The 640x360 picture is letterboxed in the wider screen area: bars left and right.
  const corner = await point(0, 0);
  const far = await point(1, 1);
  const width = far.clientX! - corner.clientX!;
  assert.ok(corner.clientX! > 20, `no bar left of the picture: ${JSON.stringify(corner)}`);
  const bar = { x: corner.clientX! / 2, y: (corner.clientY! + far.clientY!) / 2 };
  const near = (a: unknown, b: number) => Math.abs(Number(a) - b) <= 2 / width;

  // Moves over the picture go on the pointer channel as picture fractions; moves over a
  // bar go nowhere; a right click arrives as button 2 without the browser's menu.
  await moveTo(0.25, 0.75);
  const [m] = await got(1);
  assert.equal(m!.label, 'ma.pointer.v1');
  assert.equal(m!.type, 'pointer');
  assert.equal(m!.kind, 'move');
  assert.ok(near(m!.x, 0.25) && near(m!.y, 0.75), JSON.stringify(m));
  assert.equal(typeof m!.clientTime, 'number');
  const seqs = [Number(m!.seq)];
  await act({ cmd: 'mouse', action: 'move', x: bar.x, y: bar.y });
  await moveTo(0.5, 0.5);
  await act({ cmd: 'mouse', action: 'down', button: 'right' });
  await act({ cmd: 'mouse', action: 'up', button: 'right' });
  await act({ cmd: 'mouse', action: 'down', button: 'middle' });
  await act({ cmd: 'mouse', action: 'up', button: 'middle' });
  let pointers = await got(5);
  seqs.push(...pointers.map((p) => Number(p.seq)));
  pointers.sort((a, b) => Number(a.seq) - Number(b.seq));
  assert.deepEqual(
    pointers.map((p) => [p.kind, p.button]),
    [
      ['move', 0],
      ['down', 2],
      ['up', 2],
      ['down', 1],
      ['up', 1],
    ],
  );
  assert.ok(
    pointers.every((p) => near(p.x, 0.5) && near(p.y, 0.5)),
    JSON.stringify(pointers),
  );
  assert.equal(await value('window.menuRefused'), true);

  // A drag that ends on the bar releases the button there, at the picture's edge.
  await act({ cmd: 'mouse', action: 'down', button: 'left' });
  await act({ cmd: 'mouse', action: 'move', x: bar.x, y: bar.y });
  await act({ cmd: 'mouse', action: 'up', button: 'left' });
  pointers = (await got(3)).sort((a, b) => Number(a.seq) - Number(b.seq));
  seqs.push(...pointers.map((p) => Number(p.seq)));
  assert.deepEqual(
    pointers.map((p) => [p.kind, p.button, p.x]),
    [
      ['down', 0, pointers[0]!.x],
      ['move', 0, 0],
      ['up', 0, 0],
    ],
  );
  assert.ok(near(pointers[0]!.x, 0.5));
  assert.deepEqual(await value('window.tovrinViewer.input.heldButtons'), []);

  // The scripted pointer takes the same road; the back button means nothing to the computer.
  assert.equal(await value("window.tovrinViewer.pointer('down', 0.5, 0.5, 3)"), null);
  const seq = await value("window.tovrinViewer.pointer('down', 1, 1, 0)");
  await value("window.tovrinViewer.pointer('up', 1, 1, 0)");
  pointers = (await got(2)).sort((a, b) => Number(a.seq) - Number(b.seq));
  assert.equal(pointers[0]!.seq, seq);
  assert.deepEqual(
    pointers.map((p) => [p.kind, p.button]),
    [
      ['down', 0],
      ['up', 0],
    ],
  );
  assert.ok(
    pointers.every((p) => near(p.x, 1) && near(p.y, 1) && Number(p.x) <= 1),
    JSON.stringify(pointers),
  );
  seqs.push(...pointers.map((p) => Number(p.seq)));
  assert.ok(
    seqs.every((s, i) => i === 0 || s > seqs[i - 1]!),
    `pointer seqs rise: ${seqs.join(' ')}`,
  );

  // Wheel deltas arrive in pixels, lines and pages turned into pixels.
  await moveTo(0.5, 0.5);
  await got(1);
  await act({ cmd: 'mouse', action: 'wheel', deltaX: 0, deltaY: 120 });
  await value('window.tovrinViewer.wheel(0, 3, 1)');
  await value('window.tovrinViewer.wheel(-1, 0, 2)');
  const height = far.clientY! - corner.clientY!;
  const scrolls = await got(3);
  assert.deepEqual(scrolls.slice(0, 2), [
    { label: 'ma.control.v1', type: 'scroll', deltaX: 0, deltaY: 120 },
    { label: 'ma.control.v1', type: 'scroll', deltaX: 0, deltaY: 60 },
  ]);
  assert.ok(
    Math.abs(Number(scrolls[2]!.deltaX) + width) < 1 && scrolls[2]!.deltaY === 0,
    JSON.stringify(scrolls[2]),
  );
  assert.ok(height > 0);

  // Keys carry their code and all four modifiers.
  await act({ cmd: 'keyboard', action: 'press', key: 'Shift+KeyA' });
  const keys = (ms: Record<string, unknown>[]) =>
    ms.map((k) =>
      k.type === 'key'
        ? `${String(k.code)} ${k.down ? 'down' : 'up'}${k.ctrl ? ' ctrl' : ''}${k.shift ? ' shift' : ''}${k.alt ? ' alt' : ''}${k.meta ? ' meta' : ''}`
        : `${String(k.type)} ${String(k.text ?? '')}`,
    );
  let typed = await got(4);
  assert.ok(
    typed.every(
      (k) =>
        k.label === 'ma.control.v1' && typeof k.ctrl === 'boolean' && typeof k.meta === 'boolean',
    ),
  );
  assert.deepEqual(keys(typed), [
    'ShiftLeft down shift',
    'KeyA down shift',
    'KeyA up shift',
    'ShiftLeft up',
  ]);

  // A paste sends the browser's clipboard text first, then the shortcut's key, so that the
  // computer pastes that text.
  await value("navigator.clipboard.writeText('from the browser').then(() => true)");
  await act({ cmd: 'keyboard', action: 'press', key: 'Control+KeyV' });
  typed = await got(5);
  assert.deepEqual(keys(typed), [
    'ControlLeft down ctrl',
    'clipboard from the browser',
    'KeyV down ctrl',
    'KeyV up ctrl',
    'ControlLeft up',
  ]);

  // Text over the computer's limit, or over what the channel carries, stays here with a word why.
  const toast = "document.getElementById('toast').textContent";
  await value("window.tovrinViewer.paste('x'.repeat(300000))");
  await driver.until(toast, (v) => v === 'This text is too large to paste on the computer.');
  await value("window.tovrinViewer.paste('small')");
  assert.deepEqual(keys(await got(1)), ['clipboard small']);

  // Keys held when the screen loses focus are released on the computer, once.
  await value("window.tovrinViewer.key('ShiftLeft', true, { shift: true })");
  await value("document.getElementById('stage').blur()");
  await value("document.getElementById('stage').focus()");
  await value("document.getElementById('stage').blur()");
  await value("document.getElementById('stage').focus()");
  await value("window.tovrinViewer.key('KeyB', true)");
  assert.deepEqual(keys(await got(3)), ['ShiftLeft down shift', 'release-all ', 'KeyB down']);
  await value("window.tovrinViewer.key('KeyB', false)");
  await got(1);

  // The computer's cursor: its image, drawn where the computer says while this page's
  // pointer is off the picture, at the picture's scale.
  const shape = {
    type: 'cursor.shape',
    id: 'c1',
    image: await value('computer.cursorImage'),
    scale: 1,
    width: 16,
    height: 16,
    hotX: 3,
    hotY: 4,
  };
  await send('ma.control.v1', shape);
  await driver.until('window.tovrinViewer.cursor.id', (v) => v === 'c1');
  assert.equal(await value('computer.openCursor()'), true);
  await driver.until('window.tovrinViewer.channels.length', (v) => v === 4);
  await act({ cmd: 'mouse', action: 'move', x: bar.x, y: bar.y });
  const lastSeq = Number(await value('window.tovrinViewer.input.lastSeq'));
  await send('ma.cursor.v1', {
    type: 'cursor',
    seq: lastSeq,
    x: 0.5,
    y: 0.25,
    visible: true,
    heartbeat: 1,
  });
  await driver.until('window.tovrinViewer.cursor.drawn', (v) => v === true);
  const drawn = async () =>
    (await value(
      "(() => { const r = document.getElementById('cursor').getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; })()",
    )) as number[];
  const at = await point(0.5, 0.25);
  let scale = width / 640;
  const rect = await drawn();
  const close = (a: number[], b: number[]) => a.every((v, i) => Math.abs(v - b[i]!) < 0.5);
  assert.ok(
    close(rect, [at.clientX! - 3 * scale, at.clientY! - 4 * scale, 16 * scale, 16 * scale]),
    `${rect}`,
  );
  // Told the computer's screen is 1920 wide, the cursor shrinks with it, no smaller than half.
  await send('ma.control.v1', {
    type: 'capture.status',
    selectedDisplay: { width: 1920, height: 1080 },
  });
  scale = Math.max(0.5, width / 1920);
  await driver.until(
    "document.getElementById('cursor').getBoundingClientRect().width",
    (v) => Math.abs(Number(v) - 16 * scale) < 0.5,
  );
  assert.equal(
    await value("document.getElementById('stage').classList.contains('remote-cursor')"),
    false,
  );

  // Over the picture the page draws the cursor where its own pointer is, hiding the
  // browser's; a position the computer had before this page's last move is not taken.
  await moveTo(0.3, 0.3);
  await got(1);
  await driver.until(
    "document.getElementById('stage').classList.contains('remote-cursor')",
    (v) => v === true,
  );
  const now = Number(await value('window.tovrinViewer.input.lastSeq'));
  await send('ma.cursor.v1', {
    type: 'cursor',
    seq: now - 1,
    x: 0.9,
    y: 0.9,
    visible: true,
    heartbeat: 2,
  });
  await send('ma.control.v1', { type: 'input-status', accessibility: true }); // after the cursor, on the ordered channel
  await driver.until("window.tovrinViewer.received('input-status').length", (v) => v === 3);
  await act({ cmd: 'mouse', action: 'move', x: bar.x, y: bar.y });
  await driver.until('window.tovrinViewer.cursor.localHidden', (v) => v === false);
  const cursor = (await value('window.tovrinViewer.cursor')) as Record<string, unknown>;
  assert.deepEqual([cursor.x, cursor.y, cursor.drawn], [0.5, 0.25, true]);
  await send('ma.cursor.v1', {
    type: 'cursor',
    seq: now,
    x: 0.3,
    y: 0.3,
    visible: false,
    heartbeat: 3,
  });
  await driver.until('window.tovrinViewer.cursor.drawn', (v) => v === false);
  assert.equal(await value("document.getElementById('cursor').hidden"), true);

  // Shapes that are not PNG data URLs of a cursor's size are not drawn.
  for (const bad of [
    { ...shape, id: 'svg', image: 'data:image/svg+xml;base64,PHN2Zy8+' },
    { ...shape, id: 'wide', width: 129 },
    { ...shape, id: 'script', image: 'javascript:alert(1)' },
  ]) {
    await send('ma.control.v1', bad);
  }
  await send('ma.control.v1', { ...shape, id: 'c2' });
  await driver.until('window.tovrinViewer.cursor.id', (v) => v === 'c2');
  assert.equal(
    ((await value("window.tovrinViewer.received('cursor.shape')")) as unknown[]).length,
    5,
  );

  // The computer's clipboard goes into the browser's; where the browser refuses, into the
  // panel, from which Copy puts it in the clipboard.
  await send('ma.control.v1', { type: 'clipboard-changed', text: 'from the computer' });
  await driver.until('window.tovrinViewer.clipboard.offered', (v) => v === 'written');
  // Pasting it back shows what the browser's clipboard holds.
  const pasteBack = async () => {
    await act({ cmd: 'keyboard', action: 'press', key: 'Control+KeyV' });
    return (await got(5)).find((k) => k.type === 'clipboard')?.text;
  };
  assert.equal(await pasteBack(), 'from the computer');
  await value(
    "navigator.clipboard.writeText = () => Promise.reject(new DOMException('refused', 'NotAllowedError')), true",
  );
  await send('ma.control.v1', { type: 'clipboard-changed', text: 'second copy' });
  await driver.until('window.tovrinViewer.clipboard.offered', (v) => v === 'shown');
  assert.equal(await value("document.getElementById('clipboard').hidden"), false);
  assert.equal(await value("document.getElementById('clipboard-text').value"), 'second copy');
  await value('delete navigator.clipboard.writeText, true');
  await value("document.getElementById('clipboard-copy').click()");
  await driver.until("document.getElementById('clipboard').hidden", (v) => v === true);
  await value("document.getElementById('stage').focus()");
  assert.equal(await pasteBack(), 'second copy');

  // Get clipboard asks the computer; its refusal is shown as it words it.
  await value("document.getElementById('get-clipboard').click()");
  assert.deepEqual(await got(1), [{ label: 'ma.control.v1', type: 'clipboard-request' }]);
  const refusal = "This computer's clipboard does not contain text under 1 MB.";
  await send('ma.control.v1', { type: 'clipboard-response', error: refusal });
  await driver.until(toast, (v) => v === refusal);

  // Get a file: the transfers' panel takes its look from the site's style sheet, with
  // nothing inline that the content policy refuses.
  await value("document.getElementById('get-file').click()");
  assert.deepEqual(await got(1), [{ label: 'ma.files.v1', type: 'file-pick' }]);
  const row = "document.querySelector('.files-list .files-row')";
  await driver.until(`${row}?.dataset.phase`, (v) => v === 'choosing');
  assert.deepEqual(
    await value(
      "(() => { const s = getComputedStyle(document.querySelector('.files-list')); return [s.position, s.zIndex]; })()",
    ),
    ['fixed', '2'],
  );
  await send('ma.files.v1', { type: 'file-cancelled' });
  await driver.until(`${row}.dataset.phase`, (v) => v === 'cancelled');
  await value(`${row}.querySelector('button').click()`);
  assert.equal(await value(`${row} === null`), true);
  assert.deepEqual(await value('window.refused'), []);
  assert.doesNotMatch(driver.stderr, /Content Security Policy/);

  // The page's visibility goes to the computer.
  await value("document.dispatchEvent(new Event('visibilitychange')), true");
  assert.deepEqual(await got(1), [{ label: 'ma.control.v1', type: 'viewer.state', visible: true }]);

  // Raw messages, for tests that need what the page does not send by itself.
  assert.equal(
    await value("window.tovrinViewer.send('ma.control.v1', { type: 'input-status-request' })"),
    true,
  );
  assert.equal(await value("window.tovrinViewer.send('ma.nothing', {})"), false);
  assert.deepEqual(await got(1), [{ label: 'ma.control.v1', type: 'input-status-request' }]);

  // Disconnect ends the session for both sides and offers to connect again.
  await value("document.getElementById('disconnect').click()");
  await host.next('session.viewerStopped', sessionID);
  assert.equal(await value('window.tovrinViewer.state'), 'ended');
  assert.equal(
    await value("document.getElementById('notice-text').textContent"),
    'You disconnected.',
  );
  assert.deepEqual(
    await value(
      "['notice-detail', 'reconnect', 'disconnect'].map((id) => [document.getElementById(id).textContent, document.getElementById(id).hidden])",
    ),
    [
      ['', false],
      ['Connect again', false],
      ['Disconnect', true],
    ],
  );
}

test('the toolbar: scaling, the matched desktop, the quality menu, statistics and the end of the session', {
  skip:
    existsSync(chromium) && existsSync('/usr/bin/turnserver')
      ? false
      : 'needs /usr/bin/chromium and coturn',
}, async () => {
  const turn = await new Turn('viewer-toolbar-secret').start();
  try {
    await withViewer({ turnSecret: turn.secret, turnPort: turn.port, now: Date.now }, (s) =>
      toolbar(s),
    );
  } finally {
    await turn.stop();
  }
});

async function toolbar({ host, driver, id }: Scene): Promise<void> {
  const value = (expr: string) => driver.value(expr);
  const act = async (command: Record<string, unknown>) =>
    assert.deepEqual(await driver.ask(command), { ok: true });
  const click = (elementID: string) =>
    value(`document.getElementById(${JSON.stringify(elementID)}).click(), true`);
  const send = (m: unknown) => value(`computer.send('ma.control.v1', ${JSON.stringify(m)})`);
  // The next message of that type the computer gets that passes check; the others are dropped.
  const next = async (
    type: string,
    check: (m: Record<string, unknown>) => boolean = () => true,
  ) => {
    for (let i = 0; i < 200; i++) {
      const got = (await value('computer.take()')) as Record<string, unknown>[];
      const m = got.find((g) => g.type === type && check(g));
      if (m) return m;
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error(`no ${type} came`);
  };
  const box = (elementID: string) =>
    value(
      `(r => [r.left, r.top, r.width, r.height].map(Math.round))(document.getElementById(${JSON.stringify(elementID)}).getBoundingClientRect())`,
    ) as Promise<number[]>;

  await act({ cmd: 'viewport', width: 1280, height: 800 });
  await act({ cmd: 'open', device: id });
  const ready = await host.next('viewer-ready');
  const sessionID = String(ready.sessionID);
  await driver.until('window.tovrinViewer.sessionID', (v) => v === sessionID);
  await value(computerScript(ready.iceServers));
  await connect(driver, host, sessionID);
  await driver.until("document.getElementById('screen').videoWidth", (v) => v === 640);
  await next('quality.set');
  assert.equal(await value("document.getElementById('status').textContent"), 'Connected');

  // The computer's screen is 1920x1080 (streamed smaller): Fit shows all of it in the stage
  // below the toolbar, Fill covers the stage, 100% shows it at its own size and scrolls.
  await send({
    type: 'capture.status',
    state: 'running',
    selectedDisplay: { id: 0, name: 'Screen', width: 1920, height: 1080 },
    displayMode: 'mac',
  });
  const stage = await box('stage');
  assert.deepEqual(stage.slice(0, 3), [0, 44, 1280]);
  const fitTop = 44 + Math.round((stage[3]! - 720) / 2);
  await driver.until(
    "document.getElementById('screen').getBoundingClientRect().width",
    (v) => Math.round(Number(v)) === 1280,
  );
  assert.deepEqual(await box('screen'), [0, fitTop, 1280, 720]);
  const coverWidth = Math.round((stage[3]! * 1920) / 1080);
  const cases: [string, number[], number[]][] = [
    [
      'Fill',
      [Math.round((1280 - coverWidth) / 2), 44, coverWidth, stage[3]!],
      [coverWidth, stage[3]!],
    ],
    ['100%', [0, 44, 1920, 1080], [1920, 1080]],
    ['Fit', [0, fitTop, 1280, 720], [1280, stage[3]!]],
  ];
  for (const [fit, want, asked] of cases) {
    await value(`document.querySelector('[data-fit="${fit}"]').click(), true`);
    assert.deepEqual(await box('screen'), want, fit);
    assert.equal(
      await value(`document.querySelector('[data-fit="${fit}"]').getAttribute('aria-checked')`),
      'true',
    );
    const m = await next('quality.set');
    assert.deepEqual(
      [m.viewportWidth, m.viewportHeight, m.cssWidth, m.cssHeight],
      [...asked, 1280, stage[3]],
      fit,
    );
  }
  assert.equal(
    await value("document.getElementById('stage').classList.contains('scrolls')"),
    false,
  );

  // Match this window: the picture takes the whole window and the computer is asked for a
  // desktop of its size; a computer that cannot resize says so, and the page tells why.
  await click('match');
  let m = await next('quality.set', (q) => q.displayMode === 'matched');
  assert.deepEqual([m.cssWidth, m.cssHeight, m.devicePixelRatio], [1280, 800, 1]);
  assert.equal(await value("document.body.classList.contains('immersive')"), true);
  await send({
    type: 'capture.status',
    state: 'running',
    selectedDisplay: { width: 1920, height: 1080 },
    displayMode: 'mac',
    matchedDisplayUnavailable: 'unsupported',
  });
  await driver.until("document.getElementById('banner').hidden", (v) => v === false);
  assert.equal(
    await value("document.getElementById('banner-text').textContent"),
    "This computer's display can't be resized, so it is shown at its own size.",
  );
  assert.equal(
    await value("document.getElementById('match').getAttribute('aria-checked')"),
    'false',
  );
  m = await next('quality.set', (q) => q.displayMode === 'mac');
  assert.deepEqual([m.cssWidth, m.cssHeight], [1280, stage[3]]);
  assert.equal(await value("document.body.classList.contains('immersive')"), false);
  await click('banner-close');
  assert.equal(await value('window.tovrinViewer.view.banner'), '');
  // The switch stays at hand and says again why it does nothing here.
  await click('match');
  assert.equal(await value("document.getElementById('banner').hidden"), false);
  assert.equal(await value('window.tovrinViewer.view.matched'), true);

  // The quality menu sends the chosen mode and shows what the computer does with it.
  await click('quality');
  assert.equal(await value("document.getElementById('quality-menu').hidden"), false);
  await value(`document.querySelector('[data-mode="motion"]').click(), true`);
  m = await next('quality.set', (q) => q.mode === 'motion');
  assert.equal(m.visible, true);
  assert.deepEqual(
    await value(
      "[document.getElementById('quality-menu').hidden, document.getElementById('quality-label').textContent]",
    ),
    [true, 'Motion'],
  );
  await send({
    type: 'quality.status',
    mode: 'motion',
    state: 'manual',
    reason: 'Motion selected',
    width: 1920,
    height: 1080,
    fps: 60,
    bitrate: 30000000,
    constraint: 'none',
    encoderCodec: 'VP9',
    encoderProfileLevel: 'unknown',
  });
  await driver.until(
    "document.getElementById('quality-now').textContent",
    (v) => v === 'Now: 1920 × 1080 · 60 fps · 30.0 Mbit/s · VP9. Motion selected.',
  );

  // The statistics overlay asks the computer for its figures and shows them with this
  // browser's own.
  await click('stats');
  await next('measurement.request');
  await send({
    type: 'measurement.status',
    framesEncoded: 10,
    totalEncodeTimeMs: 45,
    captureToEncoderQueueMs: 0.8,
    lastCaptureAgeMs: 12,
    bytesSent: 2500000,
    encoderVersion: 'libvpx',
    hostOS: 'linux',
    hostArchitecture: 'amd64',
    agentVersion: '0.1.0-286',
  });
  const figures = (list: string) =>
    `[...document.querySelectorAll('#${list} dt')].map(dt => dt.textContent + ': ' + dt.nextElementSibling.textContent)`;
  await driver.until(figures('stats-host'), (v) =>
    (v as string[]).includes('Encode time: 4.5 ms a frame'),
  );
  await driver.until(figures('stats-browser'), (v) =>
    (v as string[]).includes('Resolution: 640 × 360'),
  );
  assert.ok(
    ((await value(figures('stats-host'))) as string[]).includes(
      'Target: 1920 × 1080 at 60 fps, 30 Mbit/s',
    ),
  );
  await click('stats');
  assert.equal(await value("document.getElementById('stats-panel').hidden"), true);

  // The window's new size goes to the computer.
  await act({ cmd: 'viewport', width: 900, height: 600 });
  m = await next('quality.set', (q) => q.cssWidth === 900);
  assert.equal(m.cssHeight, 600 - 44);

  // Full screen (a real click: browsers want a gesture) gives the picture the whole window,
  // locks the keyboard where the browser can, and the toolbar steps aside until the pointer
  // comes to the top edge.
  const realClick = async (selector: string) => {
    const at = (await value(
      `(r => [r.left + r.width / 2, r.top + r.height / 2])(document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect())`,
    )) as number[];
    await act({ cmd: 'mouse', action: 'move', x: at[0], y: at[1] });
    await act({ cmd: 'mouse', action: 'down' });
    await act({ cmd: 'mouse', action: 'up' });
  };
  await realClick('#fullscreen');
  await driver.until('document.fullscreenElement !== null', (v) => v === true);
  // The page follows once the browser has told it.
  await driver.until("document.body.classList.contains('immersive')", (v) => v === true);
  // Chromium offers the keyboard lock.
  await driver.until(
    "document.getElementById('toast').textContent",
    (v) => v === 'Full screen: shortcuts go to the computer. Hold Esc to leave.',
  );
  assert.equal(
    await value("document.getElementById('fullscreen-label').textContent"),
    'Exit full screen',
  );
  await act({ cmd: 'mouse', action: 'move', x: 450, y: 400 });
  await driver.until("document.body.classList.contains('bar-away')", (v) => v === true);
  assert.deepEqual((await box('stage')).slice(0, 2), [0, 0]);
  await act({ cmd: 'mouse', action: 'move', x: 450, y: 2 });
  await driver.until("document.body.classList.contains('bar-away')", (v) => v === false);
  // Once it has slid all the way in.
  await driver.until(
    "(b => b.getBoundingClientRect().top === 0 && getComputedStyle(b).opacity === '1')(document.getElementById('bar'))",
    (v) => v === true,
  );
  await realClick('#fullscreen');
  await driver.until(
    "document.fullscreenElement === null && !document.body.classList.contains('immersive')",
    (v) => v === true,
  );

  // The choices hold for the next session in this browser.
  assert.deepEqual(JSON.parse(String(await value("localStorage.getItem('tovrin.view')"))), {
    fit: 'Fit',
    matched: true,
    quality: 'motion',
    stats: false,
  });

  // The computer ending the session says who ended it, and offers to connect again.
  host.send({ type: 'session.hostStopped', sessionID });
  await driver.until('window.tovrinViewer.state', (v) => v === 'ended');
  assert.deepEqual(
    await value(
      "['notice-title', 'notice-text', 'notice-detail'].map((id) => document.getElementById(id).textContent)",
    ),
    ['Ended at the computer', 'The person at the computer ended the session.', ''],
  );
  assert.deepEqual(
    await value("['reconnect', 'tools', 'notice'].map((id) => document.getElementById(id).hidden)"),
    [false, true, false],
  );
}
