// How the web app signs people in. The local service: the e-mail address alone is the
// account, made on first use. The server: accounts its owner added, each with a password
// set through a one-time link; failed sign-ins are limited per account and per address.
import type { IncomingMessage, ServerResponse } from 'node:http';
import type { Config } from './config.js';
import type { Front } from './front.js';
import {
  checkPassword,
  hashPassword,
  maxPasswordLength,
  minPasswordLength,
  passwordProblem,
} from './passwords.js';
import { RateLimit } from './rate_limit.js';
import type { Passkeys } from './passkeys.js';
import type { SecondFactors } from './second_factor.js';
import { newSecret, sha256 } from './secrets.js';
import type { Account, Store } from './store.js';
import { escapeHTML, type FormToken, page, type Signed } from './web_page.js';
import { answerOf, passkeyPages } from './web_passkeys.js';
import { twoFactorPage } from './web_two_factor.js';

// Signed in; or a problem to show; or the password was right and the second factor is asked
// next, for the sign-in the token names.
export type Outcome =
  | { account: Account; created: boolean }
  | { problem: string; status: number }
  | { pending: string };

// A page of its own, such as the one that sets a password.
export type AccountPage = (
  req: IncomingMessage,
  res: ServerResponse,
  url: URL,
  form: URLSearchParams,
  token: FormToken,
  signed: Signed | undefined,
) => Promise<void>;

export interface Accounts {
  strict: boolean; // network-facing: form tokens on the sign-in form too, and posts only from this site
  about: string; // a sentence on the front page
  signInHint: string;
  signInFields: string;
  addHint: string; // how to add a computer, shown on an empty home page (HTML)
  signIn(req: IncomingMessage, form: URLSearchParams): Promise<Outcome>;
  // The second factor's code for the sign-in that pending names.
  secondStep?(req: IncomingMessage, pending: string, form: URLSearchParams): Promise<Outcome>;
  // A passkey's answer instead of the password.
  passkeySignIn?(req: IncomingMessage, form: URLSearchParams): Promise<Outcome>;
  pages: Record<string, AccountPage>;
  homeLinks: string; // the account's own pages, on the home page (HTML)
}

function emailOf(form: URLSearchParams): string {
  return (form.get('email') ?? '').trim().toLowerCase();
}

const emailField =
  '<label for="email">E-mail</label><input id="email" type="email" name="email" autocomplete="email" required autofocus>';

export function emailAccounts(store: Store, config: Config, front: Front): Accounts {
  return {
    strict: false,
    about: 'This local Tovrin service runs on this machine only.',
    signInHint:
      'Sign in with your e-mail address. On this local service there is no password: the address is your account.',
    signInFields: emailField,
    addHint:
      'On the computer you want to reach, run <code>tovrin-local add</code> and approve the code it shows.',
    signIn: async (req, form) => {
      const email = emailOf(form);
      if (email.length > 254 || !/^[^\s@]+@[^\s@]+$/.test(email))
        return { problem: 'Enter an e-mail address.', status: 400 };
      const signedIn = await store.signIn(email, config.now());
      await audit(store, config, front, req, 'sign-in', email, '');
      return signedIn;
    },
    pages: {},
    homeLinks: '',
  };
}

// Failed sign-ins allowed per account and per client address in one window.
export const failureLimits = { account: 5, address: 30, windowMinutes: 15 };
export const tooManyFailures = `Too many failed sign-ins. Wait ${failureLimits.windowMinutes} minutes, then try again.`;
export const wrongPassword = 'That e-mail address and password do not match an account.';
// How long a link to set a password works.
export const linkLifetimeMs = 24 * 3600_000;

export const wrongCode = 'That code is not valid. Try again.';
export const signInExpired = 'This sign-in has expired. Sign in again.';
// How long the second factor's page waits for its code after the password.
const pendingLifetimeMs = 5 * 60_000;

