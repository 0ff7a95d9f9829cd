// The long-lived objects of one running application. Each floor above this one has its own
// (the media helper, the real-time clients, the upload slots, the window payloads...); src/lib,
// which sees every floor, provides one of each at start-up and hands the services down:
// command bodies reach them through their CommandContext, the rest of the program by
// parameter. A user names the type it wants, so this floor knows none of them.
#pragma once

#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "context/app_data.h"

namespace zephyn {

// A value the setup hook hands over once: empty until then; the first registration wins.
// Commands may read it from any thread while the main thread registers it.
template <class T>
class Registered {
 public:
  bool set(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    if (value_) return false;
    value_ = std::move(value);
    return true;
  }
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;
};

// The synchronisation every real-time client made by the commands runs after it reconnects,
// over the application's data. Start-up provides it among the services, since it alone knows the
// message store; the command that makes a client hands it over.
struct ReconnectSync {
  std::function<Awaitable<AppResult<>>(AppData)> run;

  // What a client made over `data` runs; the client holds no share of the data.
  MessageSync over(std::weak_ptr<const AppData> data) const {
    return [run = run, data = std::move(data)](shell::App&) { return run_over(run, data); };
  }

 private:
  static Awaitable<AppResult<>> run_over(std::function<Awaitable<AppResult<>>(AppData)> run,
                                         std::weak_ptr<const AppData> data) {
    auto held = data.lock();
    if (!held) co_return fail(AppError::Kind::NotInitialised, "application data is not ready");
    co_return co_await run(*held);
  }
};

class Services {
 public:
  Services() = default;
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // Before the services are shared: `part` becomes the one of its type; a second one of a type
  // is refused. The parts go in reverse order of provision, so one provided later may use an
  // earlier one to its end.
  template <class T>
  bool provide(std::shared_ptr<T> part) {
    if (!part || find<T>()) return false;
    parts_.items.push_back({key<T>(), std::move(part)});
    return true;
  }

  // The part of type T, or null when none was provided.
  template <class T>
  std::shared_ptr<T> find() const {
    for (const auto& p : parts_.items)
      if (p.key == key<T>()) return std::static_pointer_cast<T>(p.value);
    return nullptr;
  }
  // The part of type T, which start-up provides: a missing one is a wiring fault.
  template <class T>
  T& get() const {
    for (const auto& p : parts_.items)
      if (p.key == key<T>()) return *static_cast<T*>(p.value.get());
    std::abort();
  }

 private:
  template <class T>
  static const void* key() {
    static_assert(std::is_same_v<T, std::remove_cvref_t<T>>);
    static constexpr char tag = 0;
    return &tag;
  }

  struct Part {
    const void* key;
    std::shared_ptr<void> value;
  };
  struct Parts {
    Parts() = default;
    Parts(const Parts&) = delete;
    Parts& operator=(const Parts&) = delete;
    ~Parts() {
      while (!items.empty()) items.pop_back();
    }
    std::vector<Part> items;
  };
  Parts parts_;

 public:
  // Handed over by the setup hook once everything the commands need has been; its
  // registration makes the state ready. It goes before every part.
  Registered<AppData> app_data;
};

}  // namespace zephyn
