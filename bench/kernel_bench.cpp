// Cost of the kernel layer's hot primitives, as the stream path uses them: spin lock
// acquire/release, interlocked increment, and an event set/wait round trip between
// two threads; re-arming a queued timer.

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "platform/kernel/kernel.h"
#include "platform/kernel/kx.h"

static void SpinLockAcquireRelease(benchmark::State& state) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  for (auto _ : state) {
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    KeReleaseSpinLock(&lock, old);
  }
}
BENCHMARK(SpinLockAcquireRelease);

static void InterlockedIncrementOne(benchmark::State& state) {
  static LONG counter = 0;
  for (auto _ : state) benchmark::DoNotOptimize(InterlockedIncrement(&counter));
}
BENCHMARK(InterlockedIncrementOne)->Threads(1)->Threads(2);

static void InterlockedIncrement64One(benchmark::State& state) {
  static LONG64 counter = 0;
  for (auto _ : state) benchmark::DoNotOptimize(InterlockedIncrement64(&counter));
}
BENCHMARK(InterlockedIncrement64One);

// One iteration: set an event another thread waits on, then wait for its answer.
static void EventRoundTrip(benchmark::State& state) {
  KEVENT ping, pong;
  KeInitializeEvent(&ping, SynchronizationEvent, FALSE);
  KeInitializeEvent(&pong, SynchronizationEvent, FALSE);
  std::atomic<bool> stop{false};
  std::thread answerer([&] {
    for (;;) {
      KeWaitForSingleObject(&ping, Executive, KernelMode, FALSE, nullptr);
      if (stop) break;
      KeSetEvent(&pong, 0, FALSE);
    }
  });
  for (auto _ : state) {
    KeSetEvent(&ping, 0, FALSE);
    KeWaitForSingleObject(&pong, Executive, KernelMode, FALSE, nullptr);
  }
  stop = true;
  KeSetEvent(&ping, 0, FALSE);
  answerer.join();
}
BENCHMARK(EventRoundTrip)->UseRealTime();

static void PoolAllocateFree(benchmark::State& state) {
  for (auto _ : state) {
    void* p = ExAllocatePoolWithTag(NonPagedPool, 256, KX_TAG('B', 'n', 'c', 'h'));
    benchmark::DoNotOptimize(p);
    ExFreePoolWithTag(p, KX_TAG('B', 'n', 'c', 'h'));
  }
}
BENCHMARK(PoolAllocateFree);

// Re-arming a queued timer among 64 others, as the USB bus does on every pass: to the
// instant it already has (arg 0), or back and forth across all the others (arg 1).
static void TimerRearm(benchmark::State& state) {
  const bool move = state.range(0) != 0;
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  KTIMER others[64];
  for (int i = 0; i < 64; ++i) {
    KeInitializeTimer(&others[i]);
    LARGE_INTEGER due;
    due.QuadPart = now.QuadPart + kx::sec(3600) + (i + 1) * kx::ms(1);
    KeSetTimer(&others[i], due, nullptr);
  }
  KTIMER timer;
  KeInitializeTimer(&timer);
  LARGE_INTEGER early, late;
  early.QuadPart = now.QuadPart + kx::sec(3600);
  late.QuadPart = now.QuadPart + kx::sec(3601);
  bool flip = false;
  for (auto _ : state) {
    KeSetTimer(&timer, move && (flip = !flip) ? late : early, nullptr);
  }
  KeCancelTimer(&timer);
  for (KTIMER& t : others) KeCancelTimer(&t);
}
BENCHMARK(TimerRearm)->Arg(0)->Arg(1);
