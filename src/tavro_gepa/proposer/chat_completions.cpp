/*
 * Sends a round's evidence to a chat-completions provider in one prompt and turns the answer into
 * a checked manifest. The round writes the workspace first, then packs its files into the prompt,
 * because the packing reads what that step wrote. Two retry loops nest: an exchange resends on
 * passing statuses, and the round repeats the whole exchange when it fails or its content does not
 * parse. A refused key ends both at once. The decoded answer travels on beside the parsed
 * manifest, since usage, kept artifacts and stream chunks are taken from it later. The two key
 * checks share the key lookup and refusal text with the round.
 */
#include "tavro_gepa/proposer/chat_completions.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/base/utf8.hpp"
#include "tavro_optimizer_platform/net/http_client.hpp"
#include "tavro_gepa/proposer/app_server_run.hpp"
#include "tavro_gepa/proposer/chat_answer.hpp"
#include "tavro_gepa/proposer/evidence_warnings.hpp"
#include "tavro_gepa/proposer/manifest.hpp"
#include "tavro_gepa/proposer/usage_cost.hpp"
#include "tavro_gepa/proposer_workspace/best_practices.hpp"
#include "tavro_gepa/proposer_workspace/contract.hpp"
#include "tavro_gepa/proposer_workspace/kept_evidence.hpp"
#include "tavro_gepa/proposer_workspace/materialize.hpp"

