// Listening as an owl: the receiving side of send. A listener takes an owl's perch (its record,
// its registry row and its "ready" marker), reads frames from loopback TCP connections, takes the
// messages that senders queued in its spool, and hands every message to its caller once.
//
// Guarantees:
// - One listener per id: taking a perch whose record or registry row names another live process
//   is refused, and two listeners starting at once cannot both win (the registry's write lock
//   decides).
// - It binds 127.0.0.1 only. A frame longer than `kMaxFrameLength` is refused; a connection that
//   has not sent its whole frame within `frame_read_limit` is closed; at most `max_connections`
//   are open at once and the rest wait in the backlog.
// - Messages are passed on once each: the spool's first (taken in the transaction that marks
//   them delivered), then frames in the order their connections were accepted, with the spool
//   looked at again whenever its ".has-messages" marker appears (twice a second). A frame that
//   arrives after the listener stopped passing messages on goes to its own spool, not lost.
// - When it stops, it first leaves the registry (only a row that still names its own pid) and
//   removes "ready", so new senders queue instead, then accepts for a short grace, finishes the
//   frames under way, and returns. Its record and spool stay: it shows as an offline listener.
//
// Everything runs on the thread that calls `run`; `stopper` may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "owl/frame_reader.h"

namespace zun {

inline constexpr std::chrono::milliseconds kFrameReadLimit{10000};
inline constexpr std::size_t kMaxOpenConnections = 256;
inline constexpr std::chrono::milliseconds kSpoolPollInterval{500};
inline constexpr std::chrono::milliseconds kStopGrace{200};

struct ListenOptions {
  std::string id;
  std::uint16_t port = 0;  // 0: an ephemeral port
  std::chrono::milliseconds frame_read_limit = kFrameReadLimit;
  std::uint32_t max_frame_length = kMaxFrameLength;
  std::size_t max_connections = kMaxOpenConnections;
};

// A message as the listener passes it on.
struct InboundMessage {
  std::optional<std::int64_t> spool_id;  // the spool row's id; nothing for a frame
  std::string from;
  std::string body;     // a frame's body as received, which may not be valid UTF-8
  std::int64_t at = 0;  // seconds since 1970: when it was queued, or when its frame arrived
  bool via_tcp = false;

  friend bool operator==(const InboundMessage&, const InboundMessage&) = default;
};

struct ListenRefusal {
  enum class Kind { BadId, Taken, Failed };
  Kind kind = Kind::Failed;
  std::string message;
};

struct ListenHandlers {
  // Passes a message on; false when it could not be (the listener then stops, and a message
  // taken from the spool is returned to it).
  std::function<bool(const InboundMessage&)> message;
  // A line for whoever runs the listener: a refused frame, a spool that cannot be read.
  std::function<void(std::string_view)> notice;
};

struct ListenLimits {
  std::optional<std::uint64_t> max_messages;                      // stop after passing on this many
  std::optional<std::chrono::steady_clock::time_point> deadline;  // stop at this time
};

struct ListenSummary {
  std::uint64_t passed_on = 0;
  bool handler_failed = false;  // a message could not be passed on
  bool timed_out = false;       // the deadline ended the run
};

class Listener {
 public:
  // Takes the perch: binds the port, enters the registry, writes the record, creates "ready".
  static Result<Listener, ListenRefusal> open(const ListenOptions& options);

  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();  // leaves the perch when `run` has not; failures are ignored

  std::uint16_t port() const;

  // Passes messages on until stopped, then leaves the perch.
  ListenSummary run(const ListenHandlers& handlers, const ListenLimits& limits = {});

  // A function that asks the listener to stop; safe from any thread, also after the listener is
  // gone.
  std::function<void()> stopper() const;

  struct State;

 private:
  explicit Listener(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace zun
