/*
 * Registers a second SQLite file layer whose calls end in the layer that was the default before
 * it. SQLite allocates one block for each open file; x_open builds a File at its front and lets
 * the real layer open its own object behind that. From then on SQLite calls through kMethods,
 * where writes to a log may wait in the File's buffer and calls that depend on the file's contents
 * flush it first. A database's File and its log's File point at each other, so that a call on one
 * can reach the other. vfs_name must have run first, since it sets the real_vfs used by x_open and
 * its neighbours.
 */
#include "store/wal_writes.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include <sqlite3.h>

namespace quorvane::wal_writes {

namespace {

constexpr char kVfsName[] = "quorvane-wal-writes";
// Bytes gathered before they are written even within a commit: below the 128 KiB
// that SQLite's own layer writes in one call at most.
constexpr std::size_t kBufferBytes = 120 * 1024;
// x_write tells a frame header from a page by this size alone, which works because SQLite's
// smallest page is 512 bytes and the log's own file header is 32.
constexpr int kFrameHeaderBytes = 24;

sqlite3_vfs* real_vfs = nullptr;

struct File {
  sqlite3_file base;             // first, so SQLite's pointer is this File's
  sqlite3_file* real = nullptr;  // the real file, in the same allocation after this one
  bool is_log = false;
  File* log = nullptr;       // for a database file: its write-ahead log while open
  File* database = nullptr;  // for a log: its database file
  // Allocated at the first buffered write, so files other than logs never have one.
  std::unique_ptr<char[]> buffer;
  std::size_t length = 0;      // bytes in the buffer
  sqlite3_int64 offset = 0;    // where the buffer's first byte belongs in the file
  bool commit_header = false;  // the last write was the header of a commit frame

  // An empty buffer counts as success, so callers flush without checking first. The commit_header
  // flag is left alone: if a commit frame's header is flushed early to make room, the page that
  // follows must still end the commit.
  int flush() {
    if (length == 0) return SQLITE_OK;
    const int rc = real->pMethods->xWrite(real, buffer.get(), static_cast<int>(length), offset);
    length = 0;  // on failure the frames are dropped with their commit, which fails
    return rc;
  }
};

File* as_file(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
sqlite3_file* real_of(sqlite3_file* f) { return as_file(f)->real; }

// The real file is closed even when the flush fails, so its handle is not leaked. If both fail,
// the close error is the one returned.
int x_close(sqlite3_file* f) {
  File* file = as_file(f);
  const int flushed = file->flush();
  // Whichever of the pair closes first clears the other's pointer, which would otherwise lead to a
  // destroyed File.
  if (file->is_log && file->database != nullptr) file->database->log = nullptr;
  if (!file->is_log && file->log != nullptr) file->log->database = nullptr;
  const int rc = file->real->pMethods->xClose(file->real);
  // The memory belongs to SQLite, so only the destructor runs, which frees the buffer.
  file->~File();
  return rc != SQLITE_OK ? rc : flushed;
}

int x_read(sqlite3_file* f, void* out, int amount, sqlite3_int64 at) {
  if (const int rc = as_file(f)->flush(); rc != SQLITE_OK) return rc;
  return real_of(f)->pMethods->xRead(real_of(f), out, amount, at);
}

// Log writes are appended while each starts where the buffer ends. With 4096-byte pages a frame
// takes 4120 bytes, so 29 frames fill 119480 of the 122880 bytes. The next header still fits,
// making 119504, but its page does not: the buffer is flushed and the page starts a new one.
int x_write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 at) {
  File* file = as_file(f);
  if (!file->is_log) return file->real->pMethods->xWrite(file->real, data, amount, at);
  const auto bytes = static_cast<std::size_t>(amount);
  const bool continues = file->length > 0 && at == file->offset + static_cast<sqlite3_int64>(file->length);
  if (!continues || file->length + bytes > kBufferBytes) {
    if (const int rc = file->flush(); rc != SQLITE_OK) return rc;
  }
  // A write larger than the whole buffer has just forced a flush above, so passing it straight on
  // keeps the order of writes.
  if (bytes > kBufferBytes) return file->real->pMethods->xWrite(file->real, data, amount, at);
  if (!file->buffer) file->buffer = std::make_unique<char[]>(kBufferBytes);
  if (file->length == 0) file->offset = at;
  std::memcpy(file->buffer.get() + file->length, data, bytes);
  file->length += bytes;
  // The flag still describes the previous write here, because it is set further down. Testing it
  // after that assignment would flush the header without its page.
  if (file->commit_header) {
    // The page of the commit frame: the commit's frames go to the file now.
    file->commit_header = false;
    return file->flush();
  }
  const auto* p = static_cast<const unsigned char*>(data);
  // Bytes 4 to 7 hold the database size in pages for a commit frame and zero for other frames.
  // Only zero or not matters, so the byte order needs no decoding. The size test comes first so
  // that a shorter write is not read past its end.
  file->commit_header = amount == kFrameHeaderBytes && (p[4] | p[5] | p[6] | p[7]) != 0;
  return SQLITE_OK;
}

// Bytes flushed after the cut could make the file grow again, so they go out before it.
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (const int rc = as_file(f)->flush(); rc != SQLITE_OK) return rc;
  return real_of(f)->pMethods->xTruncate(real_of(f), size);
}

int x_sync(sqlite3_file* f, int flags) {
  if (const int rc = as_file(f)->flush(); rc != SQLITE_OK) return rc;
  return real_of(f)->pMethods->xSync(real_of(f), flags);
}

// Without the flush the size would leave out frames already accepted from SQLite.
int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
  if (const int rc = as_file(f)->flush(); rc != SQLITE_OK) return rc;
  return real_of(f)->pMethods->xFileSize(real_of(f), size);
}

