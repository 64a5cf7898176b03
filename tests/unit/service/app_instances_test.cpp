// The awaited locks of the shared state and the pool that does their blocking work, on event loops like the
// HTTP workers' (one thread each).
#include "service/app_instances.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace orvik::service {
namespace {

using namespace std::chrono_literals;

// An event loop on a thread of its own, like one HTTP worker.
class Worker {
 public:
  Worker() : keep_(asio::make_work_guard(ctx_)), thread_([this] { ctx_.run(); }) {}
  ~Worker() {
    keep_.reset();
    thread_.join();
  }
  asio::io_context& ctx() { return ctx_; }
  std::thread::id id() const { return thread_.get_id(); }

  // Runs the coroutine here and waits for its end on the calling thread.
  template <typename T>
  T run(Task<T> task) {
    std::promise<T> done;
    auto result = done.get_future();
    asio::co_spawn(ctx_, std::move(task), [&done](std::exception_ptr e, T value) {
      if (e) done.set_exception(e);
      else done.set_value(std::move(value));
    });
    return result.get();
  }

 private:
  asio::io_context ctx_{1};
  asio::executor_work_guard<asio::io_context::executor_type> keep_;
  std::thread thread_;
};

struct Counter {
  int inside = 0;   // holders at this moment
  int most = 0;     // most holders at once
  int total = 0;
};

TEST(FifoLock, WaitersAreServedInTheOrderTheyAsked) {
  BlockingPool pool(2);
  Locked<std::vector<int>> locked(std::make_unique<std::vector<int>>(), pool);
  Worker worker;
  std::promise<void> release_first;
  auto first_release = release_first.get_future().share();
  constexpr int kWaiters = 50;
  std::atomic<int> finished{0};
  std::promise<void> all_done;

  // The first holder keeps the lock until the test lets it go; the others queue behind it in spawn order.
  asio::co_spawn(worker.ctx(), [&]() -> Task<void> {
    auto guard = co_await locked.lock();
    co_await guard.run([&](std::vector<int>& order) { first_release.wait(); order.push_back(0); });
  }, asio::detached);
  for (int k = 1; k <= kWaiters; ++k) {
    asio::co_spawn(worker.ctx(), [&, k]() -> Task<void> {
      co_await locked.with([k](std::vector<int>& order) { order.push_back(k); });
      if (++finished == kWaiters) all_done.set_value();
    }, asio::detached);
  }
  release_first.set_value();
  ASSERT_EQ(all_done.get_future().wait_for(30s), std::future_status::ready);
  std::vector<int> expected;
  for (int k = 0; k <= kWaiters; ++k) expected.push_back(k);
  EXPECT_EQ(worker.run(locked.with([](std::vector<int>& order) { return order; })), expected);
}

TEST(FifoLock, OneHolderAtATimeAcrossWorkersWhileTheWorkersStayFree) {
  BlockingPool pool(AppInstances::kLocks);
  Locked<Counter> locked(std::make_unique<Counter>(), pool);
  std::vector<std::unique_ptr<Worker>> workers;
  for (int k = 0; k < 4; ++k) workers.push_back(std::make_unique<Worker>());
  constexpr int kPerWorker = 100;
  std::atomic<int> finished{0};
  std::promise<void> all_done;
  std::atomic<bool> work_on_a_worker{false};

  for (auto& w : workers) {
    for (int k = 0; k < kPerWorker; ++k) {
      asio::co_spawn(w->ctx(), [&, id = w->id()]() -> Task<void> {
        co_await locked.with([&, id](Counter& c) {
          if (std::this_thread::get_id() == id) work_on_a_worker = true;
          ++c.inside;
          c.most = std::max(c.most, c.inside);
          std::this_thread::sleep_for(100us);
          ++c.total;
          --c.inside;
        });
        if (++finished == kPerWorker * 4) all_done.set_value();
      }, asio::detached);
    }
  }
  // Every waiter is suspended, none blocks its worker: each worker still runs other work at once.
  for (auto& w : workers) {
    std::promise<void> ran;
    asio::post(w->ctx(), [&ran] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  }
  ASSERT_EQ(all_done.get_future().wait_for(60s), std::future_status::ready);
  Counter c = workers.front()->run(locked.with([](Counter& value) { return value; }));
  EXPECT_EQ(c.most, 1);
  EXPECT_EQ(c.total, kPerWorker * 4);
  EXPECT_FALSE(work_on_a_worker) << "blocking work ran on an event loop";
}

TEST(FifoLock, AFailureInTheWorkReachesTheCallerAndFreesTheLock) {
  BlockingPool pool(2);
  Locked<int> locked(std::make_unique<int>(7), pool);
  Worker worker;
  auto failing = [&]() -> Task<std::string> {
    try {
      co_await locked.with([](int&) -> int { throw std::runtime_error("manager failed"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no failure";
  };
  EXPECT_EQ(worker.run(failing()), "manager failed");
  // Released on the way out: the next holder gets it.
  EXPECT_EQ(worker.run(locked.with([](int& v) { return v + 1; })), 8);
}

TEST(FifoLock, TheWaiterResumesOnItsOwnWorker) {
  BlockingPool pool(2);
  Locked<int> locked(std::make_unique<int>(0), pool);
  Worker holder_worker, waiter_worker;
  std::promise<void> let_go;
  auto let_go_future = let_go.get_future().share();
  std::promise<void> holding;
  asio::co_spawn(holder_worker.ctx(), [&]() -> Task<void> {
    auto guard = co_await locked.lock();
    holding.set_value();
    co_await guard.run([&](int&) { let_go_future.wait(); });
  }, asio::detached);
  holding.get_future().wait();
  auto resumed_on = std::async(std::launch::async, [&] {
    return waiter_worker.run([&]() -> Task<std::thread::id> {
      co_await locked.lock();
      co_return std::this_thread::get_id();
    }());
  });
  let_go.set_value();
  EXPECT_EQ(resumed_on.get(), waiter_worker.id());
}

}  // namespace
}  // namespace orvik::service
