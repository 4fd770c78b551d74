// The "USB Speed" page against a started device: the driver's throughput test
// started and stopped through the page, the 100 ms poll and its rate on an injected
// clock, the FPGA version and the transfer size, and the page's refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "Tools/QM540_Tool/USBSpeed.h"
#include "Tools/QM540_Tool/krel_parameter.h"
#include "Tools/QM540_Tool/resource.h"
#include "tests/tool/sim_page_rig.h"

namespace kx::test {
namespace {

int32_t g_now = 0;
int32_t InjectedClock() { return g_now; }

class UsbSpeedPage : public BoundPage<USBSpeed> {
 protected:
  void SetUp() override {
    BoundPage::SetUp();
    if (HasFatalFailure()) return;
    // A small pattern (640x480 60p) keeps the simulator's reads few.
    rig.board->FpgaChip().Set(sim::Fpga::kResolution, 0);
  }
  void TearDown() override {
    USBSpeed::SetClock(nullptr);
    BoundPage::TearDown();
  }
  sim::BoardConfig Config() const override {
    sim::BoardConfig config;
    config.fpgaVersion = fpgaVersion_;
    return config;
  }
  // The driver's start returns 100 ms after the page armed its timer, so the first
  // tick (the baseline) runs right after it.
  void StartXfer(const wchar_t* seconds = L"0") {
    window.Type(IDC_USB_TEST_TIME, seconds);
    window.Pick(IDC_USB_XFER_TEST, 0);
  }
  void StopXfer() { window.Pick(IDC_USB_XFER_TEST, 1); }
  // One tick, `elapsedMs` later on the injected clock.
  void Tick(int32_t elapsedMs = 100) {
    g_now += elapsedMs;
    afx::testing::RunFor(ms(USBSpeed::kTickMs));
  }
  // Scripts the good counts of the next polls (the driver's run flag and the rest of
  // its answer stay); an empty script leaves the driver's counts.
  void ScriptGoodCounts(std::deque<uint32_t> goods) {
    script_ = std::move(goods);
    properties_->after = [this](SentRequest& r, void* data, DWORD length) {
      if (r.set || r.item != HWACCESS_USB_XFER_TEST || length != sizeof(UsbXferTest) || script_.empty()) return;
      const uint32_t good = script_.front();
      script_.pop_front();
      if (good == kFailPoll) {
        r.result = E_FAIL;
        return;
      }
      std::memcpy(data, &good, sizeof(good));
    };
  }
  static constexpr uint32_t kFailPoll = ~0u;

  // A second of the test on the layer's clock: each rate the page shows is what the
  // stream pipe's transfers carried since the poll before, and together they are the
  // pattern's own rate (640x480 YUY2 at 60 Hz, its blocks' headers aside).
  void ExpectTheRatesOfThePipe() {
    ASSERT_NO_FATAL_FAILURE(Open());
    StartXfer(L"5");  // the baseline poll
    uint64_t before = rig.board->StreamReadCounts().bytes;
    uint64_t total = 0;
    for (int i = 0; i < 10; ++i) {
      SCOPED_TRACE(i);
      Tick();
      const uint64_t now = rig.board->StreamReadCounts().bytes;
      const uint64_t rate = (now - before) * 1000 / (100 * 1024);
      EXPECT_EQ(window.Text(IDC_USB_STATE), L"Xfer Speed: " + std::to_wstring(rate) + L" KB/s");
      total += now - before;
      before = now;
    }
    StopXfer();
    // Sixty periods, give or take the transfer still filling at either end.
    EXPECT_NEAR(static_cast<double>(total), 640.0 * 480 * 2 * 60, 65536 + 60 * 64);
  }

