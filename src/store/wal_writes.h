// The file layer the store's connection opens its database through: a thin layer over
// SQLite's own file system layer that gathers the write-ahead log's writes. SQLite
// writes each page of a commit to the log as two writes (a 24-byte frame header, then
// the page), and a system call each made up much of a commit. The layer keeps writes
// that continue one another in a buffer and hands them to the real file in one write:
// at the end of every commit (once the page of the commit frame, whose header names
// the size of the database, is written), and before anything else is done with the
// log (a read, a sync, a truncation, its size, a write elsewhere, closing it). So
// every frame of a commit is in the file before the commit is published in the shared
// index, which other connections read the log by, and a failed write fails the commit
// as before. Frames still in the buffer when the process dies belong to no commit
// yet; SQLite's recovery ignores them as it ignores a torn write. Every other call,
// and every call on a file other than a log, is passed on unchanged.
//
// SQLite calls the layer with the connection's own locking: each open file is used by
// one connection at a time, and the layer owns the buffer of each log it opened. The
// layer sits over the layer that is SQLite's default when it is first registered.
#pragma once

namespace quorvane::wal_writes {

// Registers the layer, once per process; any thread may call this. Returns the
// layer's name for sqlite3_open_v2, or null when SQLite could not be initialised or
// its default layer is too old to stand under this one; null makes sqlite3_open_v2
// use SQLite's own layer, and the store works as before, only with more writes.
const char* vfs_name();

}  // namespace quorvane::wal_writes
