/*
 * Turns the executor's in-memory outcomes into their stored records and into tagged JSON, and
 * reads that JSON back. On the way out a visitor picks the stored form by the outcome's variant,
 * small helpers copy the kept fields, and `to_json` adds the "kind" tag.
 * `stored_runtime_outcome_json` takes the same path but leaves the responses null in the record
 * and sets them in the finished object, so the large documents are copied once. On the way in the
 * codec at the end takes the whole object, looks up its "kind" and hands the object to the decoder
 * of that variant.
 */
#include "tavro_gepa/executor/stored_runtime_outcome.hpp"

#include <array>

namespace tavro_gepa {

namespace record = tavro_optimizer_platform::record;

namespace {

// Order matters: `kind()` indexes this array with the variant's index, so the names must stand in
// the order of the alternatives of `StoredRuntimeOutcome::value`. The codec's `read` compares
// against the same three texts as literals, so a new kind has to be added in both places.
constexpr std::array<std::string_view, 3> kKinds = {"proposer", "rollout", "rollout_batch"};

// `object` is the reader's own (taken or copied from the source): its members are moved into
// the variant rather than copied a second time.
template <typename Variant>
record::Decoded<void> read_variant(Json& object, StoredRuntimeOutcome& out) {
  // The object still holds its "kind" member here; the stored forms ignore unknown keys, which is
  // why it need not be erased first.
  auto decoded = record::decode_json_taking<Variant>(std::move(object));
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // Assigned only after a full decode, so a failed read leaves `out.value` as it was.
  out.value = std::move(*decoded);
  return {};
}

// Without their responses the stored forms are written with null ones, which the written
// object then takes in their place: a response is copied once, into the object, rather than
// into the record and from the record again.
enum class Responses { Copied, LeftNull };

// What both stored rollout forms keep of the executor's outcome; the batch form adds the
// candidate id.
template <typename Stored>
Stored stored_rollout(const RuntimeRolloutOutcome& outcome, Responses responses) {
  // Works for both forms because their shared members have the same names. A member added to them
  // must also be set in `stored_rollout_batch_outcome`, which fills the batch form on its own.
  Stored stored;
  if (responses == Responses::Copied) stored.response = outcome.response;
  stored.reward = outcome.reward;
  stored.usage = outcome.usage;
  stored.cost_usd = outcome.cost_usd;
  stored.cache_key = outcome.cache_key;
  stored.cache_hit = outcome.cache_hit;
  stored.stage = outcome.stage;
  stored.example_id = outcome.example_id;
  stored.dispatch_wall_seconds = outcome.dispatch_wall_seconds;
  stored.dispatch_chunk_index = outcome.dispatch_chunk_index;
  stored.dispatch_chunk_size = outcome.dispatch_chunk_size;
  return stored;
}

StoredRuntimeOutcome::Proposer stored_proposer_outcome(const RuntimeProposerOutcome& outcome,
                                                       Responses responses) {
  return StoredRuntimeOutcome::Proposer{
      .response = responses == Responses::Copied ? outcome.response : Json(),
      .proposals = outcome.proposals,
      .usage = outcome.usage,
      .cost_usd = outcome.cost_usd,
      .backend = outcome.backend,
      .workspace = outcome.workspace,
  };
}

StoredRuntimeOutcome::RolloutBatch stored_batch(const RuntimeRolloutBatchOutcome& batch,
                                                Responses responses) {
  StoredRuntimeOutcome::RolloutBatch stored;
  stored.outcomes.reserve(batch.outcomes.size());
  for (const auto& outcome : batch.outcomes) {
    stored.outcomes.push_back(stored_rollout<StoredRolloutOutcome>(outcome, responses));
    // Set here because the single form, built by the same template, has no such member.
    stored.outcomes.back().candidate_id = outcome.candidate_id;
  }
  stored.failures.reserve(batch.failures.size());
  for (const auto& failure : batch.failures)
    stored.failures.push_back(StoredRolloutFailure{.candidate_id = failure.candidate_id,
                                                   .stage = failure.stage,
                                                   .example_id = failure.example_id,
                                                   .failure = failure.failure});
  return stored;
}

}  // namespace

// A held `RolloutBatch` has index 2 and so gives "rollout_batch".
std::string_view StoredRuntimeOutcome::kind() const { return kKinds[value.index()]; }

Json StoredRuntimeOutcome::to_json() const {
  Json out = std::visit([](const auto& variant) { return record::to_json(variant); }, value);
  // The variants' own records have no member called "kind", so the tag overwrites nothing.
  out["kind"] = std::string(kind());
  return out;
}

Result<StoredRuntimeOutcome> StoredRuntimeOutcome::from_json(const Json& value) {
  return record::from_json<StoredRuntimeOutcome>(value);
}

// The decode error is turned into the platform's JSON error here. `value` is given up to the
// decoder, so the caller must not rely on its content afterwards, even when the read fails.
Result<StoredRuntimeOutcome> StoredRuntimeOutcome::from_json(Json&& value) {
  auto decoded = record::decode_json_taking<StoredRuntimeOutcome>(std::move(value));
  if (!decoded) return tavro_optimizer_platform::fail(
      tavro_optimizer_platform::OptimizerError::json(decoded.error().to_json_error()));
  return std::move(*decoded);
}

Result<StoredRuntimeOutcome> stored_runtime_outcome(const RuntimeEffectOutcome& outcome) {
  struct Convert {
    StoredRuntimeOutcome operator()(const RuntimeProposerOutcome& o) const {
      return {stored_proposer_outcome(o, Responses::Copied)};
    }
    StoredRuntimeOutcome operator()(const RuntimeRolloutOutcome& o) const {
      return {stored_rollout<StoredRuntimeOutcome::Rollout>(o, Responses::Copied)};
    }
    StoredRuntimeOutcome operator()(const RuntimeRolloutBatchOutcome& o) const {
      return {stored_batch(o, Responses::Copied)};
    }
  };
  return std::visit(Convert{}, outcome);
}

// Leaves `batch` with its lists at their old lengths but with moved-from texts and responses;
// numbers and usage are copied. The typed response and the provider cost are not carried over.
StoredRolloutBatchOutcome stored_rollout_batch_outcome(RuntimeRolloutBatchOutcome&& batch) {
  StoredRolloutBatchOutcome stored;
  stored.outcomes.reserve(batch.outcomes.size());
  for (RuntimeRolloutOutcome& o : batch.outcomes)
    stored.outcomes.push_back(StoredRolloutOutcome{.candidate_id = std::move(o.candidate_id),
                                                   .response = std::move(o.response),
                                                   .reward = o.reward,
                                                   .usage = o.usage,
                                                   .cost_usd = o.cost_usd,
                                                   .cache_key = std::move(o.cache_key),
                                                   .cache_hit = o.cache_hit,
                                                   .stage = std::move(o.stage),
                                                   .example_id = std::move(o.example_id),
                                                   .dispatch_wall_seconds = o.dispatch_wall_seconds,
                                                   .dispatch_chunk_index = o.dispatch_chunk_index,
                                                   .dispatch_chunk_size = o.dispatch_chunk_size});
  stored.failures.reserve(batch.failures.size());
  for (RuntimeRolloutFailure& f : batch.failures)
    stored.failures.push_back(StoredRolloutFailure{.candidate_id = std::move(f.candidate_id),
                                                   .stage = std::move(f.stage),
                                                   .example_id = std::move(f.example_id),
                                                   .failure = std::move(f.failure)});
  return stored;
}

Json stored_runtime_outcome_json(const RuntimeEffectOutcome& outcome) {
  struct Write {
    Json operator()(const RuntimeProposerOutcome& o) const {
      Json out = StoredRuntimeOutcome{stored_proposer_outcome(o, Responses::LeftNull)}.to_json();
      // Replaces the null that `LeftNull` wrote, which makes the object equal to the one the
      // copying path gives.
      out["response"] = o.response;
      return out;
    }
    Json operator()(const RuntimeRolloutOutcome& o) const {
      Json out = StoredRuntimeOutcome{
          stored_rollout<StoredRuntimeOutcome::Rollout>(o, Responses::LeftNull)}
                     .to_json();
      out["response"] = o.response;
      return out;
    }
    Json operator()(const RuntimeRolloutBatchOutcome& o) const {
      Json out = StoredRuntimeOutcome{stored_batch(o, Responses::LeftNull)}.to_json();
      Json& written = out["outcomes"];
      // `stored_batch` keeps order and count, so entry i of the written array belongs to outcome
      // i: with two outcomes, responses 0 and 1 go into `written[0]` and `written[1]`. Failures
      // have no response and need no second pass; an empty batch skips the loop.
      for (std::size_t i = 0; i < o.outcomes.size(); ++i)
        written[i]["response"] = o.outcomes[i].response;
      return out;
    }
  };
  return std::visit(Write{}, outcome);
}

}  // namespace tavro_gepa

