/*
 * Lists the maker's capture devices, binds the selected device's capture filter and its
 * IKsPropertySet, and shows the PARAM_VIDEO_INFO answer. Start binds the device and sets
 * kPollTimer. Each tick posts a click of the resolution button, so polling and a manual press both
 * end in OnGetResolution. The Polling box starts or stops the same timer and disables the manual
 * button while it runs. Refreshing the list kills the timer, so polling stays off until Start or
 * Polling sets it again.
 */
#include "Tools/QM540_Tool/VidoeInfoTool.h"

#include <algorithm>
#include <cwchar>
#include <cwctype>

#include "Tools/QM540_Tool/device_discovery.h"
#include "Tools/QM540_Tool/resource.h"

IMPLEMENT_DYNAMIC(CVidoeInfoTool, CPropertyPage)

BEGIN_MESSAGE_MAP(CVidoeInfoTool, CPropertyPage)
  ON_BN_CLICKED(IDC_GET_RESOLUTION, &CVidoeInfoTool::OnGetResolution)
  ON_WM_TIMER()
  ON_WM_CTLCOLOR()
  ON_BN_CLICKED(IDC_POLLING, &CVidoeInfoTool::OnPolling)
  ON_BN_CLICKED(IDC_REFRESH, &CVidoeInfoTool::RefreshDeviceList)
  ON_BN_CLICKED(IDC_START, &CVidoeInfoTool::StartVideoStatus)
END_MESSAGE_MAP()

std::wstring VideoStatusText(const VideoInfo& info) {
  if (info.status != kVideoStatusValid) return L"No Signal";
  // The longest possible text ("65535x65535i @ 65535 Hz") fits.
  wchar_t text[32];
  // Width 1920, height 1080, progressive and 60 Hz give "1920x1080p @ 60 Hz"; the braces widen
  // each field to the unsigned value that %u reads.
  std::swprintf(text, 32, L"%ux%u%ls @ %u Hz", unsigned{info.width}, unsigned{info.height},
                info.progressive ? L"p" : L"i", unsigned{info.refreshRate});
  return text;
}

CVidoeInfoTool::CVidoeInfoTool() : CPropertyPage(IDD_VIDEO_STATUS) {}

CVidoeInfoTool::~CVidoeInfoTool() { m_devices.clear(); }

void CVidoeInfoTool::DoDataExchange(CDataExchange* pDX) {
  CPropertyPage::DoDataExchange(pDX);
  DDX_Control(pDX, IDC_DEVICE_COMBO, m_deviceCombo);
  DDX_Control(pDX, IDC_START, m_startButton);
}

BOOL CVidoeInfoTool::OnInitDialog() {
  CPropertyPage::OnInitDialog();
  RefreshDeviceList();
  return TRUE;
}

int CVidoeInfoTool::CollectCaptureDevices() {
  // The path is upper-cased because IsMakerDevicePath matches upper-case words. Entries are only
  // appended, so the caller clears m_devices. The result is 0 even when the enumeration fails.
  ForEachDevice(CLSID_VideoInputDeviceCategory, [this](IMoniker*, IPropertyBag* bag) {
    std::wstring path;
    if (!ReadBagString(bag, L"DevicePath", kMaxDevicePath, &path)) return true;
    for (wchar_t& c : path) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    if (!IsMakerDevicePath(path)) return true;
    DeviceEntry entry;
    // A nameless device is kept with an empty name, which the case-sensitive "Kestrano" filter in
    // RefreshDeviceList then drops.
    if (!ReadBagString(bag, L"FriendlyName", kMaxFriendlyName, &entry.friendlyName)) entry.friendlyName.clear();
    m_devices.push_back(std::move(entry));
    return true;
  });
  return 0;
}

void CVidoeInfoTool::RefreshDeviceList() {
  m_deviceCombo.ResetContent();
  KillTimer(kPollTimer);
  CollectCaptureDevices();
  for (const DeviceEntry& entry : m_devices) {
    if (entry.friendlyName.find(L"Kestrano") != std::wstring::npos) m_deviceCombo.AddString(entry.friendlyName.c_str());
  }
  // m_devices serves only this refresh; clearing it keeps the next refresh from adding every
  // device twice.
  m_devices.clear();
  if (m_deviceCombo.GetCount() <= 0) {
    MessageBox(L"Cannot Find QM540 Device", nullptr, MB_OK);
  } else {
    m_deviceCombo.SetCurSel(0);
  }
}

HRESULT CVidoeInfoTool::CreateDevice(LPCWSTR name) {
  if (!name) return E_POINTER;
  // Names are compared as the list holds them, so a listed name always finds its device.
  const std::wstring wanted(name, std::min(std::wcslen(name), kMaxFriendlyName));
  bool found = false;
  HRESULT hr = ForEachDevice(CLSID_VideoInputDeviceCategory, [&](IMoniker* moniker, IPropertyBag* bag) {
    std::wstring friendlyName;
    if (!ReadBagString(bag, L"FriendlyName", kMaxFriendlyName, &friendlyName) || friendlyName != wanted) return true;
    // A failed bind leaves the member empty, which Start reports.
    moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&m_spVideoDevice));
    found = true;
    // The first device with that name wins, because returning false ends the walk.
    return false;
  });
  if (FAILED(hr)) return hr;
  // An empty category gives S_FALSE from ForEachDevice, which is not a failure, so that case ends
  // here as E_FAIL.
  return found ? S_OK : E_FAIL;
}

