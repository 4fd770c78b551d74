// CSystemThread: the start and stop handshakes, in virtual time.

#include <gtest/gtest.h>

#include <atomic>

#include "driver/source/avs_capture/system_thread.h"
#include "platform/kernel/kx.h"

namespace {

constexpr kx::Ticks kNever = -1;

// A thread body whose handshake behaviour a test chooses.
struct Behaviour {
  const char* name;
  kx::Ticks startAfter;   // delay before the base body signals started; kNever: never
  bool endBeforeStart;    // ends (returns) before it would signal
  kx::Ticks stopAfter;    // delay between seeing the stop request and ending
  bool endByReturn;       // ends by returning instead of EndThread
};

class TestThread : public CSystemThread {
 public:
  explicit TestThread(const Behaviour& behaviour) : behaviour_(behaviour) {
    KeInitializeEvent(&release, NotificationEvent, FALSE);
  }
  ~TestThread() override { Stop(); }

  void ThreadProc() override {
    if (behaviour_.endBeforeStart) return;
    if (behaviour_.startAfter == kNever) {
      WaitForStop();
      Finish();
      return;
    }
    Delay(behaviour_.startAfter);
    CSystemThread::ThreadProc();
    priority = KeQueryPriorityThread(KeGetCurrentThread());
    WaitForStop();
    Finish();
  }

  // Ignores the stop request until the test sets `release`.
  bool holdUntilReleased = false;
  KEVENT release;
  KPRIORITY priority = 0;
  // Written by the thread after its last wait: proves the object was still there.
  volatile ULONG lastTouch = 0;
  ULONG wakeups = 0;

 private:
  static void Delay(kx::Ticks ticks) {
    if (ticks <= 0) return;
    LARGE_INTEGER interval;
    interval.QuadPart = -ticks;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
  }
  void WaitForStop() {
    PVOID objects[1] = {&StopRequestEvent};
    NTSTATUS status = KeWaitForMultipleObjects(1, objects, WaitAny, Executive, KernelMode, FALSE, nullptr,
                                               WaitBlocks());
    if (status == STATUS_WAIT_0) ++wakeups;
    if (holdUntilReleased) KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr);
    Delay(behaviour_.stopAfter);
  }
  void Finish() {
    lastTouch = 1;
    if (!behaviour_.endByReturn) EndThread();
  }

  Behaviour behaviour_;
};

class SystemThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kx::clock::UseVirtualTime();
    baseline_ = kx::pool::Stats(KREL_POOL_TAG).live;
  }
  int64_t LiveKrel() const { return kx::pool::Stats(KREL_POOL_TAG).live - baseline_; }

  // Starts the thread on a layer thread; returns the status and the virtual time Start took.
  NTSTATUS StartTimed(TestThread* thread, kx::Ticks* took) {
    NTSTATUS status = STATUS_PENDING;
    kx::Ticks begin = kx::clock::Now(), end = 0;
    EXPECT_TRUE(kx::Call([&] {
      status = thread->Start();
      end = kx::clock::Now();
    }));
    *took = end - begin;
    return status;
  }
  // Deletes the object on a layer thread; returns the virtual time the destructor took.
  kx::Ticks DeleteTimed(TestThread* thread) {
    kx::Ticks begin = kx::clock::Now(), end = 0;
    EXPECT_TRUE(kx::Call([&] {
      delete thread;
      end = kx::clock::Now();
    }));
    return end - begin;
  }

  // A new object whose thread has come up; null (with a failure) otherwise.
  TestThread* NewStarted(const Behaviour& behaviour) {
    auto* thread = new (NonPagedPool, KREL_POOL_TAG) TestThread(behaviour);
    kx::Ticks took = 0;
    if (!thread) {
      ADD_FAILURE() << "no pool for the object";
    } else if (NTSTATUS status = StartTimed(thread, &took); status != STATUS_SUCCESS) {
      ADD_FAILURE() << "Start gave 0x" << std::hex << status;
      DeleteTimed(thread);
      thread = nullptr;
    }
    return thread;
  }

  int64_t baseline_ = 0;
};

