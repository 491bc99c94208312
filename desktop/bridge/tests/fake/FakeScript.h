// What the tests over the scripted facade share: scripting and reading its
// state under its lock, and waiting for what its threads do.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "FakeLibrary.h"

namespace fakelib {

// Changes the script under the fake's lock.
inline void script(const std::function<void(State&)>& f) {
  std::lock_guard lock(state().mutex);
  f(state());
}

// One member of the fake's state, copied under its lock.
template <typename T>
T read(T State::*member) {
  std::lock_guard lock(state().mutex);
  return state().*member;
}

// Waits (at most 10 s) until the condition holds; answers whether it did.
inline bool wait_until(const std::function<bool()>& condition) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

}  // namespace fakelib
