// A small run for workspace tests: a parent with visible, heldout and test-split frames, a child
// with scores only, and a rollout trace file in the run directory.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tavro_gepa/proposer_workspace/proposer_input.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "test_support.hpp"

namespace tavro_gepa::test {

namespace platform = tavro_optimizer_platform;
using platform::test_support::parse;

// Texts of heldout rows: no file of a workspace may hold them.
inline const std::vector<std::string> kHeldoutTexts = {"zebra quartz umbrella 4471",
                                                       "violet anchor meteor 9902"};

// Derives the fields that must agree with the arguments: ex_1 gives task_ex_1, and success needs a
// reward of at least 1.0, so 0.5 is a failure. No trace is attached; that is left to with_trace().
inline SensorFrame frame(std::string id, std::string candidate, std::string example,
                         std::string stage, double reward, std::string split = "train") {
  SensorFrame f;
  f.schema_version = "sensor_frame.v1";
  f.sensor_frame_id = std::move(id);
  f.candidate_id = std::move(candidate);
  // The example id is copied and not moved, because the next line still reads it.
  f.example_id = example;
  f.task_id = "task_" + example;
  f.split = std::move(split);
  f.evaluation_stage = std::move(stage);
  f.reward = reward;
  f.status = "completed";
  f.success_status = reward >= 1.0 ? "success" : "failure";
  f.usage = parse(R"({"model": "pm-1", "total_tokens": 12})");
  return f;
}

// Takes a frame by value and returns it with a trace in its metadata, so calls can be nested
// around frame(). The expected label is stored twice, in the task payload and in the summary.
inline SensorFrame with_trace(SensorFrame f, std::string_view text, std::string_view expected,
                              std::string_view prediction) {
  // The metadata is copied out, extended and assigned back as a whole, which keeps entries that
  // were there before.
  JsonObject metadata = f.metadata.value();
  metadata["rollout_trace"] = Json{
      {"task_payload", {{"example", {{"text", text}, {"label", expected}}}}},
      {"summary", {{"expected", expected}, {"prediction", prediction}}}};
  f.metadata = metadata;
  return f;
}

// Owns everything that input() hands out. The returned input holds a pointer into candidates, so
// this object must outlive it and the list must not be resized meanwhile.
struct WorkspaceRun {
  std::filesystem::path run_dir;
  std::filesystem::path workspace;
  platform::TavroOptimizerConfig config;
  platform::PromptProgram program;
  std::vector<CandidateRecord> candidates;

  explicit WorkspaceRun(const std::filesystem::path& root) {
    run_dir = root / "run";
    workspace = run_dir / "proposer_workspaces" / "generation_001";
    config.run.run_id = "run_fixture";
    config.candidate.target_modules = {"system_prompt"};
    config.gepa.proposals_per_generation = 2;
    // The config travels whole into input(), so the user part of this address and the api_key
    // entry below both reach the code that builds the workspace.
    config.policy.base_url = "https://user:pw@policy.example/v1";
    config.policy.config = parse(R"({"api_key": "sk-live", "temperature": 0})")
                               .get<platform::JsonObject>();
    program.version = "1";
    program.program_id = "prog_fixture";
    platform::PromptModule module;
    module.module_id = "system";
    module.is_mutable = true;
    module.candidate_field = "system_prompt";
    program.modules.push_back(module);
    program.seed_candidate.fields["system_prompt"] = "Classify the ticket.";
    program.metadata = parse(R"({"task_info": {"name": "tickets",
        "output_space": {"kind": "closed label set"}, "heldout_size": 2}})")
                           .get<platform::JsonObject>();

