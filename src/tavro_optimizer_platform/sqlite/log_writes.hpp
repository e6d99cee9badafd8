#pragma once

// The file layer every writing connection opens its database through.

namespace tavro_optimizer_platform {

// The name of a file layer that is the default one with two changes. A statement's journal
// that outgrows SQLite's own memory for it stays in memory, in 64 kB blocks, instead of going to
// a temporary file for the rest of its transaction: with the connection's temporary store in
// files (temp_store = FILE), SQLite keeps that journal in one 64 kB piece before it moves it,
// where in memory (temp_store = MEMORY) it cuts every page the journal keeps into pieces of 1 kB,
// each allocated and freed apart. And the frames SQLite appends to a database's write-ahead log
// go to the file in runs of up to 128 kB, not one system call for each frame's header and
// another for its page (a step logs a few hundred frames). The rules that keep the log what
// SQLite wrote:
// - a run ends at the page of a commit frame, so a commit's frames are in the file, or its
//   write has failed and so has the commit, before the commit is made visible;
// - a run also ends before any other call on the log (a read, a size, a sync, a truncation,
//   a file control, the close) and before a write that does not follow it;
// - a write over a place the write transaction already wrote goes to the file at once, after
//   the run;
// - frames still held when the write transaction lets the log's write lock go were rolled
//   back, and are dropped: another connection may log its own frames at those places next.
// Registered on first use, and never as the default; none when the default layer is of an
// older kind than these rules follow.
const char* log_writes_vfs_name();

// A file control of that layer (`sqlite3_file_control` on "main", with an `int` argument): 1
// has the connection's next copy of its log into the database write the pages it copies in runs
// of up to 128 kB, not one system call for each page, when that copy takes the whole log; 0
// ends that (whether or not a copy came) and answers the failure of a run that no call of the
// copy has reported yet, else SQLITE_OK. A run ends at the copy's end and before any other call
// on the database and any write that does not follow it. The last run is written at the copy's
// end, where SQLite looks at no result: its failure is answered by the next call on the
// database, which for a copy of the whole log is SQLite's truncation of the file right after
// it, so the copy fails as one whose page write failed does and the log keeps its pages as
// copied no further. A copy of part of the log (another connection reads an older state of it)
// has no such call after it, and writes page by page as every other copy does. SQLITE_NOTFOUND on
// a connection not opened through the layer.
inline constexpr int kCopyLogInRunsControl = 0x54415652;

}  // namespace tavro_optimizer_platform
