// A helper process for the spool's concurrency test:
//   zun_test_spool_writer OWLERY TARGET SENDER COUNT
// queues COUNT messages "SENDER-0" ... for TARGET and exits 0 when every one was queued.
#include <cstdlib>
#include <iostream>
#include <string>

#include "common/path_text.h"
#include "common/spool.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: zun_test_spool_writer OWLERY TARGET SENDER COUNT\n";
    return 2;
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
