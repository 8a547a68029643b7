#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace tyvo {

// A thread whose failure is a value: an exception escaping the body ends the
// thread in order and is handed to whoever joins it. A handle dropped without
// joining lets the thread run on (it owns what it uses).
class WorkerThread {
 public:
  WorkerThread() = default;

  template <class Body>
  static WorkerThread start(Body body) {
    WorkerThread worker;
    worker.failure_ = std::make_shared<std::optional<std::string>>();
    worker.thread_ = std::thread([failure = worker.failure_, task = std::move(body)]() mutable noexcept {
      try {
        task();
      } catch (const std::exception& error) {
        *failure = error.what();
      } catch (...) {
        *failure = "unknown failure";
      }
    });
    return worker;
  }

  WorkerThread(WorkerThread&&) noexcept = default;
  WorkerThread& operator=(WorkerThread&& other) noexcept {
    if (this != &other) {
      if (thread_.joinable()) thread_.detach();
      thread_ = std::move(other.thread_);
      failure_ = std::move(other.failure_);
    }
    return *this;
  }
  ~WorkerThread() {
    if (thread_.joinable()) thread_.detach();
  }

  bool joinable() const { return thread_.joinable(); }

  // Waits for the thread; the failure's description when it ended by one.
  std::optional<std::string> join() {
    if (!thread_.joinable()) return std::nullopt;
    thread_.join();
    return *failure_;
  }

 private:
  std::thread thread_;
  std::shared_ptr<std::optional<std::string>> failure_;
};

}  // namespace tyvo
