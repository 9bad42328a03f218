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
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view existing = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (existing.ends_with('\r')) {
      existing.remove_suffix(1);
    }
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
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    const std::size_t tab = line.rfind('\t');
    if (tab != std::string_view::npos && line.substr(0, tab) == session_id) {
      owl = std::string(line.substr(tab + 1));
    }
  }
  return owl;
}

}  // namespace zun
