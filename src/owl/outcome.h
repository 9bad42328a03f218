// The outcome records of zun's commands and their JSON form.
//
// Each command reports its result as one of these plain records. `to_json` writes a record as
// one line of compact JSON: keys in declared field order, every field always present (an absent
// optional text is null), no white space anywhere, texts copied byte for byte except for the
// quote, the backslash and the control bytes below 0x20. It cannot fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zun {

struct ListEntry {
  std::string id;
  std::uint64_t pending = 0;  // messages waiting in the perch's spool
  std::string state;          // the owl's state word, for example "listener"
  bool online = false;
  bool is_live = false;

  friend bool operator==(const ListEntry&, const ListEntry&) = default;
};

struct ListOutcome {
  std::vector<ListEntry> online;
  std::vector<ListEntry> offline;

  friend bool operator==(const ListOutcome&, const ListOutcome&) = default;
};

enum class SendStatus { Sent, Queued, NoPerch, EmptyMessage };

struct SendOutcome {
  std::string target;  // exactly as the caller gave it
  SendStatus status = SendStatus::Sent;
  bool queued = false;  // true exactly when status is Queued

  friend bool operator==(const SendOutcome&, const SendOutcome&) = default;
};

enum class RingStatus { SentAndReplied, Queued, NoPerch, EmptyMessage };

struct RingOutcome {
  std::string target;
  RingStatus status = RingStatus::SentAndReplied;
  std::optional<std::string> reply;

  friend bool operator==(const RingOutcome&, const RingOutcome&) = default;
};

enum class StopMode { Single, All };

struct StopOutcome {
  std::vector<std::string> stopped;  // ids of the owls that were stopped
  StopMode mode = StopMode::Single;

  friend bool operator==(const StopOutcome&, const StopOutcome&) = default;
};

struct WhoamiOutcome {
  std::string owl_id;
  bool is_live = false;

  friend bool operator==(const WhoamiOutcome&, const WhoamiOutcome&) = default;
};

struct DoctorCheck {
  std::string name;
  std::string status;  // "pass", "warn" or "fail"
  std::string detail;

  friend bool operator==(const DoctorCheck&, const DoctorCheck&) = default;
};

struct DoctorOutcome {
  std::vector<DoctorCheck> checks;
  std::uint32_t pass_count = 0;
  std::uint32_t warn_count = 0;
  std::uint32_t fail_count = 0;

  friend bool operator==(const DoctorOutcome&, const DoctorOutcome&) = default;
};

// The JSON texts of the enums: "sent", "sent_and_replied", "no_perch", "single", ...
std::string_view to_string(SendStatus status);
std::string_view to_string(RingStatus status);
std::string_view to_string(StopMode mode);

std::string to_json(const ListEntry& entry);
std::string to_json(const ListOutcome& outcome);
std::string to_json(const SendOutcome& outcome);
std::string to_json(const RingOutcome& outcome);
std::string to_json(const StopOutcome& outcome);
std::string to_json(const WhoamiOutcome& outcome);
std::string to_json(const DoctorCheck& check);
std::string to_json(const DoctorOutcome& outcome);

}  // namespace zun
