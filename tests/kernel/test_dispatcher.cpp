// Dispatcher semantics in virtual time: events, mutexes, semaphores, waits and
// their time-outs, timers, DPCs, work items and system threads.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/kernel/kernel.h"
#include "platform/kernel/kx.h"
#include "tests/kernel/relative.h"

using namespace kx;

namespace {

// Each test starts on virtual time, so the waits, delays and expiries below happen exactly when
// clock::Advance reaches them, and the asserted tick values hold from run to run.
class Dispatcher : public ::testing::Test {
 protected:
  void SetUp() override { clock::UseVirtualTime(); }
};

// A zero time-out makes the wait a poll. It returns STATUS_WAIT_0 at once if the object is
// signalled, consuming the signal of a synchronization object, and STATUS_TIMEOUT otherwise.
// PollAtDispatchLevelIsAllowed shows that this form is accepted above PASSIVE_LEVEL.
NTSTATUS PollOne(PVOID object) {
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &zero);
}

// ---- objects polled from the test's thread ------------------------------------------

TEST_F(Dispatcher, EventSignalStatesAndPreviousState) {
  KEVENT notification, synchronization;
  KeInitializeEvent(&notification, NotificationEvent, FALSE);
  KeInitializeEvent(&synchronization, SynchronizationEvent, FALSE);

  // KeSetEvent returns the previous state: 0 the first time, then 1 because the event is still
  // set.
  EXPECT_EQ(KeSetEvent(&notification, 0, FALSE), 0);
  EXPECT_EQ(KeSetEvent(&notification, 0, FALSE), 1);
  EXPECT_EQ(PollOne(&notification), STATUS_WAIT_0);
  EXPECT_EQ(PollOne(&notification), STATUS_WAIT_0) << "a notification event stays signalled";
  // Two polls left the notification event set, so the reset reports a previous state of 1.
  EXPECT_EQ(KeResetEvent(&notification), 1);
  EXPECT_EQ(PollOne(&notification), STATUS_TIMEOUT);

  KeSetEvent(&synchronization, 0, FALSE);
  EXPECT_EQ(PollOne(&synchronization), STATUS_WAIT_0);
  EXPECT_EQ(PollOne(&synchronization), STATUS_TIMEOUT) << "one wait consumes one signal";
}

TEST_F(Dispatcher, MutexIsRecursiveForItsOwner) {
  KMUTEX mutex;
  KeInitializeMutex(&mutex, 0);
  EXPECT_EQ(KeReadStateMutex(&mutex), 1);
  // The same thread waits twice and gets the mutex both times. The first release returns -1 and
  // leaves one hold outstanding, as the poll from another thread then shows.
  EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
  EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
  EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), -1);

  // Another thread cannot take it while the test's thread still holds it once.
  NTSTATUS other = STATUS_SUCCESS;
  ASSERT_TRUE(Call([&] { other = PollOne(&mutex); }));
  EXPECT_EQ(other, STATUS_TIMEOUT);

  // The second release frees the mutex and returns 0. The other thread then takes it and releases
  // it within its own call, so the mutex is free again when the test ends.
  EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), 0);
  ASSERT_TRUE(Call([&] {
    other = PollOne(&mutex);
    KeReleaseMutex(&mutex, FALSE);
  }));
  EXPECT_EQ(other, STATUS_WAIT_0);
}

TEST_F(Dispatcher, ReleasingAMutexOneDoesNotOwnStops) {
  KMUTEX mutex;
  KeInitializeMutex(&mutex, 0);
  // A mutex that was only initialized has no owner, so releasing it stops with a message
  // containing "does not own".
  EXPECT_DEATH(KeReleaseMutex(&mutex, FALSE), "does not own");
}

TEST_F(Dispatcher, SemaphoreCountsAndLimit) {
  KSEMAPHORE semaphore;
  KeInitializeSemaphore(&semaphore, 0, 2);
  // The count starts at 0 with a limit of 2. Releasing by 2 returns the old count 0, so exactly
  // two polls succeed and the third times out.
  EXPECT_EQ(KeReleaseSemaphore(&semaphore, 0, 2, FALSE), 0);
  EXPECT_EQ(PollOne(&semaphore), STATUS_WAIT_0);
  EXPECT_EQ(PollOne(&semaphore), STATUS_WAIT_0);
  EXPECT_EQ(PollOne(&semaphore), STATUS_TIMEOUT);
  KeReleaseSemaphore(&semaphore, 0, 2, FALSE);
  // The count is back at the limit of 2, so releasing one more would exceed the limit and stops.
  EXPECT_DEATH(KeReleaseSemaphore(&semaphore, 0, 1, FALSE), "limit");
}

