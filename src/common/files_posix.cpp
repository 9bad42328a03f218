#include <system_error>

#include "common/files.h"

namespace zun {

bool remove_folder_tree(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::symlink_status(path, error);
  if (error) {
    return false;
  }
  if (std::filesystem::is_symlink(status)) {
    return std::filesystem::remove(path, error) && !error;
  }
  if (!std::filesystem::is_directory(status)) {
    return false;
  }
  // Does not follow the links it meets inside.
  std::filesystem::remove_all(path, error);
  return !error;
}

}  // namespace zun
