/*
 * Passes stream output on to a C stream, clearing errno before each call so that a recorded reason
 * belongs to that call.
 */
#include "harness/file_sink.h"

#include <cerrno>

namespace zun::harness {

void FileSink::note_failure() {
  if (!error_) {
    // A failure may leave errno at 0, which would read as "no error", so EIO stands in.
    error_ = std::error_code(errno != 0 ? errno : EIO, std::generic_category());
  }
}

FileSink::int_type FileSink::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) {
    // Eof carries no character to write; `not_eof` yields a value that means success.
    return traits_type::not_eof(c);
  }
  errno = 0;
  if (std::fputc(traits_type::to_char_type(c), file_) == EOF) {
    note_failure();
    return traits_type::eof();
  }
  return c;
}

std::streamsize FileSink::xsputn(const char* data, std::streamsize count) {
  if (count <= 0) {
    return 0;
  }
  errno = 0;
  const std::size_t written = std::fwrite(data, 1, static_cast<std::size_t>(count), file_);
  if (written != static_cast<std::size_t>(count)) {
    note_failure();
  }
  return static_cast<std::streamsize>(written);
}

int FileSink::sync() {
  errno = 0;
  if (std::fflush(file_) != 0) {
    note_failure();
    return -1;
  }
  return 0;
}

}  // namespace zun::harness
