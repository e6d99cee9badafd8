// The one-shot proposer road: the round's workspace evidence packed into one chat-completions
// request to a model provider, whose answer is taken as the proposal manifest and read back
// and checked as the agent road does.
//
// The API key goes only into the Authorization header: it is never written to a file, an
// error text or the request summary, and redirects are not followed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_gepa/proposer_workspace/proposer_input.hpp"

namespace tavro_gepa::codex_app_server {

using tavro_optimizer_platform::Result;

struct ChatProvider {
  std::string_view name;
  std::string_view key_variable;
  std::string_view default_base_url;
  std::string_view default_model;
  bool sends_thinking = false;
};

// The row of the provider named by `provider` (trimmed, ASCII lower-cased), or none.
const ChatProvider* chat_provider(std::string_view provider);

// Whether a chat-completions proposer finds its key: the variable `api_key_env` names, else its
// provider's, set and not blank; the round's own error, naming the variable, when not. Other
// backends and unknown providers pass (their own checks name them). Asked when a run starts and
// when the service admits one, so that a missing key is found before the first rollout.
Result<void> check_chat_proposer_key(const tavro_optimizer_platform::ProposerConfig& config,
                                     const tavro_optimizer_platform::Env& env);

// Whether the provider of a chat-completions proposer accepts its key, asked of its model list
// (GET {base_url}/models, which spends no tokens) when a run starts: a 401 or 403 answer is the
// round's refusal error, naming the provider and the key's variable, so that a wrong key is
// found before the first rollout. Any other answer, and no answer, pass; other backends, unknown
// providers and a missing key pass too (their own checks name them).
Result<void> check_chat_proposer_key_accepted(
    const tavro_optimizer_platform::ProposerConfig& config,
    const tavro_optimizer_platform::Env& env);

// What the road needs of the workspace writer besides the input; the defaults are the real
// workspace functions. Tests replace the sleeper.
struct ChatProposerRuntime {
  std::function<Result<void>(const CodexProposerInput&)> materialize_workspace;
  std::function<std::string(std::size_t target_modules,
                            const tavro_optimizer_platform::PromptProgram&)>
      proposal_schema;
  std::function<Result<void>(const std::filesystem::path&)> write_workspace_pack_manifest;
  const tavro_optimizer_platform::Env* env = &tavro_optimizer_platform::Env::process();
};
ChatProposerRuntime default_chat_proposer_runtime();

// The whole road: the response object with its eight keys, or the first error.
Result<Json> run_deepseek_chat_proposer(const CodexProposerInput& input,
                                        const ChatProposerRuntime& runtime =
                                            default_chat_proposer_runtime());

// Writes ".agent_artifacts/deepseek_chat_request.json" (a summary without the message texts)
// and then ".agent_artifacts/deepseek_chat_response.json"; the first error stops.
Result<void> write_deepseek_chat_artifacts(const std::filesystem::path& workspace,
                                           const Json& request_body, const Json& response);

// At most one {"channel": "content", "text": ...} record, from the first choice's content.
Json chat_content_stream_chunks(const Json& response);

// The ten evidence files packed with their budget (160,000 characters in all, 32,000 each),
// as the user prompt carries them. An unreadable file is `Io`.
Result<std::string> pack_chat_evidence(const std::filesystem::path& workspace);

}  // namespace tavro_gepa::codex_app_server
