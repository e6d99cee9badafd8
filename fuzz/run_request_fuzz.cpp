// The run request reader (POST /runs bodies, object and positional forms at every level): never
// crashes, every refusal carries the reader's position, the text and the parsed value give the
// same request, and a request written back reads as itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "tavro_gepa_service/admission/run_request.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"

namespace tp = tavro_optimizer_platform;
using tavro_fuzz::check;
using tavro_gepa_service::GepaServiceRunRequest;

namespace {

// Whether some object of the text names a member twice: only the text reader refuses that.
bool has_repeated_key(std::string_view text) {
  struct Finder : nlohmann::json_sax<nlohmann::json> {
    bool repeated = false;
    std::vector<std::vector<std::string>> keys;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
      keys.emplace_back();
      return true;
    }
    bool key(string_t& key) override {
      for (const auto& k : keys.back()) repeated = repeated || k == key;
      keys.back().push_back(key);
      return true;
    }
    bool end_object() override {
      keys.pop_back();
      return true;
    }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
      return false;
    }
  } finder;
  nlohmann::json::sax_parse(text.begin(), text.end(), &finder, nlohmann::json::input_format_t::json,
                            false);
  return finder.repeated;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto from_text = tavro_gepa_service::read_run_request(text);
  if (!from_text) {
    const auto* json = from_text.error().get_if<tp::OptimizerError::Json>();
    check(json != nullptr, "a refusal that is not a JSON error", from_text.error().to_string());
    // A value of the wrong kind names its field; every other refusal gives its position.
    check(json->source.line.has_value() || json->source.message.ends_with("`"),
          "a refusal with neither a position nor a field", json->source.message);
  }
  if (auto value = tp::parse_json_text(text); value && !has_repeated_key(text)) {
    auto from_value = tp::record::from_json<GepaServiceRunRequest>(*value);
    if (from_text.has_value() != from_value.has_value())
      tavro_fuzz::fault("text and value readers disagree",
                        from_text ? from_value.error().to_string() : from_text.error().to_string());
    if (from_text) check(*from_text == *from_value, "text and value give different requests");
  }
  if (!from_text) return 0;
  const std::string written = tp::write_canonical(tp::record::to_json(*from_text));
  auto back = tavro_gepa_service::read_run_request(written);
  if (!back) tavro_fuzz::fault("a written request does not read back", back.error().to_string());
  check(*back == *from_text, "a written request reads back different", written);
  return 0;
}