namespace tavro_gepa::codex_app_server {

namespace platform = tavro_optimizer_platform;
using platform::OptimizerError;

namespace {

// Names must be lower case, because chat_provider lower-cases the name it is asked for before
// comparing. The last member decides whether the request body carries a "thinking" member. The
// table has static storage, so pointers to its rows stay valid for the whole run.
constexpr ChatProvider kProviders[] = {
    {"deepseek", "DEEPSEEK_API_KEY", "https://api.deepseek.com", "deepseek-v4-flash", true},
    {"nvidia", "NVIDIA_API_KEY", "https://integrate.api.nvidia.com/v1",
     "nvidia/nemotron-3-ultra-550b-a55b", false},
    {"openai", "OPENAI_API_KEY", "https://api.openai.com/v1", "gpt-4.1-mini", false},
    {"openrouter", "OPENROUTER_API_KEY", "https://openrouter.ai/api/v1", "openai/gpt-5.6-luna",
     false},
};

// The order is a priority: the budget is spent from the front, so the later files are the first to
// be cut or omitted. Ten files at the full cap would come to 320,000 code points, twice the
// budget.
constexpr std::string_view kEvidenceFiles[] = {
    "state/proposer_metadata.json",      "state/task_info.json",
    "state/program_contract.json",       "state/parent_payload.json",
    "state/proposer_failure_summary.json", "state/proposer_repair_hints.json",
    "state/proposer_examples.json",      "state/reflective_frames.json",
    "state/proposal_request.json",       "state/reflector_input.json",
};

// Counted in code points, not bytes, as is the cap per file. Five files at the full 32,000 use it
// up exactly.
constexpr std::size_t kEvidenceBudget = 160000;
constexpr std::size_t kFileCap = 32000;
// The final error text of the round spells this number out as "3 attempts", so the two must change
// together.
constexpr int kAttempts = 3;
// One exchange waits at most kSends - 1 times, and its table of waits needs an entry for each of
// them.
constexpr int kSends = 4;

constexpr std::string_view kSystemPrompt =
    "You are the GEPA workspace proposer. Return only a JSON object that matches the requested "
    "manifest schema.";
constexpr std::string_view kClosing =
    "\n\nReturn strict JSON only. Do not wrap it in Markdown. The JSON object must have "
    "schema_version, critique, evidence, rationale, and proposals. Each proposed_payload must "
    "contain full replacement text for every target module.";

// What packing needs of an evidence file's text, from one walk of it: whether it is valid
// UTF-8, its code points, and the bytes of its first `cap` code points (the whole text when it
// has no more). The files are hundreds of kilobytes each round and nearly all ASCII, so runs of
// it are passed over eight bytes at a time.
struct MeasuredText {
  bool valid = true;
  std::size_t code_points = 0;
  // Meaningful only while `valid` holds; an invalid text is returned with both counts at zero.
  std::size_t prefix_bytes = 0;
};

// The walk goes on past `cap` to the end of the text, so a bad byte far behind the cut is still
// found and the caller can tell a text that just fits from one that is too long.
MeasuredText measure_text(std::string_view text, std::size_t cap) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080u;
  MeasuredText m;
  for (std::size_t pos = 0; pos < text.size();) {
    if (pos + 8 <= text.size()) {
      std::uint64_t word;
      // Copied rather than read through a cast pointer, since `pos` may stand at any alignment.
      std::memcpy(&word, text.data() + pos, sizeof word);
      // A UTF-8 byte is ASCII exactly when its high bit is clear, so one mask test shows that
      // these eight bytes are eight code points. The byte order of the machine does not matter to
      // it.
      if ((word & kHighBits) == 0) {
        // Catches the cap falling inside or at the end of this word. With cap 10 and 20 ASCII
        // bytes, the first word has 10 still to go and passes; at the second, pos is 8 and 2 are
        // left, so the prefix is 10 bytes. The first test also keeps the unsigned subtraction from
        // wrapping once the cap is behind.
        if (m.code_points < cap && cap - m.code_points <= 8)
          m.prefix_bytes = pos + (cap - m.code_points);
        m.code_points += 8;
        pos += 8;
        continue;
      }
    }
    // Reached for a word holding a non-ASCII byte and for the last bytes when fewer than eight
    // remain. It takes one code point, after which the word test is tried again from the new
    // position.
    const platform::Utf8Decoded step = platform::decode_utf8(text, pos);
    if (!step.valid) return MeasuredText{.valid = false};
    pos += step.length;
    // Records the end of the code point that reaches the cap, so the cut never splits a multi-byte
    // character. A cap of 0 is never met here, and the prefix stays empty.
    if (++m.code_points == cap) m.prefix_bytes = pos;
  }
  if (m.code_points <= cap) m.prefix_bytes = text.size();
  return m;
}

OptimizerError proposer_error(std::string text) {
  return OptimizerError::Proposer{std::move(text)};
}

// A gateway's own time-out (408) is as passing as the busy statuses.
bool retryable_status(std::uint16_t status) {
  return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 ||
         status == 504;
}

// A provider's answer to a key it does not accept: the same key gets it again however often
// it is sent, so it is never resent.
bool refused_status(std::uint16_t status) { return status == 401 || status == 403; }

// What a refused key's error says: the configured provider, the answer, and where the key came
// from.
std::string refused_key_text(std::string_view provider, std::string_view variable,
                             std::uint16_t status, std::string_view quoted) {
  // `quoted` goes into the text as it is, so the caller must have blanked the key in it already.
  return fmt::format(
      "chat-completions proposer ({}) was refused with status {}, which no resend mends; check "
      "the API key in {}: {}",
      provider, platform::http_status_text(status), variable, quoted);
}

// Who the exchange speaks for, as its errors name them.
struct ExchangeParty {
  // All three are views: the provider row and the caller's strings for the variable and the key
  // must outlive every exchange made with them.
  std::string_view provider;
  std::string_view key_variable;
  std::string_view key;
};

// One exchange of at most four sends; the decoded answer or the exchange's error. `refused` is
// set when the provider refused the key.
Result<Json> exchange(const platform::HttpClient& client, const platform::HttpRequest& request,
                      const ExchangeParty& party, bool& refused, const platform::Env& env) {
  const std::string_view key = party.key;
  // Upper bound for a single wait, so that a Retry-After cannot hold the round longer than a whole
  // request may take.
  const std::chrono::nanoseconds request_limit =
      client.options().total_timeout.value_or(client.options().head_timeout);
  using std::chrono::seconds;
  // Indexed by send - 1. Sends 1 to 3 can be followed by a wait and the fourth cannot, so three
  // entries are enough for kSends = 4.
  constexpr seconds kWaits[] = {seconds(2), seconds(5), seconds(10)};
  for (int send = 1;; ++send) {
    platform::HttpResult answer = client.send(request);
    // A failure without any answer is not resent here; it ends this exchange, and the round's own
    // loop decides on another attempt.
    if (!answer) return std::unexpected(answer.error().error());
    const std::uint16_t status = answer->status;
    if (status >= 200 && status <= 299) {
      auto decoded = platform::parse_json(answer->body);
      if (!decoded) return std::unexpected(decoded.error());
      // Blanked before anything is made of it: a provider may quote the key in a 200 answer too.
      return redact_secret_in(std::move(*decoded), key);
    }
    // Tested before the general failure below, so that the flag tells the caller to stop
    // altogether rather than start a new attempt.
    if (refused_status(status)) {
      refused = true;
      return std::unexpected(proposer_error(refused_key_text(
          party.provider, party.key_variable, status, quoted_answer_body(answer->body, key))));
    }
    // The send count also guards the index into kWaits. When it fails on the fourth send, control
    // falls through to the error, which then reads "4/4"; a status such as 400 gets there on the
    // first send and reads "1/4".
    if (retryable_status(status) && send < kSends) {
      env.sleep_for(
          wait_before_resend(kWaits[send - 1], answer->headers, request_limit, env.wall_now()));
      continue;
    }
    return std::unexpected(proposer_error(
        fmt::format("chat-completions proposer ({}) failed after {}/{} attempts with status {}: "
                    "{}",
                    party.provider, send, kSends, platform::http_status_text(status),
                    quoted_answer_body(answer->body, key))));
  }
}

// The whole answer is kept with its manifest because the round still needs its usage, its content
// and a copy for the artifacts.
struct ParsedAnswer {
  Json response;
  Json manifest;
};

// Takes one of three shapes: a text alone when the exchange failed, a text with the answer when
// the answer was unusable, or a refusal alone.
struct FailedAttempt {
  std::string text;
  std::optional<Json> response;  // the decoded answer, when one came back
  // The provider refused the key: the round's error as it is, since no attempt can do better.
  std::optional<OptimizerError> refusal;
};

// The lookup is guarded by `contains`, so a missing member, an empty choices array or a value of
// another shape gives null. The result points into `value` and is good only while that stays
// unchanged and in place.
const Json* answer_member_at(const Json& value, const char* pointer) {
  const Json::json_pointer at(pointer);
  return value.contains(at) ? &value[at] : nullptr;
}

std::string answer_text_at(const Json& value, const char* pointer) {
  const Json* found = answer_member_at(value, pointer);
  return found && found->is_string() ? found->get<std::string>() : std::string();
}

// " (finish_reason \"length\": ...)" for an answer cut at the token limit; the finish reason
// alone for any other that is not "stop"; empty otherwise.
std::string finish_note(const Json& response) {
  // An absent or non-string reason arrives here as the empty text and so adds no note.
  const std::string reason = answer_text_at(response, "/choices/0/finish_reason");
  if (reason == "length")
    return " (finish_reason \"length\": the answer was cut at the max_tokens limit)";
  if (reason.empty() || reason == "stop") return {};
  return " (finish_reason " + platform::quoted_value(reason) + ")";
}

// One attempt: the exchange, then the content parsed as the manifest.
std::expected<ParsedAnswer, FailedAttempt> attempt(const platform::HttpClient& client,
                                                   const platform::HttpRequest& request,
                                                   const ExchangeParty& party,
                                                   const platform::Env& env) {
  bool refused = false;
  auto response = exchange(client, request, party, refused, env);
  // The refusal is kept as the error object itself, not as text, so the round can return it
  // unchanged.
  if (!response && refused) return std::unexpected(FailedAttempt{{}, {}, response.error()});
  if (!response) return std::unexpected(FailedAttempt{response.error().to_string(), {}, {}});
  // Moves the answer out, so it must be the last use of `response` and of pointers into it. The
  // text passed in is built before the move, which is why callers may still read the answer for
  // it.
  auto failed = [&](std::string text) {
    return std::unexpected(FailedAttempt{std::move(text), std::move(*response), {}});
  };
  const Json* content = answer_member_at(*response, "/choices/0/message/content");
  if (!content || !content->is_string()) {
    std::string said = unusable_answer_text(*response, key);
    if (!said.empty()) return failed(std::move(said));
    return failed("response missing choices[0].message.content" + finish_note(*response));
  }
  // The content is a string that itself holds JSON, hence this second parse after the one of the
  // answer's body. White space around it is dropped first.
  auto manifest =
      platform::parse_json_text(platform::trim_white_space(content->get_ref<const std::string&>()));
  if (!manifest)
    return failed("manifest JSON parse failed" + finish_note(*response) + ": " +
                  manifest.error().to_string());
  return ParsedAnswer{std::move(*response), std::move(*manifest)};
}

// `variable` is an output, set before the lookup so that the error here and later refusal texts
// name the variable really read. A blank `api_key_env` counts as unset and leaves the provider's
// own variable in force.
Result<std::string> api_key(const ChatProvider& provider, const platform::ProposerConfig& config,
                            const platform::Env& env, std::string& variable) {
  variable = std::string(provider.key_variable);
  if (config.api_key_env && !platform::is_blank(*config.api_key_env))
    variable = std::string(platform::trim_white_space(*config.api_key_env));
  std::optional<std::string> key = env.get_env(variable);
  // The key is put into a header and into searches over the answer's text, so one that is not
  // valid UTF-8 is turned down like a missing one.
  if (!key || !platform::is_valid_utf8(*key) || platform::is_blank(*key))
    return std::unexpected(proposer_error(fmt::format(
        "chat-completions proposer ({}) requires non-empty {}", provider.name, variable)));
  return *key;
}

}  // namespace

