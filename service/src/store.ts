// Persistent state in SQLite. Secrets (device codes, device tokens, web sessions) are
// kept only as SHA-256 hashes.
import Database from 'better-sqlite3';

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

const schema = `
CREATE TABLE IF NOT EXISTS accounts (
  id INTEGER PRIMARY KEY, email TEXT NOT NULL UNIQUE, created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS web_sessions (
  token_hash TEXT PRIMARY KEY, account_id INTEGER NOT NULL REFERENCES accounts(id),
  csrf TEXT NOT NULL, new_account INTEGER NOT NULL, created_at INTEGER NOT NULL);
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

export class Store {
  private db: Database.Database;
  // Told whenever a device leaves its account, so its open connection can end.
  onDeviceRemoved: (id: string) => void = () => {};

  constructor(path: string) {
    this.db = new Database(path);
    this.db.pragma('journal_mode = WAL');
    this.db.pragma('foreign_keys = ON');
    this.db.exec(schema);
  }

  close(): void {
    this.db.close();
  }

  // Finds the account of an e-mail address, creating it when it is seen for the first time.
  signIn(email: string, now: number): { account: Account; created: boolean } {
    const found = this.db.prepare('SELECT id, email FROM accounts WHERE email = ?').get(email) as
      | Account
      | undefined;
    if (found) return { account: found, created: false };
    const info = this.db
      .prepare('INSERT INTO accounts (email, created_at) VALUES (?, ?)')
      .run(email, now);
    return { account: { id: Number(info.lastInsertRowid), email }, created: true };
  }

  addWebSession(
    tokenHash: string,
    accountID: number,
    csrf: string,
    newAccount: boolean,
    now: number,
  ): void {
    this.db
      .prepare(
        'INSERT INTO web_sessions (token_hash, account_id, csrf, new_account, created_at) VALUES (?, ?, ?, ?, ?)',
      )
      .run(tokenHash, accountID, csrf, newAccount ? 1 : 0, now);
  }

  webSession(
    tokenHash: string,
  ): { account: Account; csrf: string; newAccount: boolean } | undefined {
    const r = this.db
      .prepare(
        `SELECT a.id AS id, a.email AS email, s.csrf AS csrf, s.new_account AS new_account
         FROM web_sessions s JOIN accounts a ON a.id = s.account_id WHERE s.token_hash = ?`,
      )
      .get(tokenHash) as
      | { id: number; email: string; csrf: string; new_account: number }
      | undefined;
    if (!r) return undefined;
    return { account: { id: r.id, email: r.email }, csrf: r.csrf, newAccount: r.new_account !== 0 };
  }

  deleteWebSession(tokenHash: string): void {
    this.db.prepare('DELETE FROM web_sessions WHERE token_hash = ?').run(tokenHash);
  }

  // False when the user code is already taken (the caller draws another).
  addEnrollment(
    e: Omit<Enrollment, 'id' | 'lastPollAt' | 'state' | 'accountID' | 'newAccount'>,
  ): boolean {
    const info = this.db
      .prepare(
        `INSERT OR IGNORE INTO enrollments (code_hash, user_code, name, platform, expires_at, interval)
         VALUES (?, ?, ?, ?, ?, ?)`,
      )
      .run(e.codeHash, e.userCode, e.name, e.platform, e.expiresAt, e.interval);
    return info.changes === 1;
  }

  enrollmentByCodeHash(codeHash: string): Enrollment | undefined {
    return enrollmentOf(
      this.db.prepare('SELECT * FROM enrollments WHERE code_hash = ?').get(codeHash) as
        | EnrollmentRow
        | undefined,
    );
  }

  enrollmentByUserCode(userCode: string): Enrollment | undefined {
    return enrollmentOf(
      this.db.prepare('SELECT * FROM enrollments WHERE user_code = ?').get(userCode) as
        | EnrollmentRow
        | undefined,
    );
  }

  notePoll(id: number, at: number, interval: number): void {
    this.db
      .prepare('UPDATE enrollments SET last_poll_at = ?, interval = ? WHERE id = ?')
      .run(at, interval, id);
  }

  // Decides a pending enrollment; false when it was no longer pending.
  decideEnrollment(
    id: number,
    state: 'approved' | 'denied',
    accountID: number,
    newAccount: boolean,
  ): boolean {
    const info = this.db
      .prepare(
        `UPDATE enrollments SET state = ?, account_id = ?, new_account = ?
         WHERE id = ? AND state = 'pending'`,
      )
      .run(state, accountID, newAccount ? 1 : 0, id);
    return info.changes === 1;
  }

  deleteEnrollment(id: number): void {
    this.db.prepare('DELETE FROM enrollments WHERE id = ?').run(id);
  }

  // Forgets codes that expired long ago, so that old user codes can be drawn again.
  pruneEnrollments(before: number): void {
    this.db.prepare('DELETE FROM enrollments WHERE expires_at < ?').run(before);
  }

  // Turns an approved enrollment into a device, in one transaction so a code yields one device.
  completeEnrollment(e: Enrollment, device: Device): void {
    this.db.transaction(() => {
      this.db.prepare('DELETE FROM enrollments WHERE id = ?').run(e.id);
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
    })();
  }

  account(id: number): Account | undefined {
    return this.db.prepare('SELECT id, email FROM accounts WHERE id = ?').get(id) as
      | Account
      | undefined;
  }

  device(id: string): Device | undefined {
    return deviceOf(
      this.db.prepare('SELECT * FROM devices WHERE id = ?').get(id) as DeviceRow | undefined,
    );
  }

  devicesOf(accountID: number): Device[] {
    return (
      this.db
        .prepare('SELECT * FROM devices WHERE account_id = ? ORDER BY created_at')
        .all(accountID) as DeviceRow[]
    ).map((r) => deviceOf(r)!);
  }

  replaceDeviceToken(id: string, tokenHash: string): void {
    this.db.prepare('UPDATE devices SET token_hash = ? WHERE id = ?').run(tokenHash, id);
  }

  deleteDevice(id: string): void {
    this.db.prepare('DELETE FROM devices WHERE id = ?').run(id);
    this.onDeviceRemoved(id);
  }

  // Records a report against the device's account and takes the device off it.
  reportDevice(device: Device, reason: string, now: number): void {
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

  reports(): { deviceID: string; accountID: number; reason: string }[] {
    return this.db
      .prepare(
        'SELECT device_id AS deviceID, account_id AS accountID, reason FROM reports ORDER BY id',
      )
      .all() as { deviceID: string; accountID: number; reason: string }[];
  }
}
