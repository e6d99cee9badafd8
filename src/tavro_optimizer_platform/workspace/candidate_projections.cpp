// The candidate registry projection's derived rows: the run's score vectors, Pareto comparisons
// and best-train frontier, refreshed after a call or rebuilt from every stored score.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/ledger/runtime_records.hpp"
#include "tavro_optimizer_platform/workspace/candidate_registry_persistence.hpp"
#include "tavro_optimizer_platform/workspace/candidate_registry_steps.hpp"

namespace tavro_optimizer_platform::workspace {
namespace {

using runtime_records::runtime_record_json;

using registry_projection::ProjectionChanges;
using registry_projection::ScoreGroup;
using registry_projection::link_record;
using registry_projection::optional_text_column;
using registry_projection::write_link;

constexpr char kFrontierCellSql[] =
    "INSERT INTO frontier_cells (run_id, frontier_cell_id, frontier_name, candidate_id, "
    "parent_candidate_id, source, status, split, objective, rank, score, score_vector_json, "
    "metadata_json, cell_json, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
    "?11, ?12, ?13, ?14, datetime('now')) ON CONFLICT(run_id, frontier_cell_id) DO UPDATE SET "
    "frontier_name = excluded.frontier_name, candidate_id = excluded.candidate_id, "
    "parent_candidate_id = excluded.parent_candidate_id, source = excluded.source, status = "
    "excluded.status, split = excluded.split, objective = excluded.objective, rank = "
    "excluded.rank, score = excluded.score, score_vector_json = excluded.score_vector_json, "
    "metadata_json = excluded.metadata_json, cell_json = excluded.cell_json, updated_at = "
    "datetime('now') WHERE frontier_cells.cell_json IS NOT excluded.cell_json";

constexpr char kAnyVectorSql[] = "SELECT 1 FROM score_vectors WHERE run_id = ?1 LIMIT 1";
constexpr char kAnyScoreSql[] = "SELECT 1 FROM scores WHERE run_id = ?1 LIMIT 1";
constexpr char kLatestObjectiveSetSql[] =
    "SELECT objective_set_json FROM objective_sets WHERE run_id = ?1 "
    "ORDER BY updated_at DESC, objective_set_id DESC LIMIT 1";
constexpr char kStoredScoresSql[] =
    "SELECT score_id, candidate_id, score_json FROM scores WHERE run_id = ?1 "
    "ORDER BY candidate_id, split, evaluation_stage, example_id, objective, score_id";
constexpr char kBestTrainVectorsSql[] =
    "SELECT c.candidate_id, c.parent_id, c.source, sv.selection_score, sv.selection_objective, "
    "sv.score_vector_json FROM score_vectors AS sv JOIN candidates AS c "
    "ON c.run_id = sv.run_id AND c.candidate_id = sv.candidate_id "
    "WHERE sv.run_id = ?1 AND sv.split = 'train' "
    "AND sv.evaluation_stage IN ('seed_full_train', 'candidate_full_train') "
    "AND sv.selection_score IS NOT NULL AND sv.selection_score = ("
    "SELECT MAX(selection_score) FROM score_vectors WHERE run_id = ?1 AND split = 'train' "
    "AND evaluation_stage IN ('seed_full_train', 'candidate_full_train') "
    "AND selection_score IS NOT NULL) "
    "ORDER BY c.candidate_id";

// The added index of the workspace store's invariant 15: one candidate's scores without a pass
// over every score of the run. Run by each call that reads them, as a write that made it may
// have been rolled back since.
constexpr char kScoresByCandidateIndexSql[] =
    "CREATE INDEX IF NOT EXISTS idx_scores_run_candidate ON scores (run_id, candidate_id)";
constexpr char kCandidateScoresSql[] =
    "SELECT score_id, candidate_id, score_json, split, evaluation_stage FROM scores WHERE run_id = "
    "?1 AND candidate_id = ?2 ORDER BY split, evaluation_stage, example_id, objective, score_id";
constexpr char kStaleVectorSetSql[] =
    "SELECT 1 FROM score_vectors WHERE run_id = ?1 AND (objective_set_id <> ?2 OR "
    "objective_set_hash <> ?3) LIMIT 1";
constexpr char kObjectiveSetIdsSql[] =
    "SELECT objective_set_id FROM objective_sets WHERE run_id = ?1 LIMIT 2";
// Two seeks in the index over the vectors' set hashes, reading no vector.
constexpr char kVectorHashBelowSql[] =
    "SELECT 1 FROM score_vectors WHERE run_id = ?1 AND objective_set_hash < ?2 LIMIT 1";
constexpr char kVectorHashAboveSql[] =
    "SELECT 1 FROM score_vectors WHERE run_id = ?1 AND objective_set_hash > ?2 LIMIT 1";
constexpr char kCandidateVectorIdsSql[] =
    "SELECT score_vector_id, split = 'train' AND evaluation_stage IN ('seed_full_train', "
    "'candidate_full_train') AND selection_score IS NOT NULL, split, evaluation_stage FROM "
    "score_vectors WHERE run_id = ?1 AND candidate_id = ?2";
constexpr char kEligibleVectorsSql[] =
    "SELECT candidate_id, score_vector_id, selection_score, objective_values_json "
    "FROM score_vectors WHERE run_id = ?1 AND split = 'train' "
    "AND evaluation_stage IN ('seed_full_train', 'candidate_full_train') "
    "AND selection_score IS NOT NULL ORDER BY candidate_id, split, evaluation_stage";
constexpr char kCandidateEligibleVectorsSql[] =
    "SELECT selection_score, selection_objective, score_vector_json FROM score_vectors WHERE "
    "run_id = ?1 AND candidate_id = ?2 AND "
    "split = 'train' AND evaluation_stage IN ('seed_full_train', 'candidate_full_train') "
    "AND selection_score IS NOT NULL ORDER BY split, evaluation_stage";
constexpr char kDeleteVectorSql[] =
    "DELETE FROM score_vectors WHERE run_id = ?1 AND score_vector_id = ?2";
constexpr char kDeleteVectorLinkSql[] =
    "DELETE FROM plan_links WHERE run_id = ?1 AND relation = 'score_vector' AND target_id = ?2";
constexpr char kDeleteCandidateComparisonsSql[] =
    "DELETE FROM pareto_comparisons WHERE run_id = ?1 AND (challenger_candidate_id = ?2 OR "
    "incumbent_candidate_id = ?2)";
constexpr char kDeleteComparisonsSql[] = "DELETE FROM pareto_comparisons WHERE run_id = ?1";
constexpr char kDeleteVectorsSql[] = "DELETE FROM score_vectors WHERE run_id = ?1";
constexpr char kDeleteVectorLinksSql[] =
    "DELETE FROM plan_links WHERE run_id = ?1 AND relation = 'score_vector'";
constexpr char kFrontierCellTextsSql[] =
    "SELECT frontier_cell_id, cell_json FROM frontier_cells WHERE run_id = ?1 AND "
    "frontier_name = 'train_reward_best'";
constexpr char kFrontierLinkTextsSql[] =
    "SELECT plan_link_id, link_json FROM plan_links WHERE run_id = ?1 AND "
    "relation = 'frontier_membership'";
constexpr char kDeleteFrontierCellSql[] =
    "DELETE FROM frontier_cells WHERE run_id = ?1 AND frontier_cell_id = ?2";
constexpr char kDeleteLinkSql[] = "DELETE FROM plan_links WHERE run_id = ?1 AND plan_link_id = ?2";
constexpr char kStoredCellsSql[] =
    "SELECT frontier_cell_id, rank, candidate_id, parent_candidate_id, source, score, objective, "
    "score_vector_json FROM frontier_cells WHERE run_id = ?1 AND "
    "frontier_name = 'train_reward_best'";
constexpr char kCandidateLineageSql[] =
    "SELECT parent_id, source FROM candidates WHERE run_id = ?1 AND candidate_id = ?2";

const JsonObject& score_vector_metadata() {
  static const JsonObject metadata{{"source", "workspace.scores"},
                                   {"projection", "score_vectors_from_scores"}};
  return metadata;
}

// The metadata of every comparison row, as its canonical text.
std::string comparison_metadata_text() {
  std::string text;
  write_canonical(JsonObject{{"source", "workspace.score_vectors"},
                             {"projection", "pareto_comparisons_from_score_vectors"}},
                  text);
  return text;
}

// The comparison rows of one call, each pair's written from its two vectors without a tree:
// the record's strings and the dominance's text keep their storage from pair to pair, and the
// metadata, the same in every row, is written once. Rows wait to be written several a
// statement; `flush` writes those waiting, before any other statement that could move the
// rowids they take.
class ComparisonRows {
 public:
  ComparisonRows(WorkspaceTransaction& tx, std::string_view run_id, const ObjectiveSetRecord& set)
      : tx_(tx), run_id_(run_id), set_(set), metadata_(comparison_metadata_text()) {}

