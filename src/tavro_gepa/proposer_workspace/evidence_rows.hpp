// The flat per-rollout evidence of a proposer round: the rollout rows and the proposer examples,
// with the visibility rule and the rollout trace lookup the other read models share. Every
// function here is a pure function of its input (apart from reading trace files) and never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tavro_gepa/proposer_workspace/proposer_input.hpp"

namespace tavro_gepa {

using codex_app_server::CodexProposerInput;

// Whether the proposer may see the frame: never a heldout stage or split, only the four
// training stages, and only tasks of the reflection pool when the pool names any.
bool proposer_visible_frame(const CodexProposerInput& input, const SensorFrame& frame);

// The frame's stored trace, or, when that lacks the example and the summary texts, the file
// "<run dir>/rollout_traces/<frame id>.json" two levels above the workspace. Unreadable,
// oversized or malformed files and ids that are not a plain file name fall back to the stored
// trace (null when none).
Json frame_rollout_trace(const std::filesystem::path& workspace_dir, const SensorFrame& frame);

Json proposer_score_only_row(const CodexProposerInput& input, const CandidateRecord& record,
                             const RolloutScore& score, std::string_view stage);
// Train scores when there are any, else minibatch scores, filtered by the reflection pool.
Json proposer_score_only_rows(const CodexProposerInput& input, const CandidateRecord& record);

// One row per visible frame, or the record's score-only rows when it has none; registry order.
Json rollouts_read_model(const CodexProposerInput& input);
// The same without a copy: a round with a keep shares the rows it put together once (see
// `ProposerEvidenceKeep::round_rows`).
std::shared_ptr<const Json> shared_rollouts_read_model(const CodexProposerInput& input);
// How many rows `rollouts_read_model` holds; a round with a keep counts them without putting
// them together.
std::uint64_t rollout_row_count(const CodexProposerInput& input);
Json proposer_rollout_row(const CodexProposerInput& input, const CandidateRecord& record,
                          const SensorFrame& frame);
// The same of the frame's trace (`frame_rollout_trace`) read once for all of a frame's rows.
Json proposer_rollout_row(const CandidateRecord& record, const SensorFrame& frame,
                          const Json& trace);

Json proposer_example_row(const CodexProposerInput& input, const CandidateRecord& record,
                          const SensorFrame& frame);
Json proposer_example_row(const CodexProposerInput& input, const CandidateRecord& record,
                          const SensorFrame& frame, const Json& trace);
// The thirteen keys the reflector input and the failure summary copy (null where absent).
Json proposer_example_compact(const Json& row);
using ProposerExampleSortKey = std::tuple<std::string, std::string, std::int64_t, std::string>;
// (candidate id, stage, seed, example id).
ProposerExampleSortKey proposer_example_sort_key(const Json& row);

// A round's examples in their order, walked without copying a row. Each row lives in storage
// that its holder keeps unchanged while the list is read: the kept candidate rows a round's
// `RoundRows` holds, the rows made for a round without a keep, or a caller's array for the
// length of one call. A round's list costs a pointer a row, so a round with a keep no longer
// copies every row the run holds to hand the same rows to its readers.
class ExampleRows {
 public:
  class iterator {
   public:
    using value_type = Json;
    using difference_type = std::ptrdiff_t;
    using reference = const Json&;
    using pointer = const Json*;
    using iterator_category = std::forward_iterator_tag;

    iterator() = default;
    explicit iterator(const Json* const* at) : at_(at) {}
    const Json& operator*() const { return **at_; }
    const Json* operator->() const { return *at_; }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++at_;
      return old;
    }
    bool operator==(const iterator&) const = default;

   private:
    const Json* const* at_ = nullptr;
  };

  ExampleRows() = default;
  // Every element of `rows` when it is an array (as the readers take a document), none
  // otherwise; `rows` must outlive the list and stay unchanged.
  explicit ExampleRows(const Json& rows);

  void reserve(std::size_t n) { rows_.reserve(n); }
  void push_back(const Json& row) { rows_.push_back(&row); }
  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  const Json& operator[](std::size_t i) const { return *rows_[i]; }
  iterator begin() const { return iterator(rows_.data()); }
  iterator end() const { return iterator(rows_.data() + rows_.size()); }
  // The rows copied into one array, for a reader that needs the document itself.
  Json to_json() const;

 private:
  std::vector<const Json*> rows_;
};

// The example rows (and score-only rows), stably sorted by `proposer_example_sort_key`.
Json proposer_examples_read_model(const CodexProposerInput& input);
// The same without a copy: a round with a keep walks the kept rows of its `RoundRows` (see
// `ProposerEvidenceKeep::round_rows`); the handle keeps them.
std::shared_ptr<const ExampleRows> shared_examples_read_model(const CodexProposerInput& input);

// Shared small readers of outside JSON.
namespace workspace_json {
const Json* member(const Json& value, std::string_view key);
const Json* member_at(const Json& value, std::initializer_list<std::string_view> keys);
std::string text_or(const Json* value, std::string_view fallback);
// A signed seed when the value is an integer that fits, else 0.
std::int64_t seed_of(const Json* value);
// The number as a double when it is one.
std::optional<double> number_of(const Json* value);
// The path without its last component; none for the empty path and a bare root.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path);
}  // namespace workspace_json

}  // namespace tavro_gepa
