// The store in an embedded SQLite file, the default.
import Database from 'better-sqlite3';
import type {
  Account,
  AccountInfo,
  AuditEntry,
  Device,
  Enrollment,
  Passkey,
  Report,
  SecondFactor,
  SessionLifetimes,
  Store,
  WebSession,
} from './store.js';

const schema = `
CREATE TABLE IF NOT EXISTS accounts (
  id INTEGER PRIMARY KEY, email TEXT NOT NULL UNIQUE, created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS web_sessions (
  token_hash TEXT PRIMARY KEY, account_id INTEGER NOT NULL REFERENCES accounts(id),
  csrf TEXT NOT NULL, new_account INTEGER NOT NULL, created_at INTEGER NOT NULL,
  last_seen_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS enrollments (
  id INTEGER PRIMARY KEY, code_hash TEXT NOT NULL UNIQUE, user_code TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL, platform TEXT NOT NULL, expires_at INTEGER NOT NULL,
  interval INTEGER NOT NULL, last_poll_at INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL DEFAULT 'pending', account_id INTEGER REFERENCES accounts(id),
  new_account INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS devices (
  id TEXT PRIMARY KEY, account_id INTEGER NOT NULL REFERENCES accounts(id),
  name TEXT NOT NULL, platform TEXT NOT NULL, token_hash TEXT NOT NULL,
  created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS password_links (
  token_hash TEXT PRIMARY KEY, account_id INTEGER NOT NULL REFERENCES accounts(id),
  expires_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS recovery_codes (
  account_id INTEGER NOT NULL REFERENCES accounts(id), code_hash TEXT NOT NULL,
  PRIMARY KEY (account_id, code_hash));
CREATE TABLE IF NOT EXISTS passkeys (
  id TEXT PRIMARY KEY, account_id INTEGER NOT NULL REFERENCES accounts(id),
  public_key BLOB NOT NULL, counter INTEGER NOT NULL, transports TEXT NOT NULL,
  created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS audit (
  id INTEGER PRIMARY KEY, at INTEGER NOT NULL, event TEXT NOT NULL, email TEXT NOT NULL,
  address TEXT NOT NULL, detail TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS reports (
  id INTEGER PRIMARY KEY, device_id TEXT NOT NULL, account_id INTEGER NOT NULL,
  reason TEXT NOT NULL, created_at INTEGER NOT NULL);
`;

interface EnrollmentRow {
  id: number;
  code_hash: string;
  user_code: string;
  name: string;
  platform: string;
  expires_at: number;
  interval: number;
  last_poll_at: number;
  state: 'pending' | 'approved' | 'denied';
  account_id: number | null;
  new_account: number;
}

function enrollmentOf(r: EnrollmentRow | undefined): Enrollment | undefined {
  if (!r) return undefined;
  return {
    id: r.id,
    codeHash: r.code_hash,
    userCode: r.user_code,
    name: r.name,
    platform: r.platform,
    expiresAt: r.expires_at,
    interval: r.interval,
    lastPollAt: r.last_poll_at,
    state: r.state,
    accountID: r.account_id,
    newAccount: r.new_account !== 0,
  };
}

interface DeviceRow {
  id: string;
  account_id: number;
  name: string;
  platform: string;
  token_hash: string;
}

function deviceOf(r: DeviceRow | undefined): Device | undefined {
  if (!r) return undefined;
  return {
    id: r.id,
    accountID: r.account_id,
    name: r.name,
    platform: r.platform,
    tokenHash: r.token_hash,
  };
}

interface PasskeyRow {
  id: string;
  account_id: number;
  public_key: Buffer;
  counter: number;
  transports: string;
  created_at: number;
}

function passkeyOf(r: PasskeyRow | undefined): Passkey | undefined {
  if (!r) return undefined;
  return {
    id: r.id,
    accountID: r.account_id,
    publicKey: new Uint8Array(r.public_key),
    counter: r.counter,
    transports: r.transports === '' ? [] : r.transports.split(' '),
    createdAt: r.created_at,
  };
}

export class SqliteStore implements Store {
  private db: Database.Database;
  onDeviceRemoved: (id: string) => void = () => {};