// WaitAny gives the lowest signalled index; WaitAll needs every object and consumes
// each synchronization object only when the whole wait is satisfied.
TEST_F(Dispatcher, MultipleObjectWaits) {
  // Each row gives the initial states of three synchronization events and the status expected from
  // one zero-time-out wait on all three. STATUS_WAIT_n names the index of the satisfying object.
  struct Case {
    const char* name;
    WAIT_TYPE type;
    bool signalled[3];
    NTSTATUS expected;
  } cases[] = {
      {"any: none", WaitAny, {false, false, false}, STATUS_TIMEOUT},
      {"any: last", WaitAny, {false, false, true}, STATUS_WAIT_2},
      {"any: lowest of two", WaitAny, {false, true, true}, STATUS_WAIT_1},
      {"any: all", WaitAny, {true, true, true}, STATUS_WAIT_0},
      {"all: two of three", WaitAll, {true, false, true}, STATUS_TIMEOUT},
      {"all: every one", WaitAll, {true, true, true}, STATUS_WAIT_0},
  };
  for (const auto& c : cases) {
    KEVENT events[3];
    PVOID objects[3];
    for (int i = 0; i < 3; ++i) {
      KeInitializeEvent(&events[i], SynchronizationEvent, c.signalled[i]);
      objects[i] = &events[i];
    }
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, c.type, Executive, KernelMode, FALSE, &zero, nullptr), c.expected)
        << c.name;
    // Only the "two of three" row reaches this check. Its events[0] starts signalled and must
    // still read 1 after the failed WaitAll.
    if (c.type == WaitAll && c.expected == STATUS_TIMEOUT) {
      EXPECT_EQ(KeReadStateEvent(&events[0]), 1) << c.name << ": an unsatisfied WaitAll consumes nothing";
    }
  }
}

TEST_F(Dispatcher, MoreThanThreeObjectsNeedTheCallersWaitBlocks) {
  KEVENT events[5];
  PVOID objects[5];
  for (int i = 0; i < 5; ++i) {
    // Only the last event, index 4, starts signalled, so the infinite wait below returns at once.
    KeInitializeEvent(&events[i], SynchronizationEvent, i == 4);
    objects[i] = &events[i];
  }
  KWAIT_BLOCK blocks[5];
  std::atomic<NTSTATUS> result{STATUS_PENDING};
  ASSERT_TRUE(Call([&] {
    // Five objects with the caller's own five wait blocks are accepted. The result is the index of
    // the signalled object added to STATUS_WAIT_0.
    result = KeWaitForMultipleObjects(5, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, blocks);
  }));
  EXPECT_EQ(result, STATUS_WAIT_0 + 4);
  // The same five-object wait without a wait-block array stops instead of waiting.
  EXPECT_DEATH(KeWaitForMultipleObjects(5, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr),
               "wait-block array");
}

TEST_F(Dispatcher, SynchronizationTimerExpiryReleasesOneWaiter) {
  KTIMER timer;
  KeInitializeTimerEx(&timer, SynchronizationTimer);
  std::atomic<int> woken{0};
  for (int i = 0; i < 2; ++i) {
    // Both waiters block on the timer with a 5 s time-out, and only one wait can return
    // STATUS_WAIT_0.
    StartThread("waiter", [&] {
      LARGE_INTEGER timeout = Relative(sec(5));
      if (KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, &timeout) == STATUS_WAIT_0) ++woken;
    });
  }
  KeSetTimer(&timer, Relative(ms(100)), nullptr);
  // The expiry at 100 ms wakes one waiter and is consumed. The second waiter only reaches its own
  // time-out after the later Advance, so woken stays 1.
  clock::Advance(ms(100));
  EXPECT_EQ(woken, 1);
  EXPECT_FALSE(KeReadStateTimer(&timer)) << "the expiry was consumed";
  clock::Advance(sec(5));
  EXPECT_EQ(woken, 1);
}

