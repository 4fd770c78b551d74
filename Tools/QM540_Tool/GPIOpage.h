// The "GPIO Page" page: reads and sets one GPIO line of the USB bridge.
#pragma once

#include "Tools/QM540_Tool/hw_access_records.h"
#include "platform/user/mfc/afxdlgs.h"

class GPIOpage : public CPropertyPage {
  DECLARE_DYNAMIC(GPIOpage)

 public:
  GPIOpage();
  ~GPIOpage() override;

  afx_msg void OnGet();
  afx_msg void OnSet();

  // The record of the last request.
  Fx3GpioRequest m_gpio{};

 protected:
  BOOL OnInitDialog() override;
  DECLARE_MESSAGE_MAP()
};
