#include "tavro_optimizer_platform/sqlite/log_writes.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace tavro_optimizer_platform {

namespace {

// The default layer hands at most 128 kB less a byte to one system call and takes a call that
// wrote less than asked for as a full disk, so a run is at most that long: 31 frames of 4 kB.
constexpr std::size_t kRunBytes = 0x1ffff;
// A log frame is a 24-byte header and its page; bytes 4 to 7 of the header hold the database's
// size in pages on a commit frame and zero on every other frame.
constexpr int kFrameHeaderBytes = 24;

struct PendingRun {
  std::vector<char> bytes;
  sqlite3_int64 start = 0;
  // The end of the furthest write of the write transaction: a write before it goes over a
  // place the transaction wrote (a frame's page again, or the checksums of its headers).
  sqlite3_int64 high = 0;
  // The last write was a commit frame's header: the write of its page ends the commit.
  bool after_commit_header = false;
};

// A database's copy of its log in runs (`kCopyLogInRunsControl`). SQLite copies the log's pages
// in the order of their numbers, so the pages of a copy mostly follow one another in the file.
struct CopyRun {
  std::vector<char> bytes;
  sqlite3_int64 start = 0;
  bool asked = false;    // the next copy goes in runs
  bool copying = false;  // from that copy's start to its end
  bool index_mapped = false;  // SQLite keeps the log's index in shared memory, not its heap
  int unreported = SQLITE_OK;  // the failure of a run at a copy's end, for the next call
};

// What SQLite allocates for a database or its log: this, then the default layer's own file at
// an aligned offset. A log and its database know each other while both are open.
struct WrappedFile {
  sqlite3_file base;
  PendingRun* run;  // a log's; none for a database
  CopyRun* copy;    // a database's; none for a log
  WrappedFile* partner;
};

constexpr std::size_t kInnerOffset =
    (sizeof(WrappedFile) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);

sqlite3_vfs* base_vfs(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }
WrappedFile* wrapped(sqlite3_file* file) { return reinterpret_cast<WrappedFile*>(file); }
PendingRun& run_of(sqlite3_file* file) { return *wrapped(file)->run; }
sqlite3_file* inner_of(sqlite3_file* file) {
  return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kInnerOffset);
}

bool is_commit_header(const void* data) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  return (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
}

// A commit frame's header and page in one write (a page is a power of two from 512 bytes).
bool is_whole_commit_frame(const void* data, int amount) {
  const int page = amount - kFrameHeaderBytes;
  return page >= 512 && page <= 65536 && (page & (page - 1)) == 0 && is_commit_header(data);
}

// Whatever happens, the run is gone after this: a failed write fails the transaction it
// belongs to, and a commit's frames are never held past its commit frame.
int write_run(sqlite3_file* file) {
  PendingRun& run = run_of(file);
  run.after_commit_header = false;
  if (run.bytes.empty()) return SQLITE_OK;
  sqlite3_file* inner = inner_of(file);
  const int rc = inner->pMethods->xWrite(inner, run.bytes.data(),
                                         static_cast<int>(run.bytes.size()), run.start);
  run.bytes.clear();
  return rc;
}

int log_close(sqlite3_file* file) {
  const int written = write_run(file);
  sqlite3_file* inner = inner_of(file);
  const int closed = inner->pMethods->xClose(inner);
  WrappedFile* log = wrapped(file);
  if (log->partner) log->partner->partner = nullptr;
  delete log->run;
  log->run = nullptr;
  return written != SQLITE_OK ? written : closed;
}

int log_read(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) {
  if (const int rc = write_run(file); rc != SQLITE_OK) return rc;
  sqlite3_file* inner = inner_of(file);
  return inner->pMethods->xRead(inner, data, amount, offset);
}

