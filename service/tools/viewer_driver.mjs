// Drives the web app's view page in headless Chromium for tests:
//   node tools/viewer_driver.mjs --app http://localhost:PORT --email ADDRESS [--chromium-flag=FLAG]...
// It signs in through the sign-in form, prints {"ready":true}, then answers one JSON line on
// standard output for each JSON line on standard input:
//   {"cmd":"open","device":"ID"}        opens the view page of that computer
//   {"cmd":"eval","expr":"...","timeoutMs":N}  evaluates an expression in the page, awaiting
//                                        a promise; answers {"ok":true,"value":...}
//   {"cmd":"screenshot","path":"/tmp/view.png"}  saves what the page shows as a PNG
//   {"cmd":"viewport","width":W,"height":H}  resizes the page's window (CSS pixels)
//   {"cmd":"signals","type":"offer"}     the signaling messages the page received (of that type)
//   {"cmd":"mouse","action":"move|down|up|wheel","x":X,"y":Y,"button":"left|middle|right",
//    "deltaX":DX,"deltaY":DY}              real mouse input at page point (X, Y) (CSS pixels;
//                                        window.tovrinViewer.pictureToClient gives them);
//                                        down, up and wheel act where the mouse is
//   {"cmd":"keyboard","action":"down|up|press","key":"Control+KeyV"}  real keyboard input, keys
//                                        named as KeyboardEvent.code or key values
//   {"cmd":"files","selector":"#file-input","paths":["/tmp/a.bin"]}  picks files in a file input
//                                        as a person would in the browser's own dialog
//   {"cmd":"download","path":"/tmp/got.bin","timeoutMs":N}  saves the page's next download (one
//                                        that already started counts); answers its "name"
//   {"cmd":"quit"}
// Failures answer {"ok":false,"error":"..."}. It quits when standard input closes.
// The page's console goes to standard error.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const chromiumPath = '/usr/bin/chromium';
const baseFlags = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--allow-loopback-in-peer-connection',
];
const defaultEvalTimeout = 30_000;

function parseArgs(argv) {
  const o = { app: '', email: '', flags: [] };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const eq = arg.indexOf('=');
    const name = eq >= 0 ? arg.slice(0, eq) : arg;
    const value = () => {
      const v = eq >= 0 ? arg.slice(eq + 1) : argv[++i];
      if (v === undefined) throw new Error(`${name}: missing value`);
      return v;
    };
    if (name === '--app') o.app = value();
    else if (name === '--email') o.email = value();
    else if (name === '--chromium-flag') o.flags.push(value());
    else throw new Error(`unknown argument ${JSON.stringify(arg)}`);
  }
  if (!o.app || !o.email) throw new Error('--app and --email are needed');
  o.app = new URL(o.app).origin;
  return o;
}

function answer(m) {
  process.stdout.write(`${JSON.stringify(m)}\n`);
}

// The first line of an error, without the driver library's prefix or the page's stack.
function errorText(e) {
  const text = e instanceof Error ? e.message : String(e);
  return text.split('\n')[0].replace(/^page\.\w+: /, '');
}

let context;
let dir;
let closing;
// Downloads the page started and no command has saved yet, oldest first.
const downloads = [];
let downloadArrived = () => {};
// The signaling messages the page received, the last 200, oldest first.
const signals = [];

function keepSignal(payload) {
  let m;
  try {
    m = JSON.parse(String(payload));
  } catch {
    return;
  }
  if (m === null || typeof m !== 'object') return;
  signals.push(m);
  if (signals.length > 200) signals.shift();
}

async function shutdown(code) {
  closing ??= (async () => {
    try {
      await context?.close();
    } catch {
      // the browser is gone already
    }
    if (dir) rmSync(dir, { recursive: true, force: true });
    process.exit(code);
  })();
  return closing;
}

async function signIn(page, app, email) {
  await page.goto(`${app}/signin`);
  await page.fill('input[name="email"]', email);
  await Promise.all([page.waitForURL(`${app}/`), page.click('button[type="submit"]')]);
  const heading = await page.textContent('h1');
  if (heading !== 'Your computers')
    throw new Error(`sign-in did not reach the home page: ${heading}`);
}

function withTimeout(promise, ms) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`no result within ${ms} ms`)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

const buttons = new Set(['left', 'middle', 'right']);

async function mouse(page, c) {
  const button = c.button ?? 'left';
  if (!buttons.has(button))
    return { ok: false, error: `no mouse button ${JSON.stringify(button)}` };
  switch (c.action) {
    case 'move':
      if (!Number.isFinite(c.x) || !Number.isFinite(c.y))
        return { ok: false, error: 'move needs x and y' };
      await page.mouse.move(c.x, c.y);
      return { ok: true };
    case 'down':
      await page.mouse.down({ button });
      return { ok: true };
    case 'up':
      await page.mouse.up({ button });
      return { ok: true };
    case 'wheel':
      await page.mouse.wheel(Number(c.deltaX) || 0, Number(c.deltaY) || 0);
      return { ok: true };
    default:
      return { ok: false, error: `unknown mouse action ${JSON.stringify(c.action)}` };
  }
}

