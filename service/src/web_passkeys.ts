// The pages of passkeys: the list of an account's passkeys, where one is added or removed,
// and the options each ceremony starts from (for the page script /passkey.js).
import type { ServerResponse } from 'node:http';
import type { Config } from './config.js';
import type { Front } from './front.js';
import { parseJSONObject, sendJSON } from './http_util.js';
import type { Passkeys } from './passkeys.js';
import type { AccountPage } from './web_accounts.js';
import { audit } from './web_accounts.js';
import {
  escapeHTML,
  type FormToken,
  page,
  passkeyPolicy,
  passkeyScript,
  redirect,
  type Signed,
} from './web_page.js';

// What the script posts: the authenticator's answer, as JSON text; undefined when it is not.
export function answerOf(form: URLSearchParams): Record<string, unknown> | undefined {
  return parseJSONObject(form.get('response') ?? '');
}

export function passkeyPages(
  config: Config,
  front: Front,
  passkeys: Passkeys,
  product: string,
): Record<string, AccountPage> {
  const store = passkeys.store;

  const list = async (
    res: ServerResponse,
    signed: Signed,
    token: FormToken,
    status: number,
    problem: string,
  ) => {
    const keys = await store.passkeysOf(signed.account.id);
    const csrf = `<input type="hidden" name="csrf" value="${escapeHTML(token.value)}">`;
    const item = (k: { id: string; createdAt: number }) =>
      `<li><span>Passkey added ${escapeHTML(new Date(k.createdAt).toISOString().slice(0, 10))}</span>
<form method="post" action="/passkeys">${csrf}<input type="hidden" name="action" value="remove">
<input type="hidden" name="id" value="${escapeHTML(k.id)}"><button type="submit">Remove</button></form></li>`;
    page(
      res,
      status,
      'Passkeys',
      `<p>A passkey signs you in without your password, with your fingerprint, face or the PIN of
this device or a security key.</p>
${keys.length ? `<ul class="passkeys">${keys.map(item).join('')}</ul>` : '<p>No passkeys yet.</p>'}
<form class="card" method="post" action="/passkeys" data-passkey="register">
${problem ? `<p class="problem" role="alert">${escapeHTML(problem)}</p>` : ''}
${csrf}<input type="hidden" name="action" value="add"><input type="hidden" name="response">
<div class="actions full"><button type="submit" class="primary">Add a passkey</button></div></form>
${passkeyScript}`,
      { product, signed, narrow: true, headers: { 'Content-Security-Policy': passkeyPolicy } },
    );
  };

  const options: AccountPage = async (req, res, _url, form, token, signed) => {
    if (req.method !== 'POST' || !token.matches(form))
      return sendJSON(res, 403, { error: 'not allowed' });
    const kind = form.get('kind');
    if (kind === 'register' && signed)
      return sendJSON(res, 200, await passkeys.registrationOptions(signed.account));
    if (kind === 'signin' && !signed) return sendJSON(res, 200, await passkeys.signInOptions());
    sendJSON(res, 400, { error: 'no such ceremony' });
  };

  const keys: AccountPage = async (req, res, _url, form, token, signed) => {
    if (!signed) return redirect(res, '/signin?next=%2Fpasskeys');
    if (req.method === 'GET') return list(res, signed, token, 200, '');
    if (!token.matches(form))
      return list(res, signed, token, 403, 'This form has expired. Try again.');
    const { account } = signed;
    if (form.get('action') === 'add') {
      const answer = answerOf(form);
      if (!answer || !(await passkeys.register(account, answer)))
        return list(res, signed, token, 400, 'That passkey was not added. Try again.');
      await audit(store, config, front, req, 'passkey-added', account.email, '');
      return list(res, signed, token, 200, '');
    }
    if (form.get('action') === 'remove') {
      if (await store.deletePasskey(account.id, form.get('id') ?? ''))
        await audit(store, config, front, req, 'passkey-removed', account.email, '');
      return list(res, signed, token, 200, '');
    }
    list(res, signed, token, 400, 'Choose one of the buttons.');
  };

  return { '/passkeys': keys, '/passkeys/options': options };
}
