// The control API's shared state: the configuration store and the five component managers, each behind a
// lock of its own. There is no lock over the whole record.
//
// The locks are awaited, never blocked on: a request that waits for one is a suspended coroutine and holds
// no thread, and waiters are served in the order they asked. What the store and the managers do blocks
// (programs, connections, file writes, pauses), so a value is reached only through its guard's run(),
// which does the work on a small pool of threads of its own and resumes the request on its HTTP worker.
//
// Lock order: the store before a manager, never two managers at once. Work runs only under a held lock
// and one lock runs one piece of work at a time, so the pool has one thread per lock and work never queues
// for a thread.
//
// A lock's queue is bounded (kMaxWaiters): a request beyond it is refused with 503 at once, and a handler
// looks at its component's queue first (Locked::refuse_if_full), so that a request refused there costs no
// other lock and no work on the pool. A request whose
// client has gone (the control API cancels its coroutine) leaves the queue and is dropped, as long as it has
// not begun: a request begins with its first work that may change a value (work given the value as T&, not
// const T&). From then on it runs to its end, whatever its client does.
//
// When the service stops, the locks close (AppInstances::close_locks): every waiter, and every request that
// comes to a lock later, is refused with 503 at once, so no waiting request begins after the stop; the work
// under way runs to its end.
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

// How many requests may wait for one lock. A few are normal (the operator, the station poller, a script);
// hundreds mean clients that do not wait for their answers, and each waiter holds a connection and a
// coroutine for as long as every one before it takes.
inline constexpr std::size_t kMaxWaiters = 512;

// A lock whose waiters are suspended coroutines, served in the order they asked.
class FifoLock {
 public:
  enum class Taken { Yes, QueueFull, Cancelled, Closed };

  FifoLock() = default;
  FifoLock(const FifoLock&) = delete;
  FifoLock& operator=(const FifoLock&) = delete;

  // Yes once the lock is the caller's; a free lock is taken whatever the caller's cancellation state.
  // Without the lock: Closed once close() has run (waiters are resumed with it); QueueFull at once when
  // kMaxWaiters callers wait already; Cancelled when the caller's coroutine is cancelled (terminal) while it
  // waits, or was before it would have to wait. The caller's coroutine does not throw on cancellation by
  // itself (this_coro::throw_if_cancelled(false), as the control API runs its handlers).
  Task<Taken> acquire();
  // Hands the lock to the first waiter, or frees it.
  void release();
  // kMaxWaiters callers wait already: an acquire now would answer QueueFull. A glance, no wait.
  bool full();
  // For good: every waiter is resumed with Closed, and so is every later acquire. The holder keeps the lock
  // until it releases it.
  void close();

 private:
  struct Waiter {
    explicit Waiter(std::uint64_t t) : ticket(t) {}
    virtual ~Waiter() = default;
    virtual void resume(Taken taken) = 0;
    const std::uint64_t ticket;  // never reused: a late cancellation cannot reach another waiter
  };
  template <typename Handler>
  struct WaiterFor;

  // Takes the waiter out of the queue and resumes it without the lock, unless it has been served.
  void cancel(std::uint64_t ticket);

  std::mutex mu_;
  bool held_ = false;
  bool closed_ = false;
  std::uint64_t next_ticket_ = 0;
  std::deque<std::unique_ptr<Waiter>> waiters_;
};

// One value and the lock that guards it; the value is reached only through a guard.
template <typename T>
class Locked {
 public:
  // `name` tells the value in the answers of refused and dropped requests.
  Locked(std::unique_ptr<T> value, BlockingPool& pool, std::string_view name)
      : value_(std::move(value)), pool_(pool), name_(name) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  // Holds the lock until destroyed.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_) owner_->lock_.release();
    }

    // Runs `work(value)` on the blocking pool. Work that takes the value as T& begins the request: its
    // coroutine's cancellation is switched off for the rest of it.
    template <typename F>
    Task<std::invoke_result_t<F&, T&>> run(F work) const {
      if constexpr (!std::is_invocable_v<F&, const T&>)
        co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
      T* value = owner_->value_.get();
      auto bound = [work = std::move(work), value]() mutable { return work(*value); };  // named: see Task
      co_return co_await owner_->pool_.run(std::move(bound));
    }

   private:
    friend class Locked;
    explicit Guard(Locked* owner) : owner_(owner) {}
    Locked* owner_;
  };

  // Waits for the lock in arrival order. Throws api::RequestRefused (503) when the queue is full or the
  // lock has closed, and api::RequestAbandoned when the request's client went away while it waited (see
  // FifoLock::acquire).
  Task<Guard> lock() {
    const FifoLock::Taken taken = co_await lock_.acquire();
    if (taken == FifoLock::Taken::QueueFull) throw queue_full();
    if (taken == FifoLock::Taken::Closed) throw api::RequestRefused(503, "the service is stopping");
    if (taken == FifoLock::Taken::Cancelled)
      throw api::RequestAbandoned("its client went away while it waited for " + std::string(name_));
    co_return Guard(this);
  }

  // Throws the refusal of lock() when the queue is full now: a request bound for this value is turned
  // away before it takes any other lock or hands work to the pool.
  void refuse_if_full() {
    if (lock_.full()) throw queue_full();
  }

  // See FifoLock::close.
  void close() { lock_.close(); }

  // One piece of work under the lock, which is released right after.
  template <typename F>
  Task<std::invoke_result_t<F&, T&>> with(F work) {
    auto guard = co_await lock();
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
        config_instance(std::move(config), pool, "the configuration"),
        postgres_instance(std::move(managers.postgres), pool, "postgres"),
        web_app_instance(std::move(managers.web_app), pool, "orvik-web-app"),
        mqtt_instance(std::move(managers.mqtt), pool, "mosquitto"),
        core_instance(std::move(managers.core), pool, "orvik-core") {}

  // For the stop: the requests waiting for any lock are refused with 503, and so is every later one (see
  // FifoLock::close); the work under way runs to its end.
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

using StoreGuard = Locked<orvikconfig::OrvikConfigInstance>::Guard;

// ---- templates ----

template <typename Handler>
struct FifoLock::WaiterFor final : Waiter {
  WaiterFor(Handler h, std::uint64_t ticket)
      : Waiter(ticket), handler(std::move(h)), work(asio::make_work_guard(asio::get_associated_executor(handler))) {}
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
