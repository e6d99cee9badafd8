#include "tavro_optimizer_platform/run_state/feed_normalization.hpp"

#include <cerrno>
#include <functional>
#include <optional>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/base/normalization.hpp"
#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/terminal/event_lines.hpp"

namespace tavro_optimizer_platform {

namespace {

std::string replace_all(const std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out.append(to);
  }
  out.append(text, pos, std::string::npos);
  return out;
}

// Members that measure this run's clock or disk rather than what it decided (wall times, rates
// derived from them, predicted instants, file sizes) and effect ids, which hash the run's
// paths. Two equal runs differ in them.
bool is_measured_member(std::string_view key) {
  if (key.find("_seconds") != std::string_view::npos) return true;
  if (key == "runtime_effect_id" || key == "effect_id") return true;
  for (std::string_view suffix : {"_at", "_at_high", "_at_low", "_bytes"})
    if (key.ends_with(suffix)) return true;
  return key == "bytes" || key == "tokens_per_second" || key == "tokens_per_minute" ||
         key == "estimated_effective_concurrency" || key.starts_with("seconds_to_limit");
}

// Drops "ts"/"at" and measured members and replaces the root inside strings, at every depth.
void strip_run_specifics(Json& value, std::string_view root) {
  if (value.is_string()) {
    if (!root.empty()) {
      const auto& text = value.get_ref<const std::string&>();
      if (text.find(root) != std::string::npos) value = replace_all(text, root, kArtifactRootPlaceholder);
    }
  } else if (value.is_array()) {
    for (Json& element : value) strip_run_specifics(element, root);
  } else if (value.is_object()) {
    value.erase("ts");
    value.erase("at");
    for (auto it = value.begin(); it != value.end();) {
      if (is_measured_member(it.key())) {
        it = value.erase(it);
      } else {
        strip_run_specifics(*it, root);
        ++it;
      }
    }
  }
}

// A feed's lines read a chunk at a time: what is held is a chunk and the longest line, never
// the whole feed (a long run's feed is tens of megabytes). A line is what lies between two line
// feeds, without a '\r' before its line feed; the last one needs none.
class FeedLines {
 public:
  // Opens the feed and reads its first chunk, so that a feed that cannot be read fails here.
  static Result<FeedLines> open(const std::filesystem::path& path) {
    FeedLines lines(TAVRO_TRY(open_file(path, OpenMode::Read)), path);
    TAVRO_TRY_VOID(lines.fill());
    return lines;
  }

  // The next line, valid until the next call; none after the last one.
  Result<std::optional<std::string_view>> next() {
    for (;;) {
      const std::size_t hit = buffer_.find('\n', scanned_);
      if (hit != std::string::npos) return take(hit, hit + 1);
      if (eof_) {
        if (begin_ == buffer_.size()) return std::optional<std::string_view>();
        return take(buffer_.size(), buffer_.size());
      }
      buffer_.erase(0, begin_);
      begin_ = 0;
      scanned_ = buffer_.size();
      TAVRO_TRY_VOID(fill());
    }
  }

 private:
  FeedLines(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

  std::optional<std::string_view> take(std::size_t end, std::size_t next_begin) {
    std::string_view line(buffer_.data() + begin_, end - begin_);
    if (line.ends_with('\r')) line.remove_suffix(1);
    begin_ = scanned_ = next_begin;
    return line;
  }

  Result<void> fill() {
    const std::size_t had = buffer_.size();
    buffer_.resize(had + kEventFeedReadChunk);
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer_.data() + had, kEventFeedReadChunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int error = errno;
        buffer_.resize(had);
        return fail(errno_io(path_, error));
      }
      buffer_.resize(had + static_cast<std::size_t>(n));
      eof_ = n == 0;
      return {};
    }
  }

  UniqueFd fd_;
  std::filesystem::path path_;
  std::string buffer_;
  std::size_t begin_ = 0;    // where the next line starts
  std::size_t scanned_ = 0;  // from where a line feed is looked for
  bool eof_ = false;
};