TEST_F(Dispatcher, WaitAllWakesOnlyWhenTheLastObjectIsSignalled) {
  KEVENT a, b;
  // a is a synchronization event and b a notification event. This shows that WaitAll consumes only
  // the synchronization one, and only on completion.
  KeInitializeEvent(&a, SynchronizationEvent, FALSE);
  KeInitializeEvent(&b, NotificationEvent, FALSE);
  std::atomic<NTSTATUS> result{STATUS_PENDING};
  StartThread("waiter", [&] {
    PVOID objects[2] = {&a, &b};
    result = KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, nullptr, nullptr);
  });
  // Lets the waiter block before a is set, so the set is seen by a pending wait.
  clock::Quiesce();
  KeSetEvent(&a, 0, FALSE);
  clock::Quiesce();
  EXPECT_EQ(result, STATUS_PENDING);
  EXPECT_EQ(KeReadStateEvent(&a), 1) << "not consumed while the wait is unsatisfied";
  KeSetEvent(&b, 0, FALSE);
  clock::Quiesce();
  EXPECT_EQ(result, STATUS_WAIT_0);
  // Satisfying the WaitAll consumed the synchronization event a. The notification event b stays
  // set.
  EXPECT_EQ(KeReadStateEvent(&a), 0);
  EXPECT_EQ(KeReadStateEvent(&b), 1);
}

TEST_F(Dispatcher, SynchronizationEventReleasesOneWaiterPerSignal) {
  KEVENT event;
  KeInitializeEvent(&event, SynchronizationEvent, FALSE);
  std::atomic<int> woken{0};
  for (int i = 0; i < 3; ++i) {
    StartThread("waiter", [&] {
      KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
      ++woken;
    });
  }
  // All three waiters are blocked before the first set. Each set then wakes exactly one of them.
  clock::Quiesce();
  for (int expected = 1; expected <= 3; ++expected) {
    KeSetEvent(&event, 0, FALSE);
    clock::Quiesce();
    EXPECT_EQ(woken, expected);
  }
  // Each of the three signals was consumed by one waiter, so none is left over.
  EXPECT_EQ(KeReadStateEvent(&event), 0);
}

// ---- time-outs and delays --------------------------------------------------------

TEST_F(Dispatcher, RelativeTimeOutExpiresExactlyAtItsDeadline) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  std::atomic<NTSTATUS> result{STATUS_PENDING};
  StartThread("waiter", [&] {
    LARGE_INTEGER timeout = Relative(sec(10));
    result = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
  });
  // This is one tick short of the 10 s deadline, the 9.9999999 s of the message, so the wait is
  // still pending. The next single tick makes it time out.
  clock::Advance(sec(10) - 1);
  EXPECT_EQ(result, STATUS_PENDING) << "not after 9.9999999 s";
  clock::Advance(1);
  EXPECT_EQ(result, STATUS_TIMEOUT);
}

TEST_F(Dispatcher, AbsoluteTimeOutUsesSystemTime) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  LARGE_INTEGER start;
  KeQuerySystemTime(&start);
  std::atomic<NTSTATUS> result{STATUS_PENDING};
  StartThread("waiter", [&] {
    LARGE_INTEGER at;
    // A positive QuadPart is an absolute system time. The deadline is 250 ms after the system time
    // read before the waiter started.
    at.QuadPart = start.QuadPart + ms(250);
    result = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &at);
  });
  clock::Advance(ms(249));
  EXPECT_EQ(result, STATUS_PENDING);
  clock::Advance(ms(1));
  EXPECT_EQ(result, STATUS_TIMEOUT);
}

TEST_F(Dispatcher, SignalBeforeTheDeadlineWins) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  std::atomic<NTSTATUS> result{STATUS_PENDING};
  std::atomic<uint64_t> wokeAt{0};
  StartThread("waiter", [&] {
    LARGE_INTEGER timeout = Relative(sec(1));
    result = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
    // Records the interrupt time at wake-up. The check below expects exactly 400 ms, which shows
    // the wake happened at the signal and not at the 1 s deadline.
    wokeAt = KeQueryInterruptTime();
  });
  clock::Advance(ms(400));
  KeSetEvent(&event, 0, FALSE);
  clock::Advance(sec(2));
  EXPECT_EQ(result, STATUS_WAIT_0);
  EXPECT_EQ(wokeAt, static_cast<uint64_t>(ms(400)));
}