// Runs the same lookup as the round and drops the key, so both give the same error for the same
// configuration.
Result<void> check_chat_proposer_key(const platform::ProposerConfig& config,
                                     const platform::Env& env) {
  const std::string backend = platform::trim_lower(config.backend);
  if (backend != "chat_completions" && backend != "deepseek_chat") return {};
  const ChatProvider* provider = chat_provider(config.provider);
  if (!provider) return {};
  std::string variable;
  TAVRO_TRY(api_key(*provider, config, env, variable));
  return {};
}

namespace {

Result<void> check_base_url(std::string_view base) {
  const std::string lower = platform::ascii_lower(base);
  if ((lower.starts_with("http://") && lower.size() > 7) ||
      (lower.starts_with("https://") && lower.size() > 8))
    return {};
  return std::unexpected(OptimizerError::config(
      fmt::format("chat-completions proposer base URL must start with http:// or https://; got "
                  "{}",
                  platform::quoted_value(base))));
}

}  // namespace

Result<void> check_chat_proposer_key_accepted(const platform::ProposerConfig& config,
                                              const platform::Env& env) {
  const std::string backend = platform::trim_lower(config.backend);
  if (backend != "chat_completions" && backend != "deepseek_chat") return {};
  const ChatProvider* provider = chat_provider(config.provider);
  if (!provider) return {};
  std::string base(config.base_url ? std::string_view(*config.base_url)
                                   : provider->default_base_url);
  // A malformed base URL is passed over here, because the round runs the same check and reports
  // it.
  if (!check_base_url(base)) return {};
  std::string variable;
  const std::string key = TAVRO_TRY(api_key(*provider, config, env, variable));
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The model list costs no tokens. Only a refusal of the key is decided here: a provider or
  // gateway without the route, or one that cannot be reached now, is left to the round.
  const std::chrono::seconds limit(std::clamp<std::uint64_t>(config.timeout_seconds, 1, 10));
  platform::HttpClientOptions options;
  options.head_timeout = limit;
  options.body_timeout = limit;
  options.total_timeout = limit;
  auto client = platform::HttpClient::create(options);
  if (!client) return {};
  platform::HttpRequest request;
  request.method = "GET";
  request.url = base + "/models";
  request.headers = {{"Authorization", "Bearer " + key}};
  const platform::HttpResult answer = client->send(request);
  // No answer, a time-out and every status but 401 and 403 count as a pass; for instance a 404
  // from a gateway without this route does not stop the run.
  if (!answer || !refused_status(answer->status)) return {};
  return std::unexpected(proposer_error(refused_key_text(
      provider->name, variable, answer->status, quoted_answer_body(answer->body, key))));
}