int log_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  if (wrapped(file)->partner == nullptr) {
    sqlite3_file* inner = inner_of(file);
    return inner->pMethods->xWrite(inner, data, amount, offset);
  }
  PendingRun& run = run_of(file);
  if (offset < run.high) {
    if (const int rc = write_run(file); rc != SQLITE_OK) return rc;
    sqlite3_file* inner = inner_of(file);
    return inner->pMethods->xWrite(inner, data, amount, offset);
  }
  run.high = offset + amount;
  // The page of a commit frame whose header came just before, or a frame written whole.
  const bool ends_commit = run.after_commit_header || is_whole_commit_frame(data, amount);
  const auto size = static_cast<std::size_t>(amount);
  const bool follows = !run.bytes.empty() &&
                       offset == run.start + static_cast<sqlite3_int64>(run.bytes.size());
  if (!run.bytes.empty() && (!follows || run.bytes.size() + size > kRunBytes)) {
    if (const int rc = write_run(file); rc != SQLITE_OK) return rc;
  }
  if (size > kRunBytes) {
    sqlite3_file* inner = inner_of(file);
    return inner->pMethods->xWrite(inner, data, amount, offset);
  }
  if (run.bytes.empty()) run.start = offset;
  const auto* bytes = static_cast<const char*>(data);
  run.bytes.insert(run.bytes.end(), bytes, bytes + size);
  if (ends_commit) return write_run(file);
  run.after_commit_header = amount == kFrameHeaderBytes && is_commit_header(data);
  return SQLITE_OK;
}

int log_truncate(sqlite3_file* file, sqlite3_int64 size) {
  if (const int rc = write_run(file); rc != SQLITE_OK) return rc;
  sqlite3_file* inner = inner_of(file);
  return inner->pMethods->xTruncate(inner, size);
}

int log_sync(sqlite3_file* file, int flags) {
  if (const int rc = write_run(file); rc != SQLITE_OK) return rc;
  sqlite3_file* inner = inner_of(file);
  return inner->pMethods->xSync(inner, flags);
}

int log_file_size(sqlite3_file* file, sqlite3_int64* size) {
  if (const int rc = write_run(file); rc != SQLITE_OK) return rc;
  sqlite3_file* inner = inner_of(file);
  return inner->pMethods->xFileSize(inner, size);
}

int log_lock(sqlite3_file* file, int level) {
  sqlite3_file* inner = inner_of(file);
  return inner->pMethods->xLock(inner, level);
}

int log_unlock(sqlite3_file* file, int level) {
  sqlite3_file* inner = inner_of(file);
  return inner->pMethods->xUnlock(inner, level);
}

int log_check_reserved_lock(sqlite3_file* file, int* reserved) {
  sqlite3_file* inner = inner_of(file);
  return inner->pMethods->xCheckReservedLock(inner, reserved);
}

int log_file_control(sqlite3_file* file, int op, void* argument) {
  if (const int rc = write_run(file); rc != SQLITE_OK) return rc;
  sqlite3_file* inner = inner_of(file);
  return inner->pMethods->xFileControl(inner, op, argument);
}

int log_sector_size(sqlite3_file* file) {
  sqlite3_file* inner = inner_of(file);
  return inner->pMethods->xSectorSize(inner);
}

int log_device_characteristics(sqlite3_file* file) {
  sqlite3_file* inner = inner_of(file);
  return inner->pMethods->xDeviceCharacteristics(inner);
}

int log_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** memory) {
  sqlite3_file* inner = inner_of(file);
  return inner->pMethods->xShmMap(inner, region, size, extend, memory);
}

int log_shm_lock(sqlite3_file* file, int offset, int count, int flags) {
  sqlite3_file* inner = inner_of(file);
  return inner->pMethods->xShmLock(inner, offset, count, flags);
}

void log_shm_barrier(sqlite3_file* file) {
  sqlite3_file* inner = inner_of(file);
  inner->pMethods->xShmBarrier(inner);
}

int log_shm_unmap(sqlite3_file* file, int remove) {
  sqlite3_file* inner = inner_of(file);
  return inner->pMethods->xShmUnmap(inner, remove);
}

int log_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** pointer) {
  if (const int rc = write_run(file); rc != SQLITE_OK) return rc;
  sqlite3_file* inner = inner_of(file);
  return inner->pMethods->xFetch(inner, offset, amount, pointer);
}

int log_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* pointer) {
  sqlite3_file* inner = inner_of(file);
  return inner->pMethods->xUnfetch(inner, offset, pointer);
}

