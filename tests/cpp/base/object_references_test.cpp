#include "tavro_optimizer_platform/base/object_references.hpp"

#include <map>
#include <memory>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "tavro_optimizer_platform/base/hashing.hpp"

namespace tavro_optimizer_platform {
namespace {

// A kept store of chunks by digest, as an owner's table is, counting what each keep adds.
struct ChunkStore {
  std::map<std::string, std::string, std::less<>> chunks;
  std::size_t added = 0;

  Result<std::string> keep(std::string_view document) {
    return keep_item_chunks(document, "refs",
                            [&](std::string_view digest, std::string_view chunk) -> Result<void> {
                              EXPECT_EQ(sha256_text(chunk), digest);
                              added += chunks.emplace(std::string(digest), chunk).second;
                              return {};
                            });
  }

  Result<std::string> rebuild(std::string text) const {
    return rebuild_item_chunks(
        std::move(text), "refs",
        [&](std::string_view digest) -> Result<std::string> {
          auto found = chunks.find(digest);
          if (found == chunks.end())
            return fail(OptimizerError::Invariant{"no chunk " + std::string(digest)});
          return found->second;
        },
        [](std::string_view digest) {
          return OptimizerError::Invariant{"not a chunk " + std::string(digest)};
        });
  }
};

// {"head":1,"refs":[<n items>],"tail":"z"}, the items unlike one another.
std::string chunked_list_document(int n) {
  std::string items;
  for (int i = 0; i < n; ++i) {
    if (i > 0) items += ',';
    items += R"({"bytes":)" + std::to_string(i) + R"(,"sha256":"s)" + std::to_string(i) + "\"}";
  }
  return R"({"head":1,"refs":[)" + items + R"(],"tail":"z"})";
}

TEST(ItemChunksTest, AKeptDocumentRebuildsByteForByte) {
  const std::string reference_like =
      R"({"refs":[{"item_chunks":")" + std::string(64, 'a') + R"("}]})";
  struct Case {
    std::string document;
    std::size_t chunks;  // 0: kept as it is
  } cases[] = {
      {R"({"a":1,"refs":[]})", 0},
      {R"({"refs":[{"x":1}]})", 1},
      {chunked_list_document(32), 1},
      {chunked_list_document(33), 2},
      {chunked_list_document(70), 3},
      {R"({"refs":[1, 2]})", 0},         // not written plainly
      {R"({"refs":{"x":[1,2]}})", 0},    // not an array
      {R"({"other":[1,2]})", 0},         // no such member
      {R"({"x":{"refs":[1,2]}})", 0},    // not at the top level
      {R"({"refs":["],\"previous\":null}",[1,[2,3]],{"item_chunks":"b"}],"z":[]})", 1},
      {reference_like, 1},  // a list that reads as a reference is kept like any other
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    ChunkStore store;
    const std::string kept = *store.keep(c.document);
    EXPECT_EQ(store.chunks.size(), c.chunks);
    if (c.chunks == 0) {
      EXPECT_EQ(kept, c.document);
    } else {
      EXPECT_TRUE(kept.find(kItemChunksReferencePrefix) != std::string::npos) << kept;
      EXPECT_LT(kept.size(), c.document.size() + 90);
    }
    EXPECT_EQ(*store.rebuild(kept), c.document);
  }
}

TEST(ItemChunksTest, AnExtendedListSharesItsFullChunks) {
  ChunkStore store;
  // Two full runs; the same two and a short third; the same two, a full third, a short fourth.
  const std::pair<int, std::size_t> steps[] = {{64, 2}, {70, 1}, {100, 2}, {100, 0}};
  for (const auto& [n, added] : steps) {
    SCOPED_TRACE(n);
    store.added = 0;
    const std::string document = chunked_list_document(n);
    const std::string kept = *store.keep(document);
    EXPECT_EQ(store.added, added);
    EXPECT_EQ(*store.rebuild(kept), document);
  }
  EXPECT_EQ(store.chunks.size(), 5u);
}

TEST(ItemChunksTest, AMissingOrUnreadableChunkIsAnErrorNamingItsDigest) {
  ChunkStore store;
  const std::string kept = *store.keep(chunked_list_document(40));
  ASSERT_EQ(store.chunks.size(), 2u);
  // The chunk the row names, and the one its chain names before it.
  const std::string last = kept.substr(kept.find(kItemChunksReferencePrefix) +
                                           kItemChunksReferencePrefix.size(),
                                       64);
  std::string earlier;
  for (const auto& [digest, text] : store.chunks)
    if (digest != last) earlier = digest;
  struct Case {
    std::string digest;
    std::string text;  // empty: the chunk is dropped
    std::string message;
  } cases[] = {
      {earlier, "", "no chunk " + earlier},
      {last, "", "no chunk " + last},
      {last, R"({"items":[],"previous":null})", "not a chunk " + last},
      {last, R"({"items":[1],"previous":"x"})", "not a chunk " + last},
      {earlier, R"([1,2])", "not a chunk " + earlier},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ChunkStore broken = store;
    if (c.text.empty())
      broken.chunks.erase(c.digest);
    else
      broken.chunks[c.digest] = c.text;
    auto rebuilt = broken.rebuild(kept);
    ASSERT_FALSE(rebuilt) << "never a list short of its items";
    EXPECT_NE(rebuilt.error().to_string().find(c.message), std::string::npos)
        << rebuilt.error().to_string();
  }
}

// A document kept in its stored form with its objects is put back whole byte for byte, an
// object item and a parent object alike, while items that are not objects stay as they were; a
// form with no objects is whole as it stands, and a reference whose object is not given fails
// naming its digest instead of leaving the reference in place.
TEST(DocumentWithObjectsTest, PutsTheWholeTextBackFromItsObjects) {
  static constexpr std::string_view items[] = {"items"};
  static constexpr std::string_view parent[] = {"parent"};
  const std::span<const std::string_view> paths[] = {items, parent};
  const std::string whole =
      R"({"items":[{"a":1},"plain",{"b":[2,{"c":3}]},null],"parent":{"a":1},"tail":{"d":4}})";
  DocumentWithObjects stored{whole, {}};
  auto keep = [&](std::string_view digest, std::string_view object) -> Result<void> {
    EXPECT_EQ(object_digest(object), digest);
    stored.objects.push_back(std::make_shared<const KeptCandidateObject>(
        KeptCandidateObject{std::string(digest), std::string(object)}));
    return {};
  };
  for (auto path : paths) stored.text = *keep_object_items(stored.text, path, keep);
  ASSERT_EQ(stored.objects.size(), 3u);
  ASSERT_EQ(stored.text.find("\"b\""), std::string::npos);
  EXPECT_EQ(*whole_document(stored, paths), whole);
  EXPECT_EQ(*whole_document(DocumentWithObjects{whole, {}}, paths), whole);

  DocumentWithObjects short_one = stored;
  short_one.objects.erase(short_one.objects.begin() + 1);
  auto missing = whole_document(short_one, paths);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<OptimizerError::Invariant>());
  EXPECT_NE(missing.error().to_string().find(stored.objects[1]->digest), std::string::npos)
      << missing.error().to_string();
}

}  // namespace
}  // namespace tavro_optimizer_platform
