// A small file system of its own for tests that fill a disk for real: a tmpfs mounted on a
// temporary folder (POSIX, where the test may mount one; CI runs as root), unmounted again when
// the object goes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>

namespace zun::testing {

class SmallFileSystem {
 public:
  // With `read_only`, nothing can be written to it (root included).
  explicit SmallFileSystem(std::size_t bytes, bool read_only = false);
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  ~SmallFileSystem();

  // False where no file system could be mounted (tests then skip).
  bool mounted() const;
  const std::filesystem::path& path() const;

  // Takes every byte that is left with a filler file; `release` gives them back.
  void fill();
  void release();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace zun::testing