int x_lock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xLock(real_of(f), level); }
int x_unlock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xUnlock(real_of(f), level); }
int x_check_reserved_lock(sqlite3_file* f, int* out) {
  return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
int x_file_control(sqlite3_file* f, int op, void* arg) {
  return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int x_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int x_device_characteristics(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
int x_shm_map(sqlite3_file* f, int page, int page_size, int extend, void volatile** out) {
  return real_of(f)->pMethods->xShmMap(real_of(f), page, page_size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
// SQLite makes this call on the database file, which owns the shared memory, so the log is reached
// through the link set in x_open.
void x_shm_barrier(sqlite3_file* f) {
  // The index's header is about to name new frames; they were written at the end of
  // their commit already, so this finds the buffer empty.
  if (File* log = as_file(f)->log) log->flush();
  real_of(f)->pMethods->xShmBarrier(real_of(f));
}
int x_shm_unmap(sqlite3_file* f, int remove) { return real_of(f)->pMethods->xShmUnmap(real_of(f), remove); }
int x_fetch(sqlite3_file* f, sqlite3_int64 at, int amount, void** out) {
  return real_of(f)->pMethods->xFetch(real_of(f), at, amount, out);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) { return real_of(f)->pMethods->xUnfetch(real_of(f), at, p); }

// The entries are positional and must keep the order of sqlite3_io_methods. Version 3 tells SQLite
// that the shared-memory and fetch entries are present.
const sqlite3_io_methods kMethods = {
    3,
    x_close,
    x_read,
    x_write,
    x_truncate,
    x_sync,
    x_file_size,
    x_lock,
    x_unlock,
    x_check_reserved_lock,
    x_file_control,
    x_sector_size,
    x_device_characteristics,
    x_shm_map,
    x_shm_lock,
    x_shm_barrier,
    x_shm_unmap,
    x_fetch,
    x_unfetch,
};

// The size of File rounded up so that the real file's object behind it is aligned for any type.
// With an alignment of 16, a 72-byte File takes (72 + 15) / 16 * 16 = 80 bytes.
constexpr std::size_t kFileBytes =
    (sizeof(File) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  File* file = new (f) File;
  file->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kFileBytes);
  file->is_log = (flags & SQLITE_OPEN_WAL) != 0;
  const int rc = real_vfs->xOpen(real_vfs, name, file->real, flags, out_flags);
  if (rc != SQLITE_OK || file->real->pMethods == nullptr) {
    // SQLite's contract is that a file whose methods are set gets closed even if its open failed;
    // this layer takes SQLite's place towards the real one.
    if (file->real->pMethods != nullptr) file->real->pMethods->xClose(file->real);
    file->~File();
    // Null methods tell SQLite not to call xClose on this File, which is already destroyed.
    f->pMethods = nullptr;
    return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
  }
  // The lookup works only on the very pointer SQLite passed in, not on a copy of the name.
  if (file->is_log && name != nullptr) {
    // The database file is opened through this layer too, before its log.
    file->database = as_file(sqlite3_database_file_object(name));
    file->database->log = file;
  }
  f->pMethods = &kMethods;
  return SQLITE_OK;
}

// This and the calls below pass real_vfs instead of their own first argument, because the real
// layer may read its private data through that pointer.
int x_delete(sqlite3_vfs*, const char* name, int sync_dir) { return real_vfs->xDelete(real_vfs, name, sync_dir); }
int x_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return real_vfs->xAccess(real_vfs, name, flags, out);
}
int x_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return real_vfs->xFullPathname(real_vfs, name, n, out);
}
void* x_dl_open(sqlite3_vfs*, const char* name) { return real_vfs->xDlOpen(real_vfs, name); }
void x_dl_error(sqlite3_vfs*, int n, char* out) { real_vfs->xDlError(real_vfs, n, out); }
void (*x_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return real_vfs->xDlSym(real_vfs, handle, symbol);
}
void x_dl_close(sqlite3_vfs*, void* handle) { real_vfs->xDlClose(real_vfs, handle); }
int x_randomness(sqlite3_vfs*, int n, char* out) { return real_vfs->xRandomness(real_vfs, n, out); }
int x_sleep(sqlite3_vfs*, int micros) { return real_vfs->xSleep(real_vfs, micros); }
int x_current_time(sqlite3_vfs*, double* out) { return real_vfs->xCurrentTime(real_vfs, out); }
int x_get_last_error(sqlite3_vfs*, int n, char* out) { return real_vfs->xGetLastError(real_vfs, n, out); }
int x_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) { return real_vfs->xCurrentTimeInt64(real_vfs, out); }

}  // namespace

