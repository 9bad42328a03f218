// A helper process for the listener's load tests:
//   zun_test_sender TARGET SENDER FIRST COUNT
// sends the messages "SENDER-FIRST" ... "SENDER-(FIRST+COUNT-1)" to TARGET one after another
// with `send_result`, as `zun send` would, and exits 0 when every one was sent or queued.
#include <iostream>
#include <string>

#include "owl/send.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: zun_test_sender TARGET SENDER FIRST COUNT\n";
    return 2;
  }
  const std::string target = argv[1];
  const std::string sender = argv[2];
  const int first = std::stoi(argv[3]);
  const int count = std::stoi(argv[4]);
  int failures = 0;
  for (int i = first; i < first + count; ++i) {
    const auto result = zun::send_result(target, sender, sender + "-" + std::to_string(i));
    if (!result.has_value() || (result.value().status != zun::SendStatus::Sent &&
                                result.value().status != zun::SendStatus::Queued)) {
      std::cerr << "message " << i << " was not sent\n";
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}
