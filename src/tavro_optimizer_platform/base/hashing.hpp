// Canonical JSON, content hashes and record ids. Any change to these rules changes every stored
// hash and id.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_optimizer_platform {

// The 32 bytes of a SHA-256 digest, in the order its hex text lists them.
using Sha256Digest = std::array<std::uint8_t, 32>;

// Incremental SHA-256, finished as raw bytes or as 64 lower-case hex digits (once either way).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&&) = delete;
  // A hash in the state this one is in: what was fed so far is not fed again.
  Sha256 clone() const;

  Sha256& update(std::string_view bytes);
  Sha256Digest digest();
  std::string hex_digest();

 private:
  explicit Sha256(void* ctx) : ctx_(ctx) {}
  void* ctx_;
};

// Two lower-case hex digits per byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// A copy of `value` with every object's members in byte order of their keys.
Json sort_json(const Json& value);
// The canonical compact text of a value (keys sorted at every depth).
std::string stable_json(const Json& value);
std::string sha256_text(std::string_view text);
// The digest `sha256_text` writes as hex, as bytes: for callers that compare or order digests.
Sha256Digest sha256_digest(std::string_view bytes);
std::string stable_json_hash(const Json& value);
// The hash of the value after "generic" cache normalisation: secrets redacted and volatile
// members (times, run ids, paths, costs, ...) left out.
std::string stable_value_hash(const Json& value);
// prefix + "_" + the first 16 hex digits of SHA-256(prefix, then 0x00 + part for each part).
std::string stable_id(std::string_view prefix, std::initializer_list<std::string_view> parts);
std::string stable_id(std::string_view prefix, std::span<const std::string> parts);
// prefix + "_" + the first 16 hex digits of `stable_value_hash(value)`: volatile keys such as
// "run_id" never reach the id.
std::string prefixed_hash_id(std::string_view prefix, const Json& value);

}  // namespace tavro_optimizer_platform
