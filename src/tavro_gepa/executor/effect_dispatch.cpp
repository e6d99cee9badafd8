#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tavro_gepa/executor/runtime_executor.hpp"
#include "tavro_gepa/executor/usage_tokens.hpp"
#include "tavro_gepa/run/compact_summaries.hpp"
#include "tavro_gepa/executor/payload_map.hpp"
#include "tavro_gepa/proposer/run_proposer.hpp"
#include "tavro_gepa/proposer_workspace/kept_evidence.hpp"
#include "tavro_optimizer_platform/base/text.hpp"

namespace tavro_gepa {

namespace record = tavro_optimizer_platform::record;
using tavro_optimizer_platform::PromptProgram;
using HeldDocument = tavro_optimizer_platform::DocumentWithObjects;
using tavro_optimizer_platform::fail;

namespace {

OptimizerError proposer_error(std::string text) {
  return OptimizerError::Proposer{std::move(text)};
}

// With `spend`, the member is moved out of `request` while it is read.
template <typename T>
Result<T> required_request_value(const Json& request, std::string_view key, Json* spend = nullptr) {
  if (!request.is_object() || !request.contains(key))
    return fail(OptimizerError::Invariant{
        fmt::format("GEPA runtime proposer request missing {}", key)});
  auto decoded = spend != nullptr
                     ? record::decode_json_taking<T>(std::move(spend->at(std::string(key))))
                     : record::decode_json<T>(request.at(std::string(key)));
  if (!decoded)
    return fail(OptimizerError::Invariant{
        fmt::format("GEPA runtime proposer request field {} has invalid payload: {}", key,
                    decoded.error().message)});
  return std::move(*decoded);
}

using tavro_optimizer_platform::json_member;

std::optional<std::string> string_member(const Json& value, std::string_view key) {
  const Json* found = json_member(value, key);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

struct DecodedProposals {
  std::vector<ProposedCandidate> proposals;
  Json rejected = Json::array();  // {"proposal_index", "reason", "error"} per unusable entry
};

// Decodes every proposal; the evidence of a proposal that gives none falls back to the
// manifest's. An unusable entry (not a proposal object, or no mutable payload) is set aside
// with its reason so that the others still count; a response with entries of which none is
// usable fails with the first one's error, so a retry asks the proposer again.
Result<DecodedProposals> decode_proposals(const Json& response) {
  DecodedProposals decoded;
  const Json* entries = json_member(response, "proposals");
  if (entries == nullptr || !entries->is_array()) return decoded;
  Json fallback;
  if (const Json* manifest = json_member(response, "manifest"))
    if (const Json* evidence = json_member(*manifest, "evidence")) fallback = *evidence;
  std::optional<OptimizerError> first_error;
  auto reject = [&](std::size_t i, std::string_view reason, std::string message) {
    decoded.rejected.push_back(Json{{"proposal_index", i}, {"reason", reason}, {"error", message}});
    if (!first_error) first_error = proposer_error(std::move(message));
  };
  for (std::size_t i = 0; i < entries->size(); ++i) {
    auto proposal = record::decode_json<ProposedCandidate>((*entries)[i]);
    if (!proposal) {
      reject(i, "invalid_proposal",
             fmt::format("runtime proposer proposal index={} is not a valid proposal object: {}",
                         i, proposal.error().message));
      continue;
    }
    if (proposal->evidence.is_null()) proposal->evidence = fallback;
    if (payload_map(*proposal).empty()) {
      reject(i, "no_mutable_payload",
             fmt::format("runtime proposer proposal index={} returned no mutable payload; shape={}",
                         i, tavro_optimizer_platform::write_canonical(
                                payload_shape_summary(*proposal))));
      continue;
    }
    decoded.proposals.push_back(std::move(*proposal));
  }
  if (decoded.proposals.empty() && first_error) return fail(std::move(*first_error));
  return decoded;
}

UsageTotals proposer_usage(const Json& response) {
  UsageTotals usage;
  usage.proposer_calls = 1;
  if (const Json* u = json_member(response, "usage")) {
    usage.prompt_tokens = usage_prompt_tokens(*u);
    usage.completion_tokens = usage_completion_tokens(*u);
    usage.total_tokens = executor_usage::total_tokens(*u);
  }
  return usage;
}

std::optional<double> reported_cost(const Json& response) {
  const Json* u = json_member(response, "usage");
  const Json* cost = (u != nullptr && json_member(*u, "cost_usd") != nullptr)
                         ? json_member(*u, "cost_usd")
                         : json_member(response, "cost_usd");
  if (cost == nullptr || !cost->is_number()) return std::nullopt;
  const double value = cost->get<double>();
  if (!std::isfinite(value) || value < 0.0) return std::nullopt;
  return value;
}

std::optional<double> deepseek_estimate(const Json& response, const UsageTotals& usage,
                                        const tavro_optimizer_platform::ProposerConfig& config) {
  using tavro_optimizer_platform::trim_lower;
  const std::string provider = trim_lower(string_member(response, "provider").value_or(config.provider));
  const std::string model =
      trim_lower(string_member(response, "model").value_or(config.model.value_or("")));
  if (provider != "deepseek" && model.find("deepseek") == std::string::npos) return std::nullopt;
  if (usage.prompt_tokens == 0 && usage.completion_tokens == 0) return std::nullopt;
  return static_cast<double>(usage.completion_tokens) * 1.1 / 1'000'000.0 +
         static_cast<double>(usage.prompt_tokens) * 0.27 / 1'000'000.0;
}

}  // namespace

const RuntimeRolloutCounters& RuntimeRolloutProgress::counters() const {
  return std::visit([](const auto& report) -> const RuntimeRolloutCounters& { return report.counters; },
                    value);
}

Result<RuntimeEffectOutcome> GepaRuntimeExecutor::execute_dispatch(
    const RuntimeEffectDispatchPayload& payload) {
  struct Route {
    GepaRuntimeExecutor& self;
    Result<RuntimeEffectOutcome> operator()(const RuntimeRolloutBatchDispatch& batch) const {
      return self.execute_rollout_batch_dispatch(batch.cache_namespace, batch.cache_profile,
                                                 batch.rollouts);
    }
    Result<RuntimeEffectOutcome> operator()(const RuntimeRolloutDispatch& rollout) const {
      return self.execute_rollout_dispatch(rollout);
    }
    Result<RuntimeEffectOutcome> operator()(const RuntimeProposerDispatch& proposer) const {
      return self.execute_proposer_dispatch(proposer);
    }
  };
  return std::visit(Route{*this}, payload.dispatch.value);
}

Result<RuntimeEffectOutcome> GepaRuntimeExecutor::execute_rollout_dispatch(
    const RuntimeRolloutDispatch& rollout) {
  const Json cache_request = rollout_cache_request(rollout.request);
  const RolloutDispatchSettings settings = rollout_dispatch_settings_for_run(context);
  const auto started = env.monotonic_now();
  std::vector<RolloutLookupWarning> lookup_warnings;
  auto called = cached_profiled_call_with_access(
      request_cache, rollout.cache_namespace, cache_request, rollout.cache_profile,
      rollout.cache_metadata,
      [&]() {
        return dispatch_rollout_with_retries(container_client, rollout.request, settings, env, {},
                                             &lookup_warnings);
      },
      warnings);
  TAVRO_TRY_VOID(record_rollout_lookup_warnings(lookup_warnings));
  auto call = TAVRO_TRY(std::move(called));
  const auto& policy = context.config.policy;
  auto outcome = TAVRO_TRY(rollout_outcome_from_value(
      rollout.candidate_id, std::move(call.response), std::move(call.cache_key), call.cache_hit,
      rollout.stage, rollout.example_id, priced_policy_provider(policy), policy.model,
      context.config.gepa.rollout_estimated_cost_usd));
  if (!outcome.cache_hit) outcome.dispatch_wall_seconds = elapsed_seconds(env.monotonic_now() - started);
  return Result<RuntimeEffectOutcome>(std::in_place, std::in_place_type<RuntimeRolloutOutcome>,
                                      std::move(outcome));
}

Result<RuntimeEffectOutcome> GepaRuntimeExecutor::execute_proposer_dispatch(
    const RuntimeProposerDispatch& proposer) {
  return proposer_dispatch(proposer, nullptr, nullptr);
}

Result<RuntimeEffectOutcome> GepaRuntimeExecutor::execute_planned_proposer_dispatch(
    const RuntimeProposerDispatch& proposer, std::shared_ptr<const HeldDocument> request_text) {
  return proposer_dispatch(proposer, nullptr, std::move(request_text));
}

Result<RuntimeEffectOutcome> GepaRuntimeExecutor::execute_proposer_dispatch_spending(
    RuntimeProposerDispatch& proposer) {
  return proposer_dispatch(proposer, &proposer.request, nullptr);
}

namespace {

// The request a held text stands for, put together whole to be read.
Result<std::unique_ptr<Json>> read_held_request(const HeldDocument& text) {
  const std::string whole = TAVRO_TRY(tavro_optimizer_platform::whole_document(
      text, tavro_optimizer_platform::kRequestObjectPaths));
  return std::make_unique<Json>(TAVRO_TRY(tavro_optimizer_platform::parse_json(whole)));
}

// `text` holding every object it names, those it names but does not hold read back now: for a
// reader on another thread than the store's, which `stored_object` must not be called from.
Result<std::shared_ptr<const HeldDocument>> with_every_object(
    std::shared_ptr<const HeldDocument> text) {
  if (!text->stored_object) return text;
  std::vector<std::string> missing;
  for (std::span<const std::string_view> path : tavro_optimizer_platform::kRequestObjectPaths)
    tavro_optimizer_platform::for_each_object_reference(
        text->text, path, [&](std::string_view digest) {
          if (std::none_of(text->objects.begin(), text->objects.end(),
                           [&](const auto& o) { return o->digest == digest; }) &&
              std::find(missing.begin(), missing.end(), digest) == missing.end())
            missing.emplace_back(digest);
        });
  if (missing.empty()) return text;
  auto out = std::make_shared<HeldDocument>(HeldDocument{text->text, text->objects, {}});
  for (std::string& digest : missing) {
    auto object = std::make_shared<tavro_optimizer_platform::KeptCandidateObject>();
    object->text = TAVRO_TRY(text->stored_object(digest));
    object->digest = std::move(digest);
    out->objects.push_back(std::move(object));
  }
  return std::shared_ptr<const HeldDocument>(std::move(out));
}

// What the proposer is given instead of what a request read back decodes to: the input the
// planner of this process kept, with the kept candidate records and their texts' stamps.
struct KeptProposerCall {
  KeptProposerInput* input = nullptr;
  const std::vector<CandidateRecord>* candidates = nullptr;
  std::span<const std::uint64_t> stamps;
  std::shared_ptr<ProposerEvidenceKeep>* evidence = nullptr;
};

// A stand-in for the engine's `run_proposer` given everything but the generation and the
// workspace directory, which are the dispatch's.
using ProposerStandIn = std::function<Result<Json>(
    const PromptProgram& program, const CandidateRecord& parent,
    const std::vector<CandidateRecord>& candidates, const Json& task_pool_rows)>;

// The proposer round of `proposer`, from the kept input when there is one, else from
// `request` decoded (with `spend`, the request's parts are moved out as they are read).
Result<Json> call_proposer(const tavro_optimizer_platform::TavroOptimizerConfig& config,
                           const RuntimeProposerDispatch& proposer, const Json& request,
                           Json* spend,
                           const tavro_optimizer_platform::PreparedCacheRequest& prepared,
                           tavro_optimizer_platform::CacheConfigMode cache_mode,
                           const KeptProposerCall& kept, const ProposerStandIn& stand_in) {
  if (kept.input) {
    const auto& candidates = *kept.candidates;
    const CandidateRecord& parent = candidates.at(kept.input->parent_index);
    if (stand_in) return stand_in(kept.input->program, parent, candidates, kept.input->task_pool_rows);
    // The kept records are those the kept texts were made from, stamp for stamp.
    if (!*kept.evidence) *kept.evidence = std::make_shared<ProposerEvidenceKeep>();
    return tavro_gepa::run_proposer(config, kept.input->program, parent, candidates,
                                    proposer.generation, std::move(kept.input->task_pool_rows),
                                    proposer.proposer_workspace_dir, nullptr,
                                    {kept.stamps, kept.evidence->get()});
  }
  // What storing the answer reads of the request is taken before the request is spent: a
  // cache that stores nothing reads nothing more.
  using tavro_optimizer_platform::CacheConfigMode;
  if (spend != nullptr && cache_mode == CacheConfigMode::Readwrite) {
    prepared.request_hash();
    TAVRO_TRY(prepared.stored_digest());
  }
  auto program = TAVRO_TRY(required_request_value<PromptProgram>(request, "program", spend));
  auto parent = TAVRO_TRY(required_request_value<CandidateRecord>(request, "parent", spend));
  auto candidates = TAVRO_TRY(
      required_request_value<std::vector<CandidateRecord>>(request, "candidates", spend));
  Json task_pool_rows = Json::object();
  if (const Json* rows = json_member(request, "task_pool_rows"))
    task_pool_rows = spend != nullptr ? std::move(spend->at("task_pool_rows")) : *rows;
  if (stand_in) return stand_in(program, parent, candidates, task_pool_rows);
  return tavro_gepa::run_proposer(config, program, parent, candidates, proposer.generation,
                                  std::move(task_pool_rows), proposer.proposer_workspace_dir);
}

// A response whose proposals cannot be used is refused before it is cached, so a retry asks
// the proposer again instead of replaying the same unusable answer.
Result<void> usable_proposer_response(const Json& response) {
  TAVRO_TRY(decode_proposals(response));
  return {};
}

// `estimated_cost_usd`: the configured cost of one proposer call, which prices a call that
// neither reports a cost nor has a static price, as the run's usage ledger does.
Result<RuntimeEffectOutcome> proposer_outcome(
    CachedCallResult call, const RuntimeProposerDispatch& proposer,
    const tavro_optimizer_platform::ProposerConfig& config,
    std::optional<double> estimated_cost_usd) {
  Json response = std::move(call.response);
  if (response.is_object())
    response["workspace"] = std::filesystem::path(proposer.proposer_workspace_dir).string();
  RuntimeProposerOutcome outcome;
  DecodedProposals decoded = TAVRO_TRY(decode_proposals(response));
  outcome.proposals = std::move(decoded.proposals);
  // Kept with the answer, so that consuming it reports each entry that was set aside.
  if (!decoded.rejected.empty() && response.is_object())
    response["rejected_proposals"] = std::move(decoded.rejected);
  outcome.usage = proposer_usage(response);
  outcome.provider_cost_usd = reported_cost(response);
  if (!outcome.provider_cost_usd)
    outcome.provider_cost_usd = deepseek_estimate(response, outcome.usage, config);
  if (!outcome.provider_cost_usd) outcome.provider_cost_usd = estimated_cost_usd;
  outcome.cost_usd = outcome.provider_cost_usd.value_or(0.0);
  outcome.backend = string_member(response, "backend").value_or(config.backend);
  outcome.runtime_substrate =
      string_member(response, "runtime_substrate")
          .value_or(std::string(tavro_optimizer_platform::execution_substrate_name(config.runtime_substrate)));
  outcome.workspace = string_member(response, "workspace");
  if (const Json* warnings_value = json_member(response, "evidence_warnings");
      warnings_value != nullptr && warnings_value->is_array())
    for (const Json& entry : *warnings_value)
      if (entry.is_string()) outcome.evidence_warnings.push_back(entry.get<std::string>());
  outcome.cache_key = std::move(call.cache_key);
  outcome.cache_hit = call.cache_hit;
  outcome.response = std::move(response);
  return Result<RuntimeEffectOutcome>(std::in_place, std::in_place_type<RuntimeProposerOutcome>,
                                      std::move(outcome));
}

// A proposer request made ready for its cached call: prepared for the cache, the input the
// planner kept for it, and the request read from its text when the dispatch does not hold it
// (behind its own pointer, so that `prepared` may refer to it wherever this is moved).
struct ProposerRequestReady {
  tavro_optimizer_platform::PreparedCacheRequest prepared;
  std::optional<KeptProposerInput> input;
  std::unique_ptr<Json> read_request;
};

// The candidates a round from the planner's keep is given, index for index what the stored
// request decodes to: the kept records, the run state's own where the planner found them the
// same and their stamps are still those it planned from, or both put together in `scratch`;
// none when a record is neither kept nor the state's any more.
const std::vector<CandidateRecord>* kept_round_candidates(const GepaRunContext& context,
                                                          const CandidateList* run,
                                                          std::vector<CandidateRecord>& scratch) {
  const auto& texts = context.proposer_candidate_texts;
  const auto& records = context.proposer_candidate_records;
  if (std::none_of(texts.begin(), texts.end(),
                   [](const ProposerCandidateText& t) { return t.same_as_run; }))
    return &records;
  if (!run || run->size() != texts.size() || records.size() != texts.size()) return nullptr;
  bool all_shared = true;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (!texts[i].same_as_run) all_shared = false;
    else if (run->stamp(i) != texts[i].stamp) return nullptr;
  }
  if (all_shared) return &run->all();
  scratch.clear();
  scratch.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i)
    scratch.push_back(texts[i].same_as_run ? (*run)[i] : records[i]);
  return &scratch;
}

// The request of `proposer` made ready, with the kept input of the job `job_id` taken from the
// planner's keep when it is that job's. With `request_text` the dispatch holds no request (it
// was not read back): the text is read only if the cache compares it with a stored row, or if
// the request is not the kept one.
Result<ProposerRequestReady> prepare_proposer_request(
    GepaRunContext& context, const RuntimeProposerDispatch& proposer, const std::string* job_id,
    std::shared_ptr<const HeldDocument> request_text) {
  using tavro_optimizer_platform::PreparedCacheRequest;
  auto& kept = context.kept_proposer_request;
  const bool kept_is_this_one = kept && job_id && kept->job_id == *job_id &&
                                kept->cache_profile == proposer.cache_profile &&
                                (!request_text || kept->input);
  if (!kept_is_this_one) {
    kept.reset();
    std::unique_ptr<Json> read_request;
    if (request_text) read_request = TAVRO_TRY(read_held_request(*request_text));
    PreparedCacheRequest prepared(proposer.cache_namespace,
                                  read_request ? *read_request : proposer.request,
                                  proposer.cache_profile);
    return ProposerRequestReady{std::move(prepared), std::nullopt, std::move(read_request)};
  }
  std::string normalized = std::exchange(kept->normalized, std::string());
  std::string request_hash = std::exchange(kept->request_hash, std::string());
  // The normalised text was kept whole or in its stored form only.
  PreparedCacheRequest::StoredObjects stored{std::exchange(kept->stored_normalized, std::string()),
                                             std::exchange(kept->normalized_objects, {})};
  const bool stored_only = normalized.empty() && !stored.text.empty();
  std::optional<PreparedCacheRequest> prepared;
  if (request_text && stored_only)
    prepared.emplace(TAVRO_TRY(PreparedCacheRequest::from_stored_text(
        proposer.cache_namespace, request_text, proposer.cache_profile,
        std::exchange(stored, PreparedCacheRequest::StoredObjects{}), std::move(request_hash),
        std::exchange(kept->normalized_key, std::string()),
        std::exchange(kept->normalized_digest, std::string()), kept->normalized_size)));
  else if (request_text)
    prepared.emplace(TAVRO_TRY(PreparedCacheRequest::from_text(
        proposer.cache_namespace, request_text, proposer.cache_profile, std::move(normalized),
        std::move(request_hash), std::exchange(kept->normalized_key, std::string()),
        std::exchange(kept->normalized_digest, std::string()))));
  else if (stored_only)
    prepared.emplace(proposer.cache_namespace, proposer.request, proposer.cache_profile);
  else
    prepared.emplace(proposer.cache_namespace, proposer.request, proposer.cache_profile,
                     std::move(normalized), std::move(request_hash));
  // Given to the prepared request above when it was its only form.
  if (!stored.text.empty()) prepared->set_stored_objects(std::move(stored));
  std::optional<KeptProposerInput> input = std::move(kept->input);
  kept.reset();
  return ProposerRequestReady{std::move(*prepared), std::move(input), nullptr};
}

}  // namespace

