#include "owl/frame_reader.h"

namespace zun {

std::uint32_t frame_length(const std::array<unsigned char, 4>& header) {
  return (std::uint32_t{header[0]} << 24U) | (std::uint32_t{header[1]} << 16U) |
         (std::uint32_t{header[2]} << 8U) | std::uint32_t{header[3]};
}

FrameMessage split_frame_payload(std::string_view payload) {
  constexpr std::string_view kReplyTo = "__REPLY_TO__:";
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

}  // namespace zun