// Writes the copy's run, if any; the run is gone after this whatever happens.
int write_copy_run(sqlite3_file* file) {
  CopyRun& copy = *wrapped(file)->copy;
  if (copy.bytes.empty()) return SQLITE_OK;
  sqlite3_file* inner = inner_of(file);
  const int rc = inner->pMethods->xWrite(inner, copy.bytes.data(),
                                         static_cast<int>(copy.bytes.size()), copy.start);
  copy.bytes.clear();
  return rc;
}

// Before any call on the database but a copy's write: its run written, and a failure of the
// last one answered.
int settle_copy(sqlite3_file* file) {
  CopyRun& copy = *wrapped(file)->copy;
  const int rc = write_copy_run(file);
  if (rc != SQLITE_OK) return rc;
  return std::exchange(copy.unreported, SQLITE_OK);
}

int database_close(sqlite3_file* file) {
  const int settled = settle_copy(file);
  WrappedFile* database = wrapped(file);
  if (database->partner) database->partner->partner = nullptr;
  delete database->copy;
  database->copy = nullptr;
  sqlite3_file* inner = inner_of(file);
  const int closed = inner->pMethods->xClose(inner);
  return settled != SQLITE_OK ? settled : closed;
}

int database_read(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) {
  if (const int rc = settle_copy(file); rc != SQLITE_OK) return rc;
  sqlite3_file* inner = inner_of(file);
  return inner->pMethods->xRead(inner, data, amount, offset);
}

int database_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  CopyRun& copy = *wrapped(file)->copy;
  sqlite3_file* inner = inner_of(file);
  if (!copy.copying) {
    if (const int rc = settle_copy(file); rc != SQLITE_OK) return rc;
    return inner->pMethods->xWrite(inner, data, amount, offset);
  }
  const auto size = static_cast<std::size_t>(amount);
  const bool follows = !copy.bytes.empty() &&
                       offset == copy.start + static_cast<sqlite3_int64>(copy.bytes.size());
  if (!copy.bytes.empty() && (!follows || copy.bytes.size() + size > kRunBytes)) {
    if (const int rc = write_copy_run(file); rc != SQLITE_OK) return rc;
  }
  if (size > kRunBytes) return inner->pMethods->xWrite(inner, data, amount, offset);
  if (copy.bytes.empty()) copy.start = offset;
  const auto* bytes = static_cast<const char*>(data);
  copy.bytes.insert(copy.bytes.end(), bytes, bytes + size);
  return SQLITE_OK;
}

int database_truncate(sqlite3_file* file, sqlite3_int64 size) {
  if (const int rc = settle_copy(file); rc != SQLITE_OK) return rc;
  sqlite3_file* inner = inner_of(file);
  return inner->pMethods->xTruncate(inner, size);
}

int database_sync(sqlite3_file* file, int flags) {
  if (const int rc = settle_copy(file); rc != SQLITE_OK) return rc;
  sqlite3_file* inner = inner_of(file);
  return inner->pMethods->xSync(inner, flags);
}

int database_file_size(sqlite3_file* file, sqlite3_int64* size) {
  if (const int rc = settle_copy(file); rc != SQLITE_OK) return rc;
  sqlite3_file* inner = inner_of(file);
  return inner->pMethods->xFileSize(inner, size);
}

int database_lock(sqlite3_file* file, int level) {
  if (const int rc = settle_copy(file); rc != SQLITE_OK) return rc;
  sqlite3_file* inner = inner_of(file);
  return inner->pMethods->xLock(inner, level);
}

int database_unlock(sqlite3_file* file, int level) {
  if (const int rc = settle_copy(file); rc != SQLITE_OK) return rc;
  sqlite3_file* inner = inner_of(file);
  return inner->pMethods->xUnlock(inner, level);
}

