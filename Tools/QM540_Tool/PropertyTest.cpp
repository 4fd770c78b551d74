/*
 * Runs single driver property requests from buttons on a test page and shows each answer in the
 * controls beside it. Most rows go through ParamGet and ParamSet, which send one KrelParameter
 * PARAM_VALUE record carrying a selector and a value. The other rows send video info, USB 3.0,
 * copy-protection, board-descriptor and host-info requests through g_pKsPropertySet. Every handler
 * first calls Bound, so a missing property set shows a message and sends nothing. Polling check
 * boxes start timers whose ticks post clicks to the Get buttons, so a polled read runs the same
 * handler as a pressed one.
 */
#include "Tools/QM540_Tool/PropertyTest.h"

#include <cwchar>

#include "Tools/QM540_Tool/board_requests.h"
#include "Tools/QM540_Tool/device_discovery.h"
#include "Tools/QM540_Tool/resource.h"
#include "Tools/QM540_Tool/typed_value.h"

IMPLEMENT_DYNAMIC(PropertyTest, CPropertyPage)

BEGIN_MESSAGE_MAP(PropertyTest, CPropertyPage)
  ON_BN_CLICKED(kAudioRateGet, &PropertyTest::OnAudioRateGet)
  ON_BN_CLICKED(kHdcpGet, &PropertyTest::OnHdcpGet)
  ON_BN_CLICKED(kPowerLevelGet, &PropertyTest::OnPowerLevelGet)
  ON_BN_CLICKED(kPowerLevelSet, &PropertyTest::OnPowerLevelSet)
  ON_BN_CLICKED(kVolumeGet, &PropertyTest::OnVolumeGet)
  ON_BN_CLICKED(kVolumeSet, &PropertyTest::OnVolumeSet)
  ON_BN_CLICKED(kFpgaVersionGet, &PropertyTest::OnFpgaVersionGet)
  ON_BN_CLICKED(kColorRangeGet, &PropertyTest::OnColorRangeGet)
  ON_BN_CLICKED(kColorRangeSet, &PropertyTest::OnColorRangeSet)
  ON_CBN_SELCHANGE(kColorRange, &PropertyTest::OnColorRangeChange)
  ON_BN_CLICKED(kResolutionGet, &PropertyTest::OnResolutionGet)
  ON_BN_CLICKED(kUsb3Get, &PropertyTest::OnUsb3Get)
  ON_BN_CLICKED(kMacrovisionGet, &PropertyTest::OnMacrovisionGet)
  ON_BN_CLICKED(kHwInfoGet, &PropertyTest::OnHwInfoGet)
  ON_BN_CLICKED(kHostInfoSet, &PropertyTest::OnHostInfoSet)
  ON_BN_CLICKED(kHostInfoGet, &PropertyTest::OnHostInfoGet)
  ON_BN_CLICKED(kHdcpPolling, &PropertyTest::OnHdcpPolling)
  ON_BN_CLICKED(kAudioRatePolling, &PropertyTest::OnAudioRatePolling)
  ON_BN_CLICKED(kVideoPolling, &PropertyTest::OnVideoPolling)
  ON_BN_CLICKED(kMacrovisionPolling, &PropertyTest::OnMacrovisionPolling)
  ON_WM_TIMER()
END_MESSAGE_MAP()

namespace {

// One PARAM_VALUE request; the record is preset, so a failed get leaves the value 0.
HRESULT ParamGet(uint32_t selector, uint32_t* value) {
  ParamRequest request{selector, 0};
  HRESULT hr = g_pKsPropertySet->Get(PROPSETID_KrelParameter, PARAM_VALUE, &request, sizeof(request), &request,
                                     sizeof(request), nullptr);
  *value = request.value;
  return hr;
}
HRESULT ParamSet(uint32_t selector, uint32_t value) {
  ParamRequest request{selector, value};
  return g_pKsPropertySet->Set(PROPSETID_KrelParameter, PARAM_VALUE, &request, sizeof(request), &request,
                               sizeof(request));
}

// Formats exactly one unsigned argument: Format(L"%ukHz", 48) gives "48kHz".
CString Format(LPCWSTR format, unsigned value) {
  CString text;
  text.Format(format, value);
  return text;
}

}  // namespace

