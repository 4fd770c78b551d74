// The "Video Status" page: picks one of the maker's capture devices, binds its
// capture filter and shows the input's resolution, scan mode and refresh rate (or
// "No Signal") every 500 ms.
#pragma once

#include <string>
#include <vector>

#include "Tools/QM540_Tool/krel_parameter.h"
#include "platform/user/dshow.h"
#include "platform/user/mfc/afxdlgs.h"

// One enumerated device: its FriendlyName (empty when it has none).
struct DeviceEntry {
  std::wstring friendlyName;
};

// The status text of a video-information answer: "1920x1080p @ 60 Hz" for status 2,
// "No Signal" for any other status.
std::wstring VideoStatusText(const VideoInfo& info);

class CVidoeInfoTool : public CPropertyPage {
  DECLARE_DYNAMIC(CVidoeInfoTool)

 public:
  static constexpr UINT_PTR kPollTimer = 2;
  static constexpr UINT kPollMs = 500;

  CVidoeInfoTool();
  ~CVidoeInfoTool() override;

  // Fills the device list with the maker's devices (by device path); 0.
  int CollectCaptureDevices();
  // S_OK when a device of exactly that FriendlyName was found (its filter bound into
  // m_spVideoDevice), E_FAIL when none, E_POINTER for a null name, or the failing
  // enumeration call's result.
  HRESULT CreateDevice(LPCWSTR name);
  // The same for a name in the active code page (UTF-8 here), cut to 127 characters.
  HRESULT CreateDevice(const char* name);

  afx_msg void RefreshDeviceList();
  afx_msg void StartVideoStatus();
  afx_msg void OnGetResolution();
  afx_msg void OnPolling();
  afx_msg void OnTimer(UINT_PTR nIDEvent);
  afx_msg HBRUSH OnCtlColor(CDC* pDC, CWnd* pWnd, UINT nCtlColor);

  CComboBox m_deviceCombo;
  CButton m_startButton;
  CComPtr<IBaseFilter> m_spVideoDevice;
  CComPtr<IKsPropertySet> m_spKsPropertySet;
  std::vector<DeviceEntry> m_devices;

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
  BOOL OnInitDialog() override;
  DECLARE_MESSAGE_MAP()

 private:
  void ShowStatus(bool signal, const std::wstring& text);

  // The status text's 20-point face, made at its first paint and kept.
  CFont m_statusFont;
};
