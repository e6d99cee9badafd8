/*
 * Converts between the Daytona clients' data and HTTP: configured headers into request headers,
 * answers into JSON or an error, and upload parts into a multipart body. The functions share no
 * state and do no network traffic themselves. json_response hands a status outside 2xx to
 * daytona_response_error, passing the caller's secrets along for the body excerpt.
 */
#include "tavro_optimizer_platform/agent_runtime/daytona_http.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tavro_optimizer_platform/agent_runtime/agent_errors.hpp"
#include "tavro_optimizer_platform/agent_runtime/daytona_text.hpp"
#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/base/utf8.hpp"

namespace tavro_optimizer_platform::agent_runtime {

Result<HttpHeaders> header_map(const std::map<std::string, std::string>& headers) {
  HttpHeaders out;
  // If two names come out equal from http_header_name, the later one in map order replaces the
  // earlier.
  for (const auto& [name, value] : headers) {
    auto lower = http_header_name(name);
    if (!lower) {
      return fail(proposer_error(
          fmt::format("invalid Daytona header name {}: {}", quoted_value(name), lower.error())));
    }
    if (!is_valid_http_header_value(value)) {
      return fail(proposer_error(
          fmt::format("invalid Daytona header value for {}: {}", name, kHttpInvalidHeaderValue)));
    }
    out[*lower] = value;
  }
  return out;
}

OptimizerError daytona_response_error(std::string_view context, const HttpResponse& response,
                                      std::span<const std::string> secrets) {
  return proposer_error(fmt::format("{} failed status={}: {}", context,
                                    http_status_text(response.status),
                                    answer_excerpt(response.body, secrets)));
}

Result<Json> json_response(std::string_view context, const HttpResponse& response,
                           std::span<const std::string> secrets) {
  if (response.status < 200 || response.status > 299)
    return fail(
        daytona_response_error(fmt::format("daytona request {}", context), response, secrets));
  // Tested before parsing, because an empty text is not valid JSON; an answer such as 204 without
  // a body gives null.
  if (is_blank(response.body)) return Json(nullptr);
  return parse_json(response.body);
}

MultipartForm multipart_form(std::span<const MultipartPart> parts, std::string_view random_hex) {
  std::string boundary = "tavro-daytona-" + std::string(random_hex);
  // Captures the boundary by reference, so the loop tests the lengthened text. With random_hex
  // "ab" and a part holding "tavro-daytona-ab", the boundary becomes "tavro-daytona-abx". The loop
  // ends at the latest when the boundary is longer than the longest part.
  const auto appears = [&] {
    return std::any_of(parts.begin(), parts.end(), [&](const MultipartPart& part) {
      return part.bytes.find(boundary) != std::string::npos ||
             part.name.find(boundary) != std::string::npos;
    });
  };
  while (appears()) boundary += "x";
  MultipartForm form;
  form.content_type = "multipart/form-data; boundary=" + boundary;
  for (const auto& part : parts) {
    form.body += "--" + boundary + "\r\n";
    // Field names are ours ("files[N].path"); quotes and line breaks cannot occur in them.
    form.body += "Content-Disposition: form-data; name=\"" + part.name + "\"\r\n\r\n";
    form.body += part.bytes;
    // This line break belongs to the delimiter that follows, not to the part's bytes, so binary
    // content arrives unchanged.
    form.body += "\r\n";
  }
  form.body += "--" + boundary + "--\r\n";
  return form;
}

}  // namespace tavro_optimizer_platform::agent_runtime
