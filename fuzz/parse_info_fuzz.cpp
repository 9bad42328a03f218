// libFuzzer target for parse_info: no input may crash it, leak or trip a sanitizer, and whatever
// it accepts must be JSON that the full reader accepts too.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "common/perch_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = zun::parse_info(text);
  if (parsed.has_value() && !nlohmann::json::accept(text)) {
    __builtin_trap();
  }
  return 0;
}
