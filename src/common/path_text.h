// Conversion between texts (UTF-8) and platform paths.
//
// On Windows the conversion goes through UTF-16, never through the ANSI code page, and invalid
// UTF-8 in a text becomes U+FFFD in the path; on POSIX a text's bytes are the path. A path that
// is not valid Unicode becomes text with U+FFFD for each invalid part.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zun {

std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

// The path as UTF-8 only when it is valid Unicode as it stands.
std::optional<std::string> path_to_utf8_exact(const std::filesystem::path& path);

}  // namespace zun
