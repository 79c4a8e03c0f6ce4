// Work done beside the calling thread, for the halves of a large listing:
//
//   Beside other([&] { second = sort(second_half); });
//   first = sort(first_half);
//   other.wait();  // rethrows what the work threw
//
// The work runs on a second thread where one can be had, else right away on
// the calling thread when Beside is made. It must touch nothing the caller
// touches before wait(); the destructor waits too (without rethrowing), so
// that the work never outlives what it refers to.
#pragma once

#include <exception>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

namespace ramparo {

class Beside {
 public:
  explicit Beside(std::function<void()> work) : work_(std::move(work)) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      run();
    }
  }
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;
  ~Beside() {
    if (thread_.joinable()) thread_.join();
  }

  void wait() {
    if (thread_.joinable()) thread_.join();
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

 private:
  void run() {
    try {
      work_();
    } catch (...) {
      failure_ = std::current_exception();
    }
  }

  std::function<void()> work_;
  std::exception_ptr failure_;
  std::thread thread_;
};

}  // namespace ramparo
