// The "Hardware Test" page headless against a started simulated board behind the real
// driver, in virtual time: the picture-control loop's value sequence with its reset
// every 128 passes, the power-cycling loop's requests and its comparison of the
// 14-byte video information, the ends ("pass", "fail", "test break"), request
// failures, and the mends (an unbound page says so, counts and waits are checked).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Tools/QM540_Tool/HardWareTestPage.h"
#include "Tools/QM540_Tool/board_requests.h"
#include "Tools/QM540_Tool/device_discovery.h"
#include "Tools/QM540_Tool/resource.h"
#include "platform/kernel/kx.h"
#include "platform/user/mfc/afxtest.h"
#include "platform/user/mfc/afxview.h"
#include "tests/tool/sim_page_rig.h"

namespace kx::test {
namespace {

using HT = HardWareTestPage;

uint32_t Word(const std::vector<uint8_t>& bytes, size_t at) {
  uint32_t value = 0;
  if (bytes.size() >= at + 4) std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

class HardwareTestPage : public SimPage<HardWareTestPage> {
 protected:
  void Open(bool bound = true) {
    if (bound) {
      ASSERT_NO_FATAL_FAILURE(Bind({}, {ColourAdjustmentOn()}));
      Detect(1920, 1080, false, 60);
    }
    ASSERT_NO_FATAL_FAILURE(window.Open());
    afx::testing::PumpMessages();
  }
};

TEST_F(HardwareTestPage, StartsWithItsDefaults) {
  ASSERT_NO_FATAL_FAILURE(Open(false));
  EXPECT_EQ(window.Text(HT::kI2cTimes), L"10000");
  EXPECT_EQ(window.Text(HT::kResetTimes), L"1000");
  EXPECT_EQ(window.Text(HT::kResetPeriod), L"5000");
  EXPECT_EQ(window.Text(HT::kInfoDelay), L"1000");
  EXPECT_EQ(window.page().m_contrast, 128);
  EXPECT_EQ(window.page().m_saturation, 128);
}

// 10000 passes: passes 1 to 17 write brightness 0 to 16, pass 18 starts again at 0
// (9984 passes are then left, a multiple of 128), and from there each cycle of 128
// passes writes 0 to 127. Each pass sets the four controls, then reads them back.
TEST_F(HardwareTestPage, ThePictureControlLoopWritesItsSequenceAndResetsEvery128Passes) {
  ASSERT_NO_FATAL_FAILURE(Open());
  TakeSent();
  window.Press(HT::kI2cGo);
  EXPECT_EQ(window.Text(HT::kI2cGo), L"Stop");
  EXPECT_EQ(window.Text(HT::kI2cStatus), L"wait");
  // A 1 ms timer ticks at the system's shortest interval, 10 ms.
  constexpr int kPasses = 300;
  afx::testing::RunFor(ms(10 * kPasses));
  auto requests = TakeSent();
  ASSERT_EQ(requests.size(), 8u * kPasses);
  for (int k = 1; k <= kPasses; ++k) {
    SCOPED_TRACE("pass " + std::to_string(k));
    const LONG brightness = k <= 17 ? k - 1 : (k - 18) % 128;
    const LONG expected[4] = {brightness, 128 + brightness, brightness, 128 + brightness};
    for (int p = 0; p < 4; ++p) {
      const SentRequest& written = requests[static_cast<size_t>(8 * (k - 1) + p)];
      const SentRequest& read = requests[static_cast<size_t>(8 * (k - 1) + 4 + p)];
      ASSERT_TRUE(written.procAmp && written.set);
      ASSERT_EQ(written.item, static_cast<DWORD>(p));
      ASSERT_EQ(written.value, expected[p]);
      ASSERT_EQ(written.flags, VideoProcAmp_Flags_Manual);
      ASSERT_EQ(written.result, S_OK);
      ASSERT_TRUE(read.procAmp && !read.set);
      ASSERT_EQ(read.item, static_cast<DWORD>(p));
      ASSERT_EQ(read.value, expected[p]);
      ASSERT_EQ(read.result, S_OK);
    }
  }
  CString wait;
  wait.Format(L"wait %d", 10000 - kPasses + 1);
  EXPECT_EQ(window.Text(HT::kI2cStatus), wait.str());
  window.Press(HT::kI2cGo);
  EXPECT_EQ(window.Text(HT::kI2cStatus), L"test break");
  EXPECT_EQ(window.Text(HT::kI2cGo), L"Go");
  afx::testing::RunFor(ms(100));
  EXPECT_EQ(TakeSent().size(), 0u);
  // The next Go starts from the typed number again, and ends by itself.
  window.Type(HT::kI2cTimes, L"5");
  window.Press(HT::kI2cGo);
  afx::testing::RunFor(ms(60));
  EXPECT_EQ(window.Text(HT::kI2cStatus), L"pass");
  EXPECT_EQ(window.Text(HT::kI2cGo), L"Go");
  EXPECT_EQ(TakeSent().size(), 8u * 5);
  EXPECT_EQ(Boxes(), std::vector<std::wstring>{});
}

struct LoopEnd {
  const char* what;
  std::function<void(SentRequest&, void*, DWORD)> after;
  std::wstring status;
  std::vector<std::wstring> boxes;
};
const LoopEnd kLoopEnds[] = {
    {"hue reads back otherwise at the third pass",
     [n = 0](SentRequest& r, void*, DWORD) mutable {
       if (r.procAmp && !r.set && r.item == VideoProcAmp_Hue && ++n == 3) r.value += 1;
     },
     L"fail 8", {}},
    {"a set fails at the second pass",
     [n = 0](SentRequest& r, void*, DWORD) mutable {
       if (r.procAmp && r.set && ++n == 5) r.result = HRESULT_FROM_NT(STATUS_UNSUCCESSFUL);
     },
     L"wait 10", {HT::kRequestFailed}},
};

void PrintTo(const LoopEnd& c, std::ostream* out) { *out << c.what; }

class ThePictureControlLoopEnds : public HardwareTestPage, public ::testing::WithParamInterface<LoopEnd> {};

TEST_P(ThePictureControlLoopEnds, AtAMismatchOrAFailedRequest) {
  const LoopEnd& c = GetParam();
  SCOPED_TRACE(c.what);
  ASSERT_NO_FATAL_FAILURE(Open());
  properties_->after = c.after;
  window.Type(HT::kI2cTimes, L"10");
  window.Press(HT::kI2cGo);
  afx::testing::RunFor(ms(200));
  EXPECT_EQ(window.Text(HT::kI2cStatus), c.status);
  EXPECT_EQ(window.Text(HT::kI2cGo), L"Go");
  EXPECT_EQ(window.page().m_i2cRunning, 0);
  EXPECT_EQ(Boxes(), c.boxes);
}
INSTANTIATE_TEST_SUITE_P(HardwareTestPage, ThePictureControlLoopEnds, ::testing::ValuesIn(kLoopEnds));

// The power-cycling loop: the start sets level 0, reads it back and takes the first
// reading after the typed delay; each pass sets 2, waits 10 ms, sets 0, reads the level
// and, after the delay, the video information, which must equal the first byte for byte.
TEST_F(HardwareTestPage, ThePowerCyclingLoopComparesEachReadingWithTheFirst) {
  ASSERT_NO_FATAL_FAILURE(Open());
  TakeSent();
  window.Type(HT::kResetTimes, L"3");
  const Ticks start = clock::Now();
  window.Press(HT::kResetGo);
  EXPECT_EQ(clock::Now() - start, ms(1000));  // the get-info delay, in virtual time
  EXPECT_EQ(window.Text(HT::kResetGo), L"Stop");
  EXPECT_FALSE(window.Control(HT::kResetPeriod)->enabled);
  EXPECT_FALSE(window.Control(HT::kInfoDelay)->enabled);
  struct Expected {
    bool set;
    DWORD id;
    uint32_t selector, value;  // PARAM_VALUE's sent record
  };
  const std::vector<Expected> kStart = {
      {true, PARAM_VALUE, PARAMSEL_POWER_LEVEL, 0},
      {false, PARAM_VALUE, PARAMSEL_POWER_LEVEL, 0},
      {false, PARAM_VIDEO_INFO, 0, 0},
  };
  const std::vector<Expected> kPass = {
      {true, PARAM_VALUE, PARAMSEL_POWER_LEVEL, 2},
      {true, PARAM_VALUE, PARAMSEL_POWER_LEVEL, 0},
      {false, PARAM_VALUE, PARAMSEL_POWER_LEVEL, 0},
      {false, PARAM_VIDEO_INFO, 0, 0},
  };
  auto check = [](const std::vector<SentRequest>& got, const std::vector<Expected>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE("request " + std::to_string(i));
      EXPECT_TRUE(got[i].propertySet == PROPSETID_KrelParameter);
      EXPECT_FALSE(got[i].procAmp);
      EXPECT_EQ(got[i].set, want[i].set);
      EXPECT_EQ(got[i].item, want[i].id);
      EXPECT_TRUE(got[i].shared);
      EXPECT_EQ(got[i].result, S_OK);
      if (want[i].id == PARAM_VALUE) {
        EXPECT_EQ(Word(got[i].record, 0), want[i].selector);
        EXPECT_EQ(Word(got[i].record, 4), want[i].value);
        if (!want[i].set) {
          EXPECT_EQ(Word(got[i].answer, 4), 0u);  // power saving off: level 0
        }
      } else {
        ASSERT_EQ(got[i].record, std::vector<uint8_t>(sizeof(VideoInfo)));
        VideoInfo info;
        std::memcpy(&info, got[i].answer.data(), sizeof(info));
        EXPECT_EQ(info.width, 1920);
        EXPECT_EQ(info.height, 1080);
        EXPECT_EQ(info.status, kVideoStatusValid);
      }
    }
  };
  check(TakeSent(), kStart);
  EXPECT_EQ(window.page().m_firstInfo.width, 1920);
  auto debug = afx::testing::TakeDebugOutput();
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0], L"first\nframerate: 60\nresolution: 1920x1080\nscanmode: Progressive\nlock: 1");

