// Small builders of candidates, frames and objective sets for the scoring tests.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "tavro_gepa/state/run_records.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/records/scores.hpp"

namespace tavro_gepa::scoring_test {

namespace platform = tavro_optimizer_platform;

// The direction defaults to maximize, so {"quality"} alone is a complete objective.
struct Objective {
  std::string name;
  std::string direction = "maximize";
};

// The selection name is passed on without a look at the objectives, which lets a test select an
// objective that is not declared.
inline platform::ObjectiveSetRecord objective_set(std::initializer_list<Objective> objectives,
                                                  std::string selection = "quality",
                                                  std::string frontier_type = "per_example") {
  std::vector<platform::ObjectiveSpec> specs;
  for (const Objective& o : objectives) {
    platform::ObjectiveScore score;
    score.objective = o.name;
    score.source = "container";
    platform::ObjectiveSpec spec = platform::ObjectiveSpec::from_objective_score(score);
    // Set after from_objective_score, so it replaces whatever direction that call gave. The word
    // goes in as written, which is how "sideways" or "Lower-Is-Better" reaches the code under
    // test.
    spec.direction = o.direction;
    specs.push_back(std::move(spec));
  }
  return platform::ObjectiveSetRecord::from_specs(selection, frontier_type, std::move(specs), {});
}

// Two frames for the same example and stage get the same sensor_frame_id, even when their scores
// differ.
inline SensorFrame frame(std::string example, std::string stage,
                         std::vector<std::pair<std::string, double>> scores, double reward = 0.0,
                         std::string split = "train") {
  SensorFrame f;
  f.schema_version = "sensor_frame.v1";
  // Must come before stage is moved from below, or the id could lose its stage part.
  f.sensor_frame_id = "frame_" + example + "_" + stage;
  f.example_id = example;
  f.task_id = "task_" + example;
  f.split = std::move(split);
  f.evaluation_stage = std::move(stage);
  f.reward = reward;
  f.status = "completed";
  for (auto& [name, value] : scores) {
    // The scores keep the caller's order, and all name "container" as their source; a test that
    // needs another source overwrites the entry.
    f.objective_scores.push_back({name, value, "container", std::nullopt, {}});
  }
  return f;
}

inline CandidateRecord candidate(std::string id, std::string source = "seed",
                                 std::string status = "full_train_evaluated") {
  CandidateRecord c;
  c.candidate_id = std::move(id);
  c.source = std::move(source);
  c.status = std::move(status);
  return c;
}

// An eligible candidate whose training reward and "quality" score on each example are `rewards`.
inline CandidateRecord trained(std::string id, std::vector<std::pair<std::string, double>> rewards,
                               std::string source = "seed") {
  CandidateRecord c = candidate(std::move(id), std::move(source));
  double sum = 0.0;
  // Each reward goes in twice, as a training score and as the quality of a full-train frame, so
  // the two views of an example agree.
  for (auto& [example, reward] : rewards) {
    c.train_scores.push_back({example, "task_" + example, reward});
    c.sensor_frames.push_back(frame(example, "candidate_full_train", {{"quality", reward}}, reward));
    sum += reward;
  }
  // The mean over the examples: rewards 1.0 and 0.0 give 0.5. With no rewards the field keeps its
  // default, which avoids dividing zero by zero.
  if (!rewards.empty()) c.train_reward = sum / static_cast<double>(rewards.size());
  return c;
}

// The row's task_id is the bare example name, which the scoring code matches with a frame's
// example_id, not with its "task_" id.
inline platform::Json row(const std::string& example) {
  return platform::Json{{"task_id", example}};
}

// Order and repeats are kept, since tests rely on both.
inline std::vector<platform::Json> rows(std::initializer_list<std::string> examples) {
  std::vector<platform::Json> out;
  for (const std::string& e : examples) out.push_back(row(e));
  return out;
}

// Another kind of error gets a prefix, so it cannot pass for an invariant error with the same
// text.
inline std::string invariant_text(const platform::OptimizerError& e) {
  const auto* invariant = e.get_if<platform::OptimizerError::Invariant>();
  return invariant ? invariant->text : "not an invariant error: " + e.to_string();
}

template <typename T>
std::string error_of(const platform::Result<T>& result) {
  return result ? std::string("no error") : invariant_text(result.error());
}

}  // namespace tavro_gepa::scoring_test
