#include "store/helper_thread.hpp"

#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace tolvane;

namespace {

cpu_set_t mask_of_this_thread() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  return set;
}

// Restores the test thread's CPUs when a test narrowed them.
struct KeepMask {
  cpu_set_t saved = mask_of_this_thread();
  ~KeepMask() { ::sched_setaffinity(0, sizeof saved, &saved); }
};

}  // namespace

TEST(HelperThread, RunsItsBodyAndIsJoinedOnceWhereverItWasMoved) {
  std::atomic<int> runs{0};
  std::vector<HelperThread> helpers;
  for (int i = 0; i < 4; ++i) helpers.emplace_back([&] { runs.fetch_add(1); });
  HelperThread moved = std::move(helpers[0]);
  EXPECT_FALSE(helpers[0].joinable());
  EXPECT_TRUE(moved.joinable());
  moved.join();
  EXPECT_FALSE(moved.joinable());
  moved.join();  // a second join does nothing
  helpers[1] = std::move(helpers[2]);  // the thread assigned over is joined first
  helpers.clear();                      // the rest are joined as they go
  EXPECT_EQ(runs.load(), 4);
  HelperThread none;
  EXPECT_FALSE(none.joinable());
}

TEST(HelperThread, KeepsOffItsCreatorsCpuOnlyWhenThereIsAnother) {
  const cpu_set_t mine = mask_of_this_thread();
  if (CPU_COUNT(&mine) < 2) GTEST_SKIP() << "one CPU: nothing to keep off";
  cpu_set_t theirs;
  HelperThread([&] { theirs = mask_of_this_thread(); }).join();
  // One CPU fewer than the creator's: the one it ran on when it started it.
  EXPECT_EQ(CPU_COUNT(&theirs), CPU_COUNT(&mine) - 1);
  cpu_set_t both;
  CPU_AND(&both, &theirs, &mine);
  EXPECT_TRUE(CPU_EQUAL(&both, &theirs));

  // A creator held to one CPU still gets its helper, on that CPU.
  KeepMask keep;
  int only = -1;
  for (int c = 0; c < CPU_SETSIZE && only < 0; ++c)
    if (CPU_ISSET(c, &mine)) only = c;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(only, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_FALSE(several_cpus());
  bool ran = false;
  HelperThread([&] {
    ran = true;
    theirs = mask_of_this_thread();
  }).join();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(CPU_EQUAL(&theirs, &one));
}

TEST(SpinUntil, AnswersAsSoonAsReadyAndGivesUpAtTheLimit) {
  using namespace std::chrono;
  EXPECT_TRUE(spin_until([] { return true; }, microseconds(0)));
  const auto t0 = steady_clock::now();
  EXPECT_FALSE(spin_until([] { return false; }, microseconds(3000)));
  EXPECT_GE(steady_clock::now() - t0, microseconds(3000));

  std::atomic<bool> flag{false};
  std::thread setter([&] {
    std::this_thread::sleep_for(milliseconds(2));
    flag = true;
  });
  EXPECT_TRUE(spin_until([&] { return flag.load(); }, seconds(30)));
  setter.join();
}

TEST(OnFasterCpu, GoesWhereNotedAndBringsBackWhatWasThrown) {
  const cpu_set_t mine = mask_of_this_thread();
  if (CPU_COUNT(&mine) < 2) GTEST_SKIP() << "one CPU";
  KeepMask keep;
  int here = -1, other = -1;
  for (int c = 0; c < CPU_SETSIZE && other < 0; ++c)
    if (CPU_ISSET(c, &mine)) (here < 0 ? here : other) = c;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(here, &one);

  const std::thread::id self = std::this_thread::get_id();
  struct Case {
    const char* label;
    int noted;
    bool held_here;  // this thread held to `here` meanwhile
    bool elsewhere;
    int on;
  } cases[] = {
      {"nothing noted", -1, true, false, here},
      {"this CPU noted", here, true, false, here},
      {"another CPU noted", other, false, true, other},
      {"a CPU this thread may not use", other, true, false, here},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(::sched_setaffinity(0, sizeof(cpu_set_t), c.held_here ? &one : &mine), 0);
    forget_faster_cpu();
    if (c.noted >= 0) note_faster_cpu(c.noted);
    int ran_on = -1;
    std::thread::id ran_by;
    on_faster_cpu([&] {
      ran_on = ::sched_getcpu();
      ran_by = std::this_thread::get_id();
    });
    EXPECT_EQ(ran_by != self, c.elsewhere) << c.label;
    EXPECT_EQ(ran_on, c.on) << c.label;
  }

  ASSERT_EQ(::sched_setaffinity(0, sizeof mine, &mine), 0);
  note_faster_cpu(other);
  EXPECT_THROW(on_faster_cpu([] { throw std::runtime_error("cannot write"); }), std::runtime_error);
  forget_faster_cpu();
}