PropertyTest::PropertyTest() : CPropertyPage(IDD_PROPERTY_TEST) {}

void PropertyTest::DoDataExchange(CDataExchange* pDX) {
  CPropertyPage::DoDataExchange(pDX);
  DDX_Control(pDX, kDescriptorList, m_descriptorList);
  DDX_Control(pDX, kScaler, m_scalerCombo);
  DDX_Control(pDX, kColorRange, m_colorRangeCombo);
}

BOOL PropertyTest::OnInitDialog() {
  CPropertyPage::OnInitDialog();
  // The combo boxes' items, as the dialog's initialisation data lists them.
  for (LPCWSTR item : {L"Disable", L"Enable"}) m_scalerCombo.AddString(item);
  for (LPCWSTR item : {L"Limited", L"Full", L"Auto"}) m_colorRangeCombo.AddString(item);
  // The click is posted, not called, so the color range is read after initialisation ends and goes
  // through the same handler and Bound check as the button.
  PostClick(kColorRangeGet);
  return TRUE;
}

// Every call that finds no property set shows its own message box, so a caller must stop its work
// before calling this again.
bool PropertyTest::Bound() {
  if (g_pKsPropertySet) return true;
  MessageBox(kNoDevice, nullptr, MB_OK | MB_ICONERROR);
  return false;
}

void PropertyTest::SetText(UINT id, LPCWSTR text) {
  if (CWnd* control = GetDlgItem(static_cast<int>(id))) control->SetWindowText(text);
}

CString PropertyTest::Text(UINT id) const {
  CString text;
  if (CWnd* control = GetDlgItem(static_cast<int>(id))) control->GetWindowText(text);
  return text;
}

// Queues the same WM_COMMAND/BN_CLICKED the button itself would send, so the message map routes it
// to that button's handler later; lParam is null when the button is absent.
void PropertyTest::PostClick(UINT button) {
  CWnd* control = GetDlgItem(static_cast<int>(button));
  PostMessage(WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), reinterpret_cast<LPARAM>(control ? control->m_hWnd : nullptr));
}

// ---- KrelParameter rows ----

void PropertyTest::OnAudioRateGet() {
  if (!Bound()) return;
  uint32_t value;
  HRESULT hr = ParamGet(PARAMSEL_AUDIO_SAMPLE_RATE, &value);
  SetText(kAudioRate, hr == S_OK ? Format(L"%ukHz", value) : CString(kNotAvailable));
}

void PropertyTest::OnHdcpGet() {
  if (!Bound()) return;
  uint32_t value;
  HRESULT hr = ParamGet(PARAMSEL_HDCP_STATUS, &value);
  // There are three results: a failed get shows kNotAvailable, a nonzero status shows Encrypted
  // and 0 shows Clear.
  SetText(kHdcp, hr != S_OK ? kNotAvailable : value ? L"Encrypted" : L"Clear");
}

void PropertyTest::OnPowerLevelGet() {
  if (!Bound()) return;
  uint32_t value;
  // A failed get shows no level.
  SetText(kPowerLevel, ParamGet(PARAMSEL_POWER_LEVEL, &value) == S_OK ? Format(L"%u", value) : CString());
}

void PropertyTest::OnPowerLevelSet() {
  if (!Bound()) return;
  // Typed in hexadecimal; the driver refuses a level it cannot move to.
  std::optional<int64_t> level = TypedValue(Text(kPowerLevel), 16, 0, UINT32_MAX);
  if (!level) {
    MessageBox(L"Power Level: enter a hexadecimal number", nullptr, MB_OK | MB_ICONWARNING);
    return;
  }
  ParamSet(PARAMSEL_POWER_LEVEL, static_cast<uint32_t>(*level));
}

void PropertyTest::OnVolumeGet() {
  if (!Bound()) return;
  uint32_t value;
  SetText(kVolume, ParamGet(PARAMSEL_TI3101_VOLUME, &value) == S_OK ? Format(L"%u", value) : CString());
}

