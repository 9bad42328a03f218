#include "owl/tcp.h"

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

namespace zun {
namespace {

// Decimal digits without a sign or a leading zero ("0" itself is fine), at most `max`.
std::optional<std::uint32_t> plain_number(std::string_view text, std::uint32_t max) {
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > max) {
    return std::nullopt;
  }
  return value;
}

bool dotted_ipv4(std::string_view text) {
  for (int part = 0; part < 4; ++part) {
    const std::size_t dot = text.find('.');
    if ((part < 3) == (dot == std::string_view::npos)) {
      return false;
    }
    if (!plain_number(text.substr(0, dot), 255)) {
      return false;
    }
    text = part < 3 ? text.substr(dot + 1) : std::string_view();
  }
  return true;
}

bool ipv6_text(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
    return false;  // zone ids ("%eth0") and anything else that would need a lookup
  }
  asio::error_code error;
  (void)asio::ip::make_address_v6(std::string(text), error);
  return !error;
}

asio::ip::tcp::endpoint endpoint_of(const SocketAddress& address) {
  return {asio::ip::make_address(address.ip), address.port};
}

}  // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  const auto port = plain_number(text.substr(colon + 1), 65535);
  if (!port) {
    return std::nullopt;
  }
  const std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string_view inner = host.substr(1, host.size() - 2);
    if (!ipv6_text(inner)) {
      return std::nullopt;
    }
    return SocketAddress{std::string(inner), static_cast<std::uint16_t>(*port), true};
  }
  if (!dotted_ipv4(host)) {
    return std::nullopt;
  }
  return SocketAddress{std::string(host), static_cast<std::uint16_t>(*port), false};
}

struct TcpConnection::State {
  asio::io_context io{1};
  asio::ip::tcp::socket socket{io};

  // Runs the loop until the started operation's handler has set `done`, or until the deadline;
  // a late operation is cancelled by closing the socket and given `timed_out`.
  template <typename Deadline>
  std::error_code finish(const bool& done, const std::error_code& result, Deadline deadline) {
    io.restart();
    io.run_until(deadline);
    if (done) {
      return result;
    }
    asio::error_code ignored;
    socket.close(ignored);
    io.restart();
    io.run();  // the cancelled handler runs here, before `done` and `result` go out of scope
    return std::make_error_code(std::errc::timed_out);
  }
};

TcpConnection::TcpConnection(std::unique_ptr<State> state) : state_(std::move(state)) {}
TcpConnection::TcpConnection(TcpConnection&&) noexcept = default;
TcpConnection& TcpConnection::operator=(TcpConnection&&) noexcept = default;

TcpConnection::~TcpConnection() {
  if (state_) {
    asio::error_code ignored;
    state_->socket.close(ignored);
  }
}

Result<TcpConnection, std::error_code> connect_tcp(const SocketAddress& address,
                                                   std::chrono::milliseconds timeout) {
  auto state = std::make_unique<TcpConnection::State>();
  bool done = false;
  std::error_code result;
  state->socket.async_connect(endpoint_of(address), [&](const asio::error_code& error) {
    done = true;
    result = error;
  });
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (const std::error_code error = state->finish(done, result, deadline)) {
    return error;
  }
  return TcpConnection(std::move(state));
}

std::error_code write_all(TcpConnection& connection, std::string_view bytes,
                          std::chrono::steady_clock::time_point deadline) {
  TcpConnection::State& state = *connection.state_;
  if (!state.socket.is_open()) {
    return std::make_error_code(std::errc::not_connected);
  }
  bool done = false;
  std::error_code result;
  asio::async_write(state.socket, asio::buffer(bytes.data(), bytes.size()),
                    [&](const asio::error_code& error, std::size_t written) {
                      done = true;
                      result = error;
                      if (!error && written != bytes.size()) {
                        result = std::make_error_code(std::errc::io_error);
                      }
                    });
  std::error_code error = state.finish(done, result, deadline);
  if (error) {
    asio::error_code ignored;
    state.socket.close(ignored);
  }
  return error;
}

}  // namespace zun