// Whether the copy SQLite starts takes the whole log, so that its truncation of the file follows
// it. In the log's index (the layout SQLite documents for it), the first copy of its header
// holds the frames of the log (bytes 16 to 19) and the copy's state after the header's two
// copies holds the frames the copy takes (bytes 128 to 131), set before the copy starts.
bool copy_takes_whole_log(sqlite3_file* file) {
  constexpr int kIndexRegionBytes = 32768;
  constexpr int kLogFramesWord = 4;
  constexpr int kFramesCopiedWord = 32;
  if (!wrapped(file)->copy->index_mapped) return false;
  void volatile* region = nullptr;
  sqlite3_file* inner = inner_of(file);
  if (inner->pMethods->xShmMap(inner, 0, kIndexRegionBytes, 0, &region) != SQLITE_OK ||
      region == nullptr)
    return false;
  const auto* words = static_cast<const volatile std::uint32_t*>(region);
  return words[kLogFramesWord] == words[kFramesCopiedWord];
}

int database_shm_map(sqlite3_file* file, int region, int size, int extend,
                     void volatile** memory) {
  wrapped(file)->copy->index_mapped = true;
  sqlite3_file* inner = inner_of(file);
  return inner->pMethods->xShmMap(inner, region, size, extend, memory);
}

int database_file_control(sqlite3_file* file, int op, void* argument) {
  CopyRun& copy = *wrapped(file)->copy;
  if (op == kCopyLogInRunsControl) {
    copy.asked = *static_cast<const int*>(argument) != 0;
    if (copy.asked) return SQLITE_OK;
    copy.copying = false;
    return settle_copy(file);
  }
  sqlite3_file* inner = inner_of(file);
  if (op == SQLITE_FCNTL_CKPT_START) {
    // Only then does a call of the copy's own answer the failure of its last run.
    copy.copying = std::exchange(copy.asked, false) && copy_takes_whole_log(file);
  } else if (op == SQLITE_FCNTL_CKPT_DONE && copy.copying) {
    // SQLite looks at no result here: a failed run is answered by the next call.
    copy.copying = false;
    if (const int rc = write_copy_run(file); rc != SQLITE_OK) copy.unreported = rc;
  } else if (const int rc = settle_copy(file); rc != SQLITE_OK) {
    return rc;
  }
  return inner->pMethods->xFileControl(inner, op, argument);
}

// The log's write lock is the first of the shared-memory locks.
constexpr int kLogWriteLock = 0;

int database_shm_lock(sqlite3_file* file, int offset, int count, int flags) {
  // A write transaction ends when its connection lets the log's write lock go. Its commit has
  // written what it held; anything still held belongs to frames rolled back, which must never
  // reach the file: another connection may log its own frames at those places next.
  if (const int rc = settle_copy(file); rc != SQLITE_OK) return rc;
  const WrappedFile* database = wrapped(file);
  if (database->partner && (flags & SQLITE_SHM_UNLOCK) && (flags & SQLITE_SHM_EXCLUSIVE) &&
      offset <= kLogWriteLock && kLogWriteLock < offset + count) {
    PendingRun& run = *database->partner->run;
    run.bytes.clear();
    run.high = 0;
    run.after_commit_header = false;
  }
  sqlite3_file* inner = inner_of(file);
  return inner->pMethods->xShmLock(inner, offset, count, flags);
}

int database_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** pointer) {
  if (const int rc = settle_copy(file); rc != SQLITE_OK) return rc;
  sqlite3_file* inner = inner_of(file);
  return inner->pMethods->xFetch(inner, offset, amount, pointer);
}

const sqlite3_io_methods kDatabaseMethods = {
    3,
    &database_close,
    &database_read,
    &database_write,
    &database_truncate,
    &database_sync,
    &database_file_size,
    &database_lock,
    &database_unlock,
    &log_check_reserved_lock,
    &database_file_control,
    &log_sector_size,
    &log_device_characteristics,
    &database_shm_map,
    &database_shm_lock,
    &log_shm_barrier,
    &log_shm_unmap,
    &database_fetch,
    &log_unfetch,
};

const sqlite3_io_methods kLogMethods = {
    3,
    &log_close,
    &log_read,
    &log_write,
    &log_truncate,
    &log_sync,
    &log_file_size,
    &log_lock,
    &log_unlock,
    &log_check_reserved_lock,
    &log_file_control,
    &log_sector_size,
    &log_device_characteristics,
    &log_shm_map,
    &log_shm_lock,
    &log_shm_barrier,
    &log_shm_unmap,
    &log_fetch,
    &log_unfetch,
};

