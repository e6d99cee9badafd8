// The public Run object, rebuilt on every read from the run request row, its stored
// configuration and, when it can be read, the run's own workspace (cursor, workspace totals,
// timings, limits). Reads never create, migrate or write a run workspace: one that is missing,
// or that cannot be opened read-only, or whose records cannot be read, leaves the workspace
// part of the object at its empty values instead of failing the read.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_gepa/run/limit_update.hpp"
#include "tavro_gepa_service/http/http_response.hpp"
#include "tavro_gepa_service/runs/service_cursors.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/ledger/runtime_records.hpp"
#include "tavro_optimizer_platform/limits/limit_engine.hpp"
#include "tavro_optimizer_platform/workspace/run_requests.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"

namespace tavro_gepa_service {

struct RequestContext;

// The run's workspace opened read-only; none when its file does not exist.
tavro_optimizer_platform::Result<std::optional<tavro_optimizer_platform::workspace::WorkspaceStore>>
open_run_workspace_read_only(
    const tavro_optimizer_platform::workspace::WorkspaceRunRequestStatus& request);

// The proposer and rollout lane totals and latest finishes of the run's timing records.
tavro_optimizer_platform::Json timing_summary_from_records(
    std::span<const tavro_optimizer_platform::runtime_records::RunPhaseTimingRecord> records);

// The snapshot's JSON form (schema_version, run_id, generated_at, nearest_limit, limits, events).
tavro_optimizer_platform::Json limit_snapshot_json(
    const tavro_optimizer_platform::LimitSnapshot& snapshot);

// One event of a snapshot in the same form.
tavro_optimizer_platform::Json limit_event_json(
    const tavro_optimizer_platform::LimitProgressEvent& event);

// The twenty-key Run object. Fails only on the service database (the stored configuration).
tavro_optimizer_platform::Result<tavro_optimizer_platform::Json> project_run(
    tavro_optimizer_platform::workspace::WorkspaceStore& store,
    const tavro_optimizer_platform::workspace::WorkspaceRunRequestStatus& request);

class ReadStores;
// The same object, reading the run's workspace through `stores` when given (the same answer,
// without an open per read and without reading again what no commit changed).
tavro_optimizer_platform::Result<tavro_optimizer_platform::Json> project_run_from(
    ReadStores* stores, tavro_optimizer_platform::workspace::WorkspaceStore& store,
    const tavro_optimizer_platform::workspace::WorkspaceRunRequestStatus& request);

// The same object for an answer, with the events of its limit snapshot as text: most of them
// come from stored records, so their text is made once per commit of the workspace, not at
// every read. `run`'s "limits" → "events" holds one null per event, written as its text.
// An answer may be moved (into a page's vector) but never copied: its views point into what
// `kept` and `fresh` hold, and both stay where they are when the answer moves.
struct RunAnswer {
  RunAnswer() = default;
  RunAnswer(RunAnswer&&) noexcept = default;
  RunAnswer& operator=(RunAnswer&&) noexcept = default;
  RunAnswer(const RunAnswer&) = delete;
  RunAnswer& operator=(const RunAnswer&) = delete;

  tavro_optimizer_platform::Json run;
  std::vector<std::string_view> event_texts;
  // What the texts are held in: the workspace's kept value and the texts of this read, each
  // behind a pointer of its own so that moving the answer moves no text.
  std::shared_ptr<const void> kept;
  std::unique_ptr<std::deque<std::string>> fresh = std::make_unique<std::deque<std::string>>();

  // The texts for the events of `placed`, this answer's object where it was placed in the
  // answer's tree.
  void add_texts(const tavro_optimizer_platform::Json& placed,
                 std::vector<tavro_optimizer_platform::PrettyText>& texts) const;
};
tavro_optimizer_platform::Result<RunAnswer> project_run_answer(
    ReadStores& stores, tavro_optimizer_platform::workspace::WorkspaceStore& store,
    const tavro_optimizer_platform::workspace::WorkspaceRunRequestStatus& request);

// The limit snapshot's text for an answer: `snapshot`'s JSON form written pretty, each event
// taken from `kept_texts` when it equals the event at the same place in `kept_events`.
std::string limit_snapshot_text(const tavro_optimizer_platform::LimitSnapshot& snapshot,
                                std::span<const tavro_optimizer_platform::LimitProgressEvent> kept_events,
                                std::span<const std::string> kept_texts);

// The events of a run's stored limit records and their texts, kept while nothing is committed
// to its workspace.
struct KeptLimitEvents {
  tavro_optimizer_platform::LimitEventBase base;
  std::vector<std::string> texts;
};
KeptLimitEvents kept_limit_events(const tavro_gepa::GepaRunLimitRecords& records,
                                  const tavro_optimizer_platform::TavroOptimizerConfig& config);

// The limit snapshot of `records` at the environment's moment for an answer: its JSON form with
// one null per event, and each event's text appended to `texts` (held by `kept` and `fresh`).
// Only the moment's observations are projected when they sort after every stored one; else
// the whole snapshot, its events matched against the kept ones.
tavro_optimizer_platform::Json limits_with_event_slots(
    const KeptLimitEvents& kept, const tavro_gepa::GepaRunLimitRecords& records,
    const tavro_optimizer_platform::TavroOptimizerConfig& config,
    std::optional<tavro_gepa::GepaCursorCounters> counters, std::vector<std::string_view>& texts,
    std::deque<std::string>& fresh,
    const tavro_optimizer_platform::Env& env = tavro_optimizer_platform::Env::process());

// The newest request of `run_id`, none when there is none (expired leases recovered first).
tavro_optimizer_platform::Result<
    std::optional<tavro_optimizer_platform::workspace::WorkspaceRunRequestStatus>>
find_run_request(tavro_optimizer_platform::workspace::WorkspaceStore& store,
                 std::string_view run_id);

struct RequestContext;

// Answers a route about the run named first in the path: opens the service database (or takes a
// kept connection of the runtime's read stores), finds the
// run's newest request (the 404 envelope without one) and hands both to `answer`; a failure on
// the way is answered through the error envelope.
HttpResponse with_run_request(
    const RequestContext& context,
    const std::function<HttpResponse(
        tavro_optimizer_platform::workspace::WorkspaceStore&,
        const tavro_optimizer_platform::workspace::WorkspaceRunRequestStatus&)>& answer);

}  // namespace tavro_gepa_service
