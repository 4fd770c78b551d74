// The "Hardware Test" page: two endurance loops against the second board's HDMI
// receiver, each driven by a window timer and counted down from the number typed in.
// The I2C test writes the four picture controls through g_pVideoProcAmp and reads
// them back; the reset test powers the board down and up through g_pKsPropertySet and
// compares the receiver's video information with the first reading.
#pragma once

#include <cstdint>

#include "Tools/QM540_Tool/krel_parameter.h"
#include "platform/user/mfc/afxdlgs.h"

class HardWareTestPage : public CPropertyPage {
  DECLARE_DYNAMIC(HardWareTestPage)

 public:
  // Controls of dialog 104.
  enum : UINT {
    kI2cGo = 1049,
    kResetGo = 1101,
    kI2cStatus = 1108,
    kI2cTimes = 1114,
    kResetTimes = 1123,
    kResetStatus = 1124,
    kResetPeriod = 1129,
    kInfoDelay = 1130,
  };
  static constexpr UINT_PTR kI2cTimer = 0, kResetTimer = 1;
  static constexpr UINT kI2cPeriodMs = 1;
  static constexpr UINT kPowerDownMs = 10;
  // What the fields accept: passes, the reset timer's period, the wait before a reading.
  static constexpr int32_t kMaxPasses = 1000000;
  static constexpr int32_t kMinPeriodMs = 1, kMaxPeriodMs = 60000;
  static constexpr int32_t kMaxDelayMs = 10000;
  static constexpr const wchar_t* kNoDevice = L"no device bound";
  static constexpr const wchar_t* kRequestFailed = L"property get/set fail";

  HardWareTestPage();

  afx_msg void OnI2cGo();
  afx_msg void OnResetGo();
  afx_msg void OnTimer(UINT_PTR nIDEvent);

  // The next picture-control values to write.
  int32_t m_contrast = 128;
  int32_t m_brightness = 0;
  int32_t m_hue = 0;
  int32_t m_saturation = 128;
  int32_t m_i2cPassesLeft = 10000;
  int32_t m_resetPassesLeft = 1000;
  int32_t m_i2cRunning = 0;
  int32_t m_resetRunning = 0;
  VideoInfo m_firstInfo{};

 protected:
  BOOL OnInitDialog() override;
  DECLARE_MESSAGE_MAP()

 private:
  void I2cPass();
  void I2cEnd();
  void I2cFailed();
  void ResetPass();
  void ResetEnd();
  void ResetFailed();
  // The number in `field` within [minimum, maximum]; refused with a message naming
  // `what` when it is not.
  bool Read(UINT field, int32_t minimum, int32_t maximum, LPCWSTR what, int32_t* value);
  void SetText(UINT id, LPCWSTR text);
  void SetTextNumber(UINT id, LPCWSTR format, int32_t value);
  void Enable(UINT id, BOOL enable);
  // Writes one video-information reading to the debugger output.
  static void Trace(LPCWSTR head, const VideoInfo& info);

  int32_t m_infoDelayMs = 0;
};
