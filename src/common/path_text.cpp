#include "common/path_text.h"

#include <type_traits>

#include "common/text.h"

namespace zun {
namespace {

using NativeChar = std::filesystem::path::value_type;

// A template, so that only the platform's own kind of native path string is compiled.
template <typename NativeString>
std::string native_to_utf8(const NativeString& native) {
  if constexpr (std::is_same_v<typename NativeString::value_type, wchar_t>) {
    return wide_to_utf8(native);
  } else {
    return repair_utf8(native);
  }
}

template <typename NativeString>
bool native_is_unicode(const NativeString& native) {
  if constexpr (std::is_same_v<typename NativeString::value_type, wchar_t>) {
    return is_valid_utf16(native);
  } else {
    return is_valid_utf8(native);
  }
}

}  // namespace

std::filesystem::path path_from_utf8(std::string_view text) {
  if constexpr (std::is_same_v<NativeChar, wchar_t>) {
    return std::filesystem::path(utf8_to_wide(text));
  } else {
    return std::filesystem::path(std::string(text));
  }
}

std::string path_to_utf8(const std::filesystem::path& path) {
  return native_to_utf8(path.native());
}

std::optional<std::string> path_to_utf8_exact(const std::filesystem::path& path) {
  if (!native_is_unicode(path.native())) {
    return std::nullopt;
  }
  return native_to_utf8(path.native());
}

}  // namespace zun
