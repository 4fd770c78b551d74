/*
 * Fills the page's lists when the dialog opens and turns two button clicks into hardware requests
 * through g_pKsPropertySet. The bridge GPIO button sends the chosen line number, a fixed direction
 * byte of 1 and the chosen level, using m_gpio as both the input and the output record. The
 * expander button splits its list index into a port and a pin. It first sets the pin's direction
 * bit in the configuration register, and only if that succeeds sets its level bit in the output
 * register. Both steps go through ReadModifyWrite, which reads the register over I2C and writes it
 * back only when the bit differs.
 */
#include "Tools/QM540_Tool/GPIOPage_2.h"

#include <cwchar>

#include "Tools/QM540_Tool/device_discovery.h"
#include "Tools/QM540_Tool/resource.h"

IMPLEMENT_DYNAMIC(GPIOPage_2, CPropertyPage)

BEGIN_MESSAGE_MAP(GPIOPage_2, CPropertyPage)
  ON_BN_CLICKED(IDC_GPIO2_FX3_SET, &GPIOPage_2::OnSetFx3Gpio)
  ON_BN_CLICKED(IDC_GPIO2_PIN_SET, &GPIOPage_2::OnSetExpanderPin)
END_MESSAGE_MAP()

namespace {

// Items 0 to 63 of the bridge GPIO number list; the selected index is sent as the line number.
constexpr int kGpioCount = 64;
constexpr int kPinsPerPort = 8;
// Index of "Output" in the bridge direction list, which OnInitDialog preselects and then disables.
constexpr int kDirectionOutputItem = 1;

CComboBox* Combo(CWnd* page, UINT id) { return static_cast<CComboBox*>(page->GetDlgItem(id)); }

// Returns -1 both when the control is missing and when nothing is selected, so callers treat the
// two cases alike.
int Selected(CWnd* page, UINT id) {
  CComboBox* combo = Combo(page, id);
  return combo ? combo->GetCurSel() : -1;
}

// Item i shows the format filled with i, so an item's position equals its number; a 16-character
// buffer holds the longest text, "Port1,7".
void AddNumbered(CComboBox* combo, LPCWSTR format, int count) {
  for (int i = 0; i < count; ++i) {
    wchar_t text[16];
    std::swprintf(text, 16, format, i);
    combo->AddString(text);
  }
}

}  // namespace

GPIOPage_2::GPIOPage_2() : CPropertyPage(IDD_GPIO_PAGE_2) {}

GPIOPage_2::~GPIOPage_2() = default;

BOOL GPIOPage_2::OnInitDialog() {
  CPropertyPage::OnInitDialog();
  // Adds items 0 to 63 in order, so GetCurSel returns the line number itself.
  if (CComboBox* number = Combo(this, IDC_GPIO2_FX3_NUMBER)) AddNumbered(number, L"%d", kGpioCount);
  if (CComboBox* direction = Combo(this, IDC_GPIO2_FX3_DIRECTION)) {
    direction->AddString(L"Input");
    direction->AddString(L"Output");
    direction->SetCurSel(kDirectionOutputItem);
    // Disabled because OnSetFx3Gpio never reads this list and always sends direction 1.
    direction->EnableWindow(FALSE);
  }
  if (CComboBox* value = Combo(this, IDC_GPIO2_FX3_VALUE)) {
    value->AddString(L"Low");
    value->AddString(L"High");
  }
  if (CComboBox* pin = Combo(this, IDC_GPIO2_PIN)) {
    // Sixteen items: Port0,0 to Port0,7, then Port1,0 to Port1,7. OnSetExpanderPin relies on this
    // order to get the port from index / 8 and the pin from index % 8.
    AddNumbered(pin, L"Port0,%d", kPinsPerPort);
    AddNumbered(pin, L"Port1,%d", kPinsPerPort);
  }
  if (CComboBox* direction = Combo(this, IDC_GPIO2_PIN_DIRECTION)) {
    // The index is passed unchanged as the configuration bit, so "Output" writes 0 and "Input"
    // writes 1.
    direction->AddString(L"Output");
    direction->AddString(L"Input");
  }
  if (CComboBox* value = Combo(this, IDC_GPIO2_PIN_VALUE)) {
    value->AddString(L"Low");
    value->AddString(L"High");
  }
  return TRUE;
}

void GPIOPage_2::OnSetFx3Gpio() {
  const int number = Selected(this, IDC_GPIO2_FX3_NUMBER);
  const int value = Selected(this, IDC_GPIO2_FX3_VALUE);
  // A list without a selection would send 0xFF: nothing is sent.
  if (number < 0 || value < 0) {
    MessageBox(L"Select a GPIO number and value", nullptr, MB_OK);
    return;
  }
  if (!g_pKsPropertySet) {
    MessageBox(L"no device bound", nullptr, MB_OK);
    return;
  }
  // Fields are the line number, direction 1 and the level index (0 Low, 1 High).
  m_gpio = {static_cast<uint8_t>(number), 1, static_cast<uint8_t>(value)};
  HRESULT hr = g_pKsPropertySet->Set(PROPSETID_HwAccess, HWACCESS_FX3_GPIO, &m_gpio, sizeof(m_gpio), &m_gpio,
                                     sizeof(m_gpio));
  // Any result other than exactly S_OK is reported as a failure.
  if (hr != S_OK) MessageBox(L"Set Fx3 GPIO Fail", nullptr, MB_OK);
}

