#pragma once
// What a run's two output readers share with the runner, on both platforms: the bytes each has
// read and how many have finished. Each reader appends to its own buffer alone while it runs and
// calls reader_done() once when it stops; the runner reads a buffer only after wait() gave true,
// so the buffers themselves need no lock.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace corvane {

class OutputCapture {
 public:
  // The buffers the readers fill: standard output and standard error.
  std::string& out_buffer() { return out_; }
  std::string& err_buffer() { return err_; }

  // Called once by each reader when it has stopped reading; safe from any thread.
  void reader_done() {
    std::lock_guard guard(lock_);
    ++readers_done_;
    finished_.notify_all();
  }

  // Whether both readers finished before `deadline`. Safe from any thread.
  bool wait(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock guard(lock_);
    return finished_.wait_until(guard, deadline, [&] { return readers_done_ == 2; });
  }

  // Only after wait gave true.
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  std::mutex lock_;
  std::condition_variable finished_;
  int readers_done_ = 0;  // under lock_
  std::string out_;
  std::string err_;
};

}  // namespace corvane
