// Capture of what cases write to std::cout and std::cerr.
//
// While a `StreamCapture` is installed, both streams write through a buffer that sends each
// write to the capture of the calling thread when that thread is inside a `CaseCapture`, and to
// the original stream otherwise. Writes from different threads never mix within one capture.
#pragma once

#include <memory>
#include <string>

namespace zun::harness {

class StreamCapture {
 public:
  StreamCapture();
  StreamCapture(const StreamCapture&) = delete;
  StreamCapture& operator=(const StreamCapture&) = delete;
  ~StreamCapture();  // restores the original stream buffers

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Routes this thread's writes into `sink` for its lifetime.
class CaseCapture {
 public:
  explicit CaseCapture(std::string& sink);
  CaseCapture(const CaseCapture&) = delete;
  CaseCapture& operator=(const CaseCapture&) = delete;
  ~CaseCapture();

 private:
  std::string* previous_;
};

}  // namespace zun::harness
