/*
 * Runs two timer-driven endurance tests, each started and stopped by its own Go button. The I2C
 * loop writes four picture-control values through g_pVideoProcAmp on each tick, reads them back,
 * stops on a mismatch and then steps the values. The reset loop sets the power level down, waits,
 * sets it running and reads it back on each tick; when the board is running, it compares the video
 * information with the reading taken at start. Both loops count passes down. The End methods
 * report "pass" when the count reached zero and "fail N" otherwise, while the Failed methods stop
 * on a request error. m_i2cRunning and m_resetRunning make the Go buttons act as Stop and make
 * late timer messages do nothing.
 */
#include "Tools/QM540_Tool/HardWareTestPage.h"

#include <cstring>

#include "Tools/QM540_Tool/board_requests.h"
#include "Tools/QM540_Tool/device_discovery.h"
#include "Tools/QM540_Tool/resource.h"
#include "Tools/QM540_Tool/typed_value.h"

IMPLEMENT_DYNAMIC(HardWareTestPage, CPropertyPage)

BEGIN_MESSAGE_MAP(HardWareTestPage, CPropertyPage)
  ON_BN_CLICKED(kI2cGo, &HardWareTestPage::OnI2cGo)
  ON_WM_TIMER()
  ON_BN_CLICKED(kResetGo, &HardWareTestPage::OnResetGo)
END_MESSAGE_MAP()

namespace {

// Sends a PARAMSEL_POWER_LEVEL record as both input and output buffer. It uses g_pKsPropertySet
// without a null check; only OnResetGo checks it, before the loop starts.
HRESULT PowerLevelSet(uint32_t level) {
  ParamRequest request{PARAMSEL_POWER_LEVEL, level};
  return g_pKsPropertySet->Set(PROPSETID_KrelParameter, PARAM_VALUE, &request, sizeof(request), &request,
                               sizeof(request));
}
// The record is preset, so a failed get reads level 0.
HRESULT PowerLevelGet(uint32_t* level) {
  ParamRequest request{PARAMSEL_POWER_LEVEL, 0};
  HRESULT hr = g_pKsPropertySet->Get(PROPSETID_KrelParameter, PARAM_VALUE, &request, sizeof(request), &request,
                                     sizeof(request), nullptr);
  *level = request.value;
  return hr;
}
// Zeroed first, so a failed get leaves a zero record for the trace and the comparisons.
HRESULT VideoInfoGet(VideoInfo* info) {
  *info = VideoInfo{};
  return g_pKsPropertySet->Get(PROPSETID_KrelParameter, PARAM_VIDEO_INFO, info, sizeof(*info), info, sizeof(*info),
                               nullptr);
}

}  // namespace

HardWareTestPage::HardWareTestPage() : CPropertyPage(IDD_HARDWARE_TEST) {}

BOOL HardWareTestPage::OnInitDialog() {
  // Default texts for the four number fields; Read parses them later against each field's limits.
  SetText(kI2cTimes, L"10000");
  SetText(kResetTimes, L"1000");
  SetText(kResetPeriod, L"5000");
  SetText(kInfoDelay, L"1000");
  CPropertyPage::OnInitDialog();
  return TRUE;
}

void HardWareTestPage::SetText(UINT id, LPCWSTR text) {
  if (CWnd* control = GetDlgItem(static_cast<int>(id))) control->SetWindowText(text);
}

void HardWareTestPage::SetTextNumber(UINT id, LPCWSTR format, int32_t value) {
  CString text;
  text.Format(format, value);
  SetText(id, text);
}

void HardWareTestPage::Enable(UINT id, BOOL enable) {
  if (CWnd* control = GetDlgItem(static_cast<int>(id))) control->EnableWindow(enable);
}

// Parses the field's text in base 10 within [minimum, maximum]. Empty, non-numeric or out-of-range
// text shows, for example, "times must be 1 to 1000000" and returns false, leaving *value
// untouched.
bool HardWareTestPage::Read(UINT field, int32_t minimum, int32_t maximum, LPCWSTR what, int32_t* value) {
  CString text;
  if (CWnd* control = GetDlgItem(static_cast<int>(field))) control->GetWindowText(text);
  std::optional<int64_t> typed = TypedValue(text, 10, minimum, maximum);
  if (!typed) {
    CString message;
    message.Format(L"%ls must be %d to %d", what, minimum, maximum);
    MessageBox(message, nullptr, MB_OK | MB_ICONWARNING);
    return false;
  }
  *value = static_cast<int32_t>(*typed);
  return true;
}

void HardWareTestPage::Trace(LPCWSTR head, const VideoInfo& info) {
  CString text;
  // "lock" prints 1 only when status equals kVideoStatusValid.
  text.Format(L"%lsframerate: %d\nresolution: %dx%d\nscanmode: %ls\nlock: %d", head, info.refreshRate, info.width,
              info.height, info.progressive ? L"Progressive" : L"Interlaced", info.status == kVideoStatusValid ? 1 : 0);
  OutputDebugString(text);
}

