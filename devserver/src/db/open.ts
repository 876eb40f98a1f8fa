import Database from 'better-sqlite3'

export type Db = Database.Database

/** Opens the server's state: a file, or memory when no path is given (tests). */
export function openDb(path = ':memory:'): Db {
  const db = new Database(path)
  db.pragma('journal_mode = WAL')
  db.pragma('foreign_keys = ON')
  return db
}
