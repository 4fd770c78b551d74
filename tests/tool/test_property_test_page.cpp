// The "PropertyTest" page headless against a started simulated board behind the real
// driver, in virtual time: every button's request (set, item, record) and what the
// page shows of its answer, the polling timers, the descriptor dump, and the mends
// (an unbound page says so, a failed get shows no value, a set with nothing selected
// or a value out of range is refused).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Tools/QM540_Tool/PropertyTest.h"
#include "Tools/QM540_Tool/board_requests.h"
#include "Tools/QM540_Tool/device_discovery.h"
#include "Tools/QM540_Tool/resource.h"
#include "platform/kernel/kx.h"
#include "platform/user/mfc/afxtest.h"
#include "platform/user/mfc/afxview.h"
#include "tests/tool/sim_page_rig.h"

namespace kx::test {
namespace {

using PT = PropertyTest;
using Bytes = std::vector<uint8_t>;

using drivertest::BytesOf;

// The record a parameter request carries: the selector and value laid out as a ParamRequest. Gets
// leave the value at 0.
Bytes Param(uint32_t selector, uint32_t value = 0) { return BytesOf(ParamRequest{selector, value}); }
// Writes each byte as two hex digits and a blank, so a failed comparison prints both records byte
// by byte. The cell holds "ff " and its terminator.
std::string Hex(const Bytes& bytes) {
  std::string text;
  char cell[4];
  for (uint8_t b : bytes) {
    std::snprintf(cell, sizeof(cell), "%02x ", b);
    text += cell;
  }
  return text;
}

// Names for the set column of the tables below.
constexpr bool kGet = false, kSet = true;

class PropertyTestPage : public SimPage<PropertyTest> {
 protected:
  // The page over a started board (or unbound), its first colour-range read done.
  void Open(bool bound = true) {
    if (bound) {
      ASSERT_NO_FATAL_FAILURE(Bind({}, {ColourAdjustmentOn()}));
    }
    ASSERT_NO_FATAL_FAILURE(window.Open());
    // Runs what the window has posted since opening. The first test shows this is when the single
    // colour-range get goes out.
    afx::testing::PumpMessages();
  }
};

TEST_F(PropertyTestPage, ReadsTheColourRangeOnceItIsUp) {
  ASSERT_NO_FATAL_FAILURE(Open());
  // Exactly one request follows opening: a get of PARAM_VALUE whose record selects
  // PARAMSEL_RGB_COLOR_RANGE.
  auto requests = TakeSent();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].set);
  EXPECT_EQ(requests[0].item, PARAM_VALUE);
  EXPECT_EQ(Hex(requests[0].record), Hex(Param(PARAMSEL_RGB_COLOR_RANGE)));
  // Item indexes are sent as values, so picking item 2 later sends 2.
  EXPECT_EQ(window.Control(PT::kColorRange)->items, (std::vector<std::wstring>{L"Limited", L"Full", L"Auto"}));
}