HRESULT CVidoeInfoTool::CreateDevice(const char* name) {
  if (!name) return E_POINTER;
  // UTF-8 to wide, at most 127 characters and the terminator; a broken sequence
  // becomes U+FFFD.
  std::wstring wide;
  for (size_t i = 0; name[i] && wide.size() < kMaxFriendlyName;) {
    auto c = static_cast<unsigned char>(name[i]);
    // The lead byte gives the length: below 0x80 is one byte, 110xxxxx two, 1110xxxx three and
    // 11110xxx four. A stray continuation byte, or any byte from 0xF8 up, gives 0.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // 0x7F >> n keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for n of 2, 3 or 4. For
    // example, C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    uint32_t v = n == 1 ? c : n ? c & (0x7F >> n) : 0xFFFD;
    size_t k = 1;
    // The terminator is not a continuation byte, so a sequence cut short by the end of the string
    // stops here without reading past it.
    for (; k < n && (static_cast<unsigned char>(name[i + k]) & 0xC0) == 0x80; ++k) v = (v << 6) | (name[i + k] & 0x3F);
    if (n == 0 || k < n) {
      v = 0xFFFD;
      // Only the bytes consumed are skipped, so the byte that broke the sequence starts the next
      // character, and a stray byte becomes one U+FFFD.
      n = k;
    }
    wide.push_back(static_cast<wchar_t>(v));
    i += n ? n : 1;
  }
  return CreateDevice(wide.c_str());
}

void CVidoeInfoTool::StartVideoStatus() {
  CString name;
  m_deviceCombo.GetWindowText(name);
  if (FAILED(CreateDevice(name.GetString()))) {
    MessageBox(L"CreateDevice Failure!", nullptr, MB_OK);
    return;
  }
  if (!m_spVideoDevice) {
    MessageBox(L"m_spVideoDevice is NULL!", nullptr, MB_OK);
    return;
  }
  // The previous Start's interface is dropped first so that the query stores the new one into an
  // empty pointer.
  m_spKsPropertySet.Release();
  if (FAILED(m_spVideoDevice.QueryInterface(IID_IKsPropertySet, &m_spKsPropertySet))) {
    m_spVideoDevice.Release();
    // No interface, no polling: an earlier Start's timer must not go on through it.
    KillTimer(kPollTimer);
    ShowStatus(false, L"No Signal");
    MessageBox(L"QueryInterface Failure!", nullptr, MB_OK);
    return;
  }
  // Setting an existing timer id replaces that timer, so repeated Starts keep a single poll
  // running.
  SetTimer(kPollTimer, kPollMs);
}

void CVidoeInfoTool::ShowStatus(bool signal, const std::wstring& text) {
  if (CWnd* icon = GetDlgItem(IDC_SIGNAL_ICON)) icon->ShowWindow(signal ? SW_SHOW : SW_HIDE);
  if (CWnd* icon = GetDlgItem(IDC_NO_SIGNAL_ICON)) icon->ShowWindow(signal ? SW_HIDE : SW_SHOW);
  if (CWnd* status = GetDlgItem(IDC_STATUS_TEXT)) status->SetWindowText(text.c_str());
}

void CVidoeInfoTool::OnGetResolution() {
  // Unbound: nothing to ask.
  if (!m_spKsPropertySet) {
    ShowStatus(false, L"No Signal");
    return;
  }
  VideoInfo info{};
  // Anything but S_OK, including S_FALSE, counts as no signal.
  HRESULT hr = m_spKsPropertySet->Get(PROPSETID_KrelParameter, PARAM_VIDEO_INFO, &info, sizeof(info), &info,
                                      sizeof(info), nullptr);
  if (hr != S_OK) {
    ShowStatus(false, L"No Signal");
    return;
  }
  ShowStatus(info.status == kVideoStatusValid, VideoStatusText(info));
}

void CVidoeInfoTool::OnPolling() {
  auto* polling = static_cast<CButton*>(GetDlgItem(IDC_POLLING));
  CWnd* button = GetDlgItem(IDC_GET_RESOLUTION);
  if (!polling || !button) return;
  // The timer posts its clicks to the page itself, so disabling the button does not stop them.
  if (polling->GetCheck() == BST_CHECKED) {
    button->EnableWindow(FALSE);
    SetTimer(kPollTimer, kPollMs);
  } else {
    KillTimer(kPollTimer);
    button->EnableWindow(TRUE);
  }
}

void CVidoeInfoTool::OnTimer(UINT_PTR nIDEvent) {
  if (nIDEvent == kPollTimer) {
    // Through the hidden button's handler, as a press of it would go.
    CWnd* button = GetDlgItem(IDC_GET_RESOLUTION);
    // The message is posted rather than handled directly, so the query runs from the message queue
    // after this timer message has been handled.
    PostMessage(WM_COMMAND, MAKEWPARAM(IDC_GET_RESOLUTION, BN_CLICKED),
                reinterpret_cast<LPARAM>(button ? button->m_hWnd : nullptr));
  }
  CPropertyPage::OnTimer(nIDEvent);
}

HBRUSH CVidoeInfoTool::OnCtlColor(CDC* pDC, CWnd* pWnd, UINT nCtlColor) {
  if (pWnd && pWnd->GetDlgCtrlID() == IDC_STATUS_TEXT) {
    // CreatePointFont takes tenths of a point, so 200 gives the 20-point face. Only the font
    // changes, and no brush is returned.
    if (!m_statusFont.created()) m_statusFont.CreatePointFont(200, L"Arial");
    pDC->SelectObject(&m_statusFont);
  }
  return nullptr;
}
