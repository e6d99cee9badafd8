#include "tavro_gepa/proposer_workspace/materialize.hpp"

#include <algorithm>
#include <system_error>

#include "tavro_gepa/proposer_workspace/best_practices.hpp"
#include "tavro_gepa/proposer_workspace/contract.hpp"
#include "tavro_gepa/proposer_workspace/evidence_rows.hpp"
#include "tavro_gepa/proposer_workspace/failure_summary.hpp"
#include "tavro_gepa/proposer_workspace/kept_evidence.hpp"
#include "tavro_gepa/proposer_workspace/leak_guard.hpp"
#include "tavro_gepa/proposer_workspace/metadata.hpp"
#include "tavro_gepa/proposer_workspace/readme.hpp"
#include "tavro_gepa/proposer_workspace/reflective.hpp"
#include "tavro_gepa/proposer_workspace/vorlanix.hpp"
#include "tavro_gepa/proposer_workspace/vorlanix_workflow.hpp"
#include "tavro_gepa/proposer_workspace/workspace_files.hpp"
#include "tavro_optimizer_platform/base/files.hpp"

namespace tavro_gepa {

namespace platform = tavro_optimizer_platform;
namespace fs = std::filesystem;
using platform::OptimizerError;

namespace {

bool is_agent_home(const fs::path& name) {
  return name == ".codex_home" || name == ".codex_api_key_home";
}

// Invariant 2: everything but the agent homes goes; links are removed, never followed.
Result<void> clear_earlier_attempt(const fs::path& workspace) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(workspace, ec);
  if (!fs::exists(status)) return {};
  if (!fs::is_directory(status))
    return std::unexpected(OptimizerError::io(workspace, std::make_error_code(std::errc::not_a_directory)));
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(workspace, ec), end; !ec && it != end; it.increment(ec))
    if (!is_agent_home(it->path().filename())) entries.push_back(it->path());
  if (ec) return std::unexpected(OptimizerError::io(workspace, ec));
  for (const fs::path& entry : entries) {
    fs::remove_all(entry, ec);
    if (ec) return std::unexpected(OptimizerError::io(entry, ec));
  }
  return {};
}

// A real directory (mode 0777 before the umask); an existing link or file there is refused.
Result<void> make_workspace_directory(const fs::path& path) {
  // Through the file layer, so that a step's sync makes the new directories' names durable.
  TAVRO_TRY_VOID(platform::make_directories(path));
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(path, ec)))
    return std::unexpected(OptimizerError::io(path, std::make_error_code(std::errc::not_a_directory)));
  return {};
}

Json run_context(const codex_app_server::CodexProposerInput& input) {
  const auto& config = input.config;
  return Json{{"run_id", config.run.run_id},
              {"generation", input.generation},
              {"task", "GEPA prompt proposal"},
              {"program_id", input.program.program_id},
              {"target_modules", Json(config.candidate.target_modules)},
              {"proposals_per_generation", config.gepa.proposals_per_generation},
              {"proposals_per_round", config.gepa.proposals_per_generation},
              {"parent_candidate_id", input.parent_candidate_id},
              {"vorlanix_workflow_enabled", config.vorlanix_workflow.enabled}};
}

// The parent record, or one carrying only the parent id when the round was given none (made in
// `stand_in`, which must outlive the use).
const CandidateRecord& parent_record(const codex_app_server::CodexProposerInput& input,
                                     CandidateRecord& stand_in) {
  if (input.parent != nullptr) return *input.parent;
  stand_in.candidate_id = input.parent_candidate_id;
  return stand_in;
}

}  // namespace

Json skeleton_proposal_manifest() {
  return Json{{"schema_version", "gepa_workspace_proposal_v3"},
              {"critique", ""},
              {"evidence",
               {{"reviewed_files", Json::array()},
                {"candidate_comparison", ""},
                {"failure_patterns", Json::array()},
                {"winning_patterns", Json::array()},
                {"example_ids_used", Json::array()}}},
              {"rationale", ""},
              {"proposals", Json::array()}};
}

