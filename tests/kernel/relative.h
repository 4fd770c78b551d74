// A relative due time as the kernel's waits and timers take it: negative 100 ns units.
#pragma once

#include "platform/kernel/kernel.h"
#include "platform/kernel/kx.h"

inline LARGE_INTEGER Relative(kx::Ticks t) {
  LARGE_INTEGER v;
  v.QuadPart = -t;
  return v;
}