const char* vfs_name() {
  // The outcome is kept for the life of the process, so a failed registration is not tried again.
  static const bool registered = [] {
    if (sqlite3_initialize() != SQLITE_OK) return false;
    real_vfs = sqlite3_vfs_find(nullptr);
    // Version 2 is the first with xCurrentTimeInt64, which this layer forwards.
    if (real_vfs == nullptr || real_vfs->iVersion < 2) return false;
    // SQLite keeps this pointer after registration, so the object has to be static.
    static sqlite3_vfs vfs = {};
    vfs.iVersion = 2;
    // SQLite allocates this much for each file: room for the File and for the real layer's object.
    vfs.szOsFile = static_cast<int>(kFileBytes) + real_vfs->szOsFile;
    vfs.mxPathname = real_vfs->mxPathname;
    vfs.zName = kVfsName;
    vfs.xOpen = x_open;
    vfs.xDelete = x_delete;
    vfs.xAccess = x_access;
    vfs.xFullPathname = x_full_pathname;
    vfs.xDlOpen = x_dl_open;
    vfs.xDlError = x_dl_error;
    vfs.xDlSym = x_dl_sym;
    vfs.xDlClose = x_dl_close;
    vfs.xRandomness = x_randomness;
    vfs.xSleep = x_sleep;
    vfs.xCurrentTime = x_current_time;
    vfs.xGetLastError = x_get_last_error;
    vfs.xCurrentTimeInt64 = x_current_time_int64;
    // The zero leaves the default layer in place, so only connections that ask for this one by
    // name use it.
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  }();
  return registered ? kVfsName : nullptr;  // SQLite's own layer when the layer is missing
}

}  // namespace quorvane::wal_writes