  // Pass 1 at 5000 ms, after the 10 ms power-down and the 1000 ms delay.
  afx::testing::RunFor(ms(5000));
  check(TakeSent(), kPass);
  EXPECT_EQ(window.Text(HT::kResetStatus), L"wait 3");
  // The receiver comes back with another resolution: the next pass fails.
  Detect(1280, 720, false, 60);
  afx::testing::RunFor(ms(5000));
  EXPECT_EQ(TakeSent().size(), kPass.size());
  EXPECT_EQ(window.Text(HT::kResetStatus), L"fail 2");
  EXPECT_EQ(window.Text(HT::kResetGo), L"Go");
  EXPECT_TRUE(window.Control(HT::kResetPeriod)->enabled);
  afx::testing::RunFor(ms(20000));
  EXPECT_EQ(TakeSent().size(), 0u);
  EXPECT_EQ(Boxes(), std::vector<std::wstring>{});
}

TEST_F(HardwareTestPage, ThePowerCyclingLoopEndsWithPassOrBreak) {
  ASSERT_NO_FATAL_FAILURE(Open());
  window.Type(HT::kResetTimes, L"3");
  window.Type(HT::kResetPeriod, L"100");
  window.Type(HT::kInfoDelay, L"0");
  window.Press(HT::kResetGo);
  afx::testing::RunFor(ms(400));
  EXPECT_EQ(window.Text(HT::kResetStatus), L"pass");
  EXPECT_EQ(window.Text(HT::kResetGo), L"Go");
  // Stop clears the first reading.
  window.Press(HT::kResetGo);
  afx::testing::RunFor(ms(100));
  window.Press(HT::kResetGo);
  EXPECT_EQ(window.Text(HT::kResetStatus), L"test break");
  EXPECT_EQ(window.page().m_firstInfo.width, 0);
  EXPECT_TRUE(window.Control(HT::kInfoDelay)->enabled);
}

