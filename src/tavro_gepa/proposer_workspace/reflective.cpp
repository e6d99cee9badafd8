/*
 * Turns the round's sensor frames into reflective frames, JSON records that join a rollout's
 * inputs, outputs and feedback, and samples winning and losing examples for the reflector. One
 * function builds a record from a candidate and a frame; the list functions choose which records
 * go into the document. With kept evidence they rank by the kept ids first and build values just
 * for the chosen frames; otherwise they build the visible frames, sort them and cut the list. Both
 * routes must order frames alike, because the text form stands for the pretty-printed read model.
 */
#include "tavro_gepa/proposer_workspace/reflective.hpp"

#include <algorithm>

#include "tavro_gepa/proposer_workspace/contract.hpp"
#include "tavro_gepa/proposer_workspace/kept_evidence.hpp"
#include "tavro_optimizer_platform/base/text.hpp"

namespace tavro_gepa {

namespace platform = tavro_optimizer_platform;
using namespace workspace_json;

namespace {

// Part of the reflective frame id, so a change here renames the frames and no longer matches ids
// made before it.
constexpr std::string_view kAlgorithmId = "tavro_gepa.v1";
constexpr std::string_view kAdapterId = "tavro.container_sensor_frame_adapter";
// Names the layout in the adapter spec, the evidence, the frame metadata and the document, so a
// change of layout has one place to be announced.
constexpr std::string_view kFrameSchema = "gepa_reflective_frame.v1";
constexpr std::string_view kAdapterSource = "https://gepa-ai.github.io/gepa/guides/adapters/";
// Both the kept and the unkept route cut at this number, after ordering by id.
constexpr std::size_t kMaxFrames = 80;

// Keeps an absent value apart from an empty one: no value becomes JSON null, an empty string stays
// "".
Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The tests run from strongest claim to weakest and the first match wins. A failed frame with 3
// tool calls gets 0.55, not 0.85, because the failure is asked first.
double confidence_of(const SensorFrame& frame) {
  if (frame.failure) return 0.55;
  // A digest alone is not enough: with 0 requests and 0 tool calls the frame falls through to the
  // side-info test and may end at 0.35.
  if (frame.trace_digest &&
      frame.trace_digest->llm_request_count + frame.trace_digest->tool_call_count > 0)
    return 0.85;
  if (frame.actionable_side_info) return 0.7;
  return 0.35;
}

}  // namespace

// The required keys listed here are top-level members of the evidence object that
// reflective_frame_value builds. Dropping or renaming one there without changing this list would
// make the frames contradict the spec they carry.
Json reflective_adapter_spec() {
  return Json{{"adapter_id", std::string(kAdapterId)},
              {"adapter_version", "v1"},
              {"source", std::string(kAdapterSource)},
              {"evidence_schema_version", std::string(kFrameSchema)},
              {"required_evidence_keys",
               Json::array({"schema_version", "source", "adapter", "subject", "inputs",
                            "generated_outputs", "feedback", "actionable_side_info", "sensors",
                            "refs"})}};
}

// Candidate "c2" with sensor frame "f7" gives "reflect:tavro_gepa.v1:c2:f7". The prefix is the
// same for all ids, so sorting by id sorts by candidate and then frame, as text: "c10" comes
// before "c2".
std::string reflective_frame_id(const CandidateRecord& candidate, const SensorFrame& frame) {
  return "reflect:" + std::string(kAlgorithmId) + ":" + candidate.candidate_id + ":" +
         frame.sensor_frame_id;
}

// Looks up the frame's rollout trace and hands it to the overload below, which does the building.
// A caller that already holds the trace can call that one directly and save the lookup.
Json reflective_frame_value(const CodexProposerInput& input, const CandidateRecord& candidate,
                            const SensorFrame& frame) {
  return reflective_frame_value(input, candidate, frame,
                                frame_rollout_trace(input.workspace_dir, frame));
}

// Members found in the trace take precedence over the frame's own fields, which serve as
// fallbacks. The pointers taken into the trace are read before the return and their values copied,
// so the result does not depend on the trace living on.
Json reflective_frame_value(const CodexProposerInput& input, const CandidateRecord& candidate,
                            const SensorFrame& frame, const Json& trace) {
  const auto& targets = input.config.candidate.target_modules;
  // Of several target modules the first alone names the component; the full list still goes into
  // the request.
  const std::string component = targets.empty() ? "candidate" : targets.front();
  // Inside the evidence a missing rollout id is written as "", while the outer record below writes
  // null for it.
  const std::string rollout_id = frame.rollout_id.value_or("");
  Json trace_refs = Json::array();
  if (frame.trace_digest) trace_refs.push_back("trace_sha256:" + frame.trace_digest->sha256);
  const double confidence = confidence_of(frame);
  Json artifact_refs = Json::array();
  for (const auto& ref : frame.artifact_refs) {
    Json value = platform::record::to_json(ref);
    // A reference whose record form is null is left out, so the list can be shorter than the
    // frame's.
    if (!value.is_null()) artifact_refs.push_back(std::move(value));
  }
  const std::string failure_class =
      frame.failure ? std::string(frame.failure->failure_class()) : std::string();
  std::string rationale;
  // The first rationale that is not blank wins, in the order of the scores. With rationales "  ",
  // "wrong label" and "too long" the result is "wrong label"; with none it stays empty.
  for (const auto& score : frame.objective_scores)
    if (score.rationale && !platform::is_blank(*score.rationale)) {
      rationale = *score.rationale;
      break;
    }
  // The trace's summary is preferred, then the one stored in the frame's metadata, then null. A
  // summary present in the trace as null still counts as found and stops the fallback.
  Json summary = nullptr;
  if (const Json* value = member(trace, "summary")) {
    summary = *value;
  } else if (auto stored = frame.metadata.member("summary")) {
    summary = std::move(*stored);
  }
  const Json* outcome_at = member(trace, "outcome");
  // The fallback has the status, success status and reward from the frame itself, so an outcome is
  // there even without a trace.
  Json outcome = outcome_at ? *outcome_at
                            : Json{{"status", frame.status},
                                   {"success_status", optional_text(frame.success_status)},
                                   {"reward", platform::finite_or_null(frame.reward)}};
  // The example is looked up two levels down, under "task_payload". Without it the two ids still
  // tell which example was run.
  const Json* example_at = member_at(trace, {"task_payload", "example"});
  Json example = example_at ? *example_at
                            : Json{{"example_id", frame.example_id}, {"task_id", frame.task_id}};
  Json request{{"evaluation_stage", frame.evaluation_stage},
               {"target_modules", Json(targets)},
               {"example_id", frame.example_id},
               {"task_id", frame.task_id}};
  const Json* tools_at = member(trace, "tool_calls");
  const Json* stats_at = member(trace, "substitution_stats");
  Json objective_scores = Json::array();
  for (const auto& score : frame.objective_scores)
    objective_scores.push_back(platform::record::to_json(score));

  // Made once and used in both the evidence subject and the outer record, which keeps the two
  // equal.
  const Json parent_id = optional_text(candidate.parent_id);
  Json evidence{
      {"schema_version", std::string(kFrameSchema)},
      {"source", "sensor_frame_adapter"},
      {"adapter", reflective_adapter_spec()},
      {"adapter_source", std::string(kAdapterSource)},
      {"subject",
       {{"algorithm_id", std::string(kAlgorithmId)},
        {"candidate_id", candidate.candidate_id},
        {"parent_candidate_id", parent_id},
        {"component_id", component},
        {"rollout_id", rollout_id},
        {"example_id", frame.example_id}}},
      {"rollout_id", rollout_id},
      {"example_id", frame.example_id},
      {"inputs", {{"example", std::move(example)}, {"request", std::move(request)}}},
      {"generated_outputs", {{"summary", std::move(summary)}, {"outcome", std::move(outcome)}}},
      {"feedback",
       {{"reward", platform::finite_or_null(frame.reward)},
        {"objective_scores", std::move(objective_scores)},
        {"verifier_rationale", rationale}}},
      {"actionable_side_info",
       frame.actionable_side_info ? *frame.actionable_side_info : Json::object()},
      {"sensors",
       {{"confidence", confidence},
        {"trace_digest", frame.trace_digest ? platform::record::to_json(*frame.trace_digest)
                                            : Json(nullptr)}}},
      {"refs",
       {{"trace_refs", trace_refs},
        {"rollout_id", rollout_id},
        {"sensor_frame_id", frame.sensor_frame_id},
        {"artifact_refs", artifact_refs}}},
      {"trace_refs", trace_refs},
      {"tool_calls", tools_at ? *tools_at : Json::array()},
      {"substitution_stats",
       stats_at ? *stats_at
                : Json{{"attempted", 0}, {"applied", 0}, {"warnings", Json::array()}}},
      {"failure_class", failure_class},
      {"usage", frame.usage},
      {"confidence", confidence},
      {"component_id", component}};
  // This comes after the evidence is built because the artifact references are moved here; the
  // evidence took its own copy earlier. Moving them first would leave the evidence with an empty
  // or null list.
  return Json{{"frame_id", reflective_frame_id(candidate, frame)},
              {"algorithm_id", std::string(kAlgorithmId)},
              {"component_id", component},
              {"candidate_id", candidate.candidate_id},
              {"parent_candidate_id", parent_id},
              {"rollout_id", optional_text(frame.rollout_id)},
              {"artifact_refs", std::move(artifact_refs)},
              {"metadata",
               {{"adapter_id", std::string(kAdapterId)},
                {"adapter_version", "v1"},
                {"evidence_schema_version", std::string(kFrameSchema)},
                {"sensor_frame_id", frame.sensor_frame_id}}},
              {"evidence", std::move(evidence)}};
}

namespace {

// A kept candidate's reflective frame, owned by the candidate's kept rows, with where its frame
// is: the candidate's index in the round (the keep's rows are in registry order) and the row.
struct KeptFrame {
  // Borrowed from the kept evidence, so that must outlive this struct. The row must have a
  // reflective frame, since id() dereferences it unchecked.
  const KeptEvidenceRow* row = nullptr;
  // Also used as an index into the input's candidates, so the kept list and the candidates must
  // run in parallel.
  std::size_t candidate = 0;
  std::size_t order = 0;  // among all the round's frames, registry order
  const std::string& id() const { return row->reflective->id; }
};

// The first frames by id of the kept candidates' frames, which `kept` owns, as a stable sort
// of them all would give them (equal ids in registry order). Only those are ordered: the run's
// frames grow with every candidate, the first ones do not.
std::vector<KeptFrame> first_kept_frames(
    const std::vector<std::shared_ptr<const KeptCandidateEvidence>>& kept) {
  std::vector<KeptFrame> frames;
  // The number of frames collected so far becomes the order, giving 0, 1, 2 across candidates.
  // Rows without a reflective frame are passed over and use up no number.
  for (std::size_t i = 0; i < kept.size(); ++i)
    for (const auto& row : kept[i]->rows)
      if (row->reflective) frames.push_back({row.get(), i, frames.size()});
  // Ties on the id are settled by the order number, so no two frames compare equal. That makes the
  // unstable algorithms below give the result of a stable sort: ids b, a, a with orders 0, 1, 2
  // come out as a(1), a(2), b(0).
  auto before = [](const KeptFrame& a, const KeptFrame& b) {
    if (const int order = a.id().compare(b.id()); order != 0) return order < 0;
    return a.order < b.order;
  };
  // With 200 frames, nth_element moves the 80 smallest to the front in no particular order, the
  // rest are dropped, and the sort below handles 80 instead of 200.
  if (frames.size() > kMaxFrames) {
    std::nth_element(frames.begin(), frames.begin() + kMaxFrames, frames.end(), before);
    frames.resize(kMaxFrames);
  }
  std::sort(frames.begin(), frames.end(), before);
  return frames;
}

// The value of a kept frame's reflective frame, made again from its frame in the round's
// registry: the row was made from a frame with that id and text, and the candidate's members
// the value reads are among those the row is kept for (see kept_evidence.hpp).
Json kept_frame_value(const CodexProposerInput& input, const KeptFrame& kept) {
  const CandidateRecord& candidate = input.candidates[kept.candidate];
  for (const SensorFrame& frame : candidate.sensor_frames)
    if (frame.sensor_frame_id == kept.row->frame_id)
      return reflective_frame_value(input, candidate, frame);
  return nullptr;  // not reached: the keep's rows are the round's candidates' frames
}

// The count is taken from the list before the list is moved into the document. It is right for a
// list of null placeholders too, which the text route relies on.
Json reflective_frames_document(Json list) {
  const std::size_t count = list.size();
  return Json{{"schema_version", std::string(kFrameSchema)},
              {"adapter", reflective_adapter_spec()},
              {"frame_count", count},
              {"frames", std::move(list)}};
}

}  // namespace

GuardedText reflective_frames_text(const CodexProposerInput& input) {
  // Without kept evidence there are no stored texts to reuse, so the whole read model is built and
  // printed.
  const auto kept = kept_round_evidence(input);
  if (!kept) return {platform::write_pretty(reflective_frames_read_model(input))};
  // The first frames' texts are written, each in place of a null in the document; a frame the
  // last round wrote too is not made again.
  const std::vector<KeptFrame> frames = first_kept_frames(*kept);
  Json list = Json::array();
  // Resizing the underlying array fills it with nulls, one for each chosen frame, so the document
  // already has its final frame count.
  list.get_ref<Json::array_t&>().resize(frames.size());
  const Json document = reflective_frames_document(std::move(list));
  const Json& slots = document.at("frames");
  std::vector<std::shared_ptr<const KeptReflectiveFrame>> ids;
  ids.reserve(frames.size());
  for (const KeptFrame& frame : frames) ids.push_back(frame.row->reflective);
  // The callback runs for an index whose text has to be made. It prints at depth 2 because a frame
  // sits inside the "frames" array inside the document object, and it records the guard's answer
  // with the text so both can be reused.
  const std::vector<std::shared_ptr<const GuardedText>> texts =
      input.evidence_keep->reflective_texts(ids, [&](std::size_t i) {
        GuardedText made{platform::write_pretty_at(kept_frame_value(input, frames[i]), 2)};
        made.passes = passes_leak_guard(made.text);
        return made;
      });
  std::vector<platform::PrettyText> placed;
  std::vector<std::string_view> parts;
  placed.reserve(frames.size());
  parts.reserve(frames.size());
  bool parts_pass = true;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // The slot is identified by its address inside the document, so the document must not be moved
    // or changed until the text has been written.
    placed.push_back({&slots[i], texts[i]->text, true});
    parts.push_back(texts[i]->text);
    parts_pass = parts_pass && texts[i]->passes;
  }
  GuardedText out{platform::write_pretty(document, placed)};
  // The frames' own answers are combined with a check of the document printed with nulls in the
  // slots, which is given the parts as well. If one frame fails, the whole fails without that
  // second step.
  out.passes = parts_pass && placed_parts_pass_leak_guard(platform::write_pretty(document), parts);
  return out;
}

