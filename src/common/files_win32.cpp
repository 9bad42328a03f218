#include <windows.h>

#include <system_error>
#include <vector>

#include "common/files.h"

namespace zun {
namespace {

// The standard library here cannot tell a link from what it points at, so every entry's own
// attributes are asked for: a reparse point (symbolic link or junction) is removed as itself.
bool remove_entry(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return false;
  }
  const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || !folder) {
    return folder ? RemoveDirectoryW(path.c_str()) != 0 : DeleteFileW(path.c_str()) != 0;
  }
  std::vector<std::filesystem::path> children;
  std::error_code error;
  for (std::filesystem::directory_iterator it(path, error), end; !error && it != end;
       it.increment(error)) {
    children.push_back(it->path());
  }
  bool removed = !error;
  for (const auto& child : children) {
    removed = remove_entry(child) && removed;
  }
  return RemoveDirectoryW(path.c_str()) != 0 && removed;
}

}  // namespace

bool remove_folder_tree(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0) {
    return false;  // a folder or a link; nothing else
  }
  return remove_entry(path);
}

}  // namespace zun
