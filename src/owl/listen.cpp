#include "owl/listen.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <system_error>
#include <utility>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>

#include "common/clock.h"
#include "common/environment.h"
#include "common/files.h"
#include "common/owlery.h"
#include "common/path_text.h"
#include "common/perch_record.h"
#include "common/process.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/spool_consumer.h"
#include "common/text.h"

namespace zun {
namespace {

using asio::ip::tcp;

constexpr std::size_t kPayloadChunk = std::size_t{64} * 1024;

std::string fresh_session_id() {
  std::random_device random;
  std::string id;
  for (int i = 0; i < 4; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(random()));
    id += part;
  }
  return id;
}

std::string error_text(const std::error_code& error) {
  return to_display_string(error);
}

}  // namespace

class ListenRun;

// What `stopper` reaches: the run under way, if any, and whether a stop was asked for before.
struct StopControl {
  std::mutex mutex;
  ListenRun* run = nullptr;
  bool requested = false;
};

struct Listener::State {
  ListenOptions options;
  std::filesystem::path owlery;
  std::filesystem::path perch;
  std::uint32_t pid = 0;
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>(1);
  tcp::acceptor acceptor{*io};
  std::shared_ptr<StopControl> control = std::make_shared<StopControl>();
  // Held open while listening: with a connection open, the registry's "-wal" and "-shm" files
  // stay, so a sender's lookup does not create and remove them on every message.
  std::optional<db::Connection> registry;
  std::uint16_t port = 0;
  bool holding = false;  // the registry row and "ready" are ours

  // Leaves the registry (only a row that still names this process) and removes "ready" (only
  // while the record still names this process). Failures are ignored: nothing is left to do.
  void leave() {
    if (!holding) {
      return;
    }
    holding = false;
    (void)registry_remove_own(owlery, options.id, pid);
    registry.reset();
    if (read_pid(perch) == pid) {
      std::error_code ignored;
      std::filesystem::remove(perch / "ready", ignored);
    }
  }
};

// One call of `run`: the accept loop, the connections, the spool and the order of delivery.
class ListenRun {
 public:
  ListenRun(Listener::State& state, const ListenHandlers& handlers, const ListenLimits& limits)
      : state_(state),
        handlers_(handlers),
        limits_(limits),
        poll_(*state.io),
        deadline_(*state.io),
        grace_(*state.io),
        retry_(*state.io) {}

  ListenSummary run() {
    bool requested = false;
    {
      const std::lock_guard lock(state_.control->mutex);
      state_.control->run = this;
      requested = state_.control->requested;
    }
    if (requested || limits_.max_messages == std::uint64_t{0}) {
      begin_stop();
    } else {
      drain_spool();  // what waited before the listener came comes first
    }
    start_accept();  // while stopping too: the grace takes what is already connecting
    if (!stopping_) {
      schedule_poll();
      if (limits_.deadline) {
        deadline_.expires_at(*limits_.deadline);
        deadline_.async_wait([this](const std::error_code& error) {
          if (!error) {
            summary_.timed_out = true;
            begin_stop();
          }
        });
      }
    }
    // However the loop ends (a fatal stop is an exception), no stop request reaches this run
    // afterwards.
    struct Detach {
      explicit Detach(StopControl& c) : control(c) {}
      StopControl& control;
      Detach(const Detach&) = delete;
      Detach& operator=(const Detach&) = delete;
      ~Detach() {
        const std::lock_guard lock(control.mutex);
        control.run = nullptr;
      }
    } detach(*state_.control);
    state_.io->run();
    state_.leave();
    return summary_;
  }

  void begin_stop() {
    if (stopping_) {
      return;
    }
    stopping_ = true;
    state_.leave();  // new senders queue from now on
    poll_.cancel();
    deadline_.cancel();
    retry_.cancel();
    // A sender that found the registry row a moment ago may still be connecting.
    grace_.expires_after(kStopGrace);
    grace_.async_wait([this](const std::error_code&) {
      accept_closed_ = true;
      std::error_code ignored;
      state_.acceptor.cancel(ignored);
      state_.acceptor.close(ignored);
    });
  }

 private:
  struct Connection {
    Connection(tcp::socket s, asio::io_context& io, std::uint64_t n)
        : socket(std::move(s)), timer(io), seq(n) {}
    tcp::socket socket;
    asio::steady_timer timer;
    std::uint64_t seq;
    std::array<unsigned char, 4> header{};
    std::string payload;
  };

