// The perch record: the "info.json" file in a perch folder that describes its owl.
//
// Components outside this system write the file; this system only reads it. `parse_info`
// accepts or refuses a JSON text whole: an object with the six required members in any order
// (unknown members skipped whatever they hold, a repeated key refused), or an array of exactly
// the nine values in field order; nothing but white space around it, and no byte-order mark.
// The readers read the file afresh on each call and give an absent value for every failure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.h"

namespace zun {

enum class OwlState { Listener, Capsule, Live, Psyche, Spine, Touch, Working };

// "listener", "capsule", ... as in "info.json"; also the lower-case display name.
std::string_view serialized_name(OwlState state);
// "Listener", "Capsule", ...
std::string_view display_name(OwlState state);

// The process id as written: a number that fits 32 unsigned bits, or any text.
using PidValue = std::variant<std::uint32_t, std::string>;

struct InfoJson {
  std::string owl_id;
  std::string started;
  std::string mode;
  PidValue pid;
  std::string session_id;
  OwlState state = OwlState::Listener;
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::string> parent_id;
  std::optional<std::string> agent_id;

  friend bool operator==(const InfoJson&, const InfoJson&) = default;
};

// Why a text was refused, in the JSON reader's words.
struct InfoParseError {
  std::string message;
};

std::string to_debug_string(const InfoParseError& error);

Result<InfoJson, InfoParseError> parse_info(std::string_view text);

// The perch's "info.json", when it can be read as UTF-8 and parses.
std::optional<InfoJson> read_info(const std::filesystem::path& perch);
// The record's pid when it has the number form.
std::optional<std::uint32_t> read_pid(const std::filesystem::path& perch);
std::optional<std::uint32_t> read_parent_pid(const std::filesystem::path& perch);

}  // namespace zun
