/*
 * Checks how a request's method and path resolve to a row of the route table, and what the service
 * answers on a few of those routes. The plain tests use the table and the matcher alone, while the
 * fixture's tests pass requests straight to route_request with a runtime whose database path lies
 * in a fresh temporary directory. Requests queued by a test go in through a store of its own on
 * that same path, so the next served request can count them. Tests change the runtime between
 * calls, so the order of statements within a test matters.
 */
#include "tavro_gepa_service/server/routes.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tavro_gepa_service/ownership/service_ownership.hpp"
#include "tavro_gepa_service/read_api/public_status.hpp"
#include "tavro_optimizer_platform/workspace/run_requests.hpp"
#include "test_support.hpp"

namespace tavro_gepa_service {
namespace {

namespace workspace = tavro_optimizer_platform::workspace;
using Segments = std::vector<std::string>;

// Drops the query, cuts the path into segments and returns the matched row as "METHOD pattern", or
// "none", so a case compares one string: "/runs?status=queued" with GET gives "GET runs".
std::string pattern_of(std::string_view method, std::string_view path) {
  const auto match = match_route(method, path_segments(split_path_query(path).route_path));
  return match ? std::string(match->route->method) + " " + std::string(match->route->pattern)
               : "none";
}

TEST(RoutesTest, TableHasEveryRouteOnce) {
  const auto table = route_table();
  // The count is pinned, so adding or removing a route has to change it here too.
  EXPECT_EQ(table.size(), 38u);
  std::set<std::string> seen;
  // insert().second is false for a repeated key. The key joins method and pattern, so "GET runs"
  // and "POST runs" are two entries.
  for (const Route& route : table)
    EXPECT_TRUE(seen.insert(std::string(route.method) + " " + std::string(route.pattern)).second)
        << route.pattern;
}

TEST(RoutesTest, MatchesByExactMethodAndSegments) {
  struct Case {
    std::string method;
    std::string path;
    std::string expected;
  };
  // Empty segments vanish, so "//runs//r1/" matches as runs, r1. Method and path are compared with
  // case, HEAD is not answered by the GET row, and an escaped slash does not split a segment:
  // "c%2F1" stays one campaign id.
  const std::vector<Case> cases = {
      {"GET", "/runs/", "GET runs"},
      {"GET", "//runs//r1/", "GET runs/{run_id}"},
      {"GET", "/runs?status=queued", "GET runs"},
      {"POST", "/runs", "POST runs"},
      {"DELETE", "/runs/r1", "DELETE runs/{run_id}"},
      {"GET", "/runs/r1/ws", "GET runs/{run_id}/ws"},
      {"POST", "/runs/r1/ws", "none"},
      {"GET", "/runs/r1/stop", "none"},
      {"POST", "/runs/r1/stop", "POST runs/{run_id}/stop"},
      {"GET", "/runs/r1/candidates/c1/rollouts",
       "GET runs/{run_id}/candidates/{candidate_id}/rollouts"},
      {"GET", "/runs/r1/candidates/c1/nope", "none"},
      {"GET", "/Runs", "none"},
      {"get", "/runs", "none"},
      {"PUT", "/runs", "none"},
      {"HEAD", "/health", "none"},
      {"GET", "/v1/optimizer/status", "GET v1/optimizer/status"},
      {"GET", "/", "none"},
      {"GET", "/health/x", "none"},
      {"GET", "/campaigns/c%2F1/usage", "GET campaigns/{campaign_id}/usage"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pattern_of(c.method, c.path), c.expected) << c.method << " " << c.path;

  // Parameters come back in pattern order and still escaped: "r%201" keeps its "%20", so decoding
  // is left to whoever uses the match.
  const auto params = match_route("GET", Segments{"runs", "r%201", "rollouts", "ro1"});
  ASSERT_TRUE(params);
  EXPECT_EQ(params->params, (Segments{"r%201", "ro1"}));
  EXPECT_EQ(match_route("POST", Segments{"runs", "r1", "pause"})->route->argument, "pause");
}

class ServedRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tavro_optimizer_platform::test_support::make_temp_dir("gepa_service_routes");
    runtime_.config = GepaServiceConfig::make((dir_ / "service.sqlite").string(), "127.0.0.1:1");
    runtime_.config.instance_id = "inst-1";
    runtime_.service_url = "http://127.0.0.1:1";
    runtime_.started_at = "2026-01-01T00:00:00Z";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Takes any method despite its name. The path goes in raw, query included, and the request's
  // other two members stay empty.
  HttpResponse get(std::string method, std::string path) {
    HttpRequest request{std::move(method), std::move(path), {}, {}};
    return route_request(request, runtime_);
  }
  // Dereferences the parse result unchecked, so the response body must be valid JSON.
  Json body(const HttpResponse& response) {
    return *tavro_optimizer_platform::parse_json(response.body);
  }

  // Queues a request for run `run_id` in the service database.
  workspace::WorkspaceRunRequestStatus submit(const std::string& run_id) {
    // This store closes on return; the served request works from db_path, not from this
    // connection.
    auto store = workspace::WorkspaceStore::open(runtime_.config.db_path);
    EXPECT_TRUE(store);
    workspace::RunRequestQueue queue(*store);
    auto config = tavro_optimizer_platform::TavroOptimizerConfig::defaults();
    config.run.run_id = run_id;
    auto done = queue.submit_run_config_with_identity(config, "http", 0, false, std::nullopt,
                                                      std::nullopt, std::nullopt);
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a success.
    EXPECT_TRUE(done) << done.error().to_string();
    return done->request;
  }

  std::filesystem::path dir_;
  GepaServiceRuntime runtime_;
};

// The message repeats the path as sent, doubled slashes included, but without its query. A known
// path with the wrong method also gets 404, not 405.
TEST_F(ServedRoutesTest, UnknownAndUnwrittenRoutesAnswerTheRouteNotFoundEnvelope) {
  for (const auto& [method, path, message] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"PUT", "/runs", "route not found: PUT /runs"},
           {"GET", "/runs/r1/stop?x=1", "route not found: GET /runs/r1/stop"},
           {"GET", "//runs//r1//nothing/", "route not found: GET //runs//r1//nothing/"},
           {"OPTIONS", "*", "route not found: OPTIONS *"},
       }) {
    const HttpResponse r = get(method, path);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(body(r)["error"],
              (Json{{"code", "route_not_found"}, {"detail", nullptr}, {"message", message}}));
  }
}