TEST_F(Dispatcher, DelayAndStallFollowTheClock) {
  std::vector<Ticks> marks;
  // Everything runs on one thread, and each mark is the absolute virtual time at that point. The
  // 20 ms delay is followed by a 50 us stall, then by 100 stalls of 10 us that add up to 1 ms.
  ASSERT_TRUE(Call([&] {
    LARGE_INTEGER delay = Relative(ms(20));
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    marks.push_back(clock::Now());
    KeStallExecutionProcessor(50);
    marks.push_back(clock::Now());
    for (int i = 0; i < 100; ++i) KeStallExecutionProcessor(10);  // a polling loop
    marks.push_back(clock::Now());
  }));
  EXPECT_EQ(marks, (std::vector<Ticks>{ms(20), ms(20) + us(50), ms(20) + us(50) + ms(1)}));
}

TEST_F(Dispatcher, AlertableWaitReturnsAlerted) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  std::atomic<NTSTATUS> result{STATUS_PENDING};
  std::atomic<PKTHREAD> waiter{nullptr};
  // The waiter stores its own thread pointer for AlertThread and then waits alertably with no
  // time-out. Quiesce before the alert ensures the pointer is set and the thread is blocked.
  StartThread("waiter", [&] {
    waiter = KeGetCurrentThread();
    result = KeWaitForSingleObject(&event, Executive, KernelMode, TRUE, nullptr);
  });
  clock::Quiesce();
  AlertThread(waiter);
  clock::Quiesce();
  EXPECT_EQ(result, STATUS_ALERTED);
}

// ---- timers ----------------------------------------------------------------------

TEST_F(Dispatcher, PeriodicTimerTicksExactlyFiveTimesInOneSecond) {
  KTIMER timer;
  KeInitializeTimerEx(&timer, SynchronizationTimer);
  std::atomic<int> ticks{0};
  KEVENT stop;
  KeInitializeEvent(&stop, NotificationEvent, FALSE);
  StartThread("ticker", [&] {
    // The loop counts each expiry seen at index 1 (the timer). It ends on any other result, which
    // happens when stop (index 0) is set.
    PVOID objects[2] = {&stop, &timer};
    while (KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr) ==
           STATUS_WAIT_1) {
      ++ticks;
    }
  });
  // The first expiry is due at 200 ms and later ones every 200 ms, giving 200, 400, 600, 800 and
  // 1000 ms. That is five within the first second, none more until 1199 ms, and the sixth at 1200
  // ms.
  KeSetTimerEx(&timer, Relative(ms(200)), 200, nullptr);
  clock::Advance(sec(1));
  EXPECT_EQ(ticks, 5);
  clock::Advance(ms(199));
  EXPECT_EQ(ticks, 5);
  clock::Advance(ms(1));
  EXPECT_EQ(ticks, 6);
  // The periodic timer is still queued, so cancelling it returns TRUE. Quiesce after stop lets the
  // ticker leave its loop before the locals it uses go out of scope.
  EXPECT_TRUE(KeCancelTimer(&timer));
  KeSetEvent(&stop, 0, FALSE);
  clock::Quiesce();
}

TEST_F(Dispatcher, TimerQueueReportsAndSignalState) {
  KTIMER timer;
  KeInitializeTimer(&timer);
  // KeSetTimer returns whether the timer was already queued. The second call replaces the pending
  // expiry rather than adding one.
  EXPECT_FALSE(KeSetTimer(&timer, Relative(ms(100)), nullptr)) << "was not queued";
  EXPECT_TRUE(KeSetTimer(&timer, Relative(ms(100)), nullptr)) << "was queued: replaced";
  EXPECT_FALSE(KeReadStateTimer(&timer));
  clock::Advance(ms(100));
  EXPECT_TRUE(KeReadStateTimer(&timer));
  EXPECT_EQ(PollOne(&timer), STATUS_WAIT_0);
  EXPECT_TRUE(KeReadStateTimer(&timer)) << "a notification timer stays signalled";
  // An expired one-shot timer is no longer queued, so cancelling it returns FALSE.
  EXPECT_FALSE(KeCancelTimer(&timer)) << "already expired";
  KeSetTimer(&timer, Relative(ms(100)), nullptr);
  EXPECT_FALSE(KeReadStateTimer(&timer)) << "setting clears the signal state";
  EXPECT_TRUE(KeCancelTimer(&timer));
  clock::Advance(sec(1));
  EXPECT_FALSE(KeReadStateTimer(&timer));
}

