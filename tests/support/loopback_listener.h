// A TCP listener on a loopback address that a test starts itself: it accepts every connection
// and either reads each one to its end, never reads at all (to hold a sender's writes), or reads
// one frame from each and answers it with given bytes (to stand in for a listener that confirms,
// or one that answers wrongly).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zun::testing {

class LoopbackListener {
 public:
  enum class Mode { ReadAll, NeverRead, AnswerFrame };

  // Listens on an ephemeral port of `ip` ("127.0.0.1" or "::1"); see `listening`. With
  // AnswerFrame, `answer` is written after each frame, then the connection is closed.
  explicit LoopbackListener(const std::string& ip = "127.0.0.1", Mode mode = Mode::ReadAll,
                            std::string answer = "");
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  ~LoopbackListener();

  // False when the address cannot be bound here (no IPv6 on this machine).
  bool listening() const;
  std::uint16_t port() const;
  // "127.0.0.1:PORT" or "[::1]:PORT", as the registry holds it.
  std::string address() const;

  // The bytes of each connection that has ended, in the order they ended, once `count` have
  // ended or the timeout has passed.
  std::vector<std::string> received(std::size_t count,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // How many connections were accepted so far.
  std::size_t accepted() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// A loopback port that is bound but not listening, held for the object's lifetime so that no
// other process can take it: connecting to it is refused.
class RefusingPort {
 public:
  RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  ~RefusingPort();

  // "127.0.0.1:PORT".
  std::string address() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// A loopback port whose listener has a full queue that is never accepted: the system drops new
// connection attempts without an answer, so a connect to it runs into its time-out.
class SilentPort {
 public:
  SilentPort();
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  ~SilentPort();

  // False when this system answers even so (the tests that need silence are then skipped).
  bool silent() const;
  // "127.0.0.1:PORT".
  std::string address() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace zun::testing
