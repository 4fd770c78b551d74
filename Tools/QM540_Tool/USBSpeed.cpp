/*
 * Runs the USB transfer test on the USB speed page and shows its counts and rate. StartXfer checks
 * the typed test time, records the converter reset pin, starts the tick timer and sends a run
 * request. Tick then polls the same request on each timer tick. The first good poll takes the
 * endpoint size, picks the transfer size from the FPGA version and sets a baseline; later polls
 * turn the growth of the good count into KB/s over the time measured by g_clock. StopXfer, or a
 * poll that reports the test no longer running, ends the timer and sets the converter pin again if
 * needed.
 */
#include "Tools/QM540_Tool/USBSpeed.h"

#include <cwchar>
#include <cwctype>
#include <string>

#include "Tools/QM540_Tool/device_discovery.h"
#include "Tools/QM540_Tool/krel_parameter.h"
#include "Tools/QM540_Tool/resource.h"
#include "platform/kernel/kx.h"

IMPLEMENT_DYNAMIC(USBSpeed, CPropertyPage)

BEGIN_MESSAGE_MAP(USBSpeed, CPropertyPage)
  ON_CBN_SELCHANGE(IDC_USB_BURST_LENGTH, &USBSpeed::OnBurstLength)
  ON_CBN_SELCHANGE(IDC_USB_PACKETS, &USBSpeed::OnPacketsPerXfer)
  ON_CBN_SELCHANGE(IDC_USB_XFER_TEST, &USBSpeed::OnXferTest)
  ON_WM_TIMER()
END_MESSAGE_MAP()

namespace {

const wchar_t* const kBurstLengths[] = {L"1", L"2", L"4", L"8", L"16"};
const wchar_t* const kPacketsPerXfer[] = {L"1", L"2", L"4", L"8", L"16", L"32", L"64", L"128", L"255"};
// The expander on bus 0, its output register of port 0, and the pin there that
// releases the converter's reset.
constexpr uint8_t kExpander = 0xE8;
constexpr uint8_t kExpanderOutput0 = 2;
constexpr uint8_t kConverterResetBit = 1 << 4;
constexpr int kStartItem = 0;
constexpr int kStopItem = 1;

// Milliseconds of the layer clock cut to int32, so it can wrap; Tick measures intervals with
// unsigned subtraction, which stays correct across the wrap.
int32_t LayerClock() { return static_cast<int32_t>(kx::clock::Now() / kx::ms(1)); }
// The clock Tick reads; SetClock replaces it, for example with a fixed clock in tests.
USBSpeed::Clock g_clock = &LayerClock;

CComboBox* Combo(CWnd* page, UINT id) { return static_cast<CComboBox*>(page->GetDlgItem(id)); }

void Fill(CComboBox* combo, const wchar_t* const* items, size_t count) {
  if (!combo) return;
  combo->ResetContent();
  for (size_t i = 0; i < count; ++i) combo->AddString(items[i]);
}

void Enable(CWnd* page, UINT id, BOOL enable) {
  if (CWnd* control = page->GetDlgItem(id)) control->EnableWindow(enable);
}

void SetText(CWnd* page, UINT id, LPCWSTR text) {
  if (CWnd* control = page->GetDlgItem(id)) control->SetWindowText(text);
}

// The number a list item shows ("16"), or 0.
int ItemNumber(CComboBox* combo) {
  if (!combo) return 0;
  int item = combo->GetCurSel();
  if (item < 0) return 0;
  CString text;
  combo->GetLBText(item, text);
  // Parses the item's own text, so "255" gives 255 with no lookup table.
  return static_cast<int>(std::wcstol(text.GetString(), nullptr, 10));
}

// The test time typed: empty is 0; anything but a whole number of seconds within
// 0..kMaxTestSeconds is refused.
bool ParseTestTime(const std::wstring& text, uint32_t* seconds) {
  // Spaces around the number are trimmed first; spaces inside it, a sign or any other character
  // fail the digit check below.
  size_t begin = 0, end = text.size();
  while (begin < end && std::iswspace(static_cast<wint_t>(text[begin]))) ++begin;
  while (end > begin && std::iswspace(static_cast<wint_t>(text[end - 1]))) --end;
  if (begin == end) {
    *seconds = 0;
    return true;
  }
  long value = 0;
  for (size_t i = begin; i < end; ++i) {
    if (text[i] < L'0' || text[i] > L'9') return false;
    value = value * 10 + (text[i] - L'0');
    // Checked after every digit, so a long digit string is refused before `value` can overflow.
    if (value > USBSpeed::kMaxTestSeconds) return false;
  }
  *seconds = static_cast<uint32_t>(value);
  return true;
}

}  // namespace