// Each button: what it typed first, the one request it sent, the result, what it shows.
TEST_F(PropertyTestPage, EachButtonSendsItsRecordAndShowsTheAnswer) {
  // Short names for the three property sets the buttons use.
  const GUID kKrel = PROPSETID_KrelParameter, kHw = PROPSETID_HwAccess, kCopy = KSPROPSETID_CopyProt;
  // Each row types its fields, presses one button, and checks the request sent and the texts shown
  // afterwards. Gets send a zeroed record the size of the answer. The power level is read as
  // hexadecimal ("10" is sent as 16), while the volume "200" is sent as 200.
  const struct Row {
    const char* what;
    UINT button;
    std::vector<std::pair<UINT, std::wstring>> typed;
    bool set;
    GUID propertySet;
    DWORD id;
    Bytes sent;
    HRESULT result;
    std::vector<std::pair<UINT, std::wstring>> shown;
  } kRows[] = {
      {"audio sample rate", PT::kAudioRateGet, {}, kGet, kKrel, PARAM_VALUE,
       Param(PARAMSEL_AUDIO_SAMPLE_RATE), S_OK, {{PT::kAudioRate, L"0kHz"}}},
      {"HDCP", PT::kHdcpGet, {}, kGet, kKrel, PARAM_VALUE, Param(PARAMSEL_HDCP_STATUS), S_OK,
       {{PT::kHdcp, L"Clear"}}},
      {"power level get", PT::kPowerLevelGet, {}, kGet, kKrel, PARAM_VALUE,
       Param(PARAMSEL_POWER_LEVEL), S_OK, {{PT::kPowerLevel, L"0"}}},
      {"power level set, typed in hexadecimal", PT::kPowerLevelSet, {{PT::kPowerLevel, L"10"}},
       kSet, kKrel, PARAM_VALUE, Param(PARAMSEL_POWER_LEVEL, 16), S_OK, {}},
      {"codec volume set", PT::kVolumeSet, {{PT::kVolume, L"200"}}, kSet, kKrel, PARAM_VALUE,
       Param(PARAMSEL_TI3101_VOLUME, 200), S_OK, {}},
      // The board has no codec fitted: the volume reads as 0 whatever was set.
      {"codec volume get", PT::kVolumeGet, {}, kGet, kKrel, PARAM_VALUE,
       Param(PARAMSEL_TI3101_VOLUME), S_OK, {{PT::kVolume, L"0"}}},
      {"FPGA version", PT::kFpgaVersionGet, {}, kGet, kKrel, PARAM_VALUE,
       Param(PARAMSEL_FPGA_VERSION), S_OK, {{PT::kFpgaVersion, L"21"}}},
      {"video information", PT::kResolutionGet, {}, kGet, kKrel, PARAM_VIDEO_INFO,
       Bytes(sizeof(VideoInfo)), S_OK,
       {{PT::kResolution, L"1920x1080"}, {PT::kScanMode, L"Progressive"}, {PT::kFrameRate, L"60"},
        {PT::kIsLock, L"Yes"}}},
      {"USB 3.0 link", PT::kUsb3Get, {}, kGet, kHw, HWACCESS_USB3_STATUS, Bytes(4), S_OK,
       {{PT::kUsb3, L"Yes"}}},
      {"MacroVision", PT::kMacrovisionGet, {}, kGet, kCopy, KSPROPERTY_COPY_MACROVISION, Bytes(4),
       S_OK, {{PT::kMacrovision, L"No"}}},
      {"host info set", PT::kHostInfoSet, {{PT::kHostVid, L"8086"}, {PT::kHostPid, L"a12f"}},
       kSet, kHw, HWACCESS_U3_HOST_INFO, BytesOf(U3HostInfo{0x8086, 0xA12F, 0, 0}), S_OK, {}},
      {"host info get", PT::kHostInfoGet, {{PT::kHostVid, L""}, {PT::kHostPid, L""}}, kGet, kHw,
       HWACCESS_U3_HOST_INFO, Bytes(sizeof(U3HostInfo)), S_OK, {{PT::kHostVid, L"8086"}, {PT::kHostPid, L"A12F"}}},
  };
  ASSERT_NO_FATAL_FAILURE(Open());
  // Makes the board report a progressive 1920x1080 signal at 60, which the video-information row
  // shows. With true in the third place, the polling test shows "Interlaced".
  Detect(1920, 1080, false, 60);
  // Drops what opening and Detect sent, so each row sees only its own request.
  TakeSent();
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.what);
    // Types before pressing. The host-info get row types empty text first, so what it shows can
    // only come from the answer.
    for (const auto& [id, text] : row.typed) window.Type(id, text);
    window.Press(row.button);
    auto requests = TakeSent();
    ASSERT_EQ(requests.size(), 1u);
    const SentRequest& r = requests[0];
    EXPECT_EQ(r.set, row.set);
    EXPECT_TRUE(r.propertySet == row.propertySet);
    EXPECT_EQ(r.item, row.id);
    // Every button's request goes through a shared buffer.
    EXPECT_TRUE(r.shared);
    EXPECT_EQ(Hex(r.record), Hex(row.sent));
    EXPECT_EQ(r.result, row.result);
    // Host info shows "A12F" in upper case though "a12f" was typed, so the shown text is formatted
    // from the answer.
    for (const auto& [id, text] : row.shown) EXPECT_EQ(window.Text(id), text) << "control " << id;
  }
  EXPECT_EQ(Boxes(), std::vector<std::wstring>{});
}

