/*
 * Checks that hashes, ids and cache keys come out the same for values that mean the same. Values
 * are normalised by a profile, which drops or redacts members, then written as JSON with sorted
 * keys and hashed. Two routes lead to that text, a normalised copy that is then written and a
 * writer that works straight from the value, and the helpers run both and require equal output.
 * Fixed digests and hand-written expected texts anchor the results.
 */
#include "tavro_optimizer_platform/base/hashing.hpp"

#include <gtest/gtest.h>

#include "tavro_optimizer_platform/base/normalization.hpp"
#include "test_support.hpp"

namespace tavro_optimizer_platform {
namespace {

// Short on purpose, as almost every case below starts from JSON text.
Json j(std::string_view text) { return test_support::parse(text); }

// The text written straight from the value, which must be the normalised copy's text.
std::string written(const Json& value, std::string_view profile) {
  // Starting from a text of 7 characters shows that the writer appends to what is there. If it
  // cleared the string first, cutting off 7 characters would damage the result or throw.
  std::string out = "prefix ";
  write_normalized_canonical(value, profile, out);
  return out.substr(7);
}

// The profiles given here are never padded nor "gepa_proposer", where the two entries agree.
std::string norm(std::string_view text, std::string_view profile) {
  std::string copied = stable_json(normalize_for_cache_value(j(text), profile));
  // Every case that goes through this helper therefore checks both routes, and a failure here with
  // a correct copy points at the direct writer.
  EXPECT_EQ(written(j(text), profile), copied) << text << " " << profile;
  return copied;
}

// Goes in through the profile entry, which trims the name and has the extra step for the proposer,
// so those names belong here and not in the helper above.
std::string norm_profile(std::string_view text, std::string_view profile) {
  std::string copied = stable_json(normalize_for_cache_profile(j(text), profile));
  EXPECT_EQ(written(j(text), profile), copied) << text << " " << profile;
  return copied;
}

TEST(ContentHash, Sha256AndIds) {
  EXPECT_EQ(sha256_text(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(stable_id("cacheprofile", {"/runs/a/request_cache.sqlite", "readwrite"}),
            "cacheprofile_04be9460fc263b6f");
  // With no parts there is no zero byte either, so the prefix alone is hashed.
  EXPECT_EQ(stable_id("p", {}), "p_" + sha256_text("p").substr(0, 16));
  // An empty part still adds its zero byte, so {"a", ""} and {"a"} hash different messages. The
  // length 4 is given because the literal holds zero bytes and would otherwise end at the first
  // one.
  EXPECT_EQ(stable_id("p", {"a", ""}),
            "p_" + sha256_text(std::string("p\0a\0", 4)).substr(0, 16));
  std::vector<std::string> parts = {"/runs/a/request_cache.sqlite", "readwrite"};
  EXPECT_EQ(stable_id("cacheprofile", parts), "cacheprofile_04be9460fc263b6f");
  // The digest of the prefix and each part after a zero byte, from either list of parts:
  // parts holding zero bytes, empty ones, and messages past a digest block and an id's length.
  const std::vector<std::vector<std::string>> tables = {
      {std::string("a\0b", 3), std::string(1, '\0'), ""},
      {std::string(200, 'x'), "", std::string(64, 'y')},
      {"objective_set_0123456789abcdef", "pareto", "train", "full_train", "cand-0001",
       "cand-0002"},
  };
  // The empty prefix gives an id that starts with the underscore, and 70 characters go past the
  // 64-byte block of SHA-256 before any part is added.
  const std::vector<std::string> prefixes = {"", "pareto", std::string(70, 'p')};
  for (const std::string& prefix : prefixes) {
    for (const auto& table : tables) {
      std::string message = prefix;
      for (const std::string& part : table) message += std::string(1, '\0') + part;
      const std::string expected = prefix + "_" + sha256_text(message).substr(0, 16);
      EXPECT_EQ(stable_id(prefix, table), expected) << message.size();
      std::vector<std::string_view> views(table.begin(), table.end());
      // A braced list has its length fixed in the source, so this form can only be tried for the
      // tables with three parts. The six-part table goes through the vector form alone.
      if (views.size() == 3) {
        EXPECT_EQ(stable_id(prefix, {views[0], views[1], views[2]}), expected) << message.size();
      }
    }
  }
  // update returns the hasher, so calls can be chained, and where the input is split makes no
  // difference to the digest.
  Sha256 streamed;
  streamed.update("ab").update("c");
  EXPECT_EQ(streamed.hex_digest(), sha256_text("abc"));
  // A clone goes on from where its original was, and each then goes its own way.
  Sha256 head;
  head.update("ab");
  // Cloned before the move, as head must not be used once its state has gone to moved.
  Sha256 clone = head.clone();
  Sha256 moved = std::move(head);
  EXPECT_EQ(clone.update("c").hex_digest(), sha256_text("abc"));
  EXPECT_EQ(moved.update("d").hex_digest(), sha256_text("abd"));
  // The raw digest is the hex text's bytes in order.
  const Sha256Digest raw = sha256_digest("abc");
  // The first and last bytes of the well-known digest ba7816bf...f20015ad, so a reversed byte
  // order would show at either end.
  EXPECT_EQ(raw[0], 0xba);
  EXPECT_EQ(raw[31], 0xad);
  EXPECT_EQ(hex_lower(raw), sha256_text("abc"));
}

TEST(ContentHash, StableJsonIgnoresMemberOrder) {
  EXPECT_EQ(stable_json(j(R"({"b":1,"a":[true,null,"x"]})")), R"({"a":[true,null,"x"],"b":1})");
  EXPECT_EQ(stable_json_hash(j(R"({"b":1,"a":2})")), stable_json_hash(j(R"({"a":2,"b":1})")));
  // Only object members are sorted. The order of an array is part of its meaning and must change
  // the hash.
  EXPECT_NE(stable_json_hash(j(R"([1,2])")), stable_json_hash(j(R"([2,1])")));
  // Sorting reaches objects inside arrays and objects inside those, not just the top level.
  EXPECT_EQ(stable_json(sort_json(j(R"([{"z":1,"y":{"b":1,"a":2}}])"))),
            R"([{"y":{"a":2,"b":1},"z":1}])");
}

TEST(ContentHash, ValueHashSkipsVolatileAndSecretMembers) {
  // A volatile member such as ts does not count at all, and a secret's value does not count, so
  // two different keys give one hash. The last check guards against a hash that ignores
  // everything.
  EXPECT_EQ(stable_value_hash(j(R"({"x":1,"ts":1})")), stable_value_hash(j(R"({"x":1,"ts":2})")));
  EXPECT_EQ(stable_value_hash(j(R"({"x":1,"api_key":"a"})")),
            stable_value_hash(j(R"({"x":1,"api_key":"b"})")));
  EXPECT_NE(stable_value_hash(j(R"({"x":1})")), stable_value_hash(j(R"({"x":2})")));
}

struct NormCase {
  const char* input;
  const char* profile;
  const char* output;
};

TEST(CacheNormalisation, Profiles) {
  // Key names match in either case but not loosely: my_api_token is redacted while tokens is kept.
  // A kind is trimmed and lowercased before it is compared, so "  Platform_Cache_Hit " is dropped
  // from lists under gepa_workspace and kept under rollout_request. A kind that is present settles
  // the matter even when it is a number, so {"kind":3,"type":"platform_cache_miss"} stays.
  const NormCase cases[] = {
      {R"({"Authorization":{"a":1},"run_id":"r","prompt":"p","nested":{"ts":1,"x":2}})", "generic",
       R"({"Authorization":"<redacted>","nested":{"x":2},"prompt":"p"})"},
      {R"({"RUN_ID":1,"API_Key":2,"keep":3})", "generic", R"({"API_Key":"<redacted>","keep":3})"},
      // The list's first, last and longest keys, in either case, and keys just beside them.
      {R"({"artifact_id":1,"Workspace_Root":2,"NORMALIZED_EVENT_FEED_PATH":3,"Ts":4,)"
       R"("artifact_i":5,"workspace_roots":6,"normalized_event_feed_pat":7,"t":8})",
       "generic",
       R"({"artifact_i":5,"normalized_event_feed_pat":7,"t":8,"workspace_roots":6})"},
      {R"({"tokens":1,"token":2,"my_api_token":3,"token_usage":4})", "generic",
       R"({"my_api_token":"<redacted>","token":"<redacted>","token_usage":4,"tokens":1})"},
      {R"({"token_usage":4,"x":1})", "rollout_request", R"({"x":1})"},
      {R"({"client_secret_path":"/s","report_path":"/r"})", "gepa_workspace",
       R"({"client_secret_path":"<redacted>"})"},
      {R"({"a":{"submission_mode":1,"context":2,"report_path":3,"total_cost_usd":4,"input_cost_usd":5,"events":6,"k":7}})",
       "rollout_request", R"({"a":{"k":7}})"},
      {R"({"submission_mode":1,"context":2})", "gepa_workspace",
       R"({"context":2,"submission_mode":1})"},
      {R"({"artifacts":1,"links":2,"link_id":3,"workspace_pack_manifest":4,"usage_json":5,"trace_events":6,"x_root":7,"x_dir":8,"y":9})",
       "subagent_invocation", R"({"y":9})"},
      {R"([{"kind":"  Platform_Cache_Hit "},{"kind":"rollout"}])", "gepa_workspace",
       R"([{"kind":"rollout"}])"},
      {R"([{"kind":"  Platform_Cache_Hit "},{"kind":"rollout"}])", "rollout_request",
       R"([{"kind":"  Platform_Cache_Hit "},{"kind":"rollout"}])"},
      {R"([{"kind":3,"type":"platform_cache_miss"},{"type":"platform_cache_miss"},{"event_type":"evaluation_cache_hit"},{"kind":" "}])",
       "subagent_invocation", R"([{"kind":3,"type":"platform_cache_miss"},{"kind":" "}])"},
      {R"({"x_dir":1,"cost_usd":2,"usage":3})", "generic", R"({"usage":3,"x_dir":1})"},
      {R"({"usage":3})", "Gepa_Workspace", R"({"usage":3})"},
      {R"("scalar")", "rollout_request", R"("scalar")"},
      {R"(12.5)", "gepa_workspace", R"(12.5)"},
      {R"({"a":[{"password":[1]},{"workspace":"w","n":null}]})", "generic",
       R"({"a":[{"password":"<redacted>"},{"n":null}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(norm(c.input, c.profile), c.output) << c.input << " " << c.profile;
}

TEST(CacheNormalisation, ProfileEntryTrimsAndRunsTheProposerPreStep) {
  EXPECT_EQ(norm_profile(R"({"context":1,"x":2})", "  rollout_request "), R"({"x":2})");
  // A blank profile falls back to the generic rules: run_id goes, and context, which
  // rollout_request would drop, stays.
  EXPECT_EQ(norm_profile(R"({"context":1,"run_id":2})", "   "), R"({"context":1})");
  // The extra step works on the top level only, so the run_artifact_dir inside "nested" survives.
  // In the two lists it drops path from entries that are objects, removes the workspace_sqlite
  // entry, and passes over entries that are not objects.
  const char* proposer = R"({
    "run_artifact_dir": "/a", "proposal_artifact_dir": "/b",
    "rollout_trace_artifact_refs": [{"path": "/t", "sha": "1"}, "plain"],
    "merge_evidence_artifacts": [{"kind": "workspace_sqlite", "path": "/w"},
                                 {"kind": "notes", "path": "/n"}, 7],
    "nested": {"run_artifact_dir": "/kept"}})";
  EXPECT_EQ(norm_profile(proposer, "gepa_proposer"),
            R"({"merge_evidence_artifacts":[{"kind":"notes"},7],"nested":{"run_artifact_dir":"/kept"},)"
            R"("rollout_trace_artifact_refs":[{"sha":"1"},"plain"]})");
  // With blanks around it the name is not the proposer profile: only the generic rules run.
  EXPECT_EQ(norm_profile(R"({"run_artifact_dir":"/a"})", " gepa_proposer "),
            R"({"run_artifact_dir":"/a"})");
}

TEST(CacheNormalisation, WrittenTextIsTheCopysText) {
  // No expected texts here, only agreement between the two routes. The inputs aim at places where
  // they could part: near-miss spellings, lists where an object is expected and the reverse,
  // escapes, extreme numbers, and containers left empty once their members are dropped.
  const char* inputs[] = {
      R"({"run_artifact_dir":"/a","proposal_artifact_dir":"/b","Run_Artifact_Dir":"/c",)"
      R"("rollout_trace_artifact_refs":[{"path":"/t","Path":"/u","api_key":"k","ts":1},)"
      R"([{"path":1}]],"merge_evidence_artifacts":[{"kind":"workspace_sqlite"},)"
      R"({"kind":"Workspace_Sqlite","path":2},{"kind":["workspace_sqlite"]},)"
      R"({"nested":{"path":3}}],"other":[{"path":4}]})",
      R"({"merge_evidence_artifacts":{"path":1},"rollout_trace_artifact_refs":"x"})",
      R"({"a\"b\u0001":"\n\t\u00e9 a text of more than sixteen bytes","\u00c9VENTS":[],)"
      R"("n":[-0.0,1e300,-5,18446744073709551615,0.1,true,false,null],)"
      R"("e":{"run_id":1,"ts":2},"l":[{"kind":"platform_cache_hit"}],"x_dir":{"secret":1}})",
      R"([{"run_id":1},[],{},[[{"type":"platform_cache_write"}]]])",
      R"("plain")",
      R"(null)",
  };
  for (const char* input : inputs) {
    // Each input is tried under every profile, including a proposer name with a blank in front and
    // names that are blank or empty.
    for (const char* profile : {"generic", "gepa_workspace", "subagent_invocation",
                                "rollout_request", "gepa_proposer", " gepa_proposer", " ", ""}) {
      const Json value = j(input);
      EXPECT_EQ(written(value, profile), stable_json(normalize_for_cache_profile(value, profile)))
          << input << " [" << profile << "]";
    }
  }
  // Bytes that are not UTF-8 are written as the copy writes them.
  const Json broken = {{std::string("k\xff"), std::string("v\xc3")}, {"run_id", "r"}};
  EXPECT_EQ(written(broken, "generic"),
            stable_json(normalize_for_cache_profile(broken, "generic")));
}

TEST(CacheNormalisation, ValuesOfAnyDepthAreNormalisedWithoutRecursion) {
  // 100,000 levels of {"run_id": 1, "k": [ ... ]}: far past any stack.
  Json deep = Json::object();
  // The cursor points at the innermost object. It stays valid because an outer level is not
  // touched again once the walk has moved inside it.
  Json* cursor = &deep;
  for (int i = 0; i < 50'000; ++i) {
    (*cursor)["run_id"] = i;
    // Each turn adds two levels, an array and the object in it, so 50,000 turns make 100,000. The
    // last object stays empty.
    cursor = &(*cursor)["k"].emplace_back(Json::object());
  }
  for (const char* profile : {"generic", "gepa_workspace", "rollout_request", "gepa_proposer"}) {
    const Json normalized = normalize_for_cache_profile(deep, profile);
    const std::string text = stable_json(normalized);
    // Each turn leaves {"k":[ and ]}, 6 + 2 = 8 characters, and the innermost {} adds 2, so the
    // text is 400,002 characters long.
    EXPECT_EQ(text.size(), 50'000u * 8 + 2) << profile;  // {"k":[ ... ]} per level, no run_id
    // The hash of the value must equal the hash of its text, at a depth where a recursive walk
    // would exhaust the stack.
    EXPECT_EQ(stable_json_hash(normalized), sha256_text(text)) << profile;
    EXPECT_EQ(written(deep, profile), text) << profile;
  }
  EXPECT_EQ(stable_value_hash(deep).size(), 64u);
}

TEST(CacheNormalisation, InputIsNotChanged) {
  Json input = j(R"({"run_id":"r","api_key":"k"})");
  Json copy = input;
  // The result is dropped on purpose. The proposer profile is used because its extra step removes
  // members, which would show if it worked on the caller's value instead of a copy.
  normalize_for_cache_profile(input, "gepa_proposer");
  EXPECT_EQ(input, copy);
}

}  // namespace
}  // namespace tavro_optimizer_platform
