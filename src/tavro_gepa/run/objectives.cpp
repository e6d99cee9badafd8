/*
 * Settles which objectives a run has, which of them drives selection and in which direction each
 * one counts, and packs this into an `ObjectiveSetRecord`. Names are collected in a `Declared`
 * list, which keeps their order and the source that first gave each one. The selection objective
 * is then fixed against that list, and each entry becomes a spec with its direction.
 */
#include "tavro_gepa/run/objectives.hpp"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tavro_gepa/scoring/objective_names.hpp"
#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/records/sensors.hpp"

namespace tavro_gepa {

namespace platform = tavro_optimizer_platform;
using platform::Json;

namespace {

// Counted in bytes after trimming, and applied to names from task rows only; configured and module
// names have no such limit here.
constexpr std::size_t kMaxRowObjectiveLength = 96;

// The names declared so far with their sources, in declaration order, each name once.
class Declared {
 public:
  // Trimming comes before the duplicate check, so " acc " and "acc" are one name, and the source
  // that gave it first is kept.
  void add(std::string_view raw_name, std::string_view source) {
    const std::string_view name = platform::trim_white_space(raw_name);
    if (name.empty() || !names_.emplace(name).second) return;
    entries_.emplace_back(std::string(name), std::string(source));
  }
  // Does not trim or test for empty, so the caller must pass a trimmed, non-empty name. A name
  // already declared keeps its place and source.
  void add_front(std::string name, std::string_view source) {
    if (!names_.insert(name).second) return;
    entries_.insert(entries_.begin(), {std::move(name), std::string(source)});
  }
  bool empty() const { return entries_.empty(); }
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  // Holds exactly the names in `entries_`; both add methods must change the two together.
  std::set<std::string, std::less<>> names_;
  std::vector<std::pair<std::string, std::string>> entries_;
};

// Plain ASCII only: "f1.macro" passes, while a name with an inner space or an accented letter
// makes the row's objective unusable.
bool is_objective_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// The row's trimmed "objective" when it is a usable objective name.
std::optional<std::string_view> row_objective(const Json& row) {
  // A row without a usable objective is passed over, not reported as an error.
  if (!row.is_object()) return std::nullopt;
  auto it = row.find("objective");
  if (it == row.end() || !it->is_string()) return std::nullopt;
  // A view into the row's own string, valid only as long as the row is.
  const std::string_view name = platform::trim_white_space(it->get_ref<const std::string&>());
  if (name.empty() || name.size() > kMaxRowObjectiveLength) return std::nullopt;
  for (char c : name)
    if (!is_objective_char(c)) return std::nullopt;
  return name;
}

Declared declare_names(const GepaConfig& gepa, const PromptProgram& program,
                       std::span<const Json> train_rows, std::span<const Json> heldout_rows) {
  Declared declared;
  for (const std::string& key : gepa.objective_keys) declared.add(key, "gepa.objective_keys");
  // The test is on what was declared, not on what was configured: keys that are all blank add
  // nothing, and the next source is tried.
  if (!declared.empty()) return declared;

  for (const auto& module : program.target_modules)
    declared.add(module.objective, "program.target_modules");
  if (!declared.empty()) return declared;

  // Train names "acc", "cost" and heldout names "acc", "speed" give acc, cost, speed.
  for (auto rows : {train_rows, heldout_rows})
    for (const Json& row : rows)
      if (auto name = row_objective(row)) declared.add(*name, "tasks.objective");
  if (!declared.empty()) return declared;

  // Ensures the list is never empty, which the `front()` call in `declared_objective_set` relies
  // on.
  declared.add("outcome_reward", "rollout_response.outcome_reward");
  return declared;
}

platform::JsonObject declaration_metadata(const GepaConfig& gepa, const PromptProgram& program,
                                          std::size_t train_rows, std::size_t heldout_rows) {
  platform::JsonObject metadata;
  metadata["program_id"] = program.program_id;
  metadata["source"] = "gepa.run_start";
  // The counts cover all rows given, with or without an objective of their own.
  metadata["train_rows"] = static_cast<std::uint64_t>(train_rows);
  metadata["heldout_rows"] = static_cast<std::uint64_t>(heldout_rows);
  metadata["frontier_type_source"] = "gepa.frontier_type";
  metadata["objective_keys"] = gepa.objective_keys;
  metadata["objective_directions"] = gepa.objective_directions;
  return metadata;
}

}  // namespace

ObjectiveSetRecord declared_objective_set(const GepaConfig& gepa, const PromptProgram& program,
                                          std::span<const Json> train_rows,
                                          std::span<const Json> heldout_rows) {
  Declared declared = declare_names(gepa, program, train_rows, heldout_rows);

  std::string selection_objective;
  // Needs a variable of its own, because `configured` is a view into it.
  const std::string configured_text = gepa.selection_objective.value_or("");
  const std::string_view configured = platform::trim_white_space(configured_text);
  if (!configured.empty()) {
    selection_objective = configured;
    // With keys "acc", "cost", selecting "speed" gives speed, acc, cost, but selecting "cost"
    // leaves acc, cost. The selection objective is therefore not always the first spec.
    declared.add_front(selection_objective, "gepa.selection_objective");
  } else {
    selection_objective = declared.entries().front().first;
  }

  std::vector<platform::ObjectiveSpec> specs;
  for (const auto& [name, source] : declared.entries()) {
    platform::ObjectiveScore score;
    score.objective = name;
    score.source = source;
    platform::ObjectiveSpec spec = platform::ObjectiveSpec::from_objective_score(score);
    // Looked up by the trimmed name; without an entry the direction is "maximize".
    auto direction = gepa.objective_directions.find(name);
    const std::string configured =
        direction == gepa.objective_directions.end() ? "maximize" : direction->second;
    // Validation admits only known words; an unknown one is kept as written so that scoring
    // refuses it by name instead of quietly maximising.
    spec.direction = normalize_gepa_objective_direction(configured).value_or(configured);
    specs.push_back(std::move(spec));
  }

  return ObjectiveSetRecord::from_specs(
      selection_objective, normalize_gepa_frontier_type(gepa.frontier_type), std::move(specs),
      declaration_metadata(gepa, program, train_rows.size(), heldout_rows.size()));
}

}  // namespace tavro_gepa
