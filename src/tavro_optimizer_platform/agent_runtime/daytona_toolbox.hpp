// The client of one Daytona sandbox's toolbox API: shell commands, process sessions and their
// asynchronous commands, the workspace upload and the read of a remote text file. Every
// request carries the control plane's headers and is limited to 30 seconds. Used by one thread
// at a time; the JSON-RPC client over a session command takes it over once the command runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/net/http_client.hpp"

namespace tavro_optimizer_platform::agent_runtime {

inline constexpr std::size_t kUploadBatchFiles = 64;

class DaytonaToolboxClient {
 public:
  // `secrets` are values error texts must never show (the API key).
  static Result<DaytonaToolboxClient> create(std::string_view toolbox_url, std::string sandbox_id,
                                             std::map<std::string, std::string> headers,
                                             std::vector<std::string> secrets = {},
                                             const Env& env = Env::process());

  // `base_url`, "/", the encoded sandbox id and `path`.
  std::string toolbox_path(std::string_view path) const;
  // Sends a request to `toolbox_path(path)` with the headers; only transport faults fail.
  Result<HttpResponse> request(std::string method, std::string_view path,
                               std::optional<std::string> body = std::nullopt,
                               HttpHeaders extra_headers = {}) const;
  // POST of a JSON body, the answer through `json_response` with `path` as context.
  Result<Json> post_json(std::string_view path, const Json& body) const;

  Result<void> create_session(std::string_view session_id) const;
  // Starts `command` asynchronously in the session; the command id.
  Result<std::string> execute_session_command(std::string_view session_id,
                                              std::string_view command) const;
  // Runs "sh -lc <script>" and hands back the answer unread.
  Result<Json> exec_shell(std::string_view script) const;
  // Uploads every regular file under `local_root` (links skipped) below `remote_root`, 64 files
  // a request.
  Result<void> upload_workspace(const std::filesystem::path& local_root,
                                std::string_view remote_root) const;
  // The text of a remote regular file; none when there is no such file.
  Result<std::optional<std::string>> read_text_file_if_exists(std::string_view path) const;

  const std::string& base_url() const { return base_url_; }
  const std::string& sandbox_id() const { return sandbox_id_; }
  std::span<const std::string> secrets() const { return secrets_; }

 private:
  DaytonaToolboxClient(std::string base_url, std::string sandbox_id,
                       std::map<std::string, std::string> headers, std::vector<std::string> secrets,
                       HttpClient http, const Env& env);

  std::string base_url_;
  std::string sandbox_id_;
  std::map<std::string, std::string> headers_;
  std::vector<std::string> secrets_;
  HttpClient http_;
  const Env* env_;
};

// Every regular file below `root`, depth first in listing order; links and other kinds of
// entry are skipped.
Result<std::vector<std::filesystem::path>> collect_workspace_files(
    const std::filesystem::path& root);

// The file-read script for `path`: begin marker, the file or the missing marker, end marker.
std::string file_read_script(std::string_view path);

}  // namespace tavro_optimizer_platform::agent_runtime
