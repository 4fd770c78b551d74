// Runs a piece of driver code on a layer thread (it waits on the bus and the clock)
// and hands back what it returns.
#pragma once

#include <gtest/gtest.h>

#include <type_traits>

#include "platform/kernel/kx.h"

namespace drivertest {

template <typename Fn>
auto OnLayer(Fn fn) {
  using Result = std::invoke_result_t<Fn&>;
  if constexpr (std::is_void_v<Result>) {
    EXPECT_TRUE(kx::Call([&] { fn(); }));
  } else {
    Result result{};
    EXPECT_TRUE(kx::Call([&] { result = fn(); }));
    return result;
  }
}

}  // namespace drivertest
