// Sending a message to an owl: the operation behind the send command.
//
// The target's perch says whether it is online; a body of nothing but white space is refused.
// Delivery tries the target's registered listener over TCP (one frame per connection: a 4-byte
// big-endian payload length, then the payload) and falls back to the target's spool when there
// is no usable address, the connect fails within 2 seconds or the writes miss their shared
// 2-second deadline. A message that reaches neither is reported, never dropped in silence.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/db.h"
#include "common/error.h"
#include "owl/outcome.h"
#include "owl/tcp.h"

namespace zun {

inline constexpr std::chrono::milliseconds kSendConnectTimeout{2000};
inline constexpr std::chrono::milliseconds kSendWriteTimeout{2000};

// `Sent` or `Queued` by whether the target was online, `NoPerch`, or `EmptyMessage`; an error
// text when the message could be neither delivered nor queued.
Result<SendOutcome> send_result(std::string_view target, std::string_view from,
                                std::string_view body);

// One `send_result` for each owl that `list_result` reports online, in its order, leaving out
// the sender itself.
std::vector<Result<SendOutcome>> broadcast_result(std::string_view from, std::string_view body);

// Hands the body to the target's listener or, failing that, to its spool. The error is the
// spool's when the message got through neither way.
db::DbStatus deliver_message(std::string_view target, std::string_view from, std::string_view body);

// The byte length of `frame_payload`, without building it.
std::uint64_t frame_payload_size(std::string_view reply_to, std::string_view body);

// The frame's payload: "__REPLY_TO__:" + reply_to + "\n" + body + "\n", or body + "\n" when
// reply_to is empty.
std::string frame_payload(std::string_view reply_to, std::string_view body);

// The 4-byte big-endian length field; nothing for a payload of 2^32 bytes or more.
std::optional<std::string> frame_header(std::uint64_t payload_size);

// Writes one frame (the length, then the payload), both writes within kSendWriteTimeout.
// A payload too long for the length field is refused with `std::errc::message_size` before
// anything is written.
std::error_code write_frame(TcpConnection& connection, std::string_view reply_to,
                            std::string_view body);

}  // namespace zun
