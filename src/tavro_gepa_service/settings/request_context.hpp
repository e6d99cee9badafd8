// What a handler is given: the request, the service runtime, the matched route's path, query and
// parameters, and the service's stop. Every part of the service that answers a route takes it,
// so it sits below them all; the route table that fills it in is at the top.
#pragma once

#include <filesystem>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "tavro_gepa_service/http/http_request.hpp"
#include "tavro_gepa_service/settings/service_config.hpp"

namespace tavro_gepa_service {

// Everything a handler gets. Valid for the duration of the handler call only.
struct RequestContext {
  const HttpRequest& request;
  const GepaServiceRuntime& runtime;
  std::string_view route_path;
  const QueryMap& query;
  // The segment texts at the pattern's parameter positions, as sent.
  std::span<const std::string> params;
  // The row's fixed argument (the verb of the run control rows), empty for the others.
  std::string_view argument;
  // Set when the service is shutting down; long-running handlers watch it.
  std::stop_token stop;

  const GepaServiceConfig& config() const { return runtime.config; }
  const std::filesystem::path& db_path() const { return runtime.config.db_path; }
  // Tells idle workers that work may be runnable.
  void wake_workers() const { runtime.scheduler->notify(); }
};

}  // namespace tavro_gepa_service