// Calls `line_fn(value)` for the value of every non-blank line of a feed, in order.
template <typename Fn>
Result<void> for_each_line(FeedLines& lines, Fn&& line_fn) {
  std::uint32_t line_number = 0;
  for (;;) {
    const std::optional<std::string_view> line = TAVRO_TRY(lines.next());
    if (!line) return {};
    ++line_number;
    if (is_blank(*line)) continue;
    auto value = parse_json_text(*line);
    if (!value) {
      JsonError error = value.error();
      error.line = line_number + error.line.value_or(1) - 1;
      return fail(OptimizerError::json(std::move(error)));
    }
    TAVRO_TRY_VOID(line_fn(std::move(*value)));
  }
}

}  // namespace

namespace {

// What the event normalisation does before the cache rules.
void strip_event_value(Json& value, std::string_view artifact_root) {
  // The strip recurses; a value built in memory may nest deeper than any stack allows.
  if (!json_nesting_within(value, kJsonMaxDepth)) clip_json_nesting(value, kJsonMaxDepth);
  strip_run_specifics(value, artifact_root);
}

// One pass of the cache normalisation at the top does what a pass per object would: it is
// recursive and applying it twice changes nothing.
constexpr std::string_view kEventProfile = "generic";

}  // namespace

Json normalize_event_value(Json value, std::string_view artifact_root) {
  strip_event_value(value, artifact_root);
  return normalize_for_cache_value(value, kEventProfile);
}

Result<void> normalize_event_feed(const std::filesystem::path& input,
                                  const std::filesystem::path& output,
                                  const std::filesystem::path& artifact_root) {
  const std::string root = display_path(artifact_root);
  FeedLines lines = TAVRO_TRY(FeedLines::open(input));
  // The lines go to the file in pieces as they are made (the normalised feed of a long run is
  // tens of megabytes); a line that does not read discards the file unwritten.
  return write_file_atomic_chunks(
      output, [&](const std::function<void(std::string_view)>& write) -> Result<void> {
        std::string piece;
        bool any_line = false;
        TAVRO_TRY_VOID(for_each_line(lines, [&](Json value) -> Result<void> {
          any_line = true;
          // The normalised value's text, written as the rules walk the line's value rather
          // than from a normalised copy of it.
          strip_event_value(value, root);
          write_normalized_canonical(value, kEventProfile, piece);
          piece.push_back('\n');
          if (piece.size() >= 65536) {
            write(piece);
            piece.clear();
          }
          return {};
        }));
        // An empty feed gives one line feed, as every other ends with one.
        if (!any_line) piece = "\n";
        write(piece);
        return {};
      });
}

Result<void> compare_normalized_event_feeds(std::string_view left, std::string_view right) {
  auto read_utf8 = [](const std::filesystem::path& path) -> Result<std::string> {
    std::string text = TAVRO_TRY(read_file(path));
    if (to_valid_utf8(text) != text)
      return fail(OptimizerError::io(path, std::make_error_code(std::errc::illegal_byte_sequence)));
    return text;
  };
  const std::string left_text = TAVRO_TRY(read_utf8(std::filesystem::path(left)));
  const std::string right_text = TAVRO_TRY(read_utf8(std::filesystem::path(right)));
  if (left_text != right_text) {
    std::string message(left);
    message.append(" differs from ").append(right);
    return fail(OptimizerError::EventCompare{std::move(message)});
  }
  return {};
}

Result<std::string> replay_event_feed(std::string_view path, const Env& env) {
  FeedLines lines = TAVRO_TRY(FeedLines::open(std::filesystem::path(path)));
  std::string out;
  TAVRO_TRY_VOID(for_each_line(lines, [&](Json value) -> Result<void> {
    std::string_view type = "event";
    std::string_view message;
    Json fields;
    if (value.is_object()) {
      if (auto it = value.find("type"); it != value.end() && it->is_string())
        type = it->get_ref<const std::string&>();
      if (auto it = value.find("message"); it != value.end() && it->is_string())
        message = it->get_ref<const std::string&>();
      if (auto it = value.find("fields"); it != value.end()) fields = *it;
    }
    if (auto line = event_visualization::terminal_line_for_event(type, message, fields, env)) {
      out.append(*line);
      out.push_back('\n');
    }
    return {};
  }));
  return out;
}

}  // namespace tavro_optimizer_platform
