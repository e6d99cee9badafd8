// The staleness reviewer's verdict file, as an agent may leave it: reading never crashes, a
// document that reads is a value that writes, and the check answers without crashing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "tavro_gepa/proposer/staleness_verdict.hpp"

namespace tp = tavro_optimizer_platform;
using tavro_fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = tavro_gepa::codex_app_server::read_verdict_document(text);
  if (!document) {
    check(document.error().is<tp::OptimizerError::Json>(), "a verdict file that does not read is a JSON error",
          document.error().to_string());
    return 0;
  }
  const std::string written = tp::write_canonical(*document);
  check(tp::parse_json_text(written).has_value(), "a read verdict document writes readable text");
  auto checked = tavro_gepa::codex_app_server::check_staleness_verdict(*document);
  if (!checked) check(checked.error().is<tp::OptimizerError::Proposer>(), "a refused verdict is a proposer error");
  return 0;
}
