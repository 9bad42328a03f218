#include "owl/frame.h"

namespace zun {
namespace {

constexpr std::string_view kReplyTo = "__REPLY_TO__:";

}  // namespace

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

std::uint32_t frame_length(const std::array<unsigned char, 4>& header) {
  return (std::uint32_t{header[0]} << 24U) | (std::uint32_t{header[1]} << 16U) |
         (std::uint32_t{header[2]} << 8U) | std::uint32_t{header[3]};
}

FrameMessage split_frame_payload(std::string_view payload) {
  FrameMessage message;
  if (payload.starts_with(kReplyTo)) {
    const std::size_t end = payload.find('\n', kReplyTo.size());
    if (end != std::string_view::npos) {
      message.from = payload.substr(kReplyTo.size(), end - kReplyTo.size());
      payload.remove_prefix(end + 1);
    }
  }
  if (payload.ends_with('\n')) {
    payload.remove_suffix(1);
  }
  message.body = payload;
  return message;
}

std::optional<std::uint32_t> confirms_marker_pid(std::string_view text) {
  if (text.ends_with('\n')) {
    text.remove_suffix(1);
  }
  if (text.empty() || text.size() > 10) {
    return std::nullopt;
  }
  std::uint64_t pid = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (pid > 0xFFFFFFFFULL) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(pid);
}

std::string confirms_marker_text(std::uint32_t pid) {
  return std::to_string(pid) + "\n";
}

}  // namespace zun