void PropertyTest::OnVolumeSet() {
  if (!Bound()) return;
  // The entry is read as decimal within 0 to 255: "200" sends 200, and "300" or "abc" gets the
  // warning and sends nothing.
  std::optional<int64_t> volume = TypedValue(Text(kVolume), 10, 0, 255);
  if (!volume) {
    MessageBox(L"TI3101 Volume must be 0 to 255", nullptr, MB_OK | MB_ICONWARNING);
    return;
  }
  ParamSet(PARAMSEL_TI3101_VOLUME, static_cast<uint32_t>(*volume));
}

void PropertyTest::OnFpgaVersionGet() {
  if (!Bound()) return;
  uint32_t value;
  HRESULT hr = ParamGet(PARAMSEL_FPGA_VERSION, &value);
  SetText(kFpgaVersion, hr == S_OK ? Format(L"%u", value) : CString(kNotAvailable));
}

void PropertyTest::OnColorRangeGet() {
  if (!Bound()) return;
  uint32_t value;
  // A failed get, or a value with no item, selects nothing.
  HRESULT hr = ParamGet(PARAMSEL_RGB_COLOR_RANGE, &value);
  // The value is used as the item index: 2 selects "Auto", while 3 or more (there are three items)
  // or a failed get gives -1.
  m_colorRangeCombo.SetCurSel(hr == S_OK && value < static_cast<uint32_t>(m_colorRangeCombo.GetCount())
                                  ? static_cast<int>(value)
                                  : -1);
}

void PropertyTest::OnColorRangeSet() {
  if (!Bound()) return;
  int selected = m_colorRangeCombo.GetCurSel();
  if (selected < 0) {
    MessageBox(L"RGB Color Range: select a range first", nullptr, MB_OK | MB_ICONWARNING);
    return;
  }
  // The choice is recorded before the set, and it stays recorded whatever the driver answers.
  m_colorRangeChoice = selected;
  ParamSet(PARAMSEL_RGB_COLOR_RANGE, static_cast<uint32_t>(selected));
}

void PropertyTest::GetFpgaScaler() {
  if (!Bound()) return;
  uint32_t value;
  HRESULT hr = ParamGet(PARAMSEL_FPGA_SCALER, &value);
  // Works like the color range read: 0 selects Disable, 1 selects Enable, and anything else clears
  // the selection.
  m_scalerCombo.SetCurSel(hr == S_OK && value < static_cast<uint32_t>(m_scalerCombo.GetCount()) ? static_cast<int>(value)
                                                                                                 : -1);
}

void PropertyTest::SetFpgaScaler() {
  if (!Bound()) return;
  int selected = m_scalerCombo.GetCurSel();
  if (selected < 0) {
    MessageBox(L"FPGA scaler: select a setting first", nullptr, MB_OK | MB_ICONWARNING);
    return;
  }
  m_scalerChoice = selected;
  ParamSet(PARAMSEL_FPGA_SCALER, static_cast<uint32_t>(selected));
}

// ---- VideoInfo, USB3.0, MacroVision ----

void PropertyTest::OnResolutionGet() {
  if (!Bound()) return;
  // The zeroed record is both the input and the output buffer of the get.
  VideoInfo info{};
  HRESULT hr = g_pKsPropertySet->Get(PROPSETID_KrelParameter, PARAM_VIDEO_INFO, &info, sizeof(info), &info,
                                     sizeof(info), nullptr);
  if (hr != S_OK) {
    for (UINT id : {kResolution, kScanMode, kFrameRate, kIsLock}) SetText(id, kNotAvailable);
    return;
  }
  CString resolution;
  // The fields are widened to unsigned to match %u, giving for example "1920x1080".
  resolution.Format(L"%ux%u", unsigned{info.width}, unsigned{info.height});
  SetText(kResolution, resolution);
  SetText(kScanMode, info.progressive ? L"Progressive" : L"Interlaced");
  SetText(kFrameRate, Format(L"%u", info.refreshRate));
  // Only kVideoStatusValid counts as locked; every other status shows No.
  SetText(kIsLock, info.status == kVideoStatusValid ? L"Yes" : L"No");
}

