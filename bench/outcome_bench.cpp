// to_json for each outcome record, beside a baseline that writes the same JSON text with
// nlohmann::ordered_json (build the document from the record, then dump it).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "owl/outcome.h"

namespace {

using Json = nlohmann::ordered_json;

zun::ListOutcome typical_list() {
  zun::ListOutcome outcome;
  for (int i = 0; i < 8; ++i) {
    zun::ListEntry entry{"owl-" + std::to_string(i), static_cast<std::uint64_t>(i * 3), "listener",
                         i % 2 == 0, i % 3 == 0};
    (i % 2 == 0 ? outcome.online : outcome.offline).push_back(entry);
  }
  return outcome;
}

zun::DoctorOutcome typical_doctor() {
  zun::DoctorOutcome outcome;
  const char* names[] = {"layout",        "environment", "wrapper pids",
                         "stale perches", "registry",    "spool sizes"};
  for (const char* name : names) {
    outcome.checks.push_back({name, "pass", "all good: nothing \"odd\" found\tat all"});
  }
  outcome.pass_count = 6;
  return outcome;
}

Json baseline(const zun::ListEntry& e) {
  return Json{{"id", e.id},
              {"pending", e.pending},
              {"state", e.state},
              {"online", e.online},
              {"is_live", e.is_live}};
}

Json baseline(const zun::ListOutcome& o) {
  Json online = Json::array();
  Json offline = Json::array();
  for (const auto& e : o.online)
    online.push_back(baseline(e));
  for (const auto& e : o.offline)
    offline.push_back(baseline(e));
  return Json{{"online", std::move(online)}, {"offline", std::move(offline)}};
}

Json baseline(const zun::SendOutcome& o) {
  return Json{{"target", o.target}, {"status", zun::to_string(o.status)}, {"queued", o.queued}};
}

Json baseline(const zun::RingOutcome& o) {
  return Json{{"target", o.target},
              {"status", zun::to_string(o.status)},
              {"reply", o.reply ? Json(*o.reply) : Json(nullptr)}};
}

Json baseline(const zun::StopOutcome& o) {
  return Json{{"stopped", o.stopped}, {"mode", zun::to_string(o.mode)}};
}

Json baseline(const zun::WhoamiOutcome& o) {
  return Json{{"owl_id", o.owl_id}, {"is_live", o.is_live}};
}

Json baseline(const zun::DoctorOutcome& o) {
  Json checks = Json::array();
  for (const auto& c : o.checks) {
    checks.push_back(Json{{"name", c.name}, {"status", c.status}, {"detail", c.detail}});
  }
  return Json{{"checks", std::move(checks)},
              {"pass_count", o.pass_count},
              {"warn_count", o.warn_count},
              {"fail_count", o.fail_count}};
}

template <typename Record>
void BM_ToJson(benchmark::State& state, Record record) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(zun::to_json(record));
  }
}

template <typename Record>
void BM_NlohmannBaseline(benchmark::State& state, Record record) {
  if (baseline(record).dump() != zun::to_json(record)) {
    state.SkipWithError("the baseline writes different text");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(baseline(record).dump());
  }
}

#define ZUN_BENCH_RECORD(label, ...)                \
  BENCHMARK_CAPTURE(BM_ToJson, label, __VA_ARGS__); \
  BENCHMARK_CAPTURE(BM_NlohmannBaseline, label, __VA_ARGS__)

ZUN_BENCH_RECORD(send, zun::SendOutcome{"test", zun::SendStatus::NoPerch, false});
ZUN_BENCH_RECORD(ring, zun::RingOutcome{"target", zun::RingStatus::Queued, std::nullopt});
ZUN_BENCH_RECORD(whoami, zun::WhoamiOutcome{"test-agent", true});
ZUN_BENCH_RECORD(list_entry, zun::ListEntry{"agent1", 3, "listener", true, false});
ZUN_BENCH_RECORD(list_8_entries, typical_list());
ZUN_BENCH_RECORD(stop, zun::StopOutcome{{"agent1", "agent2"}, zun::StopMode::All});
ZUN_BENCH_RECORD(doctor_6_checks, typical_doctor());

}  // namespace