  uint8_t fpgaVersion_ = 0x38;  // the FPGA keeps it in BCD
  std::deque<uint32_t> script_;
};

class UsbSpeedPageVersion39 : public UsbSpeedPage {
 protected:
  UsbSpeedPageVersion39() { fpgaVersion_ = 0x39; }  // the FPGA keeps it in BCD
};

TEST_F(UsbSpeedPage, StartsWithItsListsAndFieldsAsTheUserFindsThem) {
  ASSERT_NO_FATAL_FAILURE(Open());
  EXPECT_EQ(window.Control(IDC_USB_XFER_TEST)->items, (std::vector<std::wstring>{L"Start Xfer", L"Stop Xfer"}));
  EXPECT_EQ(window.Control(IDC_USB_XFER_TEST)->selection, -1);
  EXPECT_TRUE(window.Control(IDC_USB_XFER_TEST)->enabled);
  EXPECT_EQ(window.Control(IDC_USB_PACKETS)->items.size(), 9u);
  EXPECT_EQ(window.Control(IDC_USB_PACKETS)->items.back(), L"255");
  EXPECT_EQ(window.Control(IDC_USB_PACKETS)->selection, 0);
  EXPECT_EQ(window.Control(IDC_USB_BURST_LENGTH)->items,
            (std::vector<std::wstring>{L"1", L"2", L"4", L"8", L"16"}));
  EXPECT_EQ(window.Control(IDC_USB_BURST_LENGTH)->selection, 4);
  EXPECT_EQ(window.Text(IDC_USB_TEST_TIME), L"0");
  EXPECT_EQ(window.Text(IDC_USB_STATE), L"Process State");
  for (UINT id : {IDC_USB_BURST_LENGTH, IDC_USB_PACKETS, IDC_USB_ENDPOINT_SIZE, IDC_USB_XFER_SIZE, IDC_USB_GOOD,
                  IDC_USB_FAIL, IDC_USB_SPARE1, IDC_USB_SPARE2, IDC_USB_SPARE3}) {
    EXPECT_FALSE(window.Control(id)->enabled) << id;
  }
  EXPECT_TRUE(window.Control(IDC_USB_TEST_TIME)->enabled);
  EXPECT_TRUE(window.Control(IDC_USB_FPGA)->enabled);
}

TEST_F(UsbSpeedPage, EveryRequestOfARunWithItsRecordAndResult) {
  ASSERT_NO_FATAL_FAILURE(Open());
  StartXfer(L"5");  // with the baseline and the FPGA version
  Tick();  // the first rate
  StopXfer();
  const auto requests = TakeSent();
  struct Row {
    const char* what;
    bool set;
    GUID propertySet;
    DWORD id;
    size_t bytes;
  };
  constexpr size_t kI2c = sizeof(ToolI2cRequest);
  const Row kRows[] = {
      {"converter line before", false, PROPSETID_HwAccess, HWACCESS_I2C, kI2c},
      {"start", true, PROPSETID_HwAccess, HWACCESS_USB_XFER_TEST, 20},
      {"first poll", false, PROPSETID_HwAccess, HWACCESS_USB_XFER_TEST, 20},
      {"FPGA version", false, PROPSETID_KrelParameter, PARAM_VALUE, 8},
      {"second poll", false, PROPSETID_HwAccess, HWACCESS_USB_XFER_TEST, 20},
      {"stop", true, PROPSETID_HwAccess, HWACCESS_USB_XFER_TEST, 20},
      // No converter on this board: its line was left as it was, nothing is written.
      {"converter line after", false, PROPSETID_HwAccess, HWACCESS_I2C, kI2c},
  };
  ASSERT_EQ(requests.size(), std::size(kRows));
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(kRows[i].what);
    EXPECT_EQ(requests[i].set, kRows[i].set);
    EXPECT_EQ(requests[i].propertySet, kRows[i].propertySet);
    EXPECT_EQ(requests[i].item, kRows[i].id);
    EXPECT_TRUE(requests[i].shared);
    EXPECT_EQ(requests[i].record.size(), kRows[i].bytes);
    EXPECT_EQ(requests[i].result, S_OK);
  }
  UsbXferTest start = RecordOf<UsbXferTest>(requests[1].record);
  EXPECT_EQ(start.run, 1);
  EXPECT_EQ(start.seconds, 5u);
  EXPECT_EQ(start.good, 0u);
  ParamRequest version = RecordOf<ParamRequest>(requests[3].record);
  EXPECT_EQ(version.selector, PARAMSEL_FPGA_VERSION);
  EXPECT_EQ(version.value, 0u);  // preset before the request
  EXPECT_EQ(RecordOf<ParamRequest>(requests[3].answer).value, 38u);
  const UsbXferTest first = RecordOf<UsbXferTest>(requests[2].answer);
  const UsbXferTest second = RecordOf<UsbXferTest>(requests[4].answer);
  EXPECT_EQ(first.run, 1);
  EXPECT_EQ(first.endpointSize, 1024u);  // SuperSpeed bulk stream pipe
  EXPECT_GT(second.good, first.good);
  UsbXferTest stop = RecordOf<UsbXferTest>(requests[5].record);
  EXPECT_EQ(stop.run, 0);
  EXPECT_EQ(stop.seconds, 0u);

