// The "I2C Access" page: chip registers over I2C, dumps and scripts.
// A member of the sheet that the delivered configuration does not add, so its
// window never exists; its controls and handlers come with its own work.
#pragma once

#include "platform/user/mfc/afxdlgs.h"

class CI2Cpage : public CPropertyPage {
  DECLARE_DYNAMIC(CI2Cpage)

 public:
  CI2Cpage();

 protected:
  DECLARE_MESSAGE_MAP()
};