Result<RuntimeEffectOutcome> GepaRuntimeExecutor::proposer_dispatch(
    const RuntimeProposerDispatch& proposer, Json* spend,
    std::shared_ptr<const HeldDocument> request_text) {
  // The job this process planned last comes with its request's normalised text, made from the
  // planner's kept candidate texts, and with what the proposer is given; any other request is
  // normalised and decoded here.
  auto [prepared, input, read_request] = TAVRO_TRY(prepare_proposer_request(
      context, proposer, held_lease ? &held_lease->job_id : nullptr, request_text));
  std::vector<CandidateRecord> scratch;
  const std::vector<CandidateRecord>* candidates =
      input ? kept_round_candidates(context, run_candidates, scratch) : nullptr;
  if (input && !candidates) {
    // The planner's records are gone with the state's candidates they were: the round reads
    // its request as one this process did not plan.
    input.reset();
    if (request_text && !read_request) read_request = TAVRO_TRY(read_held_request(*request_text));
  }
  const Json& request = read_request ? *read_request : proposer.request;
  std::vector<std::uint64_t> stamps;
  if (input) {
    stamps.reserve(context.proposer_candidate_texts.size());
    for (const ProposerCandidateText& text : context.proposer_candidate_texts)
      stamps.push_back(text.stamp);
  }
  const KeptProposerCall kept{.input = input ? &*input : nullptr,
                              .candidates = candidates,
                              .stamps = stamps,
                              .evidence = &context.proposer_evidence};
  ProposerStandIn stand_in;
  if (run_proposer)
    stand_in = [&](const PromptProgram& program, const CandidateRecord& parent,
                   const std::vector<CandidateRecord>& candidates, const Json& rows) {
      return run_proposer(context, program, parent, candidates, proposer.generation, rows,
                          proposer.proposer_workspace_dir);
    };
  auto call = TAVRO_TRY(cached_prepared_call(
      request_cache, prepared, proposer.cache_metadata,
      [&] {
        return call_proposer(context.config, proposer, request, spend, prepared,
                             request_cache.mode(), kept, stand_in);
      },
      warnings, usable_proposer_response));
  return proposer_outcome(std::move(call), proposer, context.config.proposer,
                          context.config.gepa.proposer_estimated_cost_usd);
}