// The returned pointer is to a row of the static table: the caller does not own it and must test
// it for null.
const ChatProvider* chat_provider(std::string_view provider) {
  const std::string name = platform::trim_lower(provider);
  for (const ChatProvider& row : kProviders)
    if (row.name == name) return &row;
  return nullptr;
}

// Leaves `env` at its default, the process environment; a caller that wants another clock or
// sleeper sets it on the returned object.
ChatProposerRuntime default_chat_proposer_runtime() {
  ChatProposerRuntime runtime;
  runtime.materialize_workspace = [](const CodexProposerInput& input) {
    return tavro_gepa::materialize_workspace(input);
  };
  runtime.proposal_schema = [](std::size_t target_modules, const platform::PromptProgram& program) {
    return tavro_gepa::proposal_schema(target_modules, program);
  };
  runtime.write_workspace_pack_manifest = [](const std::filesystem::path& workspace) {
    return tavro_gepa::write_workspace_pack_manifest(workspace);
  };
  return runtime;
}

// Each file is read and validated even after the budget is gone, so one unreadable or invalid file
// fails the packing wherever it stands in the list. File headings and notices are not charged to
// the budget, so the result can be somewhat longer than 160,000 characters.
Result<std::string> pack_chat_evidence(const std::filesystem::path& workspace) {
  std::string packed;
  std::size_t remaining = kEvidenceBudget;
  for (std::string_view relative : kEvidenceFiles) {
    const std::filesystem::path path = workspace / relative;
    std::string text = TAVRO_TRY(platform::read_file(path));
    // Whatever is left can be less than the cap per file. After four files of 32,000 and one of
    // 20,000, 12,000 remain: a next file of 15,000 is cut to 12,000, and the files after it are
    // only named as omitted.
    const std::size_t cap = std::min(remaining, kFileCap);
    const MeasuredText measured = measure_text(text, cap);
    if (!measured.valid)
      return std::unexpected(
          OptimizerError::io(path, std::make_error_code(std::errc::illegal_byte_sequence)));
    packed.append("\n\n--- ").append(relative).append(" ---\n");
    if (cap == 0) {
      packed.append("[omitted: chat-completions proposer evidence budget exhausted]");
    } else if (measured.code_points > cap) {
      packed.append(std::string_view(text).substr(0, measured.prefix_bytes));
      packed.append(fmt::format("\n\u2026[truncated to {} chars to fit context budget]\u2026", cap));
      remaining -= cap;
    } else {
      packed.append(text);
      // Cannot wrap below zero, since this branch has code_points <= cap and cap <= remaining.
      remaining -= measured.code_points;
    }
  }
  return packed;
}

