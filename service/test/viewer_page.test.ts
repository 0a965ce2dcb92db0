// The view page in the real Chromium, driven by tools/viewer_driver.mjs as the C++ tests
// drive it, against the real service; the computer is a WebSocket client of this test.
import { strict as assert } from 'node:assert';
import { spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';
import { enroll, hostSocket, Rig, signIn } from './rig.js';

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

  kill(): void {
    this.child.kill('SIGTERM');
  }
}

test(
  'the view page asks for a session and shows how the computer ended it',
  { skip: existsSync(chromium) ? false : `${chromium} is not installed: the browser test needs it` },
  async () => {
    const rig = await new Rig().start({ pollInterval: 0, turnSecret: 'browser-test-secret' });
    const email = 'demo@example.com';
    const { id, token } = await enroll(rig, await signIn(rig.service.port, email));
    const host = hostSocket(rig.service.port, id, token);
    const driver = new Driver(`http://localhost:${rig.service.port}`, email);
    try {
      await host.next('host-ready');
      assert.deepEqual(await driver.line(), { ready: true });

      // The driver's own answers: errors come back as answers, promises are awaited.
      const answers: [unknown, Record<string, unknown>][] = [
        ['not json', { ok: false, error: 'not JSON' }],
        [{ cmd: 'fly' }, { ok: false, error: 'unknown command "fly"' }],
        [{ cmd: 'open' }, { ok: false, error: 'open needs a device' }],
        [{ cmd: 'screenshot' }, { ok: false, error: 'screenshot needs a path' }],
        [{ cmd: 'eval', expr: 'Promise.resolve(41).then((x) => x + 1)' }, { ok: true, value: 42 }],
      ];
      for (const [command, expected] of answers) assert.deepEqual(await driver.ask(command), expected);
      const thrown = await driver.ask({ cmd: 'eval', expr: 'nothingHere.at(0)' });
      assert.equal(thrown.ok, false);
      assert.match(String(thrown.error), /nothingHere is not defined/);

      assert.deepEqual(await driver.ask({ cmd: 'open', device: id }), { ok: true });
      const ready = await host.next('viewer-ready');
      const surface = ready.surface as Record<string, unknown>;
      assert.ok(Number(surface.width) > 0 && Number(surface.height) > 0 && Number(surface.devicePixelRatio) > 0);
      const sessionID = String(ready.sessionID);
      await driver.until('window.tovrinViewer.sessionID', (v) => v === sessionID);
      assert.deepEqual(await driver.ask({ cmd: 'eval', expr: 'window.tovrinViewer.state' }), { ok: true, value: 'connecting' });

      host.send({ type: 'session.failed', sessionID, reason: 'capture-unavailable' });
      const ended = await driver.until('window.tovrinViewer.ended', (v) => v !== null);
      assert.deepEqual(ended, { type: 'session.failed', reason: 'capture-unavailable' });
      assert.deepEqual(await driver.ask({ cmd: 'eval', expr: 'window.tovrinViewer.state' }), { ok: true, value: 'ended' });
      const status = await driver.ask({ cmd: 'eval', expr: "document.getElementById('status').textContent" });
      assert.match(String(status.value), /session\.failed \(capture-unavailable\)/);
      const shot = join(rig.dir, 'view.png');
      assert.deepEqual(await driver.ask({ cmd: 'screenshot', path: shot }), { ok: true });
      assert.deepEqual([...readFileSync(shot).subarray(1, 4)], [...Buffer.from('PNG')]);

      assert.deepEqual(await driver.ask({ cmd: 'quit' }), { ok: true });
      assert.equal(await driver.exited, 0);
      const profile = /browser profile in (\S+)/.exec(driver.stderr)?.[1];
      assert.ok(profile && !existsSync(profile), 'the browser profile is removed');
    } catch (e) {
      process.stderr.write(`driver log:\n${driver.stderr}\n`);
      throw e;
    } finally {
      driver.kill();
      host.ws.terminate();
      await rig.stop();
    }
  },
);