TEST_F(ServedRoutesTest, HealthAndCapabilities) {
  const HttpResponse health = get("GET", "/health");
  EXPECT_EQ(health.status, 200);
  const Json process = body(health)["process"];
  EXPECT_EQ(body(health)["status"], "ok");
  EXPECT_EQ(process["pid"], static_cast<std::uint64_t>(::getpid()));
  EXPECT_EQ(process["ownership_protocol"], 2);
  EXPECT_EQ(process["instance_id"], "inst-1");

  const HttpResponse capabilities = get("GET", "/v1/optimizer/capabilities");
  EXPECT_EQ(capabilities.body, get("GET", "/v1/optimizer/status").body);
  Json document = body(capabilities);
  // The process part holds the pid, which differs from run to run, so it is removed before the
  // fixed remainder is compared.
  document.erase("process");
  EXPECT_EQ(document, platform::parse_json(R"({"algorithms":["gepa"],"cancellation":true,
      "compatibleTemplateIds":["optimizer.gepa.live.v1","optimizer.run.v1"],
      "recipes":["gepa.banking77.smoke.v1","gepa.banking77.luna.v1","gepa.banking77.sol.v1",
      "gepa.craftax.smoke.v1"],"replay":true,"status":"ok"})")
                          .value());

  // Without an instance id, health leaves the key out, whereas the stop refusal below writes it as
  // null.
  runtime_.config.instance_id.reset();
  EXPECT_FALSE(body(get("GET", "/health"))["process"].contains("instance_id"));
  // Health never opens the database: a directory where the file should be does not matter.
  runtime_.config.db_path = dir_;
  EXPECT_EQ(get("GET", "/health").status, 200);
}

TEST_F(ServedRoutesTest, ServiceStopCountsOnlyActiveRequests) {
  const HttpResponse idle = get("POST", "/service/stop");
  EXPECT_EQ(idle.status, 200);
  EXPECT_EQ(body(idle), (Json{{"instance_id", "inst-1"},
                              {"message", "no active runs; service may stop"},
                              {"status", "ok"}}));

  submit("r1");
  submit("r2");
  const auto paused = submit("r3");
  {
    // The inner scope closes this connection before the service is asked to stop.
    auto store = workspace::WorkspaceStore::open(runtime_.config.db_path);
    workspace::RunRequestQueue queue(*store);
    ASSERT_TRUE(queue.claim_next_run_request("lease-1", "w", 60));
    ASSERT_TRUE(queue.mark_run_request_paused(paused.request_id, "operator", 60));
  }
  runtime_.config.instance_id.reset();
  const HttpResponse refused = get("POST", "/service/stop");
  EXPECT_EQ(refused.status, 409);
  // Of the three submitted requests the paused r3 drops out, leaving 2: a leased request counts
  // just as a queued one does.
  EXPECT_EQ(body(refused)["error"],
            (Json{{"code", "service_stop_refused_runs_active"},
                  {"detail", {{"active_run_count", 2}, {"instance_id", nullptr}}},
                  {"message", "refuse-stop: 2 run(s) are still queued, leased, or running"}}));

  runtime_.config.db_path = dir_;  // a directory: the database cannot be opened
  EXPECT_EQ(get("POST", "/service/stop").status, 500);
}

// The match is exact and minds case; "paused", "completed" and the empty string are all not
// terminal.
TEST(OperatorTest, TerminalStatuses) {
  for (const char* status : {"succeeded", "failed", "cancelled"})
    EXPECT_TRUE(is_terminal_status(status));
  for (const char* status : {"Succeeded", "queued", "running", "paused", "completed", ""})
    EXPECT_FALSE(is_terminal_status(status)) << status;
}

}  // namespace
}  // namespace tavro_gepa_service
