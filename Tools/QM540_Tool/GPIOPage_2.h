// The "GPIO" page: the bridge's GPIO lines.
// A member of the sheet that the delivered configuration does not add, so its
// window never exists; its controls and handlers come with its own work.
#pragma once

#include "platform/user/mfc/afxdlgs.h"

class GPIOPage_2 : public CPropertyPage {
  DECLARE_DYNAMIC(GPIOPage_2)

 public:
  GPIOPage_2();

 protected:
  DECLARE_MESSAGE_MAP()
};
