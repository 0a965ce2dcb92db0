// What every page of the web app shares: the frame, escaping, redirects, cookies and the
// content policies. Pages carry no inline script or style: both come from files of this site.
import type { IncomingMessage, ServerResponse } from 'node:http';
import { timingSafeEqual } from 'node:crypto';
import type { Account } from './store.js';
import { pageStyle, viewStyle } from './web_style.js';

// The view page's script, bundled for the browser by build.mjs.
declare const TOVRIN_VIEW_SCRIPT: string;
declare const TOVRIN_PASSKEY_SCRIPT: string;

// The view page runs only its own script from this site and talks only to this site; its one
// data: image is the computer's cursor. Its look is all in view.css: the script sets only
// element.style properties (CSSOM), which style-src does not govern.
export const viewPolicy =
  "default-src 'none'; script-src 'self'; connect-src 'self'; style-src 'self'; img-src 'self' data:; " +
  "media-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
// The other pages are forms and links: no script at all, and no framing by another site
// (clickjacking of the approval page).
// Pages that offer passkeys: their own script file, which talks to this site only.
export const passkeyPolicy =
  "default-src 'none'; script-src 'self'; connect-src 'self'; style-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
export const passkeyScript = '<script type="module" src="/passkey.js"></script>';
const pagePolicy =
  "default-src 'none'; style-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

export interface Signed {
  account: Account;
  csrf: string;
  newAccount: boolean;
}

export function escapeHTML(s: string): string {
  return s.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

export interface PageOptions {
  product: string; // "Tovrin Local" or "Tovrin"
  signed?: Signed; // shows who is signed in, with Sign out
  narrow?: boolean; // a single small form
  headers?: Record<string, string>;
}

export function page(
  res: ServerResponse,
  status: number,
  title: string,
  body: string,
  opts: PageOptions,
): void {
  const who = opts.signed
    ? `<div class="who"><span>${escapeHTML(opts.signed.account.email)}</span>
<form method="post" action="/signout"><input type="hidden" name="csrf" value="${escapeHTML(opts.signed.csrf)}">
<button type="submit">Sign out</button></form></div>`
    : '';
  const tag = opts.product.startsWith('Tovrin ')
    ? ` <span class="tag">${escapeHTML(opts.product.slice(7))}</span>`
    : '';
  const html = `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>${escapeHTML(title)} - ${escapeHTML(opts.product)}</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<link rel="stylesheet" href="/page.css"></head>
<body><header class="top"><a class="brand" href="/"><span class="logo" aria-hidden="true"></span>Tovrin${tag}</a>${who}</header>
<main${opts.narrow ? ' class="narrow"' : ''}><h1>${escapeHTML(title)}</h1>
${body}
</main></body></html>`;
  res.writeHead(status, {
    'Content-Type': 'text/html; charset=utf-8',
    'Content-Length': Buffer.byteLength(html),
    'Cache-Control': 'no-store',
    'Content-Security-Policy': pagePolicy,
    'X-Frame-Options': 'DENY',
    ...opts.headers,
  });
  res.end(html);
}

export function redirect(
  res: ServerResponse,
  location: string,
  headers: Record<string, string | string[]> = {},
): void {
  res.writeHead(303, { Location: location, 'Cache-Control': 'no-store', ...headers });
  res.end();
}

export function cookie(req: IncomingMessage, name: string): string {
  for (const part of (req.headers.cookie ?? '').split(';')) {
    const eq = part.indexOf('=');
    if (eq >= 0 && part.slice(0, eq).trim() === name) return part.slice(eq + 1).trim();
  }
  return '';
}

// A cookie only this site's pages send back: over HTTPS also Secure, under a __Host- name
// that no other host and no plain-HTTP page can set.
export function cookieName(base: string, secure: boolean): string {
  return secure ? `__Host-${base}` : base;
}

export function setCookie(name: string, value: string, secure: boolean, maxAge?: number): string {
  return `${name}=${value}; Path=/; HttpOnly; SameSite=Lax${secure ? '; Secure' : ''}${maxAge === undefined ? '' : `; Max-Age=${maxAge}`}`;
}

// Only paths of this site: no scheme, no other host.
export function safeNext(next: string | null): string {
  if (!next?.startsWith('/') || next.startsWith('//') || next.includes('\\')) return '/';
  return next;
}

export function sameSecret(a: string, b: string): boolean {
  const x = Buffer.from(a);
  const y = Buffer.from(b);
  return x.length === y.length && timingSafeEqual(x, y);
}

function asset(res: ServerResponse, type: string, text: string): void {
  res.writeHead(200, {
    'Content-Type': `${type}; charset=utf-8`,
    'Content-Length': Buffer.byteLength(text),
    'Cache-Control': 'no-cache',
    'X-Content-Type-Options': 'nosniff',
  });
  res.end(text);
}

// The files the pages load, by path.
export const assets: Record<string, (res: ServerResponse) => void> = {
  '/view.js': (res) => asset(res, 'text/javascript', TOVRIN_VIEW_SCRIPT),
  '/passkey.js': (res) => asset(res, 'text/javascript', TOVRIN_PASSKEY_SCRIPT),
  '/page.css': (res) => asset(res, 'text/css', pageStyle),
  '/view.css': (res) => asset(res, 'text/css', viewStyle),
};

// What a form repeats to show it came from this site's own page.
export interface FormToken {
  value: string;
  headers: Record<string, string>; // sets its cookie when it is new
  matches(form: URLSearchParams): boolean;
}

export function formToken(value: string, headers: Record<string, string>): FormToken {
  return { value, headers, matches: (form) => sameSecret(form.get('csrf') ?? '', value) };
}

// The field of a second factor's code, on the sign-in's step and the page that sets it up.
export const codeField =
  '<label for="code">Code</label><input id="code" name="code" autocomplete="one-time-code" spellcheck="false" maxlength="32" required autofocus>';
