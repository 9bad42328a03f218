#include "common/text.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace zun {
namespace {

// What a lead byte promises: the sequence's length and the range of its second byte, which is
// narrower than 80..BF where overlong forms, surrogates or code points above U+10FFFF would
// otherwise slip through. A length of 0 means the byte cannot start a sequence.
struct LeadByte {
  std::size_t length;
  unsigned char second_low;
  unsigned char second_high;
};

LeadByte lead_byte(unsigned char lead) {
  if (lead < 0x80)
    return {1, 0, 0};
  if (lead >= 0xC2 && lead <= 0xDF)
    return {2, 0x80, 0xBF};
  if (lead == 0xE0)
    return {3, 0xA0, 0xBF};
  if (lead == 0xED)
    return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF)
    return {3, 0x80, 0xBF};
  if (lead == 0xF0)
    return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3)
    return {4, 0x80, 0xBF};
  if (lead == 0xF4)
    return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// How many bytes from `pos` follow the lead byte's promise, at most its length.
std::size_t matching_prefix(std::string_view s, std::size_t pos, const LeadByte& lead) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  std::size_t matched = 1;
  if (lead.length > 1 && pos + 1 < s.size() && byte(1) >= lead.second_low &&
      byte(1) <= lead.second_high) {
    matched = 2;
    while (matched < lead.length && pos + matched < s.size() && (byte(matched) & 0xC0) == 0x80) {
      ++matched;
    }
  }
  return matched;
}

// Length of the valid UTF-8 sequence that starts at `pos`, or 0 when the bytes there are not one.
std::size_t utf8_sequence_length(std::string_view s, std::size_t pos) {
  const LeadByte lead = lead_byte(static_cast<unsigned char>(s[pos]));
  if (lead.length == 0) {
    return 0;
  }
  return matching_prefix(s, pos, lead) == lead.length ? lead.length : 0;
}

// Length of the maximal invalid part that starts at `pos`, where no valid sequence starts: the
// lead byte with the bytes that fit it before the sequence broke off, or the one byte.
std::size_t invalid_part_length(std::string_view s, std::size_t pos) {
  const LeadByte lead = lead_byte(static_cast<unsigned char>(s[pos]));
  return lead.length == 0 ? 1 : matching_prefix(s, pos, lead);
}

void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

char32_t decode_utf8(std::string_view s, std::size_t pos, std::size_t length) {
  const auto byte = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[pos + i]));
  };
  switch (length) {
    case 1:
      return byte(0);
    case 2:
      return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3:
      return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default:
      return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
             (byte(3) & 0x3F);
  }
}

constexpr char32_t kReplacement = 0xFFFD;
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

constexpr std::array<char, 16> kHexUpper = {'0', '1', '2', '3', '4', '5', '6', '7',
                                            '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
constexpr std::array<char, 16> kHexLower = {'0', '1', '2', '3', '4', '5', '6', '7',
                                            '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t length = utf8_sequence_length(bytes, pos);
    if (length == 0) {
      return false;
    }
    pos += length;
  }
  return true;
}

std::optional<std::string> utf8_error(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t length = utf8_sequence_length(bytes, pos);
    if (length == 0) {
      const std::size_t invalid = invalid_part_length(bytes, pos);
      if (pos + invalid == bytes.size() &&
          invalid < lead_byte(static_cast<unsigned char>(bytes[pos])).length) {
        return "incomplete utf-8 byte sequence from index " + std::to_string(pos);
      }
      return "invalid utf-8 sequence of " + std::to_string(invalid) + " bytes from index " +
             std::to_string(pos);
    }
    pos += length;
  }
  return std::nullopt;
}

std::string repair_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t length = utf8_sequence_length(bytes, pos);
    if (length == 0) {
      out += kReplacementUtf8;
      pos += invalid_part_length(bytes, pos);
    } else {
      out.append(bytes.substr(pos, length));
      pos += length;
    }
  }
  return out;
}

std::wstring utf8_to_wide(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t length = utf8_sequence_length(text, pos);
    char32_t code_point = kReplacement;
    if (length == 0) {
      pos += invalid_part_length(text, pos);
    } else {
      code_point = decode_utf8(text, pos, length);
      pos += length;
    }
    if (code_point >= 0x10000) {
      code_point -= 0x10000;
      out.push_back(static_cast<wchar_t>(0xD800 + (code_point >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + (code_point & 0x3FF)));
    } else {
      out.push_back(static_cast<wchar_t>(code_point));
    }
  }
  return out;
}

std::string wide_to_utf8(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    const auto unit = static_cast<char32_t>(wide[i]);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < wide.size()) {
      const auto next = static_cast<char32_t>(wide[i + 1]);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
        ++i;
        continue;
      }
    }
    const bool surrogate = unit >= 0xD800 && unit <= 0xDFFF;
    append_utf8(out, surrogate || unit > 0x10FFFF ? kReplacement : unit);
  }
  return out;
}

bool is_valid_utf16(std::wstring_view wide) {
  for (std::size_t i = 0; i < wide.size(); ++i) {
    const auto unit = static_cast<char32_t>(wide[i]);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < wide.size() &&
        static_cast<char32_t>(wide[i + 1]) >= 0xDC00 &&
        static_cast<char32_t>(wide[i + 1]) <= 0xDFFF) {
      ++i;
    } else if ((unit >= 0xD800 && unit <= 0xDFFF) || unit > 0x10FFFF) {
      return false;
    }
  }
  return true;
}

std::string debug_quote(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  out.push_back('"');
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t length = utf8_sequence_length(bytes, pos);
    const auto c = static_cast<unsigned char>(bytes[pos]);
    if (length == 0) {
      out += "\\x";
      out.push_back(kHexUpper[c >> 4]);
      out.push_back(kHexUpper[c & 0xF]);
      ++pos;
      continue;
    }
    if (length > 1) {
      out.append(bytes.substr(pos, length));
      pos += length;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) {
            out.push_back(kHexLower[c >> 4]);
          }
          out.push_back(kHexLower[c & 0xF]);
          out.push_back('}');
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++pos;
  }
  out.push_back('"');
  return out;
}

namespace {

// The UTF-8 encodings of the White_Space characters. Each begins with a byte that can only start
// a character, so a match at either end of a text is a whole character.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

std::size_t leading_white_space(std::string_view text) {
  for (const std::string_view space : kWhiteSpace) {
    if (text.substr(0, space.size()) == space) {
      return space.size();
    }
  }
  return 0;
}

std::size_t trailing_white_space(std::string_view text) {
  for (const std::string_view space : kWhiteSpace) {
    if (text.size() >= space.size() && text.substr(text.size() - space.size()) == space) {
      return space.size();
    }
  }
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (const std::size_t n = leading_white_space(text)) {
    text.remove_prefix(n);
  }
  while (const std::size_t n = trailing_white_space(text)) {
    text.remove_suffix(n);
  }
  return text;
}

}  // namespace zun