  Result<void> write(const ScoreVectorRecord& challenger, const ScoreVectorRecord& incumbent) {
    if (waiting_ == rows_.size()) rows_.emplace_back();
    ComparisonRowTexts& row = rows_[waiting_++];
    ParetoComparisonRecord::write_from_vectors(set_, set_.frontier_type, "train", "full_train",
                                               challenger, incumbent, row.record, row.dominance);
    if (waiting_ == kWaitingRows) return flush();
    return {};
  }

  Result<void> flush() {
    const std::size_t waiting = waiting_;
    waiting_ = 0;
    return upsert_pareto_comparisons_tx(
        tx_, run_id_, std::span<const ComparisonRowTexts>(rows_).first(waiting), metadata_);
  }

 private:
  static constexpr std::size_t kWaitingRows = 64;

  WorkspaceTransaction& tx_;
  std::string_view run_id_;
  const ObjectiveSetRecord& set_;
  const std::string metadata_;
  // The rows' storage, kept from row to row; the first `waiting_` wait to be written.
  std::vector<ComparisonRowTexts> rows_;
  std::size_t waiting_ = 0;
};

bool is_full_train_stage(std::string_view stage) {
  return stage == "seed_full_train" || stage == "candidate_full_train";
}

Result<void> run_for_run(WorkspaceTransaction& tx, FixedSql sql, std::string_view run_id) {
  SqliteStatement* s = TAVRO_TRY(tx.statement(sql));
  return RowBinder(*s).text(run_id).run();
}

// `vector_text` is the canonical text of the cell's score vector and `text` the cell's own,
// which hold it: the vector's stored text goes in unparsed.
Result<void> upsert_frontier_cell(WorkspaceTransaction& tx, std::string_view run_id,
                                  const FrontierCellRecord& r, std::string_view vector_text,
                                  std::string_view text) {
  SqliteStatement* s = TAVRO_TRY(tx.statement(kFrontierCellSql));
  return RowBinder(*s)
      .text(run_id)
      .text(r.frontier_cell_id)
      .text(r.frontier_name)
      .text(r.candidate_id)
      .opt_text(r.parent_candidate_id)
      .text(r.source)
      .text(r.status)
      .text(r.split)
      .text(r.objective)
      .count(r.rank)
      .real(r.score)
      .text(vector_text)
      .json(r.metadata)
      .text(text)
      .run();
}

Result<std::optional<ObjectiveSetRecord>> latest_objective_set(WorkspaceTransaction& tx,
                                                               std::string_view run_id) {
  SqliteStatement* s = TAVRO_TRY(tx.statement(kLatestObjectiveSetSql));
  TAVRO_TRY_VOID(s->bind(1, run_id));
  if (!TAVRO_TRY(s->step())) return std::optional<ObjectiveSetRecord>();
  auto set = TAVRO_TRY(record::from_json_text<ObjectiveSetRecord>(TAVRO_TRY(s->column_text(0))));
  TAVRO_TRY_VOID(s->reset());
  return std::optional<ObjectiveSetRecord>(std::move(set));
}

using ScoreGroupKey = std::tuple<std::string, std::string, std::string>;

// Every stored score of the run grouped by (candidate, split, stage), byte order of the key,
// query order inside a group. A row that does not read fails naming the row and its candidate.
Result<std::map<ScoreGroupKey, std::vector<ScoreRecord>>> stored_score_groups(
    WorkspaceTransaction& tx, std::string_view run_id) {
  std::map<ScoreGroupKey, std::vector<ScoreRecord>> groups;
  SqliteStatement* s = TAVRO_TRY(tx.statement(kStoredScoresSql));
  TAVRO_TRY_VOID(s->bind(1, run_id));
  while (TAVRO_TRY(s->step())) {
    auto score = record::from_json_text<ScoreRecord>(TAVRO_TRY(s->column_text(2)));
    if (!score) {
      const std::string cause =
          score.error().source().value_or(score.error().to_string());
      return fail(OptimizerError::json(JsonError(
          fmt::format("stored score {} of candidate {} in run {} does not read as a score: {}",
                      quoted_value(TAVRO_TRY(s->column_text(0))),
                      quoted_value(TAVRO_TRY(s->column_text(1))), quoted_value(run_id),
                      cause))));
    }
    ScoreGroupKey key{score->candidate_id, score->split, score->evaluation_stage};
    groups[std::move(key)].push_back(std::move(*score));
  }
  return groups;
}

Result<std::vector<ScoreVectorRecord>> rebuild_score_vectors(WorkspaceTransaction& tx,
                                                             std::string_view run_id,
                                                             const ObjectiveSetRecord& set) {
  const auto groups = TAVRO_TRY(stored_score_groups(tx, run_id));
  std::vector<ScoreVectorRecord> vectors;
  vectors.reserve(groups.size());
  for (const auto& [key, scores] : groups) {
    const auto& [candidate_id, split, stage] = key;
    auto vector = ScoreVectorRecord::from_scores(set, candidate_id, split, stage, scores,
                                                 score_vector_metadata());
    TAVRO_TRY_VOID(upsert_score_vector_tx(tx, run_id, vector));
    TAVRO_TRY_VOID(write_link(tx, run_id, "candidate", vector.candidate_id, "score_vector",
                              vector.score_vector_id, "score_vector"));
    vectors.push_back(std::move(vector));
  }
  return vectors;
}

Result<void> rebuild_pareto_comparisons(WorkspaceTransaction& tx, std::string_view run_id,
                                        const ObjectiveSetRecord& set,
                                        const std::vector<ScoreVectorRecord>& vectors) {
  std::vector<const ScoreVectorRecord*> eligible;
  for (const auto& v : vectors)
    if (v.split == "train" && is_full_train_stage(v.evaluation_stage) && v.selection_score)
      eligible.push_back(&v);
  ComparisonRows rows(tx, run_id, set);
  for (const ScoreVectorRecord* challenger : eligible) {
    for (const ScoreVectorRecord* incumbent : eligible) {
      if (challenger->candidate_id == incumbent->candidate_id) continue;
      TAVRO_TRY_VOID(rows.write(*challenger, *incumbent));
    }
  }
  return rows.flush();
}

// One row of the best-train query: a candidate whose train full-train vector holds the run's
// highest selection score, and that vector's stored text, which its cell holds as it is.
struct FrontierCandidate {
  std::string candidate_id;
  std::optional<std::string> parent_id;
  std::string source;
  double selection_score = 0.0;
  std::string selection_objective;
  std::string score_vector_text;
};

Result<std::vector<FrontierCandidate>> best_train_candidates(WorkspaceTransaction& tx,
                                                             std::string_view run_id) {
  std::vector<FrontierCandidate> out;
  SqliteStatement* s = TAVRO_TRY(tx.statement(kBestTrainVectorsSql));
  TAVRO_TRY_VOID(s->bind(1, run_id));
  while (TAVRO_TRY(s->step())) {
    FrontierCandidate c;
    c.candidate_id = TAVRO_TRY(s->column_text(0));
    c.parent_id = TAVRO_TRY(optional_text_column(*s, 1));
    c.source = TAVRO_TRY(s->column_text(2));
    c.selection_score = TAVRO_TRY(s->column_double(3));
    c.selection_objective = TAVRO_TRY(s->column_text(4));
    c.score_vector_text = TAVRO_TRY(s->column_text(5));
    out.push_back(std::move(c));
  }
  return out;
}

// The record texts of the run's rows that `sql` selects (the id, then the text; the run bound
// as ?1), by id.
Result<std::map<std::string, std::string, std::less<>>> stored_texts(WorkspaceTransaction& tx,
                                                                     FixedSql sql,
                                                                     std::string_view run_id) {
  std::map<std::string, std::string, std::less<>> out;
  SqliteStatement* s = TAVRO_TRY(tx.statement(sql));
  TAVRO_TRY_VOID(s->bind(1, run_id));
  while (TAVRO_TRY(s->step()))
    out.emplace(TAVRO_TRY(s->column_text(0)), TAVRO_TRY(s->column_text(1)));
  return out;
}

// A candidate's best-train cell at `rank`, and the cell's text, which holds the vector's stored
// text as it is.
std::pair<FrontierCellRecord, std::string> train_frontier_cell(const FrontierCandidate& c,
                                                               std::uint64_t rank) {
  auto cell = FrontierCellRecord::from_input({.parent_candidate_id = c.parent_id,
                                              .score_vector = {},
                                              .frontier_name =
                                                  std::string(kTrainRewardBestFrontier),
                                              .candidate_id = c.candidate_id,
                                              .source = c.source,
                                              .status = "active",
                                              .split = "train",
                                              .objective = c.selection_objective,
                                              .rank = rank,
                                              .score = c.selection_score});
  std::string text = record::canonical_text_with(cell, {{"score_vector", c.score_vector_text}});
  return {std::move(cell), std::move(text)};
}

PlanLinkRecord membership_link(std::string_view candidate_id, std::string_view cell_id) {
  return link_record("candidate", candidate_id, "frontier_cell", cell_id, "frontier_membership");
}

Result<void> delete_cells_and_links(WorkspaceTransaction& tx, std::string_view run_id,
                                    const std::set<std::string, std::less<>>& cells,
                                    const std::set<std::string, std::less<>>& links) {
  for (const std::string& id : cells) {
    SqliteStatement* s = TAVRO_TRY(tx.statement(kDeleteFrontierCellSql));
    TAVRO_TRY_VOID(RowBinder(*s).text(run_id).text(id).run());
  }
  for (const std::string& id : links) {
    SqliteStatement* s = TAVRO_TRY(tx.statement(kDeleteLinkSql));
    TAVRO_TRY_VOID(RowBinder(*s).text(run_id).text(id).run());
  }
  return {};
}

// The best-train cells and their membership links as a rebuild from nothing leaves them: a cell
// or link whose stored text is the one it gets is not written again (most of them: a new
// candidate moves the ranks after its own), and those that went are deleted. A vector is stored
// as the canonical text of its record, so its cell takes that text without parsing it.
Result<void> rebuild_train_frontier(WorkspaceTransaction& tx, std::string_view run_id) {
  auto stale_cells = TAVRO_TRY(stored_texts(tx, kFrontierCellTextsSql, run_id));
  auto stale_links = TAVRO_TRY(stored_texts(tx, kFrontierLinkTextsSql, run_id));
  const auto best = TAVRO_TRY(best_train_candidates(tx, run_id));
  std::uint64_t rank = 0;
  for (const FrontierCandidate& c : best) {
    const auto [cell, text] = train_frontier_cell(c, ++rank);
    // A candidate with two vectors at the best score has two cells of one id; the later one
    // stays, as it does when every cell is written.
    if (const auto stored = stale_cells.find(cell.frontier_cell_id); stored != stale_cells.end()) {
      const bool same = stored->second == text;
      stale_cells.erase(stored);
      if (!same)
        TAVRO_TRY_VOID(upsert_frontier_cell(tx, run_id, cell, c.score_vector_text, text));
    } else {
      TAVRO_TRY_VOID(upsert_frontier_cell(tx, run_id, cell, c.score_vector_text, text));
    }
    const PlanLinkRecord link = membership_link(cell.candidate_id, cell.frontier_cell_id);
    const auto stored = stale_links.find(link.plan_link_id);
    if (stored == stale_links.end() || stored->second != runtime_record_json(link))
      TAVRO_TRY_VOID(upsert_plan_link_tx(tx, run_id, link));
    if (stored != stale_links.end()) stale_links.erase(stored);
  }
  std::set<std::string, std::less<>> cells;
  std::set<std::string, std::less<>> links;
  for (const auto& [id, text] : stale_cells) cells.insert(id);
  for (const auto& [id, text] : stale_links) links.insert(id);
  return delete_cells_and_links(tx, run_id, cells, links);
}

// One of a candidate's compared vectors (train, full train, with a selection score) as the
// best-train frontier reads it.
struct ComparedVector {
  double score = 0.0;
  std::string objective;
  std::string text;
  // The text is the vector's record, which holds its score and objective.
  bool operator==(const ComparedVector& other) const { return text == other.text; }
};

// A stored best-train cell, with what its candidate's cell at another rank is made from.
struct StoredCell {
  std::string cell_id;
  std::uint64_t rank = 0;
  FrontierCandidate candidate;
};

Result<std::vector<StoredCell>> stored_train_cells(WorkspaceTransaction& tx,
                                                   std::string_view run_id) {
  std::vector<StoredCell> out;
  SqliteStatement* s = TAVRO_TRY(tx.statement(kStoredCellsSql));
  TAVRO_TRY_VOID(s->bind(1, run_id));
  while (TAVRO_TRY(s->step())) {
    StoredCell cell;
    cell.cell_id = TAVRO_TRY(s->column_text(0));
    const std::int64_t rank = TAVRO_TRY(s->column_int64(1));
    cell.rank = rank > 0 ? static_cast<std::uint64_t>(rank) : 0;
    cell.candidate.candidate_id = TAVRO_TRY(s->column_text(2));
    cell.candidate.parent_id = TAVRO_TRY(optional_text_column(*s, 3));
    cell.candidate.source = TAVRO_TRY(s->column_text(4));
    cell.candidate.selection_score = TAVRO_TRY(s->column_double(5));
    cell.candidate.selection_objective = TAVRO_TRY(s->column_text(6));
    cell.candidate.score_vector_text = TAVRO_TRY(s->column_text(7));
    out.push_back(std::move(cell));
  }
  std::sort(out.begin(), out.end(),
            [](const StoredCell& a, const StoredCell& b) { return a.rank < b.rank; });
  return out;
}

// The best-train frontier after a call that changed the compared vectors of the candidates
// `changed` names (each one's vectors as they are now) and no candidate's lineage, placed from
// the stored cells instead of the query over every vector of the run. It applies when the
// stored cells are what a rebuild leaves with one vector at the best score each (ranks 1..n
// in candidate order, one score). When no changed vector is above that score, the best stays
// if a cell of an unchanged candidate or a changed vector at it is left, and the members are the
// unchanged candidates' cells and each changed candidate's vector at it. When one is above it,
// the highest changed score is the run's best (an unchanged candidate's vectors are at most the
// stored best), and the members are the changed candidates' vectors at that score alone. Either
// way the cells written, the links and the deletions are those of a rebuild, in its order.
// False, writing nothing, when it does not apply (a candidate with two vectors at the best).
Result<bool> place_train_frontier(
    WorkspaceTransaction& tx, std::string_view run_id,
    const std::map<std::string, std::vector<ComparedVector>, std::less<>>& changed) {
  const std::vector<StoredCell> stored = TAVRO_TRY(stored_train_cells(tx, run_id));
  if (stored.empty()) return false;
  const double stored_best = stored.front().candidate.selection_score;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const FrontierCandidate& c = stored[i].candidate;
    if (stored[i].rank != i + 1 || std::isless(c.selection_score, stored_best) ||
        std::isgreater(c.selection_score, stored_best) ||
        (i > 0 && !(stored[i - 1].candidate.candidate_id < c.candidate_id)))
      return false;
  }
  double best = stored_best;
  for (const auto& [candidate_id, vectors] : changed)
    for (const ComparedVector& v : vectors)
      if (std::isgreater(v.score, best)) best = v.score;
  const bool raised = std::isgreater(best, stored_best);
  // By candidate id in byte order, the best query's order.
  struct Member {
    const StoredCell* stored = nullptr;
    FrontierCandidate joined;
  };
  std::map<std::string, Member, std::less<>> members;
  bool best_held = false;
  for (const StoredCell& cell : stored) {
    if (raised || changed.contains(cell.candidate.candidate_id)) continue;
    members.emplace(cell.candidate.candidate_id, Member{.stored = &cell, .joined = {}});
    best_held = true;
  }
  for (const auto& [candidate_id, vectors] : changed) {
    const ComparedVector* at_best = nullptr;
    for (const ComparedVector& v : vectors) {
      if (std::isless(v.score, best)) continue;
      if (at_best) return false;
      at_best = &v;
    }
    if (!at_best) continue;
    SqliteStatement* s = TAVRO_TRY(tx.statement(kCandidateLineageSql));
    TAVRO_TRY_VOID(s->bind(1, run_id));
    TAVRO_TRY_VOID(s->bind(2, candidate_id));
    if (!TAVRO_TRY(s->step())) {
      TAVRO_TRY_VOID(s->reset());
      return false;
    }
    FrontierCandidate c;
    c.candidate_id = candidate_id;
    c.parent_id = TAVRO_TRY(optional_text_column(*s, 0));
    c.source = TAVRO_TRY(s->column_text(1));
    c.selection_score = at_best->score;
    c.selection_objective = at_best->objective;
    c.score_vector_text = at_best->text;
    TAVRO_TRY_VOID(s->reset());
    members.emplace(candidate_id, Member{.stored = nullptr, .joined = std::move(c)});
    best_held = true;
  }
  if (!best_held) return false;
  std::set<std::string, std::less<>> placed;
  std::uint64_t rank = 0;
  for (const auto& [candidate_id, member] : members) {
    ++rank;
    if (member.stored) {
      placed.insert(member.stored->cell_id);
      // Its link is the one stored: a link names the cell, not its rank.
      if (member.stored->rank == rank) continue;
      const auto [cell, text] = train_frontier_cell(member.stored->candidate, rank);
      TAVRO_TRY_VOID(upsert_frontier_cell(tx, run_id, cell,
                                          member.stored->candidate.score_vector_text, text));
      continue;
    }
    // A stored row of the same text is left as it is by the upsert, as a rebuild leaves it.
    const auto [cell, text] = train_frontier_cell(member.joined, rank);
    placed.insert(cell.frontier_cell_id);
    TAVRO_TRY_VOID(
        upsert_frontier_cell(tx, run_id, cell, member.joined.score_vector_text, text));
    TAVRO_TRY_VOID(
        upsert_plan_link_tx(tx, run_id, membership_link(candidate_id, cell.frontier_cell_id)));
  }
  std::set<std::string, std::less<>> gone_cells;
  std::set<std::string, std::less<>> gone_links;
  for (const StoredCell& cell : stored) {
    if (placed.contains(cell.cell_id)) continue;
    gone_cells.insert(cell.cell_id);
    gone_links.insert(membership_link(cell.candidate.candidate_id, cell.cell_id).plan_link_id);
  }
  TAVRO_TRY_VOID(delete_cells_and_links(tx, run_id, gone_cells, gone_links));
  return true;
}

Result<void> rebuild_projections(WorkspaceTransaction& tx, std::string_view run_id,
                                 const std::optional<ObjectiveSetRecord>& set) {
  TAVRO_TRY_VOID(run_for_run(tx, kDeleteComparisonsSql, run_id));
  TAVRO_TRY_VOID(run_for_run(tx, kDeleteVectorsSql, run_id));
  TAVRO_TRY_VOID(run_for_run(tx, kDeleteVectorLinksSql, run_id));
  if (set) {
    const auto vectors = TAVRO_TRY(rebuild_score_vectors(tx, run_id, *set));
    TAVRO_TRY_VOID(rebuild_pareto_comparisons(tx, run_id, *set, vectors));
  }
  return rebuild_train_frontier(tx, run_id);
}

// Whether the run stores one objective set alone, under `set`'s id.
Result<bool> only_stored_set(WorkspaceTransaction& tx, std::string_view run_id,
                             const ObjectiveSetRecord& set) {
  SqliteStatement* s = TAVRO_TRY(tx.statement(kObjectiveSetIdsSql));
  TAVRO_TRY_VOID(s->bind(1, run_id));
  bool only = false;
  if (TAVRO_TRY(s->step())) {
    only = TAVRO_TRY(s->column_text(0)) == set.objective_set_id && !TAVRO_TRY(s->step());
  }
  TAVRO_TRY_VOID(s->reset());
  return only;
}

Result<bool> any_row_with(WorkspaceTransaction& tx, FixedSql sql, std::string_view run_id,
                          std::string_view value) {
  SqliteStatement* s = TAVRO_TRY(tx.statement(sql));
  TAVRO_TRY_VOID(s->bind(1, run_id));
  TAVRO_TRY_VOID(s->bind(2, value));
  const bool found = TAVRO_TRY(s->step());
  TAVRO_TRY_VOID(s->reset());
  return found;
}

// Whether any stored vector of the run was made under another objective set than `set`. A
// vector names its set's row by a foreign key, so when that row is the run's only set and
// `set`'s, every vector names `set`'s id and only the hash it carries can differ: the index over
// the hashes answers that, where the whole query reads every vector of the run at every call.
Result<bool> vectors_of_other_set(WorkspaceTransaction& tx, std::string_view run_id,
                                  const ObjectiveSetRecord& set) {
  if (TAVRO_TRY(only_stored_set(tx, run_id, set))) {
    return TAVRO_TRY(any_row_with(tx, kVectorHashBelowSql, run_id, set.objective_set_hash)) ||
           TAVRO_TRY(any_row_with(tx, kVectorHashAboveSql, run_id, set.objective_set_hash));
  }
  SqliteStatement* s = TAVRO_TRY(tx.statement(kStaleVectorSetSql));
  TAVRO_TRY_VOID(s->bind(1, run_id));
  TAVRO_TRY_VOID(s->bind(2, set.objective_set_id));
  TAVRO_TRY_VOID(s->bind(3, set.objective_set_hash));
  const bool found = TAVRO_TRY(s->step());
  TAVRO_TRY_VOID(s->reset());
  return found;
}

// A candidate's stored scores of the groups `written`, grouped by (split, stage) in the order the
// whole-run query gives them, and the keys of every group it has scores in. The other groups'
// scores are left unparsed: their vectors were made from them as they are (invariant 4), so a
// call costs what its written groups hold, not the candidate's every score.
struct CandidateScoreGroups {
  std::map<ScoreGroup, std::vector<ScoreRecord>> written;
  std::set<ScoreGroup> present;
};

Result<CandidateScoreGroups> candidate_score_groups(WorkspaceTransaction& tx,
                                                    std::string_view run_id,
                                                    std::string_view candidate_id,
                                                    const std::set<ScoreGroup>& written) {
  CandidateScoreGroups groups;
  SqliteStatement* s = TAVRO_TRY(tx.statement(kCandidateScoresSql));
  TAVRO_TRY_VOID(s->bind(1, run_id));
  TAVRO_TRY_VOID(s->bind(2, candidate_id));
  ScoreGroup row_key;
  while (TAVRO_TRY(s->step())) {
    // The columns are the record's own split and stage (one writer binds both from it).
    const std::string_view split = TAVRO_TRY(s->column_text(3));
    const std::string_view stage = TAVRO_TRY(s->column_text(4));
    if (row_key.first != split || row_key.second != stage || groups.present.empty()) {
      row_key = {std::string(split), std::string(stage)};
      groups.present.insert(row_key);
    }
    if (!written.contains(row_key)) continue;
    auto score = record::from_json_text<ScoreRecord>(TAVRO_TRY(s->column_text(2)));
    if (!score) {
      const std::string cause = score.error().source().value_or(score.error().to_string());
      return fail(OptimizerError::json(JsonError(
          fmt::format("stored score {} of candidate {} in run {} does not read as a score: {}",
                      quoted_value(TAVRO_TRY(s->column_text(0))),
                      quoted_value(TAVRO_TRY(s->column_text(1))), quoted_value(run_id),
                      cause))));
    }
    groups.written[row_key].push_back(std::move(*score));
  }
  return groups;
}

// The ids of a candidate's stored vectors, with their groups, and whether one of them is
// comparable.
struct StoredVectors {
  std::vector<std::pair<std::string, ScoreGroup>> ids;
  bool comparable = false;
};

Result<StoredVectors> candidate_vectors(WorkspaceTransaction& tx, std::string_view run_id,
                                        std::string_view candidate_id) {
  StoredVectors out;
  SqliteStatement* s = TAVRO_TRY(tx.statement(kCandidateVectorIdsSql));
  TAVRO_TRY_VOID(s->bind(1, run_id));
  TAVRO_TRY_VOID(s->bind(2, candidate_id));
  while (TAVRO_TRY(s->step())) {
    out.ids.emplace_back(
        TAVRO_TRY(s->column_text(0)),
        ScoreGroup(TAVRO_TRY(s->column_text(2)), TAVRO_TRY(s->column_text(3))));
    out.comparable = out.comparable || TAVRO_TRY(s->column_int64(1)) != 0;
  }
  return out;
}

// The vector a whole-run rebuild compares for each candidate: its last eligible one in
// (split, stage) order, as the last comparison written for a pair of candidates wins there.
// Only what a comparison reads of a vector is filled in (its candidate, id, selection score and
// objective values), from the columns that hold them: the rest of its record, its example and
// task lists the most of it, is not parsed for each candidate at every comparison.
Result<std::map<std::string, ScoreVectorRecord>> comparable_vectors(WorkspaceTransaction& tx,
                                                                    std::string_view run_id) {
  std::map<std::string, ScoreVectorRecord> out;
  SqliteStatement* s = TAVRO_TRY(tx.statement(kEligibleVectorsSql));
  TAVRO_TRY_VOID(s->bind(1, run_id));
  while (TAVRO_TRY(s->step())) {
    ScoreVectorRecord vector;
    vector.candidate_id = TAVRO_TRY(s->column_text(0));
    vector.score_vector_id = TAVRO_TRY(s->column_text(1));
    vector.selection_score = TAVRO_TRY(s->column_double(2));
    Json values = TAVRO_TRY(parse_json(TAVRO_TRY(s->column_text(3))));
    if (!values.is_object())
      return fail(OptimizerError::json(JsonError(
          fmt::format("stored score vector {} of candidate {} in run {} has objective values "
                      "that are not an object",
                      quoted_value(vector.score_vector_id), quoted_value(vector.candidate_id),
                      quoted_value(run_id)))));
    vector.objective_values = std::move(values.get_ref<JsonObject&>());
    std::string id = vector.candidate_id;
    out.insert_or_assign(std::move(id), std::move(vector));
  }
  return out;
}

// One candidate's comparable vectors in (split, stage) order: the rows of it that the
// best-train frontier reads, the last one being the vector `comparable_vectors` gives.
Result<std::vector<ComparedVector>> compared_vectors(WorkspaceTransaction& tx,
                                                     std::string_view run_id,
                                                     std::string_view candidate_id) {
  std::vector<ComparedVector> out;
  SqliteStatement* s = TAVRO_TRY(tx.statement(kCandidateEligibleVectorsSql));
  TAVRO_TRY_VOID(s->bind(1, run_id));
  TAVRO_TRY_VOID(s->bind(2, candidate_id));
  while (TAVRO_TRY(s->step())) {
    ComparedVector v;
    v.score = TAVRO_TRY(s->column_double(0));
    v.objective = TAVRO_TRY(s->column_text(1));
    v.text = TAVRO_TRY(s->column_text(2));
    out.push_back(std::move(v));
  }
  return out;
}

Result<bool> any_row(WorkspaceTransaction& tx, FixedSql sql, std::string_view run_id) {
  SqliteStatement* s = TAVRO_TRY(tx.statement(sql));
  TAVRO_TRY_VOID(s->bind(1, run_id));
  const bool found = TAVRO_TRY(s->step());
  TAVRO_TRY_VOID(s->reset());
  return found;
}

// Whether the stored vectors may not be what the latest objective set gives: one of them was
// made under another set, or the run has scores and no vector (vectors are made from every
// score group whenever a set exists, so none means none existed then).
Result<bool> vectors_need_rebuild(WorkspaceTransaction& tx, std::string_view run_id,
                                  const ObjectiveSetRecord& set) {
  if (TAVRO_TRY(vectors_of_other_set(tx, run_id, set))) return true;
  return !TAVRO_TRY(any_row(tx, kAnyVectorSql, run_id)) &&
         TAVRO_TRY(any_row(tx, kAnyScoreSql, run_id));
}

}  // namespace

