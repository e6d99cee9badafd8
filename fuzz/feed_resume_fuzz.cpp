// The resume of a run's two event feeds against what its last commit saw, over feeds that a
// writer made and the input then changed (one byte overwritten, bytes put in, the file cut):
// the open never crashes; a change to a byte the commit saw is refused with an `Invariant`
// error naming the changed file and a line (or, for an event line that no longer reads, the
// JSON error the feed's reader gives), and changes neither file; a change past the commit is
// never taken for one before it, and a resume it allows holds the commit's lines and gives the
// commit's check back. Feeds opened without a check (an earlier version's directory) may be
// refused but never crash the open.
//
// Input: the number of events (1 to 8), the commit's line count, the change's kind, which feed
// it changes, its offset (two bytes), then the bytes it writes; what is left names the events.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/run_state/event_writer.hpp"

namespace tp = tavro_optimizer_platform;
using tavro_fuzz::check;

namespace {

const std::filesystem::path& feed_directory() {
  static const std::filesystem::path dir = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tavro-feed-resume-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) tavro_fuzz::fault("mkdtemp failed");
    return std::filesystem::path(pattern);
  }();
  return dir;
}

enum class Change { Overwrite, Insert, Cut, None };

// Written in place and not synced: the files are rewritten thousands of times a second.
void put(const std::filesystem::path& path, std::string_view text) {
  auto fd = tp::open_file(path, tp::OpenMode::Truncate, 0600);
  check(fd.has_value() && tp::write_all(fd->get(), text, path).has_value(), "write a feed");
}

struct Input {
  std::string_view bytes;
  std::size_t at = 0;
  std::uint8_t next(std::uint8_t otherwise = 0) {
    return at < bytes.size() ? static_cast<std::uint8_t>(bytes[at++]) : otherwise;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input input{std::string_view(reinterpret_cast<const char*>(data), size)};
  const std::size_t events = 1 + input.next() % 8;
  const std::size_t committed = input.next() % (events + 1);
  const auto change = static_cast<Change>(input.next() % 4);
  const bool in_event_feed = input.next() % 2 == 0;
  const std::size_t offset = input.next() * 256u + input.next();
  std::string written;
  for (std::size_t n = 1 + input.next() % 4; n > 0; --n)
    written.push_back(static_cast<char>(input.next('x')));
  const std::string_view names = input.bytes.substr(input.at);

  const std::filesystem::path feed = feed_directory() / "events.jsonl";
  const std::filesystem::path optimizer = tp::optimizer_event_feed_path_for(feed);
  tp::FakeEnv env;
  tp::FeedCommitCheck commit;
  {
    auto writer = tp::EventWriter::open(feed, false, "r", tp::OptimizerAlgorithm::Gepa, env);
    check(writer.has_value(), "fresh open", writer ? "" : writer.error().to_string());
    writer->defer_syncs(true);
    for (std::size_t i = 0; i < events; ++i) {
      if (i == committed) commit = writer->committed_check().value();
      const std::string type(names.substr(std::min(i, names.size()), 1));
      auto emitted = writer->emit(type.empty() ? "t" : type, names.substr(0, i),
                                  tp::Json{{"i", i}});
      check(emitted.has_value(), "emit", emitted ? "" : emitted.error().to_string());
      env.advance(std::chrono::milliseconds(3));
    }
    if (committed == events) commit = writer->committed_check().value();
  }
  const std::filesystem::path& changed = in_event_feed ? feed : optimizer;
  std::string text = tp::read_file(changed).value();
  const std::uint64_t seen = in_event_feed ? commit.event_bytes : commit.optimizer_bytes;
  const std::size_t at = text.empty() ? 0 : offset % (text.size() + 1);
  const std::string before = text;
  switch (change) {
    case Change::Overwrite:
      if (at < text.size()) text[at] = written.front();
      break;
    case Change::Insert:
      text.insert(at, written);
      break;
    case Change::Cut:
      text.resize(at);
      break;
    case Change::None:
      break;
  }
  put(changed, text);
  const bool seen_changed = text.substr(0, std::min<std::size_t>(seen, text.size())) !=
                                before.substr(0, seen) ||
                            text.size() < seen;
  const std::string event_text = tp::read_file(feed).value();
  const std::string optimizer_text = tp::read_file(optimizer).value();

  auto resumed = tp::EventWriter::open(feed, true, "r", tp::OptimizerAlgorithm::Gepa, env,
                                       committed, commit);
  const std::string commit_refusal = "is not the feed the run's last commit saw";
  if (seen_changed) {
    check(!resumed.has_value(), "a change the commit saw is refused");
    const std::string error = resumed.error().to_string();
    if (resumed.error().is<tp::OptimizerError::Invariant>()) {
      check(error.find(commit_refusal) != std::string::npos, "the refusal is the commit's", error);
      check(error.find((in_event_feed ? "event feed " : "optimizer feed ") + changed.string() +
                       " is not") != std::string::npos,
            "the refusal names the changed feed", error);
      check(error.find(": line ") != std::string::npos, "the refusal names a line", error);
    } else {
      check(in_event_feed && resumed.error().is<tp::OptimizerError::Json>(),
            "only an event line that does not read fails otherwise", error);
    }
    check(tp::read_file(feed).value() == event_text &&
              tp::read_file(optimizer).value() == optimizer_text,
          "a refused resume changes neither feed");
  } else if (!resumed) {
    check(resumed.error().to_string().find(commit_refusal) == std::string::npos,
          "a change past the commit is not taken for one before it",
          resumed.error().to_string());
  } else {
    check(resumed->size() >= committed, "the commit's lines are kept");
    const bool lost_lines = resumed->size() > committed;
    resumed->hold_lost_attempt(committed);
    const std::optional<tp::FeedCommitCheck> again = resumed->committed_check();
    check(again && again->lines == committed, "the commit's lines are the committed ones");
    // Blank lines past the commit are kept by the resume, and covered by its next check.
    if (lost_lines) check(*again == commit, "the commit's check is given back while held");
    else
      check(again->event_sha256 == tp::sha256_text(tp::read_file(feed).value()),
            "the check covers the event feed's bytes");
  }
  // The same feeds as an earlier version's directory leaves them: no check to go by.
  put(feed, event_text);
  put(optimizer, optimizer_text);
  (void)tp::EventWriter::open(feed, true, "r", tp::OptimizerAlgorithm::Gepa, env, committed,
                              std::nullopt);
  return 0;
}
