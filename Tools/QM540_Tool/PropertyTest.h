// The "PropertyTest" page: single board parameters.
// A member of the sheet that the delivered configuration does not add, so its
// window never exists; its controls and handlers come with its own work.
#pragma once

#include "platform/user/mfc/afxdlgs.h"

class PropertyTest : public CPropertyPage {
  DECLARE_DYNAMIC(PropertyTest)

 public:
  PropertyTest();

 protected:
  DECLARE_MESSAGE_MAP()
};
