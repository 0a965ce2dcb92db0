// The web app: sign-in, the home page with the account's computers, the page where a
// signed-in account approves or declines a computer's code, and the page that views a
// computer. The local service signs in by e-mail alone; the server by password.
import type { IncomingMessage, ServerResponse } from 'node:http';
import type { Config } from './config.js';
import type { Front } from './front.js';
import { BodyTooLarge, readBody } from './http_util.js';
import { newSecret, normalizeUserCode, sha256 } from './secrets.js';
import type { SessionLifetimes, Store } from './store.js';
import {
  assets,
  codeField,
  passkeyPolicy,
  passkeyScript,
  cookie,
  cookieName,
  escapeHTML,
  formToken,
  type FormToken,
  page,
  redirect,
  safeNext,
  setCookie,
  type Signed,
} from './web_page.js';
import type { Accounts, Outcome } from './web_accounts.js';
import { viewPage } from './web_view.js';

export type { Signed } from './web_page.js';

const maxForm = 16 * 1024;

function displayCode(code: string): string {
  return code.length === 8 ? `${code.slice(0, 4)}-${code.slice(4)}` : code;
}

export interface WebOptions {
  product: string; // "Tovrin Local" or "Tovrin"
  front: Front;
  accounts: Accounts;
  signedOut?: (key: string) => void; // told of each Sign out, by the session's key
}

// What a sign-in page's form is.
interface SignInForm {
  title: string;
  hint: string; // HTML
  action: string;
  fields: string;
  button: string;
  passkey?: boolean; // the page script answers with a passkey, then posts the form
}

// The second factor's code after the password.
const codeForm: SignInForm = {
  title: 'Enter your code',
  hint: 'Enter the code your authenticator app shows for this account, or one of your recovery codes.',
  action: '/signin/code',
  fields: codeField,
  button: 'Continue',
};

const passkeyForm: SignInForm = {
  title: 'Sign in with a passkey',
  hint: 'Your browser asks for a passkey of this site, kept on this device or a security key.',
  action: '/signin/passkey',
  fields: '<input type="hidden" name="response">',
  button: 'Sign in with a passkey',
  passkey: true,
};

// A page that finishes a sign-in after its first form, and the check of what it posts.
interface SignInStep {
  form: SignInForm;
  check(req: IncomingMessage, form: URLSearchParams): Promise<Outcome>;
  ends(req: IncomingMessage): string[]; // cookies that go once signed in
}

export class WebApp {
  // By path: the second factor's code after the password, a passkey instead of it.
  private readonly signInSteps: Record<string, SignInStep> = {};

  constructor(
    private store: Store,
    private config: Config,
    private online: (deviceID: string) => boolean,
    private opts: WebOptions,
  ) {
    const { secondStep, passkeySignIn } = opts.accounts;
    if (secondStep) {
      this.signInSteps['/signin/code'] = {
        form: codeForm,
        check: (req, form) => secondStep(req, cookie(req, this.pendingCookie(req)), form),
        ends: (req) => [setCookie(this.pendingCookie(req), '', opts.front.secure(req), 0)],
      };
    }
    if (passkeySignIn) {
      this.signInSteps['/signin/passkey'] = {
        form: passkeyForm,
        check: passkeySignIn,
        ends: () => [],
      };
    }
  }

  // The account a browser is signed in as, by its session cookie.
  async session(req: IncomingMessage): Promise<Signed | undefined> {
    const key = this.sessionKey(req);
    if (key === '') return undefined;
    return this.store.webSession(key, this.config.now(), this.lifetimes());
  }

  // What the store keeps a browser's session by (its cookie's hash), or '' without a cookie.
  sessionKey(req: IncomingMessage): string {
    const token = cookie(req, cookieName('tovrin_session', this.opts.front.secure(req)));
    return token === '' ? '' : sha256(token);
  }

  // The account of the session of that key while it lasts; a look that is no use of it.
  async sessionAccount(key: string): Promise<number | undefined> {
    return (await this.store.webSession(key, this.config.now(), this.lifetimes(), false))?.account
      .id;
  }