void PropertyTest::OnUsb3Get() {
  if (!Bound()) return;
  uint32_t value = 0;
  HRESULT hr = g_pKsPropertySet->Get(PROPSETID_HwAccess, HWACCESS_USB3_STATUS, &value, sizeof(value), &value,
                                     sizeof(value), nullptr);
  // This uses FAILED rather than hr != S_OK, so any success code shows the value: nonzero shows
  // Yes and 0 shows No.
  SetText(kUsb3, FAILED(hr) ? kNotAvailable : value ? L"Yes" : L"No");
}

void PropertyTest::OnMacrovisionGet() {
  if (!Bound()) return;
  uint32_t level = 0;
  HRESULT hr = g_pKsPropertySet->Get(KSPROPSETID_CopyProt, KSPROPERTY_COPY_MACROVISION, &level, sizeof(level),
                                     &level, sizeof(level), nullptr);
  // Only level 1 shows Yes; any other level that is read shows No.
  SetText(kMacrovision, FAILED(hr) ? kNotAvailable : level == 1 ? L"Yes" : L"No");
}

// ---- the board descriptor ----

void PropertyTest::OnHwInfoGet() {
  // Rows and all columns are removed first, so each press rebuilds the grid instead of adding
  // columns to it.
  m_descriptorList.DeleteAllItems();
  while (m_descriptorList.GetColumnCount() > 0) m_descriptorList.DeleteColumn(0);
  if (!g_pKsPropertySet) {
    OutputDebugString(L" kspropertyset null");
    // Called only for its no-device message; the grid stays empty.
    Bound();
    return;
  }
  uint8_t descriptor[kHwInfoBytes] = {};
  HRESULT hr = g_pKsPropertySet->Get(PROPSETID_HwAccess, HWACCESS_HW_INFO, descriptor, sizeof(descriptor),
                                     descriptor, sizeof(descriptor), nullptr);
  // A failed get is only logged, and the grid still shows the preset zeros.
  if (hr != S_OK) OutputDebugString(L" get hwinfo fail");
  m_descriptorList.InsertColumn(0, L"");
  // Column 0 holds the row label, and columns 1 to 16 are the offsets 0x00 to 0x0f.
  for (unsigned c = 0; c < 16; ++c) m_descriptorList.InsertColumn(static_cast<int>(c + 1), Format(L"0x%02x", c));
  m_descriptorList.InsertItem(0, L"0x00");
  m_descriptorList.InsertItem(1, L"0x10");
  for (int r = 0; r < 2; ++r) {
    // Cell (r, c) shows byte 16*r + c - 1; for example row 1, column 1 is byte 0x10. The grid
    // shows the first 32 bytes.
    for (int c = 1; c <= 16; ++c) m_descriptorList.SetItemText(r, c, Format(L"0x%02x", descriptor[16 * r + c - 1]));
  }
  for (int c = 0; c <= 16; ++c) m_descriptorList.SetColumnWidth(c, LVSCW_AUTOSIZE_USEHEADER);
}

// ---- U3 Host Info ----

void PropertyTest::OnHostInfoSet() {
  if (!Bound()) return;
  // Both boxes are parsed before the check, so one warning covers a bad VID, a bad PID or both.
  std::optional<int64_t> vendor = TypedValue(Text(kHostVid), 16, 0, 0xFFFF);
  std::optional<int64_t> product = TypedValue(Text(kHostPid), 16, 0, 0xFFFF);
  if (!vendor || !product) {
    MessageBox(L"VID and PID must be hexadecimal 0 to FFFF", nullptr, MB_OK | MB_ICONWARNING);
    return;
  }
  U3HostInfo info{};
  info.vendorId = static_cast<uint16_t>(*vendor);
  info.productId = static_cast<uint16_t>(*product);
  auto* box = static_cast<CButton*>(GetDlgItem(kMicrosoftDriver));
  // A missing check box sends 0.
  info.systemDriver = box && box->GetCheck() == BST_CHECKED ? 1 : 0;
  g_pKsPropertySet->Set(PROPSETID_HwAccess, HWACCESS_U3_HOST_INFO, &info, sizeof(info), &info, sizeof(info));
}

