// The "GPIO Page" page: the expander's GPIO lines.
// A member of the sheet that the delivered configuration does not add, so its
// window never exists; its controls and handlers come with its own work.
#pragma once

#include "platform/user/mfc/afxdlgs.h"

class GPIOpage : public CPropertyPage {
  DECLARE_DYNAMIC(GPIOpage)

 public:
  GPIOpage();

 protected:
  DECLARE_MESSAGE_MAP()
};