// Hexadecimal fields take a 0x prefix; a prefix with no digit after it, or digits
// followed by anything but blanks, is no number (refused, see the refusals below).
TEST_F(PropertyTestPage, HexadecimalFieldsTakeAZeroXPrefix) {
  // Upper- and lower-case prefixes, blanks around the digits, and no prefix at all are each read
  // as hexadecimal.
  const struct {
    const wchar_t* vid;
    const wchar_t* pid;
    uint16_t vendor, product;
  } kCases[] = {
      {L"0x8086", L"0XA12F", 0x8086, 0xA12F},
      {L"  0x1d6B", L"0x0003 ", 0x1D6B, 0x0003},
      {L"8086", L"a12f", 0x8086, 0xA12F},
  };
  ASSERT_NO_FATAL_FAILURE(Open());
  TakeSent();
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.vendor << " " << c.product);
    window.Type(PT::kHostVid, c.vid);
    window.Type(PT::kHostPid, c.pid);
    window.Press(PT::kHostInfoSet);
    auto requests = TakeSent();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(Hex(requests[0].record), Hex(BytesOf(U3HostInfo{c.vendor, c.product, 0, 0})));
  }
  // The power-level field takes the prefix too: "0x1f" is sent as 31.
  window.Type(PT::kPowerLevel, L"0x1f");
  window.Press(PT::kPowerLevelSet);
  auto requests = TakeSent();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(Hex(requests[0].record), Hex(Param(PARAMSEL_POWER_LEVEL, 0x1F)));
  EXPECT_EQ(Boxes(), std::vector<std::wstring>{});
}

TEST_F(PropertyTestPage, FailedGetsShowNoValue) {
  ASSERT_NO_FATAL_FAILURE(Open());
  TakeSent();
  // The device answers every request with a failure and a record full of 0xEE.
  properties_->after = [](SentRequest& r, void* data, DWORD length) {
    r.result = HRESULT_FROM_NT(STATUS_UNSUCCESSFUL);
    if (data) std::memset(data, 0xEE, length);
  };
  // Fields are typed and choices made before the gets, so each failed get is seen clearing what
  // was there.
  window.Type(PT::kPowerLevel, L"3");
  window.Type(PT::kVolume, L"7");
  window.Type(PT::kHostVid, L"1234");
  window.Type(PT::kHostPid, L"5678");
  window.Press(PT::kMicrosoftDriver);
  window.page().m_colorRangeCombo.SetCurSel(1);
  for (UINT button : {PT::kAudioRateGet, PT::kHdcpGet, PT::kPowerLevelGet, PT::kVolumeGet, PT::kFpgaVersionGet,
                      PT::kColorRangeGet, PT::kResolutionGet, PT::kUsb3Get, PT::kMacrovisionGet, PT::kHostInfoGet}) {
    window.Press(button);
  }
  // One request per button, ten in all, and every one failed.
  EXPECT_EQ(TakeSent().size(), 10u);
  // Display fields show "N/A" after a failed get.
  for (UINT id : {PT::kAudioRate, PT::kHdcp, PT::kFpgaVersion, PT::kResolution, PT::kScanMode, PT::kFrameRate,
                  PT::kIsLock, PT::kUsb3, PT::kMacrovision}) {
    EXPECT_EQ(window.Text(id), L"N/A") << "control " << id;
  }
  // Editable fields are emptied rather than showing "N/A".
  for (UINT id : {PT::kPowerLevel, PT::kVolume, PT::kHostVid, PT::kHostPid}) {
    EXPECT_EQ(window.Text(id), L"") << "control " << id;
  }
  // The colour-range pick made before is cleared to none, and the driver box ticked before reads
  // unchecked.
  EXPECT_EQ(window.Control(PT::kColorRange)->selection, -1);
  EXPECT_EQ(window.Control(PT::kMicrosoftDriver)->check, BST_UNCHECKED);
  EXPECT_EQ(Boxes(), std::vector<std::wstring>{});
}