template <class Case>
std::string RowName(const ::testing::TestParamInfo<Case>& info) {
  return "Row" + std::to_string(info.index);
}

// ---- the start handshake ------------------------------------------------------------

struct StartCase {
  Behaviour behaviour;
  NTSTATUS expected;
  kx::Ticks took;
};

const StartCase kStartCases[] = {
    {{"signals at once", 0, false, 0, false}, STATUS_SUCCESS, 0},
    {{"signals after 3 s", kx::sec(3), false, 0, false}, STATUS_SUCCESS, kx::sec(3)},
    {{"signals after 9.9 s", kx::ms(9900), false, 0, false}, STATUS_SUCCESS, kx::ms(9900)},
    {{"signals after 11 s", kx::sec(11), false, 0, false}, STATUS_IO_TIMEOUT, kx::sec(10)},
    {{"never signals", kNever, false, 0, false}, STATUS_IO_TIMEOUT, kx::sec(10)},
    {{"ends before it signals", 0, true, 0, true}, STATUS_UNSUCCESSFUL, 0},
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.behaviour.name; }

class StartHandshake : public SystemThreadTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartHandshake, ReportsFailureAsFailureAndFreesEverythingOnDelete) {
  const StartCase& c = GetParam();
  auto* thread = new (NonPagedPool, KREL_POOL_TAG) TestThread(c.behaviour);
  ASSERT_NE(thread, nullptr);
  ASSERT_NE(thread->WorkArea, nullptr);
  kx::Ticks took = 0;
  NTSTATUS status = StartTimed(thread, &took);
  EXPECT_EQ(status, c.expected) << c.behaviour.name;
  EXPECT_EQ(NT_SUCCESS(status), c.expected == STATUS_SUCCESS) << c.behaviour.name;
  EXPECT_EQ(took, c.took) << c.behaviour.name;
  if (NT_SUCCESS(status)) {
    // The handshake consumed the started signal and the body runs at priority 16.
    EXPECT_EQ(KeReadStateEvent(&thread->StartedEvent), 0) << c.behaviour.name;
    EXPECT_EQ(thread->priority, 16) << c.behaviour.name;
  }
  // A thread that came up late or never is still stopped and waited for.
  DeleteTimed(thread);
  EXPECT_EQ(LiveKrel(), 0) << c.behaviour.name << "\n" << kx::pool::LiveReport();
}

INSTANTIATE_TEST_SUITE_P(Cases, StartHandshake, ::testing::ValuesIn(kStartCases), RowName<StartCase>);

TEST_F(SystemThreadTest, SecondStartIsRefusedWhileAThreadExists) {
  TestThread* thread = NewStarted({"once", 0, false, 0, false});
  ASSERT_NE(thread, nullptr);
  kx::Ticks took = 0;
  EXPECT_EQ(StartTimed(thread, &took), STATUS_INVALID_DEVICE_STATE);
  DeleteTimed(thread);
  EXPECT_EQ(LiveKrel(), 0);
}

// ---- the stop handshake --------------------------------------------------------------

struct StopCase {
  Behaviour behaviour;
  kx::Ticks took;  // virtual time the destructor waits
};

const StopCase kStopCases[] = {
    {{"ends at once through EndThread", 0, false, 0, false}, 0},
    {{"ends by returning (no terminated event)", 0, false, 0, true}, 0},
    {{"ends 4 s after the request", 0, false, kx::sec(4), false}, kx::sec(4)},
    // Past the 10 s after which the destructor used to free the object under the thread.
    {{"ends 25 s after the request", 0, false, kx::sec(25), false}, kx::sec(25)},
    {{"ends 25 s after the request by returning", 0, false, kx::sec(25), true}, kx::sec(25)},
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.behaviour.name; }

