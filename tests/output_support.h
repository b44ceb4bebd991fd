// What the unit tests of the output stream share: a scripted write(2) in place
// of the frame output, a real pipe read on its own thread, the bytes of a frame
// and of samples, and the fixture every output test starts from.
#pragma once

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "output/output.h"
#include "ring/ring.h"
#include "status/quitting.h"
#include "unit_support.h"

namespace unit {

inline constexpr int k_fake_fd = 42;

// ---- Fake output: a scripted write(2) ----------------------------------------

enum class Act { all, part, eintr, zero, epipe };
struct Step {
  Act act;
  size_t n = 0;  // bytes accepted by Act::part
};

// One plain function with static state, as set_frame_output wants. Call i
// follows script[i]; past the end of the script every call accepts everything.
struct FakeOut {
  static inline std::vector<Step> script;
  static inline std::string bytes;          // everything accepted, in order
  static inline std::vector<size_t> asked;  // n of every call
  static inline std::vector<int> fds;       // fd of every call
  static inline std::function<void(size_t)> hook;  // runs first in every call, given its index

  static void reset(std::vector<Step> s = {}) {
    script = std::move(s);
    bytes.clear();
    asked.clear();
    fds.clear();
    hook = nullptr;
  }

  static size_t calls() { return asked.size(); }

  static ssize_t write(int fd, const iovec* iov, int iovcnt) {
    std::string buf;
    for (int k = 0; k < iovcnt; ++k) buf.append(static_cast<const char*>(iov[k].iov_base), iov[k].iov_len);
    size_t n = buf.size();
    size_t i = asked.size();
    if (hook) hook(i);
    asked.push_back(n);
    fds.push_back(fd);
    Step st = i < script.size() ? script[i] : Step{Act::all};
    switch (st.act) {
      case Act::eintr:
        errno = EINTR;
        return -1;
      case Act::epipe:
        errno = EPIPE;
        return -1;
      case Act::zero:
        return 0;
      case Act::part:
        if (st.n < n) n = st.n;
        break;
      case Act::all:
        break;
    }
    bytes.append(buf, 0, n);
    return static_cast<ssize_t>(n);
  }
};

inline void use_fake(std::vector<Step> script = {}) {
  FakeOut::reset(std::move(script));
  set_frame_output(k_fake_fd, FakeOut::write);
}

inline std::string bytes_of(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

inline std::string float_bytes(const std::vector<float>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
}

// ---- A real pipe, read on its own thread --------------------------------------

class PipeSink {
 public:
  PipeSink() {
    if (pipe(fds_) != 0) {
      ADD_FAILURE() << "pipe: " << strerror(errno);
      fds_[0] = fds_[1] = -1;
      return;
    }
    reader_ = std::thread([this] {
      char buf[8192];
      for (;;) {
        ssize_t n = read(fds_[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lock(mu_);
        if (n <= 0) return;
        data_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
    });
  }
  PipeSink(const PipeSink&) = delete;
  PipeSink& operator=(const PipeSink&) = delete;
  ~PipeSink() {
    finish();
    if (fds_[0] >= 0) close(fds_[0]);
  }

  int fd() const { return fds_[1]; }

  // Waits (bounded) until the bytes read so far satisfy pred.
  bool wait_for(const std::function<bool(const std::string&)>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return pred(data_); });
  }

  // Closes the writing end and returns everything read up to end of file.
  std::string finish() {
    if (fds_[1] >= 0) {
      close(fds_[1]);
      fds_[1] = -1;
    }
    if (reader_.joinable()) reader_.join();
    std::lock_guard lock(mu_);
    return data_;
  }

 private:
  int fds_[2] = {-1, -1};
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
};

// ---- Fixture ----------------------------------------------------------------

class OutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_process_state();
    use_fake();
  }

  void TearDown() override {
    set_frame_output(-1, discard_write);
    quitting_clear();
  }

  // Brings the drain's memory of the last announced generation to g, so that
  // a test knows which generations will be announced.
  static void settle_gen(int32_t g) {
    ring_reset();
    float x = 0;
    ASSERT_TRUE(ring_append(g, &x, 1));
    set_frame_output(-1, discard_write);
    ASSERT_EQ(drain(), 0);
    ring_reset();
    use_fake();
  }
};

}  // namespace unit