TEST_F(PropertyTestPage, RefusesSetsWithNothingSelectedOrOutOfRange) {
  // Volume 255 is the largest value accepted and 256 the first refused. Overflowing digits, empty
  // fields, trailing text, a bare prefix, and a VID past 0xFFFF are each refused with one box and
  // no request.
  const struct {
    const char* what;
    std::vector<std::pair<UINT, std::wstring>> typed;
    UINT button;
    bool sent;
  } kCases[] = {
      {"volume 255", {{PT::kVolume, L"255"}}, PT::kVolumeSet, true},
      {"volume 256", {{PT::kVolume, L"256"}}, PT::kVolumeSet, false},
      {"volume far too large", {{PT::kVolume, L"99999999999999999999999"}}, PT::kVolumeSet, false},
      {"volume empty", {{PT::kVolume, L""}}, PT::kVolumeSet, false},
      {"power level empty", {{PT::kPowerLevel, L""}}, PT::kPowerLevelSet, false},
      {"VID above 16 bits", {{PT::kHostVid, L"10000"}, {PT::kHostPid, L"1"}}, PT::kHostInfoSet, false},
      {"PID not hexadecimal", {{PT::kHostVid, L"1"}, {PT::kHostPid, L"xyz"}}, PT::kHostInfoSet, false},
      {"VID a prefix alone", {{PT::kHostVid, L"0x"}, {PT::kHostPid, L"1"}}, PT::kHostInfoSet, false},
      {"PID a prefix before no digit", {{PT::kHostVid, L"1"}, {PT::kHostPid, L"0xg1"}}, PT::kHostInfoSet, false},
      {"power level with more after it", {{PT::kPowerLevel, L"12zz"}}, PT::kPowerLevelSet, false},
      {"volume with more after it", {{PT::kVolume, L"7.5"}}, PT::kVolumeSet, false},
      {"no colour range selected", {}, PT::kColorRangeSet, false},
  };
  ASSERT_NO_FATAL_FAILURE(Open());
  // Clears the colour-range selection so the last row has nothing selected.
  window.page().m_colorRangeCombo.SetCurSel(-1);
  TakeSent();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    for (const auto& [id, text] : c.typed) window.Type(id, text);
    window.Press(c.button);
    EXPECT_EQ(TakeSent().size(), c.sent ? 1u : 0u);
    EXPECT_EQ(Boxes().size(), c.sent ? 0u : 1u);
  }
  // With a range picked, the set goes out and the choice is kept.
  window.Pick(PT::kColorRange, 2);
  window.Press(PT::kColorRangeSet);
  auto requests = TakeSent();
  ASSERT_EQ(requests.size(), 1u);
  // Item 2 is sent as value 2.
  EXPECT_EQ(Hex(requests[0].record), Hex(Param(PARAMSEL_RGB_COLOR_RANGE, 2)));
  EXPECT_EQ(window.page().m_colorRangeChoice, 2);
  // Nothing selected in the scaler box: its set routine sends nothing either.
  window.page().SetFpgaScaler();
  EXPECT_EQ(TakeSent().size(), 0u);
  EXPECT_EQ(Boxes().size(), 1u);
}

TEST_F(PropertyTestPage, AnUnboundPageSaysSoAndSendsNothing) {
  ASSERT_NO_FATAL_FAILURE(Open(false));
  EXPECT_EQ(Boxes(), std::vector<std::wstring>{PT::kNoDevice});  // the first colour-range read
  // Each button, get or set, shows one no-device box and sends nothing.
  for (UINT button : {PT::kAudioRateGet, PT::kPowerLevelSet, PT::kColorRangeSet, PT::kResolutionGet,
                      PT::kHostInfoSet}) {
    window.Press(button);
    EXPECT_EQ(Boxes(), std::vector<std::wstring>{PT::kNoDevice});
  }
  // The descriptor dump reports the missing device in debug output rather than a box, and leaves
  // the list without columns or rows.
  window.Press(PT::kHwInfoGet);
  EXPECT_EQ(afx::testing::TakeDebugOutput(), std::vector<std::wstring>{L" kspropertyset null"});
  EXPECT_EQ(window.Control(PT::kDescriptorList)->columns.size(), 0u);
  EXPECT_EQ(window.Control(PT::kDescriptorList)->rows.size(), 0u);
  // Drops any boxes left over before the polling check.
  Boxes();
  // A polling box ticked while unbound stops at its first tick and says so once.
  window.Press(PT::kVideoPolling);
  // The polling timer's first tick finds no device: one box appears, the box is unchecked, and the
  // get button is enabled again.
  afx::testing::RunFor(sec(2));
  EXPECT_EQ(Boxes(), std::vector<std::wstring>{PT::kNoDevice});
  EXPECT_EQ(window.Control(PT::kVideoPolling)->check, BST_UNCHECKED);
  EXPECT_TRUE(window.Control(PT::kResolutionGet)->enabled);
}

// Two presses send two requests. The list is rebuilt each time, so it still has two rows, not
// four.
TEST_F(PropertyTestPage, DumpsTheBoardDescriptorOncePerPress) {
  ASSERT_NO_FATAL_FAILURE(Open());
  TakeSent();
  window.Press(PT::kHwInfoGet);
  window.Press(PT::kHwInfoGet);
  auto requests = TakeSent();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].item, HWACCESS_HW_INFO);
  // The request carries a zeroed record kHwInfoBytes long.
  EXPECT_EQ(requests[1].record, Bytes(kHwInfoBytes));
  EXPECT_EQ(requests[1].result, S_OK);
  HWND list = window.Control(PT::kDescriptorList);
  // A blank corner column plus sixteen byte columns labelled 0x00 to 0x0f; rows are labelled by
  // their offset, 0x00 and 0x10.
  ASSERT_EQ(list->columns.size(), 17u);
  EXPECT_EQ(list->columns[0], L"");
  EXPECT_EQ(list->columns[1], L"0x00");
  EXPECT_EQ(list->columns[16], L"0x0f");
  ASSERT_EQ(list->rows.size(), 2u);
  EXPECT_EQ(list->rows[0][0], L"0x00");
  EXPECT_EQ(list->rows[1][0], L"0x10");
  // The descriptor starts with the board's serial "123456789012".
  const Bytes& answer = requests[1].answer;
  for (int r = 0; r < 2; ++r) {
    for (int c = 1; c <= 16; ++c) {
      wchar_t cell[8];
      // Cell (r, c) shows answer byte 16·r + c − 1 as 0x%02x, so row 1, column 1 shows byte 16.
      std::swprintf(cell, 8, L"0x%02x", answer[static_cast<size_t>(16 * r + c - 1)]);
      EXPECT_EQ(list->rows[static_cast<size_t>(r)][static_cast<size_t>(c)], cell);
    }
  }
  // ASCII '1', the serial's first character, is 0x31.
  EXPECT_EQ(list->rows[0][1], L"0x31");
}