  constructor(path: string) {
    this.db = new Database(path);
    this.db.pragma('journal_mode = WAL');
    this.db.pragma('foreign_keys = ON');
    this.db.exec(schema);
    // Files from before passwords and sessions that end lack these columns.
    this.addColumn('accounts', 'password_hash', 'TEXT');
    this.addColumn('accounts', 'totp_secret', 'TEXT');
    this.addColumn('accounts', 'totp_pending', 'TEXT');
    this.addColumn('accounts', 'totp_last_step', 'INTEGER NOT NULL DEFAULT 0');
    if (this.addColumn('web_sessions', 'last_seen_at', 'INTEGER NOT NULL DEFAULT 0'))
      this.db.exec('UPDATE web_sessions SET last_seen_at = created_at');
  }

  // Adds a column a file made by an older version lacks; true when it was missing.
  private addColumn(table: string, column: string, declaration: string): boolean {
    const columns = this.db.prepare(`PRAGMA table_info(${table})`).all() as { name: string }[];
    if (columns.some((c) => c.name === column)) return false;
    this.db.exec(`ALTER TABLE ${table} ADD COLUMN ${column} ${declaration}`);
    return true;
  }

  async close(): Promise<void> {
    this.db.close();
  }

  // Finds the account of an e-mail address, creating it when it is seen for the first time.
  async signIn(email: string, now: number): Promise<{ account: Account; created: boolean }> {
    const found = this.db.prepare('SELECT id, email FROM accounts WHERE email = ?').get(email) as
      | Account
      | undefined;
    if (found) return { account: found, created: false };
    const info = this.db
      .prepare('INSERT INTO accounts (email, created_at) VALUES (?, ?)')
      .run(email, now);
    return { account: { id: Number(info.lastInsertRowid), email }, created: true };
  }

  async addWebSession(
    tokenHash: string,
    accountID: number,
    csrf: string,
    newAccount: boolean,
    now: number,
    lifetimes: SessionLifetimes,
  ): Promise<void> {
    const { idleMs, absoluteMs } = lifetimes;
    this.db
      .prepare(
        `DELETE FROM web_sessions WHERE (? > 0 AND created_at <= ?) OR (? > 0 AND last_seen_at <= ?)`,
      )
      .run(absoluteMs, now - absoluteMs, idleMs, now - idleMs);
    this.db
      .prepare(
        `INSERT INTO web_sessions (token_hash, account_id, csrf, new_account, created_at, last_seen_at)
         VALUES (?, ?, ?, ?, ?, ?)`,
      )
      .run(tokenHash, accountID, csrf, newAccount ? 1 : 0, now, now);
  }

  async webSession(
    tokenHash: string,
    now: number,
    lifetimes: SessionLifetimes,
    use = true,
  ): Promise<WebSession | undefined> {
    const r = this.db
      .prepare(
        `SELECT a.id AS id, a.email AS email, s.csrf AS csrf, s.new_account AS new_account,
           s.created_at AS created_at, s.last_seen_at AS last_seen_at
         FROM web_sessions s JOIN accounts a ON a.id = s.account_id WHERE s.token_hash = ?`,
      )
      .get(tokenHash) as
      | {
          id: number;
          email: string;
          csrf: string;
          new_account: number;
          created_at: number;
          last_seen_at: number;
        }
      | undefined;
    if (!r) return undefined;
    const over = (since: number, ms: number) => ms > 0 && now - since >= ms;
    if (over(r.created_at, lifetimes.absoluteMs) || over(r.last_seen_at, lifetimes.idleMs)) {
      this.db.prepare('DELETE FROM web_sessions WHERE token_hash = ?').run(tokenHash);
      return undefined;
    }
    if (use)
      this.db
        .prepare('UPDATE web_sessions SET last_seen_at = ? WHERE token_hash = ?')
        .run(now, tokenHash);
    return { account: { id: r.id, email: r.email }, csrf: r.csrf, newAccount: r.new_account !== 0 };
  }

  async deleteWebSession(tokenHash: string): Promise<void> {
    this.db.prepare('DELETE FROM web_sessions WHERE token_hash = ?').run(tokenHash);
  }