    CandidateRecord parent;
    parent.candidate_id = "cand_seed";
    parent.source = "seed";
    parent.status = "registered";
    parent.payload.fields["system_prompt"] = "Classify the ticket.";
    // The last frame has a minibatch stage but split test, so a filter on the stage alone would
    // let its heldout text through. The third has no trace in its metadata and depends on the file
    // written at the end.
    parent.sensor_frames = {
        with_trace(frame("sf_1", "cand_seed", "ex_1", "seed_full_train", 1.0), "my card was charged twice",
                   "billing", "billing"),
        with_trace(frame("sf_2", "cand_seed", "ex_2", "seed_full_train", 0.0), "reset my password",
                   "account", "billing"),
        frame("sf_3", "cand_seed", "ex_3", "reflection", 0.0),  // trace read from the run dir
        with_trace(frame("sf_h1", "cand_seed", "ex_h1", "heldout", 1.0, "test"), kHeldoutTexts[0],
                   "billing", "billing"),
        with_trace(frame("sf_h2", "cand_seed", "ex_h2", "candidate_minibatch", 0.0, "test"),
                   kHeldoutTexts[1], "account", "other"),
    };
    // Index 1 is sf_2. Its two scores agree in objective, value and source and differ in the
    // rationale: one is blank, the other has text with spaces around it.
    parent.sensor_frames[1].objective_scores = {
        {.objective = "accuracy", .value = 0.0, .source = "judge", .rationale = "  ",
         .metadata = {}},
        {.objective = "accuracy", .value = 0.0, .source = "judge",
         .rationale = " wrong label ", .metadata = {}}};
    parent.sensor_frames[0].trace_digest =
        platform::TraceDigest{.sha256 = "abc123", .event_count = 2, .llm_request_count = 1,
                    .tool_call_count = 0, .call_site_ids = {}};
    // The constructor writes a trace file for sf_3 alone, so this reference is a description
    // without a file behind it.
    parent.sensor_frames[1].artifact_refs = {{.path = "run/rollout_traces/sf_2.json",
                                              .kind = "rollout_trace_payload",
                                              .sha256 = "def456", .bytes = 40,
                                              .retention = "run"}};
    // These match the rewards of sf_1 and sf_2; the reflection frame sf_3 has no train score.
    parent.train_scores = {{"ex_1", "task_ex_1", 1.0}, {"ex_2", "task_ex_2", 0.0}};

    CandidateRecord child;
    child.candidate_id = "cand_child";
    child.parent_id = "cand_seed";
    child.source = "reflector:parent_variation";
    child.status = "registered";
    child.payload.fields["system_prompt"] = "Classify the support ticket into one label.";
    // On ex_2 the child rises from the parent's 0.0 to 1.0, while ex_4 has no parent score to
    // compare with.
    child.minibatch_scores = {{"ex_2", "task_ex_2", 1.0}, {"ex_4", "task_ex_4", 0.5}};
    // The child's single frame is a heldout one, so once heldout rows are left out it has scores
    // but no frames to show.
    child.sensor_frames = {with_trace(frame("sf_h3", "cand_child", "ex_h1", "heldout", 0.0, "test"),
                                      kHeldoutTexts[0], "billing", "account")};
    // The parent must come first, because input() takes the element at index 0 as the parent. Both
    // records are copied into the list, so later edits to the locals would have no effect.
    candidates = {parent, child};

    (void)platform::make_directories(run_dir / "rollout_traces");
    (void)platform::write_file_atomic(
        run_dir / "rollout_traces" / "sf_3.json",
        R"({"summary": {"expected": "shipping", "prediction": "billing"},
            "task_payload": {"example": {"text": "where is my parcel"}}})");
  }

  // Builds a fresh input on each call. The parent pointer refers to this object's own list,
  // whereas parent_candidate_id repeats the id as text, so the two must be kept in step.
  codex_app_server::CodexProposerInput input() const {
    return codex_app_server::CodexProposerInput{.workspace_dir = workspace, .config = config,
                                                .program = program,
                                                .parent_candidate_id = "cand_seed",
                                                .generation = 1,
                                                .task_pool_rows = Json::object(),
                                                .parent = &candidates[0],
                                                .candidates = candidates};
  }
};

}  // namespace tavro_gepa::test