namespace tavro_optimizer_platform::record {

Decoded<void> Codec<tavro_gepa::StoredRuntimeOutcome>::read(Source& s,
                                                            tavro_gepa::StoredRuntimeOutcome& out,
                                                            std::string_view) {
  using tavro_gepa::StoredRuntimeOutcome;
  auto kind = s.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  // Checked before anything is taken, so a value of another type is reported as found in the
  // source.
  if (*kind != Kind::Object) return std::unexpected(invalid_type_here(s, kExpecting));
  // The whole object is taken before decoding because the tag may stand anywhere among the
  // members, and the target type is unknown until it is found.
  auto object = s.take();
  if (!object) return std::unexpected(std::move(object.error()));

  auto tag = object->find("kind");
  if (tag == object->end()) return std::unexpected(s.error(missing_field("kind")));
  if (!tag->is_string())
    return std::unexpected(s.error(invalid_type(describe_found(*tag), "variant identifier")));
  // A reference into `*object`, which `read_variant` moves from: it must not be read after one of
  // those calls. The last line may use it, since the object is still whole when no name matched.
  const std::string& name = tag->get_ref<const std::string&>();
  if (name == "proposer")
    return tavro_gepa::read_variant<StoredRuntimeOutcome::Proposer>(*object, out);
  if (name == "rollout")
    return tavro_gepa::read_variant<StoredRuntimeOutcome::Rollout>(*object, out);
  if (name == "rollout_batch")
    return tavro_gepa::read_variant<StoredRuntimeOutcome::RolloutBatch>(*object, out);
  return std::unexpected(s.error(unknown_variant(name, tavro_gepa::kKinds)));
}

}  // namespace tavro_optimizer_platform::record