  // False when the user code is already taken (the caller draws another).
  async addEnrollment(
    e: Omit<Enrollment, 'id' | 'lastPollAt' | 'state' | 'accountID' | 'newAccount'>,
  ): Promise<boolean> {
    const info = this.db
      .prepare(
        `INSERT OR IGNORE INTO enrollments (code_hash, user_code, name, platform, expires_at, interval)
         VALUES (?, ?, ?, ?, ?, ?)`,
      )
      .run(e.codeHash, e.userCode, e.name, e.platform, e.expiresAt, e.interval);
    return info.changes === 1;
  }

  async enrollmentByCodeHash(codeHash: string): Promise<Enrollment | undefined> {
    return enrollmentOf(
      this.db.prepare('SELECT * FROM enrollments WHERE code_hash = ?').get(codeHash) as
        | EnrollmentRow
        | undefined,
    );
  }

  async enrollmentByUserCode(userCode: string): Promise<Enrollment | undefined> {
    return enrollmentOf(
      this.db.prepare('SELECT * FROM enrollments WHERE user_code = ?').get(userCode) as
        | EnrollmentRow
        | undefined,
    );
  }

  async notePoll(id: number, at: number, interval: number): Promise<void> {
    this.db
      .prepare('UPDATE enrollments SET last_poll_at = ?, interval = ? WHERE id = ?')
      .run(at, interval, id);
  }

  // Decides a pending enrollment; false when it was no longer pending.
  async decideEnrollment(
    id: number,
    state: 'approved' | 'denied',
    accountID: number,
    newAccount: boolean,
  ): Promise<boolean> {
    const info = this.db
      .prepare(
        `UPDATE enrollments SET state = ?, account_id = ?, new_account = ?
         WHERE id = ? AND state = 'pending'`,
      )
      .run(state, accountID, newAccount ? 1 : 0, id);
    return info.changes === 1;
  }

  async deleteEnrollment(id: number): Promise<void> {
    this.db.prepare('DELETE FROM enrollments WHERE id = ?').run(id);
  }

  // Forgets codes that expired long ago, so that old user codes can be drawn again.
  async pruneEnrollments(before: number): Promise<void> {
    this.db.prepare('DELETE FROM enrollments WHERE expires_at < ?').run(before);
  }

  // Turns an approved enrollment into a device, in one transaction so a code yields one device.
  async completeEnrollment(e: Enrollment, device: Device): Promise<boolean> {
    return this.db.transaction(() => {
      if (
        this.db.prepare("DELETE FROM enrollments WHERE id = ? AND state = 'approved'").run(e.id)
          .changes !== 1
      )
        return false;
      this.db
        .prepare(
          'INSERT INTO devices (id, account_id, name, platform, token_hash, created_at) VALUES (?, ?, ?, ?, ?, ?)',
        )
        .run(
          device.id,
          device.accountID,
          device.name,
          device.platform,
          device.tokenHash,
          Date.now(),
        );
      return true;
    })();
  }

  async account(id: number): Promise<Account | undefined> {
    return this.db.prepare('SELECT id, email FROM accounts WHERE id = ?').get(id) as
      | Account
      | undefined;
  }

  async device(id: string): Promise<Device | undefined> {
    return deviceOf(
      this.db.prepare('SELECT * FROM devices WHERE id = ?').get(id) as DeviceRow | undefined,
    );
  }

  async devicesOf(accountID: number): Promise<Device[]> {
    return (
      this.db
        .prepare('SELECT * FROM devices WHERE account_id = ? ORDER BY created_at')
        .all(accountID) as DeviceRow[]
    ).map((r) => deviceOf(r)!);
  }

  async replaceDeviceToken(id: string, tokenHash: string): Promise<void> {
    this.db.prepare('UPDATE devices SET token_hash = ? WHERE id = ?').run(tokenHash, id);
  }

  async deleteDevice(id: string): Promise<void> {
    this.db.prepare('DELETE FROM devices WHERE id = ?').run(id);
    this.onDeviceRemoved(id);
  }

  // Records a report against the device's account and takes the device off it.
  async reportDevice(device: Device, reason: string, now: number): Promise<void> {
    this.db.transaction(() => {
      this.db
        .prepare(
          'INSERT INTO reports (device_id, account_id, reason, created_at) VALUES (?, ?, ?, ?)',
        )
        .run(device.id, device.accountID, reason, now);
      this.db.prepare('DELETE FROM devices WHERE id = ?').run(device.id);
    })();
    this.onDeviceRemoved(device.id);
  }

