// kshost's hub port between a client of the bus and the simulated board, in virtual
// time: it tells a stream that has stopped for good (every read of a pipe kept busy
// given up after failures) from reads ended by an abort, a removal, or a failure of a
// pipe read one transfer at a time; a new read clears it.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "host/sim_usb_adapter.h"
#include "host/usb_hub.h"
#include "platform/kernel/kx.h"
#include "platform/kernel/kx_io.h"
#include "sim/board.h"
#include "tests/usb/urb_client.h"

namespace {

using usbtest::Request;

// The one port's edge the test's PDO hands its requests to.
kshost::LowerEdge g_edge;

NTSTATUS ToPort(PDEVICE_OBJECT device, PIRP irp) { return g_edge(device, irp); }

class UsbHubStreamTest : public usbtest::UsbTest {
 public:
  // The board on the bus, the port on its PDO, and a PDO of the test's own whose
  // requests go down through the port, as the host's do; configured, at setting 0.
  void SetUp() override {
    UsbTest::SetUp();
    board = std::make_shared<sim::Board>();
    kx::io::PdoIdentity id;
    id.instanceId = u"board1";
    ASSERT_EQ(kx::usb::PlugDevice(std::make_shared<kx::usb::SimUsbBackend>(board), id, &busPdo), STATUS_SUCCESS);
    hub = kshost::UsbHubPort::Create(busPdo);
    g_edge = hub->Edge();
    driver = kx::io::CreateDriverObject(u"\\Driver\\hubtest");
    ASSERT_NE(driver, nullptr);
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = &ToPort;
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo), STATUS_SUCCESS);
    pdo->StackSize = 2;  // the port's level and the bus's, as the host's PDO has
    ASSERT_EQ(usbtest::ReadConfiguration(pdo, &c), STATUS_SUCCESS);
    ASSERT_EQ(usbtest::SelectConfiguration(pdo, &c), STATUS_SUCCESS);
  }
  void TearDown() override {
    reads.clear();  // a read still with the bus is cancelled first
    buffers.clear();
    if (hub) EXPECT_TRUE(kx::Call([this] { hub->Close(); }));
    g_edge = nullptr;
    hub.reset();
    if (busPdo) kx::usb::DeleteDevice(busPdo);
    if (pdo) IoDeleteDevice(pdo);
    if (driver) kx::io::DeleteDriverObject(driver);
    busPdo = pdo = nullptr;
    driver = nullptr;
    board.reset();
    c = usbtest::Configured{};
  }

  // The board's one-interface layout: command pipe 0, response 1, stream 5.
  USBD_PIPE_HANDLE Stream() { return c.Pipe(5); }
  USBD_PIPE_HANDLE Response() { return c.Pipe(1); }

  // Sends `count` reads on `pipe` at once; they stay with the bus until they end.
  void Post(USBD_PIPE_HANDLE pipe, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      reads.push_back(std::make_unique<Request>());
      buffers.emplace_back(65536);
      usbtest::BuildBulk(*reads.back(), pipe, buffers.back().data(), 65536, true);
      ASSERT_EQ(reads.back()->Send(pdo), STATUS_PENDING);
    }
  }
  void Abort(USBD_PIPE_HANDLE pipe) {
    Request abort;
    usbtest::BuildAbort(abort, pipe);
    EXPECT_EQ(usbtest::SendAndSettle(abort, pdo), STATUS_SUCCESS);
  }
  size_t Done() const {
    size_t done = 0;
    for (const auto& r : reads) done += r->done() ? 1 : 0;
    return done;
  }

  std::shared_ptr<sim::Board> board;
  PDEVICE_OBJECT busPdo = nullptr;
  std::shared_ptr<kshost::UsbHubPort> hub;
  PDRIVER_OBJECT driver = nullptr;
  PDEVICE_OBJECT pdo = nullptr;
  usbtest::Configured c;
  std::vector<std::unique_ptr<Request>> reads;
  std::vector<std::vector<uint8_t>> buffers;
};

TEST_F(UsbHubStreamTest, AStreamWhoseEveryReadFailsHasFailedUntilItIsReadAgain) {
  // The pipe is a stream: the client kept reads waiting on it together (no input yet),
  // then stopped them.
  Post(Stream(), 2);
  kx::clock::Advance(kx::ms(50));
  EXPECT_EQ(Done(), 0u);
  Abort(Stream());
  EXPECT_FALSE(hub->StreamFailed()) << "an abort is no failure";

  // Started again against a board that fails every read: the reads end one by one,
  // and with the last the stream has failed.
  board->FailTransfersFrom(sim::Pipe::Stream);
  Post(Stream(), 4);
  kx::clock::Advance(kx::ms(50));
  ASSERT_EQ(Done(), 6u);
  for (size_t i = 2; i < reads.size(); ++i) EXPECT_EQ(reads[i]->status(), STATUS_DEVICE_DATA_ERROR);
  EXPECT_TRUE(hub->StreamFailed());
  kx::clock::Advance(kx::sec(20));
  EXPECT_TRUE(hub->StreamFailed()) << "nothing sent since: it stays failed";

  // A read sent again (a new start) clears it; with no input it waits.
  board->ClearTransferFaults();
  Post(Stream(), 1);
  EXPECT_FALSE(hub->StreamFailed());
  kx::clock::Advance(kx::sec(1));
  EXPECT_FALSE(hub->StreamFailed());
  EXPECT_EQ(Done(), 6u);
}

// Reads that end without the stream having stopped for good.
TEST_F(UsbHubStreamTest, ReadsEndedOtherwiseAreNoFailedStream) {
  const struct Row {
    const char* name;
    std::function<void(UsbHubStreamTest&)> end;
  } rows[] = {
      {"a read fails, then the rest are aborted",
       [](UsbHubStreamTest& t) {
         t.board->InjectTransferFault(sim::Pipe::Stream, sim::TransferFault::Fail, 1);
         t.Post(t.Stream(), 4);
         kx::clock::Advance(kx::ms(50));
         EXPECT_EQ(t.Done(), 1u);
         t.Abort(t.Stream());
       }},
      {"a pipe read one transfer at a time fails",
       [](UsbHubStreamTest& t) {
         t.board->FailTransfersFrom(sim::Pipe::Response);
         for (int i = 0; i < 3; ++i) {
           t.Post(t.Response(), 1);
           kx::clock::Advance(kx::ms(10));
         }
       }},
      {"every read fails, then the board goes",
       [](UsbHubStreamTest& t) {
         t.board->InjectTransferFault(sim::Pipe::Stream, sim::TransferFault::Fail, 1);
         t.Post(t.Stream(), 4);
         kx::clock::Advance(kx::ms(50));
         t.board->Remove();
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each from a board and port of its own.
    TearDown();
    ASSERT_NO_FATAL_FAILURE(SetUp());
    row.end(*this);
    kx::clock::Advance(kx::sec(1));
    EXPECT_EQ(Done(), reads.size()) << "every read ended";
    EXPECT_FALSE(hub->StreamFailed());
  }
}

}  // namespace
