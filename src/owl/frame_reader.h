// Reading the frames that `write_frame` sends: the 4-byte big-endian payload length, then the
// payload, which is "__REPLY_TO__:" + sender + line feed + body + line feed, or body + line feed
// from an empty sender.
//
// The reader is forgiving where the frame is odd and strict where it is dangerous: a payload
// without the sender line is a body from the empty sender, but a length above
// `kMaxFrameLength` is refused before any of the payload is read.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zun {

inline constexpr std::uint32_t kMaxFrameLength = 16U * 1024U * 1024U;

// The payload length in a frame's header.
std::uint32_t frame_length(const std::array<unsigned char, 4>& header);

struct FrameMessage {
  std::string from;
  std::string body;

  friend bool operator==(const FrameMessage&, const FrameMessage&) = default;
};

// The sender and the body of a payload. The body loses the one line feed that ends the payload;
// a "__REPLY_TO__:" line without a line feed after it is part of the body, not a sender.
FrameMessage split_frame_payload(std::string_view payload);

}  // namespace zun