  // What the page shows: the counts of the second poll and the rate between the two.
  EXPECT_EQ(window.Text(IDC_USB_FPGA), L"38");
  EXPECT_EQ(window.Text(IDC_USB_XFER_SIZE), L"16376");
  EXPECT_EQ(window.Text(IDC_USB_ENDPOINT_SIZE), L"1024");
  EXPECT_EQ(window.Text(IDC_USB_GOOD), std::to_wstring(second.good));
  EXPECT_EQ(window.Text(IDC_USB_FAIL), std::to_wstring(second.bad));
  const int64_t rate = static_cast<int64_t>((second.good - first.good) * 16376.0 / (0.1 * 1024));
  EXPECT_EQ(window.Text(IDC_USB_STATE), L"Xfer Speed: " + std::to_wstring(rate) + L" KB/s");
  EXPECT_EQ(Boxes(), std::vector<std::wstring>{});
  // Stopped: no more polls.
  afx::testing::RunFor(sec(1));
  EXPECT_TRUE(TakeSent().empty());
}

// Before version 39 the FPGA sends the pattern in 16376-byte transfers, from then on
// in whole 64 KB ones: either way the page counts what a transfer carries.
TEST_F(UsbSpeedPage, EachRateIsWhatTheStreamPipeCarried) { ExpectTheRatesOfThePipe(); }
TEST_F(UsbSpeedPageVersion39, EachRateIsWhatTheStreamPipeCarried) { ExpectTheRatesOfThePipe(); }

// A board with the frame-rate converter, out of reset as the started driver left it.
class UsbSpeedPageWithConverter : public UsbSpeedPage {
 protected:
  sim::BoardConfig Config() const override {
    sim::BoardConfig config = UsbSpeedPage::Config();
    config.boardFlags = sim::kBoardFlagConverter;
    return config;
  }
};

// The test's power-down holds the converter in reset; when the test ends, by the
// driver or by "Stop Xfer", the converter is back as it was and answers again.
TEST_F(UsbSpeedPageWithConverter, TheConverterIsOutOfResetAgainWhenTheTestEnds) {
  const struct {
    const char* what;
    bool stop;  // "Stop Xfer"; else the driver's one-second test runs out
  } kRows[] = {{"the driver ends it", false}, {"Stop Xfer", true}};
  ASSERT_NO_FATAL_FAILURE(Open());
  sim::GpioExpander* expander = rig.board->Expander();
  ASSERT_NE(expander, nullptr);
  ASSERT_NE(rig.board->Converter(), nullptr);
  const uint8_t before = expander->Get(sim::GpioExpander::kOutput0);
  ASSERT_TRUE(before & (1 << sim::kConverterResetPin)) << "the converter starts out of reset";
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.what);
    StartXfer(L"1");
    Tick();
    EXPECT_TRUE(rig.board->Converter()->InReset()) << "the test's power-down";
    if (row.stop) {
      StopXfer();
    } else {
      for (int i = 0; i < 12; ++i) Tick();
      EXPECT_EQ(Boxes(), std::vector<std::wstring>{L"Xfer Stopped!"});
    }
    EXPECT_EQ(expander->Get(sim::GpioExpander::kOutput0), before);
    EXPECT_FALSE(rig.board->Converter()->InReset());
    uint8_t value = 0;
    EXPECT_EQ(ReadChipRegister(g_pKsPropertySet, 0, 0x30, 0x31, &value), S_OK) << "the converter answers";
    TakeSent();
  }
}