void HardWareTestPage::OnTimer(UINT_PTR nIDEvent) {
  // The two timer ids (0 and 1) are checked separately, so both loops can run at once.
  if (nIDEvent == kI2cTimer) I2cPass();
  if (nIDEvent == kResetTimer) ResetPass();
  CPropertyPage::OnTimer(nIDEvent);
}

// ---- the picture-control loop ----

void HardWareTestPage::OnI2cGo() {
  // A click while running stops the loop; the picture-control values and the pass count stay as
  // they were.
  if (m_i2cRunning) {
    m_i2cRunning = 0;
    KillTimer(kI2cTimer);
    SetText(kI2cGo, L"Go");
    SetText(kI2cStatus, L"test break");
    return;
  }
  if (!g_pVideoProcAmp) {
    MessageBox(kNoDevice, nullptr, MB_OK | MB_ICONERROR);
    return;
  }
  int32_t passes;
  // The pass count must be 1 to kMaxPasses.
  if (!Read(kI2cTimes, 1, kMaxPasses, L"times", &passes)) return;
  m_i2cPassesLeft = passes;
  // Start values: brightness 0, contrast 128, hue 0, saturation 128; each run starts from them
  // again.
  m_contrast = 128;
  m_brightness = 0;
  m_hue = 0;
  m_saturation = 128;
  m_i2cRunning = 1;
  // Windows raises a period this short to its minimum timer interval, so passes come at that rate
  // rather than every millisecond.
  SetTimer(kI2cTimer, kI2cPeriodMs);
  SetText(kI2cStatus, L"wait");
  SetText(kI2cGo, L"Stop");
}

void HardWareTestPage::I2cPass() {
  // A timer message already queued when the loop stopped does nothing.
  if (!m_i2cRunning) return;
  // Only reached after the pass with count 1 has completed, so I2cEnd reports "pass".
  if (m_i2cPassesLeft <= 0) {
    I2cEnd();
    return;
  }
  // Indexed by the VideoProcAmp property value (Brightness 0, Contrast 1, Hue 2, Saturation 3), so
  // each loop below writes and reads the matching element.
  const LONG written[4] = {m_brightness, m_contrast, m_hue, m_saturation};
  for (LONG property = VideoProcAmp_Brightness; property <= VideoProcAmp_Saturation; ++property) {
    if (g_pVideoProcAmp->Set(property, written[property], VideoProcAmp_Flags_Manual) != S_OK) {
      I2cFailed();
      return;
    }
  }
  CString text;
  text.Format(L" times %d", m_i2cPassesLeft);
  OutputDebugString(text);
  // Each successful Get overwrites its element; any failed Get leaves before the comparison.
  LONG read[4] = {0, 128, 0, 128};
  for (LONG property = VideoProcAmp_Brightness; property <= VideoProcAmp_Saturation; ++property) {
    LONG flags = VideoProcAmp_Flags_Manual;
    if (g_pVideoProcAmp->Get(property, &read[property], &flags) != S_OK) {
      I2cFailed();
      return;
    }
  }
  text.Format(L" contrast %d %d\n bright %d %d\n hue %d %d\n saturation %d %d", read[1], written[1], read[0],
              written[0], read[2], written[2], read[3], written[3]);
  OutputDebugString(text);
  // Compares all four LONGs at once. A mismatch ends the loop through I2cEnd, which shows "fail N"
  // with this pass still counted.
  if (std::memcmp(read, written, sizeof(read)) != 0) {
    I2cEnd();
    return;
  }
  SetTextNumber(kI2cStatus, L"wait %d", m_i2cPassesLeft);
  // Every 128 passes the values start again, so they stay within their ranges.
  if (m_i2cPassesLeft % 128 == 0) {
    m_contrast = 128;
    m_brightness = 0;
    m_hue = 0;
    m_saturation = 128;
  } else {
    ++m_contrast;
    ++m_brightness;
    ++m_hue;
    ++m_saturation;
  }
  // Decremented last, so after the pass with count 1 the next tick sees 0 and ends with "pass".
  --m_i2cPassesLeft;
}

void HardWareTestPage::I2cEnd() {
  m_i2cRunning = 0;
  KillTimer(kI2cTimer);
  SetText(kI2cGo, L"Go");
  // The count is zero only after all passes completed; after a mismatch it still counts the
  // failing pass, for example "fail 9990".
  if (m_i2cPassesLeft == 0) {
    SetText(kI2cStatus, L"pass");
  } else {
    SetTextNumber(kI2cStatus, L"fail %d", m_i2cPassesLeft);
  }
}

// The status text keeps its last "wait N".
void HardWareTestPage::I2cFailed() {
  KillTimer(kI2cTimer);
  SetText(kI2cGo, L"Go");
  m_i2cRunning = 0;
  MessageBox(kRequestFailed, nullptr, MB_OK | MB_ICONERROR);
}

