#pragma once

// The file layer every writing connection opens its database through.

namespace tavro_optimizer_platform {

// The name of a file layer that is the default one with a single change: the frames SQLite
// appends to a database's write-ahead log go to the file in runs of up to 128 kB, not one
// system call for each frame's header and another for its page (a step logs a few hundred
// frames). The rules that keep the log what SQLite wrote:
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

}  // namespace tavro_optimizer_platform
