#pragma once
// The one way to claim the `busy` flag: a claim sets it and gives it back when the claim goes,
// so no path can forget to release it. Hand the claim to the job thread to keep the flag set for
// the whole job.
#include <atomic>
#include <optional>

namespace corvane {

class BusyClaim {
 public:
  // Sets `flag` with one atomic exchange; none when it was already set (someone else holds it).
  // Of two racing callers exactly one gets the claim. Safe from several threads.
  static std::optional<BusyClaim> try_claim(std::atomic<bool>& flag) {
    if (flag.exchange(true)) return std::nullopt;
    return BusyClaim(flag);
  }

  BusyClaim(BusyClaim&& other) noexcept : flag_(other.flag_) { other.flag_ = nullptr; }
  BusyClaim& operator=(BusyClaim&&) = delete;
  BusyClaim(const BusyClaim&) = delete;
  BusyClaim& operator=(const BusyClaim&) = delete;
  ~BusyClaim() { release(); }

  // Clears the flag now (the job's very last step); later calls do nothing.
  void release() {
    if (flag_) flag_->store(false);
    flag_ = nullptr;
  }

  // Keeps the flag set for the rest of the process (closing: nothing may start any more).
  void hold_forever() { flag_ = nullptr; }

 private:
  explicit BusyClaim(std::atomic<bool>& flag) : flag_(&flag) {}
  std::atomic<bool>* flag_;
};

}  // namespace corvane
