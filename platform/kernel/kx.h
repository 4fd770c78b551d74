// Control of the kernel layer for the host, the simulator's bus and tests (not for
// the driver): the clock, quiescence, layer threads, pool accounting and failure
// injection, tracing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/kernel/types.h"

// The kernel's thread object (dispatcher.h), whichever header comes first.
struct _KTHREAD;

namespace kx {

// Durations and instants of the layer's clock, in 100 ns units.
using Ticks = int64_t;
constexpr Ticks us(int64_t n) { return n * 10; }
constexpr Ticks ms(int64_t n) { return n * 10'000; }
constexpr Ticks sec(int64_t n) { return n * 10'000'000; }

namespace clock {

// Switches the process to virtual time. Call before the first timer or timed wait;
// the mode cannot change back. In virtual time nothing expires until Advance.
void UseVirtualTime();
bool IsVirtual();
// Interrupt time now (100 ns since the layer started).
Ticks Now();

// Virtual time only. Runs every expiry up to Now() + d in order, letting the layer's
// threads settle after each instant, and returns when all of them are blocked again
// (quiescent) at the target time. Called from a thread the layer did not start.
void Advance(Ticks d);
// Waits until every thread the layer started is blocked and no DPC or work item is
// runnable, without moving the clock.
void Quiesce();
// Virtual time: advances from expiry to expiry (settling after each) until `done`
// holds at quiescence or `limit` has passed; returns whether `done` held. Real time:
// polls `done` until it holds or `limit` of real time has passed.
bool RunUntil(const std::function<bool()>& done, Ticks limit);

}  // namespace clock

// Runs `fn` on a new thread that the layer counts (PASSIVE_LEVEL), and advances the
// clock as RunUntil does until `fn` returns. Returns false when `fn` was still
// running after `limit` (the thread is left to finish on its own). This is how a
// test calls driver code that waits on the clock.
bool Call(const std::function<void()>& fn, Ticks limit = sec(600));

// A thread the layer starts and counts for quiescence, at PASSIVE_LEVEL. For the
// layer's own services (the USB bus's completion thread, the host's PnP thread).
// The thread must block only in layer waits. Detached; it ends when `fn` returns.
void StartThread(const std::string& name, std::function<void()> fn);

// Alerts a thread that waits alertably (its wait returns STATUS_ALERTED).
void AlertThread(::_KTHREAD* thread);

namespace pool {

struct TagStats {
  int64_t live = 0;       // allocations not yet freed
  int64_t liveBytes = 0;
  int64_t total = 0;      // allocations ever made
};
TagStats Stats(ULONG tag);
// Every tag with live allocations, as "tag: count allocations, bytes bytes" lines.
std::string LiveReport();
int64_t LiveTotal();
// Fails the k-th pool allocation from now (1 = the next), counting only allocations
// with `tag` when it is non-zero. One injection at a time; k = 0 cancels it.
void FailAllocation(uint64_t k, ULONG tag = 0);
// Allocations made since the process started or the layer was last reset (all tags).
uint64_t AllocationCount();

}  // namespace pool

namespace trace {
// DbgPrint output goes to standard error while enabled.
void Enable(bool on);
}

// For a program that runs many tests in one process, between two tests: brings the
// kernel layer back to how a new process finds it. Call from the test's thread once
// the last test's hosts, devices and driver objects are gone. Empties the registry,
// the device interfaces and the drivers directory; the clock goes back to real time
// not yet started (a test may choose virtual time again, which starts at 0); pool
// accounting starts afresh (allocations made before no longer count) with no failure
// injection; tracing goes off; the calling thread is back at PASSIVE_LEVEL holding no
// spin lock. Returns what the last test left behind, one line each (timers still
// queued, threads waiting with a time-out, interfaces still registered, the caller's
// IRQL); empty when it left nothing.
std::string ResetLayer();

// The name a tag reads as in memory ("Krel").
std::string TagName(ULONG tag);

}  // namespace kx
