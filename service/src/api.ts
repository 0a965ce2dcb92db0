// The agent API on agent.localhost: the device-code grant and the device requests.
import type { IncomingMessage, ServerResponse } from 'node:http';
import type { Config } from './config.js';
import type { Front } from './front.js';
import {
  BodyTooLarge,
  bearerToken,
  parseJSONObject,
  readBody,
  sendEmpty,
  sendJSON,
  stringField,
} from './http_util.js';
import { RateLimit } from './rate_limit.js';
import { matchesHash, newDeviceID, newSecret, newUserCode, sha256 } from './secrets.js';
import type { Device, Store } from './store.js';

const maxBody = 64 * 1024;
// Requests arrive a little early or late around the interval; only clearly early polls slow down.
const pollSlackMs = 250;
const reportReasons = new Set(['asked-to-install', 'unknown-account', 'unwanted-access']);

export class AgentAPI {
  private enrollLimit: RateLimit;
  private reportLimit: RateLimit;

  constructor(
    private store: Store,
    private config: Config,
    private front: Front,
    // Told of each computer added, after the fact; what it does cannot fail the enrollment.
    private computerAdded?: (email: string, name: string, at: number) => void,
  ) {
    this.enrollLimit = new RateLimit(config.enrollLimit, config.now);
    this.reportLimit = new RateLimit(config.reportLimit, config.now);
  }

  async handle(req: IncomingMessage, res: ServerResponse, path: string): Promise<void> {
    const method = req.method ?? '';
    const segments = path.split('/').slice(1);
    if (segments[0] !== 'api') return sendJSON(res, 404, { error: 'not_found' });

    let body: Record<string, unknown> | undefined;
    const needsBody = ['POST', 'DELETE'].includes(method);
    if (needsBody) {
      let text: string;
      try {
        text = await readBody(req, maxBody);
      } catch (e) {
        if (e instanceof BodyTooLarge) return sendJSON(res, 413, { error: 'invalid_request' });
        throw e;
      }
      body = text === '' ? {} : parseJSONObject(text);
    }

    const route = segments.slice(1);
    if (route.length === 1 && route[0] === 'enrollment') {
      if (!body) return sendJSON(res, 400, { error: 'invalid_request' });
      if (method === 'POST') return this.start(req, res, body);
      if (method === 'DELETE') return this.forget(res, body);
      return sendJSON(res, 405, { error: 'method_not_allowed' });
    }
    if (route.length === 2 && route[0] === 'enrollment' && route[1] === 'token') {
      if (method !== 'POST') return sendJSON(res, 405, { error: 'method_not_allowed' });
      if (!body) return sendJSON(res, 400, { error: 'invalid_request' });
      return this.poll(req, res, body);
    }
    if (route[0] === 'devices' && (route.length === 2 || route.length === 3)) {
      let id: string;
      try {
        id = decodeURIComponent(route[1]!);
      } catch {
        return sendJSON(res, 404, { error: 'not_found' });
      }
      const action = route[2] ?? '';
      const allowed: Record<string, string> = { '': 'DELETE', credential: 'POST', report: 'POST' };
      if (!(action in allowed)) return sendJSON(res, 404, { error: 'not_found' });
      if (allowed[action] !== method) return sendJSON(res, 405, { error: 'method_not_allowed' });
      const device = await this.authorize(req, id);
      if (!device) return sendJSON(res, 401, { error: 'unauthorized' });
      if (action === 'credential') return this.replaceCredential(res, device);
      if (action === 'report') return this.report(req, res, device, body);
      await this.store.deleteDevice(device.id);
      return sendEmpty(res, 204);
    }
    return sendJSON(res, 404, { error: 'not_found' });
  }

  // The device whose token the request carries, when it matches the identifier in the path.
  private async authorize(req: IncomingMessage, id: string): Promise<Device | undefined> {
    const token = bearerToken(req);
    if (token === '') return undefined;
    const device = await this.store.device(id);
    if (!device || !matchesHash(token, device.tokenHash)) return undefined;
    return device;
  }

