#include "tavro_gepa/run/run_driver.hpp"

namespace tavro_gepa {

namespace {
GepaTickAction action(GepaTickAction::Kind kind) {
  GepaTickAction a;
  a.kind = kind;
  return a;
}
}  // namespace

GepaTickAction GepaTickAction::run_request_claimed(std::string request_id, std::string run_id) {
  GepaTickAction a = action(Kind::RunRequestClaimed);
  a.request_id = std::move(request_id);
  a.run_id = std::move(run_id);
  return a;
}

GepaTickAction GepaTickAction::run_request_started(std::string request_id, std::string run_id) {
  GepaTickAction a = action(Kind::RunRequestStarted);
  a.request_id = std::move(request_id);
  a.run_id = std::move(run_id);
  return a;
}

GepaTickAction GepaTickAction::runtime_job_planned(std::string run_id, std::string job_id) {
  GepaTickAction a = action(Kind::RuntimeJobPlanned);
  a.run_id = std::move(run_id);
  a.job_id = std::move(job_id);
  return a;
}

GepaTickAction GepaTickAction::runtime_job_executed(std::string run_id, std::string job_id) {
  GepaTickAction a = action(Kind::RuntimeJobExecuted);
  a.run_id = std::move(run_id);
  a.job_id = std::move(job_id);
  return a;
}

GepaTickAction GepaTickAction::runtime_outcome_consumed(std::string run_id, std::string job_id) {
  GepaTickAction a = action(Kind::RuntimeOutcomeConsumed);
  a.run_id = std::move(run_id);
  a.job_id = std::move(job_id);
  return a;
}

GepaTickAction GepaTickAction::seed_registered(std::string run_id) {
  GepaTickAction a = action(Kind::SeedRegistered);
  a.run_id = std::move(run_id);
  return a;
}

GepaTickAction GepaTickAction::phase_moved(std::string run_id, std::string phase) {
  GepaTickAction a = action(Kind::PhaseMoved);
  a.run_id = std::move(run_id);
  a.phase = std::move(phase);
  return a;
}

GepaTickAction GepaTickAction::terminal(std::string run_id, std::string status) {
  GepaTickAction a = action(Kind::Terminal);
  a.run_id = std::move(run_id);
  a.status = std::move(status);
  return a;
}

std::string_view as_str(GepaTickAction::Kind kind) {
  using K = GepaTickAction::Kind;
  switch (kind) {
    case K::Wait: return "wait";
    case K::RunRequestClaimed: return "run_request_claimed";
    case K::RunRequestStarted: return "run_request_started";
    case K::RuntimeJobPlanned: return "runtime_job_planned";
    case K::RuntimeJobExecuted: return "runtime_job_executed";
    case K::RuntimeOutcomeConsumed: return "runtime_outcome_consumed";
    case K::SeedRegistered: return "seed_registered";
    case K::PhaseMoved: return "phase_moved";
    case K::Terminal: return "terminal";
  }
  return "wait";
}

GepaAdvanceOutcome GepaAdvanceOutcome::phase_moved(std::string run_id, std::string phase,
                                                   std::string message) {
  GepaAdvanceOutcome outcome;
  outcome.action = GepaTickAction::phase_moved(std::move(run_id), std::move(phase));
  outcome.message = std::move(message);
  return outcome;
}

GepaAdvanceOutcome GepaAdvanceOutcome::wait(std::string message) {
  GepaAdvanceOutcome outcome;
  outcome.message = std::move(message);
  return outcome;
}

}  // namespace tavro_gepa
