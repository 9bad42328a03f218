#include "owl/send.h"

#include <filesystem>

#include "common/owlery.h"
#include "common/process.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/text.h"
#include "owl/list.h"

namespace zun {
namespace {

// Whether anything exists at the perch path; a dangling link or unreadable metadata is nothing.
bool perch_exists(std::string_view target) {
  const auto perch = perch_dir(target);
  if (!perch) {
    return false;
  }
  std::error_code error;
  const auto status = std::filesystem::status(*perch, error);
  return !error && status.type() != std::filesystem::file_type::not_found;
}

// Whether the frame reached the listener registered for the target. A failed connect to a
// process that is gone also takes its registry row out.
bool deliver_over_tcp(const std::filesystem::path& owlery, std::string_view target,
                      std::string_view from, std::string_view body) {
  const std::optional<std::string> registered = registry_address(owlery, target);
  if (!registered) {
    return false;
  }
  const std::optional<SocketAddress> address = parse_socket_address(*registered);
  if (!address) {
    return false;
  }
  // A payload too long for the length field never goes over TCP.
  if (!frame_header(frame_payload_size(from, body))) {
    return false;
  }
  auto connection = connect_tcp(*address, kSendConnectTimeout);
  if (!connection.has_value()) {
    const std::optional<std::uint32_t> pid = registry_pid(owlery, target);
    if (pid && !process_alive(*pid)) {
      (void)registry_remove(owlery, target);
    }
    return false;
  }
  return !write_frame(connection.value(), from, body);
}

}  // namespace

constexpr std::string_view kReplyTo = "__REPLY_TO__:";

std::uint64_t frame_payload_size(std::string_view reply_to, std::string_view body) {
  const std::uint64_t reply_line = reply_to.empty() ? 0 : kReplyTo.size() + reply_to.size() + 1;
  return reply_line + body.size() + 1;
}

std::string frame_payload(std::string_view reply_to, std::string_view body) {
  std::string payload;
  payload.reserve(static_cast<std::size_t>(frame_payload_size(reply_to, body)));
  if (!reply_to.empty()) {
    payload += kReplyTo;
    payload += reply_to;
    payload += '\n';
  }
  payload += body;
  payload += '\n';
  return payload;
}

std::optional<std::string> frame_header(std::uint64_t payload_size) {
  if (payload_size > 0xFFFFFFFFULL) {
    return std::nullopt;
  }
  std::string header(4, '\0');
  for (int i = 0; i < 4; ++i) {
    header[static_cast<std::size_t>(i)] = static_cast<char>((payload_size >> (24 - 8 * i)) & 0xFF);
  }
  return header;
}

std::error_code write_frame(TcpConnection& connection, std::string_view reply_to,
                            std::string_view body) {
  const std::string payload = frame_payload(reply_to, body);
  const std::optional<std::string> header = frame_header(payload.size());
  if (!header) {
    return std::make_error_code(std::errc::message_size);
  }
  const auto deadline = std::chrono::steady_clock::now() + kSendWriteTimeout;
  if (std::error_code error = write_all(connection, *header, deadline)) {
    return error;
  }
  return write_all(connection, payload, deadline);
}

db::DbStatus deliver_message(std::string_view target, std::string_view from,
                             std::string_view body) {
  const std::filesystem::path owlery = owlery_dir();
  if (deliver_over_tcp(owlery, target, from, body)) {
    return std::monostate{};
  }
  return queue_message(owlery, target, from, body);
}

Result<SendOutcome> send_result(std::string_view target, std::string_view from,
                                std::string_view body) {
  const bool online = perch_online(target);
  if (!online && !perch_exists(target)) {
    return SendOutcome{std::string(target), SendStatus::NoPerch, false};
  }
  const std::string_view trimmed = trim_white_space(body);
  if (trimmed.empty()) {
    return SendOutcome{std::string(target), SendStatus::EmptyMessage, false};
  }
  if (const db::DbStatus delivered = deliver_message(target, from, trimmed);
      !delivered.has_value()) {
    return ErrorText{"failed to deliver or queue message for " + std::string(target) + ": " +
                     db::to_string(delivered.error())};
  }
  if (online) {
    return SendOutcome{std::string(target), SendStatus::Sent, false};
  }
  return SendOutcome{std::string(target), SendStatus::Queued, true};
}

std::vector<Result<SendOutcome>> broadcast_result(std::string_view from, std::string_view body) {
  std::vector<Result<SendOutcome>> results;
  for (const ListEntry& owl : list_result(true, false, false).online) {
    if (owl.id != from) {
      results.push_back(send_result(owl.id, from, body));
    }
  }
  return results;
}

}  // namespace zun
