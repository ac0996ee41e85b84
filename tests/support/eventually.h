#pragma once

#include <chrono>
#include <thread>

namespace qel::test {

// Polls cond every 20 ms until it holds or `limit` passes; the last answer.
template <typename F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

}  // namespace qel::test
