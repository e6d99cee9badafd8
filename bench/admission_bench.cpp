// Admission latency: one run request through create_run_response (read, container contract and
// program over loopback HTTP, validation, mapping, record, queue) against the local fake task
// container, 50 times into one service database. Prints the median and p90 in milliseconds.
// The HTTP framing of POST /runs is not included.
//
// Usage: bench_admission_bench [path/to/fake_task_container.py]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../tests/fakes/fake_task_container_process.hpp"
#include "bench_support.hpp"
#include "tavro_gepa_service/admission.hpp"

using namespace tavro_optimizer_platform;
using Clock = std::chrono::steady_clock;

namespace {

std::filesystem::path default_script() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return exe.parent_path().parent_path().parent_path().parent_path() / "tests" / "fakes" /
         "fake_task_container.py";
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string script = argc > 1 ? argv[1] : default_script().string();
  auto fake = fakes::FakeTaskContainerProcess::start(script);
  if (!fake) {
    std::fprintf(stderr, "cannot start the fake container: %s\n", fake.error().c_str());
    return 1;
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "admission_bench_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const std::filesystem::path dir = pattern;

  tavro_gepa_service::AdmissionContext context;
  context.db_path = dir / "service.sqlite";
  context.settings.run_root = dir / "runs";
  context.settings.allowed_credential_env = tavro_gepa_service::provider_key_env_vars();
  const Json request = {
      {"container_url", (*fake)->url()},
      {"policy",
       {{"provider", "openai"}, {"model", "m"}, {"base_url", "http://127.0.0.1:9/v1"},
        {"credentials", {{"resolver", "env"}, {"env_var", "OPENAI_API_KEY"}}}}},
      {"proposer",
       {{"provider", "openai"}, {"model", "p"},
        {"credentials", {{"resolver", "env"}, {"env_var", "OPENAI_API_KEY"}}}}},
      {"taskset", {{"train_ids", {"train-01", "train-02"}}, {"heldout_ids", {"heldout-01"}}}},
      {"task_pools",
       {{"pareto", {"train-01"}}, {"minibatch", {"train-02"}}, {"reflection", {"train-02"}},
        {"heldout", {"heldout-01"}}}}};
  const std::string body = write_canonical(request);

  constexpr int kRequests = 50;
  std::vector<double> ms;
  for (int i = 0; i < kRequests; ++i) {
    const auto start = Clock::now();
    auto admitted = bench::must(tavro_gepa_service::create_run_response(context, std::nullopt, body));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (admitted.status != 201) return 1;
  }
  std::printf("admission (create_run_response to 201, fake container): %d requests, median %.2f ms, "
              "p90 %.2f ms\n",
              kRequests, percentile(ms, 0.5), percentile(ms, 0.9));
  std::filesystem::remove_all(dir);
  return 0;
}
