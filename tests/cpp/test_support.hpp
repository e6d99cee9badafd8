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
