// The awaited locks of the shared state and the pool that does their blocking work, on event loops like the
// HTTP workers' (one thread each).
#include "service/app_instances.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/http_server.h"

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

// `work` under the lock, as a request of its own.
template <typename T, typename F>
Task<std::invoke_result_t<F&, T&>> one_request(Locked<T>& locked, F work) {
  Request request;
  co_return co_await locked.with(request, std::move(work));
}

struct Counter {
  int inside = 0;   // holders at this moment
  int most = 0;     // most holders at once
  int total = 0;
};

TEST(FifoLock, WaitersAreServedInTheOrderTheyAsked) {
  BlockingPool pool(2);
  Locked<std::vector<int>> locked(std::make_unique<std::vector<int>>(), pool, "the value");
  Worker worker;
  std::promise<void> release_first;
  auto first_release = release_first.get_future().share();
  constexpr int kWaiters = 50;
  std::atomic<int> finished{0};
  std::promise<void> all_done;

  // The first holder keeps the lock until the test lets it go; the others queue behind it in spawn order.
  asio::co_spawn(worker.ctx(), [&]() -> Task<void> {
    Request request;
    auto guard = co_await locked.lock(request);
    co_await guard.run([&](std::vector<int>& order) { first_release.wait(); order.push_back(0); });
  }, asio::detached);
  for (int k = 1; k <= kWaiters; ++k) {
    asio::co_spawn(worker.ctx(), [&, k]() -> Task<void> {
      co_await one_request(locked, [k](std::vector<int>& order) { order.push_back(k); });
      if (++finished == kWaiters) all_done.set_value();
    }, asio::detached);
  }
  release_first.set_value();
  ASSERT_EQ(all_done.get_future().wait_for(30s), std::future_status::ready);
  std::vector<int> expected;
  for (int k = 0; k <= kWaiters; ++k) expected.push_back(k);
  EXPECT_EQ(worker.run(one_request(locked, [](std::vector<int>& order) { return order; })), expected);
}

