#include "common/files.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <system_error>
#include <thread>

namespace zun {
namespace {

// Never throws: std::random_device may, where it has no source.
std::uint64_t seed() {
  auto value = static_cast<std::uint64_t>(
      std::chrono::high_resolution_clock::now().time_since_epoch().count());
  value ^= std::hash<std::thread::id>{}(std::this_thread::get_id());
  try {
    value ^= std::random_device{}();
  } catch (...) {  // NOLINT(bugprone-empty-catch): the clock and thread id suffice then
  }
  return value;
}

// A name for a temporary file beside `path` that no other writer, thread or process, picks.
std::filesystem::path temporary_beside(const std::filesystem::path& path) {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 random(seed());
  std::filesystem::path temporary = path;
  temporary += ".tmp-" + std::to_string(random()) + "-" + std::to_string(counter++);
  return temporary;
}

}  // namespace

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) {
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::string bytes;
  char buffer[16384];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) {
    return std::nullopt;
  }
  return bytes;
}

std::error_code replace_file(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path temporary = temporary_beside(path);
  std::error_code error = write_private_file(temporary, bytes);
  if (error) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return error;
  }
  // On Windows the rename fails while another process has the file open without sharing
  // deletion; readers hold it only briefly, so try a few times before giving up.
  for (int attempt = 0; attempt < 20; ++attempt) {
    error.clear();
    std::filesystem::rename(temporary, path, error);
    if (!error) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (error) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
  }
  return error;
}

std::error_code create_marker(const std::filesystem::path& path) {
  return write_private_file(path, {});
}

std::filesystem::file_time_type newest_change(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::file_time_type newest = std::filesystem::last_write_time(folder, error);
  for (std::filesystem::directory_iterator entries(folder, error), end; !error && entries != end;
       entries.increment(error)) {
    std::error_code entry_error;
    const auto time = std::filesystem::last_write_time(entries->path(), entry_error);
    if (!entry_error && time > newest) {
      newest = time;
    }
  }
  return newest;
}

}  // namespace zun