TEST_F(UsbSpeedPage, TheFirstRateComesOnTheSecondTickAndTheDriversEndStopsThePoll) {
  USBSpeed::SetClock(&InjectedClock);
  ASSERT_NO_FATAL_FAILURE(Open());
  StartXfer(L"1");
  // The first tick, 100 ms after the start began, only takes the baseline (after the
  // converter's line, the start, the poll and the FPGA version).
  EXPECT_EQ(TakeSent().size(), 4u);
  EXPECT_EQ(window.Text(IDC_USB_STATE), L"Process State");
  EXPECT_EQ(window.Text(IDC_USB_GOOD), L"");
  Tick();
  EXPECT_EQ(window.Text(IDC_USB_STATE).rfind(L"Xfer Speed: ", 0), 0u);
  // The driver ends the one-second test; the page says so once and polls no more.
  for (int i = 0; i < 12; ++i) Tick();
  EXPECT_EQ(Boxes(), std::vector<std::wstring>{L"Xfer Stopped!"});
  TakeSent();
  afx::testing::RunFor(sec(1));
  EXPECT_TRUE(TakeSent().empty());
}

TEST_F(UsbSpeedPageVersion39, AHundredLargeTransfersIn100msAre64000KBps) {
  USBSpeed::SetClock(&InjectedClock);
  ASSERT_NO_FATAL_FAILURE(Open());
  ScriptGoodCounts({1000, 1100, 1300});
  StartXfer();
  EXPECT_EQ(window.Text(IDC_USB_FPGA), L"39");
  Tick(100);
  EXPECT_EQ(window.Text(IDC_USB_XFER_SIZE), L"65536");
  EXPECT_EQ(window.Text(IDC_USB_GOOD), L"1100");
  EXPECT_EQ(window.Text(IDC_USB_STATE), L"Xfer Speed: 64000 KB/s");
  Tick(400);  // 200 in 400 ms: half the rate
  EXPECT_EQ(window.Text(IDC_USB_STATE), L"Xfer Speed: 32000 KB/s");
  StopXfer();
}

TEST_F(UsbSpeedPageVersion39, NoRateOverAnIntervalOf0msAndAFailedPollShowsNothing) {
  USBSpeed::SetClock(&InjectedClock);
  ASSERT_NO_FATAL_FAILURE(Open());
  ScriptGoodCounts({1000, 1100, 1150, kFailPoll, 1250});
  StartXfer();
  Tick(100);
  ASSERT_EQ(window.Text(IDC_USB_STATE), L"Xfer Speed: 64000 KB/s");
  // Two polls at the same instant: no rate; the transfers count towards the next.
  Tick(0);
  EXPECT_EQ(window.Text(IDC_USB_STATE), L"Xfer Speed: 64000 KB/s");
  EXPECT_EQ(window.Text(IDC_USB_GOOD), L"1150");
  // A failed poll shows nothing new and ends nothing.
  Tick(50);
  EXPECT_EQ(window.Text(IDC_USB_GOOD), L"1150");
  EXPECT_EQ(Boxes(), std::vector<std::wstring>{});
  // 150 transfers since 1100 over the 150 ms since that poll.
  Tick(100);
  EXPECT_EQ(window.Text(IDC_USB_GOOD), L"1250");
  EXPECT_EQ(window.Text(IDC_USB_STATE), L"Xfer Speed: 64000 KB/s");
  StopXfer();
}

