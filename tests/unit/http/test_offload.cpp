/*
 * Checks that offload runs a callable on a work-pool thread, then resumes the awaiting coroutine
 * on the io_context's own thread with the callable's result, or rethrows the callable's exception
 * there.
 */
#include "http/responder.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <thread>

using namespace tolvane;

TEST(Offload, RunsOnThePoolAndResumesAtHome) {
  asio::io_context ioc;
  std::thread::id loop_thread, work_thread, after_thread;
  bool work_on_pool = false;
  int result = 0;
  std::string error;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        loop_thread = std::this_thread::get_id();
        auto work = [&] {
          work_thread = std::this_thread::get_id();
          work_on_pool = on_work_pool_thread();
          return 42;
        };
        result = co_await offload(work);
        after_thread = std::this_thread::get_id();
        try {
          co_await offload([] { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error& e) {
          error = e.what();
        }
      },
      asio::detached);
  // run returns once the detached coroutine ends, so every captured value is set before the checks
  // below.
  ioc.run();
  EXPECT_EQ(result, 42);
  EXPECT_TRUE(work_on_pool);
  EXPECT_NE(work_thread, loop_thread);
  EXPECT_EQ(after_thread, loop_thread);
  EXPECT_EQ(error, "boom");
}
