// The "VX8897" page: brightness, contrast, saturation and hue of the frame-rate
// converter, one slider per register. The page takes the converter out of reset
// (expander pin P0.4 high) before it reads the registers.
#pragma once

#include <initializer_list>

#include "Tools/QM540_Tool/hw_access_records.h"
#include "platform/user/mfc/afxdlgs.h"

class CVX8897Page : public CPropertyPage {
  DECLARE_DYNAMIC(CVX8897Page)

 public:
  static constexpr uint8_t kConverterAddress = 0x30;
  static constexpr uint8_t kExpanderAddress = 0xE8;
  static constexpr uint8_t kExpanderConfigP0 = 6;
  static constexpr uint8_t kExpanderOutputP0 = 2;
  static constexpr uint8_t kResetPin = 0x10;  // P0.4
  static constexpr uint8_t kHueBits = 0x3F;

  enum Colour { kBrightness, kContrast, kSaturation, kHue, kColours };
  struct SliderSpec {
    UINT slider, valueBox;
    uint8_t reg;
    int maximum, defaultValue;
    LPCWSTR setFailed;  // the second box of a failed write
  };
  static const SliderSpec kSliders[kColours];

  CVX8897Page();
  ~CVX8897Page() override;

  // One register := the value (a two-byte set); the request's result.
  HRESULT SetBrightness(uint8_t value);
  HRESULT SetContrast(uint8_t value);
  HRESULT SetSaturation(uint8_t value);
  // Register 0x34 read, then written with bits 5..0 := `value` and bits 7..6 as read.
  // A failed read writes nothing. *readFailed tells which request failed.
  HRESULT SetHue(uint8_t value, bool* readFailed);

  afx_msg void OnDrawBrightness(NMHDR* header, LRESULT* result);
  afx_msg void OnDrawContrast(NMHDR* header, LRESULT* result);
  afx_msg void OnDrawSaturation(NMHDR* header, LRESULT* result);
  afx_msg void OnDrawHue(NMHDR* header, LRESULT* result);
  // "Default": the default positions, each written as its slider redraws.
  afx_msg void OnDefault();

  CSliderCtrl m_sliders[kColours];
  uint8_t m_values[kColours] = {};  // as read when the page opened
  bool m_read[kColours] = {};       // the read succeeded: only such a slider writes

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
  BOOL OnInitDialog() override;
  DECLARE_MESSAGE_MAP()

 private:
  // A slider drawn: its register written when its position is not the one last written.
  void SliderDrawn(Colour colour);
  // P0.4 made an output and driven high (read, then written only when it differs).
  void ReleaseConverterReset();
  bool UpdateExpanderBit(uint8_t reg, bool set, LPCWSTR getFailed, LPCWSTR setFailed);
  // A request's outcome: a failure is shown once until a request succeeds again.
  void Succeeded() { m_failing = false; }
  void Failed(std::initializer_list<LPCWSTR> texts);

  int m_handled[kColours] = {};  // the position last written successfully (or read at start)
  bool m_failing = false;
};
