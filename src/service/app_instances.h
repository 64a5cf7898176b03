// The control API's shared state: the configuration store and the five component managers, each behind a
// lock of its own. There is no lock over the whole record.
//
// The locks are awaited, never blocked on: a request that waits for one is a suspended coroutine and holds
// no thread. Waiters are served in the order their requests first asked a lock: a request takes its place at
// its first lock and keeps it for every later one, so a request that comes back for its next lock goes ahead
// of every request that came after it, and none waits behind the waiters that came after it. What the store
// and the managers do blocks (programs, connections, file writes, pauses), so a value is reached only through
// its guard's run(), which does the work on a small pool of threads of its own and resumes the request on its
// HTTP worker.
//
// Locks go one way, down their ranks (LockRank): a request that holds its component's lock may take the
// store inside that hold, and a request that holds the store waits for no other lock (Locked::lock refuses
// it), so no request holds the store while a component's lock, a program or a download keeps it waiting,
// the store's readers wait only for the copies and writes of others, and no two requests wait for each
// other. A request on a component takes the component's lock first and keeps it from the section it reads
// to the server it leaves; it takes the store inside that hold to copy what it needs and again to write,
// never across a program or a download. Work runs only under a held lock and a request runs one piece of
// work at a time, so the pool has one thread per lock and work never queues for a thread.
//
// A request that changes (Request::Kind::Change) begins with its first work that may change a value (work
// given the value as T&, not const T&); each handler keeps a Request that records it and hands it to every
// lock it takes. From then on the request runs to its end and answers what it did: whatever its client does,
// and whatever the stop does. A request that only reads (Request::Kind::Read: a status, a log) never begins,
// although a status check updates what its manager keeps (the section it follows, the state it found).
//
// A lock's queue is bounded (kMaxWaiters): a request beyond it that has not begun is refused with 503 at
// once, and a handler looks at its component's queue first (Locked::refuse_if_full), so that a request
// refused there costs no other lock and no work on the pool. A request whose client has gone (the control
// API cancels its coroutine) leaves the queue and is dropped, as long as it has not begun.
//
// When the service stops, the locks close (AppInstances::close_locks): every waiter that has not begun, and
// every such request that comes to a lock later, is refused with 503 at once, having changed nothing; a
// request that has begun still takes every lock it asks for, in its place, so the work under way, its later
// steps included, runs to its end (the stop's bound still ends the process).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "api/http_server.h"
#include "mosquitto/manager.h"
#include "orvikconfig/orvikconfig.h"
#include "orvikcore/manager.h"
#include "orvikwebapp/manager.h"
#include "postgresql/manager.h"
#include "redis/manager.h"

namespace orvik::service {

namespace asio = boost::asio;

// A coroutine of the service. g++ 12 destroys a braced temporary, or a lambda with owning captures, twice
// when it stands inside a co_await expression: build such arguments as named objects first.
template <typename T>
using Task = asio::awaitable<T>;

// Threads for blocking work. The awaiting coroutine resumes on its own executor with the result; an
// exception of the work is rethrown there.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads) : pool_(threads) {}
  // Waits for work that is still running.
  ~BlockingPool() { pool_.join(); }
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  template <typename F>
  Task<std::invoke_result_t<F&>> run(F work);

 private:
  asio::thread_pool pool_;
};

// The answer (503) to a request the stop turns away.
inline constexpr const char* kStoppingRefusal = "the service is stopping";

// How many requests may wait for one lock. A few are normal (the operator, the station poller, a script);
// hundreds mean clients that do not wait for their answers, and each waiter holds a connection and a
// coroutine for as long as every one before it takes.
inline constexpr std::size_t kMaxWaiters = 512;

// One control request as the locks see it: what kind it is, its place in every queue (given at its first
// lock) and whether it has begun (see above). The handler's coroutine keeps it for the whole request; only
// that coroutine uses it.
class Request {
 public:
  enum class Kind {
    Change,  // begins with its first work given a value as T&
    Read     // never begins: refused at a full queue or a closed lock, dropped when its client goes
  };
  explicit Request(Kind kind = Kind::Change) : kind_(kind) {}
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

 private:
  template <typename T>
  friend class Locked;  // its locks give the place, its guards mark the request begun
  const Kind kind_;
  bool begun_ = false;
  int holds_rank_ = -1;      // the rank of the innermost lock it holds; -1: none
  std::uint64_t place_ = 0;  // 0: it has asked for no lock yet
};

// A lock whose waiters are suspended coroutines, served by their places, lowest first.
class FifoLock {
 public:
  enum class Taken { Yes, QueueFull, Cancelled, Closed };