// ---- the power-cycling loop ----

void HardWareTestPage::OnResetGo() {
  // Stopping clears the first reading and unlocks the period and delay fields.
  if (m_resetRunning) {
    m_resetRunning = 0;
    KillTimer(kResetTimer);
    m_firstInfo = VideoInfo{};
    SetText(kResetGo, L"Go");
    SetText(kResetStatus, L"test break");
    Enable(kResetPeriod, TRUE);
    Enable(kInfoDelay, TRUE);
    return;
  }
  if (!g_pKsPropertySet) {
    MessageBox(kNoDevice, nullptr, MB_OK | MB_ICONERROR);
    return;
  }
  int32_t passes, period, delay;
  // The checks stop at the first invalid field, and its message names only that field.
  if (!Read(kResetTimes, 1, kMaxPasses, L"times", &passes) ||
      !Read(kResetPeriod, kMinPeriodMs, kMaxPeriodMs, L"duration time", &period) ||
      !Read(kInfoDelay, 0, kMaxDelayMs, L"get info delay", &delay)) {
    return;
  }
  m_resetPassesLeft = passes;
  m_infoDelayMs = delay;
  // Sets the board running and reads the level back before any first reading.
  if (PowerLevelSet(kPowerLevelRunning) != S_OK) {
    MessageBox(kRequestFailed, nullptr, MB_OK | MB_ICONERROR);
    return;
  }
  uint32_t level;
  HRESULT hr = PowerLevelGet(&level);
  if (hr != S_OK) {
    MessageBox(kRequestFailed, nullptr, MB_OK | MB_ICONERROR);
    return;
  }
  // A board that reads back as not running gives no first reading.
  if (level == kPowerLevelRunning) {
    // Sleep blocks the dialog's thread for the typed delay, 0 to 10000 ms.
    Sleep(static_cast<DWORD>(m_infoDelayMs));
    hr = VideoInfoGet(&m_firstInfo);
    // Traced before the result is checked, so a failed reading's zeroed record is traced too.
    Trace(L"first\n", m_firstInfo);
    if (hr != S_OK) {
      MessageBox(kRequestFailed, nullptr, MB_OK | MB_ICONERROR);
      return;
    }
  }
  m_resetRunning = 1;
  // The typed period, 1 to 60000 ms, between power cycles.
  SetTimer(kResetTimer, static_cast<UINT>(period));
  SetText(kResetStatus, L"wait");
  SetText(kResetGo, L"Stop");
  // Period and delay are read only at start, so their fields stay locked while the loop runs.
  Enable(kResetPeriod, FALSE);
  Enable(kInfoDelay, FALSE);
}

void HardWareTestPage::ResetPass() {
  if (!m_resetRunning) return;
  if (m_resetPassesLeft <= 0) {
    ResetEnd();
    return;
  }
  // One pass: power down, wait kPowerDownMs (10 ms), power up, read the level back.
  if (PowerLevelSet(kPowerLevelDown) != S_OK) {
    ResetFailed();
    return;
  }
  Sleep(kPowerDownMs);
  uint32_t level;
  if (PowerLevelSet(kPowerLevelRunning) != S_OK || PowerLevelGet(&level) != S_OK) {
    ResetFailed();
    return;
  }
  // A board that reads back as not running still counts the pass, with no comparison.
  if (level == kPowerLevelRunning) {
    Sleep(static_cast<DWORD>(m_infoDelayMs));
    VideoInfo info;
    HRESULT hr = VideoInfoGet(&info);
    if (hr != S_OK) {
      ResetFailed();
      return;
    }
    Trace(L"", info);
    // The record is compared byte for byte with the first reading; any difference ends the loop as
    // "fail N".
    if (std::memcmp(&info, &m_firstInfo, sizeof(info)) != 0) {
      ResetEnd();
      return;
    }
  }
  // The status shows the count before this pass is subtracted.
  SetTextNumber(kResetStatus, L"wait %d", m_resetPassesLeft);
  --m_resetPassesLeft;
}

void HardWareTestPage::ResetEnd() {
  m_resetRunning = 0;
  KillTimer(kResetTimer);
  SetText(kResetGo, L"Go");
  // As in I2cEnd, only a completed count reads "pass"; a mismatch shows the remaining passes
  // including the failing one.
  if (m_resetPassesLeft == 0) {
    SetText(kResetStatus, L"pass");
  } else {
    SetTextNumber(kResetStatus, L"fail %d", m_resetPassesLeft);
  }
  Enable(kResetPeriod, TRUE);
  Enable(kInfoDelay, TRUE);
}

void HardWareTestPage::ResetFailed() {
  KillTimer(kResetTimer);
  SetText(kResetGo, L"Go");
  m_resetRunning = 0;
  MessageBox(kRequestFailed, nullptr, MB_OK | MB_ICONERROR);
  Enable(kResetPeriod, TRUE);
  Enable(kInfoDelay, TRUE);
}