TEST_F(PropertyTestPage, PollingBoxesDriveTheirTimersAndButtons) {
  ASSERT_NO_FATAL_FAILURE(Open());
  Detect(1280, 720, true, 50);
  TakeSent();
  // Counts the requests of one set and item. Where a selector is given, it must equal the record's
  // first four bytes, which hold the ParamRequest's selector; ~0u means any selector.
  auto count = [](const std::vector<SentRequest>& requests, const GUID& set, DWORD id, uint32_t selector = ~0u) {
    int n = 0;
    for (const auto& r : requests) {
      uint32_t sel = ~0u;
      if (r.record.size() >= 4) std::memcpy(&sel, r.record.data(), 4);
      if (r.propertySet == set && r.item == id && (selector == ~0u || sel == selector)) ++n;
    }
    return n;
  };
  // HDCP: 500 ms, both its button and the audio-rate button disabled, only HDCP asked.
  window.Press(PT::kHdcpPolling);
  // Polling HDCP disables both its own get button and the audio-rate button.
  EXPECT_FALSE(window.Control(PT::kHdcpGet)->enabled);
  EXPECT_FALSE(window.Control(PT::kAudioRateGet)->enabled);
  // 1000 ms at a 500 ms period gives two HDCP gets and nothing else.
  afx::testing::RunFor(ms(1000));
  auto requests = TakeSent();
  EXPECT_EQ(count(requests, PROPSETID_KrelParameter, PARAM_VALUE, PARAMSEL_HDCP_STATUS), 2);
  EXPECT_EQ(requests.size(), 2u);
  window.Press(PT::kHdcpPolling);
  EXPECT_TRUE(window.Control(PT::kHdcpGet)->enabled);
  EXPECT_TRUE(window.Control(PT::kAudioRateGet)->enabled);
  // Video information: 200 ms, each tick also asks MacroVision.
  window.Press(PT::kVideoPolling);
  // A 200 ms period over 1000 ms gives five ticks, each sending one video-information get and one
  // MacroVision get.
  afx::testing::RunFor(ms(1000));
  requests = TakeSent();
  EXPECT_EQ(count(requests, PROPSETID_KrelParameter, PARAM_VIDEO_INFO), 5);
  EXPECT_EQ(count(requests, KSPROPSETID_CopyProt, KSPROPERTY_COPY_MACROVISION), 5);
  // The answers follow Detect(1280, 720, true, 50): interlaced, with no MacroVision.
  EXPECT_EQ(window.Text(PT::kResolution), L"1280x720");
  EXPECT_EQ(window.Text(PT::kScanMode), L"Interlaced");
  EXPECT_EQ(window.Text(PT::kMacrovision), L"No");
  window.Press(PT::kVideoPolling);
  // Audio rate 200 ms, MacroVision 500 ms.
  window.Press(PT::kAudioRatePolling);
  window.Press(PT::kMacrovisionPolling);
  // Audio rate at 200 ms gives five gets in 1000 ms; MacroVision at 500 ms gives two.
  afx::testing::RunFor(ms(1000));
  requests = TakeSent();
  EXPECT_EQ(count(requests, PROPSETID_KrelParameter, PARAM_VALUE, PARAMSEL_AUDIO_SAMPLE_RATE), 5);
  EXPECT_EQ(count(requests, KSPROPSETID_CopyProt, KSPROPERTY_COPY_MACROVISION), 2);
  window.Press(PT::kAudioRatePolling);
  window.Press(PT::kMacrovisionPolling);
  // With both boxes unticked, another second sends nothing.
  afx::testing::RunFor(ms(1000));
  EXPECT_EQ(TakeSent().size(), 0u);
}

}  // namespace
}  // namespace kx::test
