#include "Tools/QM540_Tool/LFE3_LED.h"

#include <cstring>
#include <optional>

#include "Tools/QM540_Tool/device_discovery.h"
#include "Tools/QM540_Tool/resource.h"
#include "Tools/QM540_Tool/typed_value.h"

IMPLEMENT_DYNAMIC(LFE3_LED, CPropertyPage)

BEGIN_MESSAGE_MAP(LFE3_LED, CPropertyPage)
  ON_CBN_SELCHANGE(IDC_LED_MODE, &LFE3_LED::OnModeChange)
  ON_BN_CLICKED(IDC_LED_SET, &LFE3_LED::OnSetRegisters)
END_MESSAGE_MAP()

LFE3_LED::LFE3_LED() : CPropertyPage(IDD_LFE3_LED) {}

LFE3_LED::~LFE3_LED() = default;

void LFE3_LED::DoDataExchange(CDataExchange* pDX) {
  CPropertyPage::DoDataExchange(pDX);
  DDX_Control(pDX, IDC_LED_MODE, m_modeCombo);
}

BOOL LFE3_LED::OnInitDialog() {
  CPropertyPage::OnInitDialog();
  CString text;
  for (int mode : {0, 1}) {
    text.Format(L"%x", mode);
    m_modeCombo.AddString(text);
  }
  for (int mode = 16; mode <= 63; ++mode) {
    text.Format(L"%x", mode);
    m_modeCombo.AddString(text);
  }
  return TRUE;
}

void LFE3_LED::OnModeChange() {
  int selected = m_modeCombo.GetCurSel();
  if (selected < 0) return;  // nothing chosen: nothing to send
  if (!ServiceInterfaceBound(this, g_pKsPropertySet.get())) return;
  CString text;
  if (m_modeCombo.GetLBText(selected, text) == CB_ERR) return;
  // The list's own items: "0" to "3f".
  m_ledMode = static_cast<uint8_t>(TypedValue(text, 16, 0, 0xFF).value_or(0));
  uint8_t record = m_ledMode;
  // The driver's result is not shown: modes it does not act on change nothing.
  g_pKsPropertySet->Set(PROPSETID_HwAccess, HWACCESS_LED_MODE, &record, sizeof(record), &record, sizeof(record));
}

void LFE3_LED::OnSetRegisters() {
  if (!ServiceInterfaceBound(this, g_pKsPropertySet.get())) return;
  // Every filled edit is read before any is written: one that holds no byte writes
  // nothing, said in a message.
  constexpr int kRegisters = IDC_LED_REG_LAST - IDC_LED_REG_FIRST + 1;
  std::optional<uint8_t> values[kRegisters];
  for (int i = 0; i < kRegisters; ++i) {
    CWnd* edit = GetDlgItem(IDC_LED_REG_FIRST + i);
    if (!edit) continue;
    CString text;
    edit->GetWindowText(text);
    if (text.IsEmpty()) continue;
    CString label, problem;
    label.Format(L"Register 0x%02x", kFirstLedRegister + i);
    values[i] = TypedHexByte(text, label, &problem);
    if (!values[i]) {
      MessageBox(problem, nullptr, MB_OK | MB_ICONWARNING);
      return;
    }
  }
  // In register order, so that 0x86, the slot's commit register, goes last.
  for (int i = 0; i < kRegisters; ++i) {
    if (!values[i]) continue;
    std::memset(&m_request, 0, sizeof(m_request));
    m_request.bus = 0;
    m_request.address = kFpgaAddress;
    m_request.writeCount = 2;
    m_request.writeBytes[0] = static_cast<uint8_t>(kFirstLedRegister + i);
    m_request.writeBytes[1] = *values[i];
    g_pKsPropertySet->Set(PROPSETID_HwAccess, HWACCESS_I2C, &m_request, sizeof(m_request), &m_request,
                          sizeof(m_request));
  }
}

IMPLEMENT_DYNAMIC(WorkIdleSwitch, CPropertyPage)

BEGIN_MESSAGE_MAP(WorkIdleSwitch, CPropertyPage)
  ON_BN_CLICKED(IDC_WORK, &WorkIdleSwitch::OnWork)
  ON_BN_CLICKED(IDC_IDLE, &WorkIdleSwitch::OnIdle)
END_MESSAGE_MAP()

WorkIdleSwitch::WorkIdleSwitch() : CPropertyPage(IDD_WORK_IDLE_SWITCH) {}

WorkIdleSwitch::~WorkIdleSwitch() = default;

void WorkIdleSwitch::OnWork() { Write(0x02); }
void WorkIdleSwitch::OnIdle() { Write(0x00); }

void WorkIdleSwitch::Write(uint8_t value) {
  if (!ServiceInterfaceBound(this, g_pKsPropertySet.get())) return;
  // The whole register: bits other than the work bit become 0.
  if (WriteChipRegister(g_pKsPropertySet.get(), 0, LFE3_LED::kFpgaAddress, kSystemControl, value) != S_OK) {
    MessageBox(L"property get/set fail", nullptr, MB_OK | MB_ICONERROR);
  }
}
