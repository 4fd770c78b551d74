// The "GPIO" page: sets one GPIO line of the USB bridge as an output, and the
// direction and level of one pin of the PCA9539A GPIO expander over I2C.
#pragma once

#include <cstdint>

#include "Tools/QM540_Tool/hw_access_records.h"
#include "platform/user/mfc/afxdlgs.h"

class GPIOPage_2 : public CPropertyPage {
  DECLARE_DYNAMIC(GPIOPage_2)

 public:
  // The expander on bus 0 and its registers for port 0 (port 1 is one more).
  static constexpr uint8_t kExpanderAddress = 0xE8;
  static constexpr uint8_t kOutputRegister = 2;
  static constexpr uint8_t kConfigRegister = 6;

  GPIOPage_2();
  ~GPIOPage_2() override;

  afx_msg void OnSetFx3Gpio();
  afx_msg void OnSetExpanderPin();

  // Sets bit `pin` (0..7) of the port's (0 or 1) configuration or output register to
  // `bit` by reading the register and writing it back changed; S_OK also when the
  // bit already had that value (nothing is written then). Each reports its own
  // failures.
  HRESULT ReadModifyWritePca9539Config(int port, int pin, int bit);
  HRESULT ReadModifyWritePca9539Output(int port, int pin, int bit);

  // The record of the last bridge GPIO request.
  Fx3GpioRequest m_gpio{};

 protected:
  BOOL OnInitDialog() override;
  DECLARE_MESSAGE_MAP()

 private:
  HRESULT ReadModifyWrite(uint8_t reg, int pin, int bit, LPCWSTR readFailed, LPCWSTR writeFailed);
};
