// What the service benchmarks share: one whole GET exchange with a loopback server, the check
// that counts an answer as good, and the percentile of a set of latencies.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/base/utf8.hpp"

namespace bench {

// One whole exchange on a fresh connection, read until the server closes: the whole answer,
// head and body; empty when the connection or the request fails.
inline std::string loopback_get(int port, std::string_view path) {
  tavro_optimizer_platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  const std::string request =
      "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) return {};
  std::string answer;
  char buffer[16384];
  while (true) {
    const ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (got <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  return answer;
}

// Whether a parsed body has the form its route documents.
using BodyForm = bool (*)(const tavro_optimizer_platform::Json&);

// A good answer: a whole one whose status line is `status_line` ("HTTP/1.1 200 OK") and whose
// body is UTF-8 and JSON of the form `documented` accepts. Anything else counts as bad.
inline bool good_answer(std::string_view answer, std::string_view status_line, BodyForm documented) {
  if (!answer.starts_with(status_line) || !answer.substr(status_line.size()).starts_with("\r\n"))
    return false;
  const std::size_t start = answer.find("\r\n\r\n");
  if (start == std::string_view::npos) return false;
  const std::string_view body = answer.substr(start + 4);
  if (!tavro_optimizer_platform::is_valid_utf8(body)) return false;
  auto parsed = tavro_optimizer_platform::parse_json(body);
  return parsed && documented(*parsed);
}

// The documented forms of the answers the benchmarks ask for.
inline bool is_object_with_text(const tavro_optimizer_platform::Json& body, const char* key) {
  return body.is_object() && body.contains(key) && body.at(key).is_string();
}
// GET /health: {"status": "ok", "process": {...}}.
inline bool health_form(const tavro_optimizer_platform::Json& body) {
  return is_object_with_text(body, "status") && body.at("status") == "ok" &&
         body.contains("process") && body.at("process").is_object();
}
// A Run object (GET /runs/{id}, POST /runs): its run id and status.
inline bool run_form(const tavro_optimizer_platform::Json& body) {
  return is_object_with_text(body, "run_id") && is_object_with_text(body, "status");
}
// A page of Run objects (GET /runs): its items, each a Run object, and its next cursor.
inline bool run_page_form(const tavro_optimizer_platform::Json& body) {
  if (!body.is_object() || !body.contains("items") || !body.at("items").is_array() ||
      !body.contains("next_cursor"))
    return false;
  for (const auto& item : body.at("items"))
    if (!run_form(item)) return false;
  return true;
}

// The documented form of a GET answer by its path: a run page, a run, or the health document.
inline BodyForm form_of_path(std::string_view path) {
  if (path == "/health") return health_form;
  if (path == "/runs" || path.starts_with("/runs?")) return run_page_form;
  return run_form;
}

// The same exchange; true only for a good 200 answer of the path's documented form.
inline bool loopback_get_ok(int port, std::string_view path) {
  return good_answer(loopback_get(port, path), "HTTP/1.1 200 OK", form_of_path(path));
}

// The value at fraction `p` (0 to 1) of the sorted values; 0 for none.
inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

}  // namespace bench