export function passwordAccounts(
  store: Store,
  config: Config,
  front: Front,
  opts: { product: string; secondFactors: SecondFactors; passkeys: Passkeys },
): Accounts {
  const { product, secondFactors, passkeys } = opts;
  const windowMs = failureLimits.windowMinutes * 60_000;
  const perAccount = new RateLimit(failureLimits.account, config.now, windowMs);
  const perAddress = new RateLimit(failureLimits.address, config.now, windowMs);
  // Sign-ins whose password was right, waiting for the second factor, by their token's hash.
  const pending = new Map<string, { account: Account; expiresAt: number }>();
  // Over the limit, nothing is checked: guessing gains nothing. Without an e-mail address
  // (a passkey's answer, until it holds) only the address's limit counts.
  const limited = async (req: IncomingMessage, email: string): Promise<boolean> => {
    const spent = email !== '' && perAccount.spent(email);
    if (!spent && !perAddress.spent(front.clientAddress(req))) return false;
    await audit(store, config, front, req, 'sign-in-failed', email, 'limited');
    return true;
  };
  const failed = async (req: IncomingMessage, email: string, detail: string): Promise<void> => {
    if (email !== '') perAccount.note(email);
    perAddress.note(front.clientAddress(req));
    await audit(store, config, front, req, 'sign-in-failed', email, detail);
  };
  const show = (
    res: ServerResponse,
    status: number,
    title: string,
    body: string,
    headers: Record<string, string> = {},
  ) =>
    // The link's token stays out of the Referer of anything on another site the page leads
    // to. (no-referrer would also make the browser post its form with Origin: null, which is
    // refused as another site's.)
    page(res, status, title, body, {
      product,
      narrow: true,
      headers: { 'Referrer-Policy': 'same-origin', ...headers },
    });
  const linkGone = (res: ServerResponse) =>
    show(
      res,
      404,
      'Link not valid',
      "<p>This link is not valid any more. Ask the server's owner for a new one.</p>",
    );

  const setPasswordForm = (
    res: ServerResponse,
    status: number,
    link: string,
    token: FormToken,
    email: string,
    problem: string,
  ) =>
    show(
      res,
      status,
      'Set your password',
      `<p>For ${escapeHTML(email)}. Use at least ${minPasswordLength} characters.</p>
<form class="card" method="post" action="/set-password">
${problem ? `<p class="problem" role="alert">${escapeHTML(problem)}</p>` : ''}
<input type="hidden" name="token" value="${escapeHTML(link)}">
<input type="hidden" name="csrf" value="${escapeHTML(token.value)}">
<input type="email" name="email" value="${escapeHTML(email)}" autocomplete="username" hidden>
<label for="password">New password</label><input id="password" type="password" name="password" autocomplete="new-password" minlength="${minPasswordLength}" maxlength="${maxPasswordLength}" required autofocus>
<label for="repeat">Repeat the password</label><input id="repeat" type="password" name="repeat" autocomplete="new-password" required>
<div class="actions full"><button type="submit" class="primary">Set password</button></div></form>`,
      token.headers,
    );

  const setPassword: AccountPage = async (req, res, url, form, token) => {
    if (req.method === 'GET') {
      const link = url.searchParams.get('token') ?? '';
      const account =
        link === '' ? undefined : await store.passwordLink(sha256(link), config.now());
      if (!account) return linkGone(res);
      return setPasswordForm(res, 200, link, token, account.email, '');
    }
    const link = form.get('token') ?? '';
    const account = link === '' ? undefined : await store.passwordLink(sha256(link), config.now());
    if (!account) return linkGone(res);
    if (!token.matches(form))
      return setPasswordForm(
        res,
        403,
        link,
        token,
        account.email,
        'This form has expired. Try again.',
      );
    const password = form.get('password') ?? '';
    const problem = passwordProblem(password, form.get('repeat') ?? '', account.email);
    if (problem) return setPasswordForm(res, 400, link, token, account.email, problem);
    if (!(await store.usePasswordLink(sha256(link), await hashPassword(password), config.now())))
      return linkGone(res);
    await audit(store, config, front, req, 'password-set', account.email, '');
    show(
      res,
      200,
      'Password set',
      '<p>Your password is set. Sign in with it now.</p><p><a class="button primary" href="/signin">Sign in</a></p>',
    );
  };

  return {
    strict: true,
    about: 'Sign in with the account the owner of this server gave you.',
    signInHint:
      'Sign in with your e-mail address and password, or <a href="/signin/passkey">with a passkey</a>.',
    signInFields: `${emailField}
<label for="password">Password</label><input id="password" type="password" name="password" autocomplete="current-password" required>`,
    addHint:
      'On the computer you want to reach, add it to this server with Tovrin and approve the code it shows.',
    signIn: async (req, form) => {
      const email = emailOf(form);
      if (await limited(req, email)) return { problem: tooManyFailures, status: 429 };
      const found = email === '' ? undefined : await store.accountByEmail(email);
      if (!(await checkPassword(found?.passwordHash ?? null, form.get('password') ?? ''))) {
        await failed(req, email, found ? 'wrong password' : 'no such account');
        return { problem: wrongPassword, status: 400 };
      }
      const account = found!.account;
      if (await secondFactors.isOn(account.id)) {
        const token = newSecret();
        const now = config.now();
        for (const [k, p] of pending) if (p.expiresAt <= now) pending.delete(k);
        pending.set(sha256(token), { account, expiresAt: now + pendingLifetimeMs });
        return { pending: token };
      }
      perAccount.forget(email);
      await audit(store, config, front, req, 'sign-in', email, 'password');
      return { account, created: false };
    },
    // The code counts towards the same limits as the password.
    secondStep: async (req, token, form) => {
      const p = token === '' ? undefined : pending.get(sha256(token));
      if (!p || p.expiresAt <= config.now()) return { problem: signInExpired, status: 400 };
      const { account } = p;
      if (await limited(req, account.email)) return { problem: tooManyFailures, status: 429 };
      const kind = await secondFactors.check(account.id, form.get('code') ?? '');
      if (!kind) {
        await failed(req, account.email, 'wrong code');
        return { problem: wrongCode, status: 400 };
      }
      pending.delete(sha256(token));
      perAccount.forget(account.email);
      await audit(store, config, front, req, 'sign-in', account.email, `password and ${kind}`);
      return { account, created: false };
    },
    // Failures count per address: the answer names no account until it holds.
    passkeySignIn: async (req, form) => {
      if (await limited(req, '')) return { problem: tooManyFailures, status: 429 };
      const answer = answerOf(form);
      const id = answer ? await passkeys.signIn(answer) : undefined;
      const account = id === undefined ? undefined : await store.account(id);
      if (!account) {
        await failed(req, '', 'passkey not valid');
        return { problem: 'That passkey did not sign you in. Try again.', status: 400 };
      }
      await audit(store, config, front, req, 'sign-in', account.email, 'passkey');
      return { account, created: false };
    },
    pages: {
      ...passkeyPages(config, front, passkeys, product),
      '/set-password': setPassword,
      '/two-factor': twoFactorPage(config, front, secondFactors, product),
    },
    homeLinks:
      '<p><a href="/two-factor">Two-step sign-in</a> · <a href="/passkeys">Passkeys</a></p>',
  };
}

export function audit(
  store: Store,
  config: Config,
  front: Front,
  req: IncomingMessage,
  event: string,
  email: string,
  detail: string,
): Promise<void> {
  return store.addAudit({
    at: config.now(),
    event,
    email,
    address: front.clientAddress(req),
    detail,
  });
}
