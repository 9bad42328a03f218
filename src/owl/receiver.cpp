#include "owl/receiver.h"

#include <algorithm>
#include <array>
#include <deque>
#include <string>
#include <utility>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "owl/frame.h"
#include "owl/peer_owner.h"

namespace zun {
namespace {

using asio::ip::tcp;

constexpr std::size_t kPayloadChunk = std::size_t{64} * 1024;
constexpr std::chrono::milliseconds kAcceptRetry{50};
constexpr std::chrono::seconds kRefusalLineInterval{1};

// One accepted connection, from its accept to its close.
struct Inbound {
  Inbound(tcp::socket s, asio::io_context& io) : socket(std::move(s)), timer(io) {}
  enum class Stage { Header, Waiting, Payload, Keeping, Done };
  tcp::socket socket;
  asio::steady_timer timer;  // the frame read limit
  std::array<unsigned char, 4> header{};
  std::uint32_t length = 0;
  std::size_t reserved = 0;  // of the bytes that frames being read may hold
  std::string payload;
  Stage stage = Stage::Header;
};

using InboundPtr = std::shared_ptr<Inbound>;

}  // namespace

struct Receiver::State {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  ReceiverOptions options;
  std::uint16_t port = 0;

  // What one run uses; set by `run`.
  const ReceiverEvents* events = nullptr;
  asio::steady_timer accept_retry{io};
  std::size_t open = 0;
  std::size_t held = 0;
  bool accepting = false;
  bool stopping = false;
  std::deque<InboundPtr> waiting;  // frames waiting for room in `held`, in arrival order
  std::vector<InboundPtr> to_keep;
  bool keep_posted = false;

  // Refusals are told at most once a second: the first at once, those after it counted and told
  // a second later in one line (a flood of refused connections costs a line a second).
  std::chrono::steady_clock::time_point refusal_told;
  std::size_t refusals_untold = 0;
  asio::steady_timer refusal_timer{io};
  bool refusal_timer_set = false;

  void notice(const std::string& line) const {
    if (events->notice) {
      events->notice(line);
    }
  }

  void tell_untold_refusals() {
    if (refusals_untold > 0) {
      notice("refused " + std::to_string(refusals_untold) +
             (refusals_untold == 1 ? " more connection" : " more connections") +
             " since the last line");
      refusals_untold = 0;
      refusal_told = std::chrono::steady_clock::now();
    }
  }

  void refused(const std::string& line) {
    const auto now = std::chrono::steady_clock::now();
    if (now - refusal_told >= kRefusalLineInterval && refusals_untold == 0) {
      notice(line);
      refusal_told = now;
      return;
    }
    ++refusals_untold;
    if (!refusal_timer_set && !stopping) {
      refusal_timer_set = true;
      refusal_timer.expires_at(refusal_told + kRefusalLineInterval);
      refusal_timer.async_wait([this](const std::error_code& error) {
        refusal_timer_set = false;
        if (!error) {
          tell_untold_refusals();
        }
      });
    }
  }

  void start_accept() {
    if (accepting || stopping || open >= options.max_connections) {
      return;
    }
    accepting = true;
    acceptor.async_accept([this](const std::error_code& error, tcp::socket socket) {
      accepting = false;
      if (error) {
        // Out of descriptors, or a connection reset before it was taken: try again shortly.
        // A stop cancels the accept; what waits in the backlog is then closed unread.
        if (!stopping) {
          accept_retry.expires_after(kAcceptRetry);
          accept_retry.async_wait([this](const std::error_code& e) {
            if (!e) {
              start_accept();
            }
          });
        }
        return;
      }
      if (peer_allowed(socket)) {
        read_header(std::make_shared<Inbound>(std::move(socket), io));
      }
      start_accept();
    });
  }

  // Whether the connecting socket belongs to this process's user; a refused connection is
  // closed unread.
  bool peer_allowed(tcp::socket& socket) {
    if (!options.check_peer_owner) {
      return true;
    }
    std::error_code error;
    const tcp::endpoint local = socket.local_endpoint(error);
    const tcp::endpoint remote = error ? tcp::endpoint() : socket.remote_endpoint(error);
    PeerCheck check;
    if (!error && local.address().is_v4() && remote.address().is_v4()) {
      check = loopback_peer_owner({local.address().to_v4().to_uint(), local.port()},
                                  {remote.address().to_v4().to_uint(), remote.port()});
    }
    if (check.owner == PeerOwner::Same ||
        (check.owner == PeerOwner::Unknown && options.trust_unknown_peers)) {
      return true;
    }
    if (!closed_without_a_byte(socket)) {
      refused(check.owner == PeerOwner::Other
                  ? "refused a connection from another account (" + check.account + ")"
                  : "refused a connection whose owner cannot be told");
    }
    socket.close(error);
    return false;
  }

  // Whether the peer has already closed without sending anything: a probe (the doctor's, a port
  // scanner's), not a sender that was refused. Looks without waiting.
  static bool closed_without_a_byte(tcp::socket& socket) {
    std::error_code error;
    socket.non_blocking(true, error);
    if (error) {
      return false;
    }
    std::array<char, 1> byte{};
    const std::size_t peeked = socket.receive(asio::buffer(byte), tcp::socket::message_peek, error);
    return peeked == 0 && (error == asio::error::eof || error == asio::error::connection_reset);
  }

