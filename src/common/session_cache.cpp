#include "common/session_cache.h"

#include <string>
#include <system_error>
#include <vector>

#include "common/files.h"
#include "common/owlery.h"
#include "common/text.h"

namespace zun {
namespace {

std::filesystem::path cache_path() {
  return owlery_dir() / ".session-cache";
}

// The cache's lines without their line feeds; a carriage return before a line feed goes too, and
// so does one that ends a last line without its line feed.
std::vector<std::string_view> cache_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    lines.push_back(line);
  }
  return lines;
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
  for (const std::string_view line : cache_lines(*text)) {
    if (!line.ends_with(suffix)) {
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

void remember_owl_session(std::string_view session_id, std::string_view owl_id) {
  if (session_id.empty() || session_id.find_first_of("\t\r\n") != std::string_view::npos ||
      owl_id.find_first_of("\r\n") != std::string_view::npos) {
    return;
  }
  const std::filesystem::path path = cache_path();
  std::string text = read_file(path).value_or("");
  if (!is_valid_utf8(text)) {
    return;
  }
  const std::string line = std::string(session_id) + "\t" + std::string(owl_id);
  for (const std::string_view existing : cache_lines(text)) {
    if (existing == line) {
      return;
    }
  }
  if (!text.empty() && text.back() != '\n') {
    text += '\n';
  }
  replace_file(path, text + line + "\n");
}

std::optional<std::string> session_owl(std::string_view session_id) {
  const std::optional<std::string> text = read_file(cache_path());
  if (!text || session_id.empty()) {
    return std::nullopt;
  }
  std::optional<std::string> owl;
  for (const std::string_view line : cache_lines(*text)) {
    const std::size_t tab = line.rfind('\t');
    if (tab != std::string_view::npos && line.substr(0, tab) == session_id) {
      owl = std::string(line.substr(tab + 1));
    }
  }
  return owl;
}

}  // namespace zun