// Ordering and cutting happen at different points in the two branches, yet both yield the first 80
// ids, with equal ids in registry order.
Json reflective_frames_read_model(const CodexProposerInput& input) {
  Json list = Json::array();
  if (auto kept = kept_round_evidence(input)) {
    // Only the first frames by id are made again from their frames.
    for (const KeptFrame& frame : first_kept_frames(*kept))
      list.push_back(kept_frame_value(input, frame));
  } else {
    // The id is held beside its value so that sorting need not look it up again. Unlike the kept
    // route, this one builds a value for each visible frame, including those cut off afterwards.
    std::vector<std::pair<std::string, Json>> frames;
    for (const CandidateRecord& candidate : input.candidates)
      for (const SensorFrame& frame : candidate.sensor_frames)
        if (proposer_visible_frame(input, frame)) {
          Json value = reflective_frame_value(input, candidate, frame);
          std::string id = text_or(member(value, "frame_id"), "");
          frames.emplace_back(std::move(id), std::move(value));
        }
    std::stable_sort(frames.begin(), frames.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    if (frames.size() > kMaxFrames) frames.resize(kMaxFrames);
    for (auto& [id, value] : frames) list.push_back(std::move(value));
  }
  return reflective_frames_document(std::move(list));
}

// Rows are taken in the order they come, so the samples are the earliest of each side rather than
// the best or worst.
Json reflector_input_read_model(const CodexProposerInput& input, std::string_view best_practices) {
  // The shared pointer is held in a local because the reference below points into what it owns.
  const std::shared_ptr<const ExampleRows> examples_held = shared_examples_read_model(input);
  const ExampleRows& examples = *examples_held;
  Json wins = Json::array(), losses = Json::array();
  // The first 20 of each side: the walk ends once both are full, not at the run's last row.
  constexpr std::size_t kSample = 20;
  for (const Json& row : examples) {
    if (wins.size() == kSample && losses.size() == kSample) break;
    const auto reward = number_of(member(row, "reward"));
    // A reward of 1.0 or more is a win. A reward of 0.99 is a loss, and so is a row with no
    // numeric reward.
    Json& sample = reward && *reward >= 1.0 ? wins : losses;
    // A full side takes no more while the walk goes on for the other: after 20 wins, a 21st is
    // dropped and later losses are still collected.
    if (sample.size() < kSample) sample.push_back(proposer_example_compact(row));
  }
  Json instructions = Json::array({
      "Read prompting_best_practices.md before diagnosing prompt changes.",
      "Classify likely edits using the shared typology: premise, context, task_priority, "
      "core_task_description, heuristics, constraints, rules, input_description, "
      "output_description.",
      "Use sampled wins and losses to drive substantive prompt changes \u2014 not paraphrases of "
      "the seed.",
      "At most one proposal may be conservative. The others must be very ambitious task-specific "
      "changes that attack named top failure clusters and could substantially outperform the "
      "parent.",
      proposer_policy_text(input.program),
      "Across proposals, explore different strategies (structural rewrite, few-shot examples, "
      "role priming, label-disambiguation table, terse contract). Distinct proposals should be "
      "genuinely distinct.",
  });
  // Each sample is written under two names, so the arrays are copied instead of moved.
  return Json{{"parent_candidate_id", input.parent_candidate_id},
              {"target_modules", Json(input.config.candidate.target_modules)},
              {"sample_winning_traces", wins},
              {"wins", wins},
              {"sample_losing_traces", losses},
              {"losses", losses},
              {"prompting_best_practices", std::string(best_practices)},
              {"instructions", std::move(instructions)}};
}

}  // namespace tavro_gepa
