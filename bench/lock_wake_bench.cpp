// How soon a setup waiting on the install lock takes it after the holder lets go: one thread
// holds the lock, another waits for it, and the time from the release to the waiter holding it
// is measured over many rounds. Goal: within 100 ms every time.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>


#include "platform/os.h"
#include "status/install_lock.h"

int main() {
  using namespace corvane;
  using Clock = std::chrono::steady_clock;
  const auto data = std::filesystem::temp_directory_path() / ("corvane-lock-wake-" + std::to_string(os::current_pid()));
  constexpr int ROUNDS = 50;
  std::vector<double> wakes;
  for (int round = 0; round < ROUNDS; ++round) {
    LockOutcome held = try_take_install_lock(data);
    if (held.state != LockState::taken) return std::fprintf(stderr, "could not take the lock: %s\n", held.error.c_str()), 1;
    std::atomic<bool> waiting = false;
    Clock::time_point taken;
    std::thread waiter([&] {
      LockOutcome next = wait_for_install_lock(data, 60, [&] { waiting = true; });
      taken = Clock::now();
    });
    while (!waiting) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 7 * 3));
    const auto released = Clock::now();
    held.lock->release();
    waiter.join();
    wakes.push_back(std::chrono::duration<double, std::milli>(taken - released).count());
  }
  std::filesystem::remove_all(data);
  std::ranges::sort(wakes);
  std::printf("a waiting setup takes the released install lock, %d rounds\n", ROUNDS);
  std::printf("  median %6.1f ms, worst %6.1f ms  (goal <= 100 ms)\n", wakes[wakes.size() / 2], wakes.back());
  return 0;
}