  void start_accept() {
    if (accepting_ || accept_closed_ || open_ >= state_.options.max_connections) {
      return;
    }
    accepting_ = true;
    state_.acceptor.async_accept([this](const std::error_code& error, tcp::socket socket) {
      accepting_ = false;
      if (accept_closed_) {
        return;
      }
      if (error) {
        // Out of descriptors or a connection reset before it was taken: try again shortly.
        retry_.expires_after(std::chrono::milliseconds(50));
        retry_.async_wait([this](const std::error_code& e) {
          if (!e) {
            start_accept();
          }
        });
        return;
      }
      read_frame(std::make_shared<Connection>(std::move(socket), *state_.io, next_seq_++));
      start_accept();
    });
  }

  void read_frame(const std::shared_ptr<Connection>& c) {
    ++open_;
    c->timer.expires_after(state_.options.frame_read_limit);
    c->timer.async_wait([c](const std::error_code& error) {
      if (!error) {
        std::error_code ignored;
        c->socket.cancel(ignored);
        c->socket.close(ignored);
      }
    });
    asio::async_read(
        c->socket, asio::buffer(c->header), [this, c](const std::error_code& error, std::size_t) {
          if (error) {
            finish(c, std::nullopt);
            return;
          }
          const std::uint32_t length = frame_length(c->header);
          if (length > state_.options.max_frame_length) {
            notice("refused a frame of " + std::to_string(length) + " bytes: the limit is " +
                   std::to_string(state_.options.max_frame_length));
            finish(c, std::nullopt);
            return;
          }
          // The payload grows as it arrives, not by what the header claims.
          c->payload.reserve(std::min<std::size_t>(length, kPayloadChunk));
          asio::async_read(
              c->socket, asio::dynamic_buffer(c->payload, length), asio::transfer_exactly(length),
              [this, c](const std::error_code& e, std::size_t) {
                if (e) {
                  finish(c, std::nullopt);
                  return;
                }
                FrameMessage frame = split_frame_payload(c->payload);
                finish(c, InboundMessage{std::nullopt, std::move(frame.from), std::move(frame.body),
                                         unix_seconds_now(), true});
              });
        });
  }

  // Frames are passed on in the order their connections were accepted: one sender's connections
  // are accepted in the order it made them.
  void finish(const std::shared_ptr<Connection>& c, std::optional<InboundMessage> message) {
    c->timer.cancel();
    std::error_code ignored;
    c->socket.cancel(ignored);
    c->socket.close(ignored);
    --open_;
    finished_.emplace(c->seq, std::move(message));
    while (!finished_.empty() && finished_.begin()->first == next_out_) {
      std::optional<InboundMessage> next = std::move(finished_.begin()->second);
      finished_.erase(finished_.begin());
      ++next_out_;
      if (next) {
        pass_on_frame(*next);
      }
    }
    start_accept();
  }

  void pass_on_frame(const InboundMessage& message) {
    if (passing_ && pass_on(message)) {
      return;
    }
    // Its sender counts it as sent; it waits in the spool for the next listener or inbox.
    if (auto queued = queue_message(state_.owlery, state_.options.id, repair_utf8(message.from),
                                    repair_utf8(message.body));
        !queued.has_value()) {
      notice("lost a message from " + repair_utf8(message.from) +
             " that arrived while stopping: " + db::to_string(queued.error()));
    }
  }

  bool pass_on(const InboundMessage& message) {
    if (!handlers_.message(message)) {
      summary_.handler_failed = true;
      passing_ = false;
      begin_stop();
      return false;
    }
    ++summary_.passed_on;
    if (limits_.max_messages && summary_.passed_on >= *limits_.max_messages) {
      passing_ = false;
      begin_stop();
    }
    return true;
  }

  void drain_spool() {
    if (!spool_) {
      auto opened = open_perch_spool(state_.perch);
      if (!opened.has_value()) {
        notice("cannot open the spool: " + db::to_string(opened.error()));
        retry_drain();
        return;
      }
      spool_.emplace(std::move(opened).value());
    }
    while (passing_) {
      auto taken = read_pending(*spool_, unix_seconds_now(), SpoolRead::Take, 1);
      if (!taken.has_value()) {
        notice("cannot read the spool: " + db::to_string(taken.error()));
        retry_drain();
        return;
      }
      if (taken.value().empty()) {
        return;
      }
      const SpoolMessage& row = taken.value().front();
      if (!pass_on(InboundMessage{row.id, row.from, row.body, row.created_at, false})) {
        if (auto returned = return_message(*spool_, row.id); !returned.has_value()) {
          notice("lost message " + std::to_string(row.id) +
                 " of the spool: " + db::to_string(returned.error()));
        }
      }
    }
  }

  // The marker brings the next poll back to a spool that could not be read this time.
  void retry_drain() { create_marker(state_.perch / ".has-messages"); }

