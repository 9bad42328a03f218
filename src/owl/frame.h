// The delivery frame, both ends of the wire: what a sender writes and what a listener reads and
// answers.
//
// One frame per TCP connection: the 4-byte big-endian payload length, then the payload, which is
// "__REPLY_TO__:" + sender + line feed + body + line feed, or body + line feed from an empty
// sender. A zun listener that has kept a frame in its spool answers with the confirmation
// `kConfirmation` and closes; it says that it confirms with its perch's `kConfirmsMarker` file,
// which holds its pid in decimal. A sender that never reads the answer loses nothing by it.
//
// The reader is forgiving where the frame is odd and strict where it is dangerous: a payload
// without the sender line is a body from the empty sender, but a length above
// `kMaxFrameLength` is refused before any of the payload is read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zun {

inline constexpr std::uint32_t kMaxFrameLength = 16U * 1024U * 1024U;

// The listener's answer to a frame it has kept: these four bytes, nothing else.
inline constexpr std::string_view kConfirmation = "kept";

// The perch file by which a listener says that it confirms frames; it holds the listener's pid.
inline constexpr std::string_view kConfirmsMarker = ".confirms";

// The byte length of `frame_payload`, without building it.
std::uint64_t frame_payload_size(std::string_view reply_to, std::string_view body);

// The frame's payload: "__REPLY_TO__:" + reply_to + "\n" + body + "\n", or body + "\n" when
// reply_to is empty.
std::string frame_payload(std::string_view reply_to, std::string_view body);

// The 4-byte big-endian length field; nothing for a payload of 2^32 bytes or more.
std::optional<std::string> frame_header(std::uint64_t payload_size);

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

// The pid that a `kConfirmsMarker` file's text names: decimal digits, and an optional line
// feed; nothing for anything else.
std::optional<std::uint32_t> confirms_marker_pid(std::string_view text);

// The text of the marker for `pid`.
std::string confirms_marker_text(std::uint32_t pid);

}  // namespace zun
