/*
 * Turns the inputs of one rollout into hashes, a cache key and the two records that carry them.
 * The candidate, the example and the normalised request are hashed into an evaluation identity,
 * joined by the texts that say how the rollout was produced, and the cache key is a hash of that
 * identity. Both record builders go through the same identity and key functions, so equal inputs
 * give equal keys in either record. The builders then move the strings out of the input and the
 * identity, so hashes and ids must be computed before those moves.
 */
#include "tavro_optimizer_platform/records/data_models.hpp"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/base/normalization.hpp"

namespace tavro_optimizer_platform {

namespace {

// This text and the sensor version below enter the cache key through the identity, so changing
// either one gives new keys and earlier records no longer match.
constexpr std::string_view kEvaluatorId = "container.reward_info";
constexpr std::string_view kSensorVersion = "sensor_frame.v1";
constexpr std::string_view kMaterializationVersion = "materialization.v1";
// Used twice: as the profile that normalises the request before hashing, and as the
// `cache_profile` text stored in the cache record. Sharing one constant keeps the stored name true
// to the hashing.
constexpr std::string_view kCacheProfile = "rollout_request";

RolloutMaterializationIdentity make_identity(std::string_view algorithm_id,
                                             std::string materializer_id,
                                             std::string_view lever_version,
                                             std::string_view objective_set_hash) {
  // Filled by position, and all six members are strings, so the compiler would not notice two
  // swapped values; the order must follow the struct's declaration.
  return RolloutMaterializationIdentity{
      std::string(kEvaluatorId),   std::string(algorithm_id),   std::move(materializer_id),
      std::string(lever_version),  std::string(kSensorVersion), std::string(objective_set_hash),
  };
}

// The materialization id's input: where the rollout ran and by what means, as texts. The id
// hashes the generic cache normalisation of the object of these members, which looks only at
// keys: of these it drops "materializer_id" and "request_hash" and keeps every string as it is.
// So the normalised text is the kept members' canonical text, written here in their sorted
// order without the object.
std::string materialization_identity_text(const MaterializationRecordInput& in,
                                          const EvaluationCacheIdentity& id) {
  // The views point into `in` and `id`, so both must still hold their strings when this runs. The
  // loop below writes the members as listed, without sorting, so a new member has to go in at its
  // sorted place or the hash no longer matches the canonical form.
  const std::pair<std::string_view, std::string_view> members[] = {
      {"algorithm_id", id.algorithm_id},
      {"candidate_hash", id.candidate_hash},
      {"candidate_id", in.candidate_id},
      {"evaluation_stage", in.evaluation_stage},
      {"evaluator_id", id.evaluator_id},
      {"example_hash", id.example_hash},
      {"example_id", in.example_id},
      {"lever_version", id.lever_version},
      {"objective_set_hash", id.objective_set_hash},
      {"schema_version", kMaterializationVersion},
      {"sensor_version", id.sensor_version},
      {"split", in.split},
      {"task_id", in.task_id},
  };
  // Two braces, then per member four quotes, a colon and a comma. For example, split "train"
  // counts 5 + 5 + 6 = 16 characters. Escaped characters can make the text longer; the reserve is
  // a size hint, not a limit.
  std::size_t size = 2;
  for (const auto& [key, value] : members) size += key.size() + value.size() + 6;
  std::string text;
  text.reserve(size);
  text.push_back('{');
  for (const auto& [key, value] : members) {
    // A length of 1 means that just the opening brace has been written, so the first member gets
    // no comma before it.
    if (text.size() > 1) text.push_back(',');
    write_string(key, text);
    text.push_back(':');
    write_string(value, text);
  }
  text.push_back('}');
  return text;
}

}  // namespace

RolloutMaterializationIdentity RolloutMaterializationIdentity::lever_bundle(
    std::string_view algorithm_id, std::string_view program_id, std::string_view lever_version,
    std::string_view objective_set_hash) {
  return make_identity(algorithm_id, fmt::format("lever_bundle:{}", program_id), lever_version,
                       objective_set_hash);
}

RolloutMaterializationIdentity RolloutMaterializationIdentity::prompt_overlay(
    std::string_view algorithm_id, std::string_view program_id, std::string_view lever_version,
    std::string_view objective_set_hash) {
  return make_identity(algorithm_id, fmt::format("prompt_overlay:{}", program_id), lever_version,
                       objective_set_hash);
}

EvaluationCacheIdentity EvaluationCacheIdentity::from_parts(
    const Json& candidate, const Json& example, const Json& request, std::string_view example_id,
    const RolloutMaterializationIdentity& identity) {
  // The normalised request's text written straight from the request: no normalised copy.
  std::string normalized_request;
  write_normalized_canonical(request, kCacheProfile, normalized_request);
  // Filled by position in the order the ten fields are declared. The candidate and the example are
  // hashed without the request's profile, so that normalisation affects `request_hash` alone. The
  // strings are copied from `identity`, so the result does not depend on the arguments staying
  // alive.
  return EvaluationCacheIdentity{
      stable_value_hash(candidate),
      stable_value_hash(example),
      sha256_text(normalized_request),
      std::string(example_id),
      identity.evaluator_id,
      identity.algorithm_id,
      identity.materializer_id,
      identity.lever_version,
      identity.sensor_version,
      identity.objective_set_hash,
  };
}

std::string EvaluationCacheIdentity::cache_key() const {
  // The hash of the record's canonical text, written from its fields without a tree of them.
  return sha256_text(record::canonical_text(*this));
}

// The field names come from the record table of `EvaluationCacheIdentity`, so a field added to
// that record appears here as well. The caller gets its own copy and may move or change it without
// touching the shared value.
Json evaluation_cache_key_fields() {
  // Every evaluation cache record carries it: made once.
  static const Json kFields = [] {
    Json fields = Json::array();
    for (std::string_view key : record::field_keys<EvaluationCacheIdentity>())
      fields.push_back(key);
    return Json{{"schema_version", "evaluation_cache_key_fields.v1"},
                {"fields", std::move(fields)}};
  }();
  return kFields;
}

namespace {

// Moves the hashes and the materialization identity into the record's members of those names.
template <typename Record>
void take_identity(Record& r, EvaluationCacheIdentity& id) {
  // `example_id` is not moved here; each builder sets it itself. Afterwards the nine strings in
  // `id` are moved from, so `cache_key()` must be called on it earlier.
  r.candidate_hash = std::move(id.candidate_hash);
  r.example_hash = std::move(id.example_hash);
  r.request_hash = std::move(id.request_hash);
  r.evaluator_id = std::move(id.evaluator_id);
  r.algorithm_id = std::move(id.algorithm_id);
  r.materializer_id = std::move(id.materializer_id);
  r.lever_version = std::move(id.lever_version);
  r.sensor_version = std::move(id.sensor_version);
  r.objective_set_hash = std::move(id.objective_set_hash);
}

}  // namespace

EvaluationCacheRecord EvaluationCacheRecord::from_input(EvaluationCacheRecordInput input) {
  // A separate statement, because the identity has to be read from `input` before the next call
  // moves `input` away.
  EvaluationCacheIdentity id = EvaluationCacheIdentity::from_parts(
      input.candidate, input.example, input.request, input.example_id, input.identity);
  return from_input(std::move(input), std::move(id));
}

EvaluationCacheRecord EvaluationCacheRecord::from_input(EvaluationCacheRecordInput input,
                                                        EvaluationCacheIdentity id) {
  // Computed before the call below, since the order in which arguments are evaluated is
  // unspecified and `id` could already be moved from when its key was taken.
  std::string cache_key = id.cache_key();
  return from_input(std::move(input), std::move(id), std::move(cache_key));
}

EvaluationCacheRecord EvaluationCacheRecord::from_input(EvaluationCacheRecordInput input,
                                                        EvaluationCacheIdentity id,
                                                        std::string cache_key) {
  EvaluationCacheRecord r;
  r.schema_version = "evaluation_cache.v1";
  // Stored as given, without comparing it with `id`, so the caller must pass the key of this same
  // identity.
  r.cache_key = std::move(cache_key);
  r.cache_profile = kCacheProfile;
  r.cache_key_fields = evaluation_cache_key_fields();
  // Taken from the identity, not from `input.example_id`, so the stored example id is the one the
  // cache key was made from. `input.identity` is likewise not read here.
  r.example_id = std::move(id.example_id);
  take_identity(r, id);
  r.source_rollout_id = std::move(input.source_rollout_id);
  r.reward = input.reward;
  r.objective_scores = std::move(input.objective_scores);
  r.actionable_side_info = std::move(input.actionable_side_info);
  r.usage = std::move(input.usage);
  r.trace_ref = std::move(input.trace_ref);
  r.status = std::move(input.status);
  r.cache_hit = input.cache_hit;
  r.platform_cache_key = std::move(input.platform_cache_key);
  r.rollout_payload = std::move(input.rollout_payload);
  r.metadata = std::move(input.metadata);
  return r;
}

MaterializationRecord MaterializationRecord::from_input(MaterializationRecordInput input) {
  EvaluationCacheIdentity id = EvaluationCacheIdentity::from_parts(
      input.candidate, input.example, input.request, input.example_id, input.identity);
  return from_input(std::move(input), std::move(id));
}

MaterializationRecord MaterializationRecord::from_input(MaterializationRecordInput input,
                                                        EvaluationCacheIdentity id) {
  MaterializationRecord r;
  r.schema_version = kMaterializationVersion;
  // "mat_" and the first 16 characters of the hash text. Two rollouts that differ only in
  // materializer, say "lever_bundle:p" and "prompt_overlay:p", share this id but get different
  // cache keys, because the cache key includes the materializer. This line and the next read
  // strings that the moves below empty.
  r.materialization_id =
      "mat_" + sha256_text(materialization_identity_text(input, id)).substr(0, 16);
  r.cache_key = id.cache_key();
  r.candidate_id = std::move(input.candidate_id);
  // Unlike the cache record, this takes the example id from `input`, so a caller passing a
  // ready-made identity must give both the same example id.
  r.example_id = std::move(input.example_id);
  r.task_id = std::move(input.task_id);
  r.split = std::move(input.split);
  r.evaluation_stage = std::move(input.evaluation_stage);
  take_identity(r, id);
  r.platform_cache_key = std::move(input.platform_cache_key);
  r.status = std::move(input.status);
  r.request = std::move(input.request);
  // The names change here: the input's candidate is stored as `candidate_payload` and its example
  // as `task`. They are kept whole, beside their hashes.
  r.candidate_payload = std::move(input.candidate);
  r.task = std::move(input.example);
  r.metadata = std::move(input.metadata);
  return r;
}

std::string record_json(const EvaluationCacheRecord& record) {
  return record::canonical_text(record);
}

std::string materialization_record_json(const MaterializationRecord& record) {
  return record::canonical_text(record);
}

// One line for each record that the header declares with `TAVRO_RECORD_TABLE_IN_SOURCE`. The input
// structs and `RolloutMaterializationIdentity` are not codec records and need none.
TAVRO_RECORD_TABLE(EvaluationCacheIdentity)
TAVRO_RECORD_TABLE(EvaluationCacheRecord)
TAVRO_RECORD_TABLE(MaterializationRecord)

}  // namespace tavro_optimizer_platform