  async reports(): Promise<Report[]> {
    return this.db
      .prepare(
        'SELECT device_id AS deviceID, account_id AS accountID, reason FROM reports ORDER BY id',
      )
      .all() as { deviceID: string; accountID: number; reason: string }[];
  }

  async addAccount(email: string, now: number): Promise<Account | undefined> {
    const info = this.db
      .prepare('INSERT OR IGNORE INTO accounts (email, created_at) VALUES (?, ?)')
      .run(email, now);
    return info.changes === 1 ? { id: Number(info.lastInsertRowid), email } : undefined;
  }

  async accountByEmail(
    email: string,
  ): Promise<{ account: Account; passwordHash: string | null } | undefined> {
    const r = this.db
      .prepare('SELECT id, email, password_hash FROM accounts WHERE email = ?')
      .get(email) as { id: number; email: string; password_hash: string | null } | undefined;
    return r && { account: { id: r.id, email: r.email }, passwordHash: r.password_hash };
  }

  async accounts(): Promise<AccountInfo[]> {
    const rows = this.db
      .prepare(
        `SELECT a.email AS email, a.created_at AS createdAt, a.password_hash IS NOT NULL AS hasPassword,
           (SELECT COUNT(*) FROM devices d WHERE d.account_id = a.id) AS devices
         FROM accounts a ORDER BY a.email`,
      )
      .all() as { email: string; createdAt: number; hasPassword: number; devices: number }[];
    return rows.map((r) => ({ ...r, hasPassword: r.hasPassword !== 0 }));
  }

  async removeAccount(id: number): Promise<void> {
    const devices = this.db.prepare('SELECT id FROM devices WHERE account_id = ?').all(id) as {
      id: string;
    }[];
    this.db.transaction(() => {
      for (const table of [
        'web_sessions',
        'password_links',
        'enrollments',
        'devices',
        'recovery_codes',
        'passkeys',
      ]) {
        this.db.prepare(`DELETE FROM ${table} WHERE account_id = ?`).run(id);
      }
      this.db.prepare('DELETE FROM accounts WHERE id = ?').run(id);
    })();
    for (const d of devices) this.onDeviceRemoved(d.id);
  }

  async addPasswordLink(
    accountID: number,
    tokenHash: string,
    expiresAt: number,
    reset: boolean,
  ): Promise<void> {
    this.db.transaction(() => {
      this.db.prepare('DELETE FROM password_links WHERE account_id = ?').run(accountID);
      this.db
        .prepare('INSERT INTO password_links (token_hash, account_id, expires_at) VALUES (?, ?, ?)')
        .run(tokenHash, accountID, expiresAt);
      if (reset) this.endPassword(accountID);
    })();
  }

  async passwordLink(tokenHash: string, now: number): Promise<Account | undefined> {
    return this.linkAccount(tokenHash, now);
  }

  async usePasswordLink(
    tokenHash: string,
    passwordHash: string,
    now: number,
  ): Promise<Account | undefined> {
    return this.db.transaction(() => {
      const account = this.linkAccount(tokenHash, now);
      if (!account) return undefined;
      this.db.prepare('DELETE FROM password_links WHERE account_id = ?').run(account.id);
      this.endPassword(account.id);
      this.db
        .prepare('UPDATE accounts SET password_hash = ? WHERE id = ?')
        .run(passwordHash, account.id);
      return account;
    })();
  }

  async secondFactor(accountID: number): Promise<SecondFactor> {
    const r = this.db
      .prepare(
        `SELECT totp_secret AS secret, totp_pending AS pending, totp_last_step AS lastStep,
           (SELECT COUNT(*) FROM recovery_codes WHERE account_id = ?) AS recoveryCodes
         FROM accounts WHERE id = ?`,
      )
      .get(accountID, accountID) as SecondFactor | undefined;
    return r ?? { secret: null, pending: null, lastStep: 0, recoveryCodes: 0 };
  }

  async setPendingTotp(accountID: number, sealedSecret: string | null): Promise<void> {
    this.db
      .prepare('UPDATE accounts SET totp_pending = ? WHERE id = ?')
      .run(sealedSecret, accountID);
  }

