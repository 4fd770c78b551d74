// The "PropertyTest" page: single board-parameter and hardware-access requests, one
// row per value with "get" and "set" buttons, polling of four values, and a dump of
// the board descriptor. It sends through g_pKsPropertySet.
#pragma once

#include "platform/user/mfc/afxdlgs.h"

class PropertyTest : public CPropertyPage {
  DECLARE_DYNAMIC(PropertyTest)

 public:
  // Controls of dialog 103.
  enum : UINT {
    kDescriptorList = 1030,
    kScanMode = 1035,
    kFrameRate = 1036,
    kIsLock = 1037,
    kHostVid = 1038,
    kHostPid = 1039,
    kHdcpPolling = 1048,
    kAudioRateGet = 1049,
    kHdcpGet = 1050,
    kVideoPolling = 1051,
    kMacrovisionPolling = 1052,
    kMicrosoftDriver = 1053,
    kAudioRatePolling = 1089,
    kResolutionGet = 1101,
    kResolution = 1114,
    kAudioRate = 1115,
    kPowerLevelGet = 1116,
    kPowerLevelSet = 1117,
    kHdcp = 1118,
    kPowerLevel = 1119,
    kVolumeGet = 1120,
    kVolumeSet = 1121,
    kVolume = 1122,
    kFpgaVersion = 1123,
    kFpgaVersionGet = 1124,
    kColorRangeGet = 1125,
    kColorRangeSet = 1126,
    kUsb3Get = 1137,
    kUsb3 = 1138,
    kMacrovision = 1139,
    kMacrovisionGet = 1140,
    kHwInfoGet = 1141,
    kHostInfoSet = 1142,
    kHostInfoGet = 1143,
    kColorRange = 1145,
    kScaler = 1152,
    kScalerSet = 1153,
    kScalerGet = 1158,
  };
  // Polling timers: id, period.
  static constexpr UINT_PTR kHdcpTimer = 0, kAudioRateTimer = 1, kVideoTimer = 2, kMacrovisionTimer = 3;
  static constexpr UINT kHdcpMs = 500, kAudioRateMs = 200, kVideoMs = 200, kMacrovisionMs = 500;
  // What a failed get or an unbound page shows.
  static constexpr const wchar_t* kNotAvailable = L"N/A";
  static constexpr const wchar_t* kNoDevice = L"no device bound";

  PropertyTest();

  afx_msg void OnAudioRateGet();
  afx_msg void OnHdcpGet();
  afx_msg void OnPowerLevelGet();
  afx_msg void OnPowerLevelSet();
  afx_msg void OnVolumeGet();
  afx_msg void OnVolumeSet();
  afx_msg void OnFpgaVersionGet();
  afx_msg void OnColorRangeGet();
  afx_msg void OnColorRangeSet();
  afx_msg void OnColorRangeChange() {}
  afx_msg void OnResolutionGet();
  afx_msg void OnUsb3Get();
  afx_msg void OnMacrovisionGet();
  afx_msg void OnHwInfoGet();
  afx_msg void OnHostInfoSet();
  afx_msg void OnHostInfoGet();
  afx_msg void OnHdcpPolling();
  afx_msg void OnAudioRatePolling();
  afx_msg void OnVideoPolling();
  afx_msg void OnMacrovisionPolling();
  afx_msg void OnTimer(UINT_PTR nIDEvent);

  // The FPGA scaler's get and set; no control invokes them (the driver refuses the
  // selector).
  void GetFpgaScaler();
  void SetFpgaScaler();

  CListCtrl m_descriptorList;
  CComboBox m_scalerCombo;
  int m_scalerChoice = 0;
  CComboBox m_colorRangeCombo;
  int m_colorRangeChoice = 0;

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
  BOOL OnInitDialog() override;
  DECLARE_MESSAGE_MAP()

 private:
  // Whether g_pKsPropertySet is there; when not, says so (once per user action).
  bool Bound();
  void SetText(UINT id, LPCWSTR text);
  CString Text(UINT id) const;
  // A polling box's switch: ticked, the timer runs and the buttons are disabled.
  void Polling(UINT box, UINT_PTR timer, UINT periodMs, std::initializer_list<UINT> buttons);
  void PostClick(UINT button);
  // Every polling box cleared, its timer killed and its buttons enabled again.
  void StopPolling();
};