void PropertyTest::OnHostInfoGet() {
  if (!Bound()) return;
  U3HostInfo info{};
  HRESULT hr = g_pKsPropertySet->Get(PROPSETID_HwAccess, HWACCESS_U3_HOST_INFO, &info, sizeof(info), &info,
                                     sizeof(info), nullptr);
  auto* box = static_cast<CButton*>(GetDlgItem(kMicrosoftDriver));
  // A failed get shows no ids and no tick.
  SetText(kHostVid, hr == S_OK ? Format(L"%04X", info.vendorId) : CString());
  SetText(kHostPid, hr == S_OK ? Format(L"%04X", info.productId) : CString());
  if (box) box->SetCheck(hr == S_OK && info.systemDriver ? BST_CHECKED : BST_UNCHECKED);
}

// ---- polling ----

void PropertyTest::Polling(UINT box, UINT_PTR timer, UINT periodMs, std::initializer_list<UINT> buttons) {
  auto* check = static_cast<CButton*>(GetDlgItem(static_cast<int>(box)));
  if (!check) return;
  // The box's current check state decides the action: checked starts the timer and unchecked kills
  // it.
  bool on = check->GetCheck() == BST_CHECKED;
  if (on) {
    SetTimer(timer, periodMs);
  } else {
    KillTimer(timer);
  }
  // While a poll runs, the buttons it drives are disabled, so only the timer's posted clicks reach
  // them; HDCP polling, for example, disables both the HDCP and Audio Rate Get buttons.
  for (UINT id : buttons) {
    if (CWnd* button = GetDlgItem(static_cast<int>(id))) button->EnableWindow(on ? FALSE : TRUE);
  }
}

void PropertyTest::OnHdcpPolling() { Polling(kHdcpPolling, kHdcpTimer, kHdcpMs, {kHdcpGet, kAudioRateGet}); }
void PropertyTest::OnAudioRatePolling() { Polling(kAudioRatePolling, kAudioRateTimer, kAudioRateMs, {kAudioRateGet}); }
void PropertyTest::OnVideoPolling() { Polling(kVideoPolling, kVideoTimer, kVideoMs, {kResolutionGet}); }
void PropertyTest::OnMacrovisionPolling() {
  Polling(kMacrovisionPolling, kMacrovisionTimer, kMacrovisionMs, {kMacrovisionGet});
}

void PropertyTest::StopPolling() {
  // Each box is unchecked before its handler is called, so each handler kills its timer and
  // enables its buttons again.
  for (UINT box : {kHdcpPolling, kAudioRatePolling, kVideoPolling, kMacrovisionPolling}) {
    if (auto* check = static_cast<CButton*>(GetDlgItem(static_cast<int>(box)))) check->SetCheck(BST_UNCHECKED);
  }
  OnHdcpPolling();
  OnAudioRatePolling();
  OnVideoPolling();
  OnMacrovisionPolling();
}

void PropertyTest::OnTimer(UINT_PTR nIDEvent) {
  // A tick with an id no greater than kMacrovisionTimer and no property set stops all four polls
  // before Bound shows its one message.
  if (nIDEvent <= kMacrovisionTimer && !g_pKsPropertySet) {
    // Nothing to poll: stop, and say so once.
    StopPolling();
    Bound();
  } else if (nIDEvent == kHdcpTimer) {
    PostClick(kHdcpGet);
  } else if (nIDEvent == kAudioRateTimer) {
    PostClick(kAudioRateGet);
  } else if (nIDEvent == kVideoTimer) {
    // A video tick also reads the Macrovision state.
    PostClick(kResolutionGet);
    PostClick(kMacrovisionGet);
  } else if (nIDEvent == kMacrovisionTimer) {
    PostClick(kMacrovisionGet);
  }
  // Every tick is passed on to the base handler, including the ones handled above.
  CPropertyPage::OnTimer(nIDEvent);
}