Result<OffStepProposerCall> GepaRuntimeExecutor::take_off_step_proposer_call(HeldRuntimeJob& held) {
  auto* proposer = std::get_if<RuntimeProposerDispatch>(&held.payload.dispatch.value);
  if (!proposer || run_proposer)
    return fail(OptimizerError::Invariant{fmt::format(
        "optimizer job {} is not a proposer job of the engine's own proposer", held.job.job_id)});
  OffStepProposerCall call;
  call.config = &context.config;
  call.proposer = proposer;
  // As in the step: once its summary is made, nothing reads the held request again but the call;
  // a request not read back (null in the dispatch) is lent to the call as its text.
  std::shared_ptr<const HeldDocument> request_text;
  if (held.request && !held.request->summary.text.empty()) {
    if (proposer->request.is_null())
      request_text = TAVRO_TRY(with_every_object(held.request->text));
    else
      call.spend = &proposer->request;
  }
  auto ready =
      TAVRO_TRY(prepare_proposer_request(context, *proposer, &held.job.job_id, request_text));
  call.prepared.emplace(std::move(ready.prepared));
  call.input = std::move(ready.input);
  call.read_request = std::move(ready.read_request);
  std::vector<CandidateRecord> scratch;
  const std::vector<CandidateRecord>* candidates =
      call.input ? kept_round_candidates(context, run_candidates, scratch) : nullptr;
  if (call.input && !candidates) {
    // As in the step: without the records the round reads its request.
    call.input.reset();
    if (request_text && !call.read_request)
      call.read_request = TAVRO_TRY(read_held_request(*request_text));
  }
  if (call.input) {
    call.candidates = candidates == &scratch ? std::move(scratch) : *candidates;
    call.stamps.reserve(context.proposer_candidate_texts.size());
    for (const ProposerCandidateText& text : context.proposer_candidate_texts)
      call.stamps.push_back(text.stamp);
  }
  // Held by the call alone until it is finished: a second call meanwhile makes its own.
  call.evidence = std::move(context.proposer_evidence);
  call.cache.emplace(TAVRO_TRY(tavro_optimizer_platform::RequestCache::open_with_max_bytes(
      request_cache.path(), request_cache.mode(), request_cache.max_bytes(), env)));
  return call;
}

