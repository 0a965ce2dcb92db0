// An account's second factor over the store: setting it up, turning it off, and checking a
// code at sign-in, where a recovery code works too, once.
import type { SecretBox } from './secret_box.js';
import { sha256 } from './secrets.js';
import type { Store } from './store.js';
import {
  checkTotp,
  newRecoveryCodes,
  newTotpSecret,
  normalizeRecoveryCode,
  totpURI,
} from './totp.js';

export type CodeKind = 'code' | 'recovery code';

export class SecondFactors {
  constructor(
    readonly store: Store,
    private readonly box: SecretBox,
    private readonly now: () => number,
    private readonly issuer: string,
  ) {}

  async isOn(accountID: number): Promise<boolean> {
    return (await this.store.secondFactor(accountID)).secret !== null;
  }

  async recoveryCodesLeft(accountID: number): Promise<number> {
    return (await this.store.secondFactor(accountID)).recoveryCodes;
  }

  // Which kind of code it was, once taken; undefined when it is not valid (or used already).
  async check(accountID: number, code: string): Promise<CodeKind | undefined> {
    const f = await this.store.secondFactor(accountID);
    if (f.secret === null) return undefined;
    const secret = this.box.open(f.secret, context(accountID));
    const step = await checkTotp(secret, code, this.now(), f.lastStep);
    if (step !== undefined)
      return (await this.store.takeTotpStep(accountID, step)) ? 'code' : undefined;
    const recovery = normalizeRecoveryCode(code);
    if (recovery !== '' && (await this.store.takeRecoveryCode(accountID, sha256(recovery))))
      return 'recovery code';
    return undefined;
  }

  // A new secret to set up, kept until confirmed; what the authenticator app needs.
  async begin(accountID: number, email: string): Promise<{ secret: string; uri: string }> {
    const secret = newTotpSecret();
    await this.store.setPendingTotp(accountID, this.box.seal(secret, context(accountID)));
    return { secret, uri: totpURI(this.issuer, email, secret) };
  }

  // The secret being set up, if any.
  async pending(
    accountID: number,
    email: string,
  ): Promise<{ secret: string; uri: string } | undefined> {
    const f = await this.store.secondFactor(accountID);
    if (f.pending === null) return undefined;
    const secret = this.box.open(f.pending, context(accountID));
    return { secret, uri: totpURI(this.issuer, email, secret) };
  }

  // Turns it on when code is valid for the secret being set up: the recovery codes, to be
  // shown once; undefined otherwise.
  async confirm(accountID: number, code: string): Promise<string[] | undefined> {
    const f = await this.store.secondFactor(accountID);
    if (f.pending === null) return undefined;
    const step = await checkTotp(this.box.open(f.pending, context(accountID)), code, this.now(), 0);
    if (step === undefined) return undefined;
    const codes = newRecoveryCodes();
    await this.store.enableTotp(
      accountID,
      f.pending,
      step,
      codes.map((c) => sha256(normalizeRecoveryCode(c))),
    );
    return codes;
  }

  // Turns it off with a valid code; false otherwise.
  async turnOff(accountID: number, code: string): Promise<boolean> {
    if ((await this.check(accountID, code)) === undefined) return false;
    await this.store.disableTotp(accountID);
    return true;
  }
}

// What a sealed secret belongs to.
function context(accountID: number): string {
  return `totp:${accountID}`;
}