  private lifetimes(): SessionLifetimes {
    return {
      idleMs: this.config.sessionIdle * 1000,
      absoluteMs: this.config.sessionLifetime * 1000,
    };
  }

  async handle(req: IncomingMessage, res: ServerResponse, url: URL): Promise<void> {
    const method = req.method ?? '';
    const signed = await this.session(req);
    let form = new URLSearchParams();
    if (method === 'POST') {
      // A form posted from another site's page is refused before anything reads it.
      const origin = req.headers.origin;
      if (
        this.opts.accounts.strict &&
        origin !== undefined &&
        origin !== this.opts.front.origin(req)
      ) {
        return this.page(res, 403, 'Not allowed', '<p>That form came from another site.</p>');
      }
      try {
        form = new URLSearchParams(await readBody(req, maxForm));
      } catch (e) {
        if (e instanceof BodyTooLarge)
          return this.page(res, 413, 'Too large', '<p>That form was too large.</p>');
        throw e;
      }
    }
    const asset = method === 'GET' ? assets[url.pathname] : undefined;
    if (asset) return asset(res);
    const route = `${method} ${url.pathname}`;
    switch (route) {
      case 'GET /':
        return this.home(res, signed);
      case 'GET /signin':
        return this.signInPage(req, res, safeNext(url.searchParams.get('next')), {
          problem: '',
          status: 200,
        });
      case 'POST /signin':
        return this.signIn(req, res, form);
      case 'POST /signout':
        return this.signOut(req, res, signed, form);
      case 'GET /device':
        return this.devicePage(res, signed, url);
      case 'POST /device':
        return this.decide(req, res, signed, form);
      case 'GET /view':
        return this.viewPage(res, signed, url);
      case 'GET /favicon.ico':
        // Browsers ask for it on every page; there is none, and that is no error.
        res.writeHead(204, { 'Cache-Control': 'max-age=86400' });
        res.end();
        return;
    }
    const step = this.signInSteps[url.pathname];
    if (step && method === 'GET')
      return this.signInForm(
        req,
        res,
        safeNext(url.searchParams.get('next')),
        { problem: '', status: 200 },
        step.form,
      );
    if (step && method === 'POST') return this.finishSignIn(req, res, form, step);
    const accountPage = this.opts.accounts.pages[url.pathname];
    if (accountPage && (method === 'GET' || method === 'POST')) {
      return accountPage(req, res, url, form, this.formToken(req, signed), signed);
    }
    if (
      [
        '/',
        '/signin',
        '/signout',
        '/device',
        '/view',
        ...Object.keys(this.signInSteps),
        ...Object.keys(assets),
      ].includes(url.pathname) ||
      accountPage
    ) {
      return this.page(res, 405, 'Not allowed', '<p>That request is not allowed here.</p>');
    }
    this.page(res, 404, 'Not found', '<p>There is no such page.</p>');
  }

  private page(
    res: ServerResponse,
    status: number,
    title: string,
    body: string,
    extra: Omit<Parameters<typeof page>[4], 'product'> = {},
  ): void {
    page(res, status, title, body, { product: this.opts.product, ...extra });
  }

  // The token a form repeats so that only this site's own pages can post it: the session's
  // once signed in, before that a random one in a cookie of its own (another site can
  // neither read nor set it).
  private formToken(req: IncomingMessage, signed: Signed | undefined): FormToken {
    if (signed) return formToken(signed.csrf, {});
    const secure = this.opts.front.secure(req);
    const name = cookieName('tovrin_form', secure);
    const have = cookie(req, name);
    if (/^[A-Za-z0-9_-]{43}$/.test(have)) return formToken(have, {});
    // A new one matches no form yet.
    const value = newSecret();
    return {
      ...formToken(value, { 'Set-Cookie': setCookie(name, value, secure) }),
      matches: () => false,
    };
  }

