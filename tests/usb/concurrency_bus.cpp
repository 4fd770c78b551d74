// The bus under concurrent use: cancellation racing completion, completion routines
// that resubmit while the pipe is aborted, and surprise removal in the middle of
// traffic from several threads. Whatever the interleaving, every IRP sent completes
// exactly once.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/kernel/kx.h"
#include "tests/usb/fake_device.h"
#include "tests/usb/urb_client.h"

namespace usbtest {
namespace {

// Indexes into the configured pipes: index 2 is the pipe the tests read the data fed to kStream
// through, and index 0 the one whose writes the fake logs under kOut.
constexpr size_t kStreamPipe = 2;
constexpr size_t kOutPipe = 0;

class BusConcurrencyTest : public FakeDeviceTest {
 protected:
  void SetUp() override {
    FakeDeviceTest::SetUp();
    Configure();
  }
  // Four bytes per chunk: the low 24 bits of n, least significant byte first, then the marker
  // 0xAB. For n = 0x010203 that is {0x03, 0x02, 0x01, 0xAB}. ChunkNumber rebuilds n from the first
  // three bytes.
  std::vector<uint8_t> Chunk(uint32_t n) {
    return {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16), 0xAB};
  }
  static uint32_t ChunkNumber(const std::vector<uint8_t>& b) { return b[0] | b[1] << 8 | b[2] << 16; }
};

TEST_F(BusConcurrencyTest, CancelRacingCompletionEndsEachReadOnce) {
  uint32_t fed = 0;
  uint32_t lastSeen = 0;
  bool anySeen = false;
  // fed and lastSeen carry across rounds, so chunks left unread because their read was cancelled
  // must still reach a later round's reads in order.
  for (int round = 0; round < 200; ++round) {
    std::vector<std::unique_ptr<Request>> reads;
    std::vector<std::vector<uint8_t>> buffers(4, std::vector<uint8_t>(64));
    for (int k = 0; k < 4; ++k) {
      reads.push_back(std::make_unique<Request>());
      BuildBulk(*reads.back(), c.Pipe(kStreamPipe), buffers[k].data(), 64, true);
      ASSERT_EQ(reads.back()->Send(pdo), STATUS_PENDING);
    }
    std::thread canceller([&] {
      // Cancels all four reads in an order that rotates each round, starting at round % 4 and
      // stepping back by one: round 1 cancels 1, 0, 3, 2.
      for (int k = round % 4, n = 0; n < 4; ++n, k = (k + 3) % 4) IoCancelIrp(reads[k]->irp());
    });
    // Feeding on this thread while the canceller runs makes completion by data and completion by
    // cancel race for the same reads.
    for (int k = 0; k < 4; ++k) fake->Feed(kStream, Chunk(fed++));
    canceller.join();
    kx::clock::Quiesce();
    for (int k = 0; k < 4; ++k) {
      // Whichever side wins, each IRP must complete exactly once.
      ASSERT_EQ(reads[k]->completions(), 1) << "round " << round << " read " << k;
      NTSTATUS s = reads[k]->status();
      ASSERT_TRUE(s == STATUS_SUCCESS || s == STATUS_CANCELLED) << std::hex << s;
      if (s != STATUS_SUCCESS) continue;
      // A successful read holds exactly one whole chunk, because the fake ends each chunk with a
      // short packet.
      ASSERT_EQ(reads[k]->urb()->UrbBulkOrInterruptTransfer.TransferBufferLength, 4u);
      // Reads that got data got it in the order it was fed.
      uint32_t n = ChunkNumber(buffers[k]);
      if (anySeen) {
        // Checked in submission order, so the reads that got data must have got it in that same
        // order.
        ASSERT_GT(n, lastSeen);
      }
      lastSeen = n;
      anySeen = true;
    }
  }
}

// Reads that resubmit themselves from their completion routine, as a stream receiver
// does, while a feeder keeps data coming and the pipe is then stopped and aborted.
struct CyclingRead {
  Request* self = nullptr;
  PDEVICE_OBJECT pdo = nullptr;
  USBD_PIPE_HANDLE pipe = nullptr;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(64);
  // One IRP, allocated by the test and reused for every submission; urb is the storage in which
  // each Submit rebuilds the URB.
  PIRP irp = nullptr;
  uint8_t urb[sizeof(URB)] = {};
  // sent and completed must match once the chain ends; the test thread reads them while
  // completions are still running.
  std::atomic<int> sent{0};
  std::atomic<int> completed{0};
  // Shared with the test: stopping ends the chain at its next completion, and outstanding counts
  // the chains not yet ended.
  std::atomic<bool>* stopping = nullptr;
  std::atomic<int>* outstanding = nullptr;