TEST(FifoLock, OneHolderAtATimeAcrossWorkersWhileTheWorkersStayFree) {
  BlockingPool pool(AppInstances::kLocks);
  Locked<Counter> locked(std::make_unique<Counter>(), pool, "the value");
  std::vector<std::unique_ptr<Worker>> workers;
  for (int k = 0; k < 4; ++k) workers.push_back(std::make_unique<Worker>());
  constexpr int kPerWorker = 100;
  std::atomic<int> finished{0};
  std::promise<void> all_done;
  std::atomic<bool> work_on_a_worker{false};

  for (auto& w : workers) {
    for (int k = 0; k < kPerWorker; ++k) {
      asio::co_spawn(w->ctx(), [&, id = w->id()]() -> Task<void> {
        co_await one_request(locked, [&, id](Counter& c) {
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
  Counter c = workers.front()->run(one_request(locked, [](Counter& value) { return value; }));
  EXPECT_EQ(c.most, 1);
  EXPECT_EQ(c.total, kPerWorker * 4);
  EXPECT_FALSE(work_on_a_worker) << "blocking work ran on an event loop";
}

TEST(FifoLock, AFailureInTheWorkReachesTheCallerAndFreesTheLock) {
  BlockingPool pool(2);
  Locked<int> locked(std::make_unique<int>(7), pool, "the value");
  Worker worker;
  auto failing = [&]() -> Task<std::string> {
    try {
      co_await one_request(locked, [](int&) -> int { throw std::runtime_error("manager failed"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no failure";
  };
  EXPECT_EQ(worker.run(failing()), "manager failed");
  // Released on the way out: the next holder gets it.
  EXPECT_EQ(worker.run(one_request(locked, [](int& v) { return v + 1; })), 8);
}

// One lock at a time: a request that holds a lock and asks for another is refused before it waits (the
// store is never held while a component keeps a request waiting); once its guard is gone it takes the next
// lock, and the lock it asked for wrongly was never taken.
TEST(FifoLock, ARequestThatHoldsALockCannotWaitForAnother) {
  BlockingPool pool(2);
  Locked<int> store(std::make_unique<int>(1), pool, "the configuration");
  Locked<int> manager(std::make_unique<int>(2), pool, "redis");
  Worker worker;
  auto both = [&]() -> Task<std::string> {
    Request request;
    std::string refusal;
    {
      auto held = co_await store.lock(request);
      try {
        co_await manager.lock(request);
      } catch (const std::logic_error& e) {
        refusal = e.what();
      }
    }
    const int after = co_await manager.with(request, [](int& v) { return v; });
    co_return refusal + " | " + std::to_string(after);
  };
  EXPECT_EQ(worker.run(both()), "a request asked for redis while it held another lock | 2");
  // Both locks are free.
  EXPECT_EQ(worker.run(one_request(store, [](int& v) { return v; })), 1);
  EXPECT_EQ(worker.run(one_request(manager, [](int& v) { return v; })), 2);
}

// Locks go down their ranks: a request that holds a component may take the store inside that hold (and take
// it again after letting it go), while one that holds the store may not wait for a component. The component
// stays held across the store's hold: another request on it waits until the whole turn ends.
TEST(FifoLock, AComponentsHolderMayTakeTheStoreButNotTheOtherWayRound) {
  BlockingPool pool(2);
  Locked<int> store(std::make_unique<int>(1), pool, "the configuration", LockRank::Store);
  Locked<int> manager(std::make_unique<int>(2), pool, "redis");
  Worker worker, other;
  bool entered = false;
  std::promise<void> inside;
  std::promise<void> finish;
  std::shared_future<void> finished = finish.get_future().share();
  auto turn = [&]() -> Task<int> {
    Request request;
    auto held = co_await manager.lock(request);
    const int read = co_await store.with(request, [](const int& v) { return v; });
    const int written = co_await store.with(request, [](int& v) { return v += 10; });
    entered = true;
    inside.set_value();
    co_await held.run([finished](int& v) {
      finished.wait();
      v = 20;
    });
    co_return read + written;
  };
  std::promise<int> turn_result;
  // Both on the worker's thread: a turn refused the store before it got inside ends the test here.
  asio::co_spawn(worker.ctx(), turn(), [&](std::exception_ptr e, int v) {
    if (!e) return turn_result.set_value(v);
    turn_result.set_exception(e);
    if (!entered) inside.set_exception(e);
  });
  inside.get_future().get();
  // The store is free again while the component is still held.
  EXPECT_EQ(other.run(one_request(store, [](int& v) { return v; })), 11);
  // Waits for the turn: it reads what the turn wrote at its end.
  auto next = std::async(std::launch::async, [&] { return other.run(one_request(manager, [](int& v) { return v; })); });
  finish.set_value();
  EXPECT_EQ(turn_result.get_future().get(), 12);
  EXPECT_EQ(next.get(), 20);

  auto upward = [&]() -> Task<std::string> {
    Request request;
    auto held = co_await store.lock(request);
    try {
      co_await manager.lock(request);
    } catch (const std::logic_error& e) {
      co_return e.what();
    }
    co_return "taken";
  };
  EXPECT_EQ(worker.run(upward()), "a request asked for redis while it held another lock");
}

TEST(FifoLock, TheWaiterResumesOnItsOwnWorker) {
  BlockingPool pool(2);
  Locked<int> locked(std::make_unique<int>(0), pool, "the value");
  Worker holder_worker, waiter_worker;
  std::promise<void> let_go;
  auto let_go_future = let_go.get_future().share();
  std::promise<void> holding;
  asio::co_spawn(holder_worker.ctx(), [&]() -> Task<void> {
    Request request;
    auto guard = co_await locked.lock(request);
    holding.set_value();
    co_await guard.run([&](int&) { let_go_future.wait(); });
  }, asio::detached);
  holding.get_future().wait();
  auto resumed_on = std::async(std::launch::async, [&] {
    return waiter_worker.run([&]() -> Task<std::thread::id> {
      Request request;
      co_await locked.lock(request);
      co_return std::this_thread::get_id();
    }());
  });
  let_go.set_value();
  EXPECT_EQ(resumed_on.get(), waiter_worker.id());
}

// Holds the lock from a coroutine on `worker` until let_go() (its work blocks a pool thread meanwhile).
template <typename T>
class Holder {
 public:
  Holder(Worker& worker, Locked<T>& locked) {
    auto let_go = let_go_.get_future().share();
    std::promise<void> holding;
    auto held = holding.get_future();
    asio::co_spawn(worker.ctx(), [&locked, let_go, &holding]() -> Task<void> {
      Request request;
      auto guard = co_await locked.lock(request);
      holding.set_value();
      // Named: g++ 12 destroys a lambda with owning captures twice inside a co_await expression (see Task).
      auto wait = [let_go](T&) { let_go.wait(); };
      co_await guard.run(std::move(wait));
    }, asio::detached);
    held.wait();
  }
  ~Holder() { let_go(); }
  void let_go() {
    if (!done_) let_go_.set_value();
    done_ = true;
  }

 private:
  std::promise<void> let_go_;
  bool done_ = false;
};

// How a request ended: "ran", or the text of what it threw.
using Outcome = std::future<std::string>;

// Spawns the coroutine `request()` on `worker` with `cancel` as its cancellation signal, as the control API
// does for a handler.
template <typename F>
Outcome spawn_request(Worker& worker, asio::cancellation_signal& cancel, F request) {
  auto done = std::make_shared<std::promise<std::string>>();
  auto outcome = done->get_future();
  auto cancellable = [request = std::move(request)]() -> Task<void> {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await request();
  };
  asio::co_spawn(worker.ctx(), std::move(cancellable),
                 asio::bind_cancellation_slot(cancel.slot(), [done](std::exception_ptr e) {
                   if (!e) return done->set_value("ran");
                   try {
                     std::rethrow_exception(e);
                   } catch (const api::RequestRefused& r) {
                     done->set_value(std::to_string(r.status()) + " " + r.what());
                   } catch (const std::exception& x) {
                     done->set_value(x.what());
                   }
                 }));
  return outcome;
}

// Emits terminal cancellation on the worker's thread, where the request runs.
void cancel_on(Worker& worker, asio::cancellation_signal& cancel) {
  std::promise<void> emitted;
  asio::post(worker.ctx(), [&] {
    cancel.emit(asio::cancellation_type::terminal);
    emitted.set_value();
  });
  emitted.get_future().wait();
}

TEST(FifoLock, BeyondTheBoundAWaiterIsRefusedAtOnceAndTheOthersAreServedInOrder) {
  BlockingPool pool(2);
  Locked<std::vector<std::size_t>> locked(std::make_unique<std::vector<std::size_t>>(), pool, "the value");
  Worker worker;
  Holder holder(worker, locked);
  // Spawned on one worker in this order, so they queue in this order.
  std::vector<asio::cancellation_signal> signals(kMaxWaiters + 1);
  std::vector<Outcome> outcomes;
  for (std::size_t k = 0; k <= kMaxWaiters; ++k) {
    outcomes.push_back(spawn_request(worker, signals[k], [&locked, k]() -> Task<void> {
      co_await one_request(locked, [k](std::vector<std::size_t>& order) { order.push_back(k); });
    }));
  }
  ASSERT_EQ(outcomes.back().wait_for(30s), std::future_status::ready) << "the one beyond the bound waited";
  EXPECT_EQ(outcomes.back().get(), "503 too many requests waiting for the value; try again later");
  for (std::size_t k = 0; k < kMaxWaiters; ++k) EXPECT_EQ(outcomes[k].wait_for(0s), std::future_status::timeout);

  holder.let_go();
  outcomes.pop_back();
  for (auto& o : outcomes) EXPECT_EQ(o.get(), "ran");
  std::vector<std::size_t> expected;
  for (std::size_t k = 0; k < kMaxWaiters; ++k) expected.push_back(k);
  EXPECT_EQ(worker.run(one_request(locked, [](std::vector<std::size_t>& order) { return order; })), expected);
}

// A closed lock (the service stops): every waiter is refused at once and never runs, and so is every later
// request, also one that finds the lock free; the holder keeps it to the end of its work.
TEST(FifoLock, AClosedLockRefusesItsWaitersAndLaterRequestsWhileTheHolderFinishes) {
  BlockingPool pool(2);
  Locked<std::vector<std::size_t>> locked(std::make_unique<std::vector<std::size_t>>(), pool, "the value");
  Worker worker;
  std::optional<Holder<std::vector<std::size_t>>> holder(std::in_place, worker, locked);
  constexpr std::size_t kWaiting = 20;
  std::vector<asio::cancellation_signal> signals(kWaiting + 1);
  std::vector<Outcome> waiting;
  auto request = [&locked](std::size_t k) {
    return [&locked, k]() -> Task<void> {
      co_await one_request(locked, [k](std::vector<std::size_t>& ran) { ran.push_back(k); });
    };
  };
  for (std::size_t k = 0; k < kWaiting; ++k) waiting.push_back(spawn_request(worker, signals[k], request(k)));
  // Queued behind the holder: the worker has run every spawn before this.
  worker.run([]() -> Task<bool> { co_return true; }());
  for (auto& o : waiting) ASSERT_EQ(o.wait_for(0s), std::future_status::timeout);

  locked.close();
  const std::string stopping = "503 the service is stopping";
  for (auto& o : waiting) {
    ASSERT_EQ(o.wait_for(30s), std::future_status::ready) << "a waiter was left waiting";
    EXPECT_EQ(o.get(), stopping);
  }
  holder.reset();  // lets its work end and the lock go
  EXPECT_EQ(spawn_request(worker, signals[kWaiting], request(kWaiting)).get(), stopping);
  EXPECT_THROW(worker.run([&]() -> Task<bool> {
                 Request request;
                 co_await locked.lock(request);
                 co_return true;
               }()),
               api::RequestRefused);
}

// What a request does before it comes to the lock under test, with another value: nothing, a read, a check
// (a request that only reads, whose work takes the value as T& as a status check does) or a change.
enum class Before { Nothing, Read, Check, Change };

Request::Kind kind_for(Before before) { return before == Before::Check ? Request::Kind::Read : Request::Kind::Change; }

Task<void> act_before(Locked<int>& other, Request& request, Before before) {
  if (before == Before::Read) co_await other.with(request, [](const int&) {});
  if (before == Before::Check || before == Before::Change) co_await other.with(request, [](int& v) { ++v; });
}

// A waiter whose request is cancelled (its client went away) leaves the queue, frees its place and never
// runs; only a request that has changed nothing yet is dropped, and a free lock is taken whatever happened.
TEST(FifoLock, ACancelledRequestIsDroppedWhileItWaitsUnlessItHasBegun) {
  enum class When { BeforeItAsks, WhileItWaits };
  struct Case {
    const char* what;
    bool lock_held;
    Before before;
    When when;
    const char* outcome;
  };
  const std::string dropped = "its client went away while it waited for the value";
  const Case cases[] = {
      {"a free lock is taken", false, Before::Nothing, When::BeforeItAsks, "ran"},
      {"a held lock is not waited for", true, Before::Nothing, When::BeforeItAsks, dropped.c_str()},
      {"a waiter leaves the queue", true, Before::Nothing, When::WhileItWaits, dropped.c_str()},
      {"reading another value does not begin it", true, Before::Read, When::WhileItWaits, dropped.c_str()},
      {"a read's check of another value does not begin it", true, Before::Check, When::WhileItWaits,
       dropped.c_str()},
      {"changing another value begins it", true, Before::Change, When::WhileItWaits, "ran"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BlockingPool pool(3);
    Locked<std::vector<std::string>> locked(std::make_unique<std::vector<std::string>>(), pool, "the value");
    Locked<int> other(std::make_unique<int>(0), pool, "the other");
    Worker worker;
    std::optional<Holder<std::vector<std::string>>> holder;
    if (c.lock_held) holder.emplace(worker, locked);
    asio::cancellation_signal cancel, behind_cancel;
    std::promise<void> asking;
    auto asks = asking.get_future();
    auto request = [&]() -> Task<void> {
      Request itself(kind_for(c.before));
      co_await act_before(other, itself, c.before);
      if (c.when == When::BeforeItAsks) cancel.emit(asio::cancellation_type::terminal);
      // Nothing suspends from here until it waits in the queue.
      asking.set_value();
      co_await locked.with(itself, [](std::vector<std::string>& ran) { ran.push_back("request"); });
    };
    Outcome outcome = spawn_request(worker, cancel, request);
    asks.wait();
    // A request queued behind it moves up when it leaves.
    Outcome behind = spawn_request(worker, behind_cancel, [&]() -> Task<void> {
      co_await one_request(locked, [](std::vector<std::string>& ran) { ran.push_back("behind"); });
    });
    if (c.when == When::WhileItWaits) cancel_on(worker, cancel);
    if (std::string(c.outcome) != "ran") {
      ASSERT_EQ(outcome.wait_for(30s), std::future_status::ready) << "still waiting";
    }
    if (holder) holder->let_go();
    EXPECT_EQ(outcome.get(), c.outcome);
    EXPECT_EQ(behind.get(), "ran");
    const auto ran = worker.run(one_request(locked, [](std::vector<std::string>& r) { return r; }));
    const std::vector<std::string> expected =
        std::string(c.outcome) == "ran" ? std::vector<std::string>{"request", "behind"}
                                        : std::vector<std::string>{"behind"};
    EXPECT_EQ(ran, expected);
    holder.reset();
  }
}

// Callers wait in the order of their places, whatever the order they ask in: a request that comes back for a
// later lock (an early place) goes ahead of those that came after it, whether it has begun or not. Callers
// that have begun are not turned away by a full queue, and a closed lock refuses only the others (at once)
// and still serves them.
TEST(FifoLock, CallersAreServedByPlaceAndThoseThatHaveBegunAreNeitherRefusedWhenFullNorWhenClosed) {
  struct Case {
    const char* what;
    std::size_t others;  // late callers that have not begun; the two early ones ask after half of them
    bool close;          // the lock closes once all have asked
    std::vector<std::string> served;
    std::vector<std::string> turned_away;
  };
  auto others = [](std::size_t from, std::size_t to, std::vector<std::string> list = {}) {
    for (std::size_t k = from; k < to; ++k) list.push_back("other " + std::to_string(k));
    return list;
  };
  auto served_open = others(0, 4, {"early read", "early change"});
  served_open.push_back("late change");
  // The two early callers took two places of the queue before the last two others asked.
  auto served_full = others(0, kMaxWaiters - 2, {"early read", "early change"});
  served_full.push_back("late change");
  const Case cases[] = {
      {"open", 4, false, served_open, {}},
      {"full", kMaxWaiters, false, served_full,
       {"other " + std::to_string(kMaxWaiters - 2) + ": full", "other " + std::to_string(kMaxWaiters - 1) + ": full"}},
      {"closed", 4, true, {"early change", "late change"},
       {"early read: closed", "other 0: closed", "other 1: closed", "other 2: closed", "other 3: closed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FifoLock lock;
    Worker worker;
    // The early callers' requests asked a lock before any of the others.
    const std::uint64_t early_read = FifoLock::next_place(), early_change = FifoLock::next_place();
    ASSERT_EQ(worker.run(lock.acquire(FifoLock::next_place(), false)), FifoLock::Taken::Yes);
    std::vector<std::string> served, turned_away;  // touched on the worker only
    std::size_t ended = 0;
    std::promise<void> all_ended;
    auto ask = [&](std::string name, std::uint64_t place, bool begun) {
      asio::co_spawn(worker.ctx(), [&, name, place, begun]() -> Task<void> {
        const FifoLock::Taken taken = co_await lock.acquire(place, begun);
        if (taken == FifoLock::Taken::Yes) {
          served.push_back(name);
          lock.release();
        } else {
          turned_away.push_back(name + (taken == FifoLock::Taken::Closed ? ": closed" : ": full"));
        }
        if (++ended == c.others + 3) all_ended.set_value();
      }, asio::detached);
    };
    // Spawned on one worker in this order, so they ask in this order.
    for (std::size_t k = 0; k < c.others; ++k) {
      if (k == c.others / 2) {
        ask("early read", early_read, false);
        ask("early change", early_change, true);
      }
      ask("other " + std::to_string(k), FifoLock::next_place(), false);
    }
    ask("late change", FifoLock::next_place(), true);
    worker.run([]() -> Task<bool> { co_return true; }());  // every one has asked
    if (c.close) lock.close();
    lock.release();
    ASSERT_EQ(all_ended.get_future().wait_for(30s), std::future_status::ready) << "a caller was left waiting";

    EXPECT_EQ(served, c.served);
    EXPECT_EQ(turned_away, c.turned_away);
  }
}

// Through the guards: a request takes its place at its first lock and keeps it for the next. It comes back
// to a lock behind its holder after later requests have queued there, and goes ahead of them: a request that
// only reads as well, its check of the first value (work given it as T&) included.
TEST(FifoLock, ARequestKeepsThePlaceOfItsFirstLockAtItsLaterOnes) {
  enum class First { Read, Check, Change };
  const std::pair<const char*, First> cases[] = {
      {"a read", First::Read}, {"a read that checked a value", First::Check}, {"a change", First::Change}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    const First first = c.second;
    BlockingPool pool(3);
    Locked<std::vector<std::string>> locked(std::make_unique<std::vector<std::string>>(), pool, "the value");
    Locked<int> other(std::make_unique<int>(0), pool, "the other");
    Worker worker;
    std::optional<Holder<std::vector<std::string>>> holder;
    holder.emplace(worker, locked);
    std::promise<void> let_go, at_first;
    auto let_go_future = let_go.get_future().share();
    asio::cancellation_signal cancel, later_cancel[2];
    Outcome early = spawn_request(worker, cancel, [&]() -> Task<void> {
      Request itself(first == First::Change ? Request::Kind::Change : Request::Kind::Read);
      auto wait_here = [&] {
        at_first.set_value();
        let_go_future.wait();
      };
      if (first == First::Read) co_await other.with(itself, [&](const int&) { wait_here(); });
      else co_await other.with(itself, [&](int&) { wait_here(); });
      co_await locked.with(itself, [](std::vector<std::string>& ran) { ran.push_back("early"); });
    });
    at_first.get_future().wait();
    std::vector<Outcome> later;
    for (int k = 0; k < 2; ++k)
      later.push_back(spawn_request(worker, later_cancel[k], [&, k]() -> Task<void> {
        co_await one_request(locked,
                             [k](std::vector<std::string>& ran) { ran.push_back("later " + std::to_string(k)); });
      }));
    worker.run([]() -> Task<bool> { co_return true; }());  // both wait behind the holder
    let_go.set_value();
    // Once a read of the other value, queued behind the early request, has run, the early request waits for
    // the lock: it asks for it on the worker right after it lets the other value go.
    worker.run(one_request(other, [](const int& v) { return v; }));
    holder.reset();
    EXPECT_EQ(early.get(), "ran");
    for (auto& l : later) EXPECT_EQ(l.get(), "ran");
    const auto ran = worker.run(one_request(locked, [](std::vector<std::string>& r) { return r; }));
    EXPECT_EQ(ran, (std::vector<std::string>{"early", "later 0", "later 1"}));
  }
}

// Through the guards: a request begins with its first work that changes a value, and then takes a later lock
// that has closed, whether it was waiting for it at the stop or came to it afterwards; a request that only
// read is refused, also one that only reads and whose check was given the value as T&. Which of these it is,
// the request's own record tells (Request).
TEST(FifoLock, AfterTheStopARequestThatChangedAValueTakesItsLaterLocks) {
  enum class Closes { BeforeItAsks, WhileItWaits };
  struct Case {
    const char* what;
    Before before;
    Closes closes;
    const char* outcome;
  };
  const Case cases[] = {
      {"it read, then the lock closed", Before::Read, Closes::BeforeItAsks, "503 the service is stopping"},
      {"it read and waits when the lock closes", Before::Read, Closes::WhileItWaits, "503 the service is stopping"},
      {"it only reads, checked a value and waits when the lock closes", Before::Check, Closes::WhileItWaits,
       "503 the service is stopping"},
      {"it changed a value, then the lock closed", Before::Change, Closes::BeforeItAsks, "ran"},
      {"it changed a value and waits when the lock closes", Before::Change, Closes::WhileItWaits, "ran"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BlockingPool pool(3);
    Locked<int> locked(std::make_unique<int>(0), pool, "the value");
    Locked<int> other(std::make_unique<int>(0), pool, "the other");
    Worker worker;
    std::optional<Holder<int>> holder;
    if (c.closes == Closes::BeforeItAsks) locked.close();
    else holder.emplace(worker, locked);
    asio::cancellation_signal cancel;
    std::atomic<bool> ran{false};
    Outcome outcome = spawn_request(worker, cancel, [&]() -> Task<void> {
      Request itself(kind_for(c.before));
      co_await act_before(other, itself, c.before);
      co_await locked.with(itself, [&](int&) { ran = true; });
    });
    if (c.closes == Closes::WhileItWaits) {
      // Once a read of the other value, queued behind the request, has run, the request waits for the lock:
      // it asks for it on the worker right after it lets the other value go.
      worker.run(one_request(other, [](const int& v) { return v; }));
      ASSERT_EQ(outcome.wait_for(0s), std::future_status::timeout);
      locked.close();
      holder->let_go();
    }
    ASSERT_EQ(outcome.wait_for(30s), std::future_status::ready) << "still waiting";
    EXPECT_EQ(outcome.get(), c.outcome);
    EXPECT_EQ(ran, std::string(c.outcome) == "ran");
    holder.reset();
  }
}

}  // namespace
}  // namespace orvik::service
