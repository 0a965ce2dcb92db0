// The page where a signed-in account turns its second factor on (a secret for an
// authenticator app, confirmed with its first code, then recovery codes shown once) or off
// (with a code).
import type { IncomingMessage, ServerResponse } from 'node:http';
import type { Config } from './config.js';
import type { Front } from './front.js';
import { RateLimit } from './rate_limit.js';
import type { SecondFactors } from './second_factor.js';
import type { AccountPage } from './web_accounts.js';
import { audit, failureLimits, tooManyFailures, wrongCode } from './web_accounts.js';
import { codeField, escapeHTML, type FormToken, page, redirect, type Signed } from './web_page.js';

export function twoFactorPage(
  config: Config,
  front: Front,
  factors: SecondFactors,
  product: string,
): AccountPage {
  const store = factors.store;
  // Wrong codes here are limited as at sign-in, per account.
  const failures = new RateLimit(
    failureLimits.account,
    config.now,
    failureLimits.windowMinutes * 60_000,
  );
  const show = (res: ServerResponse, signed: Signed, status: number, body: string) =>
    page(res, status, 'Two-step sign-in', body, {
      product,
      signed,
      narrow: true,
    });
  const form = (
    token: FormToken,
    action: string,
    problem: string,
    fields: string,
    button: string,
  ) =>
    `<form class="card" method="post" action="/two-factor">
${problem ? `<p class="problem" role="alert">${escapeHTML(problem)}</p>` : ''}
<input type="hidden" name="csrf" value="${escapeHTML(token.value)}">
<input type="hidden" name="action" value="${action}">${fields}
<div class="actions full"><button type="submit" class="primary">${button}</button></div></form>`;

  const setup = (secret: string, uri: string, token: FormToken, problem: string) =>
    `<p>Add this account to your authenticator app: enter the key below, or the whole address
if the app takes one. Then enter the code the app shows.</p>
<p>Key: <code class="secret">${escapeHTML(secret.replace(/(.{4})(?=.)/g, '$1 '))}</code></p>
<p>Address: <code class="uri">${escapeHTML(uri)}</code></p>
${form(token, 'confirm', problem, codeField, 'Turn on')}`;

  const status = async (
    res: ServerResponse,
    signed: Signed,
    token: FormToken,
    code: number,
    problem: string,
  ) => {
    const id = signed.account.id;
    if (await factors.isOn(id)) {
      const left = await factors.recoveryCodesLeft(id);
      return show(
        res,
        signed,
        code,
        `<p>Two-step sign-in is on: after your password, the sign-in asks for a code from your
authenticator app. ${left} recovery ${left === 1 ? 'code is' : 'codes are'} left.</p>
<p>To turn it off, enter a code.</p>${form(token, 'off', problem, codeField, 'Turn off')}`,
      );
    }
    const pending = await factors.pending(id, signed.account.email);
    if (pending) return show(res, signed, code, setup(pending.secret, pending.uri, token, problem));
    show(
      res,
      signed,
      code,
      `<p>Two-step sign-in is off. With it on, the sign-in asks for a code from an authenticator
app on your phone after your password.</p>${form(token, 'begin', problem, '', 'Set up')}`,
    );
  };

  const tooMany = async (req: IncomingMessage, signed: Signed): Promise<boolean> => {
    if (!failures.spent(signed.account.email)) return false;
    await audit(store, config, front, req, 'two-factor-failed', signed.account.email, 'limited');
    return true;
  };
  const wrong = async (req: IncomingMessage, signed: Signed): Promise<void> => {
    failures.note(signed.account.email);
    await audit(store, config, front, req, 'two-factor-failed', signed.account.email, 'wrong code');
  };

  return async (req, res, _url, posted, token, signed) => {
    if (!signed) return redirect(res, '/signin?next=%2Ftwo-factor');
    if (req.method === 'GET') return status(res, signed, token, 200, '');
    if (!token.matches(posted))
      return status(res, signed, token, 403, 'This form has expired. Try again.');
    const { id, email } = signed.account;
    const code = posted.get('code') ?? '';
    switch (posted.get('action')) {
      case 'begin': {
        if (await factors.isOn(id)) return status(res, signed, token, 200, '');
        const { secret, uri } = await factors.begin(id, email);
        return show(res, signed, 200, setup(secret, uri, token, ''));
      }
      case 'confirm': {
        if (await tooMany(req, signed)) return status(res, signed, token, 429, tooManyFailures);
        const codes = await factors.confirm(id, code);
        if (!codes) {
          await wrong(req, signed);
          return status(res, signed, token, 400, wrongCode);
        }
        await audit(store, config, front, req, 'two-factor-on', email, '');
        return show(
          res,
          signed,
          200,
          `<p>Two-step sign-in is on. Keep these recovery codes somewhere safe: each one signs
you in once instead of a code, should you lose your phone. They are shown only now.</p>
<ul class="recovery">${codes.map((c) => `<li><code>${c}</code></li>`).join('')}</ul>
<p><a class="button primary" href="/">Your computers</a></p>`,
        );
      }
      case 'off': {
        if (await tooMany(req, signed)) return status(res, signed, token, 429, tooManyFailures);
        if (!(await factors.turnOff(id, code))) {
          await wrong(req, signed);
          return status(res, signed, token, 400, wrongCode);
        }
        await audit(store, config, front, req, 'two-factor-off', email, '');
        return status(res, signed, token, 200, '');
      }
    }
    status(res, signed, token, 400, 'Choose one of the buttons.');
  };
}
