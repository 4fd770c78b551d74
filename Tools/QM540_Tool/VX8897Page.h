// The "VX8897" page: the frame-rate converter's colour.
// A member of the sheet that the delivered configuration does not add, so its
// window never exists; its controls and handlers come with its own work.
#pragma once

#include "platform/user/mfc/afxdlgs.h"

class CVX8897Page : public CPropertyPage {
  DECLARE_DYNAMIC(CVX8897Page)

 public:
  CVX8897Page();

 protected:
  DECLARE_MESSAGE_MAP()
};
