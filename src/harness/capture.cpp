/*
 * Splits std::cout and std::cerr by thread. `StreamCapture` puts a `RoutingBuffer` in front of
 * each stream, and every write looks at the thread's own sink pointer, which `CaseCapture` sets
 * and puts back. Without a sink, the write goes to the original buffer under one lock shared by
 * both streams.
 */
#include "harness/capture.h"

#include <iostream>
#include <mutex>
#include <streambuf>

namespace zun::harness {
namespace {

// Null in each new thread, so a thread started inside a case writes to the original streams unless
// it opens its own `CaseCapture`.
thread_local std::string* t_sink = nullptr;

// Unbuffered, so that every write reaches the right place at once.
class RoutingBuffer : public std::streambuf {
 public:
  RoutingBuffer(std::streambuf* original, std::mutex& original_lock)
      : original_(original), original_lock_(original_lock) {}

 protected:
  std::streamsize xsputn(const char* data, std::streamsize count) override {
    if (t_sink != nullptr) {
      t_sink->append(data, static_cast<std::size_t>(count));
      return count;
    }
    const std::lock_guard lock(original_lock_);
    return original_->sputn(data, count);
  }

  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) {
      // No character to write counts as success; returning eof would signal failure.
      return traits_type::not_eof(ch);
    }
    const char c = traits_type::to_char_type(ch);
    return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
  }

  int sync() override {
    if (t_sink != nullptr) {
      return 0;
    }
    const std::lock_guard lock(original_lock_);
    return original_->pubsync();
  }

 private:
  std::streambuf* original_;
  std::mutex& original_lock_;
};

}  // namespace

// Members initialize in this order: the lock and the original buffers must come before the routing
// buffers that use them.
struct StreamCapture::State {
  std::mutex lock;
  std::streambuf* original_out = std::cout.rdbuf();
  std::streambuf* original_err = std::cerr.rdbuf();
  RoutingBuffer out{original_out, lock};
  RoutingBuffer err{original_err, lock};
};

StreamCapture::StreamCapture() : state_(std::make_unique<State>()) {
  std::cout.flush();
  std::cout.rdbuf(&state_->out);
  std::cerr.rdbuf(&state_->err);
}

StreamCapture::~StreamCapture() {
  // Runs before `state_` is destroyed, so the streams never point at dead buffers.
  std::cout.rdbuf(state_->original_out);
  std::cerr.rdbuf(state_->original_err);
}

CaseCapture::CaseCapture(std::string& sink) : previous_(t_sink) {
  t_sink = &sink;
}

CaseCapture::~CaseCapture() {
  // Restoring the outer sink lets captures nest; they must end in reverse order on the thread that
  // began them.
  t_sink = previous_;
}

}  // namespace zun::harness
