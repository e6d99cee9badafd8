// The Daytona substrate's pure parts: text utilities, answer readers, the log reader, the
// environments and the bootstrap command line.
#include "tavro_optimizer_platform/agent_runtime/daytona_text.hpp"

#include <gtest/gtest.h>

#include "tavro_optimizer_platform/agent_runtime/daytona_answers.hpp"
#include "tavro_optimizer_platform/agent_runtime/daytona_environment.hpp"
#include "tavro_optimizer_platform/agent_runtime/daytona_http.hpp"
#include "tavro_optimizer_platform/agent_runtime/daytona_log.hpp"
#include "tavro_optimizer_platform/agent_runtime/staging.hpp"
#include "test_support.hpp"

namespace tavro_optimizer_platform::agent_runtime {
namespace {

using test_support::parse;

// The helpers here build URLs, resource names and shell command lines, so each expectation pins
// exact output text and not just a property of it.
TEST(DaytonaText, UrlFragmentsSafeFragmentsAndShellWords) {
  EXPECT_EQ(url_fragment("abc-._~XYZ09"), "abc-._~XYZ09");
  EXPECT_EQ(url_fragment("a+b"), "a%2Bb");
  // Escaping works on bytes, with upper-case hex: the space becomes %20, the slash %2F, and the
  // two UTF-8 bytes of one letter become %C3%A4.
  EXPECT_EQ(url_fragment("sb 1/\xC3\xA4"), "sb%201%2F%C3%A4");
  // Letters are lowered, the underscore turns into a dash and the dot is dropped, so "Run_ID.7"
  // gives "run-id7".
  EXPECT_EQ(safe_fragment("Run_ID.7"), "run-id7");
  // When no character survives, the result is "run" and not an empty name. The non-ASCII input
  // below ends the same way.
  EXPECT_EQ(safe_fragment("..."), "run");
  EXPECT_EQ(safe_fragment("\xE6\x97\xA5\xE6\x9C\xAC"), "run");
  // The result is cut at 48 characters, here from 100.
  EXPECT_EQ(safe_fragment(std::string(100, 'Q')), std::string(48, 'q'));

  // Pairs of input and wanted shell word. Empty text needs '' or the argument would vanish from
  // the command line. A single quote can't stand inside single quotes, so it closes them, adds \'
  // and opens them again: it's becomes 'it'\''s'. $HOME is quoted so that the shell doesn't expand
  // it.
  const std::vector<std::pair<std::string, std::string>> quoted = {{"/workspace", "/workspace"},
                                                                   {"key=value:1", "key=value:1"},
                                                                   {"", "''"},
                                                                   {"a b", "'a b'"},
                                                                   {"it's", "'it'\\''s'"},
                                                                   {"$HOME", "'$HOME'"}};
  for (const auto& [text, want] : quoted) EXPECT_EQ(shell_quote(text), want) << text;
  // Each word is quoted on its own, so the last one reaches bash -c as a single argument.
  // Unquoted, the outer shell would act on the && itself.
  const std::vector<std::string> words = {"env", "A=1", "bash", "-c", "cd /w && exec codex"};
  EXPECT_EQ(shell_join(words), "env A=1 bash -c 'cd /w && exec codex'");
}

TEST(DaytonaText, RemoteJoinDropsRepeatedSlashesAndInnerDots) {
  EXPECT_EQ(remote_join("/r//", "a/./b"), "/r/a/b");
  EXPECT_EQ(remote_join("/workspace/", "proposal/manifest.json"),
            "/workspace/proposal/manifest.json");
  // A root base must not give "//x", although the base is itself only a slash.
  EXPECT_EQ(remote_join("/", "x"), "/x");
  // A trailing slash on the relative part is dropped as well as the doubled one inside it.
  EXPECT_EQ(remote_join("/w", "a//b/"), "/w/a/b");
}

TEST(DaytonaText, AnswerExcerptsHideSecretsAndStayBounded) {
  // This key sits in the free text of "note", where no member name marks it as secret, so it can
  // be found only through the list passed to answer_excerpt. The other three are found by form: a
  // token member, a nested member with a space before its colon, and the word after "Bearer".
  const std::string key = "dtn-live-key-123456";
  const std::string answer =
      R"({"id":null,"access_token":"tok-1","nested":{"api_key" : "k-2"},"note":"Bearer abc.def and )" +
      key + R"("})";
  const std::string shown = answer_excerpt(answer, std::vector<std::string>{key});
  EXPECT_EQ(shown.find("tok-1"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("k-2"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("abc.def"), std::string::npos) << shown;
  EXPECT_EQ(shown.find(key), std::string::npos) << shown;
  // Only the value is replaced. The member name stays, so a reader of the error still sees what
  // the answer held.
  EXPECT_NE(shown.find(R"("access_token":"<redacted>")"), std::string::npos) << shown;
  // A cut piece of JSON (a file read without its end marker) is redacted too.
  EXPECT_EQ(answer_excerpt(R"(__BEGIN__{"refresh_token": "r-9", "x)").find("r-9"),
            std::string::npos);
  // The limit counts the kept text alone; the note with the full size comes on top, so the excerpt
  // is a little longer than kAnswerExcerptLimit.
  const std::string big = answer_excerpt(std::string(10000, 'x'));
  EXPECT_EQ(big, std::string(kAnswerExcerptLimit, 'x') + "... (10000 bytes in all)");
  EXPECT_EQ(answer_excerpt("boom"), "boom");
}

TEST(DaytonaHttp, HeaderMapRefusesBadNamesAndValuesWithoutShowingThem) {
  auto ok = header_map({{"Authorization", "Bearer k"}, {"X-Daytona-Source", "tavro-optimizers"}});
  ASSERT_TRUE(ok) << ok.error().to_string();
  // The name was given with a capital letter and is found in lower case.
  EXPECT_EQ(ok->at("authorization"), "Bearer k");
  auto bad_name = header_map({{"bad name", "v"}});
  ASSERT_FALSE(bad_name);
  EXPECT_TRUE(bad_name.error().to_string().starts_with(
      "proposer error: invalid Daytona header name \"bad name\": "))
      << bad_name.error().to_string();
  // A line feed would end the header line early, so the value is refused. The error names the
  // header but leaves out the value, which may be a credential.
  auto bad_value = header_map({{"Authorization", "Bearer secret\nvalue"}});
  ASSERT_FALSE(bad_value);
  EXPECT_NE(bad_value.error().to_string().find("invalid Daytona header value for Authorization"),
            std::string::npos);
  EXPECT_EQ(bad_value.error().to_string().find("secret"), std::string::npos);
}

TEST(DaytonaHttp, JsonResponseChecksTheStatusAndTheBody) {
  // A body of nothing but white space reads as JSON null and not as a parse error, so answers
  // without content succeed.
  EXPECT_EQ(*json_response("/x", HttpResponse{.status = 204, .headers = {}, .body = " \n"}),
            Json(nullptr));
  // A good status with a broken body gives a json error, which keeps it apart from the proposer
  // errors for refused requests below.
  auto not_json = json_response("/x", HttpResponse{.status = 200, .headers = {}, .body = "{oops"});
  ASSERT_FALSE(not_json);
  EXPECT_TRUE(not_json.error().to_string().starts_with("json error: "));
  // Status 599 has no standard reason phrase and gets a placeholder. Status 300 shows that failure
  // starts right above the 2xx range and not at 400.
  const struct {
    std::uint16_t status;
    const char* text;
  } refusals[] = {
      {500, "proposer error: daytona request /sandbox failed status=500 Internal Server Error: boom"},
      {599, "proposer error: daytona request /sandbox failed status=599 <unknown status code>: boom"},
      {300, "proposer error: daytona request /sandbox failed status=300 Multiple Choices: boom"},
  };
  for (const auto& c : refusals) {
    auto refused =
        json_response("/sandbox", HttpResponse{.status = c.status, .headers = {}, .body = "boom"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), c.text);
  }
}

TEST(DaytonaHttp, MultipartBoundaryNeverOccursInAPart) {
  // The second part contains the delimiter that the token "abc" would give, which a receiver would
  // take for the end of the part. The boundary therefore grows by an "x", to a text that occurs in
  // neither part.
  const std::vector<MultipartPart> parts = {{"files[0].path", "/w/a"},
                                            {"files[0].file", "--tavro-daytona-abc"}};
  const MultipartForm form = multipart_form(parts, "abc");
  EXPECT_EQ(form.content_type, "multipart/form-data; boundary=tavro-daytona-abcx");
  // Each part is a delimiter line, its header, a blank line, the content and a line break. The
  // last delimiter carries two more dashes, which close the form.
  EXPECT_EQ(form.body,
            "--tavro-daytona-abcx\r\nContent-Disposition: form-data; name=\"files[0].path\"\r\n\r\n"
            "/w/a\r\n--tavro-daytona-abcx\r\nContent-Disposition: form-data; "
            "name=\"files[0].file\"\r\n\r\n--tavro-daytona-abc\r\n--tavro-daytona-abcx--\r\n");
}

TEST(DaytonaAnswers, SandboxDescriptionsKeepOnlyStringMembers) {
  auto sandbox = DaytonaSandbox::from_value(parse(
      R"({"id":"s 1","name":7,"state":"STARTED","errorReason":null,"error_reason":"quota"})"));
  ASSERT_TRUE(sandbox);
  EXPECT_EQ(sandbox->id, "s 1");
  // A member of the wrong type, here the number 7, counts as absent and doesn't fail the whole
  // answer.
  EXPECT_FALSE(sandbox->name);
  EXPECT_EQ(sandbox->state, "STARTED");
  // errorReason is present, though null, so error_reason isn't consulted. The next check leaves
  // errorReason out, and then "quota" is taken.
  EXPECT_FALSE(sandbox->error_reason);
  EXPECT_EQ(DaytonaSandbox::from_value(parse(R"({"id":"s","error_reason":"quota"})"))->error_reason,
            "quota");
  auto missing = DaytonaSandbox::from_value(Json(nullptr));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "proposer error: daytona sandbox response missing id: null");
  // The error quotes the answer, so it must pass through the same redaction as other excerpts.
  auto no_id = DaytonaSandbox::from_value(parse(R"({"token":"t-123"})"));
  EXPECT_EQ(no_id.error().to_string(),
            R"(proposer error: daytona sandbox response missing id: {"token":"<redacted>"})");

  // Surrounding white space is trimmed first, so a URL or command id of blanks alone counts as
  // missing and fails.
  EXPECT_EQ(*toolbox_url_from_answer("s", parse(R"({"url":"  http://t/  "})")), "http://t/");
  EXPECT_FALSE(toolbox_url_from_answer("s", parse(R"({"url":" "})")));
  EXPECT_FALSE(command_id_from_answer(parse(R"({"cmdId":"  "})")));
  EXPECT_EQ(*command_id_from_answer(parse(R"({"cmdId":" c1 "})")), "c1");
  EXPECT_EQ(optional_debug_form(std::string("a\"b")), "Some(\"a\\\"b\")");
  EXPECT_EQ(optional_debug_form(std::nullopt), "None");
}

TEST(DaytonaAnswers, FileReadOutputBetweenTheMarkers) {
  const std::string b(kFileBeginMarker), e(kFileEndMarker), m(kFileMissingMarker);
  // A null exit leaves exitCode out of the answer altogether, which differs from sending it as
  // null.
  auto answer = [](Json exit, std::string result) {
    Json a = Json{{"result", std::move(result)}};
    if (!exit.is_null()) a["exitCode"] = std::move(exit);
    return a;
  };
  // The result has two layers: the outer one tells whether the read worked, the inner optional
  // whether the file exists.
  EXPECT_EQ(*file_read_content("/p", answer(0, b + "text" + e)),
            std::optional<std::string>("text"));
  // A missing exit code isn't a failure, and an empty file gives an empty string, which must stay
  // distinct from nullopt for a missing file.
  EXPECT_EQ(*file_read_content("/p", answer(nullptr, b + e)), std::optional<std::string>(""));
  EXPECT_EQ(*file_read_content("/p", answer(0, "noise" + b + m + e)), std::nullopt);
  // A fractional exit code isn't treated as a failure. The content stops at the first end marker,
  // so "b" is left out.
  EXPECT_EQ(*file_read_content("/p", answer(1.5, b + "a" + e + "b" + e)),
            std::optional<std::string>("a"));
  auto failed = file_read_content("/p", answer(1, "no such file"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().to_string().starts_with(
      "proposer error: daytona file read command failed for /p: "));
  auto no_begin = file_read_content("/p", answer(0, "x"));
  EXPECT_EQ(no_begin.error().to_string(),
            "proposer error: daytona file read output missing begin marker for /p: x");
  // Without the end marker the content may be cut, so it's refused. The error quotes it, and a
  // file may hold credentials, hence the check that the token is gone.
  auto no_end = file_read_content("/p", answer(0, b + R"({"tokens":{"access_token":"tok-7"}})"));
  ASSERT_FALSE(no_end);
  EXPECT_TRUE(no_end.error().to_string().starts_with(
      "proposer error: daytona file read output missing end marker for /p: "));
  EXPECT_EQ(no_end.error().to_string().find("tok-7"), std::string::npos);
}

// Feeds the log in pieces and parses standard output after each, as polls do.
struct LogRead {
  std::vector<Json> messages;
  std::vector<std::string> lines;
  std::string stderr_text;
  // The last parse error. Later pieces that parse well don't clear it, so a test can see both the
  // failure and what was read afterwards.
  std::optional<std::string> error;
};

LogRead read_log(const std::vector<std::string>& pieces) {
  // The splitter and the buffer must outlive the loop: a marker, character or line cut at the end
  // of one piece is completed by the next.
  LogStreamSplitter splitter;
  std::string buffer;
  LogRead out;
  for (const auto& piece : pieces) {
    auto split = splitter.feed(piece);
    out.stderr_text += split.stderr_text;
    buffer += split.stdout_text;
    std::vector<StdoutItem> items;
    auto parsed = take_stdout_items(buffer, items);
    // Items are collected before the error is looked at, so whatever was parsed ahead of a bad
    // frame is kept.
    for (auto& item : items) {
      if (item.is_message)
        out.messages.push_back(item.message);
      else
        out.lines.push_back(item.line);
    }
    if (!parsed) out.error = parsed.error().to_string();
  }
  return out;
}

TEST(DaytonaLog, StreamsMessagesAndLinesAsThePartDescribes) {
  // Three equal bytes switch the stream: 0x01 to standard output, 0x02 to standard error. Text
  // ahead of any marker counts as standard output, as the cases without markers show.
  const std::string out = "\x01\x01\x01", err = "\x02\x02\x02";
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::size_t messages;
    std::vector<std::string> lines;
    std::string stderr_text;
  };
  // Each string in pieces is one poll. A JSON object is a message, while an array or plain words
  // are lines. A framed body is taken by its length, so {"jsonrpc":"2.0"} with its 17 bytes needs
  // no line feed. A header line whose blank line hasn't come yet must wait in the buffer, or it
  // would be reported as a plain line.
  const std::vector<Case> cases = {
      {"markers split the streams", {out + "{\"id\":1}\n" + err + "warning\n"}, 1, {}, "warning\n"},
      {"a line cut by a poll", {out + "{\"id\":", "1}\n"}, 1, {}, ""},
      {"a marker cut by a poll", {out + "{\"id\":1}\n\x02", "\x02\x02oops\n"}, 1, {}, "oops\n"},
      {"a character cut by a poll", {err + "caf\xC3", "\xA9\n"}, 0, {}, "caf\xC3\xA9\n"},
      {"plain words and an array are lines",
       {"plain words\n[1,2]\n{\"a\":1}\n"},
       1,
       {"plain words", "[1,2]"},
       ""},
      {"content-length framing without a line feed",
       {"Content-Length: 17\r\n\r\n{\"jsonrpc\":\"2.0\"}"},
       1,
       {},
       ""},
      {"a header cut before its terminator", {"Content-Length: 7\r\n", "\r\n{\"a\":1}"}, 1, {}, ""},
      {"a later header never swallows the lines before it",
       {"note: x\n[1]\nContent-Length: 2\r\n\r\n{}"},
       1,
       {"note: x", "[1]"},
       ""},
      {"lines ending in a blank one are still lines", {"note\n{\"a\":1}\n\n"}, 1, {"note"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LogRead read = read_log(c.pieces);
    // The error is dereferenced only when the expectation fails, which is just when it is set.
    EXPECT_FALSE(read.error) << *read.error;
    EXPECT_EQ(read.messages.size(), c.messages);
    EXPECT_EQ(read.lines, c.lines);
    EXPECT_EQ(read.stderr_text, c.stderr_text);
  }
}

TEST(DaytonaLog, ABadFrameFailsOnceAndIsDropped) {
  const LogRead bad_length = read_log({"Content-Length: 12x\r\n\r\n{}\n{\"a\":1}\n"});
  ASSERT_TRUE(bad_length.error);
  EXPECT_EQ(*bad_length.error,
            "proposer error: invalid daytona codex app-server Content-Length 12x: invalid digit "
            "found in string");
  // The length 3 covers exactly {x}, which isn't JSON. The frame has to leave the buffer despite
  // the failure, or the next poll would meet it again and not reach {"a":1}.
  const LogRead bad_body = read_log({"Content-Length: 3\r\n\r\n{x}", "{\"a\":1}\n"});
  ASSERT_TRUE(bad_body.error);
  EXPECT_TRUE(bad_body.error->starts_with("json error: "));
  EXPECT_EQ(bad_body.messages.size(), 1u);  // the next poll reads on after the dropped frame
}

TEST(DaytonaEnvironment, SandboxEnvTakesHostValuesOverLiterals) {
  FakeEnv env;
  env.set_env("HOST_A", "x");
  env.set_env("BLANK", "  ");
  ProposerDaytonaConfig daytona;
  daytona.env = {{"A", "1"}, {"B", "2"}};
  // extra_env maps a sandbox name to the name of a host variable, not to a value. A is in both
  // maps, and the host's "x" replaces the literal "1".
  daytona.extra_env = {{"A", "HOST_A"}};
  EXPECT_EQ(*sandbox_env(daytona, env),
            (std::map<std::string, std::string>{{"A", "x"}, {"B", "2"}}));
  // A host value of blanks counts as empty and stops the launch settings from being built. An
  // unset variable, below, fails with a message of its own.
  daytona.extra_env = {{"T", "BLANK"}};
  EXPECT_EQ(
      sandbox_env(daytona, env).error().to_string(),
      "configuration error: proposer.daytona.extra_env maps T to host env BLANK, but it is empty");
  daytona.extra_env = {{"T", "UNSET_VARIABLE"}};
  EXPECT_EQ(
      sandbox_env(daytona, env).error().to_string(),
      "configuration error: proposer.daytona.extra_env maps T to host env UNSET_VARIABLE, but "
      "it is unavailable: environment variable not found");
}

TEST(DaytonaEnvironment, RemoteCodexEnvAndTheBootstrapCommand) {
  ProposerDaytonaConfig daytona;
  daytona.remote_workspace_dir = "/workspace/";
  ProposerCodexLaunch launch;
  launch.codex_home_relative = ".codex_api_key_home";
  // The trailing slash of the workspace is dropped when CODEX_HOME is joined but kept in
  // TAVRO_WORKSPACE. The HOME entry passed in isn't carried into the sandbox.
  EXPECT_EQ(*remote_codex_env(daytona, launch, {{"HOME", "/h"}}),
            (EnvironmentMap{{"CODEX_HOME", "/workspace/.codex_api_key_home"},
                            {"TAVRO_WORKSPACE", "/workspace/"}}));
  // CODEX_HOME is placed under the remote workspace, so without a relative path there is nothing
  // to build it from.
  launch.codex_home_relative.reset();
  EXPECT_EQ(
      remote_codex_env(daytona, launch, {}).error().to_string(),
      "proposer error: daytona proposer auth preparation did not produce a workspace-relative "
      "CODEX_HOME");

  ProposerConfig proposer;
  proposer.command = {"/usr/local/bin/codex", "app-server"};
  const std::string line =
      bootstrap_command("/workspace", proposer, {{"CODEX_HOME", "/workspace/h"}, {"V", "a b'c"}},
                        std::string("/workspace/h/.openai_api_key"));
  // The order matters: the key file is read into a shell variable, then removed, and only then is
  // the variable exported for the program. The && links stop the chain if a step fails. The
  // command line shows the file's path and not the key.
  EXPECT_TRUE(
      line.starts_with("env CODEX_HOME=/workspace/h 'V=a b'\\''c' bash -c 'cd /workspace && "
                       "OPENAI_API_KEY=\"$(cat /workspace/h/.openai_api_key)\" && rm -f "
                       "/workspace/h/.openai_api_key && export OPENAI_API_KEY && "
                       "command_name=/usr/local/bin/codex; "))
      << line;
  // ${PATH:-} keeps the line valid when PATH is unset, and exec replaces the shell with the
  // program.
  EXPECT_TRUE(line.ends_with(
      "export PATH=\"$helper_dir:${PATH:-}\" && exec /usr/local/bin/codex app-server'"))
      << line;
  // With node as the program, the command_name and PATH set-up is left out. No key file is passed
  // either, so the script is just cd and exec.
  proposer.command = {"node", "codex.js", "app-server"};
  EXPECT_EQ(bootstrap_command("/w", proposer, {}),
            "env bash -c 'cd /w && exec node codex.js app-server'");
  // An empty command falls back to "codex" as the program name.
  proposer.command = {};
  EXPECT_NE(bootstrap_command("/w", proposer, {}).find("command_name=codex; "), std::string::npos);
}

}  // namespace
}  // namespace tavro_optimizer_platform::agent_runtime