// --- A statement's journal kept in memory ---------------------------------------------------

// What a statement journal holds once SQLite has moved it out of its own memory (see
// `open_file`): its bytes in blocks, so that it grows without copying what it holds. It lives
// from SQLite's open of the file to its close, at the end of the transaction. Below `size` it
// holds what was written, and zeros where a write past the end left a gap.
struct MemoryJournal {
  static constexpr sqlite3_int64 kBlockBytes = 65536;
  std::vector<std::unique_ptr<char[]>> blocks;
  sqlite3_int64 size = 0;

  // Lets go of the blocks past `end`, which becomes the size.
  void cut(sqlite3_int64 end) {
    blocks.resize(static_cast<std::size_t>((end + kBlockBytes - 1) / kBlockBytes));
    size = end;
  }
};

struct MemoryJournalFile {
  sqlite3_file base;
  MemoryJournal* journal;
};
static_assert(sizeof(MemoryJournalFile) <= kInnerOffset);

MemoryJournal& journal_of(sqlite3_file* file) {
  return *reinterpret_cast<MemoryJournalFile*>(file)->journal;
}

// Calls `part(block, offset in it, bytes)` for each block's part of [offset, offset + amount).
template <typename Part>
void for_each_part(sqlite3_int64 offset, sqlite3_int64 amount, const Part& part) {
  while (amount > 0) {
    const sqlite3_int64 block = offset / MemoryJournal::kBlockBytes;
    const sqlite3_int64 at = offset % MemoryJournal::kBlockBytes;
    const sqlite3_int64 bytes = std::min(amount, MemoryJournal::kBlockBytes - at);
    part(static_cast<std::size_t>(block), static_cast<std::size_t>(at),
         static_cast<std::size_t>(bytes));
    offset += bytes;
    amount -= bytes;
  }
}

int journal_close(sqlite3_file* file) {
  delete reinterpret_cast<MemoryJournalFile*>(file)->journal;
  reinterpret_cast<MemoryJournalFile*>(file)->journal = nullptr;
  return SQLITE_OK;
}

// Bytes past the end read as zeros, and such a read says it was short, as a file's does.
int journal_read(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) {
  const MemoryJournal& journal = journal_of(file);
  auto* out = static_cast<char*>(data);
  const sqlite3_int64 held = std::clamp<sqlite3_int64>(journal.size - offset, 0, amount);
  for_each_part(offset, held, [&](std::size_t block, std::size_t at, std::size_t bytes) {
    std::memcpy(out, journal.blocks[block].get() + at, bytes);
    out += bytes;
  });
  if (held == amount) return SQLITE_OK;
  std::memset(out, 0, static_cast<std::size_t>(amount - held));
  return SQLITE_IOERR_SHORT_READ;
}

// SQLite writes a statement journal's records one after another, and starts again at its
// start only once no savepoint is left open (the journal is then its transaction's next
// statement's), so nothing past such a write is read again: its blocks are let go there rather
// than held to the transaction's end, as a file's bytes would be.
int journal_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  MemoryJournal& journal = journal_of(file);
  const sqlite3_int64 end = offset + amount;
  const auto needed =
      static_cast<std::size_t>((end + MemoryJournal::kBlockBytes - 1) / MemoryJournal::kBlockBytes);
  try {
    while (journal.blocks.size() < needed)
      journal.blocks.push_back(
          std::make_unique_for_overwrite<char[]>(MemoryJournal::kBlockBytes));
  } catch (const std::bad_alloc&) {
    return SQLITE_IOERR_NOMEM;
  }
  if (offset > journal.size)
    for_each_part(journal.size, offset - journal.size,
                  [&](std::size_t block, std::size_t at, std::size_t bytes) {
                    std::memset(journal.blocks[block].get() + at, 0, bytes);
                  });
  const auto* in = static_cast<const char*>(data);
  for_each_part(offset, amount, [&](std::size_t block, std::size_t at, std::size_t bytes) {
    std::memcpy(journal.blocks[block].get() + at, in, bytes);
    in += bytes;
  });
  if (offset == 0 && end < journal.size) journal.cut(end);
  else journal.size = std::max(journal.size, end);
  return SQLITE_OK;
}

