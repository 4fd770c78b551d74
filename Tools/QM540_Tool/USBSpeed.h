// The "USB Speed" page: the USB throughput test.
// A member of the sheet that the delivered configuration does not add, so its
// window never exists; its controls and handlers come with its own work.
#pragma once

#include "platform/user/mfc/afxdlgs.h"

class USBSpeed : public CPropertyPage {
  DECLARE_DYNAMIC(USBSpeed)

 public:
  USBSpeed();

 protected:
  DECLARE_MESSAGE_MAP()
};
