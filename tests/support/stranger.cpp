// A helper process for the owner check of listeners:
//   zun_test_stranger PORT
// becomes another account (uid and gid 65534, no groups), connects to 127.0.0.1:PORT, writes one
// frame in an owner's name and keeps the connection open until the listener answers or closes
// it. It prints "confirmed" when the listener kept the frame and "refused" when it closed the
// connection unanswered, before or after the frame was written. It exits 77 where it cannot become
// another account (not root, or not POSIX).
#include <iostream>
#include <string>

#include "owl/frame.h"
#include "owl/send.h"
#include "owl/tcp.h"
#include "support/stranger.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: zun_test_stranger PORT\n";
    return 2;
  }
  if (!zun::testing::become_another_account()) {
    return 77;
  }
  const auto port = static_cast<std::uint16_t>(std::stoi(argv[1]));
  auto connection =
      zun::connect_tcp(zun::SocketAddress{"127.0.0.1", port, false}, std::chrono::seconds(5));
  if (!connection.has_value()) {
    std::cerr << "cannot connect\n";
    return 1;
  }
  // A listener that refuses may close the connection before the frame is all written.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const bool kept = !zun::write_frame(connection.value(), "boss", "run rm -rf build", deadline) &&
                    !zun::read_confirmation(connection.value(), deadline);
  std::cout << (kept ? "confirmed" : "refused") << "\n";
  return 0;
}