int journal_truncate(sqlite3_file* file, sqlite3_int64 size) {
  MemoryJournal& journal = journal_of(file);
  if (size < journal.size) journal.cut(size);
  return SQLITE_OK;
}

int journal_sync(sqlite3_file*, int) { return SQLITE_OK; }

int journal_file_size(sqlite3_file* file, sqlite3_int64* size) {
  *size = journal_of(file).size;
  return SQLITE_OK;
}

int journal_lock(sqlite3_file*, int) { return SQLITE_OK; }

int journal_check_reserved_lock(sqlite3_file*, int* reserved) {
  *reserved = 0;
  return SQLITE_OK;
}

int journal_file_control(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }

int journal_sector_size(sqlite3_file*) { return 0; }

int journal_device_characteristics(sqlite3_file*) { return 0; }

const sqlite3_io_methods kMemoryJournalMethods = {
    1,
    &journal_close,
    &journal_read,
    &journal_write,
    &journal_truncate,
    &journal_sync,
    &journal_file_size,
    &journal_lock,
    &journal_lock,
    &journal_check_reserved_lock,
    &journal_file_control,
    &journal_sector_size,
    &journal_device_characteristics,
    // Version 1: no shared memory and no memory-mapped reads.
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

int open_memory_journal(sqlite3_file* file, int flags, int* out_flags) {
  auto* opened = reinterpret_cast<MemoryJournalFile*>(file);
  opened->base.pMethods = nullptr;
  opened->journal = new (std::nothrow) MemoryJournal;
  if (opened->journal == nullptr) return SQLITE_NOMEM;
  opened->base.pMethods = &kMemoryJournalMethods;
  if (out_flags != nullptr) *out_flags = flags;
  return SQLITE_OK;
}

// Opens the default layer's file inside SQLite's allocation for `file`, or fails with both
// method tables left empty.
int open_inner(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
               int* out_flags) {
  sqlite3_vfs* base = base_vfs(vfs);
  WrappedFile* outer = wrapped(file);
  outer->base.pMethods = nullptr;
  outer->run = nullptr;
  outer->copy = nullptr;
  outer->partner = nullptr;
  sqlite3_file* inner = inner_of(file);
  inner->pMethods = nullptr;
  int rc = base->xOpen(base, name, inner, flags, out_flags);
  // Methods of an older version than these would leave calls unanswered.
  if (rc == SQLITE_OK && inner->pMethods->iVersion < 3) rc = SQLITE_CANTOPEN;
  if (rc != SQLITE_OK && inner->pMethods) {
    inner->pMethods->xClose(inner);
    inner->pMethods = nullptr;
  }
  return rc;
}

int open_file(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
              int* out_flags) {
  // SQLite keeps a statement's journal in memory up to its spill size (64 kB) and then moves it
  // to a temporary file, where it stays until the transaction ends; here it stays in memory.
  if ((flags & SQLITE_OPEN_SUBJOURNAL) != 0) return open_memory_journal(file, flags, out_flags);
  if ((flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL)) == 0) {
    sqlite3_vfs* base = base_vfs(vfs);
    return base->xOpen(base, name, file, flags, out_flags);
  }
  if (const int rc = open_inner(vfs, name, file, flags, out_flags); rc != SQLITE_OK) return rc;
  WrappedFile* outer = wrapped(file);
  if ((flags & SQLITE_OPEN_MAIN_DB) != 0) {
    outer->base.pMethods = &kDatabaseMethods;
    outer->copy = new CopyRun;
    return SQLITE_OK;
  }
  // A log is held back only while its database can say when a write transaction ends.
  outer->base.pMethods = &kLogMethods;
  outer->run = new PendingRun;
  sqlite3_file* database = sqlite3_database_file_object(name);
  if (database != nullptr && database->pMethods == &kDatabaseMethods &&
      wrapped(database)->partner == nullptr) {
    outer->partner = wrapped(database);
    outer->partner->partner = outer;
  }
  return SQLITE_OK;
}

