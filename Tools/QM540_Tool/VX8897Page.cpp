/*
 * Sets the frame-rate converter's brightness, contrast, saturation and hue registers through
 * g_pKsPropertySet, one slider for each register. OnInitDialog first releases the converter's
 * reset through the expander, then reads each register into its slider. Only sliders whose read
 * succeeded are enabled, and only those ever write. Writes come from the sliders' custom-draw
 * notifications: SliderDrawn compares the position with m_handled and writes only on a change, so
 * dragging a slider writes as it repaints. Every request's outcome goes through Succeeded or
 * Failed, which share m_failing so that a run of failures shows its boxes once.
 */
#include "Tools/QM540_Tool/VX8897Page.h"

#include "Tools/QM540_Tool/device_discovery.h"
#include "Tools/QM540_Tool/resource.h"

// Rows are indexed by Colour, and m_sliders, m_read, m_values and m_handled use the same index.
// Hue's maximum of 63 equals kHueBits, the six bits that SetHue writes.
const CVX8897Page::SliderSpec CVX8897Page::kSliders[kColours] = {
    {IDC_VX_BRIGHTNESS, IDC_VX_BRIGHTNESS_VALUE, 0x31, 255, 128, L"SetBrightness failed"},
    {IDC_VX_CONTRAST, IDC_VX_CONTRAST_VALUE, 0x32, 255, 128, L"SetContrast failed"},
    {IDC_VX_SATURATION, IDC_VX_SATURATION_VALUE, 0x33, 255, 128, L"SetSaturation failed"},
    {IDC_VX_HUE, IDC_VX_HUE_VALUE, 0x34, 63, 32, L"SetHue failed"},
};

IMPLEMENT_DYNAMIC(CVX8897Page, CPropertyPage)

BEGIN_MESSAGE_MAP(CVX8897Page, CPropertyPage)
  ON_NOTIFY(NM_CUSTOMDRAW, IDC_VX_BRIGHTNESS, &CVX8897Page::OnDrawBrightness)
  ON_NOTIFY(NM_CUSTOMDRAW, IDC_VX_CONTRAST, &CVX8897Page::OnDrawContrast)
  ON_NOTIFY(NM_CUSTOMDRAW, IDC_VX_SATURATION, &CVX8897Page::OnDrawSaturation)
  ON_NOTIFY(NM_CUSTOMDRAW, IDC_VX_HUE, &CVX8897Page::OnDrawHue)
  ON_BN_CLICKED(IDC_VX_DEFAULT, &CVX8897Page::OnDefault)
END_MESSAGE_MAP()

CVX8897Page::CVX8897Page() : CPropertyPage(IDD_VX8897_PAGE) {}

CVX8897Page::~CVX8897Page() = default;

void CVX8897Page::DoDataExchange(CDataExchange* pDX) {
  CPropertyPage::DoDataExchange(pDX);
  for (int i = 0; i < kColours; ++i) DDX_Control(pDX, static_cast<int>(kSliders[i].slider), m_sliders[i]);
}

HRESULT CVX8897Page::SetBrightness(uint8_t value) {
  return WriteChipRegister(g_pKsPropertySet.get(), 0, kConverterAddress, kSliders[kBrightness].reg, value);
}
HRESULT CVX8897Page::SetContrast(uint8_t value) {
  return WriteChipRegister(g_pKsPropertySet.get(), 0, kConverterAddress, kSliders[kContrast].reg, value);
}
HRESULT CVX8897Page::SetSaturation(uint8_t value) {
  return WriteChipRegister(g_pKsPropertySet.get(), 0, kConverterAddress, kSliders[kSaturation].reg, value);
}

HRESULT CVX8897Page::SetHue(uint8_t value, bool* readFailed) {
  *readFailed = false;
  uint8_t current = 0;
  HRESULT hr = ReadChipRegister(g_pKsPropertySet.get(), 0, kConverterAddress, kSliders[kHue].reg, &current);
  if (hr != S_OK) {
    *readFailed = true;
    return hr;
  }
  // Bits 7..6 are kept as read: a current value of 0xC5 and a value of 40 (0x28) give (0xC5 &
  // 0xC0) | 0x28 = 0xE8.
  uint8_t merged = static_cast<uint8_t>((current & ~kHueBits) | (value & kHueBits));
  return WriteChipRegister(g_pKsPropertySet.get(), 0, kConverterAddress, kSliders[kHue].reg, merged);
}

void CVX8897Page::Failed(std::initializer_list<LPCWSTR> texts) {
  // A dragged slider repaints many times, and without this guard each repaint of a failing write
  // would raise its boxes again.
  if (m_failing) return;
  m_failing = true;
  for (LPCWSTR text : texts) MessageBox(text, nullptr, MB_OK | MB_ICONERROR);
}

bool CVX8897Page::UpdateExpanderBit(uint8_t reg, bool set, LPCWSTR getFailed, LPCWSTR setFailed) {
  uint8_t value = 0;
  if (ReadChipRegister(g_pKsPropertySet.get(), 0, kExpanderAddress, reg, &value) != S_OK) {
    Failed({getFailed});
    return false;
  }
  Succeeded();
  uint8_t wanted = set ? static_cast<uint8_t>(value | kResetPin) : static_cast<uint8_t>(value & ~kResetPin);
  // For the output register with set true, 0xEF becomes 0xFF and is written, while 0xFF needs no
  // write.
  if (wanted == value) return true;
  if (WriteChipRegister(g_pKsPropertySet.get(), 0, kExpanderAddress, reg, wanted) != S_OK) {
    Failed({setFailed});
    return false;
  }
  Succeeded();
  return true;
}

