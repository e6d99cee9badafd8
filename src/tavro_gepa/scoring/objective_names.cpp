/*
 * Turns configured spellings into the fixed words and the sign that score comparisons use. All
 * direction lookups go through normalize_gepa_objective_direction, so its two word lists decide
 * what is accepted. An unknown frontier type quietly falls back, while an unknown direction is an
 * error.
 */
#include "tavro_gepa/scoring/objective_names.hpp"

#include <array>
#include <algorithm>

#include "tavro_optimizer_platform/base/text.hpp"

namespace tavro_gepa {

namespace {

using tavro_optimizer_platform::fail;
using tavro_optimizer_platform::OptimizerError;
using tavro_optimizer_platform::quoted_value;

constexpr std::array<std::string_view, 5> kMinimizing = {"min", "down", "lower", "minimize",
                                                         "lower_is_better"};
constexpr std::array<std::string_view, 5> kMaximizing = {"max", "up", "higher", "maximize",
                                                         "higher_is_better"};

bool contains(const auto& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

std::string unknown_direction_text(std::string_view direction) {
  std::string text = "unknown objective direction ";
  text.append(quoted_value(direction));
  text.append("; expected maximize/higher_is_better or minimize/lower_is_better");
  return text;
}

}  // namespace

std::string normalize_gepa_frontier_type(std::string_view frontier_type) {
  std::string normalized = tavro_optimizer_platform::normalize_enum_value(frontier_type);
  // "Per-Objective" becomes "per_objective" and is returned; a misspelt type ends in the fallback
  // without an error.
  if (normalized == "per_objective" || normalized == "per_example_objective") return normalized;
  return "per_example";
}

Result<std::string> normalize_gepa_objective_direction(std::string_view direction) {
  const std::string word = tavro_optimizer_platform::normalize_enum_value(direction);
  if (contains(kMinimizing, word)) return std::string("minimize");
  if (contains(kMaximizing, word)) return std::string("maximize");
  // Quotes the text as configured, not its normalised form, so the user can find it in the
  // settings.
  return fail(OptimizerError::Invariant{unknown_direction_text(direction)});
}

Result<double> objective_direction_factor(const ObjectiveSpec& spec) {
  auto word = normalize_gepa_objective_direction(spec.direction);
  if (!word) {
    // Builds the message anew instead of passing on the inner error, because only this function
    // knows the objective's name.
    std::string text = unknown_direction_text(spec.direction);
    text.append(" for objective ");
    text.append(quoted_value(spec.name));
    return fail(OptimizerError::Invariant{std::move(text)});
  }
  return *word == "minimize" ? -1.0 : 1.0;
}

Result<double> selection_objective_direction(const ObjectiveSetRecord& objective_set) {
  for (const ObjectiveSpec& spec : objective_set.objectives) {
    // The first match decides; directions of other specs are not checked here.
    if (spec.name == objective_set.selection_objective) return objective_direction_factor(spec);
  }
  return 1.0;
}

Result<ObjectiveSetRecord> with_normalized_directions(const ObjectiveSetRecord& objective_set) {
  ObjectiveSetRecord out = objective_set;
  for (ObjectiveSpec& spec : out.objectives) {
    // The first unknown direction ends the call and drops the partly rewritten copy; the input is
    // never changed. For example, "down" gives -1.0 and is stored as "minimize".
    const double factor = TAVRO_TRY(objective_direction_factor(spec));
    spec.direction = factor < 0 ? "minimize" : "maximize";
  }
  return out;
}

}  // namespace tavro_gepa
