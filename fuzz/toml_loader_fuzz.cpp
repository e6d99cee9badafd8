// The TOML loader: any text gives a table or a rendered, positioned error, never a crash,
// an assertion or undefined behaviour inside the library.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "tavro_optimizer_platform/codec/toml_document.hpp"

namespace tp = tavro_optimizer_platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto table = tp::parse_toml_document(text);
  if (!table) {
    const auto* decode = table.error().get_if<tp::OptimizerError::TomlDecode>();
    tavro_fuzz::check(decode != nullptr, "a TOML failure that is not a decoding error");
  }
  return 0;
}