  void Submit() {
    // Resets the IRP left by the previous completion before it is sent again.
    IoReuseIrp(irp, STATUS_SUCCESS);
    auto* u = reinterpret_cast<PURB>(urb);
    memset(u, 0, sizeof(urb));
    UsbBuildInterruptOrBulkTransferRequest(u, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe, buffer.data(),
                                           nullptr, 64, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, nullptr);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = u;
    // The routine is set for success, error and cancel, so every completion reaches Done.
    IoSetCompletionRoutine(irp, &CyclingRead::Done, this, TRUE, TRUE, TRUE);
    // Counted before IoCallDriver because Done may run, and resubmit, before the call returns;
    // completed must never get ahead of sent.
    sent++;
    IoCallDriver(pdo, irp);
  }
  static NTSTATUS Done(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* r = static_cast<CyclingRead*>(context);
    r->completed++;
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    // A failed or cancelled read, or any completion after stopping is set, ends the chain and
    // decrements outstanding exactly once.
    if (NT_SUCCESS(irp->IoStatus.Status) && !r->stopping->load()) {
      r->Submit();
    } else {
      r->outstanding->fetch_sub(1);
    }
    // Stops the I/O manager from finishing the IRP, which this struct owns and either reuses or
    // frees.
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
};

TEST_F(BusConcurrencyTest, ResubmittingReadsAllEndWhenThePipeIsAborted) {
  for (int round = 0; round < 20; ++round) {
    std::atomic<bool> stopping{false};
    // One count for each of the eight chains.
    std::atomic<int> outstanding{8};
    std::vector<std::unique_ptr<CyclingRead>> reads;
    for (int k = 0; k < 8; ++k) {
      auto r = std::make_unique<CyclingRead>();
      r->pdo = pdo;
      r->pipe = c.Pipe(kStreamPipe);
      r->irp = IoAllocateIrp(pdo->StackSize, FALSE);
      r->stopping = &stopping;
      r->outstanding = &outstanding;
      reads.push_back(std::move(r));
    }
    for (auto& r : reads) r->Submit();
    std::atomic<bool> feeding{true};
    // Total completions across all eight chains, which the feeder paces itself against.
    auto consumed = [&] {
      int n = 0;
      for (auto& r : reads) n += r->completed.load();
      return n;
    };
    std::thread feeder([&] {
      // Keeps a few chunks ahead of the reads, never an unbounded backlog.
      for (uint32_t n = 0; feeding.load(); ++n) {
        while (feeding.load() && static_cast<int>(n) - consumed() > 32) std::this_thread::yield();
        fake->Feed(kStream, Chunk(n));
      }
    });
    // Let the reads cycle a while, then stop as a receiver does: flag, then abort.
    while (reads[0]->completed.load() < 50) std::this_thread::yield();
    // The flag goes up before the abort so that a read succeeding in between ends its chain
    // instead of resubmitting behind the abort.
    stopping = true;
    Request abort;
    BuildAbort(abort, c.Pipe(kStreamPipe));
    ASSERT_EQ(abort.Send(pdo), STATUS_PENDING);
    while (!abort.done()) std::this_thread::yield();
    EXPECT_EQ(abort.status(), STATUS_SUCCESS);
    feeding = false;
    feeder.join();
    kx::clock::Quiesce();
    EXPECT_EQ(outstanding.load(), 0) << "round " << round << ": a read outlived the abort";
    for (auto& r : reads) {
      // Each submission completed exactly once before its IRP is freed.
      EXPECT_EQ(r->completed.load(), r->sent.load());
      IoFreeIrp(r->irp);
    }
  }
}

TEST_F(BusConcurrencyTest, SurpriseRemovalInTheMiddleOfTrafficFromSeveralThreads) {
  struct Writer {
    std::unique_ptr<Request> request = std::make_unique<Request>();
    int sent = 0;
    NTSTATUS last = STATUS_SUCCESS;
  };
  std::atomic<int> total{0};
  std::vector<std::unique_ptr<Writer>> writers;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) writers.push_back(std::make_unique<Writer>());
  for (auto& w : writers) {
    // Each thread captures its own Writer by pointer; the writers vector is not touched again
    // until the threads are joined.
    threads.emplace_back([&, w = w.get()] {
      uint8_t byte = 0x11;
      for (;;) {
        BuildBulk(*w->request, c.Pipe(kOutPipe), &byte, 1, false);
        w->sent++;
        w->request->Send(pdo);
        while (!w->request->done()) std::this_thread::yield();
        w->last = w->request->status();
        total++;
        // A writer stops at its first failure, which after the removal must be
        // STATUS_DEVICE_NOT_CONNECTED.
        if (!NT_SUCCESS(w->last)) break;
      }
    });
  }
  // An idle request with a do-nothing callback stays pending through the traffic, so the removal
  // must complete it too.
  USB_IDLE_CALLBACK_INFO info = {[](PVOID) {}, nullptr};
  Request idle;
  ASSERT_EQ(idle.SendIdle(pdo, &info), STATUS_PENDING);
  std::thread idler([&] {
    while (kx::usb::InvokeIdleCallback(pdo)) std::this_thread::yield();
  });
  while (total.load() < 300) std::this_thread::yield();
  // The removal comes only after 300 writes have completed across the three threads.
  fake->Remove();
  for (auto& t : threads) t.join();
  idler.join();
  kx::clock::Quiesce();
  for (auto& w : writers) {
    EXPECT_EQ(w->last, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(w->request->completions(), 1);
  }
  EXPECT_EQ(idle.completions(), 1);
  EXPECT_EQ(idle.status(), STATUS_DEVICE_NOT_CONNECTED);
  size_t written = 0;
  // Every send except each writer's last, the one that failed, must appear exactly once in the
  // fake's log for kOut.
  for (auto& w : writers) written += static_cast<size_t>(w->sent - 1);
  EXPECT_EQ(fake->Written(kOut).size(), written) << "every write before the removal reached the device once";
}

}  // namespace
}  // namespace usbtest
