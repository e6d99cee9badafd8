/*
 * Carries one rollout request to a task container and turns the answer into a priced outcome. A
 * Dispatch object repeats an attempt after transport failures; an attempt may first ask for a
 * rollout the container already holds, then sends the request synchronously, or submits it and
 * polls its state until it ends or a deadline passes. The id, deadline and running flag outlive a
 * failed attempt, so the next one resumes the same rollout and giving up can stop it. Separately,
 * the outcome builder completes the cost in the answer's usage before reading the answer as a
 * typed response.
 */
#include "tavro_gepa/executor/rollout_dispatch.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "tavro_gepa/executor/usage_tokens.hpp"
#include "tavro_gepa/run/compact_summaries.hpp"
#include "tavro_optimizer_platform/base/text.hpp"

namespace tavro_gepa {

using tavro_optimizer_platform::ContainerClient;
using tavro_optimizer_platform::Env;
using tavro_optimizer_platform::OptimizerError;
using tavro_optimizer_platform::RolloutResponse;
using tavro_optimizer_platform::fail;
using tavro_optimizer_platform::quoted_value;
using tavro_optimizer_platform::trim_lower;
using tavro_optimizer_platform::trim_white_space;

namespace {

// Sent by time_out(), so a rollout past its deadline is ended under a different reason from one
// the dispatch gives up on.
constexpr std::string_view kTimeoutReason = "gepa_async_timeout";
// Sent when the dispatch gives up on a rollout it started (transport failures used up, an
// unreadable answer, a batch cancelled), so the container stops spending on it.
constexpr std::string_view kAbandonReason = "gepa_dispatch_abandoned";

// Returns the first key present, in the order given, even when its value is null. The pointer
// leads into `payload`, so it holds only until that value is moved or changed.
const Json* first_member(const Json& payload, std::initializer_list<std::string_view> keys) {
  if (!payload.is_object()) return nullptr;
  for (std::string_view key : keys) {
    auto it = payload.find(key);
    if (it != payload.end()) return &*it;
  }
  return nullptr;
}

// Rates are US dollars per million tokens. `cost_source` is written beside a cost worked out from
// the row, so a reader can tell it from a reported one.
struct PriceRow {
  std::string_view model;
  double input_per_million;
  double output_per_million;
  std::string_view cost_source;
};
// Models are matched by their whole name after trimming and lower-casing, so a name with an added
// suffix finds no row and falls through to the configured estimate.
constexpr std::array<PriceRow, 2> kPriceTable = {{
    {"gpt-4o-mini", 0.15, 0.60, "openai_gpt_4o_mini_static_price"},
    {"gpt-4.1-nano", 0.10, 0.40, "openai_gpt_4_1_nano_static_price"},
}};

// Gives nothing for a non-number, an infinity or a NaN, so callers can compare and add the result
// without checking again.
std::optional<double> finite_number(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  const double number = value.get<double>();
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

// A cost the container reported that counts: finite and not below 0.
bool reported_cost(const Json& usage) {
  auto it = usage.find("cost_usd");
  if (it == usage.end()) return false;
  auto cost = finite_number(*it);
  return cost && *cost >= 0.0;
}

// Where neither the container nor a static price gives the cost, the configured estimate of one
// rollout does, as it does for the budget's reservation: a run with that estimate never has a
// cost it cannot give.
void apply_estimated_cost(Json& usage, std::optional<double> estimated_cost_usd) {
  // A reported cost of 0 counts as reported here and is kept; a negative or non-numeric one does
  // not, and the estimate replaces it.
  if (!estimated_cost_usd || reported_cost(usage)) return;
  usage["cost_usd"] = *estimated_cost_usd;
  usage["cost_source"] = "configured_reservation_ceiling";
}

// Picks the cost in three steps: a positive reported cost stands, else the table prices the
// tokens, else the estimate may fill in. A reported 0 is thus replaced when provider, model and
// token counts allow a table price, but kept when they do not.
void apply_static_price(Json& usage, std::string_view provider, std::string_view model,
                        std::optional<double> estimated_cost_usd) {
  if (auto it = usage.find("cost_usd"); it != usage.end()) {
    auto cost = finite_number(*it);
    if (cost && *cost > 0.0) return;
  }
  const std::string wanted = trim_lower(model);
  auto row = std::find_if(kPriceTable.begin(), kPriceTable.end(),
                          [&](const PriceRow& r) { return r.model == wanted; });
  const auto prompt = usage_prompt_tokens(usage);
  const auto completion = usage_completion_tokens(usage);
  // With both token counts at 0 the table would give a cost of 0, which says nothing about the
  // rollout, so the estimate is tried instead.
  if (tavro_optimizer_platform::ascii_lower(trim_white_space(provider)) != "openai" ||
      row == kPriceTable.end() || (prompt == 0 && completion == 0))
    return apply_estimated_cost(usage, estimated_cost_usd);
  // For example, gpt-4o-mini with 2,000 prompt and 500 completion tokens costs 0.15 * 2000 / 1e6 +
  // 0.60 * 500 / 1e6 = 0.0003 + 0.0003 = 0.0006 dollars.
  const double cost = row->input_per_million * static_cast<double>(prompt) / 1'000'000.0 +
                      row->output_per_million * static_cast<double>(completion) / 1'000'000.0;
  usage["cost_usd"] = cost;
  usage["cost_source"] = std::string(row->cost_source);
  // The rates are kept with the cost, so the figure can be recomputed from the stored usage even
  // after the table changes.
  usage["cost_pricing"] = Json{{"input_usd_per_million", row->input_per_million},
                               {"output_usd_per_million", row->output_per_million}};
}

std::chrono::nanoseconds saturating_multiply(std::chrono::milliseconds step, std::uint32_t by) {
  using Ns = std::chrono::nanoseconds;
  const auto step_ns = std::chrono::duration_cast<Ns>(step).count();
  // Dividing the maximum by `by` tests for overflow without causing it; testing `by` first avoids
  // a division by zero. A product too large becomes the longest duration instead of wrapping to a
  // negative one.
  if (by != 0 && step_ns > Ns::max().count() / by) return Ns::max();
  return Ns(step_ns * by);
}

bool stopping(const std::stop_token& stop) { return stop.stop_requested(); }

// What an asynchronous rollout has reached across the attempts of one dispatch.
struct AsyncRollout {
  std::optional<std::string> rollout_id;  // set once a submission was accepted
  Env::MonotonicTime deadline{};
  bool running = false;  // accepted and not yet seen ending
};

// Holds the state of a single dispatch across its attempts. It keeps references to the client,
// request, settings and environment, so these must outlive the call to run().
class Dispatch {
 public:
  Dispatch(const ContainerClient& client, const Json& request,
           const RolloutDispatchSettings& settings, const Env& env, std::stop_token stop,
           std::vector<RolloutLookupWarning>* warnings)
      : client_(client),
        request_(request),
        settings_(settings),
        env_(env),
        stop_(stop),
        warnings_(warnings) {}

  // Repeats one_attempt() while it fails in transport, retries remain and no stop was requested.
  // With max_retries at 2 there are at most three attempts, the waits being 1 and 2 times the
  // back-off: 200 ms, then 400 ms by default.
  Result<Json> run() {
    std::uint32_t retries = 0;
    for (;;) {
      auto attempt = one_attempt();
      if (attempt) return attempt;
      const bool transport = attempt.error().is<OptimizerError::Http>();
      if (transport && retries < settings_.max_retries && !stopping(stop_)) {
        ++retries;
        env_.sleep_for(saturating_multiply(settings_.retry_backoff, retries));
        continue;
      }
      // Reached only when no further attempt follows. Before a retry the rollout is left running
      // on purpose, since the next attempt polls it by its stored id.
      abandon();
      return attempt;
    }
  }

 private:
  Result<Json> one_attempt() {
    if (settings_.submission_mode == "async") return async_attempt();
    if (settings_.submission_mode == "sync") return sync_attempt();
    return fail(OptimizerError::config(fmt::format("unsupported GEPA rollout submission mode {}",
                                                   quoted_value(settings_.submission_mode))));
  }

  Result<Json> sync_attempt() {
    if (settings_.ask_before_submitting && client_.trace_route() && !asked_) {
      auto held = TAVRO_TRY(ask_for_held_rollout());
      // Set after the lookup has given an answer: a transport failure returns on the line above,
      // so the retry asks again before sending anything.
      asked_ = true;
      // Read as the answer to a sending is, so that the outcome is the one sending it makes.
      if (held) {
        // A record that does not read as a typed response adds a warning and falls through to the
        // sending below, rather than failing the dispatch.
        auto typed = tavro_optimizer_platform::read_container_record<RolloutResponse>(*held);
        if (typed) return tavro_optimizer_platform::record::to_json(*typed);
        warned(named_rollout_id(), "", typed.error().to_string());
      }
    }
    auto typed = TAVRO_TRY(client_.rollout_typed(request_));
    return tavro_optimizer_platform::record::to_json(typed);
  }

  Result<Json> async_attempt() {
    if (!request_.is_object())
      return fail(OptimizerError::Invariant{"GEPA rollout request must be a JSON object"});
    // An id left by an earlier attempt skips both the asking and the submission, so a retry goes
    // straight to polling the rollout already accepted.
    if (!rollout_.rollout_id && settings_.ask_before_submitting && !asked_) {
      auto held = TAVRO_TRY(ask_for_held_rollout());
      asked_ = true;
      if (held) return std::move(*held);
    }
    // Tested a second time because ask_for_held_rollout() may just have stored the id of a rollout
    // still going; submitting then would start it twice.
    if (!rollout_.rollout_id) {
      // Works on a copy, as the request belongs to the caller and is sent again from its original
      // form on a retry.
      Json submission = request_;
      submission["submission_mode"] = "async";
      Json answer = TAVRO_TRY(client_.rollout(submission));
      // The container may finish the rollout within the submission itself. The answer is then the
      // final record, and there is no polled id to compare it with.
      if (is_terminal_rollout_success(answer)) {
        TAVRO_TRY_VOID(check_final_record(answer, std::nullopt));
        return answer;
      }
      if (is_terminal_rollout_failure(answer))
        return fail(OptimizerError::container(
            fmt::format("async rollout submission finished with status {}: {}",
                        quoted_value(rollout_status(answer)), rollout_status_detail(answer))));
      TAVRO_TRY_VOID(ensure_active_rollout_status(answer, "async rollout submission"));
      rollout_.rollout_id = TAVRO_TRY(rollout_id_from_payload(answer));
      // Fixed once, on acceptance. Retries that resume polling keep this deadline, so transport
      // failures do not lengthen the time allowed.
      rollout_.deadline = env_.monotonic_now() + settings_.async_timeout;
      rollout_.running = true;
    }
    return poll_until_end();
  }

  // The rollout the request names, as the container holds it: its record once it ended well;
  // nothing when the container does not hold it, when it ended in failure, or when what the
  // container answered is no rollout record (with a warning): it is sent then. An asynchronous
  // rollout still going is marked running and nothing returned (it is polled as a submission
  // is); a synchronous one is followed here. A transport failure is returned, so the attempt
  // is repeated.
  Result<std::optional<Json>> ask_for_held_rollout() {
    const std::string id = named_rollout_id();
    if (id.empty()) return std::nullopt;
    // Counted from the start of this lookup, since the time at which the held rollout was first
    // sent is not known here.
    const auto deadline = env_.monotonic_now() + settings_.async_timeout;
    for (;;) {
      const auto state = TAVRO_TRY(answer_of_lookup(client_.rollout_state(id), id, "/state"));
      if (!state) return std::nullopt;
      auto held = read_held_rollout_state(*state, id);
      if (!held) return warned(id, "/state", held.error().to_string());
      if (*held == HeldRolloutState::EndedInFailure) return std::nullopt;
      if (*held == HeldRolloutState::EndedWell) {
        // The state answer only tells that the rollout ended; the result is in the record, fetched
        // separately. If the container answers that with a 4xx, the rollout is treated as not held
        // and is sent.
        auto record = TAVRO_TRY(answer_of_lookup(client_.rollout_record(id), id, ""));
        if (!record) return std::nullopt;
        if (auto checked = check_held_rollout_record(*record, id); !checked)
          return warned(id, "", checked.error().to_string());
        return record;
      }
      // Hands the rollout to poll_until_end() by filling the same fields an accepted submission
      // fills. From here abandon() also covers it, though this dispatch did not submit it.
      if (settings_.submission_mode == "async") {
        rollout_.rollout_id = id;
        rollout_.deadline = deadline;
        rollout_.running = true;
        return std::nullopt;
      }
      if (stopping(stop_))
        return fail(OptimizerError::Failed{fmt::format("rollout {} cancelled", id)});
      const auto now = env_.monotonic_now();
      if (now >= deadline)
        return warned(id, "/state",
                      fmt::format("still active after {} seconds",
                                  settings_.async_timeout.count()));
      // The shorter of the two waits is taken, so the loop wakes at the deadline at the latest and
      // reads the state once more before giving up. With 100 ms left and a 250 ms interval it
      // sleeps 100 ms.
      env_.sleep_for(std::min<std::chrono::nanoseconds>(deadline - now, settings_.poll_interval));
    }
  }

  // The request's "rollout_id", trimmed; empty when it names none.
  std::string named_rollout_id() const {
    const auto named = request_.find("rollout_id");
    if (named == request_.end() || !named->is_string()) return {};
    return std::string(trim_white_space(named->get_ref<const std::string&>()));
  }

  // The answer of one lookup of rollout `id`; nothing when the container does not hold it (an
  // HTTP status of 4xx) or gave no answer that reads (with a warning). A transport failure is
  // returned.
  Result<std::optional<Json>> answer_of_lookup(Result<Json> answer, const std::string& id,
                                               std::string_view suffix) {
    // The three kinds of failure part here: transport goes back to run() for a retry, a 4xx means
    // not held and passes without a warning, and the rest, a 5xx included, is warned about and
    // treated as not held.
    if (answer) return std::optional<Json>(std::move(*answer));
    if (answer.error().is<OptimizerError::Http>()) return fail(std::move(answer.error()));
    const auto* status = answer.error().get_if<OptimizerError::ContainerHttpStatus>();
    if (status != nullptr && status->status_code >= 400 && status->status_code < 500)
      return std::nullopt;
    return warned(id, suffix, answer.error().to_string());
  }

  // Returns nothing in every case, so a caller can record the problem and report "not held" in one
  // return statement. The id is encoded because it forms a single segment of the path.
  std::optional<Json> warned(const std::string& id, std::string_view suffix, std::string reason) {
    if (warnings_ != nullptr)
      warnings_->push_back(RolloutLookupWarning{
          .rollout_id = id,
          .route = "/rollouts/" + tavro_optimizer_platform::encode_path_segment(id) +
                   std::string(suffix),
          .reason = std::move(reason)});
    return std::nullopt;
  }

  // Needs rollout_id to be set. `id` refers to the stored string, so that field must not be reset
  // while the loop runs.
  Result<Json> poll_until_end() {
    const std::string& id = *rollout_.rollout_id;
    for (;;) {
      if (stopping(stop_))
        return fail(OptimizerError::Failed{fmt::format("async rollout {} cancelled", id)});
      Json state = TAVRO_TRY(client_.rollout_state(id));
      // Checked before the status is used, so another rollout's ending is not taken for this
      // one's. On a mismatch `running` stays set, and abandon() asks the polled rollout to stop.
      TAVRO_TRY_VOID(check_names_rollout(state, id, "state answer"));
      if (is_terminal_rollout_success(state)) {
        // Cleared before the record is fetched: if that fetch fails, there is nothing left to
        // terminate. The id remains, so after a transport failure the next attempt reads the state
        // and record again.
        rollout_.running = false;
        Json record = TAVRO_TRY(client_.rollout_record(id));
        TAVRO_TRY_VOID(check_final_record(record, id));
        return record;
      }
      if (is_terminal_rollout_failure(state)) {
        rollout_.running = false;
        return fail(OptimizerError::container(
            fmt::format("async rollout {} finished with status {}: {}", id,
                        quoted_value(rollout_status(state)), rollout_status_detail(state))));
      }
      TAVRO_TRY_VOID(ensure_active_rollout_status(state, fmt::format("async rollout {}", id)));
      const auto now = env_.monotonic_now();
      // Tested after the state was read, so a rollout found ended on the last look still counts
      // even if the deadline has passed.
      if (now >= rollout_.deadline) return time_out(id);
      env_.sleep_for(std::min<std::chrono::nanoseconds>(rollout_.deadline - now,
                                                        settings_.poll_interval));
    }
  }

  Result<Json> time_out(const std::string& id) {
    // Cleared first, so that abandon(), which run() calls on the way out, does not send a second
    // terminate request. The result of this one goes into the error text.
    rollout_.running = false;
    auto stopped = client_.rollout_terminate(id, kTimeoutReason);
    const std::string outcome =
        stopped ? std::string("terminate requested")
                : fmt::format("terminate failed: {}", stopped.error().to_string());
    return fail(OptimizerError::container(fmt::format("async rollout {} timed out after {} seconds; {}",
                                                      id, settings_.async_timeout.count(),
                                                      outcome)));
  }

  // A final record must be a readable rollout response with an id and a reward; after polling
  // it must name the rollout polled, or it is another rollout's answer.
  static Result<void> check_final_record(const Json& record,
                                         const std::optional<std::string>& polled_id) {
    auto typed = TAVRO_TRY(RolloutResponse::from_value(record));
    TAVRO_TRY_VOID(typed.validate_for_gepa());
    if (polled_id) {
      // Kept in a local because `named` is a view into it. A missing id becomes an empty string
      // and so fails the comparison with a non-empty polled id.
      const std::string id = typed.rollout_id.value_or("");
      const std::string_view named = trim_white_space(id);
      if (named != *polled_id)
        return fail(OptimizerError::container(fmt::format(
            "async rollout {} final record names another rollout {}", *polled_id,
            quoted_value(named))));
    }
    return {};
  }

  // Looser than check_final_record(): a state answer with a missing, non-string or blank id
  // passes, and only a different id is refused.
  static Result<void> check_names_rollout(const Json& answer, const std::string& id,
                                          std::string_view what) {
    if (!answer.is_object()) return {};
    auto named = answer.find("rollout_id");
    if (named == answer.end() || !named->is_string()) return {};
    const std::string_view text = trim_white_space(named->get_ref<const std::string&>());
    if (text.empty() || text == id) return {};
    return fail(OptimizerError::container(fmt::format("async rollout {} {} names another rollout {}",
                                                      id, what, quoted_value(text))));
  }

  // Does nothing unless a rollout is marked running, and clears the mark before asking, so it
  // sends at most one request per rollout. The request's own result is dropped, as run() returns
  // the failure that led here.
  void abandon() {
    if (!rollout_.running || !rollout_.rollout_id) return;
    rollout_.running = false;
    (void)client_.rollout_terminate(*rollout_.rollout_id, kAbandonReason);
  }

  const ContainerClient& client_;
  const Json& request_;
  const RolloutDispatchSettings& settings_;
  const Env& env_;
  std::stop_token stop_;
  std::vector<RolloutLookupWarning>* warnings_;
  AsyncRollout rollout_;
  bool asked_ = false;  // the container was asked for the rollout once, before any submission
};

}  // namespace

RolloutDispatchSettings rollout_dispatch_settings(
    const tavro_optimizer_platform::TavroOptimizerConfig& config) {
  const auto& gepa = config.gepa;
  RolloutDispatchSettings settings;
  settings.submission_mode = trim_lower(gepa.rollout_submission_mode);
  // Limits the interval to between 1 ms and 86,400,000 ms, one day. The limits apply while the
  // value is still unsigned, so a huge setting cannot turn negative in the signed duration; a
  // setting of 0 becomes 1 ms.
  settings.poll_interval = std::chrono::milliseconds(std::max<std::uint64_t>(
      1, std::min<std::uint64_t>(gepa.rollout_poll_interval_ms, 86'400'000ULL)));
  settings.async_timeout = std::chrono::seconds(std::clamp<std::uint64_t>(
      gepa.rollout_async_timeout_seconds, 1, kMaxRolloutAsyncTimeout.count()));
  // The back-off, the retry count and ask_before_submitting keep their defaults, so asking first
  // is off until a caller turns it on.
  return settings;
}

Result<Json> dispatch_rollout_with_retries(const ContainerClient& client, const Json& request,
                                           const RolloutDispatchSettings& settings,
                                           const Env& env, std::stop_token stop,
                                           std::vector<RolloutLookupWarning>* warnings) {
  return Dispatch(client, request, settings, env, std::move(stop), warnings).run();
}

// The view points into `policy` and is valid only as long as that string is. For a disabled policy
// it is empty, which cannot match the provider that apply_static_price() looks for.
std::string_view priced_policy_provider(const tavro_optimizer_platform::PolicyConfig& policy) {
  return policy.enabled ? std::string_view(policy.provider) : std::string_view();
}

Json rollout_cache_request(const Json& request) {
  Json copy = request;
  // Without this field, requests that differ only in how they are submitted become equal. The
  // caller's request is left as it was.
  if (copy.is_object()) copy.erase("submission_mode");
  return copy;
}

Result<RuntimeRolloutOutcome> rollout_outcome_from_value(std::string candidate_id, Json response,
                                                         std::string cache_key, bool cache_hit,
                                                         std::string stage,
                                                         std::string example_id,
                                                         std::string_view provider,
                                                         std::string_view model,
                                                         std::optional<double> estimated_cost_usd) {
  // Pricing changes the response in place and comes before the typed read, so the raw response,
  // the typed one and the outcome's cost figures all start from the same usage.
  if (response.is_object()) {
    auto usage = response.find("usage");
    if (usage != response.end() && usage->is_object())
      apply_static_price(*usage, provider, model, estimated_cost_usd);
  }
  auto typed = TAVRO_TRY(RolloutResponse::from_value(response));
  TAVRO_TRY_VOID(typed.validate_for_gepa());
  const double reward = TAVRO_TRY(typed.outcome_reward());

  RuntimeRolloutOutcome outcome;
  // Counts one call whether or not `cache_hit` is set; the cost below is likewise filled in for
  // both.
  outcome.usage.rollout_calls = 1;
  // Points into `response`, so the figures must be read before `response` is moved into the
  // outcome further down.
  const Json* usage = first_member(response, {"usage"});
  if (usage != nullptr && usage->is_object()) {
    outcome.usage.prompt_tokens = usage_prompt_tokens(*usage);
    outcome.usage.completion_tokens = usage_completion_tokens(*usage);
    outcome.usage.total_tokens = executor_usage::total_tokens(*usage);
    if (auto cost = usage->find("cost_usd"); cost != usage->end()) {
      auto number = finite_number(*cost);
      // A negative or non-finite cost can still be here when no price or estimate replaced it;
      // both cost fields are then left as they were.
      if (number && *number >= 0.0) {
        outcome.cost_usd = *number;
        outcome.provider_cost_usd = *number;
      }
    }
  }
  outcome.candidate_id = std::move(candidate_id);
  outcome.stage = std::move(stage);
  outcome.example_id = std::move(example_id);
  outcome.cache_key = std::move(cache_key);
  outcome.cache_hit = cache_hit;
  outcome.response = std::move(response);
  outcome.rollout_response = std::move(typed);
  outcome.reward = reward;
  return outcome;
}

// Splits before converting, so whole seconds and the remainder become floats separately:
// 1,500,000,000 ns gives 1 + 500,000,000 / 1e9 = 1.5.
double elapsed_seconds(std::chrono::nanoseconds elapsed) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  return static_cast<double>(whole.count()) +
         static_cast<double>((elapsed - whole).count()) / 1e9;
}

}  // namespace tavro_gepa
