// Small helpers shared by the unit tests.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_optimizer_platform::test_support {

// The value of a JSON text that the test expects to be well formed (null after a failure).
// Whether `c` is a lower-case hexadecimal digit.
inline bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// `text` with every run of at least `shortest` lower-case hexadecimal digits replaced by `with`.
inline std::string replace_hex_runs(std::string_view text, std::size_t shortest,
                                    std::string_view with) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = at;
    while (end < text.size() && is_lower_hex(text[end])) ++end;
    if (end - at >= shortest) {
      out += with;
    } else {
      out += text.substr(at, end - at);
      if (end < text.size()) out += text[end];
      ++end;
    }
    at = end;
  }
  return out;
}

// Whether `text` is `prefix` and the 32 lower-case hexadecimal digits of a version 4 UUID:
// "4" at digit 13, one of "89ab" at digit 17.
inline bool is_prefixed_uuid4_hex(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix) || text.size() != prefix.size() + 32) return false;
  const std::string_view hex = text.substr(prefix.size());
  for (char c : hex)
    if (!is_lower_hex(c)) return false;
  return hex[12] == '4' && std::string_view("89ab").find(hex[16]) != std::string_view::npos;
}

inline Json parse(std::string_view text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : Json();
}

// The bytes of a file under tests/fixtures/ (empty, with a test failure, when it is missing).
inline std::string fixture_text(std::string_view relative) {
  const std::string path = std::string(TAVRO_SOURCE_DIR) + "/tests/fixtures/" + std::string(relative);
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A new empty directory under the system's temporary directory, its canonical path.
inline std::filesystem::path make_temp_dir(std::string_view name) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / (std::string(name) + "_XXXXXX")).string();
  const char* made = ::mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr) << pattern;
  return made ? std::filesystem::canonical(made) : std::filesystem::path();
}

// A temporary directory for the lifetime of this object, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(std::string_view name = "tavro_test") : path_(make_temp_dir(name)) {}
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `bytes` to the file `name` inside the directory; its path.
  std::filesystem::path write(const std::string& name, std::string_view bytes) const {
    std::filesystem::path file = path_ / name;
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }

 private:
  std::filesystem::path path_;
};

// A temporary directory for the lifetime of the test fixture, removed with everything in it.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir("tavro_test"); }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;
};

}  // namespace tavro_optimizer_platform::test_support
