#include "common/session_cache.h"

#include <string>
#include <system_error>

#include "common/files.h"
#include "common/owlery.h"
#include "common/text.h"

namespace zun {
namespace {

std::filesystem::path cache_path() {
  return owlery_dir() / ".session-cache";
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

void forget_owl_sessions(std::string_view owl_id) {
  const std::filesystem::path path = cache_path();
  const std::optional<std::string> text = read_file(path);
  if (!text || !is_valid_utf8(*text)) {
    return;
  }
  std::string suffix(1, '\t');
  suffix += owl_id;
  std::string kept;
  kept.reserve(text->size());
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);  // a last line without its line feed loses a carriage return too
    }
    if (!ends_with(line, suffix)) {
      kept.append(line);
      kept.push_back('\n');
    }
  }
  replace_file(path, kept);
}

void clear_session_cache() {
  const std::filesystem::path path = cache_path();
  std::error_code error;
  if (std::filesystem::is_directory(std::filesystem::symlink_status(path, error))) {
    return;  // only ever a file; a folder of that name is not ours to remove
  }
  std::filesystem::remove(path, error);
}

}  // namespace zun
