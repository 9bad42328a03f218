// The receiving side of a listener: it accepts loopback connections, reads one frame from each,
// has its owner keep the frames, and confirms each kept frame on its connection.
//
// Guarantees:
// - Frames come from this process's own user only: a connection whose connecting socket belongs
//   to another account is closed unread, and so is one whose owner cannot be told (it closed
//   its end already, or the system does not say) unless `trust_unknown_peers`. A refused
//   connection is a notice, except one that closed without sending a byte: that is a probe (the
//   doctor's, a port scanner's), closed without a word.
// - A frame is confirmed only after `keep` said it was kept; frames that complete together are
//   handed to one `keep`. A frame that could not be kept is not confirmed, so a sender that waits
//   for the confirmation queues the message itself.
// - A frame longer than `max_frame_length` is refused; a connection that has not sent its whole
//   frame within `frame_read_limit` is closed unconfirmed; at most `max_connections` are open at
//   once and the rest wait in the backlog; the frames being read hold at most `max_held_bytes`
//   between them (a frame that would pass that waits until others finish).
// - When stopped, it stops accepting (what waits in the backlog is closed unread, unconfirmed),
//   reads the connections it accepted to the end of their frame, keeps and confirms them, and
//   returns from `run`.
//
// Everything runs on the thread that calls `run`; `stopper` may be called from any thread, also
// after the receiver is gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "common/error.h"
#include "owl/frame.h"

namespace zun {

inline constexpr std::chrono::milliseconds kFrameReadLimit{10000};
inline constexpr std::size_t kMaxOpenConnections = 256;
inline constexpr std::size_t kMaxHeldFrameBytes = std::size_t{64} * 1024 * 1024;

struct ReceiverOptions {
  std::chrono::milliseconds frame_read_limit = kFrameReadLimit;
  std::uint32_t max_frame_length = kMaxFrameLength;
  std::size_t max_connections = kMaxOpenConnections;
  std::size_t max_held_bytes = kMaxHeldFrameBytes;
  bool trust_unknown_peers = false;
  bool check_peer_owner = true;  // false only to measure what the check costs
};

struct ReceiverEvents {
  // Keeps the frames, all or none; nothing when they are kept, else why not.
  std::function<std::optional<std::string>(std::span<const FrameMessage>)> keep;
  // Called once when a stop begins, before the receiver stops accepting.
  std::function<void()> stopping;
  // A line for whoever runs the listener: a refused frame, frames that could not be kept.
  std::function<void(std::string_view)> notice;
};

class Receiver {
 public:
  // Listens on 127.0.0.1 at `port` (0: an ephemeral port); connections wait in the backlog
  // until `run`.
  static Result<Receiver, std::error_code> bind(std::uint16_t port, const ReceiverOptions& options);

  Receiver(Receiver&&) noexcept;
  Receiver& operator=(Receiver&&) noexcept;
  ~Receiver();  // closes the port; what waits in the backlog is closed unread

  std::uint16_t port() const;

  // Receives until stopped and every accepted connection is done. The events are called on this
  // thread.
  void run(const ReceiverEvents& events);

  std::function<void()> stopper() const;

  struct State;

 private:
  explicit Receiver(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace zun
