/*
 * Answers a request from the cache when an equivalent one is stored; otherwise makes the call,
 * checks the response and stores it. The first function only prepares the request and hands over
 * to the second, which a caller already holding a prepared request uses directly.
 */
#include <fmt/format.h>

#include "tavro_gepa/executor/runtime_executor.hpp"

namespace tavro_gepa {

Result<CachedCallResult> cached_profiled_call_with_access(
    tavro_optimizer_platform::RequestCache& cache, std::string_view cache_namespace,
    const Json& cache_request, std::string_view profile, JsonObject metadata,
    const std::function<Result<Json>()>& call, std::vector<std::string>& warnings,
    const std::function<Result<void>(const Json&)>& check) {
  // Prepared once: a proposer request is megabytes, and the lookup, the key and the store all
  // read its normalised text.
  const tavro_optimizer_platform::PreparedCacheRequest prepared(cache_namespace, cache_request,
                                                                profile);
  return cached_prepared_call(cache, prepared, std::move(metadata), call, warnings, check);
}

Result<CachedCallResult> cached_prepared_call(
    tavro_optimizer_platform::RequestCache& cache,
    const tavro_optimizer_platform::PreparedCacheRequest& prepared, JsonObject metadata,
    const std::function<Result<Json>()>& call, std::vector<std::string>& warnings,
    const std::function<Result<void>(const Json&)>& check) {
  const std::string_view cache_namespace = prepared.cache_namespace();
  auto found = TAVRO_TRY(cache.find_equivalent(prepared));
  // A hit returns the key of the row that was found, not one computed from this request, and skips
  // the check.
  if (found) return CachedCallResult{std::move(found->cache_key), std::move(found->response), true};
  std::string key = prepared.cache_key();
  Json response = TAVRO_TRY(call());
  // Checked before the store: a refused response returns its error and leaves no row behind.
  if (check) TAVRO_TRY_VOID(check(response));
  // A failed write loses only the cache entry, since the response is already in hand, so it
  // becomes a warning.
  auto stored = cache.put_with_metadata(prepared, response, std::move(metadata));
  if (!stored)
    warnings.push_back(fmt::format("request cache write failed namespace={} cache_key={}: {}",
                                   cache_namespace, key, stored.error().to_string()));
  return CachedCallResult{std::move(key), std::move(response), false};
}

}  // namespace tavro_gepa
