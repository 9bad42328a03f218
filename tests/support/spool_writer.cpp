// A helper process for the spool's concurrency tests:
//   zun_test_spool_writer OWLERY TARGET SENDER COUNT [GATE]
// queues COUNT messages "SENDER-0" ... for TARGET and exits 0 when every one was queued. With
// GATE, it first creates the file GATE + "." + SENDER to say it has arrived, then waits (at most
// a minute) until a file named GATE exists, so that several writers can make their first call
// at the same instant.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "common/path_text.h"
#include "common/spool.h"

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::cerr << "usage: zun_test_spool_writer OWLERY TARGET SENDER COUNT [GATE]\n";
    return 2;
  }
  if (argc == 6) {
    const auto gate = zun::path_from_utf8(argv[5]);
    std::filesystem::path arrived = gate;
    arrived += "." + std::string(argv[3]);
    std::ofstream(arrived).close();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    std::error_code error;
    while (!std::filesystem::exists(gate, error)) {
      if (std::chrono::steady_clock::now() > give_up) {
        std::cerr << "the gate never opened\n";
        return 3;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  const auto owlery = zun::path_from_utf8(argv[1]);
  const std::string sender = argv[3];
  const int count = std::atoi(argv[4]);
  for (int i = 0; i < count; ++i) {
    const auto queued =
        zun::queue_message(owlery, argv[2], sender, sender + "-" + std::to_string(i));
    if (!queued.has_value()) {
      std::cerr << sender << "-" << i << ": " << zun::db::to_string(queued.error()) << "\n";
      return 1;
    }
  }
  return 0;
}