  async enableTotp(
    accountID: number,
    sealedSecret: string,
    step: number,
    recoveryHashes: string[],
  ): Promise<void> {
    this.db.transaction(() => {
      this.db
        .prepare(
          'UPDATE accounts SET totp_secret = ?, totp_pending = NULL, totp_last_step = ? WHERE id = ?',
        )
        .run(sealedSecret, step, accountID);
      this.db.prepare('DELETE FROM recovery_codes WHERE account_id = ?').run(accountID);
      const add = this.db.prepare(
        'INSERT INTO recovery_codes (account_id, code_hash) VALUES (?, ?)',
      );
      for (const h of recoveryHashes) add.run(accountID, h);
    })();
  }

  async disableTotp(accountID: number): Promise<void> {
    this.db.transaction(() => {
      this.db
        .prepare(
          'UPDATE accounts SET totp_secret = NULL, totp_pending = NULL, totp_last_step = 0 WHERE id = ?',
        )
        .run(accountID);
      this.db.prepare('DELETE FROM recovery_codes WHERE account_id = ?').run(accountID);
    })();
  }

  async takeTotpStep(accountID: number, step: number): Promise<boolean> {
    return (
      this.db
        .prepare('UPDATE accounts SET totp_last_step = ? WHERE id = ? AND totp_last_step < ?')
        .run(step, accountID, step).changes === 1
    );
  }

  async takeRecoveryCode(accountID: number, codeHash: string): Promise<boolean> {
    return (
      this.db
        .prepare('DELETE FROM recovery_codes WHERE account_id = ? AND code_hash = ?')
        .run(accountID, codeHash).changes === 1
    );
  }

  async addPasskey(p: Passkey): Promise<void> {
    this.db
      .prepare(
        `INSERT INTO passkeys (id, account_id, public_key, counter, transports, created_at)
         VALUES (?, ?, ?, ?, ?, ?)`,
      )
      .run(
        p.id,
        p.accountID,
        Buffer.from(p.publicKey),
        p.counter,
        p.transports.join(' '),
        p.createdAt,
      );
  }

  async passkey(id: string): Promise<Passkey | undefined> {
    return passkeyOf(
      this.db.prepare('SELECT * FROM passkeys WHERE id = ?').get(id) as PasskeyRow | undefined,
    );
  }

  async passkeysOf(accountID: number): Promise<Passkey[]> {
    return (
      this.db
        .prepare('SELECT * FROM passkeys WHERE account_id = ? ORDER BY created_at')
        .all(accountID) as PasskeyRow[]
    ).map((r) => passkeyOf(r)!);
  }

  async setPasskeyCounter(id: string, counter: number): Promise<void> {
    this.db.prepare('UPDATE passkeys SET counter = ? WHERE id = ?').run(counter, id);
  }

  async deletePasskey(accountID: number, id: string): Promise<boolean> {
    return (
      this.db.prepare('DELETE FROM passkeys WHERE account_id = ? AND id = ?').run(accountID, id)
        .changes === 1
    );
  }

  async addAudit(e: AuditEntry): Promise<void> {
    this.db
      .prepare('INSERT INTO audit (at, event, email, address, detail) VALUES (?, ?, ?, ?, ?)')
      .run(e.at, e.event, e.email, e.address, e.detail);
  }

  async audit(): Promise<AuditEntry[]> {
    return this.db
      .prepare('SELECT at, event, email, address, detail FROM audit ORDER BY id')
      .all() as AuditEntry[];
  }

  private linkAccount(tokenHash: string, now: number): Account | undefined {
    return this.db
      .prepare(
        `SELECT a.id AS id, a.email AS email FROM password_links l JOIN accounts a ON a.id = l.account_id
         WHERE l.token_hash = ? AND l.expires_at > ?`,
      )
      .get(tokenHash, now) as Account | undefined;
  }

  // The old password stops working, and so does every browser signed in with it.
  private endPassword(accountID: number): void {
    this.db.prepare('UPDATE accounts SET password_hash = NULL WHERE id = ?').run(accountID);
    this.db.prepare('DELETE FROM web_sessions WHERE account_id = ?').run(accountID);
  }
}