  FifoLock() = default;
  FifoLock(const FifoLock&) = delete;
  FifoLock& operator=(const FifoLock&) = delete;

  // A place after every place given before, never 0: one sequence for all locks, so that the places of two
  // requests compare the same at every lock.
  static std::uint64_t next_place();

  // Yes once the lock is the caller's; a free lock is taken whatever the caller's place and cancellation
  // state. A waiting caller stands behind every waiter of a lower `place` and ahead of every one of a higher.
  // A caller that has `begun` always gets the lock in the end. Any other caller, without the lock: Closed
  // once close() has run (waiters are resumed with it); QueueFull at once when kMaxWaiters callers wait
  // already; Cancelled when the caller's coroutine is cancelled (terminal) while it waits, or was before it
  // would have to wait. The caller's coroutine does not throw on cancellation by itself
  // (this_coro::throw_if_cancelled(false), as the control API runs its handlers); one that has begun has its
  // cancellation switched off (Locked::Guard::run).
  Task<Taken> acquire(std::uint64_t place, bool begun);
  // Hands the lock to the first waiter, or frees it.
  void release();
  // kMaxWaiters callers wait already: an acquire now of a caller that has not begun would answer QueueFull.
  // A glance, no wait.
  bool full();
  // For good: every waiter that has not begun is resumed with Closed, and so is every later acquire of a
  // caller that has not begun. The holder keeps the lock until it releases it; waiters that have begun keep
  // their places.
  void close();

 private:
  struct Waiter {
    Waiter(std::uint64_t i, std::uint64_t p, bool b) : id(i), place(p), begun(b) {}
    virtual ~Waiter() = default;
    virtual void resume(Taken taken) = 0;
    const std::uint64_t id;     // never reused: a late cancellation cannot reach another waiter
    const std::uint64_t place;  // the queue is in the order of the places
    const bool begun;           // only a waiter that has not begun is ever refused
  };
  template <typename Handler>
  struct WaiterFor;

  // Takes the waiter out of the queue and resumes it without the lock, unless it has been served.
  void cancel(std::uint64_t id);

  std::mutex mu_;
  bool held_ = false;
  bool closed_ = false;
  std::uint64_t next_id_ = 0;
  std::deque<std::unique_ptr<Waiter>> waiters_;
};

// Where a lock stands in the one order requests take locks in: while it holds a lock, a request may take
// only a lock of a lower rank.
enum class LockRank { Store = 0, Component = 1 };

// One value and the lock that guards it; the value is reached only through a guard.
template <typename T>
class Locked {
 public:
  // `name` tells the value in the answers of refused and dropped requests.
  Locked(std::unique_ptr<T> value, BlockingPool& pool, std::string_view name, LockRank rank = LockRank::Component)
      : value_(std::move(value)), pool_(pool), name_(name), rank_(static_cast<int>(rank)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  // Holds the lock until destroyed.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          request_(std::exchange(other.request_, nullptr)),
          outer_rank_(other.outer_rank_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (!owner_) return;
      request_->holds_rank_ = outer_rank_;
      owner_->lock_.release();
    }

    // Runs `work(value)` on the blocking pool. Work that takes the value as T& begins a request that
    // changes: its coroutine's cancellation is switched off for the rest of it, and its later locks are its
    // own. A request that reads never begins.
    template <typename F>
    Task<std::invoke_result_t<F&, T&>> run(F work) const {
      if constexpr (!std::is_invocable_v<F&, const T&>) {
        if (request_->kind_ == Request::Kind::Change && !request_->begun_) {
          co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
          request_->begun_ = true;
        }
      }
      T* value = owner_->value_.get();
      auto bound = [work = std::move(work), value]() mutable { return work(*value); };  // named: see Task
      co_return co_await owner_->pool_.run(std::move(bound));
    }

   private:
    friend class Locked;
    Guard(Locked* owner, Request* request)
        : owner_(owner), request_(request), outer_rank_(std::exchange(request->holds_rank_, owner->rank_)) {}
    Locked* owner_;
    Request* request_;
    int outer_rank_;  // the request's innermost lock before this one, held again when this one goes
  };

