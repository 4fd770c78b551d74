// The "LFE3_LED" page: LED and FPGA modes.
// A member of the sheet that the delivered configuration does not add, so its
// window never exists; its controls and handlers come with its own work.
#pragma once

#include "platform/user/mfc/afxdlgs.h"

class LFE3_LED : public CPropertyPage {
  DECLARE_DYNAMIC(LFE3_LED)

 public:
  LFE3_LED();

 protected:
  DECLARE_MESSAGE_MAP()
};
