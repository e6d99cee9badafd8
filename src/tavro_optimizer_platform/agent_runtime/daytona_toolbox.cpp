/*
 * Talks to one sandbox's toolbox over HTTP. Every call ends in request, which builds the URL,
 * merges the headers and hands back any HTTP status as a success; post_json and upload_workspace
 * then judge the status. A session has to be created before a command is started in it, while
 * exec_shell needs no session. Reading a file goes through exec_shell with a script whose markers
 * file_read_content takes apart again. The client's fields do not change between calls.
 */
#include "tavro_optimizer_platform/agent_runtime/daytona_toolbox.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tavro_optimizer_platform/agent_runtime/agent_errors.hpp"
#include "tavro_optimizer_platform/agent_runtime/codex_home.hpp"
#include "tavro_optimizer_platform/agent_runtime/daytona_answers.hpp"
#include "tavro_optimizer_platform/agent_runtime/daytona_http.hpp"
#include "tavro_optimizer_platform/agent_runtime/daytona_text.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/base/text.hpp"

namespace tavro_optimizer_platform::agent_runtime {

namespace fs = std::filesystem;

namespace {

constexpr auto kToolboxRequestLimit = std::chrono::seconds(30);

// Appends to the caller's list and calls itself for each subdirectory. The first error ends the
// whole walk, so a partly readable tree is not taken for a complete one.
Result<void> collect_into(const fs::path& dir, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(OptimizerError::io(dir, ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& entry = it->path();
    // Links are not followed: a link to "/" or a cycle must not upload the host.
    const auto status = it->symlink_status(ec);
    if (ec) return fail(OptimizerError::io(entry, ec));
    if (fs::is_regular_file(status))
      out.push_back(entry);
    else if (fs::is_directory(status))
      TAVRO_TRY_VOID(collect_into(entry, out));
  }
  // A failed increment turns the iterator into the end iterator and so leaves the loop as if the
  // listing were complete; only this check tells the two apart.
  if (ec) return fail(OptimizerError::io(dir, ec));
  return {};
}

}  // namespace

Result<std::vector<fs::path>> collect_workspace_files(const fs::path& root) {
  std::vector<fs::path> out;
  TAVRO_TRY_VOID(collect_into(root, out));
  return out;
}

// The markers frame the output so that a missing file, an empty file and other shell output can be
// told apart. A missing file prints its own marker instead of making the script fail. The path is
// quoted once and used in both the test and the cat.
std::string file_read_script(std::string_view path) {
  const std::string quoted = shell_quote(path);
  return fmt::format("printf {}; if [ -f {} ]; then cat {}; else printf {}; fi; printf {}",
                     shell_quote(kFileBeginMarker), quoted, quoted, shell_quote(kFileMissingMarker),
                     shell_quote(kFileEndMarker));
}

// Keeps a pointer to env, which must therefore outlive the client.
DaytonaToolboxClient::DaytonaToolboxClient(std::string base_url, std::string sandbox_id,
                                           std::map<std::string, std::string> headers,
                                           std::vector<std::string> secrets, HttpClient http,
                                           const Env& env)
    : base_url_(std::move(base_url)),
      sandbox_id_(std::move(sandbox_id)),
      headers_(std::move(headers)),
      secrets_(std::move(secrets)),
      http_(http),
      env_(&env) {}

Result<DaytonaToolboxClient> DaytonaToolboxClient::create(
    std::string_view toolbox_url, std::string sandbox_id,
    std::map<std::string, std::string> headers, std::vector<std::string> secrets, const Env& env) {
  // The timeout covers a whole request, so a slow upload batch or shell script is bound by it too.
  HttpClient http =
      TAVRO_TRY(HttpClient::create(HttpClientOptions{.total_timeout = kToolboxRequestLimit}));
  while (toolbox_url.ends_with('/')) toolbox_url.remove_suffix(1);
  return DaytonaToolboxClient(std::string(toolbox_url), std::move(sandbox_id), std::move(headers),
                              std::move(secrets), http, env);
}

// The path must begin with "/" and is appended unencoded, so callers encode variable segments
// themselves. With the sandbox id "a b" and "/files" the result is the base URL followed by
// "/a%20b/files".
std::string DaytonaToolboxClient::toolbox_path(std::string_view path) const {
  return base_url_ + "/" + url_fragment(sandbox_id_) + std::string(path);
}

Result<HttpResponse> DaytonaToolboxClient::request(std::string method, std::string_view path,
                                                   std::optional<std::string> body,
                                                   HttpHeaders extra_headers) const {
  HttpHeaders headers = TAVRO_TRY(header_map(headers_));
  // Extra headers are set last and win over a client header stored under the same name.
  for (auto& [name, value] : extra_headers) headers[name] = std::move(value);
  auto response = http_.send(HttpRequest{.method = std::move(method),
                                         .url = toolbox_path(path),
                                         .headers = std::move(headers),
                                         .body = std::move(body)});
  if (!response) return fail(response.error().error());
  return std::move(*response);
}

Result<Json> DaytonaToolboxClient::post_json(std::string_view path, const Json& body) const {
  const HttpResponse response = TAVRO_TRY(
      request("POST", path, write_canonical(body), {{"content-type", "application/json"}}));
  return json_response(path, response, secrets_);
}

// The answer's content is dropped; only success counts. Call this before execute_session_command
// with the same session id.
Result<void> DaytonaToolboxClient::create_session(std::string_view session_id) const {
  TAVRO_TRY(post_json("/process/session", Json{{"sessionId", std::string(session_id)}}));
  return {};
}

Result<std::string> DaytonaToolboxClient::execute_session_command(std::string_view session_id,
                                                                  std::string_view command) const {
  // The command runs asynchronously because a long-lived process such as the app-server would
  // outlast the request limit. The returned id is the handle to it.
  const Json answer =
      TAVRO_TRY(post_json("/process/session/" + url_fragment(session_id) + "/exec",
                          Json{{"command", std::string(command)}, {"runAsync", true}}));
  return command_id_from_answer(answer, secrets_);
}

// The script is quoted as one word, so "a; b" reaches sh as a single argument and its operators
// are read by that shell and not by an outer one.
Result<Json> DaytonaToolboxClient::exec_shell(std::string_view script) const {
  return post_json("/process/execute",
                   Json{{"command", "sh -lc " + shell_quote(script)}, {"timeout", 600}});
}

Result<void> DaytonaToolboxClient::upload_workspace(const fs::path& local_root,
                                                    std::string_view remote_root) const {
  const std::vector<fs::path> files = TAVRO_TRY(collect_workspace_files(local_root));
  // 130 files go out as batches of 64, 64 and 2. An empty workspace sends no request and succeeds.
  // A failure stops here, and batches already sent stay in the sandbox.
  for (std::size_t start = 0; start < files.size(); start += kUploadBatchFiles) {
    const std::size_t end = std::min(files.size(), start + kUploadBatchFiles);
    std::vector<MultipartPart> parts;
    for (std::size_t i = start; i < end; ++i) {
      const fs::path relative = files[i].lexically_relative(local_root);
      // Guards the remote directory: a file that does not lie below local_root must not be given a
      // path outside remote_root.
      if (relative.empty() || *relative.begin() == "..") {
        return fail(proposer_error(fmt::format("cannot compute relative workspace path for {}: {}",
                                               quoted_path(files[i]), "prefix not found")));
      }
      // Numbering starts at 0 in each request; the shared index ties a path part to its file part.
      // File contents are read whole, so a full batch is held in memory at once.
      const std::size_t index = i - start;
      parts.push_back({fmt::format("files[{}].path", index), remote_join(remote_root, relative)});
      parts.push_back({fmt::format("files[{}].file", index), TAVRO_TRY(read_file(files[i]))});
    }
    const MultipartForm form = multipart_form(parts, random_uuid_hex(*env_));
    const HttpResponse response = TAVRO_TRY(
        request("POST", "/files/bulk-upload", form.body, {{"content-type", form.content_type}}));
    // An HTTP error status is no transport fault and so passes request as a success; it has to be
    // turned into an error here.
    if (response.status < 200 || response.status > 299)
      return fail(daytona_response_error("daytona workspace upload", response, secrets_));
  }
  return {};
}

Result<std::optional<std::string>> DaytonaToolboxClient::read_text_file_if_exists(
    std::string_view path) const {
  const Json answer = TAVRO_TRY(exec_shell(file_read_script(path)));
  return file_read_content(path, answer, secrets_);
}

}  // namespace tavro_optimizer_platform::agent_runtime
