#pragma once
// A pause timer the test fires by hand, as the timer's own task would.
#include <chrono>
#include <functional>
#include <mutex>

#include "scheduling/active_plan_service.h"

namespace vm::scheduling {

class SteppedTimer final : public PauseTimer {
 public:
  void Arm(std::chrono::milliseconds delay, std::function<void()> fire) override {
    std::lock_guard lock(mu_);
    delay_ = delay;
    fire_ = std::move(fire);
    ++armings_;
  }
  void Cancel() override {
    std::lock_guard lock(mu_);
    fire_ = nullptr;
  }
  void Shutdown() override { Cancel(); }

  // Runs the pending timer as its task would; false when none is armed.
  bool Fire() {
    std::function<void()> f;
    {
      std::lock_guard lock(mu_);
      f = std::move(fire_);
      fire_ = nullptr;
    }
    if (!f) return false;
    f();
    return true;
  }
  bool Armed() {
    std::lock_guard lock(mu_);
    return fire_ != nullptr;
  }
  int Armings() {
    std::lock_guard lock(mu_);
    return armings_;
  }
  std::chrono::milliseconds Delay() {
    std::lock_guard lock(mu_);
    return delay_;
  }

 private:
  std::mutex mu_;
  std::function<void()> fire_;
  std::chrono::milliseconds delay_{0};
  int armings_ = 0;
};

}  // namespace vm::scheduling
