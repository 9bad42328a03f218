// parse_info on a typical record beside a DOM parse of the same text with nlohmann::json, and
// perch_online on a live perch beside the bare file-system and process work it stands on
// (test the marker, read the record, probe the pid) without path resolution or parsing.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "common/files.h"
#include "common/owlery.h"
#include "common/perch_record.h"
#include "common/process.h"

#include <unistd.h>  // benchmarks are native builds only

namespace {

std::string typical_record(std::uint32_t pid) {
  return R"({"owl_id":"reviewer-7","started":"2026-12-15T09:30:12Z","mode":"listener","pid":)" +
         std::to_string(pid) +
         R"(,"session_id":"3f2b9c1e-8d4a-4e6b-9a7c-2d1f0e5b6c3a","state":"listener",)"
         R"("parent_pid":4242,"parent_id":"lead","agent_id":"claude-code",)"
         R"("cwd":"/home/dev/project","tags":["review","ci"]})";
}

void BM_ParseInfo(benchmark::State& state) {
  const std::string text = typical_record(1234);
  for (auto _ : state) {
    benchmark::DoNotOptimize(zun::parse_info(text));
  }
}
BENCHMARK(BM_ParseInfo);

void BM_BaselineNlohmannDom(benchmark::State& state) {
  const std::string text = typical_record(1234);
  for (auto _ : state) {
    const nlohmann::json doc = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(doc["owl_id"].get<std::string>());
    benchmark::DoNotOptimize(doc["pid"].get<std::uint32_t>());
  }
}
BENCHMARK(BM_BaselineNlohmannDom);

// A zun home with one live perch, below the temporary folder; removed at exit.
struct LivePerch {
  LivePerch() {
    home = std::filesystem::temp_directory_path() /
           ("zun-bench-" + std::to_string(std::random_device{}()));
    perch = home / "owlery" / "agent1";
    std::filesystem::create_directories(perch);
    std::ofstream(perch / "ready").close();
    std::ofstream(perch / "info.json") << typical_record(static_cast<std::uint32_t>(getpid()));
    const std::string value = home.string();
    setenv("ZUN_HOME", value.c_str(), 1);
  }
  ~LivePerch() {
    std::error_code error;
    std::filesystem::remove_all(home, error);
  }
  std::filesystem::path home;
  std::filesystem::path perch;
};

const LivePerch& live_perch() {
  static const LivePerch perch;
  return perch;
}

void BM_PerchOnline(benchmark::State& state) {
  live_perch();
  for (auto _ : state) {
    benchmark::DoNotOptimize(zun::perch_online("agent1"));
  }
}
BENCHMARK(BM_PerchOnline);

void BM_BaselineMarkerReadProbe(benchmark::State& state) {
  const LivePerch& perch = live_perch();
  const auto pid = static_cast<std::uint32_t>(getpid());
  for (auto _ : state) {
    std::error_code error;
    benchmark::DoNotOptimize(std::filesystem::exists(perch.perch / "ready", error));
    benchmark::DoNotOptimize(zun::read_file(perch.perch / "info.json"));
    benchmark::DoNotOptimize(zun::process_alive(pid));
  }
}
BENCHMARK(BM_BaselineMarkerReadProbe);

}  // namespace
