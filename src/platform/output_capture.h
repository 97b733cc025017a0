#pragma once
// What a run's two output readers share with the runner, on both platforms: the bytes each has
// read (the kept part of each stream, see StreamBytes) and how many have finished. Each reader appends to its own buffer alone while it runs and
// calls reader_done() once when it stops; the runner reads a buffer only after wait() gave true,
// so the buffers themselves need no lock. The standard-output reader may also ask the run's
// `output_complete` check after each read; its verdict wakes the runner like a finished reader.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace corvane {

// The bytes of one output stream of a child. A reader never stops at a limit: a child that writes
// more than is kept would otherwise be ended by its own next write. It keeps the first `limit`
// bytes whole, the stream's last 2 * STREAM_TAIL_BYTES (where a failing program usually says
// why), and the count of every byte read. Used by one reader thread at a time.
inline constexpr std::size_t STREAM_TAIL_BYTES = 4096;
struct StreamBytes {
  std::string head;          // the first `limit` bytes
  std::string tail;          // the stream's last bytes, at most 2 * STREAM_TAIL_BYTES
  std::uint64_t total = 0;   // every byte the stream gave

  void add(const char* data, std::size_t size, std::size_t limit) {
    total += size;
    if (head.size() < limit) head.append(data, std::min(size, limit - head.size()));
    const std::size_t keep = std::min(size, 2 * STREAM_TAIL_BYTES);
    tail.append(data + size - keep, keep);
    if (tail.size() > 2 * STREAM_TAIL_BYTES) tail.erase(0, tail.size() - 2 * STREAM_TAIL_BYTES);
  }
  // Whether bytes past the head were read and dropped.
  bool overflowed() const { return total > head.size(); }
};

class OutputCapture {
 public:
  // The buffers the readers fill: standard output and standard error.
  StreamBytes& out_buffer() { return out_; }
  StreamBytes& err_buffer() { return err_; }

  // Called once by each reader when it has stopped reading; safe from any thread.
  void reader_done() {
    std::lock_guard guard(lock_);
    ++readers_done_;
    finished_.notify_all();
  }

  // Set before the readers start: the check the standard-output reader asks after each read.
  void watch_out(std::function<bool(std::string_view)> check) { check_ = std::move(check); }

  // Called by the standard-output reader after each read; true when the check says the output is
  // complete (the reader then stops). Only that reader calls it.
  bool out_grew() {
    if (!check_ || !check_(out_.head)) return false;
    std::lock_guard guard(lock_);
    complete_ = true;
    finished_.notify_all();
    return true;
  }

  // Whether the check said the output is complete. Safe from any thread; once true, out() no
  // longer changes.
  bool complete() {
    std::lock_guard guard(lock_);
    return complete_;
  }

  // Whether both readers finished, or the output was found complete, before `deadline`. Safe
  // from any thread.
  bool wait(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock guard(lock_);
    return finished_.wait_until(guard, deadline, [&] { return readers_done_ == 2 || complete_; });
  }

  // Only after wait gave true.
  const StreamBytes& out() const { return out_; }
  const StreamBytes& err() const { return err_; }

 private:
  std::mutex lock_;
  std::condition_variable finished_;
  int readers_done_ = 0;    // under lock_
  bool complete_ = false;   // under lock_
  std::function<bool(std::string_view)> check_;  // set before the readers start, then only read
  StreamBytes out_;
  StreamBytes err_;
};

}  // namespace corvane
