// Reading the JSON-RPC conversation out of a Daytona session command's output log. The toolbox
// keeps one log per command in which standard output and standard error are interleaved,
// each run of bytes preceded by a three-byte stream marker (0x01 0x01 0x01 for standard output,
// 0x02 0x02 0x02 for standard error); a log without markers is all standard output. The
// app-server writes one JSON message per line, or frames it with a Content-Length header.
//
// Invariants (both readers are fed the log a piece at a time, as polls bring it):
//  1. No byte of the log is read twice: `LogStreamSplitter::offset` is where the next poll
//     starts, and a marker, a UTF-8 character or a message cut by a poll boundary is held back
//     until its rest arrives, so how the log was cut into polls does not change what is read.
//  2. Output that is not a JSON object never fails a read; it is handed back as a text line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_optimizer_platform::agent_runtime {

// Splits successive pieces of a command log into its two streams, as valid UTF-8 text.
class LogStreamSplitter {
 public:
  struct Piece {
    std::string stdout_text;
    std::string stderr_text;
  };

  // Takes the log bytes that follow `offset()`.
  Piece feed(std::string_view bytes);
  // Log bytes taken so far, held-back bytes included.
  std::uint64_t offset() const { return offset_; }
  // Bytes of each stream handed out so far (before UTF-8 repair).
  std::uint64_t stdout_offset() const { return stdout_offset_; }
  std::uint64_t stderr_offset() const { return stderr_offset_; }

 private:
  enum class Stream { Stdout, Stderr };

  void append(Stream stream, std::string_view bytes);

  Stream current_ = Stream::Stdout;
  std::string held_marker_;  // up to two marker bytes at the end of the last piece
  std::string held_stdout_;  // an incomplete UTF-8 sequence at the end of each stream
  std::string held_stderr_;
  Piece piece_;
  std::uint64_t offset_ = 0;
  std::uint64_t stdout_offset_ = 0;
  std::uint64_t stderr_offset_ = 0;
};

// What standard output yields, in order: messages, and lines that are not JSON objects.
struct StdoutItem {
  bool is_message = false;
  Json message;
  std::string line;
};

// Takes every whole message and line from the front of `buffer`, leaving an incomplete one
// there, and appends them to `out`. A Content-Length that does not parse, or a framed body that
// is not JSON, fails after the items before it were appended; the bad frame is dropped.
Result<void> take_stdout_items(std::string& buffer, std::vector<StdoutItem>& out);

// One line of standard output: ignored when blank; a message when it is a JSON object once
// trimmed; else the untrimmed line as text.
void emit_stdout_line(std::string_view line, std::vector<StdoutItem>& out);

}  // namespace tavro_optimizer_platform::agent_runtime
