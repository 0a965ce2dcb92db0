// Passkeys (WebAuthn) over the store: registering one for a signed-in account and signing in
// with one, user verification required. Each ceremony's challenge works once, for a while.
import {
  type AuthenticationResponseJSON,
  type AuthenticatorTransport,
  generateAuthenticationOptions,
  generateRegistrationOptions,
  type RegistrationResponseJSON,
  verifyAuthenticationResponse,
  verifyRegistrationResponse,
} from '@simplewebauthn/server';
import type { Account, Store } from './store.js';

export const challengeLifetimeMs = 5 * 60_000;
const maxChallenges = 10_000;

// Challenges handed out and not yet used, for an account (registering) or for anyone
// (signing in).
export class Challenges {
  private open = new Map<string, { accountID: number | undefined; expiresAt: number }>();

  constructor(private readonly now: () => number) {}

  issue(challenge: string, accountID: number | undefined): void {
    const t = this.now();
    if (this.open.size >= maxChallenges) {
      for (const [c, e] of this.open) if (e.expiresAt <= t) this.open.delete(c);
      // Still full: the oldest go first.
      for (const c of this.open.keys()) {
        if (this.open.size < maxChallenges) break;
        this.open.delete(c);
      }
    }
    this.open.set(challenge, { accountID, expiresAt: t + challengeLifetimeMs });
  }

  // True once for a challenge issued to accountID that has not expired; it is gone after.
  take(challenge: string, accountID: number | undefined): boolean {
    const e = this.open.get(challenge);
    if (!e) return false;
    this.open.delete(challenge);
    return e.accountID === accountID && this.now() < e.expiresAt;
  }
}

export class Passkeys {
  private readonly challenges: Challenges;
  private readonly rpID: string;

  constructor(
    readonly store: Store,
    private readonly now: () => number,
    private readonly origin: string, // https://HOST[:PORT]; the relying party is HOST
    private readonly rpName: string,
  ) {
    this.challenges = new Challenges(now);
    this.rpID = new URL(origin).hostname;
  }

  async registrationOptions(account: Account): Promise<unknown> {
    const options = await generateRegistrationOptions({
      rpName: this.rpName,
      rpID: this.rpID,
      userName: account.email,
      userID: new TextEncoder().encode(`account ${account.id}`),
      attestationType: 'none',
      excludeCredentials: (await this.store.passkeysOf(account.id)).map((p) => ({
        id: p.id,
        transports: p.transports,
      })),
      authenticatorSelection: { residentKey: 'required', userVerification: 'required' },
    });
    this.challenges.issue(options.challenge, account.id);
    return options;
  }

  // Keeps the passkey the browser made; false when its answer does not hold.
  async register(account: Account, response: unknown): Promise<boolean> {
    const verified = await verifyRegistrationResponse({
      response: response as RegistrationResponseJSON,
      expectedChallenge: (c) => this.challenges.take(c, account.id),
      expectedOrigin: this.origin,
      expectedRPID: this.rpID,
      requireUserVerification: true,
    }).catch(() => undefined);
    if (!verified?.verified) return false;
    const { credential } = verified.registrationInfo;
    if (await this.store.passkey(credential.id)) return false;
    await this.store.addPasskey({
      id: credential.id,
      accountID: account.id,
      publicKey: credential.publicKey,
      counter: credential.counter,
      transports: credential.transports ?? [],
      createdAt: this.now(),
    });
    return true;
  }

  async signInOptions(): Promise<unknown> {
    const options = await generateAuthenticationOptions({
      rpID: this.rpID,
      userVerification: 'required',
    });
    this.challenges.issue(options.challenge, undefined);
    return options;
  }

  // The account whose passkey answered; undefined when the answer does not hold.
  async signIn(response: unknown): Promise<number | undefined> {
    const answer = response as AuthenticationResponseJSON;
    const passkey =
      typeof answer?.id === 'string' ? await this.store.passkey(answer.id) : undefined;
    if (!passkey) return undefined;
    const verified = await verifyAuthenticationResponse({
      response: answer,
      expectedChallenge: (c) => this.challenges.take(c, undefined),
      expectedOrigin: this.origin,
      expectedRPID: this.rpID,
      credential: {
        id: passkey.id,
        publicKey: new Uint8Array(passkey.publicKey),
        counter: passkey.counter,
        transports: passkey.transports as AuthenticatorTransport[],
      },
      requireUserVerification: true,
    }).catch(() => undefined);
    if (!verified?.verified) return undefined;
    await this.store.setPasskeyCounter(passkey.id, verified.authenticationInfo.newCounter);
    return passkey.accountID;
  }
}
