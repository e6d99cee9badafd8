/*
 * Turns the JSON payload of an optimizer job into a typed dispatch and back. Reading picks the
 * record type by the payload's kind name, decodes the rest into it and then validates the result,
 * so a payload obtained from a job has passed both steps. A proposer request can be large, so
 * besides the plain copying read there are two others: one borrows the request from the job until
 * it is returned, the other parses it from separately held text.
 */
#include "tavro_gepa/executor/dispatch_payload.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "tavro_optimizer_platform/base/text.hpp"

namespace tavro_gepa {

namespace record = tavro_optimizer_platform::record;
using tavro_optimizer_platform::OptimizerError;
using tavro_optimizer_platform::fail;

namespace {

// The order must match the alternatives of the variant in RuntimeEffectDispatchKind, because
// `name()` uses the variant's index as a position here: index 2, a batch, gives "rollout_batch".
// Reordering one without the other would write payloads under the wrong kind.
constexpr std::array<std::string_view, 3> kDispatchKinds = {"proposer", "rollout",
                                                            "rollout_batch"};

OptimizerError invariant(std::string text) { return OptimizerError::Invariant{std::move(text)}; }

template <typename Variant>
std::expected<RuntimeEffectDispatchKind, std::string> decode_variant(Json&& object) {
  // The object still holds the two header keys at this point; the records pass over them because
  // their options ignore unknown keys.
  auto decoded = record::decode_json_taking<Variant>(std::move(object));
  if (!decoded) return std::unexpected(std::move(decoded.error().message));
  return RuntimeEffectDispatchKind{std::move(*decoded)};
}

// The reader's failure text of the payload object, or the decoded payload. The object is given
// away: its request, the bulk of a proposer job, is moved into the payload, not copied.
std::expected<RuntimeEffectDispatchPayload, std::string> decode_payload(Json&& object) {
  // Both header members are read before the object is given away below, since the iterators point
  // into it. Only the type of the version is checked here: a payload of another version whose
  // fields do not decode fails with the reader's text, before `validate_for_job` can call the
  // version unsupported.
  RuntimeEffectDispatchPayload payload;
  auto version = object.find("schema_version");
  if (version == object.end()) return std::unexpected(record::missing_field("schema_version"));
  if (!version->is_string())
    return std::unexpected(record::invalid_type(tavro_optimizer_platform::describe_found(*version),
                                                "a string"));
  payload.schema_version = version->get<std::string>();

  auto kind = object.find("dispatch_kind");
  if (kind == object.end()) return std::unexpected(record::missing_field("dispatch_kind"));
  if (!kind->is_string())
    return std::unexpected(record::invalid_type(tavro_optimizer_platform::describe_found(*kind),
                                                "variant identifier"));
  const std::string name = kind->get<std::string>();
  // Starts out holding a default proposer dispatch; each branch below either replaces it or
  // returns.
  std::expected<RuntimeEffectDispatchKind, std::string> dispatch;
  if (name == "proposer") {
    dispatch = decode_variant<RuntimeProposerDispatch>(std::move(object));
  } else if (name == "rollout") {
    dispatch = decode_variant<RuntimeRolloutDispatch>(std::move(object));
  } else if (name == "rollout_batch") {
    dispatch = decode_variant<RuntimeRolloutBatchDispatch>(std::move(object));
  } else {
    return std::unexpected(record::unknown_variant(name, kDispatchKinds));
  }
  if (!dispatch) return std::unexpected(std::move(dispatch.error()));
  payload.dispatch = std::move(*dispatch);
  return payload;
}

// Takes pointers so that the list does not copy the strings. Fields are checked in the order
// listed, and the first blank one decides the error.
Result<void> require_fields(std::string_view job_id,
                            std::initializer_list<std::pair<std::string_view, const std::string*>>
                                fields) {
  for (const auto& [key, value] : fields) TAVRO_TRY_VOID(require_non_empty(job_id, key, *value));
  return {};
}

}  // namespace

std::string_view RuntimeEffectDispatchKind::name() const { return kDispatchKinds[value.index()]; }

// Nothing is validated here: a blank namespace or workspace directory is reported only when the
// payload is checked.
RuntimeEffectDispatchPayload RuntimeEffectDispatchPayload::proposer(
    std::string cache_namespace, std::string_view cache_profile, JsonObject cache_metadata,
    Json request, std::uint64_t generation, std::string parent_candidate_id,
    std::string proposer_workspace_dir) {
  return RuntimeEffectDispatchPayload{
      .schema_version = std::string(kGepaRuntimeJobSchema),
      .dispatch = {RuntimeProposerDispatch{
          .cache_namespace = std::move(cache_namespace),
          .cache_profile = std::string(cache_profile),
          .cache_metadata = std::move(cache_metadata),
          .request = std::move(request),
          .generation = generation,
          .parent_candidate_id = std::move(parent_candidate_id),
          .proposer_workspace_dir = std::move(proposer_workspace_dir),
      }}};
}

Json RuntimeEffectDispatchPayload::to_json() const {
  Json out = std::visit([](const auto& variant) { return record::to_json(variant); },
                        dispatch.value);
  // Added beside the record's own fields, at the same level, where `decode_payload` looks for
  // them.
  out["schema_version"] = schema_version;
  out["dispatch_kind"] = std::string(dispatch.name());
  return out;
}

Result<RuntimeEffectDispatchPayload> RuntimeEffectDispatchPayload::from_job(
    const tavro_optimizer_platform::jobs::OptimizerJob& job) {
  // Copies the whole payload, as the decoder consumes its input and the job must stay unchanged.
  auto decoded = decode_payload(Json(job.payload));
  if (!decoded)
    return fail(invariant(fmt::format("optimizer job {} has invalid GEPA runtime dispatch payload: {}",
                                      job.job_id, decoded.error())));
  TAVRO_TRY_VOID(decoded->validate_for_job(job.job_id));
  return std::move(*decoded);
}

Result<RuntimeEffectDispatchPayload> RuntimeEffectDispatchPayload::from_job_lending_request(
    tavro_optimizer_platform::jobs::OptimizerJob& job) {
  auto request = job.payload.find("request");
  auto kind = job.payload.find("dispatch_kind");
  // Other kinds, and payloads lacking either key, take the copying path, which also produces the
  // error for a missing key.
  if (request == job.payload.end() || kind == job.payload.end() || kind->second != "proposer")
    return from_job(job);
  // With null in its place, the copy made by `from_job` no longer includes the request. The
  // decoded payload has a null request until the lent one is moved in below.
  Json lent = std::exchange(request->second, Json());
  auto decoded = from_job(job);
  if (!decoded) {
    request->second = std::move(lent);
    return decoded;
  }
  // The kind was compared with "proposer" above and `from_job` chooses by the same name, so the
  // variant holds this alternative.
  std::get<RuntimeProposerDispatch>(decoded->dispatch.value).request = std::move(lent);
  return decoded;
}

Result<RuntimeEffectDispatchPayload> RuntimeEffectDispatchPayload::from_job_with_request_text(
    const tavro_optimizer_platform::jobs::OptimizerJob& job, std::string_view request_text) {
  auto decoded = TAVRO_TRY(from_job(job));
  auto* proposer = std::get_if<RuntimeProposerDispatch>(&decoded.dispatch.value);
  // The other kinds are returned as decoded, and the text is not even parsed.
  if (proposer == nullptr) return decoded;
  auto request = tavro_optimizer_platform::parse_json(request_text);
  if (!request)
    return fail(invariant(fmt::format(
        "optimizer job {} has invalid GEPA runtime dispatch payload: request: {}", job.job_id,
        request.error().to_string())));
  proposer->request = std::move(*request);
  return decoded;
}

void RuntimeEffectDispatchPayload::return_request(tavro_optimizer_platform::jobs::OptimizerJob& job) {
  auto* proposer = std::get_if<RuntimeProposerDispatch>(&dispatch.value);
  auto request = job.payload.find("request");
  // A request is put back only where the job holds null, so a job that never lent its request, or
  // already has it back, keeps what it has. The key must still exist; it is not created again.
  if (proposer == nullptr || request == job.payload.end() || !request->second.is_null()) return;
  request->second = std::exchange(proposer->request, Json());
}

Result<void> RuntimeEffectDispatchPayload::validate_for_job(std::string_view job_id) const {
  // Compared first, so a payload of another version is reported as such and not by one of its
  // fields.
  if (schema_version != kGepaRuntimeJobSchema)
    return fail(invariant(fmt::format(
        "optimizer job {} has unsupported GEPA runtime job schema_version {}", job_id,
        schema_version)));
  // One overload per kind: `std::visit` will not compile if a kind is added to the variant without
  // its own check.
  struct Check {
    std::string_view job_id;
    Result<void> operator()(const RuntimeProposerDispatch& p) const {
      // `parent_candidate_id` is not in the list, so a proposer payload may leave it blank.
      return require_fields(job_id, {{"cache_namespace", &p.cache_namespace},
                                     {"cache_profile", &p.cache_profile},
                                     {"proposer_workspace_dir", &p.proposer_workspace_dir}});
    }
    Result<void> operator()(const RuntimeRolloutDispatch& r) const {
      return require_fields(job_id, {{"cache_namespace", &r.cache_namespace},
                                     {"cache_profile", &r.cache_profile},
                                     {"candidate_id", &r.candidate_id},
                                     {"stage", &r.stage},
                                     {"example_id", &r.example_id},
                                     {"task_id", &r.task_id}});
    }
    Result<void> operator()(const RuntimeRolloutBatchDispatch& b) const {
      TAVRO_TRY_VOID(require_fields(job_id, {{"cache_namespace", &b.cache_namespace},
                                             {"cache_profile", &b.cache_profile}}));
      if (b.rollouts.empty())
        return fail(invariant(fmt::format("optimizer job {} has empty rollout batch", job_id)));
      for (std::size_t i = 0; i < b.rollouts.size(); ++i) {
        const auto& item = b.rollouts[i];
        // Names the item in the error: a blank stage in the second rollout is reported as
        // "rollouts[1].stage".
        const std::string prefix = fmt::format("rollouts[{}]", i);
        for (const auto& [key, value] :
             {std::pair<std::string_view, const std::string*>{"candidate_id", &item.candidate_id},
              {"stage", &item.stage},
              {"example_id", &item.example_id},
              {"task_id", &item.task_id}})
          TAVRO_TRY_VOID(require_non_empty(job_id, fmt::format("{}.{}", prefix, key), *value));
      }
      return {};
    }
  };
  return std::visit(Check{job_id}, dispatch.value);
}

Result<void> require_non_empty(std::string_view job_id, std::string_view field,
                               std::string_view value) {
  if (tavro_optimizer_platform::is_blank(value))
    return fail(invariant(
        fmt::format("optimizer job {} has empty GEPA runtime payload field {}", job_id, field)));
  return {};
}

}  // namespace tavro_gepa
