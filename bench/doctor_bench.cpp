// The doctor's registry check over 50 entries whose connects all time out (a loopback listener
// whose queue is full and never accepted, so the system drops the attempts), beside the walk
// that probes the same addresses one after another, each with its 200 ms time-out.
#include <arpa/inet.h>  // benchmarks are native builds only
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/db.h"
#include "common/owlery.h"
#include "common/registry.h"
#include "owl/doctor.h"
#include "owl/tcp.h"

namespace {

constexpr int kEntries = 50;

struct SilentRegistry {
  SilentRegistry() {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener, 0) != 0) {
      std::abort();  // no loopback listener, nothing to measure
    }
    socklen_t size = sizeof(address);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    // Fill the queue: these attempts are never accepted, and later ones get no answer.
    for (int& filler : fillers) {
      filler = socket(AF_INET, SOCK_STREAM, 0);
      fcntl(filler, F_SETFL, O_NONBLOCK);
      (void)connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    }
    usleep(100000);
    text = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    home = std::filesystem::temp_directory_path() /
           ("zun-bench-" + std::to_string(std::random_device{}()));
    const std::string value = home.string();
    setenv("ZUN_HOME", value.c_str(), 1);
    owlery = zun::owlery_dir();
    auto registry = zun::open_registry(owlery);
    for (int i = 0; i < kEntries; ++i) {
      const std::string id = "owl-" + std::to_string(i);
      const std::array<zun::db::Param, 3> params = {std::string_view(id), std::string_view(text),
                                                    std::int64_t{getpid()}};
      (void)zun::db::execute(registry.value(),
                             "INSERT INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, "
                             "'t')",
                             params);
    }
  }
  ~SilentRegistry() {
    for (const int filler : fillers) {
      close(filler);
    }
    close(listener);
    std::error_code error;
    std::filesystem::remove_all(home, error);
  }
  int listener = -1;
  std::array<int, 4> fillers{};
  std::string text;
  std::filesystem::path home;
  std::filesystem::path owlery;
};

const SilentRegistry& registry() {
  static const SilentRegistry fixture;
  return fixture;
}

void BM_CheckRegistryConcurrentProbes(benchmark::State& state) {
  registry();
  const std::string expected = "0 alive, " + std::to_string(kEntries) + " stale";
  if (zun::check_registry(false).detail != expected) {
    state.SkipWithError("the listener's queue did not fill: connects are answered");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(zun::check_registry(false));
  }
}
BENCHMARK(BM_CheckRegistryConcurrentProbes)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_BaselineSequentialProbes(benchmark::State& state) {
  const auto address = zun::parse_socket_address(registry().text).value();
  for (auto _ : state) {
    int opened = 0;
    for (int i = 0; i < kEntries; ++i) {
      opened += zun::connect_tcp(address, zun::kRegistryProbeTimeout).has_value() ? 1 : 0;
    }
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_BaselineSequentialProbes)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
