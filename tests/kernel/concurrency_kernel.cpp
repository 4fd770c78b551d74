// The primitives under contention from real threads: spin locks, interlocked
// operations (64-bit ones too in the 32-bit build), mutexes and event round trips;
// real-time sleepers woken for an expiry earlier than the one they sleep until.
// These also run under TSan.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "platform/kernel/kernel.h"
#include "platform/kernel/kx.h"

namespace {

constexpr int kThreads = 4;
constexpr int kKernelRounds = 20000;

TEST(Concurrency, SpinLockAndInterlockedKeepEveryIncrement) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  long long plain = 0;
  LONG counter = 0;
  LONG64 wide = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kKernelRounds; ++i) {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        ++plain;
        KeReleaseSpinLock(&lock, old);
        InterlockedIncrement(&counter);
        InterlockedExchangeAdd64(&wide, 0x100000001LL);  // carries across the 32-bit halves
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(plain, kThreads * kKernelRounds);
  EXPECT_EQ(counter, kThreads * kKernelRounds);
  EXPECT_EQ(InterlockedRead64(&wide), 0x100000001LL * kThreads * kKernelRounds);
}

TEST(Concurrency, InterlockedListsLoseNoEntry) {
  struct Node {
    SLIST_ENTRY slist;
    LIST_ENTRY list;
  };
  std::vector<Node> nodes(kThreads * 1000);
  SLIST_HEADER stack;
  InitializeSListHead(&stack);
  LIST_ENTRY queue;
  InitializeListHead(&queue);
  KSPIN_LOCK queueLock;
  KeInitializeSpinLock(&queueLock);
  std::atomic<int> popped{0}, dequeued{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        Node& node = nodes[t * 1000 + i];
        InterlockedPushEntrySList(&stack, &node.slist);
        ExInterlockedInsertTailList(&queue, &node.list, &queueLock);
        if (i % 2) {
          if (InterlockedPopEntrySList(&stack)) ++popped;
          if (ExInterlockedRemoveHeadList(&queue, &queueLock)) ++dequeued;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  int left = 0;
  while (InterlockedPopEntrySList(&stack)) ++left;
  int queued = 0;
  while (ExInterlockedRemoveHeadList(&queue, &queueLock)) ++queued;
  EXPECT_EQ(popped + left, kThreads * 1000);
  EXPECT_EQ(dequeued + queued, kThreads * 1000);
  EXPECT_EQ(QueryDepthSList(&stack), 0);
}

TEST(Concurrency, MutexExcludesAcrossLayerThreads) {
  kx::clock::UseVirtualTime();
  KMUTEX mutex;
  KeInitializeMutex(&mutex, 0);
  std::atomic<int> inside{0};
  std::atomic<int> maxInside{0};
  std::atomic<int> finished{0};
  for (int t = 0; t < kThreads; ++t) {
    kx::StartThread("contender", [&] {
      for (int i = 0; i < 2000; ++i) {
        KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
        int now = ++inside;
        int seen = maxInside.load();
        while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
        }
        --inside;
        KeReleaseMutex(&mutex, FALSE);
      }
      ++finished;
    });
  }
  kx::clock::Quiesce();
  EXPECT_EQ(finished, kThreads);
  EXPECT_EQ(maxInside, 1);
  EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

TEST(Concurrency, EventPingPongBetweenTwoThreads) {
  kx::clock::UseVirtualTime();
  KEVENT ping, pong;
  KeInitializeEvent(&ping, SynchronizationEvent, FALSE);
  KeInitializeEvent(&pong, SynchronizationEvent, FALSE);
  std::atomic<int> returned{0};
  kx::StartThread("ponger", [&] {
    for (int i = 0; i < 5000; ++i) {
      KeWaitForSingleObject(&ping, Executive, KernelMode, FALSE, nullptr);
      KeSetEvent(&pong, 0, FALSE);
    }
  });
  kx::StartThread("pinger", [&] {
    for (int i = 0; i < 5000; ++i) {
      KeSetEvent(&ping, 0, FALSE);
      KeWaitForSingleObject(&pong, Executive, KernelMode, FALSE, nullptr);
      ++returned;
    }
  });
  kx::clock::Quiesce();
  EXPECT_EQ(returned, 5000);
}

TEST(Concurrency, TimersAndDpcsFromManyThreadsSettleDeterministically) {
  kx::clock::UseVirtualTime();
  struct Slot {
    KTIMER timer;
    KDPC dpc;
    LONG fired = 0;
  };
  std::vector<Slot> slots(16);
  for (size_t i = 0; i < slots.size(); ++i) {
    KeInitializeTimerEx(&slots[i].timer, SynchronizationTimer);
    KeInitializeDpc(&slots[i].dpc, [](PKDPC, PVOID c, PVOID, PVOID) { InterlockedIncrement(static_cast<PLONG>(c)); },
                    &slots[i].fired);
  }
  std::atomic<int> armed{0};
  for (int t = 0; t < kThreads; ++t) {
    kx::StartThread("armer", [&, t] {
      for (size_t i = t; i < slots.size(); i += kThreads) {
        LARGE_INTEGER due;
        due.QuadPart = -kx::ms(10 * static_cast<int64_t>(i + 1));
        KeSetTimerEx(&slots[i].timer, due, 10, &slots[i].dpc);
        ++armed;
      }
    });
  }
  kx::clock::Quiesce();
  ASSERT_EQ(armed, 16);
  kx::clock::Advance(kx::ms(160));
  for (size_t i = 0; i < slots.size(); ++i) {
    EXPECT_EQ(slots[i].fired, static_cast<LONG>(16 - i)) << "timer " << i;
    KeCancelTimer(&slots[i].timer);
  }
}

// Real time: a thread sleeps until its own time-out or the expiry of a timer it waits
// on, and the DPC thread until the next timer that queues a DPC. An expiry queued
// before the instant one of them sleeps until must wake it, or it would be an hour
// late. Only a broken wake makes the watchdog's minute matter; on time, each case
// takes about a millisecond.
TEST(Concurrency, RealTimeSleepersWakeForAnEarlierExpiry) {
  enum class Early { TimerSetEarlier, NewTimer, TimeOut, SetByAnotherThread, DpcTimer };
  const Early cases[] = {Early::TimerSetEarlier, Early::NewTimer, Early::TimeOut, Early::SetByAnotherThread,
                         Early::DpcTimer};
  for (Early early : cases) {
    SCOPED_TRACE("case " + std::to_string(static_cast<int>(early)));
    KTIMER far, near;
    KeInitializeTimerEx(&far, NotificationTimer);
    KeInitializeTimerEx(&near, NotificationTimer);
    KEVENT rescue, ready, ran;
    KeInitializeEvent(&rescue, NotificationEvent, FALSE);
    KeInitializeEvent(&ready, NotificationEvent, FALSE);
    KeInitializeEvent(&ran, NotificationEvent, FALSE);
    KDPC farDpc, nearDpc;
    auto signal = [](PKDPC, PVOID event, PVOID, PVOID) { KeSetEvent(static_cast<PKEVENT>(event), 0, FALSE); };
    KeInitializeDpc(&farDpc, signal, &rescue);
    KeInitializeDpc(&nearDpc, signal, &ran);
    LARGE_INTEGER hour, soon;
    hour.QuadPart = -kx::sec(3600);
    soon.QuadPart = -kx::ms(1);

    std::promise<NTSTATUS> result;
    std::thread waiter;
    if (early == Early::DpcTimer) {
      // The DPC thread runs one timer's DPC, then sleeps until the far one's.
      KeSetTimer(&far, hour, &farDpc);
      KeSetTimer(&near, soon, &nearDpc);
      LARGE_INTEGER watchdog;
      watchdog.QuadPart = -kx::sec(60);
      ASSERT_EQ(KeWaitForSingleObject(&ran, Executive, KernelMode, FALSE, &watchdog), STATUS_WAIT_0);
      KeClearEvent(&ran);
      waiter = std::thread([&] {
        KeSetTimer(&near, soon, &nearDpc);
        PVOID objects[2] = {&ran, &rescue};
        result.set_value(KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr));
      });
    } else {
      KeSetTimer(&far, hour, nullptr);
      waiter = std::thread([&] {
        if (early == Early::TimeOut) {
          result.set_value(KeWaitForSingleObject(&rescue, Executive, KernelMode, FALSE, &soon));
          return;
        }
        PKTIMER timer = early == Early::NewTimer ? &near : &far;
        if (early != Early::SetByAnotherThread) KeSetTimer(timer, soon, nullptr);
        KeSetEvent(&ready, 0, FALSE);
        PVOID objects[2] = {timer, &rescue};
        result.set_value(KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr));
      });
      if (early == Early::SetByAnotherThread) {
        // Most often the waiter already sleeps until the far instant; either way it
        // must wake at the near one.
        KeWaitForSingleObject(&ready, Executive, KernelMode, FALSE, nullptr);
        KeSetTimer(&far, soon, nullptr);
      }
    }
    std::future<NTSTATUS> done = result.get_future();
    const bool inTime = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!inTime) KeSetEvent(&rescue, 0, FALSE);
    waiter.join();
    EXPECT_TRUE(inTime);
    EXPECT_EQ(done.get(), early == Early::TimeOut ? STATUS_TIMEOUT : STATUS_WAIT_0);
    KeCancelTimer(&far);
    KeCancelTimer(&near);
    KeFlushQueuedDpcs();
  }
}

// Real time: a timer that nobody waits on and that queues no DPC wakes no thread at its
// instant; whoever looks at it afterwards finds it expired, as it would have been.
TEST(Concurrency, RealTimeExpiryNobodyWaitedForHasHappenedWhenLookedAt) {
  KTIMER unwatched, periodic;
  KeInitializeTimerEx(&unwatched, NotificationTimer);
  KeInitializeTimerEx(&periodic, SynchronizationTimer);
  LARGE_INTEGER soon;
  soon.QuadPart = -kx::ms(1);
  KeSetTimer(&unwatched, soon, nullptr);
  KeSetTimerEx(&periodic, soon, 3600 * 1000, nullptr);
  // A busy wait fires nothing: the first look at each timer comes after its instant.
  KeStallExecutionProcessor(3000);
  EXPECT_TRUE(KeReadStateTimer(&unwatched));
  EXPECT_FALSE(KeCancelTimer(&unwatched)) << "it had expired: it was no longer queued";
  EXPECT_EQ(KeWaitForSingleObject(&periodic, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
  EXPECT_TRUE(KeCancelTimer(&periodic)) << "queued again for its next period";
}

}  // namespace
