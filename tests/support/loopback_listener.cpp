#include "support/loopback_listener.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zun::testing {

struct LoopbackListener::State {
  Mode mode = Mode::ReadAll;
  std::string answer;
  std::string ip;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io};
  bool bound = false;
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> held;  // NeverRead: kept open, unread
  mutable std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> ended;
  std::size_t accepted = 0;
  std::thread thread;

  void accept_next() {
    auto socket = std::make_shared<asio::ip::tcp::socket>(io);
    acceptor.async_accept(*socket, [this, socket](const asio::error_code& error) {
      if (error) {
        return;  // the acceptor was closed
      }
      {
        const std::lock_guard guard(lock);
        ++accepted;
      }
      if (mode == Mode::NeverRead) {
        held.push_back(socket);
      } else if (mode == Mode::AnswerFrame) {
        answer_frame(socket);
      } else {
        read_all(socket, std::make_shared<std::string>());
      }
      accept_next();
    });
  }

  void read_all(const std::shared_ptr<asio::ip::tcp::socket>& socket,
                const std::shared_ptr<std::string>& bytes) {
    auto chunk = std::make_shared<std::array<char, 65536>>();
    socket->async_read_some(
        asio::buffer(*chunk),
        [this, socket, bytes, chunk](const asio::error_code& error, std::size_t n) {
          bytes->append(chunk->data(), n);
          if (!error) {
            read_all(socket, bytes);
            return;
          }
          end(*bytes);
        });
  }

  void end(const std::string& bytes) {
    {
      const std::lock_guard guard(lock);
      ended.push_back(bytes);
    }
    changed.notify_all();
  }

  // Reads the 4-byte length and the payload, answers, and closes.
  void answer_frame(const std::shared_ptr<asio::ip::tcp::socket>& socket) {
    auto frame = std::make_shared<std::string>(4, '\0');
    asio::async_read(*socket, asio::buffer(frame->data(), 4),
                     [this, socket, frame](const asio::error_code& error, std::size_t) {
                       if (error) {
                         end(*frame);
                         return;
                       }
                       std::size_t length = 0;
                       for (const char c : *frame) {
                         length = (length << 8U) | static_cast<unsigned char>(c);
                       }
                       frame->resize(4 + length);
                       asio::async_read(
                           *socket, asio::buffer(frame->data() + 4, length),
                           [this, socket, frame](const asio::error_code&, std::size_t) {
                             asio::async_write(
                                 *socket, asio::buffer(answer),
                                 [this, socket, frame](const asio::error_code&, std::size_t) {
                                   asio::error_code ignored;
                                   socket->close(ignored);
                                   end(*frame);
                                 });
                           });
                     });
  }
};

LoopbackListener::LoopbackListener(const std::string& ip, Mode mode, std::string answer)
    : state_(std::make_unique<State>()) {
  state_->mode = mode;
  state_->answer = std::move(answer);
  state_->ip = ip;
  asio::error_code error;
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(ip, error), 0);
  if (error) {
    return;
  }
  state_->acceptor.open(endpoint.protocol(), error);
  if (!error) {
    state_->acceptor.bind(endpoint, error);
  }
  if (!error) {
    state_->acceptor.listen(asio::socket_base::max_listen_connections, error);
  }
  if (error) {
    return;
  }
  state_->bound = true;
  state_->accept_next();
  state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

LoopbackListener::~LoopbackListener() {
  state_->io.stop();
  if (state_->thread.joinable()) {
    state_->thread.join();
  }
}

bool LoopbackListener::listening() const {
  return state_->bound;
}

std::uint16_t LoopbackListener::port() const {
  asio::error_code error;
  return state_->acceptor.local_endpoint(error).port();
}

std::string LoopbackListener::address() const {
  const std::string host =
      state_->ip.find(':') != std::string::npos ? "[" + state_->ip + "]" : state_->ip;
  return host + ":" + std::to_string(port());
}

std::vector<std::string> LoopbackListener::received(std::size_t count,
                                                    std::chrono::milliseconds timeout) {
  std::unique_lock guard(state_->lock);
  state_->changed.wait_for(guard, timeout, [&] { return state_->ended.size() >= count; });
  return state_->ended;
}

std::size_t LoopbackListener::accepted() const {
  const std::lock_guard guard(state_->lock);
  return state_->accepted;
}

struct RefusingPort::State {
  asio::io_context io;
  asio::ip::tcp::socket socket{io};
};

RefusingPort::RefusingPort() : state_(std::make_unique<State>()) {
  state_->socket.open(asio::ip::tcp::v4());
  state_->socket.bind({asio::ip::make_address("127.0.0.1"), 0});
}

RefusingPort::~RefusingPort() = default;

std::string RefusingPort::address() const {
  return "127.0.0.1:" + std::to_string(state_->socket.local_endpoint().port());
}

struct SilentPort::State {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io};
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> fillers;
  bool silent = false;

  // Whether a connect to the port is still unanswered after `wait`.
  bool connect_unanswered(std::chrono::milliseconds wait) {
    auto socket = std::make_unique<asio::ip::tcp::socket>(io);
    auto answered = std::make_shared<bool>(false);  // outlives this call: see below
    socket->async_connect(acceptor.local_endpoint(),
                          [answered](const asio::error_code&) { *answered = true; });
    io.restart();
    io.run_for(wait);
    if (!*answered) {
      fillers.push_back(std::move(socket));  // its handler runs when the port is closed
    }
    return !*answered;
  }
};

SilentPort::SilentPort() : state_(std::make_unique<State>()) {
  state_->acceptor.open(asio::ip::tcp::v4());
  state_->acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
  state_->acceptor.listen(0);
  // The first attempts fill the queue; once one goes unanswered, the port is silent.
  for (int attempt = 0; attempt < 4 && !state_->silent; ++attempt) {
    state_->silent = state_->connect_unanswered(std::chrono::milliseconds(300));
  }
}

SilentPort::~SilentPort() {
  asio::error_code ignored;
  for (auto& socket : state_->fillers) {
    socket->cancel(ignored);
    socket->close(ignored);
  }
  state_->acceptor.close(ignored);
  state_->io.restart();
  state_->io.run();
}

bool SilentPort::silent() const {
  return state_->silent;
}

std::string SilentPort::address() const {
  asio::error_code error;
  return "127.0.0.1:" + std::to_string(state_->acceptor.local_endpoint(error).port());
}

}  // namespace zun::testing
