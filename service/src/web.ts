// The web app on localhost: a local sign-in by e-mail, the page where a signed-in
// account approves or declines a computer's code, and the page that views a computer.
import type { IncomingMessage, ServerResponse } from 'node:http';
import { timingSafeEqual } from 'node:crypto';
import type { Config } from './config.js';
import { BodyTooLarge, readBody } from './http_util.js';
import { newSecret, normalizeUserCode, sha256 } from './secrets.js';
import type { Account, Store } from './store.js';

// The view page's script, bundled for the browser by build.mjs.
declare const TOVRIN_VIEW_SCRIPT: string;

const cookieName = 'tovrin_session';
// The view page runs only its own script from this site and talks only to this site; its one
// data: image is the computer's cursor.
const viewPolicy =
  "default-src 'none'; script-src 'self'; connect-src 'self'; style-src 'unsafe-inline'; img-src 'self' data:; " +
  "media-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
const maxForm = 16 * 1024;

const viewStyle = `
[hidden]{display:none!important}
:root{color-scheme:dark;--bar:#1a1c20;--line:#2d3038;--text:#e9eaee;--muted:#9aa1ad;--accent:#5b9bff;--ok:#3fcf8e;--warn:#f3b73f;--bad:#ff6b6b}
*{box-sizing:border-box}
html,body{margin:0;height:100%;background:#0c0d0f;color:var(--text);font:14px/1.4 system-ui,-apple-system,"Segoe UI",Roboto,Ubuntu,Cantarell,sans-serif}
body{display:flex;flex-direction:column;overflow:hidden}
.bar{flex:none;display:flex;align-items:center;gap:.75rem;height:46px;padding:0 .75rem;background:var(--bar);border-bottom:1px solid var(--line)}
.back{color:var(--muted);text-decoration:none;white-space:nowrap}.back:hover{color:var(--text)}
.name{font-weight:600;white-space:nowrap;overflow:hidden;text-overflow:ellipsis;max-width:28vw}
.status{display:inline-flex;align-items:center;gap:.4rem;color:var(--muted);white-space:nowrap}
.status::before{content:"";width:8px;height:8px;border-radius:50%;background:var(--warn)}
.status[data-state=live]::before{background:var(--ok)}
.status[data-state=paused]::before{background:var(--muted)}
.status[data-state=ended]::before{background:var(--bad)}
.pill{padding:.2rem .65rem;border-radius:999px;font-size:12px;background:#3b2f14;color:var(--warn);white-space:nowrap;overflow:hidden;text-overflow:ellipsis;min-width:0}
.grow{flex:1}
button{font:inherit;color:var(--text);background:#2a2d35;border:1px solid #3b3f49;border-radius:6px;padding:.3rem .8rem;cursor:pointer;white-space:nowrap}
button:hover:not(:disabled){background:#353944}
button:focus-visible{outline:2px solid var(--accent);outline-offset:1px}
button:disabled{opacity:.45;cursor:default}
button.danger{color:#ffb4b4}button.danger:hover:not(:disabled){background:#4a2326;border-color:#6b3035}
button.primary{background:#2f5fb3;border-color:#3a6fcb}button.primary:hover{background:#3a6fcb}
.view{position:relative;flex:1;min-height:0}
#stage{position:absolute;inset:0;overflow:hidden;background:#000;outline:none;touch-action:none;user-select:none}
#stage.remote-cursor{cursor:none}
video{display:block;width:100%;height:100%;object-fit:contain;background:#000}
#cursor{position:absolute;left:0;top:0;pointer-events:none;will-change:transform}
.notice{position:absolute;inset:0;display:flex;flex-direction:column;align-items:center;justify-content:center;gap:.5rem;padding:2rem;text-align:center;background:rgba(12,13,15,.82)}
.notice p{margin:0;max-width:34em}
.notice[data-state=connecting] #notice-text::before,.notice[data-state=recovering] #notice-text::before{content:"";display:block;margin:0 auto 1rem;width:28px;height:28px;border-radius:50%;border:3px solid #3b3f49;border-top-color:var(--accent);animation:spin 1s linear infinite}
@keyframes spin{to{transform:rotate(360deg)}}
.detail{color:var(--muted);font-size:12px}
.panel{position:fixed;right:1rem;bottom:1rem;width:min(28rem,calc(100vw - 2rem));padding:.9rem 1rem;background:var(--bar);border:1px solid var(--line);border-radius:10px;box-shadow:0 12px 32px rgba(0,0,0,.55)}
.panel h2{margin:0 0 .25rem;font-size:14px}
.panel p{margin:0 0 .6rem;color:var(--muted);font-size:13px}
textarea{width:100%;resize:vertical;padding:.5rem;font:12px/1.45 ui-monospace,"DejaVu Sans Mono",monospace;color:var(--text);background:#0c0d0f;border:1px solid var(--line);border-radius:6px}
.actions{display:flex;gap:.5rem;justify-content:flex-end;margin-top:.6rem}
.toast{position:fixed;left:50%;bottom:1.25rem;transform:translateX(-50%);max-width:calc(100vw - 2rem);padding:.5rem 1rem;background:#2a2d35;border:1px solid var(--line);border-radius:8px;font-size:13px;box-shadow:0 8px 24px rgba(0,0,0,.5)}
`;