void GepaRuntimeExecutor::run_off_step_proposer_call(OffStepProposerCall& call) {
  // The round's files are written as they would be in a step and synced with the step that
  // finishes the call, not one by one here.
  tavro_optimizer_platform::DeferredFileSyncs files;
  const KeptProposerCall kept{.input = call.input ? &*call.input : nullptr,
                              .candidates = &call.candidates,
                              .stamps = call.stamps,
                              .evidence = &call.evidence};
  call.answer.emplace(cached_prepared_call(
      *call.cache, *call.prepared, call.proposer->cache_metadata,
      [&] {
        return call_proposer(*call.config, *call.proposer,
                             call.read_request ? *call.read_request : call.proposer->request,
                             call.spend, *call.prepared, call.cache->mode(), kept, {});
      },
      call.warnings, usable_proposer_response));
  call.files = files.take_pending();
}

Result<RuntimeEffectOutcome> GepaRuntimeExecutor::finish_off_step_proposer_call(
    OffStepProposerCall& call) {
  TAVRO_TRY_VOID(
      tavro_optimizer_platform::DeferredFileSyncs::sync_with_this_thread(std::move(call.files)));
  if (!context.proposer_evidence) context.proposer_evidence = std::move(call.evidence);
  if (call.cache) request_cache.take_accesses_of(*call.cache);
  for (std::string& warning : call.warnings) warnings.push_back(std::move(warning));
  call.warnings.clear();
  if (!call.answer)
    return fail(OptimizerError::Invariant{"off-step proposer call ended without an answer"});
  CachedCallResult answer = TAVRO_TRY(std::move(*call.answer));
  return proposer_outcome(std::move(answer), *call.proposer, context.config.proposer,
                          context.config.gepa.proposer_estimated_cost_usd);
}

}  // namespace tavro_gepa
