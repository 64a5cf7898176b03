// The control API's shared state: the configuration store and the five component managers, each behind a
// lock of its own. There is no lock over the whole record.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "mosquitto/manager.h"
#include "orvikconfig/orvikconfig.h"
#include "orvikcore/manager.h"
#include "orvikwebapp/manager.h"
#include "postgresql/manager.h"
#include "redis/manager.h"

namespace orvik::service {

// One value and the mutex that guards it; the value is reached only through lock().
template <typename T>
class Locked {
 public:
  explicit Locked(std::unique_ptr<T> value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  class Guard {
   public:
    Guard(std::mutex& mu, T& value) : lock_(mu), value_(&value) {}
    T* operator->() const { return value_; }
    T& operator*() const { return *value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  // Blocks until the lock is free. Each request runs on a worker thread of its own, so waiting here
  // holds up only the waiting request.
  Guard lock() { return Guard(mu_, *value_); }

 private:
  std::mutex mu_;
  std::unique_ptr<T> value_;
};

struct AppInstances {
  AppInstances(std::unique_ptr<redis::RedisInstance> redis,
               std::unique_ptr<orvikconfig::OrvikConfigInstance> config,
               std::unique_ptr<postgresql::PostgresInstance> postgres,
               std::unique_ptr<orvikwebapp::OrvikWebAppInstance> web_app,
               std::unique_ptr<mosquitto::MQTTInstance> mqtt,
               std::unique_ptr<orvikcore::OrvikCoreInstance> core)
      : redis_instance(std::move(redis)),
        config_instance(std::move(config)),
        postgres_instance(std::move(postgres)),
        web_app_instance(std::move(web_app)),
        mqtt_instance(std::move(mqtt)),
        core_instance(std::move(core)) {}

  Locked<redis::RedisInstance> redis_instance;
  Locked<orvikconfig::OrvikConfigInstance> config_instance;
  Locked<postgresql::PostgresInstance> postgres_instance;
  Locked<orvikwebapp::OrvikWebAppInstance> web_app_instance;
  Locked<mosquitto::MQTTInstance> mqtt_instance;
  Locked<orvikcore::OrvikCoreInstance> core_instance;
};

}  // namespace orvik::service
