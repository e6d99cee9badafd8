#include "tavro_optimizer_platform/base/hashing.hpp"

#include <utility>

#include <openssl/evp.h>

#include "tavro_optimizer_platform/base/normalization.hpp"

namespace tavro_optimizer_platform {

namespace {

// The digest looked up once: `EVP_sha256()` makes OpenSSL look it up again at every init,
// under a lock that every hashing thread shares.
const EVP_MD* sha256_method() {
  static const EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched ? fetched : EVP_sha256();
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), sha256_method(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256 Sha256::clone() const {
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  EVP_MD_CTX_copy_ex(copy, static_cast<const EVP_MD_CTX*>(ctx_));
  return Sha256(copy);
}

Sha256& Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
  return *this;
}

Sha256Digest Sha256::digest() {
  Sha256Digest out{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &size);
  return out;
}

std::string Sha256::hex_digest() { return hex_lower(digest()); }

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xF]);
  }
  return out;
}

Json sort_json(const Json& value) {
  // Json objects are ordered maps keyed by byte order already; a copy is sorted.
  return value;
}

std::string stable_json(const Json& value) { return write_canonical(value); }

std::string sha256_text(std::string_view text) { return Sha256().update(text).hex_digest(); }

Sha256Digest sha256_digest(std::string_view bytes) { return Sha256().update(bytes).digest(); }

std::string stable_json_hash(const Json& value) {
  Sha256 hash;
  write_canonical_chunks(value, [&hash](std::string_view piece) { hash.update(piece); });
  return hash.hex_digest();
}

std::string stable_value_hash(const Json& value) {
  // The normalised text written straight from the value: no normalised copy is built.
  std::string text;
  write_normalized_canonical(value, "generic", text);
  return sha256_text(text);
}

namespace {

template <typename Parts>
std::string stable_id_of(std::string_view prefix, const Parts& parts) {
  // The hashed bytes are put together and fed in one update, and only the digest's first eight
  // bytes are written out: an id is made for most rows stored, and the digest's calls and the
  // whole hex text cost several times the bytes of a short message.
  std::size_t size = prefix.size();
  for (const auto& part : parts) size += 1 + std::string_view(part).size();
  std::string id;
  id.reserve(size + 1);
  id.append(prefix);
  for (const auto& part : parts) {
    id.push_back('\0');
    id.append(part);
  }
  const Sha256Digest digest = Sha256().update(id).digest();
  static constexpr char kHex[] = "0123456789abcdef";
  id.resize(prefix.size());
  id.push_back('_');
  for (std::size_t i = 0; i < 8; ++i) {
    id.push_back(kHex[digest[i] >> 4]);
    id.push_back(kHex[digest[i] & 0xF]);
  }
  return id;
}

}  // namespace

std::string stable_id(std::string_view prefix, std::initializer_list<std::string_view> parts) {
  return stable_id_of(prefix, parts);
}

std::string stable_id(std::string_view prefix, std::span<const std::string> parts) {
  return stable_id_of(prefix, parts);
}

std::string prefixed_hash_id(std::string_view prefix, const Json& value) {
  std::string id(prefix);
  id.push_back('_');
  id.append(stable_value_hash(value), 0, 16);
  return id;
}

}  // namespace tavro_optimizer_platform