function escapeHTML(s: string): string {
  return s.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

function page(res: ServerResponse, status: number, title: string, body: string, headers: Record<string, string> = {}): void {
  const html = `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>${escapeHTML(title)} - Tovrin Local</title>
<style>body{font-family:sans-serif;max-width:32em;margin:3em auto;padding:0 1em}
.code{font-family:monospace;font-size:1.5em;letter-spacing:.1em}button{margin-right:1em}</style></head>
<body><h1>${escapeHTML(title)}</h1>
${body}
</body></html>`;
  res.writeHead(status, {
    'Content-Type': 'text/html; charset=utf-8',
    'Content-Length': Buffer.byteLength(html),
    'Cache-Control': 'no-store',
    // The approval page must not be framed by another site (clickjacking).
    'Content-Security-Policy': "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'",
    'X-Frame-Options': 'DENY',
    ...headers,
  });
  res.end(html);
}

function redirect(res: ServerResponse, location: string, headers: Record<string, string> = {}): void {
  res.writeHead(303, { Location: location, 'Cache-Control': 'no-store', ...headers });
  res.end();
}

function cookie(req: IncomingMessage, name: string): string {
  for (const part of (req.headers.cookie ?? '').split(';')) {
    const eq = part.indexOf('=');
    if (eq >= 0 && part.slice(0, eq).trim() === name) return part.slice(eq + 1).trim();
  }
  return '';
}

// Only paths of this site: no scheme, no other host.
function safeNext(next: string | null): string {
  if (!next || !next.startsWith('/') || next.startsWith('//') || next.includes('\\')) return '/';
  return next;
}

function sameSecret(a: string, b: string): boolean {
  const x = Buffer.from(a);
  const y = Buffer.from(b);
  return x.length === y.length && timingSafeEqual(x, y);
}

function displayCode(code: string): string {
  return code.length === 8 ? `${code.slice(0, 4)}-${code.slice(4)}` : code;
}

function viewScript(res: ServerResponse): void {
  res.writeHead(200, {
    'Content-Type': 'text/javascript; charset=utf-8',
    'Content-Length': Buffer.byteLength(TOVRIN_VIEW_SCRIPT),
    'Cache-Control': 'no-cache',
    'X-Content-Type-Options': 'nosniff',
  });
  res.end(TOVRIN_VIEW_SCRIPT);
}

interface Signed {
  account: Account;
  csrf: string;
  newAccount: boolean;
}

// The account a browser is signed in as, by its session cookie.
export function signedIn(store: Store, req: IncomingMessage): Signed | undefined {
  const token = cookie(req, cookieName);
  return token === '' ? undefined : store.webSession(sha256(token));
}

export class WebApp {
  constructor(
    private store: Store,
    private config: Config,
    private online: (deviceID: string) => boolean,
  ) {}

  async handle(req: IncomingMessage, res: ServerResponse, url: URL): Promise<void> {
    const method = req.method ?? '';
    const signed = this.session(req);
    let form = new URLSearchParams();
    if (method === 'POST') {
      try {
        form = new URLSearchParams(await readBody(req, maxForm));
      } catch (e) {
        if (e instanceof BodyTooLarge) return page(res, 413, 'Too large', '<p>That form was too large.</p>');
        throw e;
      }
    }
    const route = `${method} ${url.pathname}`;
    switch (route) {
      case 'GET /':
        return this.home(res, signed);
      case 'GET /signin':
        return this.signInPage(res, safeNext(url.searchParams.get('next')), '');
      case 'POST /signin':
        return this.signIn(res, form);
      case 'POST /signout':
        return this.signOut(req, res, signed, form);
      case 'GET /device':
        return this.devicePage(res, signed, url);
      case 'POST /device':
        return this.decide(res, signed, form);
      case 'GET /view':
        return this.viewPage(res, signed, url);
      case 'GET /view.js':
        return viewScript(res);
      case 'GET /favicon.ico':
        // Browsers ask for it on every page; there is none, and that is no error.
        res.writeHead(204, { 'Cache-Control': 'max-age=86400' });
        res.end();
        return;
    }
    if (['/', '/signin', '/signout', '/device', '/view', '/view.js'].includes(url.pathname)) {
      return page(res, 405, 'Not allowed', '<p>That request is not allowed here.</p>');
    }
    page(res, 404, 'Not found', '<p>There is no such page.</p>');
  }

  private session(req: IncomingMessage): Signed | undefined {
    return signedIn(this.store, req);
  }

  private home(res: ServerResponse, signed: Signed | undefined): void {
    if (!signed) return page(res, 200, 'Tovrin Local', '<p><a href="/signin">Sign in</a></p>');
    const devices = this.store.devicesOf(signed.account.id);
    const item = (d: { id: string; name: string; platform: string }) =>
      `<li><strong>${escapeHTML(d.name)}</strong>${d.platform ? ` (${escapeHTML(d.platform)})` : ''}: ` +
      `${this.online(d.id) ? 'online' : 'offline'} ` +
      `<a href="/view?device=${escapeHTML(encodeURIComponent(d.id))}">Connect</a></li>`;
    const list = devices.length ? `<ul>${devices.map(item).join('')}</ul>` : '<p>No computers yet.</p>';
    page(
      res,
      200,
      'Your computers',
      `<p>Signed in as ${escapeHTML(signed.account.email)}.</p>${list}
<form method="post" action="/signout"><input type="hidden" name="csrf" value="${escapeHTML(signed.csrf)}">
<button type="submit">Sign out</button></form>`,
    );
  }

  private viewPage(res: ServerResponse, signed: Signed | undefined, url: URL): void {
    if (!signed) return redirect(res, `/signin?next=${encodeURIComponent(url.pathname + url.search)}`);
    const device = this.store.device(url.searchParams.get('device') ?? '');
    if (!device || device.accountID !== signed.account.id) {
      return page(res, 404, 'Not found', '<p>There is no such computer on your account.</p>');
    }
    const name = escapeHTML(device.name);
    const html = `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>${name} - Tovrin Local</title>
<meta name="viewport" content="width=device-width">
<style>${viewStyle}</style>
<script type="module" src="/view.js"></script></head>
<body><header class="bar">
<a class="back" href="/">&#8249; Computers</a><strong class="name">${name}</strong>
<span id="status" class="status" role="status" data-state="connecting">Connecting</span>
<span id="input-off" class="pill" hidden>This computer does not accept keyboard and mouse input</span>
<span class="grow"></span>
<button id="get-clipboard" type="button" disabled title="Copy the computer's clipboard into this browser">Get clipboard</button>
<button id="fullscreen" type="button">Full screen</button>
<button id="disconnect" type="button" class="danger">Disconnect</button>
</header>
<main class="view"><div id="stage" tabindex="0" aria-label="Screen of ${name}">
<video id="screen" autoplay muted playsinline></video><img id="cursor" alt="" hidden></div>
<div id="notice" class="notice"><p id="notice-text">Connecting to Tovrin…</p><p id="notice-detail" class="detail"></p>
<button id="reconnect" type="button" hidden>Connect again</button></div></main>
<aside id="clipboard" class="panel" hidden aria-labelledby="clipboard-title">
<h2 id="clipboard-title">Copied on the computer</h2>
<p>This browser did not let Tovrin put it in your clipboard. Copy it from here.</p>
<textarea id="clipboard-text" readonly rows="5" aria-labelledby="clipboard-title"></textarea>
<div class="actions"><button id="clipboard-close" type="button">Close</button><button id="clipboard-copy" type="button" class="primary">Copy</button></div>
</aside>
<div id="toast" class="toast" role="status" hidden></div></body></html>`;
    res.writeHead(200, {
      'Content-Type': 'text/html; charset=utf-8',
      'Content-Length': Buffer.byteLength(html),
      'Cache-Control': 'no-store',
      'Content-Security-Policy': viewPolicy,
      'X-Frame-Options': 'DENY',
      'Referrer-Policy': 'no-referrer',
    });
    res.end(html);
  }

  private signInPage(res: ServerResponse, next: string, problem: string): void {
    page(
      res,
      problem ? 400 : 200,
      'Sign in',
      `${problem ? `<p role="alert">${escapeHTML(problem)}</p>` : ''}
<form method="post" action="/signin">
<input type="hidden" name="next" value="${escapeHTML(next)}">
<label>E-mail <input type="email" name="email" required autofocus></label>
<button type="submit">Sign in</button></form>`,
    );
  }

  private signIn(res: ServerResponse, form: URLSearchParams): void {
    const next = safeNext(form.get('next'));
    const email = (form.get('email') ?? '').trim().toLowerCase();
    if (email.length > 254 || !/^[^\s@]+@[^\s@]+$/.test(email)) {
      return this.signInPage(res, next, 'Enter an e-mail address.');
    }
    const now = this.config.now();
    const { account, created } = this.store.signIn(email, now);
    const token = newSecret();
    this.store.addWebSession(sha256(token), account.id, newSecret(), created, now);
    redirect(res, next, { 'Set-Cookie': `${cookieName}=${token}; Path=/; HttpOnly; SameSite=Lax` });
  }

  private signOut(req: IncomingMessage, res: ServerResponse, signed: Signed | undefined, form: URLSearchParams): void {
    if (signed && sameSecret(form.get('csrf') ?? '', signed.csrf)) {
      this.store.deleteWebSession(sha256(cookie(req, cookieName)));
    }
    redirect(res, '/', { 'Set-Cookie': `${cookieName}=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0` });
  }

  private devicePage(res: ServerResponse, signed: Signed | undefined, url: URL): void {
    if (!signed) return redirect(res, `/signin?next=${encodeURIComponent(url.pathname + url.search)}`);
    const entered = url.searchParams.get('user_code');
    if (!entered) {
      return page(
        res,
        200,
        'Add a computer',
        `<form method="get" action="/device"><label>Code shown on the computer
<input name="user_code" required autofocus></label> <button type="submit">Continue</button></form>`,
      );
    }
    const e = this.store.enrollmentByUserCode(normalizeUserCode(entered));
    if (!e || e.state !== 'pending' || this.config.now() >= e.expiresAt) {
      return page(res, 404, 'Code not valid', '<p>That code is not valid any more. Start again on the computer.</p>');
    }
    page(
      res,
      200,
      'Add this computer?',
      `<p>Signed in as ${escapeHTML(signed.account.email)}.</p>
<p>The computer <strong>${escapeHTML(e.name)}</strong> (${escapeHTML(e.platform)}) shows the code</p>
<p class="code">${escapeHTML(displayCode(e.userCode))}</p>
<p>Approve only if you are at that computer yourself, or you know who is.</p>
<form method="post" action="/device">
<input type="hidden" name="user_code" value="${escapeHTML(e.userCode)}">
<input type="hidden" name="csrf" value="${escapeHTML(signed.csrf)}">
<button type="submit" name="action" value="approve">Approve</button>
<button type="submit" name="action" value="decline">Decline</button></form>`,
    );
  }

  private decide(res: ServerResponse, signed: Signed | undefined, form: URLSearchParams): void {
    if (!signed) return redirect(res, '/signin');
    if (!sameSecret(form.get('csrf') ?? '', signed.csrf)) {
      return page(res, 403, 'Not allowed', '<p>This form has expired. Open the link from the computer again.</p>');
    }
    const action = form.get('action');
    if (action !== 'approve' && action !== 'decline') {
      return page(res, 400, 'Choose', '<p>Choose Approve or Decline.</p>');
    }
    const e = this.store.enrollmentByUserCode(normalizeUserCode(form.get('user_code') ?? ''));
    const decided =
      e !== undefined &&
      this.config.now() < e.expiresAt &&
      this.store.decideEnrollment(e.id, action === 'approve' ? 'approved' : 'denied', signed.account.id, signed.newAccount);
    if (!decided) {
      return page(res, 404, 'Code not valid', '<p>That code is not valid any more. Start again on the computer.</p>');
    }
    if (action === 'approve') {
      return page(res, 200, 'Approved', '<p>Go back to the computer and choose Allow there to finish.</p>');
    }
    page(res, 200, 'Declined', '<p>The computer was not added to your account.</p>');
  }
}