  void read_header(const InboundPtr& c) {
    ++open;
    c->timer.expires_after(options.frame_read_limit);
    c->timer.async_wait([this, c](const std::error_code& error) {
      if (!error) {
        expire(c);
      }
    });
    asio::async_read(c->socket, asio::buffer(c->header),
                     [this, c](const std::error_code& error, std::size_t) {
                       if (error) {
                         drop(c);
                         return;
                       }
                       c->length = frame_length(c->header);
                       if (c->length > options.max_frame_length) {
                         notice("refused a frame of " + std::to_string(c->length) +
                                " bytes: the limit is " + std::to_string(options.max_frame_length));
                         drop(c);
                         return;
                       }
                       c->stage = Inbound::Stage::Waiting;
                       waiting.push_back(c);
                       admit_waiting();
                     });
  }

  // Starts reading the payloads that fit, oldest first; one frame always fits when nothing is
  // held.
  void admit_waiting() {
    while (!waiting.empty()) {
      const InboundPtr c = waiting.front();
      if (held != 0 && held + c->length > options.max_held_bytes) {
        return;
      }
      waiting.pop_front();
      c->reserved = c->length;
      held += c->reserved;
      read_payload(c);
    }
  }

  void read_payload(const InboundPtr& c) {
    c->stage = Inbound::Stage::Payload;
    // The payload grows as it arrives, not by what the header claims.
    c->payload.reserve(std::min<std::size_t>(c->length, kPayloadChunk));
    asio::async_read(c->socket, asio::dynamic_buffer(c->payload, c->length),
                     asio::transfer_exactly(c->length),
                     [this, c](const std::error_code& error, std::size_t) {
                       if (error) {
                         drop(c);
                         return;
                       }
                       c->stage = Inbound::Stage::Keeping;
                       to_keep.push_back(c);
                       // Frames that complete before this runs share its transaction.
                       if (!keep_posted) {
                         keep_posted = true;
                         asio::post(io, [this] { keep(); });
                       }
                     });
  }

  void keep() {
    keep_posted = false;
    const std::vector<InboundPtr> batch = std::move(to_keep);
    to_keep.clear();
    std::vector<FrameMessage> frames;
    frames.reserve(batch.size());
    for (const InboundPtr& c : batch) {
      frames.push_back(split_frame_payload(c->payload));
      release(c);  // the payload is copied out
    }
    if (const std::optional<std::string> failure = events->keep(frames)) {
      // Unconfirmed: senders that wait for the confirmation queue the messages themselves.
      notice("could not keep " + std::to_string(batch.size()) +
             (batch.size() == 1 ? " message: " : " messages: ") + *failure);
      for (const InboundPtr& c : batch) {
        drop(c);
      }
      return;
    }
    for (const InboundPtr& c : batch) {
      // A sender that does not read the answer makes this write fail; the message is kept all
      // the same.
      asio::async_write(c->socket, asio::buffer(kConfirmation.data(), kConfirmation.size()),
                        [this, c](const std::error_code&, std::size_t) { drop(c); });
    }
  }

  // The frame read limit has passed.
  void expire(const InboundPtr& c) {
    switch (c->stage) {
      case Inbound::Stage::Waiting:
        waiting.erase(std::find(waiting.begin(), waiting.end(), c));
        drop(c);
        return;
      case Inbound::Stage::Header:
      case Inbound::Stage::Payload: {
        std::error_code ignored;
        c->socket.cancel(ignored);  // the read ends with an error and drops the connection
        c->socket.close(ignored);
        return;
      }
      case Inbound::Stage::Keeping:
      case Inbound::Stage::Done:
        return;
    }
  }

  void release(const InboundPtr& c) {
    held -= c->reserved;
    c->reserved = 0;
    c->payload = std::string();
  }

  void drop(const InboundPtr& c) {
    if (c->stage == Inbound::Stage::Done) {
      return;
    }
    c->stage = Inbound::Stage::Done;
    c->timer.cancel();
    std::error_code ignored;
    c->socket.cancel(ignored);
    c->socket.close(ignored);
    release(c);
    --open;
    admit_waiting();
    start_accept();
  }

  void begin_stop() {
    if (stopping) {
      return;
    }
    if (events->stopping) {
      events->stopping();
    }
    stopping = true;
    accept_retry.cancel();
    refusal_timer.cancel();
    std::error_code ignored;
    acceptor.cancel(ignored);
    acceptor.close(ignored);
  }
};

Result<Receiver, std::error_code> Receiver::bind(std::uint16_t port,
                                                 const ReceiverOptions& options) {
  auto state = std::make_shared<State>();
  state->options = options;
  std::error_code error;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  state->acceptor.open(endpoint.protocol(), error);
  if (!error) {
    state->acceptor.bind(endpoint, error);
  }
  if (!error) {
    state->acceptor.listen(asio::socket_base::max_listen_connections, error);
  }
  if (!error) {
    state->port = state->acceptor.local_endpoint(error).port();
  }
  if (error) {
    return error;
  }
  return Receiver(std::move(state));
}

Receiver::Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
Receiver::Receiver(Receiver&&) noexcept = default;
Receiver& Receiver::operator=(Receiver&&) noexcept = default;

Receiver::~Receiver() {
  if (state_) {
    std::error_code ignored;
    state_->acceptor.close(ignored);
  }
}

std::uint16_t Receiver::port() const {
  return state_->port;
}

void Receiver::run(const ReceiverEvents& events) {
  State& state = *state_;
  state.events = &events;
  state.start_accept();
  state.io.run();
  state.tell_untold_refusals();
  state.events = nullptr;
}

std::function<void()> Receiver::stopper() const {
  return [weak = std::weak_ptr<State>(state_)] {
    if (const std::shared_ptr<State> state = weak.lock()) {
      // The handler runs only inside `run`, while the state lives; a shared pointer in it would
      // keep the state alive through its own queue.
      asio::post(state->io, [raw = state.get()] { raw->begin_stop(); });
    }
  };
}

}  // namespace zun
