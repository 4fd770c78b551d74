// The "FX3" page: resets the USB bridge's GPIF II interface.
#pragma once

#include "platform/user/mfc/afxdlgs.h"

class CFX3Page : public CPropertyPage {
  DECLARE_DYNAMIC(CFX3Page)

 public:
  CFX3Page();
  ~CFX3Page() override;

  afx_msg void OnReset();

 protected:
  DECLARE_MESSAGE_MAP()
};