// Filled by LogDpc: the virtual time of every run, and the IRQL seen on the latest run.
struct DpcLog {
  std::vector<Ticks> runs;
  KIRQL irql = PASSIVE_LEVEL;
};

// The DPC context must point to a DpcLog.
void LogDpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* log = static_cast<DpcLog*>(context);
  log->irql = KeGetCurrentIrql();
  log->runs.push_back(clock::Now());
}

TEST_F(Dispatcher, TimerDpcRunsAtDispatchLevelAtEachExpiry) {
  DpcLog log;
  KDPC dpc;
  KeInitializeDpc(&dpc, LogDpc, &log);
  KTIMER timer;
  KeInitializeTimerEx(&timer, NotificationTimer);
  // The first expiry is due at 500 ms and then every 50 ms. Advancing to 600 ms therefore runs the
  // DPC at 500, 550 and 600 ms, and the cancel stops any later run.
  KeSetTimerEx(&timer, Relative(ms(500)), 50, &dpc);
  clock::Advance(ms(600));
  KeCancelTimer(&timer);
  EXPECT_EQ(log.runs, (std::vector<Ticks>{ms(500), ms(550), ms(600)}));
  EXPECT_EQ(log.irql, DISPATCH_LEVEL);
}

// Expiries due at one instant go in the order of their last setting: a timer set again
// to the instant it already had counts as set anew, wherever it sits in the queue.
struct NamedTimer {
  // Each timer's DPC gets its NamedTimer as context and appends name to the shared order vector,
  // so the vector records the expiry order.
  KTIMER timer;
  KDPC dpc;
  char name;
  std::vector<char>* order;
};

TEST_F(Dispatcher, TimersDueAtOneInstantExpireInTheOrderTheyWereLastSet) {
  struct Case {
    // For example, "a1b2a2" sets a to 1 ms, then b to 2 ms, then moves a to 2 ms, which queues it
    // behind b. At 2 ms, b runs and then a, giving "ba".
    const char* sets;  // timer name and due time in ms, one pair per setting
    const char* expect;
  };
  const Case cases[] = {
      {"a1b1a1", "ba"},      // the first one set again goes last
      {"a1b1b1", "ab"},      // the last one set again stays last
      {"a1b1c1b1", "acb"},   // from the middle
      {"a1a1b1", "ab"},      // set again while alone, then another joins
      {"a1b2a2", "ba"},      // moved later, behind one already due then
      {"a2b1a1", "ba"},      // moved earlier, behind one already due then
      {"a1b1a2b2", "ab"},    // both moved, in their new order
      {"a1b1c2a1c1", "bac"}, // one moved up among equals
  };
  for (const Case& c : cases) {
    std::vector<char> order;
    NamedTimer timers[3];
    for (int i = 0; i < 3; ++i) {
      timers[i].name = static_cast<char>('a' + i);
      timers[i].order = &order;
      KeInitializeTimerEx(&timers[i].timer, NotificationTimer);
      KeInitializeDpc(&timers[i].dpc, [](PKDPC, PVOID context, PVOID, PVOID) {
        auto* t = static_cast<NamedTimer*>(context);
        t->order->push_back(t->name);
      }, &timers[i]);
    }
    // No time passes while the test's thread sets them: relative is absolute here.
    for (const char* p = c.sets; p[0] && p[1]; p += 2) {
      NamedTimer& t = timers[p[0] - 'a'];
      KeSetTimer(&t.timer, Relative(ms(p[1] - '0')), &t.dpc);
    }
    // 3 ms passes every due time in the table (at most 2 ms), so every timer has fired before
    // order is checked and the timers go out of scope.
    clock::Advance(ms(3));
    EXPECT_EQ(std::string(order.begin(), order.end()), c.expect) << c.sets;
  }
}

