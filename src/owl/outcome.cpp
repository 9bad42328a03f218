#include "owl/outcome.h"

#include <array>
#include <charconv>
#include <cstddef>

namespace zun {
namespace {

constexpr std::array<char, 16> kHex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                       '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

void append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') {
      continue;
    }
    out.append(text, copied, i - copied);
    copied = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text, copied);
  out.push_back('"');
}

void append_uint(std::string& out, std::uint64_t value) {
  std::array<char, 20> digits{};
  const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  out.append(digits.data(), result.ptr);
}

void append_bool(std::string& out, bool value) {
  out += value ? "true" : "false";
}

// Writes one record: `field` takes the key already quoted with its colon, so that the keys,
// which are fixed, cost a single append.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;
  ~ObjectWriter() { out_.push_back('}'); }

  std::string& field(std::string_view quoted_key_and_colon) {
    if (!first_) {
      out_.push_back(',');
    }
    first_ = false;
    out_ += quoted_key_and_colon;
    return out_;
  }

 private:
  std::string& out_;
  bool first_ = true;
};

template <typename T, typename WriteElement>
void append_list(std::string& out, const std::vector<T>& items, WriteElement write_element) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) {
      out.push_back(',');
    }
    write_element(out, items[i]);
  }
  out.push_back(']');
}

void append_entry(std::string& out, const ListEntry& entry) {
  ObjectWriter object(out);
  append_string(object.field(R"("id":)"), entry.id);
  append_uint(object.field(R"("pending":)"), entry.pending);
  append_string(object.field(R"("state":)"), entry.state);
  append_bool(object.field(R"("online":)"), entry.online);
  append_bool(object.field(R"("is_live":)"), entry.is_live);
}

void append_check(std::string& out, const DoctorCheck& check) {
  ObjectWriter object(out);
  append_string(object.field(R"("name":)"), check.name);
  append_string(object.field(R"("status":)"), check.status);
  append_string(object.field(R"("detail":)"), check.detail);
}

void append_text(std::string& out, const std::string& text) {
  append_string(out, text);
}

template <typename Record, typename Write>
std::string write_record(const Record& record, Write write) {
  std::string out;
  out.reserve(64);
  write(out, record);
  return out;
}

}  // namespace

std::string_view to_string(SendStatus status) {
  switch (status) {
    case SendStatus::Sent:
      return "sent";
    case SendStatus::Queued:
      return "queued";
    case SendStatus::NoPerch:
      return "no_perch";
    case SendStatus::EmptyMessage:
      return "empty_message";
  }
  return "unknown";
}

std::string_view to_string(RingStatus status) {
  switch (status) {
    case RingStatus::SentAndReplied:
      return "sent_and_replied";
    case RingStatus::Queued:
      return "queued";
    case RingStatus::NoPerch:
      return "no_perch";
    case RingStatus::EmptyMessage:
      return "empty_message";
  }
  return "unknown";
}

std::string_view to_string(StopMode mode) {
  switch (mode) {
    case StopMode::Single:
      return "single";
    case StopMode::All:
      return "all";
  }
  return "unknown";
}

std::string to_json(const ListEntry& entry) {
  return write_record(entry, append_entry);
}

std::string to_json(const ListOutcome& outcome) {
  return write_record(outcome, [](std::string& out, const ListOutcome& o) {
    ObjectWriter object(out);
    append_list(object.field(R"("online":)"), o.online, append_entry);
    append_list(object.field(R"("offline":)"), o.offline, append_entry);
  });
}

std::string to_json(const SendOutcome& outcome) {
  return write_record(outcome, [](std::string& out, const SendOutcome& o) {
    ObjectWriter object(out);
    append_string(object.field(R"("target":)"), o.target);
    append_string(object.field(R"("status":)"), to_string(o.status));
    append_bool(object.field(R"("queued":)"), o.queued);
  });
}

std::string to_json(const RingOutcome& outcome) {
  return write_record(outcome, [](std::string& out, const RingOutcome& o) {
    ObjectWriter object(out);
    append_string(object.field(R"("target":)"), o.target);
    append_string(object.field(R"("status":)"), to_string(o.status));
    std::string& reply = object.field(R"("reply":)");
    if (o.reply) {
      append_string(reply, *o.reply);
    } else {
      reply += "null";
    }
  });
}

std::string to_json(const StopOutcome& outcome) {
  return write_record(outcome, [](std::string& out, const StopOutcome& o) {
    ObjectWriter object(out);
    append_list(object.field(R"("stopped":)"), o.stopped, append_text);
    append_string(object.field(R"("mode":)"), to_string(o.mode));
  });
}

std::string to_json(const WhoamiOutcome& outcome) {
  return write_record(outcome, [](std::string& out, const WhoamiOutcome& o) {
    ObjectWriter object(out);
    append_string(object.field(R"("owl_id":)"), o.owl_id);
    append_bool(object.field(R"("is_live":)"), o.is_live);
  });
}

std::string to_json(const DoctorCheck& check) {
  return write_record(check, append_check);
}

std::string to_json(const DoctorOutcome& outcome) {
  return write_record(outcome, [](std::string& out, const DoctorOutcome& o) {
    ObjectWriter object(out);
    append_list(object.field(R"("checks":)"), o.checks, append_check);
    append_uint(object.field(R"("pass_count":)"), o.pass_count);
    append_uint(object.field(R"("warn_count":)"), o.warn_count);
    append_uint(object.field(R"("fail_count":)"), o.fail_count);
  });
}

}  // namespace zun
