#include "run_bridge.hpp"

#include <mutex>
#include <set>

#include "tavro_gepa/run/run_driver.hpp"
#include "tavro_optimizer_platform/base/process_memory.hpp"
#include "tavro_optimizer_platform/config/config.hpp"

namespace tavro_py {

namespace platform = tavro_optimizer_platform;

namespace {

// Runs executing in this process, by run directory: two at once would share one workspace.
class ActiveRuns {
 public:
  bool claim(const std::string& key) {
    std::lock_guard lock(mutex_);
    return keys_.insert(key).second;
  }
  void release(const std::string& key) {
    std::lock_guard lock(mutex_);
    keys_.erase(key);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> keys_;
};

ActiveRuns& active_runs() {
  static ActiveRuns runs;
  return runs;
}

}  // namespace

platform::Result<platform::artifacts::GepaRunResult> execute_run_from_toml(
    const std::string& config_path, const std::function<bool()>& interrupted) {
  platform::TavroOptimizerConfig config =
      TAVRO_TRY(platform::TavroOptimizerConfig::from_toml_file(config_path));
  const std::string key = (config.run.output_dir / config.run.run_id).lexically_normal().string();
  if (!active_runs().claim(key))
    return std::unexpected(platform::OptimizerError::config(
        "run " + config.run.run_id + " is already executing in this process (" + key + ")"));
  struct Release {
    const std::string& key;
    ~Release() { active_runs().release(key); }
  } release{key};
  tavro_gepa::GepaExecutionOptions options;
  options.interrupted = interrupted;
  platform::tune_allocator_for_runs();
  auto result = tavro_gepa::execute_gepa_with_options(std::move(config), std::move(options));
  // The run's state is gone: what it held goes back to the system before the caller turns the
  // result into objects of its own, which would otherwise be laid on top of the run's peak.
  platform::return_free_memory();
  return result;
}

}  // namespace tavro_py