// A timer and a time-out due at one instant: the one queued last goes last, so a timer
// set again to its own instant after the wait began loses to the wait's time-out.
TEST_F(Dispatcher, TimerSetAgainToItsInstantQueuesBehindALaterTimeOut) {
  // The timer and the waiter's time-out are both due at 10 ms. The run with setAgain false shows
  // that the timer, queued before the wait, expires first and satisfies the wait.
  for (bool setAgain : {false, true}) {
    KTIMER timer;
    KeInitializeTimerEx(&timer, SynchronizationTimer);
    KeSetTimer(&timer, Relative(ms(10)), nullptr);
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    StartThread("waiter", [&] {
      LARGE_INTEGER timeout = Relative(ms(10));
      status = KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, &timeout);
    });
    // The waiter's time-out is queued here, before the optional re-set puts the timer behind it.
    clock::Quiesce();
    if (setAgain) KeSetTimer(&timer, Relative(ms(10)), nullptr);
    clock::Advance(ms(10));
    EXPECT_EQ(status, setAgain ? STATUS_TIMEOUT : STATUS_WAIT_0) << "set again: " << setAgain;
    // Cancelling leaves no queued timer referring to this iteration's local.
    KeCancelTimer(&timer);
  }
}

// Keeps the DPC thread busy until released, so that queue operations behind it are
// seen before anything runs.
struct DpcBlocker {
  // The DPC spins until release is set. The DPC gets this as its context, so the blocker must stay
  // in place until that DPC has run.
  std::atomic<bool> release{false};
  KDPC dpc;
  DpcBlocker() {
    KeInitializeDpc(&dpc, [](PKDPC, PVOID c, PVOID, PVOID) {
      while (!static_cast<DpcBlocker*>(c)->release) {
      }
    }, this);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
  }
};

TEST_F(Dispatcher, DpcQueuedTwiceRunsOnceAndFlushWaitsForIt) {
  DpcLog log;
  KDPC dpc;
  KeInitializeDpc(&dpc, LogDpc, &log);
  // first and second start at the opposite of the values the test expects, so they cannot pass
  // unless the call really ran.
  bool first = false, second = true;
  ASSERT_TRUE(Call([&] {
    DpcBlocker blocker;
    // The first insert queues the DPC and returns TRUE. The second finds it already queued and
    // returns FALSE, so it runs only once.
    first = KeInsertQueueDpc(&dpc, nullptr, nullptr);
    second = KeInsertQueueDpc(&dpc, nullptr, nullptr);
    blocker.release = true;
    // Releasing the blocker lets the queue drain, and the flush returns only after the queued DPC
    // has run. That is why log.runs is complete when it is checked, and why blocker can be
    // destroyed safely.
    KeFlushQueuedDpcs();
  }));
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  EXPECT_EQ(log.runs.size(), 1u);
}

TEST_F(Dispatcher, RemovedDpcDoesNotRun) {
  DpcLog log;
  KDPC dpc;
  KeInitializeDpc(&dpc, LogDpc, &log);
  // These start at the opposite of the expected values, as in the test above.
  BOOLEAN removed = FALSE, removedAgain = TRUE;
  ASSERT_TRUE(Call([&] {
    DpcBlocker blocker;
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    // The blocker keeps the DPC queued, so the first remove succeeds. The second finds nothing
    // queued and returns FALSE, and the flush confirms that the callback never runs.
    removed = KeRemoveQueueDpc(&dpc);
    removedAgain = KeRemoveQueueDpc(&dpc);
    blocker.release = true;
    KeFlushQueuedDpcs();
  }));
  EXPECT_TRUE(removed);
  EXPECT_FALSE(removedAgain);
  EXPECT_TRUE(log.runs.empty());
}

// ---- work items and threads -----------------------------------------------------------

TEST_F(Dispatcher, WorkItemsRunAtPassiveLevelAndABlockedItemHoldsUpNoOther) {
  KEVENT gate, done;
  KeInitializeEvent(&gate, NotificationEvent, FALSE);
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  struct Ctx {
    PKEVENT gate, done;
    // Starts at HIGH_LEVEL so that a PASSIVE_LEVEL reading proves the quick item actually ran.
    KIRQL irql = HIGH_LEVEL;
  } ctx{&gate, &done};
  PIO_WORKITEM blocked = IoAllocateWorkItem(nullptr);
  PIO_WORKITEM quick = IoAllocateWorkItem(nullptr);
  IoQueueWorkItem(blocked, [](PDEVICE_OBJECT, PVOID c) {
    KeWaitForSingleObject(static_cast<Ctx*>(c)->gate, Executive, KernelMode, FALSE, nullptr);
  }, DelayedWorkQueue, &ctx);
  IoQueueWorkItem(quick, [](PDEVICE_OBJECT, PVOID c) {
    static_cast<Ctx*>(c)->irql = KeGetCurrentIrql();
    KeSetEvent(static_cast<Ctx*>(c)->done, 0, FALSE);
  }, DelayedWorkQueue, &ctx);
  // The blocked item is still waiting on gate here, yet the quick item has run and set done.
  clock::Quiesce();
  EXPECT_EQ(KeReadStateEvent(&done), 1);
  EXPECT_EQ(ctx.irql, PASSIVE_LEVEL);
  // Opening the gate and quiescing lets the blocked item finish before the items are freed and ctx
  // goes out of scope.
  KeSetEvent(&gate, 0, FALSE);
  clock::Quiesce();
  IoFreeWorkItem(blocked);
  IoFreeWorkItem(quick);
}

