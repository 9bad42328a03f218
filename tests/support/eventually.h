// Waiting for a condition instead of for a fixed time, so that a test holds on a busy machine.
#pragma once

#include <chrono>
#include <thread>

namespace zun::testing {

// True as soon as `condition` holds, looking every 10 ms; false when `limit` passed first.
template <typename Condition>
bool eventually(Condition condition, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace zun::testing