  private async home(res: ServerResponse, signed: Signed | undefined): Promise<void> {
    if (!signed) {
      return this.page(
        res,
        200,
        this.opts.product,
        `<p>See and use your computers from this browser. ${this.opts.accounts.about}</p>
<p><a class="button primary" href="/signin">Sign in</a></p>`,
        { narrow: true },
      );
    }
    const devices = await this.store.devicesOf(signed.account.id);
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
<p>${this.opts.accounts.addHint}</p></div>`;
    this.page(
      res,
      200,
      'Your computers',
      `<p>Signed in as ${escapeHTML(signed.account.email)}. Choose a computer to see its screen and use it.</p>${list}
<p class="hint">A computer is online while Tovrin runs on it. Reload this page to see changes.</p>${this.opts.accounts.homeLinks}`,
      { signed },
    );
  }

  private async viewPage(res: ServerResponse, signed: Signed | undefined, url: URL): Promise<void> {
    if (!signed)
      return redirect(res, `/signin?next=${encodeURIComponent(url.pathname + url.search)}`);
    const device = await this.store.device(url.searchParams.get('device') ?? '');
    if (!device || device.accountID !== signed.account.id) {
      return this.page(
        res,
        404,
        'Not found',
        '<p>There is no such computer on your account.</p><p><a href="/">Your computers</a></p>',
        { signed },
      );
    }
    viewPage(res, this.opts.product, device.name);
  }

  private signInPage(
    req: IncomingMessage,
    res: ServerResponse,
    next: string,
    outcome: { problem: string; status: number },
  ): void {
    this.signInForm(req, res, next, outcome, {
      title: 'Sign in',
      hint: this.opts.accounts.signInHint,
      action: '/signin',
      fields: this.opts.accounts.signInFields,
      button: 'Sign in',
    });
  }

  // A step of signing in: its form, with the problem of the last try.
  private signInForm(
    req: IncomingMessage,
    res: ServerResponse,
    next: string,
    outcome: { problem: string; status: number },
    step: SignInForm,
  ): void {
    const token = this.formToken(req, undefined);
    const { problem, status } = outcome;
    this.page(
      res,
      status,
      step.title,
      `<p>${step.hint}</p>
<form class="card" method="post" action="${step.action}"${step.passkey ? ' data-passkey="signin"' : ''}>
${problem ? `<p class="problem" role="alert">${escapeHTML(problem)}</p>` : ''}
<input type="hidden" name="next" value="${escapeHTML(next)}">
${this.opts.accounts.strict ? `<input type="hidden" name="csrf" value="${escapeHTML(token.value)}">` : ''}
${step.fields}
<div class="actions full"><button type="submit" class="primary">${step.button}</button></div></form>
${step.passkey ? passkeyScript : ''}`,
      {
        narrow: true,
        headers: {
          ...token.headers,
          ...(step.passkey ? { 'Content-Security-Policy': passkeyPolicy } : {}),
        },
      },
    );
  }

  private async signIn(
    req: IncomingMessage,
    res: ServerResponse,
    form: URLSearchParams,
  ): Promise<void> {
    const next = safeNext(form.get('next'));
    if (this.opts.accounts.strict && !this.formToken(req, undefined).matches(form)) {
      return this.signInPage(req, res, next, {
        problem: 'This form has expired. Try again.',
        status: 403,
      });
    }
    const outcome: Outcome = await this.opts.accounts.signIn(req, form);
    if ('problem' in outcome) return this.signInPage(req, res, next, outcome);
    const secure = this.opts.front.secure(req);
    if ('pending' in outcome) {
      return redirect(res, `/signin/code?next=${encodeURIComponent(next)}`, {
        'Set-Cookie': setCookie(this.pendingCookie(req), outcome.pending, secure),
      });
    }
    await this.startSession(req, res, outcome, next);
  }

  // Checks a sign-in step's form; signs in when it holds, else shows the step's page again.
  private async finishSignIn(
    req: IncomingMessage,
    res: ServerResponse,
    form: URLSearchParams,
    step: SignInStep,
  ): Promise<void> {
    const next = safeNext(form.get('next'));
    if (!this.formToken(req, undefined).matches(form)) {
      return this.signInForm(
        req,
        res,
        next,
        { problem: 'This form has expired. Try again.', status: 403 },
        step.form,
      );
    }
    const outcome = await step.check(req, form);
    if ('pending' in outcome) throw new Error('a sign-in step asks for no further step');
    if ('problem' in outcome) return this.signInForm(req, res, next, outcome, step.form);
    await this.startSession(req, res, outcome, next, step.ends(req));
  }

  private pendingCookie(req: IncomingMessage): string {
    return cookieName('tovrin_pending', this.opts.front.secure(req));
  }

  // Signs the browser in as the account and sends it on to next.
  private async startSession(
    req: IncomingMessage,
    res: ServerResponse,
    signedIn: { account: { id: number }; created: boolean },
    next: string,
    cookies: string[] = [],
  ): Promise<void> {
    const token = newSecret();
    await this.store.addWebSession(
      sha256(token),
      signedIn.account.id,
      newSecret(),
      signedIn.created,
      this.config.now(),
      this.lifetimes(),
    );
    const secure = this.opts.front.secure(req);
    redirect(res, next, {
      'Set-Cookie': [setCookie(cookieName('tovrin_session', secure), token, secure), ...cookies],
    });
  }

  private async signOut(
    req: IncomingMessage,
    res: ServerResponse,
    signed: Signed | undefined,
    form: URLSearchParams,
  ): Promise<void> {
    const secure = this.opts.front.secure(req);
    const name = cookieName('tovrin_session', secure);
    if (signed && this.formToken(req, signed).matches(form)) {
      const key = this.sessionKey(req);
      await this.store.deleteWebSession(key);
      this.opts.signedOut?.(key);
    }
    redirect(res, '/', { 'Set-Cookie': setCookie(name, '', secure, 0) });
  }

  private async devicePage(
    res: ServerResponse,
    signed: Signed | undefined,
    url: URL,
  ): Promise<void> {
    if (!signed)
      return redirect(res, `/signin?next=${encodeURIComponent(url.pathname + url.search)}`);
    const entered = url.searchParams.get('user_code');
    if (!entered) {
      return this.page(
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
    const e = await this.store.enrollmentByUserCode(normalizeUserCode(entered));
    if (e?.state !== 'pending' || this.config.now() >= e.expiresAt) {
      return this.page(
        res,
        404,
        'Code not valid',
        '<p>That code is not valid any more. Start again on the computer.</p>',
        { signed, narrow: true },
      );
    }
    this.page(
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

  private async decide(
    req: IncomingMessage,
    res: ServerResponse,
    signed: Signed | undefined,
    form: URLSearchParams,
  ): Promise<void> {
    if (!signed) return redirect(res, '/signin');
    if (!this.formToken(req, signed).matches(form)) {
      return this.page(
        res,
        403,
        'Not allowed',
        '<p>This form has expired. Open the link from the computer again.</p>',
      );
    }
    const action = form.get('action');
    if (action !== 'approve' && action !== 'decline') {
      return this.page(res, 400, 'Choose', '<p>Choose Approve or Decline.</p>');
    }
    const e = await this.store.enrollmentByUserCode(normalizeUserCode(form.get('user_code') ?? ''));
    const decided =
      e !== undefined &&
      this.config.now() < e.expiresAt &&
      (await this.store.decideEnrollment(
        e.id,
        action === 'approve' ? 'approved' : 'denied',
        signed.account.id,
        signed.newAccount,
      ));
    if (!decided) {
      return this.page(
        res,
        404,
        'Code not valid',
        '<p>That code is not valid any more. Start again on the computer.</p>',
      );
    }
    if (action === 'approve') {
      return this.page(
        res,
        200,
        'Approved',
        '<p>Go back to the computer and choose Allow there to finish.</p>',
        { signed, narrow: true },
      );
    }
    this.page(
      res,
      200,
      'Declined',
      '<p>The computer was not added to your account.</p><p><a href="/">Your computers</a></p>',
      { signed, narrow: true },
    );
  }
}