struct ThreadCtx {
  KEVENT started;
  // Starts at HIGH_LEVEL so that the PASSIVE_LEVEL check shows the body ran.
  KIRQL irql = HIGH_LEVEL;
  bool afterTerminate = false;
};

// Records the IRQL it starts at, raises its own priority, signals started, and then ends through
// PsTerminateSystemThread.
void SystemThreadBody(PVOID context) {
  auto* ctx = static_cast<ThreadCtx*>(context);
  ctx->irql = KeGetCurrentIrql();
  KeSetPriorityThread(KeGetCurrentThread(), 16);
  KeSetEvent(&ctx->started, 0, FALSE);
  PsTerminateSystemThread(STATUS_SUCCESS);
}

TEST_F(Dispatcher, SystemThreadEndsThroughTerminateAndItsObjectIsSignalled) {
  ThreadCtx ctx;
  KeInitializeEvent(&ctx.started, NotificationEvent, FALSE);
  HANDLE handle = nullptr;
  PVOID object = nullptr;
  NTSTATUS wait = STATUS_PENDING;
  ASSERT_TRUE(Call([&] {
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, SystemThreadBody, &ctx),
              STATUS_SUCCESS);
    ASSERT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &object, nullptr),
              STATUS_SUCCESS);
    // The handle is closed right after the object is referenced. From here on the wait goes
    // through the referenced thread object, which becomes signalled when the thread ends.
    ZwClose(handle);
    LARGE_INTEGER timeout = Relative(sec(10));
    wait = KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &timeout);
    ObDereferenceObject(object);
  }));
  EXPECT_EQ(wait, STATUS_WAIT_0);
  EXPECT_EQ(KeReadStateEvent(&ctx.started), 1);
  EXPECT_EQ(ctx.irql, PASSIVE_LEVEL);
  EXPECT_FALSE(ctx.afterTerminate);
  // The handle was already closed inside the call, so closing it again fails.
  EXPECT_EQ(ZwClose(handle), STATUS_INVALID_HANDLE) << "closed once already";
}

// ---- misuse stops with a message ---------------------------------------------------------

TEST_F(Dispatcher, MisuseStopsWithAMessage) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  // A wait with no time-out (nullptr) at DISPATCH_LEVEL stops, whereas the zero time-out in
  // PollAtDispatchLevelIsAllowed is accepted.
  EXPECT_DEATH(
      {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
      },
      "non-zero time-out above PASSIVE_LEVEL");
  EXPECT_DEATH(
      {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        ExAllocatePoolWithTag(PagedPool, 16, KX_TAG('T', 'e', 's', 't'));
      },
      "paged pool allocation above PASSIVE_LEVEL");
  // Acquiring the same spin lock a second time without releasing it stops with "acquired twice".
  EXPECT_DEATH(
      {
        KSPIN_LOCK lock;
        KeInitializeSpinLock(&lock);
        KIRQL first;
        KeAcquireSpinLock(&lock, &first);
        KIRQL second;
        KeAcquireSpinLock(&lock, &second);
      },
      "acquired twice");
  // Virtual time only moves forward, so a negative advance stops.
  EXPECT_DEATH(clock::Advance(-1), "negative");
}

TEST_F(Dispatcher, PollAtDispatchLevelIsAllowed) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, TRUE);
  KIRQL old;
  // The event starts signalled, so the poll succeeds at DISPATCH_LEVEL. KeLowerIrql then restores
  // the saved IRQL for the rest of the thread.
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  EXPECT_EQ(PollOne(&event), STATUS_WAIT_0);
  KeLowerIrql(old);
}

}  // namespace
