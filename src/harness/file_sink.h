// A stream buffer that writes to a C stream and keeps the reason of the first write that failed.
//
// The report goes through one of these on standard output, so that a full disk or a closed pipe
// can be named in the error message ("No space left on device (os error 28)") rather than only
// noticed. It adds no buffering of its own: the C stream's buffer is the only one, which keeps
// the report in order with anything a case prints to std::cout.
#pragma once

#include <cstdio>
#include <streambuf>
#include <system_error>

namespace zun::harness {

class FileSink : public std::streambuf {
 public:
  explicit FileSink(std::FILE* file) : file_(file) {}

  std::FILE* file() const { return file_; }
  // The operating-system error of the first failed write or flush; empty while none failed.
  const std::error_code& error() const { return error_; }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* data, std::streamsize count) override;
  int sync() override;

 private:
  void note_failure();

  std::FILE* file_;
  std::error_code error_;
};

}  // namespace zun::harness
