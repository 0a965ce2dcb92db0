// The service's persistent state, behind one interface so that another database can stand in
// for the embedded one. Secrets (device codes, device tokens, web sessions) are kept only as
// SHA-256 hashes.

export interface Account {
  id: number;
  email: string;
}

export interface Enrollment {
  id: number;
  codeHash: string;
  userCode: string;
  name: string;
  platform: string;
  expiresAt: number;
  interval: number;
  lastPollAt: number;
  state: 'pending' | 'approved' | 'denied';
  accountID: number | null;
  newAccount: boolean;
}

export interface Device {
  id: string;
  accountID: number;
  name: string;
  platform: string;
  tokenHash: string;
}

export interface WebSession {
  account: Account;
  csrf: string;
  newAccount: boolean;
}

// How long a browser stays signed in, in milliseconds: unused, and at most. 0: no end.
export interface SessionLifetimes {
  idleMs: number;
  absoluteMs: number;
}

export interface Report {
  deviceID: string;
  accountID: number;
  reason: string;
}

// An account as its owner lists them.
export interface AccountInfo {
  email: string;
  createdAt: number;
  hasPassword: boolean;
  devices: number;
}

export interface SecondFactor {
  secret: string | null; // sealed; null while it is off
  pending: string | null; // sealed; the secret being set up
  lastStep: number;
  recoveryCodes: number;
}

// A passkey: the public key of a credential an authenticator keeps for the account.
export interface Passkey {
  id: string;
  accountID: number;
  publicKey: Uint8Array;
  counter: number;
  transports: string[];
  createdAt: number;
}

// One line of the audit log: who did what from where.
export interface AuditEntry {
  at: number;
  event: string; // "sign-in", "sign-in-failed", "computer-added", "session-start", ...
  email: string;
  address: string;
  detail: string;
}

export interface Store {
  // Told whenever a device leaves its account, so its open connection can end.
  onDeviceRemoved: (id: string) => void;
  close(): Promise<void>;

  // Finds the account of an e-mail address, creating it when it is seen for the first time.
  signIn(email: string, now: number): Promise<{ account: Account; created: boolean }>;
  account(id: number): Promise<Account | undefined>;

  addWebSession(
    tokenHash: string,
    accountID: number,
    csrf: string,
    newAccount: boolean,
    now: number,
    lifetimes: SessionLifetimes, // sessions over theirs go, so that abandoned ones do not pile up
  ): Promise<void>;
  // The session, kept alive by this use; undefined when unknown or over one of its lifetimes
  // (and then it is gone). With use false it is only looked at, as the relay does to check an
  // open socket's session: that is no use of the browser's.
  webSession(
    tokenHash: string,
    now: number,
    lifetimes: SessionLifetimes,
    use?: boolean,
  ): Promise<WebSession | undefined>;
  deleteWebSession(tokenHash: string): Promise<void>;

  // False when the user code is already taken (the caller draws another).
  addEnrollment(
    e: Omit<Enrollment, 'id' | 'lastPollAt' | 'state' | 'accountID' | 'newAccount'>,
  ): Promise<boolean>;
  enrollmentByCodeHash(codeHash: string): Promise<Enrollment | undefined>;
  enrollmentByUserCode(userCode: string): Promise<Enrollment | undefined>;
  notePoll(id: number, at: number, interval: number): Promise<void>;
  // Decides a pending enrollment; false when it was no longer pending.
  decideEnrollment(
    id: number,
    state: 'approved' | 'denied',
    accountID: number,
    newAccount: boolean,
  ): Promise<boolean>;
  deleteEnrollment(id: number): Promise<void>;
  // Forgets codes that expired long ago, so that old user codes can be drawn again.
  pruneEnrollments(before: number): Promise<void>;
  // Turns an approved enrollment into a device, at once, so that a code yields one device
  // even when polls overlap; false when another poll took it first.
  completeEnrollment(e: Enrollment, device: Device): Promise<boolean>;

  device(id: string): Promise<Device | undefined>;
  devicesOf(accountID: number): Promise<Device[]>;
  replaceDeviceToken(id: string, tokenHash: string): Promise<void>;
  deleteDevice(id: string): Promise<void>;
  // Records a report against the device's account and takes the device off it.
  reportDevice(device: Device, reason: string, now: number): Promise<void>;
  reports(): Promise<Report[]>;

  // Accounts of a server whose owner adds them (sign-up is closed there).
  // Undefined when the address has an account already.
  addAccount(email: string, now: number): Promise<Account | undefined>;
  accountByEmail(
    email: string,
  ): Promise<{ account: Account; passwordHash: string | null } | undefined>;
  accounts(): Promise<AccountInfo[]>;
  // Takes the account, its computers and its browsers' sessions away.
  removeAccount(id: number): Promise<void>;
  // A new link to set the password; earlier links end. With reset the password and every
  // signed-in browser of the account end too.
  addPasswordLink(
    accountID: number,
    tokenHash: string,
    expiresAt: number,
    reset: boolean,
  ): Promise<void>;
  passwordLink(tokenHash: string, now: number): Promise<Account | undefined>;
  // Sets the password through a valid link, which ends with it; undefined for a link that is not valid.
  usePasswordLink(
    tokenHash: string,
    passwordHash: string,
    now: number,
  ): Promise<Account | undefined>;

  // The second factor of an account: its sealed secret once turned on, the one being set up,
  // the last code step taken and how many recovery codes are left.
  secondFactor(accountID: number): Promise<SecondFactor>;
  setPendingTotp(accountID: number, sealedSecret: string | null): Promise<void>;
  // Turns it on with the set-up secret, its first code's step and new recovery codes (hashed).
  enableTotp(
    accountID: number,
    sealedSecret: string,
    step: number,
    recoveryHashes: string[],
  ): Promise<void>;
  disableTotp(accountID: number): Promise<void>;
  // Takes a code's step when it is newer than the last one taken; false when another request
  // took it or a newer one first.
  takeTotpStep(accountID: number, step: number): Promise<boolean>;
  // Takes a recovery code away; false when it was not (or no longer) there.
  takeRecoveryCode(accountID: number, codeHash: string): Promise<boolean>;

  // Passkeys, by their credential's identifier (base64url).
  addPasskey(p: Passkey): Promise<void>;
  passkey(id: string): Promise<Passkey | undefined>;
  passkeysOf(accountID: number): Promise<Passkey[]>;
  setPasskeyCounter(id: string, counter: number): Promise<void>;
  // False when the account has no such passkey.
  deletePasskey(accountID: number, id: string): Promise<boolean>;

  addAudit(e: AuditEntry): Promise<void>;
  audit(): Promise<AuditEntry[]>;
}