// A null clock brings back the layer clock.
void USBSpeed::SetClock(Clock clock) { g_clock = clock ? clock : &LayerClock; }

USBSpeed::USBSpeed() : CPropertyPage(IDD_USB_SPEED) {}

USBSpeed::~USBSpeed() = default;

BOOL USBSpeed::OnInitDialog() {
  CPropertyPage::OnInitDialog();
  CComboBox* burst = Combo(this, IDC_USB_BURST_LENGTH);
  Fill(burst, kBurstLengths, std::size(kBurstLengths));
  if (burst) burst->SetCurSel(4);  // "16"
  Enable(this, IDC_USB_BURST_LENGTH, FALSE);
  CComboBox* packets = Combo(this, IDC_USB_PACKETS);
  Fill(packets, kPacketsPerXfer, std::size(kPacketsPerXfer));
  Enable(this, IDC_USB_ENDPOINT_SIZE, FALSE);
  const wchar_t* const xferItems[] = {L"Start Xfer", L"Stop Xfer"};
  Fill(Combo(this, IDC_USB_XFER_TEST), xferItems, std::size(xferItems));
  if (packets) packets->SetCurSel(0);  // "1"
  Enable(this, IDC_USB_PACKETS, FALSE);
  SetNumber(IDC_USB_TEST_TIME, 0);
  for (UINT id : {IDC_USB_GOOD, IDC_USB_FAIL, IDC_USB_XFER_SIZE, IDC_USB_SPARE1, IDC_USB_SPARE2, IDC_USB_SPARE3}) {
    Enable(this, id, FALSE);
  }
  return TRUE;
}

void USBSpeed::OnBurstLength() { m_burstLength = ItemNumber(Combo(this, IDC_USB_BURST_LENGTH)); }

void USBSpeed::OnPacketsPerXfer() { m_packetsPerXfer = ItemNumber(Combo(this, IDC_USB_PACKETS)); }

void USBSpeed::OnXferTest() {
  CComboBox* test = Combo(this, IDC_USB_XFER_TEST);
  int item = test ? test->GetCurSel() : -1;
  if (item == kStartItem) StartXfer();
  if (item == kStopItem) StopXfer();
}

void USBSpeed::SetNumber(UINT id, int32_t value) {
  // 16 wide characters hold any int32, the longest being "-2147483648" plus its terminator.
  wchar_t text[16];
  std::swprintf(text, 16, L"%d", value);
  SetText(this, id, text);
}

void USBSpeed::StartXfer() {
  if (!g_pKsPropertySet) {
    MessageBox(L"no device bound", nullptr, MB_OK);
    return;
  }
  CString typed;
  if (CWnd* time = GetDlgItem(IDC_USB_TEST_TIME)) time->GetWindowText(typed);
  uint32_t seconds = 0;
  if (!ParseTestTime(typed.str(), &seconds)) {
    MessageBox(L"Test Time must be 0 to 86400 sec", nullptr, MB_OK);
    return;
  }
  // Records whether the reset bit was set before the test. RestoreConverterLine only writes when
  // it was set then and is found cleared later; when it was clear or could not be read, nothing is
  // written.
  NoteConverterLine();
  m_previousGood = 0;
  SetTimer(kTickTimer, kTickMs);
  // The request is zeroed so that only `run` and `seconds` are sent; the same struct is both the
  // input and the output buffer.
  m_test = {};
  m_test.run = 1;
  m_test.seconds = seconds;
  HRESULT hr = g_pKsPropertySet->Set(PROPSETID_HwAccess, HWACCESS_USB_XFER_TEST, &m_test, sizeof(m_test), &m_test,
                                     sizeof(m_test));
  if (FAILED(hr)) {
    SetText(this, IDC_USB_STATE, L"Start Xfer Fail");
    KillTimer(kTickTimer);
    RestoreConverterLine();
    return;
  }
  // Cleared only after the request succeeded, so the next good poll takes the baseline path.
  m_firstTickDone = 0;
}

void USBSpeed::NoteConverterLine() {
  uint8_t output = 0;
  m_converterReleased = ReadChipRegister(g_pKsPropertySet, 0, kExpander, kExpanderOutput0, &output) == S_OK &&
                        (output & kConverterResetBit);
}

void USBSpeed::RestoreConverterLine() {
  if (!m_converterReleased || !g_pKsPropertySet) return;
  m_converterReleased = false;
  uint8_t output = 0;
  if (ReadChipRegister(g_pKsPropertySet, 0, kExpander, kExpanderOutput0, &output) != S_OK) return;
  if (!(output & kConverterResetBit)) {
    WriteChipRegister(g_pKsPropertySet, 0, kExpander, kExpanderOutput0, output | kConverterResetBit);
  }
}

