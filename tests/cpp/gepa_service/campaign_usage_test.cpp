/*
 * Checks the usage document built for one campaign from the run requests in a workspace database.
 * A test describes its requests as `Row` values, `add` submits them through the real queue and
 * then overwrites the stored columns, and `usage` reads the same database file back by campaign.
 * Both helpers meet only in `service.sqlite` under the test's temporary directory, so the rows
 * must be added before the document is asked for.
 */
#include "tavro_gepa_service/read_api/campaign_usage.hpp"

#include <gtest/gtest.h>

#include "tavro_optimizer_platform/config/config.hpp"
#include "tavro_optimizer_platform/workspace/run_requests.hpp"
#include "test_support.hpp"

namespace tavro_gepa_service {
namespace {

namespace tp = tavro_optimizer_platform;
using tp::workspace::RunRequestQueue;
using tp::workspace::WorkspaceStore;

// An empty optional is stored as SQL NULL. The two JSON columns are held as raw text, so a row can
// also carry text that does not parse.
struct Row {
  std::string run_id;
  std::string campaign;
  std::string status;
  std::optional<double> cost;
  std::optional<std::string> usage_json;
  std::optional<std::string> result_json;
};

class CampaignUsageTest : public tp::test_support::TempDirTest {
 protected:
  // Rows in submission order; returns their request ids.
  std::vector<std::string> add(std::span<const Row> rows) {
    std::vector<std::string> ids;
    auto store = WorkspaceStore::open(dir_ / "service.sqlite");
    EXPECT_TRUE(store);
    RunRequestQueue queue(*store);
    // Makes the submission times distinct and increasing, so the order of the rows does not hang
    // on how fast the loop runs.
    int order = 0;
    for (const Row& row : rows) {
      tp::TavroOptimizerConfig config = tp::TavroOptimizerConfig::defaults();
      config.run.run_id = row.run_id;
      config.run.output_dir = dir_ / "runs";
      auto submitted = queue.submit_run_config_with_identity(
          config, "c.toml", 0, false, std::nullopt, std::nullopt, std::nullopt);
      EXPECT_TRUE(submitted);
      ids.push_back(submitted->request.request_id);
      // Submitting alone leaves a request that has not run, so the outcome is written straight
      // into its row. The parameters are numbered, which lets the request id be ?1 although it
      // stands last in the statement.
      auto update = store->connection().prepare(
          "UPDATE run_requests SET campaign_id = ?2, status = ?3, cost_usd = ?4, usage_json = ?5, "
          "result_json = ?6, submitted_at = datetime('2026-01-01', ?7) WHERE request_id = ?1");
      EXPECT_TRUE(update);
      EXPECT_TRUE(update->bind(1, ids.back()));
      EXPECT_TRUE(update->bind(2, row.campaign));
      EXPECT_TRUE(update->bind(3, row.status));
      EXPECT_TRUE(row.cost ? update->bind(4, *row.cost) : update->bind_null(4));
      EXPECT_TRUE(row.usage_json ? update->bind(5, *row.usage_json) : update->bind_null(5));
      EXPECT_TRUE(row.result_json ? update->bind(6, *row.result_json) : update->bind_null(6));
      // The counter is raised before use: the first row gets "+1 seconds" and is stored as
      // 2026-01-01 00:00:01, the second a second later.
      EXPECT_TRUE(update->bind(7, "+" + std::to_string(++order) + " seconds"));
      EXPECT_TRUE(update->run());
    }
    return ids;
  }

  tp::Json usage(std::string_view campaign) {
    auto body = campaign_usage_document(dir_ / "service.sqlite", campaign);
    EXPECT_TRUE(body) << body.error().to_string();
    // After a failed read the test is already marked failed; a null document lets it go on without
    // dereferencing an error.
    return body ? *body : tp::Json();
  }
};

// Only the ended runs of the campaign count: `a` and `c` give 1.25 + 0.5 = 1.75. The running `b`
// is left out with its cost of 9.0, as are the queued `e` and `d` of another campaign. Usage text
// that does not parse becomes null and does not fail the document.
TEST_F(CampaignUsageTest, Golden) {
  const Row rows[] = {
      {"a", "camp", "completed", 1.25, R"({"total_tokens": 10})", R"({"ok": true})"},
      {"b", "camp", "running", 9.0, std::nullopt, std::nullopt},
      {"c", "camp", "failed", 0.5, "not json", std::nullopt},
      {"d", "other", "completed", 3.0, std::nullopt, std::nullopt},
      {"e", "camp", "queued", std::nullopt, std::nullopt, std::nullopt},
  };
  const auto ids = add(rows);
  const tp::Json expected = {{"campaign_id", "camp"},
                             {"cancelled_run_count", 0},
                             {"cost_usd", 1.75},
                             {"failed_run_count", 1},
                             {"runs",
                              {{{"cost_usd", 1.25},
                                {"request_id", ids[0]},
                                {"result", {{"ok", true}}},
                                {"run_id", "a"},
                                {"status", "completed"},
                                {"usage", {{"total_tokens", 10}}}},
                               {{"cost_usd", 0.5},
                                {"request_id", ids[2]},
                                {"result", nullptr},
                                {"run_id", "c"},
                                {"status", "failed"},
                                {"usage", nullptr}}}},
                             {"terminal_run_count", 2}};
  EXPECT_EQ(usage("camp"), expected);
}

TEST_F(CampaignUsageTest, TotalCostNeedsEveryCost) {
  const Row rows[] = {
      {"a", "uncosted", "completed", 1.0, std::nullopt, std::nullopt},
      {"b", "uncosted", "cancelled", std::nullopt, std::nullopt, std::nullopt},
      {"c", "negative", "completed", -1.0, std::nullopt, std::nullopt},
  };
  add(rows);
  const tp::Json uncosted = usage("uncosted");
  EXPECT_EQ(uncosted["cost_usd"], nullptr);
  EXPECT_EQ(uncosted["cancelled_run_count"], 1);
  EXPECT_EQ(uncosted["terminal_run_count"], 2);
  EXPECT_EQ(usage("negative")["cost_usd"], nullptr);
  // A campaign without rows is an empty document, not an error: zero runs and an empty array, but
  // a null cost, not 0.
  const tp::Json unknown = usage("nobody's");
  EXPECT_EQ(unknown["terminal_run_count"], 0);
  EXPECT_EQ(unknown["cost_usd"], nullptr);
  EXPECT_EQ(unknown["runs"], tp::Json::array());
}

}  // namespace
}  // namespace tavro_gepa_service