class StopHandshake : public SystemThreadTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopHandshake, DestructorReturnsOnlyOnceTheThreadHasEnded) {
  const StopCase& c = GetParam();
  TestThread* thread = NewStarted(c.behaviour);
  ASSERT_NE(thread, nullptr);
  // The thread writes into the object after its last wait; under ASan a destructor
  // that freed the object first shows as a use after free.
  EXPECT_EQ(DeleteTimed(thread), c.took) << c.behaviour.name;
  EXPECT_EQ(LiveKrel(), 0) << c.behaviour.name << "\n" << kx::pool::LiveReport();
}

INSTANTIATE_TEST_SUITE_P(Cases, StopHandshake, ::testing::ValuesIn(kStopCases), RowName<StopCase>);

TEST_F(SystemThreadTest, StopLeavesTerminatedSetAndStopRequestCleared) {
  TestThread* thread = NewStarted({"plain", 0, false, 0, false});
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(kx::Call([&] { thread->Stop(); }));
  EXPECT_EQ(thread->wakeups, 1u);
  EXPECT_EQ(thread->lastTouch, 1u);
  EXPECT_NE(KeReadStateEvent(&thread->TerminatedEvent), 0);
  EXPECT_EQ(KeReadStateEvent(&thread->StopRequestEvent), 0);
  // A second stop (the base destructor's) returns at once.
  EXPECT_EQ(DeleteTimed(thread), 0);
  EXPECT_EQ(LiveKrel(), 0);
}

TEST_F(SystemThreadTest, ThreadThatIgnoresTheStopRequestKeepsItsObject) {
  auto* thread = new (NonPagedPool, KREL_POOL_TAG) TestThread({"stubborn", 0, false, 0, false});
  ASSERT_NE(thread, nullptr);
  thread->holdUntilReleased = true;
  kx::Ticks took = 0;
  ASSERT_EQ(StartTimed(thread, &took), STATUS_SUCCESS);
  int64_t liveWithObject = LiveKrel();
  ASSERT_EQ(liveWithObject, 2);  // the object and its work area

  auto deleted = std::make_shared<std::atomic<bool>>(false);
  kx::StartThread("remove", [thread, deleted] {
    delete thread;
    deleted->store(true);
  });
  // A minute of virtual time: the destructor still waits and nothing is freed.
  EXPECT_FALSE(kx::clock::RunUntil([&] { return deleted->load(); }, kx::sec(60)));
  EXPECT_EQ(LiveKrel(), liveWithObject);

  KeSetEvent(&thread->release, 0, FALSE);
  EXPECT_TRUE(kx::clock::RunUntil([&] { return deleted->load(); }, kx::sec(1)));
  EXPECT_EQ(LiveKrel(), 0);
}

// ---- objects without a thread ----------------------------------------------------------

TEST_F(SystemThreadTest, DestructorWithoutAThreadReturnsAtOnceAndFreesTheWorkArea) {
  auto* thread = new (NonPagedPool, KREL_POOL_TAG) TestThread({"never started", 0, false, 0, false});
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(LiveKrel(), 2);
  EXPECT_EQ(DeleteTimed(thread), 0);
  EXPECT_EQ(LiveKrel(), 0);
}

TEST_F(SystemThreadTest, MissingWorkAreaStillRunsBothHandshakes) {
  // The object is the first "Krel" allocation, its work area the second.
  kx::pool::FailAllocation(2, KREL_POOL_TAG);
  TestThread* thread = NewStarted({"no work area", 0, false, 0, false});
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(thread->WorkArea, nullptr);
  EXPECT_EQ(thread->WaitBlocks(), nullptr);
  EXPECT_EQ(DeleteTimed(thread), 0);
  EXPECT_EQ(LiveKrel(), 0);
}

TEST_F(SystemThreadTest, ObjectAllocationFailureYieldsNull) {
  kx::pool::FailAllocation(1, KREL_POOL_TAG);
  auto* thread = new (NonPagedPool, KREL_POOL_TAG) TestThread({"none", 0, false, 0, false});
  EXPECT_EQ(thread, nullptr);
  EXPECT_EQ(LiveKrel(), 0);
}

}  // namespace