namespace registry_projection {

Result<void> refresh_projections(WorkspaceTransaction& tx, std::string_view run_id,
                                 const ProjectionChanges& changes) {
  const auto set = TAVRO_TRY(latest_objective_set(tx, run_id));
  if (!set || TAVRO_TRY(vectors_need_rebuild(tx, run_id, *set)))
    return rebuild_projections(tx, run_id, set);
  if (changes.scored.empty() && !changes.lineage_changed) return {};
  if (!changes.scored.empty()) {
    SqliteStatement* s = TAVRO_TRY(tx.statement(kScoresByCandidateIndexSql));
    TAVRO_TRY_VOID(s->run());
  }
  std::set<std::string> was_comparable;
  std::map<std::string, std::vector<ComparedVector>, std::less<>> compared_before;
  std::map<std::string, StoredVectors, std::less<>> stored_vectors;
  for (const auto& [candidate_id, written] : changes.scored) {
    StoredVectors stored = TAVRO_TRY(candidate_vectors(tx, run_id, candidate_id));
    if (stored.comparable) was_comparable.insert(candidate_id);
    stored_vectors.emplace(candidate_id, std::move(stored));
    compared_before.emplace(candidate_id, TAVRO_TRY(compared_vectors(tx, run_id, candidate_id)));
  }
  // A vector is stale when its group has no score left, or when it is a written group's and the
  // vector made again has another id.
  std::set<std::string> stale_vectors;
  for (const auto& [candidate_id, written] : changes.scored) {
    const CandidateScoreGroups groups =
        TAVRO_TRY(candidate_score_groups(tx, run_id, candidate_id, written));
    std::set<std::string> made;
    for (const auto& [key, scores] : groups.written) {
      const auto vector = ScoreVectorRecord::from_scores(*set, candidate_id, key.first,
                                                         key.second, scores,
                                                         score_vector_metadata());
      TAVRO_TRY_VOID(upsert_score_vector_tx(tx, run_id, vector));
      TAVRO_TRY_VOID(write_link(tx, run_id, "candidate", vector.candidate_id, "score_vector",
                                vector.score_vector_id, "score_vector"));
      made.insert(vector.score_vector_id);
    }
    for (auto& [id, key] : stored_vectors.find(candidate_id)->second.ids) {
      if (made.contains(id)) continue;
      if (!groups.present.contains(key) || groups.written.contains(key))
        stale_vectors.insert(std::move(id));
    }
  }
  // Vectors of groups the candidate no longer has (their deletion cascades to the comparisons
  // that refer to them), before the compared vectors are read again.
  for (const std::string& id : stale_vectors) {
    SqliteStatement* s = TAVRO_TRY(tx.statement(kDeleteVectorSql));
    TAVRO_TRY_VOID(RowBinder(*s).text(run_id).text(id).run());
    s = TAVRO_TRY(tx.statement(kDeleteVectorLinkSql));
    TAVRO_TRY_VOID(RowBinder(*s).text(run_id).text(id).run());
  }
  // The candidates whose compared vectors the call changed, with those vectors as they are now.
  std::map<std::string, std::vector<ComparedVector>, std::less<>> compared_after;
  std::set<std::string> changed;
  for (const auto& [candidate_id, written] : changes.scored) {
    std::vector<ComparedVector> after = TAVRO_TRY(compared_vectors(tx, run_id, candidate_id));
    const std::vector<ComparedVector>& before = compared_before.find(candidate_id)->second;
    if (after == before) continue;
    const bool same_compared = !after.empty() && !before.empty() && after.back() == before.back();
    if (!same_compared) changed.insert(candidate_id);
    compared_after.emplace(candidate_id, std::move(after));
  }
  // The other candidates' vectors are read only when a pair has to be written again.
  std::map<std::string, ScoreVectorRecord> comparable;
  if (!changed.empty()) comparable = TAVRO_TRY(comparable_vectors(tx, run_id));
  ComparisonRows rows(tx, run_id, *set);
  for (const std::string& candidate_id : changed) {
    const auto own = comparable.find(candidate_id);
    if (own == comparable.end()) {
      if (was_comparable.contains(candidate_id)) {
        SqliteStatement* s = TAVRO_TRY(tx.statement(kDeleteCandidateComparisonsSql));
        TAVRO_TRY_VOID(RowBinder(*s).text(run_id).text(candidate_id).run());
      }
      continue;
    }
    for (const auto& [other_id, other] : comparable) {
      if (other_id == candidate_id) continue;
      TAVRO_TRY_VOID(rows.write(own->second, other));
      // A changed other writes this pair in its own turn, as the challenger.
      if (changed.contains(other_id)) continue;
      TAVRO_TRY_VOID(rows.write(other, own->second));
    }
    TAVRO_TRY_VOID(rows.flush());
  }
  if (!changes.lineage_changed) {
    if (compared_after.empty()) return {};
    if (TAVRO_TRY(place_train_frontier(tx, run_id, compared_after))) return {};
  }
  return rebuild_train_frontier(tx, run_id);
}

}  // namespace registry_projection

}  // namespace tavro_optimizer_platform::workspace
