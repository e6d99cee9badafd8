/*
 * Checks how sizes are measured and trees removed when links, hidden entries and missing paths are
 * involved. The tests build small trees whose byte counts can be added up by hand, with larger
 * files placed where a wrong step would pick them up. Measuring, searching and removing share one
 * rule: a link is an entry of its own and is not followed.
 */
#include "tavro_optimizer_platform/storage/sizes.hpp"

#include "storage_fixtures.hpp"
#include "tavro_optimizer_platform/storage/directory_walk.hpp"

namespace tavro_optimizer_platform::storage {
namespace {

using namespace test;  // NOLINT

class SizesTest : public test_support::TempDirTest {};

// The tree gives 3 + 4 + 5 = 12 bytes, hidden file included and both links counted as 0. Following
// link_to_dir would add 1000. A missing path has size 0 and is no error.
TEST_F(SizesTest, PathSizeRuleCountsRegularFilesAndNeverFollowsLinks) {
  write_bytes(dir_ / "file", 10);
  write_bytes(dir_ / "tree/a", 3);
  write_bytes(dir_ / "tree/.hidden", 4);
  write_bytes(dir_ / "tree/deep/b", 5);
  write_bytes(dir_ / "outside/big", 1000);
  symlink_to(dir_ / "outside", dir_ / "tree/link_to_dir");
  symlink_to(dir_ / "file", dir_ / "tree/link_to_file");
  symlink_to(dir_ / "file", dir_ / "link");
  const struct {
    const char* path;
    std::uint64_t bytes;
  } cases[] = {{"missing", 0}, {"file", 10}, {"link", 0}, {"tree", 12}, {"tree/deep", 5}};
  for (const auto& c : cases) {
    auto size = path_size_bytes(dir_ / c.path);
    ASSERT_TRUE(size) << c.path << ": " << size.error().to_string();
    EXPECT_EQ(*size, c.bytes) << c.path;
  }
}

// The total is 7 + 5 for the first home and 2 for the second, 14 in all. The 100 bytes in
// .codex_home_not are left out because names must match whole, the 50 in elsewhere because they
// lie outside proposer_workspaces, and the linked home because it is a link.
TEST_F(SizesTest, GeneratedRuntimeDirsAreFoundAtAnyDepthAndNotEntered) {
  const fs::path pw = dir_ / "proposer_workspaces";
  write_bytes(pw / "a/b/c/.codex_home/auth.json", 7);
  write_bytes(pw / "a/b/c/.codex_home/.codex_home/inner", 5);  // inside one: not separate
  write_bytes(pw / "x/.codex_api_key_home/key", 2);
  write_bytes(pw / "x/.codex_home_not/f", 100);
  write_bytes(dir_ / "elsewhere/.codex_home/f", 50);
  symlink_to(dir_ / "elsewhere/.codex_home", pw / "y/.codex_home");
  auto report = generated_runtime_report(dir_);
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ((*report)["bytes"], 14u);
  // Collected into a map so that the comparison does not depend on the order of the report.
  std::map<std::string, std::uint64_t> found;
  for (const Json& p : (*report)["paths"]) found[p["path"]] = p["bytes"];
  EXPECT_EQ(found,
            (std::map<std::string, std::uint64_t>{{(pw / "a/b/c/.codex_home").string(), 12},
                                                  {(pw / "x/.codex_api_key_home").string(), 2}}));
}

TEST_F(SizesTest, ProposerWorkspacesThatIsAbsentALinkOrAFile) {
  auto absent = generated_runtime_report(dir_);
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, test_support::parse(R"({"bytes":0,"paths":[]})"));

  // A linked proposer_workspaces is never followed, so nothing outside the run is reported.
  write_bytes(dir_ / "outside/.codex_home/f", 9);
  symlink_to(dir_ / "outside", dir_ / "run/proposer_workspaces");
  auto linked = generated_runtime_dirs(dir_ / "run");
  ASSERT_TRUE(linked);
  EXPECT_TRUE(linked->empty());

  // A regular file under that name is an error that carries its path, unlike an absent or linked
  // one, which gives an empty result.
  write_bytes(dir_ / "filed/proposer_workspaces", 1);
  auto filed = generated_runtime_dirs(dir_ / "filed");
  ASSERT_FALSE(filed);
  const auto* io = filed.error().get_if<OptimizerError::Io>();
  ASSERT_NE(io, nullptr) << filed.error().to_string();
  EXPECT_EQ(io->path, dir_ / "filed/proposer_workspaces");
}

// Three kinds of link sit inside the victim: to a directory outside, back to the victim itself,
// and to nothing. Each must go as an entry while the outside file stays.
TEST_F(SizesTest, RemoveTreeUnlinksLinksAndCyclesWithoutFollowingThem) {
  write_bytes(dir_ / "outside/keep", 5);
  write_bytes(dir_ / "victim/a/b/file", 5);
  symlink_to(dir_ / "outside", dir_ / "victim/a/to_outside");
  symlink_to(dir_ / "victim", dir_ / "victim/a/b/cycle");
  symlink_to(dir_ / "victim/missing", dir_ / "victim/dangling");
  ASSERT_TRUE(remove_tree(dir_ / "victim"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "victim")));
  EXPECT_EQ(size_of(dir_ / "outside/keep"), 5u);
  EXPECT_TRUE(remove_tree(dir_ / "victim")) << "a missing path is no error";

  // A step on the way down that became a link is refused, not followed.
  write_bytes(dir_ / "outside/b/f", 5);
  symlink_to(dir_ / "outside", dir_ / "root/a");
  // Following the link would make root/a/b mean outside/b, whose file must still be there
  // afterwards.
  auto refused = remove_tree_below(dir_ / "root", "a/b");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<OptimizerError::Io>());
  EXPECT_EQ(size_of(dir_ / "outside/b/f"), 5u);

  symlink_to(dir_ / "outside", dir_ / "link");
  ASSERT_TRUE(remove_tree(dir_ / "link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "link")));
  EXPECT_EQ(size_of(dir_ / "outside/keep"), 5u);
}

// A trailing slash and a final "." are dropped before the name is taken. No name comes back for
// the root, for a path ending in "..", or for the byte 0xff, which is not valid UTF-8.
TEST(RunDirNameTest, LastComponent) {
  const struct {
    const char* dir;
    std::optional<std::string> name;
  } cases[] = {{"runs/r1", "r1"},   {"runs/r1/", "r1"},        {"/a/r2/.", "r2"},
               {"/", std::nullopt}, {"runs/..", std::nullopt}, {"runs/\xff", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(run_dir_name(c.dir), c.name) << c.dir;
}

}  // namespace
}  // namespace tavro_optimizer_platform::storage