void USBSpeed::StopXfer() {
  // The counts and timer are cleared even when no device is bound.
  m_goodSnapshot = 0;
  m_failSnapshot = 0;
  KillTimer(kTickTimer);
  if (!g_pKsPropertySet) {
    MessageBox(L"no device bound", nullptr, MB_OK);
    return;
  }
  // An all-zero request has `run` 0, which stops the test.
  m_test = {};
  HRESULT hr = g_pKsPropertySet->Set(PROPSETID_HwAccess, HWACCESS_USB_XFER_TEST, &m_test, sizeof(m_test), &m_test,
                                     sizeof(m_test));
  if (FAILED(hr)) SetText(this, IDC_USB_STATE, L"Set Stop Xfer Fail");
  RestoreConverterLine();
}

void USBSpeed::Tick() {
  if (!g_pKsPropertySet) {
    KillTimer(kTickTimer);
    MessageBox(L"no device bound", nullptr, MB_OK);
    return;
  }
  // A failed poll shows nothing and measures nothing: the next good one spans both.
  UsbXferTest poll{};
  if (FAILED(g_pKsPropertySet->Get(PROPSETID_HwAccess, HWACCESS_USB_XFER_TEST, &poll, sizeof(poll), &poll, sizeof(poll),
                                   nullptr))) {
    // Returning here leaves m_lastTickClock unchanged, so the next interval covers the failed poll
    // as well.
    return;
  }
  m_test = poll;
  // The device reports the test ended, for example when its time has run out: the page stops
  // polling.
  if (m_test.run == 0) {
    KillTimer(kTickTimer);
    RestoreConverterLine();
    MessageBox(L"Xfer Stopped!", nullptr, MB_OK);
    return;
  }
  const int32_t now = g_clock();
  if (!m_firstTickDone) {
    m_endpointSize = m_test.endpointSize;
    ParamRequest version{PARAMSEL_FPGA_VERSION, 0};
    HRESULT hr = g_pKsPropertySet->Get(PROPSETID_KrelParameter, PARAM_VALUE, &version, sizeof(version), &version,
                                       sizeof(version), nullptr);
    if (hr == S_OK) {
      SetNumber(IDC_USB_FPGA, static_cast<int32_t>(version.value));
      // Transfers are larger from kLargeXferFromVersion on; when the version cannot be read, the
      // small size is assumed.
      m_xferSize = version.value >= kLargeXferFromVersion ? kLargeXferSize : kSmallXferSize;
    } else {
      SetText(this, IDC_USB_FPGA, L"N/A");
      m_xferSize = kSmallXferSize;
    }
    m_firstTickDone = 1;
    m_previousGood = m_test.good;
    m_speed = 0;
  } else {
    m_goodSnapshot = m_test.good;
    m_failSnapshot = m_test.bad;
    const uint64_t bytes = static_cast<uint64_t>(m_goodSnapshot - m_previousGood) * m_xferSize;
    // For example, a last stamp of 2147483000 and a wrapped `now` of -2147483000 still give 1296
    // ms.
    const int32_t interval = static_cast<int32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(m_lastTickClock));
    SetNumber(IDC_USB_ENDPOINT_SIZE, static_cast<int32_t>(m_endpointSize));
    SetNumber(IDC_USB_XFER_SIZE, static_cast<int32_t>(m_xferSize));
    SetNumber(IDC_USB_GOOD, static_cast<int32_t>(m_goodSnapshot));
    SetNumber(IDC_USB_FAIL, static_cast<int32_t>(m_failSnapshot));
    if (interval > 0) {
      // KB/s in integers, so that every build shows the same figure.
      m_speed = static_cast<int64_t>(bytes * 1000 / (static_cast<uint64_t>(interval) * 1024));
      wchar_t text[48];
      std::swprintf(text, 48, L"Xfer Speed: %d KB/s", static_cast<int32_t>(m_speed));
      SetText(this, IDC_USB_STATE, text);
      m_previousGood = m_goodSnapshot;
    } else if (interval < 0) {
      // The clock went back: a new baseline, no rate.
      m_previousGood = m_goodSnapshot;
    }
    // No time passed: no rate; the transfers count towards the next one.
  }
  // Stamped after every good poll, including the first, so each rate spans the time from the
  // previous good poll.
  m_lastTickClock = now;
}

// The base handler still gets every timer id, this page's included.
void USBSpeed::OnTimer(UINT_PTR nIDEvent) {
  if (nIDEvent == kTickTimer) Tick();
  CPropertyPage::OnTimer(nIDEvent);
}