TEST_F(UsbSpeedPageVersion39, AFailedVersionReadShowsNaAndUsesTheSmallTransferSize) {
  USBSpeed::SetClock(&InjectedClock);
  ASSERT_NO_FATAL_FAILURE(Open());
  script_ = {1000, 1100};
  // The version read fails after the value field holds a large version.
  properties_->after = [this](SentRequest& r, void* data, DWORD length) {
    if (r.set) return;
    if (r.item == PARAM_VALUE && length == sizeof(ParamRequest)) {
      ParamRequest answer{PARAMSEL_FPGA_VERSION, 39};
      std::memcpy(data, &answer, sizeof(answer));
      r.result = HRESULT_FROM_NT(STATUS_DEVICE_POWERED_OFF);
      return;
    }
    if (r.item == HWACCESS_USB_XFER_TEST && !script_.empty()) {
      const uint32_t good = script_.front();
      script_.pop_front();
      std::memcpy(data, &good, sizeof(good));
    }
  };
  StartXfer();
  EXPECT_EQ(window.Text(IDC_USB_FPGA), L"N/A");
  Tick(100);
  EXPECT_EQ(window.Text(IDC_USB_XFER_SIZE), L"16376");
  EXPECT_EQ(window.Text(IDC_USB_STATE), L"Xfer Speed: 15992 KB/s");  // 100 x 16376 bytes in 100 ms
  StopXfer();
}

TEST_F(UsbSpeedPage, ATestTimeOutsideItsRangeIsRefusedAndNothingIsSent) {
  const struct {
    const wchar_t* typed;
    bool sent;
    uint32_t seconds;
  } kCases[] = {
      {L"", true, 0},      {L" 7 ", true, 7},   {L"86400", true, 86400}, {L"-1", false, 0},
      {L"86401", false, 0}, {L"abc", false, 0}, {L"1.5", false, 0},     {L"99999999999", false, 0},
  };
  ASSERT_NO_FATAL_FAILURE(Open());
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.typed)));
    StartXfer(c.typed);
    auto requests = TakeSent();
    if (!c.sent) {
      EXPECT_EQ(Boxes(), std::vector<std::wstring>{L"Test Time must be 0 to 86400 sec"});
      EXPECT_TRUE(requests.empty());
      afx::testing::RunFor(ms(300));
      EXPECT_TRUE(TakeSent().empty()) << "no poll without a start";
      continue;
    }
    auto start = std::find_if(requests.begin(), requests.end(),
                              [](const SentRequest& r) { return r.item == HWACCESS_USB_XFER_TEST; });
    ASSERT_NE(start, requests.end());
    EXPECT_TRUE(start->set);
    EXPECT_EQ(RecordOf<UsbXferTest>(start->record).seconds, c.seconds);
    EXPECT_EQ(start->result, S_OK);
    StopXfer();
    TakeSent();
  }
}

TEST_F(UsbSpeedPage, AnUnboundPageSaysSoAndSendsNothing) {
  ASSERT_NO_FATAL_FAILURE(Open());
  g_pKsPropertySet.Release();
  StartXfer();
  EXPECT_EQ(Boxes(), std::vector<std::wstring>{L"no device bound"});
  afx::testing::RunFor(sec(1));
  StopXfer();
  EXPECT_EQ(Boxes(), std::vector<std::wstring>{L"no device bound"});
  EXPECT_TRUE(TakeSent().empty());
}

TEST_F(UsbSpeedPage, AnInterfaceLostWhileRunningStopsThePoll) {
  ASSERT_NO_FATAL_FAILURE(Open());
  StartXfer();
  const CComPtr<IKsPropertySet> kept = g_pKsPropertySet;
  g_pKsPropertySet.Release();
  Tick();
  EXPECT_EQ(Boxes(), std::vector<std::wstring>{L"no device bound"});
  afx::testing::RunFor(sec(1));
  EXPECT_EQ(Boxes(), std::vector<std::wstring>{});
  g_pKsPropertySet = kept;
  StopXfer();
}

}  // namespace
}  // namespace kx::test
