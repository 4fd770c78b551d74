// CSystemThread and CDeviceSettings under concurrent use (run under TSan): objects
// started and destroyed from several threads at once while their bodies work on
// them, and settings read and written from several threads with no lock of their own.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "driver/source/avs_capture/content_protection_detector.h"
#include "driver/source/avs_capture/device_settings.h"
#include "driver/source/avs_capture/system_thread.h"
#include "platform/kernel/kx.h"
#include "platform/kernel/kx_io.h"
#include "platform/kernel/kx_registry.h"

namespace {

// Counts timer ticks until stopped; the destructor reads what the body wrote.
class TickingThread : public CSystemThread {
 public:
  TickingThread() { KeInitializeTimerEx(&timer, SynchronizationTimer); }
  ~TickingThread() override {
    Stop();
    KeCancelTimer(&timer);
    finalTicks = ticks;
  }
  void ThreadProc() override {
    CSystemThread::ThreadProc();
    LARGE_INTEGER due;
    due.QuadPart = -kx::ms(10);
    KeSetTimerEx(&timer, due, 10, nullptr);
    PVOID objects[2] = {&StopRequestEvent, &timer};
    for (;;) {
      NTSTATUS status =
          KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, WaitBlocks());
      if (status == STATUS_WAIT_0) EndThread();
      if (status != STATUS_WAIT_1) return;
      ++ticks;
    }
  }
  KTIMER timer;
  ULONG ticks = 0;
  ULONG finalTicks = 0;
};

TEST(SystemThreadConcurrency, ObjectsStartAndStopFromManyThreadsAtOnce) {
  kx::clock::UseVirtualTime();
  const int64_t baseline = kx::pool::Stats(KREL_POOL_TAG).live;
  constexpr int kThreads = 8;
  constexpr int kRounds = 5;
  auto finished = std::make_shared<std::atomic<int>>(0);
  auto failures = std::make_shared<std::atomic<int>>(0);
  for (int t = 0; t < kThreads; ++t) {
    kx::StartThread("owner-" + std::to_string(t), [finished, failures] {
      for (int round = 0; round < kRounds; ++round) {
        auto* object = new (NonPagedPool, KREL_POOL_TAG) TickingThread();
        if (!object || object->Start() != STATUS_SUCCESS) {
          ++*failures;
          delete object;
          continue;
        }
        LARGE_INTEGER wait;
        wait.QuadPart = -kx::ms(35);
        KeDelayExecutionThread(KernelMode, FALSE, &wait);
        delete object;
      }
      ++*finished;
    });
  }
  EXPECT_TRUE(kx::clock::RunUntil([&] { return finished->load() == kThreads; }, kx::sec(60)));
  EXPECT_EQ(failures->load(), 0);
  EXPECT_EQ(kx::pool::Stats(KREL_POOL_TAG).live, baseline) << kx::pool::LiveReport();
}

// The pin's detach, the chips' power-down and the teardown each stop the detector's
// monitor thread; when they meet, one stops it and the others find it gone (a second
// wait and release of the same thread object would be a use after its end).
TEST(ContentProtectionConcurrency, StopsFromSeveralPathsAtOnceEndTheThreadOnce) {
  kx::clock::UseVirtualTime();
  const int64_t baseline = kx::pool::Stats(KREL_POOL_TAG).live;
  static int owner = 0;
  auto* device = reinterpret_cast<CCaptureDevice*>(&owner);  // never dereferenced
  constexpr int kRounds = 20;
  constexpr int kStoppers = 3;
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto bad = std::make_shared<std::atomic<int>>(0);
  kx::StartThread("owner", [device, done, bad] {
    for (int round = 0; round < kRounds; ++round) {
      CContentProtectionDetector* detector = CContentProtectionDetector::Create(device);
      if (!detector || detector->StartMonitor() != STATUS_SUCCESS) {
        ++*bad;
        CContentProtectionDetector::Free(detector);
        continue;
      }
      auto gate = std::make_shared<KEVENT>();
      KeInitializeEvent(gate.get(), NotificationEvent, FALSE);
      auto stopped = std::make_shared<std::atomic<int>>(0);
      for (int t = 0; t < kStoppers; ++t) {
        kx::StartThread("stopper-" + std::to_string(t), [detector, gate, stopped] {
          KeWaitForSingleObject(gate.get(), Executive, KernelMode, FALSE, nullptr);
          detector->Stop();
          ++*stopped;
        });
      }
      KeSetEvent(gate.get(), IO_NO_INCREMENT, FALSE);
      LARGE_INTEGER poll;
      poll.QuadPart = -kx::ms(1);
      while (stopped->load() < kStoppers) KeDelayExecutionThread(KernelMode, FALSE, &poll);
      if (detector->MonitorThread) ++*bad;
      CContentProtectionDetector::Free(detector);
    }
    *done = true;
  });
  EXPECT_TRUE(kx::clock::RunUntil([&] { return done->load(); }, kx::sec(120)));
  EXPECT_EQ(bad->load(), 0);
  EXPECT_EQ(kx::pool::Stats(KREL_POOL_TAG).live, baseline) << kx::pool::LiveReport();
}

TEST(DeviceSettingsConcurrency, ReadersAndWritersOnSeveralThreadsNeedNoLock) {
  PDRIVER_OBJECT bus = kx::io::CreateDriverObject(u"\\Driver\\testbus");
  ASSERT_NE(bus, nullptr);
  kx::io::PdoIdentity identity;
  identity.productId = 0xb5e2;
  identity.instanceId = u"conc1";
  PDEVICE_OBJECT pdo = nullptr;
  ASSERT_EQ(kx::io::CreatePdo(bus, identity, 0, &pdo), STATUS_SUCCESS);
  const std::u16string deviceKey = kx::io::DriverKeyPath(pdo) + u"\\DriverData";
  ASSERT_EQ(kx::registry::CreateKey(deviceKey), STATUS_SUCCESS);

  constexpr int kThreads = 6;
  constexpr ULONG kWrites = 200;
  auto finished = std::make_shared<std::atomic<int>>(0);
  auto bad = std::make_shared<std::atomic<int>>(0);
  for (int t = 0; t < kThreads; ++t) {
    kx::StartThread("settings-" + std::to_string(t), [pdo, t, finished, bad] {
      // Each thread owns one picture control and checks it reads back what it wrote,
      // while the others write theirs and read a shared value.
      KREL_DEVICE_VALUE mine = KrelColorValue(t / 4, t % 4);
      for (ULONG i = 0; i < kWrites; ++i) {
        CDeviceSettings settings(pdo);
        if (settings.Write(mine, i) != STATUS_SUCCESS || settings.Read(mine) != i) ++*bad;
        ULONG range = settings.Read(KrelColorRange);
        if (range > 2) ++*bad;
      }
      ++*finished;
    });
  }
  EXPECT_TRUE(kx::clock::RunUntil([&] { return finished->load() == kThreads; }, kx::sec(60)));
  EXPECT_EQ(bad->load(), 0);
  IoDeleteDevice(pdo);
  kx::io::DeleteDriverObject(bus);
}

}  // namespace
