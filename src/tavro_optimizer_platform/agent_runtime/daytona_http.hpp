// The HTTP side shared by the Daytona control-plane and toolbox clients: turning the header
// list into request headers, the one check every Daytona answer goes through, and the
// multipart form of the workspace upload.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/net/http_client.hpp"

namespace tavro_optimizer_platform::agent_runtime {

// Header names (any letter case) to values; a bad name or value is a proposer error that
// names the header but never shows the value.
Result<HttpHeaders> header_map(const std::map<std::string, std::string>& headers);

// A 2xx answer's body as JSON (null when blank); any other status is
// `daytona_response_error` with "daytona request " and the context.
Result<Json> json_response(std::string_view context, const HttpResponse& response,
                           std::span<const std::string> secrets = {});
// "{context} failed status={code and phrase}: {body excerpt}".
OptimizerError daytona_response_error(std::string_view context, const HttpResponse& response,
                                      std::span<const std::string> secrets = {});

// One part of a multipart form: a text field or a file's bytes, without file name or type.
struct MultipartPart {
  std::string name;
  std::string bytes;
};

// The body and the content type ("multipart/form-data; boundary=...") of a form. The boundary
// is drawn from `random_hex` and made longer until no part holds it.
struct MultipartForm {
  std::string content_type;
  std::string body;
};
MultipartForm multipart_form(std::span<const MultipartPart> parts, std::string_view random_hex);

}  // namespace tavro_optimizer_platform::agent_runtime
