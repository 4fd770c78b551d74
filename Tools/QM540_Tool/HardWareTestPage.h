// The "Hardware Test" page: the endurance loops.
// A member of the sheet that the delivered configuration does not add, so its
// window never exists; its controls and handlers come with its own work.
#pragma once

#include "platform/user/mfc/afxdlgs.h"

class HardWareTestPage : public CPropertyPage {
  DECLARE_DYNAMIC(HardWareTestPage)

 public:
  HardWareTestPage();

 protected:
  DECLARE_MESSAGE_MAP()
};
