// The "FX3" page: the bridge's reset.
// A member of the sheet that the delivered configuration does not add, so its
// window never exists; its controls and handlers come with its own work.
#pragma once

#include "platform/user/mfc/afxdlgs.h"

class CFX3Page : public CPropertyPage {
  DECLARE_DYNAMIC(CFX3Page)

 public:
  CFX3Page();

 protected:
  DECLARE_MESSAGE_MAP()
};