void GPIOPage_2::OnSetExpanderPin() {
  const int item = Selected(this, IDC_GPIO2_PIN);
  const int direction = Selected(this, IDC_GPIO2_PIN_DIRECTION);
  const int value = Selected(this, IDC_GPIO2_PIN_VALUE);
  // Without a selection there is no port and pin to derive: nothing is sent.
  if (item < 0 || direction < 0 || value < 0) {
    MessageBox(L"Select a pin, direction and value", nullptr, MB_OK);
    return;
  }
  if (!g_pKsPropertySet) {
    MessageBox(L"no device bound", nullptr, MB_OK);
    return;
  }
  // For example, item 11 ("Port1,3") gives port 1 and pin 3.
  const int port = item / kPinsPerPort;
  const int pin = item % kPinsPerPort;
  // The direction is set before the level, and the level step runs only when the direction step
  // returned S_OK. On failure, these two boxes follow any box the config step already showed.
  if (ReadModifyWritePca9539Config(port, pin, direction) != S_OK) {
    MessageBox(L"Set PCA9539A GPIO VALUE Fail", nullptr, MB_OK);
    MessageBox(L"Set PCA9539A GPIO Fail", nullptr, MB_OK);
    return;
  }
  // The level step reports its own failures.
  ReadModifyWritePca9539Output(port, pin, value);
}

HRESULT GPIOPage_2::ReadModifyWritePca9539Config(int port, int pin, int bit) {
  // The range check keeps the register index within the two ports; for example, port 1 gives
  // configuration register 6 + 1 = 7.
  if (port < 0 || port > 1 || pin < 0 || pin >= kPinsPerPort || bit < 0 || bit > 1) {
    MessageBox(L"Wrong Pin", nullptr, MB_OK);
    return E_FAIL;
  }
  return ReadModifyWrite(static_cast<uint8_t>(kConfigRegister + port), pin, bit, L"Get PCA9539A confg_val fail",
                         L"Set PCA9539A confg_val fail");
}

HRESULT GPIOPage_2::ReadModifyWritePca9539Output(int port, int pin, int bit) {
  if (port < 0 || port > 1 || pin < 0 || pin >= kPinsPerPort || bit < 0 || bit > 1) {
    MessageBox(L"Wrong Pin", nullptr, MB_OK);
    return E_FAIL;
  }
  return ReadModifyWrite(static_cast<uint8_t>(kOutputRegister + port), pin, bit, L"Get PCA9539A output_val fail",
                         L"Set PCA9539A output_val fail");
}

// Sends a combined I2C Get to the expander on bus 0: a one-byte write of the register index, then
// a one-byte read. Only when the wanted bit differs does it send a Set carrying two bytes, the
// register and its changed value.
HRESULT GPIOPage_2::ReadModifyWrite(uint8_t reg, int pin, int bit, LPCWSTR readFailed, LPCWSTR writeFailed) {
  if (!g_pKsPropertySet) {
    MessageBox(L"no device bound", nullptr, MB_OK);
    return E_POINTER;
  }
  // Value-initialised, so every byte not set below goes out as 0.
  ToolI2cRequest request{};
  request.bus = 0;
  request.address = kExpanderAddress;
  request.writeCount = 1;
  request.writeBytes[0] = reg;
  request.readCount = 1;
  HRESULT hr = g_pKsPropertySet->Get(PROPSETID_HwAccess, HWACCESS_I2C, &request, sizeof(request), &request,
                                     sizeof(request), nullptr);
  if (hr != S_OK) {
    // Nothing read, nothing written back.
    MessageBox(readFailed, nullptr, MB_OK);
    return hr;
  }
  const uint8_t read = request.readBytes[0];
  // For example, pin 3 gives mask 0x08; a read of 0x01 with bit 1 becomes 0x09, and with bit 0
  // stays 0x01 and is not written.
  const uint8_t mask = static_cast<uint8_t>(1u << pin);
  if (((read & mask) != 0) == (bit != 0)) return S_OK;
  const uint8_t changed = static_cast<uint8_t>(bit ? read | mask : read & ~mask);
  // Cleared again so nothing from the Get's answer carries into the write; readCount 0 makes the
  // request write-only.
  request = {};
  request.bus = 0;
  request.address = kExpanderAddress;
  request.writeCount = 2;
  request.writeBytes[0] = reg;
  request.writeBytes[1] = changed;
  request.readCount = 0;
  hr = g_pKsPropertySet->Set(PROPSETID_HwAccess, HWACCESS_I2C, &request, sizeof(request), &request, sizeof(request));
  if (hr != S_OK) {
    MessageBox(writeFailed, nullptr, MB_OK);
    return hr;
  }
  return S_OK;
}