Result<void> write_deepseek_chat_artifacts(const std::filesystem::path& workspace,
                                           const Json& request_body, const Json& response) {
  const std::filesystem::path dir = workspace / ".agent_artifacts";
  TAVRO_TRY_VOID(make_workspace_directories(workspace, dir));
  // A member the request did not carry is written as null, as "thinking" is for providers that are
  // not sent it, so the summary has the same members for every provider.
  auto member = [&](const char* key) {
    auto it = request_body.find(key);
    return it == request_body.end() ? Json(nullptr) : *it;
  };
  const auto messages = request_body.find("messages");
  Json summary = {
      {"model", member("model")},
      {"message_count",
       messages != request_body.end() && messages->is_array() ? Json(messages->size()) : Json()},
      {"max_tokens", member("max_tokens")},
      {"response_format", member("response_format")},
      {"thinking", member("thinking")},
  };
  TAVRO_TRY_VOID(write_json(workspace, dir / "deepseek_chat_request.json", summary));
  return write_json(workspace, dir / "deepseek_chat_response.json", response);
}

// Gives an empty array when the content is missing, is not a string or is blank, so a caller need
// not test the answer first.
Json chat_content_stream_chunks(const Json& response) {
  Json chunks = Json::array();
  const Json::json_pointer pointer("/choices/0/message/content");
  if (!response.contains(pointer)) return chunks;
  const Json& content = response[pointer];
  if (!content.is_string()) return chunks;
  const std::string_view text = platform::trim_white_space(content.get_ref<const std::string&>());
  if (!text.empty()) chunks.push_back({{"channel", "content"}, {"text", std::string(text)}});
  return chunks;
}