Result<void> materialize_workspace(const codex_app_server::CodexProposerInput& input,
                                   std::vector<std::string>* warnings) {
  const auto& config = input.config;
  const fs::path& workspace = input.workspace_dir;
  const fs::path state = workspace / "state";
  const fs::path proposal = workspace / "proposal";

  TAVRO_TRY_VOID(clear_earlier_attempt(workspace));
  TAVRO_TRY_VOID(make_workspace_directory(state));
  TAVRO_TRY_VOID(make_workspace_directory(proposal));

  const std::string policy_text = proposer_policy_text(input.program);
  TAVRO_TRY_VOID(write_text(workspace, workspace / "README.md",
                            proposer_readme_text(config.vorlanix_workflow.enabled, policy_text,
                                                 config.gepa.proposals_per_generation)));
  const std::string best_practices =
      TAVRO_TRY(resolved_prompting_best_practices(config.proposer.prompt));
  TAVRO_TRY_VOID(write_text(workspace, workspace / "prompting_best_practices.md", best_practices));
  TAVRO_TRY_VOID(
      write_text(workspace, proposal / "PROPOSAL_SCHEMA.md",
                 proposal_schema(config.candidate.target_modules.size(), input.program)));
  TAVRO_TRY_VOID(write_json(workspace, proposal / "manifest.json", skeleton_proposal_manifest()));

  CandidateRecord parent_stand_in;
  const CandidateRecord& parent = parent_record(input, parent_stand_in);
  const Json parent_payload = parent.payload.to_value();
  const Json request = proposal_request(input, best_practices);
  // Only the trace annotation reads the rows themselves; the rest of the round, their count.
  const std::shared_ptr<const Json> rollout_rows =
      config.vorlanix_workflow.enabled ? shared_rollouts_read_model(input)
                                       : std::make_shared<const Json>(Json::array());
  TAVRO_TRY_VOID(prepare_vorlanix_workflow_for_generation(config, *rollout_rows, workspace,
                                                          input.generation));
  const std::shared_ptr<const ExampleRows> examples_held = shared_examples_read_model(input);
  const ExampleRows& examples = *examples_held;
  const std::shared_ptr<const Json> failure_summary_held = shared_failure_summary_read_model(input);
  const Json& failure_summary = *failure_summary_held;
  const Json repair_hints = round_repair_hints_read_model(input);
  const Json metadata = sanitize_proposer_workspace_value(
      proposer_metadata_read_model(input, rollout_row_count(input), examples, failure_summary));
  const Json readme_index = proposer_readme_read_model();
  const GuardedText reflective_frames = reflective_frames_text(input);
  const auto task_info_it = input.program.metadata.find("task_info");
  const Json task_info = sanitize_proposer_workspace_value(
      task_info_it == input.program.metadata.end() ? Json(nullptr) : task_info_it->second);
  const Json program = sanitize_proposer_workspace_value(input.program.serialize());
  const std::optional<Json> vorlanix =
      TAVRO_TRY(vorlanix_workspace_read_model_for_proposer(input, warnings));

  const Json context = run_context(input);
  const Json contract{{"program_id", input.program.program_id},
                      {"target_modules", Json(config.candidate.target_modules)},
                      {"mutable_fields", Json(input.program.mutable_field_ids())},
                      {"program", program}};
  const Json parent_candidate = parent_candidate_read_model(parent);
  const Json reflector_input = reflector_input_read_model(input, best_practices);
  // The examples the keep put together are written from their rows' kept texts, piece by
  // piece; a round without a keep writes its rows as one array, which the guard reads again.
  const std::shared_ptr<const RoundRows> kept_rows = kept_round_rows(input);
  const bool examples_kept = kept_rows && examples_held.get() == &kept_rows->example_rows;
  const GuardedText examples_text{
      examples_kept ? std::string() : platform::write_pretty(examples.to_json())};
  // The documents are large (every candidate's rows) and written as they are: none is copied.
  struct Document {
    std::string_view name;
    const Json* json = nullptr;
    const GuardedText* text = nullptr;  // in place of `json`: the document's text
  };
  const Document documents[] = {
      {"run_context.json", &context},
      {"task_info.json", &task_info},
      {"program_contract.json", &contract},
      {"program.json", &program},
      {"parent_candidate.json", &parent_candidate},
      {"parent_payload.json", &parent_payload},
      {"proposer_examples.json", nullptr, &examples_text},
      {"proposer_failure_summary.json", &failure_summary},
      {"proposer_repair_hints.json", &repair_hints},
      {"proposer_metadata.json", &metadata},
      {"proposer_readme.json", &readme_index},
      {"reflective_frames.json", nullptr, &reflective_frames},
      {"proposal_request.json", &request},
      {"reflector_input.json", &reflector_input},
  };
  // A text known to pass the guard from its parts' kept verdicts is not read again by the guard.
  std::vector<PassedFile> passed;
  auto put = [&](const Document& document, const GuardedText& text) -> Result<void> {
    TAVRO_TRY_VOID(write_text(workspace, state / document.name, text.text));
    if (text.passes) passed.push_back({"state/" + std::string(document.name), text.text.size()});
    return {};
  };
  for (const Document& document : documents) {
    if (document.text == &examples_text && examples_kept) {
      std::size_t size = 0;
      TAVRO_TRY_VOID(write_text_chunks(
          workspace, state / document.name,
          [&](const std::function<void(std::string_view)>& consume) -> Result<void> {
            size = kept_rows->write_example_rows(consume);
            return {};
          }));
      if (kept_rows->example_rows_pass())
        passed.push_back({"state/" + std::string(document.name), size});
    } else if (document.text != nullptr) {
      TAVRO_TRY_VOID(put(document, *document.text));
    } else {
      TAVRO_TRY_VOID(write_json(workspace, state / document.name, *document.json));
    }
  }
  if (vorlanix) TAVRO_TRY_VOID(write_vorlanix_workspace_read_model(workspace, *vorlanix));
  TAVRO_TRY_VOID(write_workspace_pack_manifest(workspace));
  return assert_proposer_workspace_no_leaks(workspace, passed);
}

Result<void> write_workspace_pack_manifest(const fs::path& workspace_dir) {
  const fs::path state = workspace_dir / "state";
  TAVRO_TRY_VOID(make_workspace_directory(state));
  std::vector<Json> files;
  TAVRO_TRY_VOID(collect_workspace_files(workspace_dir, workspace_dir, files));
  auto path_of = [](const Json& entry) -> const std::string* {
    auto it = entry.find("path");
    return it != entry.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  std::stable_sort(files.begin(), files.end(), [&](const Json& a, const Json& b) {
    const std::string* pa = path_of(a);
    const std::string* pb = path_of(b);
    if (pb == nullptr) return false;
    if (pa == nullptr) return true;
    return *pa < *pb;
  });
  const std::size_t count = files.size();
  return write_json(workspace_dir, state / "workspace_pack_manifest.json",
                    Json{{"schema_version", "gepa_workspace_pack_manifest.v1"},
                         {"file_count", count},
                         {"files", Json(std::move(files))}});
}

}  // namespace tavro_gepa