TEST_F(HardwareTestPage, APowerLevelReadBackAsNotRunningCountsPassesWithoutReadings) {
  ASSERT_NO_FATAL_FAILURE(Open());
  // The device reads the level back as 1.
  properties_->after = [](SentRequest& r, void* data, DWORD length) {
    if (!r.procAmp && !r.set && r.item == PARAM_VALUE && length == sizeof(ParamRequest)) {
      static_cast<ParamRequest*>(data)->value = 1;
    }
  };
  TakeSent();
  window.Type(HT::kResetTimes, L"2");
  window.Type(HT::kResetPeriod, L"100");
  window.Press(HT::kResetGo);
  afx::testing::RunFor(ms(300));
  EXPECT_EQ(window.Text(HT::kResetStatus), L"pass");
  for (const auto& r : TakeSent()) EXPECT_NE(r.item, PARAM_VIDEO_INFO);
}

TEST_F(HardwareTestPage, AFailedRequestStopsThePowerCyclingLoop) {
  ASSERT_NO_FATAL_FAILURE(Open());
  window.Type(HT::kResetPeriod, L"100");
  window.Type(HT::kInfoDelay, L"0");
  window.Press(HT::kResetGo);
  properties_->after = [](SentRequest& r, void*, DWORD) {
    if (r.item == PARAM_VIDEO_INFO) r.result = HRESULT_FROM_NT(STATUS_DEVICE_POWERED_OFF);
  };
  afx::testing::RunFor(ms(100));
  EXPECT_EQ(Boxes(), std::vector<std::wstring>{HT::kRequestFailed});
  EXPECT_EQ(window.Text(HT::kResetGo), L"Go");
  EXPECT_EQ(window.Text(HT::kResetStatus), L"wait");  // keeps its last text
  EXPECT_TRUE(window.Control(HT::kResetPeriod)->enabled);
  EXPECT_EQ(window.page().m_resetRunning, 0);
}

