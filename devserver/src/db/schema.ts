import type { Db } from './open.ts'
import { migratePeople } from './peopleSchema.ts'

/** Creates the tables the server keeps; safe to run on an existing file. */
export function migrate(db: Db): void {
  db.exec(`
    CREATE TABLE IF NOT EXISTS users (
      id TEXT PRIMARY KEY,
      email TEXT NOT NULL UNIQUE,
      display_name TEXT NOT NULL,
      username TEXT UNIQUE,
      password_hash TEXT,
      password_hint TEXT NOT NULL DEFAULT '',
      totp_secret TEXT,
      totp_pending TEXT,
      totp_last_step INTEGER NOT NULL DEFAULT 0,
      max_devices INTEGER NOT NULL,
      created_at INTEGER NOT NULL
    );
    CREATE TABLE IF NOT EXISTS account_extras (
      user_id TEXT PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
      username_changed_at INTEGER,
      account_ttl_days INTEGER NOT NULL DEFAULT 180,
      contact_token TEXT UNIQUE
    );
    CREATE TABLE IF NOT EXISTS recovery_codes (
      user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
      code_hash TEXT NOT NULL,
      PRIMARY KEY (user_id, code_hash)
    );
    CREATE TABLE IF NOT EXISTS devices (
      id TEXT PRIMARY KEY,
      user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
      name TEXT NOT NULL,
      platform TEXT NOT NULL,
      created_at INTEGER NOT NULL,
      last_seen_at INTEGER NOT NULL,
      revoked_at INTEGER,
      identity_curve25519 TEXT,
      identity_ed25519 TEXT,
      signature TEXT,
      fallback_key TEXT
    );
    CREATE INDEX IF NOT EXISTS devices_user ON devices(user_id);
    CREATE TABLE IF NOT EXISTS tokens (
      hash TEXT PRIMARY KEY,
      kind TEXT NOT NULL,
      device_id TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
      expires_at INTEGER NOT NULL
    );
    CREATE TABLE IF NOT EXISTS challenges (
      challenge TEXT PRIMARY KEY,
      bits INTEGER NOT NULL,
      expires_at INTEGER NOT NULL,
      used INTEGER NOT NULL DEFAULT 0
    );
    CREATE TABLE IF NOT EXISTS email_codes (
      email TEXT NOT NULL,
      purpose TEXT NOT NULL,
      code_hash TEXT NOT NULL,
      expires_at INTEGER NOT NULL,
      tries INTEGER NOT NULL DEFAULT 0,
      PRIMARY KEY (email, purpose)
    );
    CREATE TABLE IF NOT EXISTS tickets (
      hash TEXT PRIMARY KEY,
      email TEXT NOT NULL,
      next TEXT NOT NULL,
      expires_at INTEGER NOT NULL,
      failures INTEGER NOT NULL DEFAULT 0
    );
    CREATE TABLE IF NOT EXISTS one_time_keys (
      device_id TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
      key_id TEXT NOT NULL,
      public_key TEXT NOT NULL,
      signature TEXT NOT NULL,
      PRIMARY KEY (device_id, key_id)
    );
    CREATE TABLE IF NOT EXISTS queue (
      qid INTEGER PRIMARY KEY AUTOINCREMENT,
      device_id TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
      msg_id TEXT NOT NULL,
      from_user TEXT NOT NULL,
      frame TEXT NOT NULL,
      size INTEGER NOT NULL DEFAULT 0
    );
    CREATE INDEX IF NOT EXISTS queue_device ON queue(device_id, qid);
    CREATE TABLE IF NOT EXISTS delivered (
      msg_id TEXT NOT NULL,
      from_user TEXT NOT NULL,
      to_user TEXT NOT NULL,
      PRIMARY KEY (msg_id, from_user, to_user)
    );
    CREATE TABLE IF NOT EXISTS passkeys (
      id TEXT PRIMARY KEY,
      user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
      name TEXT NOT NULL,
      public_key BLOB NOT NULL,
      counter INTEGER NOT NULL,
      transports TEXT NOT NULL,
      synced INTEGER NOT NULL,
      created_at INTEGER NOT NULL,
      last_used_at INTEGER
    );
    CREATE TABLE IF NOT EXISTS profiles (
      user_id TEXT PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
      version INTEGER NOT NULL,
      kid TEXT NOT NULL,
      data TEXT NOT NULL,
      avatar_file_id TEXT
    );
    CREATE TABLE IF NOT EXISTS queue_size (
      device_id TEXT PRIMARY KEY,
      count INTEGER NOT NULL,
      bytes INTEGER NOT NULL
    );
    CREATE TRIGGER IF NOT EXISTS queue_size_add AFTER INSERT ON queue BEGIN
      INSERT INTO queue_size (device_id, count, bytes) VALUES (NEW.device_id, 1, NEW.size)
        ON CONFLICT (device_id) DO UPDATE SET count = count + 1, bytes = bytes + NEW.size;
    END;
    CREATE TRIGGER IF NOT EXISTS queue_size_drop AFTER DELETE ON queue BEGIN
      UPDATE queue_size SET count = count - 1, bytes = bytes - OLD.size WHERE device_id = OLD.device_id;
    END;
    CREATE TABLE IF NOT EXISTS notices (
      id INTEGER PRIMARY KEY AUTOINCREMENT,
      device_id TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
      frame TEXT NOT NULL
    );
    CREATE INDEX IF NOT EXISTS notices_device ON notices(device_id, id);
    CREATE TABLE IF NOT EXISTS server_keys (
      name TEXT PRIMARY KEY,
      key BLOB NOT NULL
    );
    CREATE TABLE IF NOT EXISTS webauthn_states (
      hash TEXT PRIMARY KEY,
      kind TEXT NOT NULL,
      user_id TEXT,
      challenge TEXT NOT NULL,
      expires_at INTEGER NOT NULL
    );
  `)
  migratePeople(db)
  // a state file from before queue entries had their size
  const columns = db.prepare("SELECT name FROM pragma_table_info('queue')").pluck().all() as string[]
  if (!columns.includes('size')) {
    db.exec('ALTER TABLE queue ADD COLUMN size INTEGER NOT NULL DEFAULT 0; UPDATE queue SET size = LENGTH(frame);')
  }
  // the per-device sums are only a cache of the queue: count them afresh
  db.exec(`
    DELETE FROM queue_size;
    INSERT INTO queue_size (device_id, count, bytes)
      SELECT device_id, COUNT(*), COALESCE(SUM(size), 0) FROM queue GROUP BY device_id;
  `)
}