async function keyboard(page, c) {
  if (typeof c.key !== 'string' || c.key === '')
    return { ok: false, error: 'keyboard needs a key' };
  if (!['down', 'up', 'press'].includes(c.action))
    return { ok: false, error: `unknown keyboard action ${JSON.stringify(c.action)}` };
  await page.keyboard[c.action](c.key);
  return { ok: true };
}

async function saveDownload(c) {
  if (typeof c.path !== 'string' || c.path === '')
    return { ok: false, error: 'download needs a path' };
  const ms = Number.isFinite(c.timeoutMs) && c.timeoutMs > 0 ? c.timeoutMs : defaultEvalTimeout;
  if (downloads.length === 0)
    await withTimeout(new Promise((resolve) => (downloadArrived = resolve)), ms);
  const d = downloads.shift();
  await d.saveAs(c.path);
  return { ok: true, name: d.suggestedFilename() };
}

async function run(page, app, line) {
  let c;
  try {
    c = JSON.parse(line);
  } catch {
    return { ok: false, error: 'not JSON' };
  }
  if (c === null || typeof c !== 'object') return { ok: false, error: 'not a command' };
  switch (c.cmd) {
    case 'open':
      if (typeof c.device !== 'string' || c.device === '')
        return { ok: false, error: 'open needs a device' };
      await page.goto(`${app}/view?device=${encodeURIComponent(c.device)}`);
      return { ok: true };
    case 'eval': {
      if (typeof c.expr !== 'string') return { ok: false, error: 'eval needs an expr' };
      const ms = Number.isFinite(c.timeoutMs) && c.timeoutMs > 0 ? c.timeoutMs : defaultEvalTimeout;
      const value = await withTimeout(page.evaluate(c.expr), ms);
      return { ok: true, value: value === undefined ? null : value };
    }
    case 'signals':
      return {
        ok: true,
        value: signals.filter((m) => typeof c.type !== 'string' || m.type === c.type),
      };
    case 'viewport':
      if (
        !Number.isInteger(c.width) ||
        !Number.isInteger(c.height) ||
        c.width < 1 ||
        c.height < 1
      ) {
        return { ok: false, error: 'viewport needs a width and a height' };
      }
      await page.setViewportSize({ width: c.width, height: c.height });
      return { ok: true };
    case 'screenshot':
      if (typeof c.path !== 'string' || c.path === '')
        return { ok: false, error: 'screenshot needs a path' };
      await page.screenshot({ path: c.path });
      return { ok: true };
    case 'files':
      if (typeof c.selector !== 'string' || !Array.isArray(c.paths))
        return { ok: false, error: 'files needs a selector and paths' };
      await page.setInputFiles(c.selector, c.paths);
      return { ok: true };
    case 'download':
      return saveDownload(c);
    case 'mouse':
      return mouse(page, c);
    case 'keyboard':
      return keyboard(page, c);
    case 'quit':
      return { ok: true, quit: true };
    default:
      return { ok: false, error: `unknown command ${JSON.stringify(c.cmd)}` };
  }
}

async function main() {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
  } catch (e) {
    process.stderr.write(`viewer driver: ${errorText(e)}\n`);
    process.exit(2);
  }
  process.on('SIGTERM', () => shutdown(0));
  process.on('SIGINT', () => shutdown(0));

  let page;
  try {
    dir = mkdtempSync(join(tmpdir(), 'tovrin-viewer-'));
    process.stderr.write(`viewer driver: browser profile in ${dir}\n`);
    context = await chromium.launchPersistentContext(dir, {
      executablePath: chromiumPath,
      headless: true,
      args: [...baseFlags, ...opts.flags],
    });
    page = context.pages()[0] ?? (await context.newPage());
    page.on('console', (m) => process.stderr.write(`page ${m.type()}: ${m.text()}\n`));
    page.on('pageerror', (e) => process.stderr.write(`page exception: ${errorText(e)}\n`));
    page.on('download', (d) => {
      downloads.push(d);
      downloadArrived();
    });
    page.on('websocket', (ws) => ws.on('framereceived', (f) => keepSignal(f.payload)));
    await signIn(page, opts.app, opts.email);
  } catch (e) {
    process.stderr.write(`viewer driver: ${e instanceof Error ? e.message : String(e)}\n`);
    answer({ ready: false, error: errorText(e) });
    await shutdown(1);
    return;
  }
  answer({ ready: true });

  const lines = createInterface({ input: process.stdin, crlfDelay: Infinity });
  for await (const line of lines) {
    if (line.trim() === '') continue;
    let result;
    try {
      result = await run(page, opts.app, line);
    } catch (e) {
      result = { ok: false, error: errorText(e) };
    }
    const quit = result.quit === true;
    delete result.quit;
    answer(result);
    if (quit) break;
  }
  await shutdown(0);
}

main();
