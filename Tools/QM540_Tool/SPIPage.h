// The "SPI Access" page: the bridge's and the FPGA's SPI flash.
// A member of the sheet that the delivered configuration does not add, so its
// window never exists; its controls and handlers come with its own work.
#pragma once

#include "platform/user/mfc/afxdlgs.h"

class CSPIPage : public CPropertyPage {
  DECLARE_DYNAMIC(CSPIPage)

 public:
  CSPIPage();

 protected:
  DECLARE_MESSAGE_MAP()
};
