/*
 * Starts pthread helpers pinned either to a requested CPU this thread may use or to every allowed
 * CPU except the one the creator is on, and runs work on a CPU noted as faster. Each constructor
 * moves the body into a heap `std::function` whose ownership passes to `run_body` once
 * `pthread_create` succeeds. `faster_cpu` is thread_local, so `note_faster_cpu` and
 * `forget_faster_cpu` steer only the calling thread's later `on_faster_cpu` calls. A
 * `HelperThread` joins its thread in `join`, in move assignment and in its destructor.
 */
#include "store/helper_thread.hpp"

#include <sched.h>

#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>

namespace tolvane {

namespace {

// Takes back the heap body the constructor handed over, so it is freed when the body returns.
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

// Whether this thread may run on CPU `cpu`.
bool may_use(int cpu) {
  if (cpu < 0 || cpu >= CPU_SETSIZE) return false;
  cpu_set_t set;
  CPU_ZERO(&set);
  return ::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_ISSET(cpu, &set);
}

// -1 means no CPU noted; it also fails `may_use`, so work then runs here.
thread_local int faster_cpu = -1;

}  // namespace

void note_faster_cpu(int cpu) { faster_cpu = cpu; }
void forget_faster_cpu() { faster_cpu = -1; }

void on_faster_cpu(const std::function<void()>& work) {
  const int cpu = faster_cpu;
  // Runs inline when nothing is noted, when this thread is already on that CPU, or when that CPU
  // is not allowed.
  if (cpu == ::sched_getcpu() || !may_use(cpu)) return work();
  std::exception_ptr error;
  try {
    // An exception cannot cross threads, so the helper stores it in `error` and it is rethrown
    // here after the join.
    HelperThread there(
        [&] {
          try {
            work();
          } catch (...) {
            error = std::current_exception();
          }
        },
        cpu);
    there.join();
  } catch (const std::system_error&) {  // no thread to be had: here, then
    return work();
  }
  if (error) std::rethrow_exception(error);
}

bool several_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return ::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1;
}

HelperThread::HelperThread(std::function<void()> body) : HelperThread(std::move(body), -1) {}

HelperThread::HelperThread(std::function<void()> body, int cpu) {
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_attr_t attr;
  if (int e = ::pthread_attr_init(&attr)) throw std::system_error(e, std::generic_category(), "pthread_attr_init");
  cpu_set_t set;
  // A cpu of -1, as the one-argument constructor passes, fails this test, so the helper goes to
  // `other_cpus` instead.
  const bool chosen = may_use(cpu);
  if (chosen) {
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
  }
  // When no CPU set can be built, the attribute keeps no affinity and the thread may run anywhere.
  const bool placed = (chosen || other_cpus(set)) && ::pthread_attr_setaffinity_np(&attr, sizeof set, &set) == 0;
  // Until `pthread_create` succeeds, `owned` still owns the body and frees it if a throw follows.
  int e = ::pthread_create(&thread_, &attr, run_body, owned.get());
  ::pthread_attr_destroy(&attr);
  // A CPU set the system refuses (it changed meanwhile) is no reason to fail.
  if (e == EINVAL && placed) e = ::pthread_create(&thread_, nullptr, run_body, owned.get());
  if (e) throw std::system_error(e, std::generic_category(), "pthread_create");
  owned.release();  // the thread's own now
  running_ = true;
}

// The moved-from object's `running_` becomes false, so its `join` and destructor do nothing.
HelperThread::HelperThread(HelperThread&& other) noexcept
    : thread_(other.thread_), running_(std::exchange(other.running_, false)) {}

HelperThread& HelperThread::operator=(HelperThread&& other) noexcept {
  if (this != &other) {
    // Any thread this object still runs is joined first, so no thread is left unjoined.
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