  private async start(
    req: IncomingMessage,
    res: ServerResponse,
    body: Record<string, unknown>,
  ): Promise<void> {
    if (!this.enrollLimit.allow(this.front.clientAddress(req))) {
      return sendJSON(res, 429, { error: 'slow_down' });
    }
    const name = stringField(body, 'name').trim();
    if (name === '' || [...name].length > 80)
      return sendJSON(res, 400, { error: 'invalid_request' });
    const platform = stringField(body, 'platform').slice(0, 40);

    const now = this.config.now();
    await this.store.pruneEnrollments(now - 3600_000);
    const deviceCode = newSecret();
    const expiresAt = now + this.config.codeLifetime * 1000;
    for (let i = 0; i < 10; i++) {
      const userCode = newUserCode();
      const added = await this.store.addEnrollment({
        codeHash: sha256(deviceCode),
        userCode,
        name,
        platform,
        expiresAt,
        interval: this.config.pollInterval,
      });
      if (added) {
        return sendJSON(res, 200, {
          device_code: deviceCode,
          user_code: userCode,
          expires_in: this.config.codeLifetime,
          interval: this.config.pollInterval,
        });
      }
    }
    sendJSON(res, 503, { error: 'temporarily_unavailable' });
  }

  private async forget(res: ServerResponse, body: Record<string, unknown>): Promise<void> {
    const code = stringField(body, 'device_code');
    const e = code === '' ? undefined : await this.store.enrollmentByCodeHash(sha256(code));
    if (e) await this.store.deleteEnrollment(e.id);
    sendEmpty(res, 204);
  }

  private async poll(
    req: IncomingMessage,
    res: ServerResponse,
    body: Record<string, unknown>,
  ): Promise<void> {
    const code = stringField(body, 'device_code');
    if (code === '') return sendJSON(res, 400, { error: 'invalid_request' });
    const e = await this.store.enrollmentByCodeHash(sha256(code));
    if (!e) return sendJSON(res, 400, { error: 'invalid_grant' });
    const now = this.config.now();
    if (now >= e.expiresAt) return sendJSON(res, 400, { error: 'expired_token' });
    if (e.state === 'denied') return sendJSON(res, 400, { error: 'access_denied' });
    if (e.state === 'approved' && e.accountID !== null) {
      const account = await this.store.account(e.accountID);
      if (!account) return sendJSON(res, 400, { error: 'invalid_grant' });
      const token = newSecret();
      const device: Device = {
        id: newDeviceID(),
        accountID: account.id,
        name: e.name,
        platform: e.platform,
        tokenHash: sha256(token),
      };
      if (!(await this.store.completeEnrollment(e, device)))
        return sendJSON(res, 400, { error: 'invalid_grant' });
      await this.store.addAudit({
        at: now,
        event: 'computer-added',
        email: account.email,
        address: this.front.clientAddress(req),
        detail: `computer ${device.id} ${JSON.stringify(device.name)}`,
      });
      this.computerAdded?.(account.email, device.name, now);
      return sendJSON(res, 200, {
        deviceID: device.id,
        deviceToken: token,
        accountEmail: account.email,
        newAccount: e.newAccount,
      });
    }
    if (
      e.interval > 0 &&
      e.lastPollAt > 0 &&
      now - e.lastPollAt < e.interval * 1000 - pollSlackMs
    ) {
      // The agent must now wait five seconds longer between polls.
      await this.store.notePoll(e.id, now, e.interval + 5);
      return sendJSON(res, 400, { error: 'slow_down' });
    }
    await this.store.notePoll(e.id, now, e.interval);
    sendJSON(res, 400, { error: 'authorization_pending' });
  }

  private async replaceCredential(res: ServerResponse, device: Device): Promise<void> {
    const token = newSecret();
    await this.store.replaceDeviceToken(device.id, sha256(token));
    sendJSON(res, 200, { deviceToken: token });
  }

  private async report(
    req: IncomingMessage,
    res: ServerResponse,
    device: Device,
    body: Record<string, unknown> | undefined,
  ): Promise<void> {
    if (!this.reportLimit.allow(this.front.clientAddress(req))) {
      return sendJSON(res, 429, { error: 'too_many_requests' });
    }
    const reason = body ? stringField(body, 'reason') : '';
    if (!reportReasons.has(reason)) return sendJSON(res, 400, { error: 'invalid_request' });
    await this.store.reportDevice(device, reason, this.config.now());
    sendEmpty(res, 204);
  }
}
