#pragma once
// Short-lived helper threads that work beside the thread that starts them
// (reading ahead, writing behind). A thread the kernel starts on its
// creator's CPU, while another CPU idles, can wait there for milliseconds
// before it is moved (this happens most after the machine has been idle);
// a helper is therefore kept off its creator's CPU for its short life, when
// the process may run on another.
#include <chrono>
#include <functional>
#include <memory>

#include <pthread.h>

namespace tolvane {

class HelperThread {
 public:
  HelperThread() = default;
  // Starts `body`; throws std::system_error when no thread can be made.
  explicit HelperThread(std::function<void()> body);
  // The same, on CPU `cpu` (where this thread may run there).
  HelperThread(std::function<void()> body, int cpu);
  HelperThread(HelperThread&& other) noexcept;
  HelperThread& operator=(HelperThread&& other) noexcept;
  HelperThread(const HelperThread&) = delete;
  HelperThread& operator=(const HelperThread&) = delete;
  // Joins a thread still running.
  ~HelperThread();

  bool joinable() const { return running_; }
  void join();

 private:
  pthread_t thread_{};
  bool running_ = false;
};

// Where this thread's CPU has been seen to run the same work clearly slower
// than another (two CPUs of one machine can differ by half, over minutes,
// on a shared host), a reader that measured it says which CPU was faster;
// the request's work after the reading then goes on there.
void note_faster_cpu(int cpu);
void forget_faster_cpu();
// Runs `work` on the CPU noted faster, on a helper placed there, waiting
// for it and throwing what it threw; else here.
void on_faster_cpu(const std::function<void()>& work);

// Whether this thread may run on more than one CPU: only then does a helper
// and its creator gain by spinning while one waits for the other.
bool several_cpus();

// Waits for `ready()` by spinning, for at most `limit`; true when ready.
// A helper and its creator hand work to each other every few hundred
// microseconds: blocking at each hand-over lets the CPU sleep, and waking it
// costs about as much. Worse, a creator woken by its helper is often moved
// onto the helper's CPU, and the two then take turns on one CPU while the
// other idles. So the creator spins long enough to cover a helper's start on
// a CPU that was asleep; the helper, mostly waiting for room, spins less.
inline constexpr std::chrono::microseconds CREATOR_SPIN{2000}, HELPER_SPIN{1000};
template <class Ready>
bool spin_until(Ready ready, std::chrono::microseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (unsigned i = 1;; ++i) {
    if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) return ready();
  }
}

}  // namespace tolvane