  void schedule_poll() {
    poll_.expires_after(kSpoolPollInterval);
    poll_.async_wait([this](const std::error_code& error) {
      if (error || stopping_) {
        return;
      }
      // The marker goes first: a message queued after this still sets it again.
      std::error_code ignored;
      if (std::filesystem::remove(state_.perch / ".has-messages", ignored)) {
        drain_spool();
      }
      schedule_poll();
    });
  }

  void notice(const std::string& line) {
    if (handlers_.notice) {
      handlers_.notice(line);
    }
  }

  Listener::State& state_;
  const ListenHandlers& handlers_;
  ListenLimits limits_;
  asio::steady_timer poll_;
  asio::steady_timer deadline_;
  asio::steady_timer grace_;
  asio::steady_timer retry_;
  std::optional<db::Connection> spool_;
  std::map<std::uint64_t, std::optional<InboundMessage>> finished_;
  std::uint64_t next_seq_ = 0;
  std::uint64_t next_out_ = 0;
  std::size_t open_ = 0;
  bool accepting_ = false;
  bool accept_closed_ = false;
  bool stopping_ = false;
  bool passing_ = true;
  ListenSummary summary_;
};

Result<Listener, ListenRefusal> Listener::open(const ListenOptions& options) {
  using Kind = ListenRefusal::Kind;
  if (!is_owl_id(options.id)) {
    return ListenRefusal{Kind::BadId, "not an owl id: " + debug_quote(options.id)};
  }
  auto state = std::make_unique<State>();
  state->options = options;
  state->owlery = owlery_dir();
  state->perch = state->owlery / path_from_utf8(options.id);
  state->pid = current_pid();
  const std::string taken = "owl " + options.id + " is already here: ";

  if (const auto recorded = read_pid(state->perch);
      recorded && *recorded != state->pid && process_alive(*recorded)) {
    return ListenRefusal{Kind::Taken,
                         taken + "its record names the live process " + std::to_string(*recorded)};
  }

  std::error_code error;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), options.port);
  state->acceptor.open(endpoint.protocol(), error);
  if (!error) {
    state->acceptor.bind(endpoint, error);
  }
  if (!error) {
    state->acceptor.listen(asio::socket_base::max_listen_connections, error);
  }
  if (error) {
    return ListenRefusal{Kind::Failed, "cannot listen on 127.0.0.1:" +
                                           std::to_string(options.port) + ": " + error_text(error)};
  }
  const std::uint16_t port = state->acceptor.local_endpoint(error).port();
  state->port = port;

  const std::string started = rfc3339_utc(std::chrono::system_clock::now());
  const AgentEntry entry{options.id, "127.0.0.1:" + std::to_string(port), state->pid, started};
  const auto entered = registry_enter(state->owlery, entry);
  if (!entered.has_value()) {
    return ListenRefusal{Kind::Failed,
                         "cannot enter the registry: " + db::to_string(entered.error())};
  }
  if (entered.value()) {
    return ListenRefusal{Kind::Taken, taken + "the registry names the live process " +
                                          std::to_string(*entered.value())};
  }
  state->holding = true;  // from here on, a failure leaves the registry again
  if (auto registry = open_registry(state->owlery); registry.has_value()) {
    state->registry.emplace(std::move(registry).value());
  }

  std::filesystem::create_directories(state->perch, error);
  InfoJson record;
  record.owl_id = options.id;
  record.started = started;
  record.mode = "listen";
  record.pid = state->pid;
  const auto session = env_var("ZUN_SESSION_ID");
  record.session_id =
      session.has_value() && !session.value().empty() ? session.value() : fresh_session_id();
  record.state = OwlState::Listener;
  record.parent_pid = current_parent_pid();
  if (error || !write_info(state->perch, record)) {
    state->leave();
    return ListenRefusal{Kind::Failed, "cannot write the record of " + options.id};
  }
  if (!create_marker(state->perch / "ready")) {
    state->leave();
    return ListenRefusal{Kind::Failed, "cannot create the ready marker of " + options.id};
  }
  return Listener(std::move(state));
}

Listener::Listener(std::unique_ptr<State> state) : state_(std::move(state)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;

Listener::~Listener() {
  if (state_) {
    state_->leave();
  }
}

std::uint16_t Listener::port() const {
  return state_->port;
}

ListenSummary Listener::run(const ListenHandlers& handlers, const ListenLimits& limits) {
  ListenRun run(*state_, handlers, limits);
  return run.run();
}

std::function<void()> Listener::stopper() const {
  return [control = state_->control, io = state_->io] {
    const std::lock_guard lock(control->mutex);
    control->requested = true;
    if (control->run != nullptr) {
      asio::post(*io, [control] {
        const std::lock_guard inner(control->mutex);
        if (control->run != nullptr) {
          control->run->begin_stop();
        }
      });
    }
  };
}

}  // namespace zun