// The cheap configuration checks come before the workspace is written, so a wrong provider or base
// URL leaves no files behind. The answer and the request summary are kept both on success and
// after an unusable last answer.
Result<Json> run_deepseek_chat_proposer(const CodexProposerInput& input,
                                        const ChatProposerRuntime& runtime) {
  const platform::ProposerConfig& config = input.config.proposer;
  const ChatProvider* provider = chat_provider(config.provider);
  if (!provider)
    return std::unexpected(OptimizerError::config(fmt::format(
        "chat-completions proposer backend requires proposer.provider = \"deepseek\", "
        "\"nvidia\", \"openai\", or \"openrouter\"; got {}",
        platform::quoted_value(platform::trim_lower(config.provider)))));
  std::string base(config.base_url ? std::string_view(*config.base_url)
                                   : provider->default_base_url);
  TAVRO_TRY_VOID(check_base_url(base));
  // Held for the round: its files, its prompt and its manifest's warnings read the same rows,
  // put together once.
  const std::shared_ptr<const RoundRows> round_rows = kept_round_rows(input);
  // Must come before pack_chat_evidence, which reads the files from this workspace.
  TAVRO_TRY_VOID(runtime.materialize_workspace(input));

  const platform::Env& env = *runtime.env;
  const std::string model = config.model ? *config.model : std::string(provider->default_model);
  std::string variable;
  const std::string key = TAVRO_TRY(api_key(*provider, config, env, variable));
  while (!base.empty() && base.back() == '/') base.pop_back();

  const std::string best_practices =
      TAVRO_TRY(resolved_prompting_best_practices(config.prompt));
  // The prompt is put together in a fixed order: context, best practices, schema, evidence and
  // last the output rules, which thus follow the long evidence text.
  std::string user = proposer_prompt_context(input);
  user.append("\n\nPrompting best practices:\n")
      .append(platform::trim_white_space(best_practices))
      .append("\n\nManifest schema:\n")
      .append(runtime.proposal_schema(input.config.candidate.target_modules.size(), input.program))
      .append("\n\nUse these workspace files as the complete evidence packet.\n")
      .append(TAVRO_TRY(pack_chat_evidence(input.workspace_dir)))
      .append(kClosing);

  // Holds no key, which goes into the header alone. It is kept after being serialized, because the
  // artifact summary is drawn from it.
  Json body = {
      {"model", model},
      {"messages",
       Json::array({{{"role", "system"}, {"content", kSystemPrompt}},
                    {{"role", "user"}, {"content", std::move(user)}}})},
      {"response_format", {{"type", "json_object"}}},
      {"max_tokens", 8192},
      {"stream", false},
  };
  if (provider->sends_thinking) body["thinking"] = {{"type", "disabled"}};

  // A configured 0 becomes one second. The same limit serves for the head, the body and the whole
  // request, and also bounds each wait between resends.
  const std::chrono::seconds timeout(std::max<std::uint64_t>(config.timeout_seconds, 1));
  platform::HttpClientOptions options;
  options.head_timeout = timeout;
  options.body_timeout = timeout;
  options.total_timeout = timeout;
  const platform::HttpClient client = TAVRO_TRY(platform::HttpClient::create(options));
  platform::HttpRequest request;
  request.method = "POST";
  request.url = base + "/chat/completions";
  request.headers = {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
  // Serialized once; every attempt and resend carries the same bytes.
  request.body = platform::write_canonical(body);

  std::optional<ParsedAnswer> answer;
  FailedAttempt failure;
  const ExchangeParty party{.provider = provider->name, .key_variable = variable, .key = key};
  // Stops at the first usable answer or at a refusal. Each attempt may send four times, so a round
  // makes at most 12 requests. Errors that the exchange does not resend, such as a lost connection
  // or a status 400, are still tried again here.
  for (int n = 1; n <= kAttempts && !answer && !failure.refusal; ++n) {
    // No wait before the first attempt, then 2 seconds before the second and 4 before the third,
    // on top of the waits inside each exchange.
    if (n > 1) env.sleep_for(std::chrono::seconds(n == 2 ? 2 : 4));
    auto outcome = attempt(client, request, party, env);
    if (outcome) answer = std::move(*outcome);
    else failure = std::move(outcome.error());
  }
  // Returned without the "failed after 3 attempts" wording, as the loop stopped early, and without
  // writing artifacts.
  if (failure.refusal) return std::unexpected(std::move(*failure.refusal));
  if (!answer) {
    // The last answer that came back is kept with the request's summary, where a successful
    // round keeps its answer, so the user can read what the provider said.
    if (failure.response)
      TAVRO_TRY_VOID(write_deepseek_chat_artifacts(input.workspace_dir, body, *failure.response));
    return std::unexpected(proposer_error(
        "chat-completions proposer failed after 3 attempts: " +
        (failure.text.empty() ? std::string("unknown error") : failure.text)));
  }

  // Written and then read back, so the steps below work on what read_manifest accepts from the
  // file and not on the raw answer.
  TAVRO_TRY_VOID(
      write_json(input.workspace_dir, manifest_path(input.workspace_dir), answer->manifest));
  Json manifest = TAVRO_TRY(read_manifest(input.workspace_dir));
  Json proposals = TAVRO_TRY(proposals_from_manifest(manifest));
  // Warnings do not fail the round; they are handed back in the result. They are worked out while
  // manifest and proposals are still whole, before both are moved into it.
  std::vector<std::string> warnings = manifest_evidence_warnings(input, manifest, proposals);
  auto usage = answer->response.find("usage");
  // Usage is required: an answer without it fails the round even though its manifest has been
  // accepted and is already on disk.
  if (usage == answer->response.end())
    return std::unexpected(proposer_error("chat-completions proposer response missing usage"));
  Json normalized_usage = normalize_proposer_usage(input.config, model, *usage);
  TAVRO_TRY_VOID(write_deepseek_chat_artifacts(input.workspace_dir, body, answer->response));
  TAVRO_TRY_VOID(runtime.write_workspace_pack_manifest(input.workspace_dir));

  return Json{
      {"backend", config.backend},
      {"runtime_substrate", "local"},
      {"workspace", input.workspace_dir.string()},
      {"manifest", std::move(manifest)},
      {"proposals", std::move(proposals)},
      {"usage", std::move(normalized_usage)},
      {"evidence_warnings", warnings},
      {"proposer_stream_chunks", chat_content_stream_chunks(answer->response)},
  };
}

}  // namespace tavro_gepa::codex_app_server
