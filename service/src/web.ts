// The web app on localhost: a local sign-in by e-mail, the page where a signed-in
// account approves or declines a computer's code, and the page that views a computer.
import type { IncomingMessage, ServerResponse } from 'node:http';
import { timingSafeEqual } from 'node:crypto';
import type { Config } from './config.js';
import { BodyTooLarge, readBody } from './http_util.js';
import { newSecret, normalizeUserCode, sha256 } from './secrets.js';
import type { Account, Store } from './store.js';
import { pageStyle, viewStyle } from './web_style.js';

// The view page's script, bundled for the browser by build.mjs.
declare const TOVRIN_VIEW_SCRIPT: string;

const cookieName = 'tovrin_session';
// The view page runs only its own script from this site and talks only to this site; its one
// data: image is the computer's cursor.
const viewPolicy =
  "default-src 'none'; script-src 'self'; connect-src 'self'; style-src 'unsafe-inline'; img-src 'self' data:; " +
  "media-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
const maxForm = 16 * 1024;

function escapeHTML(s: string): string {
  return s.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

interface PageOptions {
  signed?: Signed; // shows who is signed in, with Sign out
  narrow?: boolean; // a single small form
  headers?: Record<string, string>;
}

function page(
  res: ServerResponse,
  status: number,
  title: string,
  body: string,
  opts: PageOptions = {},
): void {
  const who = opts.signed
    ? `<div class="who"><span>${escapeHTML(opts.signed.account.email)}</span>
<form method="post" action="/signout"><input type="hidden" name="csrf" value="${escapeHTML(opts.signed.csrf)}">
<button type="submit">Sign out</button></form></div>`
    : '';
  const html = `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>${escapeHTML(title)} - Tovrin Local</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<style>${pageStyle}</style></head>
<body><header class="top"><a class="brand" href="/"><span class="logo" aria-hidden="true"></span>Tovrin <span class="tag">Local</span></a>${who}</header>
<main${opts.narrow ? ' class="narrow"' : ''}><h1>${escapeHTML(title)}</h1>
${body}
</main></body></html>`;
  res.writeHead(status, {
    'Content-Type': 'text/html; charset=utf-8',
    'Content-Length': Buffer.byteLength(html),
    'Cache-Control': 'no-store',
    // The approval page must not be framed by another site (clickjacking).
    'Content-Security-Policy':
      "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'",
    'X-Frame-Options': 'DENY',
    ...opts.headers,
  });
  res.end(html);
}

function redirect(
  res: ServerResponse,
  location: string,
  headers: Record<string, string> = {},
): void {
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
  if (!next?.startsWith('/') || next.startsWith('//') || next.includes('\\')) return '/';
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
        if (e instanceof BodyTooLarge)
          return page(res, 413, 'Too large', '<p>That form was too large.</p>');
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
    if (!signed) {
      return page(
        res,
        200,
        'Tovrin Local',
        `<p>See and use your computers from this browser. This local Tovrin service runs on this machine only.</p>
<p><a class="button primary" href="/signin">Sign in</a></p>`,
        { narrow: true },
      );
    }
    const devices = this.store.devicesOf(signed.account.id);
    const item = (d: { id: string; name: string; platform: string }) => {
      const online = this.online(d.id);
      return (
        `<li class="computer ${online ? 'online' : 'offline'}"><span class="dot${online ? ' on' : ''}" aria-hidden="true"></span>` +
        `<span class="about"><strong>${escapeHTML(d.name)}</strong>` +
        `<span class="meta">${online ? 'Online' : 'Offline'}${d.platform ? ` · ${escapeHTML(d.platform)}` : ''}</span></span>` +
        `<a class="button${online ? ' primary' : ''}" href="/view?device=${escapeHTML(encodeURIComponent(d.id))}">Connect</a></li>`
      );
    };
    const list = devices.length
      ? `<ul class="computers">${devices.map(item).join('')}</ul>`
      : `<div class="empty"><p><strong>No computers yet.</strong></p>
<p>On the computer you want to reach, run <code>tovrin-local add</code> and approve the code it shows.</p></div>`;
    page(
      res,
      200,
      'Your computers',
      `<p>Signed in as ${escapeHTML(signed.account.email)}. Choose a computer to see its screen and use it.</p>${list}
<p class="hint">A computer is online while Tovrin runs on it. Reload this page to see changes.</p>`,
      { signed },
    );
  }

  private viewPage(res: ServerResponse, signed: Signed | undefined, url: URL): void {
    if (!signed)
      return redirect(res, `/signin?next=${encodeURIComponent(url.pathname + url.search)}`);
    const device = this.store.device(url.searchParams.get('device') ?? '');
    if (!device || device.accountID !== signed.account.id) {
      return page(
        res,
        404,
        'Not found',
        '<p>There is no such computer on your account.</p><p><a href="/">Your computers</a></p>',
        { signed },
      );
    }
    const name = escapeHTML(device.name);
    const icon = (paths: string) => `<svg viewBox="0 0 24 24" aria-hidden="true">${paths}</svg>`;
    const mode = (value: string, label: string, what: string) =>
      `<button type="button" role="menuitemradio" aria-checked="false" data-mode="${value}" tabindex="-1"><strong>${label}</strong><span class="what">${what}</span></button>`;
    const html = `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>${name} - Tovrin Local</title>
<meta name="viewport" content="width=device-width">
<style>${viewStyle}</style>
<script type="module" src="/view.js"></script></head>
<body><header id="bar" class="bar">
<a class="back" href="/" title="Your computers">&#8249;<span class="label">Computers</span></a><strong class="name" title="${name}">${name}</strong>
<span id="status" class="status" role="status" data-state="connecting">Connecting</span>
<span id="input-off" class="pill" hidden>This computer does not accept keyboard and mouse input</span>
<span class="grow"></span>
<div id="tools" class="tools">
<div id="fit" class="seg" role="radiogroup" aria-label="Scaling">
<button type="button" role="radio" aria-checked="true" data-fit="Fit" title="Show the whole screen in the window">Fit</button><button type="button" role="radio" aria-checked="false" data-fit="Fill" title="Fill the window, cropping the edges">Fill</button><button type="button" role="radio" aria-checked="false" data-fit="100%" title="One pixel of the computer on one pixel here">100%</button>
</div>
<button id="match" type="button" role="switch" aria-checked="false" class="switch" title="Resize the computer's desktop to this window"><span class="track" aria-hidden="true"></span><span class="label">Match this window</span></button>
<div class="menu-wrap">
<button id="quality" type="button" aria-haspopup="menu" aria-expanded="false" aria-controls="quality-menu" title="Picture quality">${icon('<path d="M4 7h10M18 7h2M4 17h4M12 17h8"/><circle cx="16" cy="7" r="2"/><circle cx="10" cy="17" r="2"/>')}<span class="label">Quality:</span> <span id="quality-label">Auto</span></button>
<div id="quality-menu" class="menu" role="menu" aria-label="Picture quality" hidden>
${mode('auto', 'Auto', 'Sharp while you read and type, smooth while things move.')}
${mode('balanced', 'Balanced', 'An even mix of sharpness and smoothness.')}
${mode('text', 'Text', 'Sharpest text, fewer frames.')}
${mode('motion', 'Motion', 'Up to 60 frames a second for video and animation.')}
${mode('safe', 'Safe', 'Small and light, for slow networks.')}
<p id="quality-now" class="menu-foot">The computer has not reported its settings yet.</p>
</div></div>
<span id="toolbar-slot" class="tool-slot"></span>
<button id="stats" type="button" aria-pressed="false" aria-controls="stats-panel" title="Statistics">${icon('<path d="M5 20V11M12 20V4M19 20v-6"/>')}<span class="label">Statistics</span></button>
<button id="get-clipboard" type="button" disabled title="Copy the computer's clipboard into this browser">${icon('<rect x="6" y="4" width="12" height="17" rx="2"/><path d="M9 4h6v3H9z"/>')}<span class="label">Get clipboard</span></button>
<button id="fullscreen" type="button" title="Full screen">${icon('<path d="M4 9V4h5M20 9V4h-5M4 15v5h5M20 15v5h-5"/>')}<span id="fullscreen-label" class="label">Full screen</span></button>
<button id="disconnect" type="button" class="danger" title="End the session">${icon('<path d="M12 3v8M6.3 7.5a8 8 0 1 0 11.4 0"/>')}<span class="label">Disconnect</span></button>
</div>
</header>
<main id="view" class="view"><div id="stage" tabindex="0" aria-label="Screen of ${name}">
<video id="screen" autoplay muted playsinline></video><img id="cursor" alt="" hidden></div>
<div id="banner" class="banner" role="status" hidden><span id="banner-text"></span><button id="banner-close" type="button">Dismiss</button></div>
<section id="stats-panel" class="stats" aria-label="Statistics" hidden><h3>This browser</h3><dl id="stats-browser"></dl><h3>The computer</h3><dl id="stats-host"></dl></section>
<div id="notice" class="notice"><div class="card"><h2 id="notice-title"></h2><p id="notice-text">Connecting to Tovrin…</p><p id="notice-detail" class="detail"></p>
<div class="actions"><button id="reconnect" type="button" class="primary" hidden>Connect again</button><a class="button" href="/">Your computers</a></div></div></div></main>
<div id="panels" class="panels">
<aside id="clipboard" class="panel" hidden aria-labelledby="clipboard-title">
<h2 id="clipboard-title">Copied on the computer</h2>
<p>This browser did not let Tovrin put it in your clipboard. Copy it from here.</p>
<textarea id="clipboard-text" readonly rows="5" aria-labelledby="clipboard-title"></textarea>
<div class="actions"><button id="clipboard-close" type="button">Close</button><button id="clipboard-copy" type="button" class="primary">Copy</button></div>
</aside>
</div>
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
      `<p>Sign in with your e-mail address. On this local service there is no password: the address is your account.</p>
<form class="card" method="post" action="/signin">
${problem ? `<p class="problem" role="alert">${escapeHTML(problem)}</p>` : ''}
<input type="hidden" name="next" value="${escapeHTML(next)}">
<label for="email">E-mail</label><input id="email" type="email" name="email" autocomplete="email" required autofocus>
<div class="actions full"><button type="submit" class="primary">Sign in</button></div></form>`,
      { narrow: true },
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

  private signOut(
    req: IncomingMessage,
    res: ServerResponse,
    signed: Signed | undefined,
    form: URLSearchParams,
  ): void {
    if (signed && sameSecret(form.get('csrf') ?? '', signed.csrf)) {
      this.store.deleteWebSession(sha256(cookie(req, cookieName)));
    }
    redirect(res, '/', {
      'Set-Cookie': `${cookieName}=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0`,
    });
  }

  private devicePage(res: ServerResponse, signed: Signed | undefined, url: URL): void {
    if (!signed)
      return redirect(res, `/signin?next=${encodeURIComponent(url.pathname + url.search)}`);
    const entered = url.searchParams.get('user_code');
    if (!entered) {
      return page(
        res,
        200,
        'Add a computer',
        `<p>Enter the code that Tovrin shows on the computer you are adding.</p>
<form class="card" method="get" action="/device"><label for="user_code">Code shown on the computer</label>
<input id="user_code" name="user_code" autocomplete="off" spellcheck="false" required autofocus>
<div class="actions full"><button type="submit" class="primary">Continue</button></div></form>`,
        { signed, narrow: true },
      );
    }
    const e = this.store.enrollmentByUserCode(normalizeUserCode(entered));
    if (e?.state !== 'pending' || this.config.now() >= e.expiresAt) {
      return page(
        res,
        404,
        'Code not valid',
        '<p>That code is not valid any more. Start again on the computer.</p>',
        { signed, narrow: true },
      );
    }
    page(
      res,
      200,
      'Add this computer?',
      `<p>Signed in as ${escapeHTML(signed.account.email)}.</p>
<div class="card"><p>The computer <strong>${escapeHTML(e.name)}</strong> (${escapeHTML(e.platform)}) shows the code</p>
<p class="code">${escapeHTML(displayCode(e.userCode))}</p>
<p>Approve only if you are at that computer yourself, or you know who is.</p>
<form method="post" action="/device">
<input type="hidden" name="user_code" value="${escapeHTML(e.userCode)}">
<input type="hidden" name="csrf" value="${escapeHTML(signed.csrf)}">
<div class="actions"><button type="submit" name="action" value="approve" class="primary">Approve</button>
<button type="submit" name="action" value="decline">Decline</button></div></form></div>`,
      { signed, narrow: true },
    );
  }

  private decide(res: ServerResponse, signed: Signed | undefined, form: URLSearchParams): void {
    if (!signed) return redirect(res, '/signin');
    if (!sameSecret(form.get('csrf') ?? '', signed.csrf)) {
      return page(
        res,
        403,
        'Not allowed',
        '<p>This form has expired. Open the link from the computer again.</p>',
      );
    }
    const action = form.get('action');
    if (action !== 'approve' && action !== 'decline') {
      return page(res, 400, 'Choose', '<p>Choose Approve or Decline.</p>');
    }
    const e = this.store.enrollmentByUserCode(normalizeUserCode(form.get('user_code') ?? ''));
    const decided =
      e !== undefined &&
      this.config.now() < e.expiresAt &&
      this.store.decideEnrollment(
        e.id,
        action === 'approve' ? 'approved' : 'denied',
        signed.account.id,
        signed.newAccount,
      );
    if (!decided) {
      return page(
        res,
        404,
        'Code not valid',
        '<p>That code is not valid any more. Start again on the computer.</p>',
      );
    }
    if (action === 'approve') {
      return page(
        res,
        200,
        'Approved',
        '<p>Go back to the computer and choose Allow there to finish.</p>',
        { signed, narrow: true },
      );
    }
    page(
      res,
      200,
      'Declined',
      '<p>The computer was not added to your account.</p><p><a href="/">Your computers</a></p>',
      { signed, narrow: true },
    );
  }
}
