#include "Tools/QM540_Tool/GPIOpage.h"

#include <cwchar>

#include "Tools/QM540_Tool/device_discovery.h"
#include "Tools/QM540_Tool/resource.h"

IMPLEMENT_DYNAMIC(GPIOpage, CPropertyPage)

BEGIN_MESSAGE_MAP(GPIOpage, CPropertyPage)
  ON_BN_CLICKED(IDC_GPIO_GET, &GPIOpage::OnGet)
  ON_BN_CLICKED(IDC_GPIO_SET, &GPIOpage::OnSet)
END_MESSAGE_MAP()

namespace {

constexpr int kGpioCount = 64;
// The driver answers a GPIO get with STATUS_NOT_SUPPORTED: the bridge cannot read its
// lines back.
constexpr LPCWSTR kGetNotSupported = L"Get Fx3 GPIO is not supported: the bridge cannot read its GPIO lines";
constexpr LPCWSTR kGetFailed = L"Get Fx3 GPIO Fail";

CComboBox* Combo(CWnd* page, UINT id) { return static_cast<CComboBox*>(page->GetDlgItem(id)); }

int Selected(CWnd* page, UINT id) {
  CComboBox* combo = Combo(page, id);
  return combo ? combo->GetCurSel() : -1;
}

// Selects item `item` of a two-item list, or nothing for a byte the list has no item for.
void SelectByte(CWnd* page, UINT id, uint8_t item) {
  CComboBox* combo = Combo(page, id);
  if (!combo) return;
  combo->SetCurSel(item < combo->GetCount() ? item : -1);
}

}  // namespace

GPIOpage::GPIOpage() : CPropertyPage(IDD_GPIO_PAGE) {}

GPIOpage::~GPIOpage() = default;

BOOL GPIOpage::OnInitDialog() {
  CPropertyPage::OnInitDialog();
  if (CComboBox* number = Combo(this, IDC_GPIO_NUMBER)) {
    for (int i = 0; i < kGpioCount; ++i) {
      wchar_t text[8];
      std::swprintf(text, 8, L"%d", i);
      number->AddString(text);
    }
  }
  if (CComboBox* direction = Combo(this, IDC_GPIO_DIRECTION)) {
    direction->AddString(L"Input");
    direction->AddString(L"Output");
  }
  if (CComboBox* value = Combo(this, IDC_GPIO_VALUE)) {
    value->AddString(L"Low");
    value->AddString(L"High");
  }
  return TRUE;
}

void GPIOpage::OnGet() {
  const int number = Selected(this, IDC_GPIO_NUMBER);
  // Nothing chosen, nothing asked.
  if (number < 0) {
    MessageBox(L"Select a GPIO number", nullptr, MB_OK);
    return;
  }
  if (!g_pKsPropertySet) {
    MessageBox(L"no device bound", nullptr, MB_OK);
    return;
  }
  m_gpio = {static_cast<uint8_t>(number), 0, 0};
  HRESULT hr = g_pKsPropertySet->Get(PROPSETID_HwAccess, HWACCESS_FX3_GPIO, &m_gpio, sizeof(m_gpio), &m_gpio,
                                     sizeof(m_gpio), nullptr);
  if (hr != S_OK) {
    // No answer: the lists show no value rather than a stale one, and the operator
    // learns why they went empty.
    SelectByte(this, IDC_GPIO_VALUE, 0xFF);
    SelectByte(this, IDC_GPIO_DIRECTION, 0xFF);
    MessageBox(hr == HRESULT_FROM_NT(STATUS_NOT_SUPPORTED) ? kGetNotSupported : kGetFailed, nullptr,
               MB_OK | MB_ICONWARNING);
    return;
  }
  SelectByte(this, IDC_GPIO_VALUE, m_gpio.value);
  SelectByte(this, IDC_GPIO_DIRECTION, m_gpio.direction);
}

void GPIOpage::OnSet() {
  const int number = Selected(this, IDC_GPIO_NUMBER);
  const int direction = Selected(this, IDC_GPIO_DIRECTION);
  const int value = Selected(this, IDC_GPIO_VALUE);
  // A list without a selection would send 0xFF: nothing is sent.
  if (number < 0 || direction < 0 || value < 0) {
    MessageBox(L"Select a GPIO number, direction and value", nullptr, MB_OK);
    return;
  }
  if (!g_pKsPropertySet) {
    MessageBox(L"no device bound", nullptr, MB_OK);
    return;
  }
  m_gpio = {static_cast<uint8_t>(number), static_cast<uint8_t>(direction), static_cast<uint8_t>(value)};
  // The result is not reported.
  g_pKsPropertySet->Set(PROPSETID_HwAccess, HWACCESS_FX3_GPIO, &m_gpio, sizeof(m_gpio), &m_gpio, sizeof(m_gpio));
}