TEST_F(HardwareTestPage, RefusesCountsAndWaitsOutOfRange) {
  const struct {
    const char* what;
    UINT field;
    const wchar_t* typed;
    UINT button;
  } kCases[] = {
      {"no I2C passes", HT::kI2cTimes, L"0", HT::kI2cGo},
      {"more I2C passes than the count holds", HT::kI2cTimes, L"99999999999", HT::kI2cGo},
      {"empty reset passes", HT::kResetTimes, L"", HT::kResetGo},
      {"a period of 0 ms", HT::kResetPeriod, L"0", HT::kResetGo},
      {"a delay over 10 s", HT::kInfoDelay, L"10001", HT::kResetGo},
  };
  ASSERT_NO_FATAL_FAILURE(Open());
  TakeSent();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // The defaults back.
    window.Type(HT::kI2cTimes, L"10000");
    window.Type(HT::kResetTimes, L"1000");
    window.Type(HT::kResetPeriod, L"5000");
    window.Type(HT::kInfoDelay, L"1000");
    window.Type(c.field, c.typed);
    window.Press(c.button);
    EXPECT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(window.Text(c.button), L"Go");
    afx::testing::RunFor(ms(100));
    EXPECT_EQ(TakeSent().size(), 0u);
  }
}

TEST_F(HardwareTestPage, AnUnboundPageSaysSoAndStartsNothing) {
  ASSERT_NO_FATAL_FAILURE(Open(false));
  for (UINT button : {HT::kI2cGo, HT::kResetGo}) {
    window.Press(button);
    EXPECT_EQ(Boxes(), std::vector<std::wstring>{HT::kNoDevice});
    EXPECT_EQ(window.Text(button), L"Go");
  }
  EXPECT_EQ(window.page().m_i2cRunning + window.page().m_resetRunning, 0);
}

}  // namespace
}  // namespace kx::test