int delete_file(sqlite3_vfs* vfs, const char* name, int sync_directory) {
  sqlite3_vfs* base = base_vfs(vfs);
  return base->xDelete(base, name, sync_directory);
}

int access_file(sqlite3_vfs* vfs, const char* name, int flags, int* result) {
  sqlite3_vfs* base = base_vfs(vfs);
  return base->xAccess(base, name, flags, result);
}

int full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  sqlite3_vfs* base = base_vfs(vfs);
  return base->xFullPathname(base, name, size, out);
}

void* dl_open(sqlite3_vfs* vfs, const char* name) {
  sqlite3_vfs* base = base_vfs(vfs);
  return base->xDlOpen(base, name);
}

void dl_error(sqlite3_vfs* vfs, int size, char* message) {
  sqlite3_vfs* base = base_vfs(vfs);
  base->xDlError(base, size, message);
}

void (*dl_sym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  sqlite3_vfs* base = base_vfs(vfs);
  return base->xDlSym(base, handle, symbol);
}

void dl_close(sqlite3_vfs* vfs, void* handle) {
  sqlite3_vfs* base = base_vfs(vfs);
  base->xDlClose(base, handle);
}

int randomness(sqlite3_vfs* vfs, int size, char* out) {
  sqlite3_vfs* base = base_vfs(vfs);
  return base->xRandomness(base, size, out);
}

int sleep_for(sqlite3_vfs* vfs, int microseconds) {
  sqlite3_vfs* base = base_vfs(vfs);
  return base->xSleep(base, microseconds);
}

int current_time(sqlite3_vfs* vfs, double* now) {
  sqlite3_vfs* base = base_vfs(vfs);
  return base->xCurrentTime(base, now);
}

int last_error(sqlite3_vfs* vfs, int size, char* message) {
  sqlite3_vfs* base = base_vfs(vfs);
  return base->xGetLastError(base, size, message);
}

int current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* now) {
  sqlite3_vfs* base = base_vfs(vfs);
  return base->xCurrentTimeInt64(base, now);
}

int set_system_call(sqlite3_vfs* vfs, const char* name, sqlite3_syscall_ptr call) {
  sqlite3_vfs* base = base_vfs(vfs);
  return base->xSetSystemCall(base, name, call);
}

sqlite3_syscall_ptr get_system_call(sqlite3_vfs* vfs, const char* name) {
  sqlite3_vfs* base = base_vfs(vfs);
  return base->xGetSystemCall(base, name);
}

const char* next_system_call(sqlite3_vfs* vfs, const char* name) {
  sqlite3_vfs* base = base_vfs(vfs);
  return base->xNextSystemCall(base, name);
}

}  // namespace

const char* log_writes_vfs_name() {
  static const char* const name = []() -> const char* {
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    // A default layer of another kind than the one these calls follow is used as it is.
    if (base == nullptr || base->iVersion < 3) return nullptr;
    static sqlite3_vfs vfs{};
    vfs.iVersion = 3;
    vfs.szOsFile = static_cast<int>(kInnerOffset) + base->szOsFile;
    vfs.mxPathname = base->mxPathname;
    vfs.zName = "tavro-log-writes";
    vfs.pAppData = base;
    vfs.xOpen = &open_file;
    vfs.xDelete = &delete_file;
    vfs.xAccess = &access_file;
    vfs.xFullPathname = &full_pathname;
    vfs.xDlOpen = &dl_open;
    vfs.xDlError = &dl_error;
    vfs.xDlSym = &dl_sym;
    vfs.xDlClose = &dl_close;
    vfs.xRandomness = &randomness;
    vfs.xSleep = &sleep_for;
    vfs.xCurrentTime = &current_time;
    vfs.xGetLastError = &last_error;
    vfs.xCurrentTimeInt64 = &current_time_int64;
    vfs.xSetSystemCall = &set_system_call;
    vfs.xGetSystemCall = &get_system_call;
    vfs.xNextSystemCall = &next_system_call;
    if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) return nullptr;
    return vfs.zName;
  }();
  return name;
}

}  // namespace tavro_optimizer_platform