void CVX8897Page::ReleaseConverterReset() {
  // Neither result is checked, so the output step runs even after the configuration step failed.
  UpdateExpanderBit(kExpanderConfigP0, false, L"Get PCA9539A confg_val fail", L"Set PCA9539A confg_val fail");
  UpdateExpanderBit(kExpanderOutputP0, true, L"Get PCA9539A output_val fail", L"Set PCA9539A output_val fail");
}

BOOL CVX8897Page::OnInitDialog() {
  CPropertyPage::OnInitDialog();
  for (int i = 0; i < kColours; ++i) {
    m_sliders[i].SetRange(0, kSliders[i].maximum);
    m_sliders[i].SetLineSize(1);
    m_sliders[i].SetPageSize(1);
  }
  // Without the bound interface nothing is read: every slider stays at 0, disabled, with an empty
  // box, and Default is disabled.
  bool bound = ServiceInterfaceBound(this, g_pKsPropertySet.get());
  if (bound) ReleaseConverterReset();
  for (int i = 0; i < kColours; ++i) {
    m_read[i] = false;
    m_values[i] = 0;
    if (bound) {
      uint8_t value = 0;
      if (ReadChipRegister(g_pKsPropertySet.get(), 0, kConverterAddress, kSliders[i].reg, &value) == S_OK) {
        Succeeded();
        m_read[i] = true;
        // Hue keeps only its six bits so that the position fits the 0..63 range set above.
        m_values[i] = i == kHue ? static_cast<uint8_t>(value & kHueBits) : value;
      } else {
        Failed({L"Get I2C fail"});
      }
    }
    m_sliders[i].SetPos(m_values[i]);
    // Seeding m_handled with the read value means the first paint at that position writes nothing
    // back.
    m_handled[i] = m_values[i];
    // A register that was not read is never written: its slider stays off, its box empty.
    m_sliders[i].EnableWindow(m_read[i]);
    CString text;
    if (m_read[i]) text.Format(L"%d", m_values[i]);
    if (CWnd* box = GetDlgItem(static_cast<int>(kSliders[i].valueBox))) box->SetWindowText(text);
  }
  if (CWnd* button = GetDlgItem(IDC_VX_DEFAULT)) button->EnableWindow(bound);
  return TRUE;
}

void CVX8897Page::SliderDrawn(Colour colour) {
  // A slider whose read failed, or a null global interface, writes nothing.
  if (!m_read[colour] || !g_pKsPropertySet) return;
  int position = m_sliders[colour].GetPos();
  // A repaint at the position already written writes nothing; after a failed write
  // the position is not recorded, so the next repaint tries again.
  if (position == m_handled[colour]) return;
  // The position lies within 0..maximum, which is at most 255, so the cast keeps it whole.
  auto value = static_cast<uint8_t>(position);
  HRESULT hr;
  if (colour == kHue) {
    bool readFailed = false;
    hr = SetHue(value, &readFailed);
    // The first box names the request that failed and the second names the colour.
    if (hr != S_OK) Failed({readFailed ? L"Get I2C fail" : L"Set I2C fail", kSliders[colour].setFailed});
  } else {
    hr = colour == kBrightness ? SetBrightness(value) : colour == kContrast ? SetContrast(value) : SetSaturation(value);
    if (hr != S_OK) Failed({L"Set I2C fail", kSliders[colour].setFailed});
  }
  if (hr != S_OK) return;
  Succeeded();
  m_handled[colour] = position;
  CString text;
  text.Format(L"%d", position);
  if (CWnd* box = GetDlgItem(static_cast<int>(kSliders[colour].valueBox))) box->SetWindowText(text);
}

// CDRF_DODEFAULT leaves the drawing to the control; the notification serves only as the trigger
// for a write.
void CVX8897Page::OnDrawBrightness(NMHDR*, LRESULT* result) {
  SliderDrawn(kBrightness);
  *result = CDRF_DODEFAULT;
}
void CVX8897Page::OnDrawContrast(NMHDR*, LRESULT* result) {
  SliderDrawn(kContrast);
  *result = CDRF_DODEFAULT;
}
void CVX8897Page::OnDrawSaturation(NMHDR*, LRESULT* result) {
  SliderDrawn(kSaturation);
  *result = CDRF_DODEFAULT;
}
void CVX8897Page::OnDrawHue(NMHDR*, LRESULT* result) {
  SliderDrawn(kHue);
  *result = CDRF_DODEFAULT;
}

void CVX8897Page::OnDefault() {
  for (int i = 0; i < kColours; ++i) {
    if (!m_read[i]) continue;
    // The direct SliderDrawn call writes at once, so the repaint that follows finds the position
    // already in m_handled and writes nothing.
    m_sliders[i].SetPos(kSliders[i].defaultValue);
    SliderDrawn(static_cast<Colour>(i));  // the redraw the new position causes
  }
}