  // Waits for the lock for `request`, which must outlive the guard, in the request's place (given here at
  // its first lock; see FifoLock::acquire for the order). Unless the request has begun, throws
  // api::RequestRefused (503) when the queue is full or the lock has closed, and api::RequestAbandoned when
  // the request's client went away while it waited. A request that holds a lock of this rank or a lower one
  // already is a fault of its handler: std::logic_error, before it waits.
  Task<Guard> lock(Request& request) {
    if (request.holds_rank_ >= 0 && request.holds_rank_ <= rank_)
      throw std::logic_error("a request asked for " + std::string(name_) + " while it held another lock");
    if (request.place_ == 0) request.place_ = FifoLock::next_place();
    const FifoLock::Taken taken = co_await lock_.acquire(request.place_, request.begun_);
    if (taken == FifoLock::Taken::QueueFull) throw queue_full();
    if (taken == FifoLock::Taken::Closed) throw api::RequestRefused(503, kStoppingRefusal);
    if (taken == FifoLock::Taken::Cancelled)
      throw api::RequestAbandoned("its client went away while it waited for " + std::string(name_));
    co_return Guard(this, &request);
  }

  // Throws the refusal of lock() when the queue is full now: a request bound for this value is turned
  // away before it takes any other lock or hands work to the pool.
  void refuse_if_full() {
    if (lock_.full()) throw queue_full();
  }

  // See FifoLock::close.
  void close() { lock_.close(); }
  std::string_view name() const { return name_; }

  // One piece of work of `request` under the lock, which is released right after.
  template <typename F>
  Task<std::invoke_result_t<F&, T&>> with(Request& request, F work) {
    auto guard = co_await lock(request);
    co_return co_await guard.run(std::move(work));
  }

 private:
  api::RequestRefused queue_full() const {
    return api::RequestRefused(503, "too many requests waiting for " + std::string(name_) + "; try again later");
  }

  FifoLock lock_;
  std::unique_ptr<T> value_;
  BlockingPool& pool_;
  std::string_view name_;
  int rank_;
};

// The five managers as start-up creates them, before they go behind their locks.
struct Managers {
  std::unique_ptr<redis::RedisInstance> redis;
  std::unique_ptr<postgresql::PostgresInstance> postgres;
  std::unique_ptr<orvikwebapp::OrvikWebAppInstance> web_app;
  std::unique_ptr<mosquitto::MQTTInstance> mqtt;
  std::unique_ptr<orvikcore::OrvikCoreInstance> core;
};

struct AppInstances {
  static constexpr std::size_t kLocks = 6;

  AppInstances(std::unique_ptr<orvikconfig::OrvikConfigInstance> config, Managers managers)
      : pool(kLocks),
        redis_instance(std::move(managers.redis), pool, "redis"),
        config_instance(std::move(config), pool, "the configuration", LockRank::Store),
        postgres_instance(std::move(managers.postgres), pool, "postgres"),
        web_app_instance(std::move(managers.web_app), pool, "orvik-web-app"),
        mqtt_instance(std::move(managers.mqtt), pool, "mosquitto"),
        core_instance(std::move(managers.core), pool, "orvik-core") {}

  // For the stop: the requests that have not begun are refused with 503, those waiting for any lock and
  // every later one (see FifoLock::close); the requests that have begun take their later locks and run to
  // their end.
  void close_locks() {
    redis_instance.close();
    config_instance.close();
    postgres_instance.close();
    web_app_instance.close();
    mqtt_instance.close();
    core_instance.close();
  }

  // First, so that it outlives the values its threads work on.
  BlockingPool pool;
  Locked<redis::RedisInstance> redis_instance;
  Locked<orvikconfig::OrvikConfigInstance> config_instance;
  Locked<postgresql::PostgresInstance> postgres_instance;
  Locked<orvikwebapp::OrvikWebAppInstance> web_app_instance;
  Locked<mosquitto::MQTTInstance> mqtt_instance;
  Locked<orvikcore::OrvikCoreInstance> core_instance;
};

// ---- templates ----

template <typename Handler>
struct FifoLock::WaiterFor final : Waiter {
  WaiterFor(Handler h, std::uint64_t id, std::uint64_t place, bool begun)
      : Waiter(id, place, begun),
        handler(std::move(h)),
        work(asio::make_work_guard(asio::get_associated_executor(handler))) {}
  void resume(Taken taken) override {
    auto ex = work.get_executor();
    asio::post(ex, asio::append(std::move(handler), taken));
    work.reset();
  }
  Handler handler;
  // The waiter's event loop keeps running while it waits.
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
};

template <typename F>
Task<std::invoke_result_t<F&>> BlockingPool::run(F work) {
  using R = std::invoke_result_t<F&>;
  using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;
  std::optional<Stored> result;
  std::exception_ptr failure;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        auto keep = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(pool_, [&, handler = std::move(handler), keep = std::move(keep)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              work();
              result.emplace(true);
            } else {
              result.emplace(work());
            }
          } catch (...) {
            failure = std::current_exception();
          }
          auto ex = keep.get_executor();
          asio::post(ex, std::move(handler));
          keep.reset();
        });
      },
      asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace orvik::service
