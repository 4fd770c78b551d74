// The "LFE3_LED" page: one of the driver's LED modes, or the FPGA's seven LED slot
// registers written directly.
#pragma once

#include "Tools/QM540_Tool/hw_access_records.h"
#include "platform/user/mfc/afxdlgs.h"

class LFE3_LED : public CPropertyPage {
  DECLARE_DYNAMIC(LFE3_LED)

 public:
  // The FPGA on bus 0 and its first LED slot register (the edits hold 0x80 to 0x86).
  static constexpr uint8_t kFpgaAddress = 0x20;
  static constexpr uint8_t kFirstLedRegister = 0x80;

  LFE3_LED();
  ~LFE3_LED() override;

  // A mode picked in the list: its text read as hexadecimal, sent as the LED mode.
  afx_msg void OnModeChange();
  // "Set": each filled edit's register written, in register order.
  afx_msg void OnSetRegisters();

  CComboBox m_modeCombo;
  uint8_t m_ledMode = 0;
  ToolI2cRequest m_request{};

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
  BOOL OnInitDialog() override;
  DECLARE_MESSAGE_MAP()
};

// The "FPGA work mode switch" page: writes the FPGA's system control register to
// work (0x02) or idle (0x00). Nothing in the delivered sheet builds it.
class WorkIdleSwitch : public CPropertyPage {
  DECLARE_DYNAMIC(WorkIdleSwitch)

 public:
  static constexpr uint8_t kSystemControl = 0x05;

  WorkIdleSwitch();
  ~WorkIdleSwitch() override;

  afx_msg void OnWork();
  afx_msg void OnIdle();

 protected:
  DECLARE_MESSAGE_MAP()

 private:
  void Write(uint8_t value);
};
