#include "store/helper_thread.hpp"

#include <sched.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace tolvane {

namespace {

void* run_body(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

// The CPUs this thread may use, less the one it runs on; false when that
// leaves none.
bool other_cpus(cpu_set_t& set) {
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return false;
  const int here = ::sched_getcpu();
  if (here < 0 || here >= CPU_SETSIZE) return false;
  CPU_CLR(here, &set);
  return CPU_COUNT(&set) > 0;
}

}  // namespace

bool several_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return ::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1;
}

HelperThread::HelperThread(std::function<void()> body) {
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_attr_t attr;
  if (int e = ::pthread_attr_init(&attr)) throw std::system_error(e, std::generic_category(), "pthread_attr_init");
  cpu_set_t set;
  const bool placed = other_cpus(set) && ::pthread_attr_setaffinity_np(&attr, sizeof set, &set) == 0;
  int e = ::pthread_create(&thread_, &attr, run_body, owned.get());
  ::pthread_attr_destroy(&attr);
  // A CPU set the system refuses (it changed meanwhile) is no reason to fail.
  if (e == EINVAL && placed) e = ::pthread_create(&thread_, nullptr, run_body, owned.get());
  if (e) throw std::system_error(e, std::generic_category(), "pthread_create");
  owned.release();  // the thread's own now
  running_ = true;
}

HelperThread::HelperThread(HelperThread&& other) noexcept
    : thread_(other.thread_), running_(std::exchange(other.running_, false)) {}

HelperThread& HelperThread::operator=(HelperThread&& other) noexcept {
  if (this != &other) {
    join();
    thread_ = other.thread_;
    running_ = std::exchange(other.running_, false);
  }
  return *this;
}

HelperThread::~HelperThread() { join(); }

void HelperThread::join() {
  if (!running_) return;
  ::pthread_join(thread_, nullptr);
  running_ = false;
}

}  // namespace tolvane
