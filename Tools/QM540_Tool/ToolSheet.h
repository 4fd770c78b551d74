// The program's only window: a property sheet holding every page as a member, of
// which it shows only "Video Status".
#pragma once

#include "Tools/QM540_Tool/FX3Page.h"
#include "Tools/QM540_Tool/GPIOPage_2.h"
#include "Tools/QM540_Tool/GPIOpage.h"
#include "Tools/QM540_Tool/HardWareTestPage.h"
#include "Tools/QM540_Tool/I2Cpage.h"
#include "Tools/QM540_Tool/LFE3_LED.h"
#include "Tools/QM540_Tool/PropertyTest.h"
#include "Tools/QM540_Tool/SPIPage.h"
#include "Tools/QM540_Tool/USBSpeed.h"
#include "Tools/QM540_Tool/VX8897Page.h"
#include "Tools/QM540_Tool/VidoeInfoTool.h"

class CToolSheet : public CPropertySheet {
  DECLARE_DYNAMIC(CToolSheet)

 public:
  // The title as caption, no parent, page 0 selected; the pages in member order.
  explicit CToolSheet(LPCWSTR title);
  ~CToolSheet() override;

  // "Video Status" alone, or (the service build) it and the ten service pages in
  // member order, whose interfaces are bound when the sheet starts.
  void AddPages(bool service);

  // Constructed in this order, destroyed in the reverse one.
  CI2Cpage m_I2Cpage;
  GPIOpage m_GPIOpage;
  LFE3_LED m_LFE3_LED;
  CSPIPage m_SPIPage;
  USBSpeed m_USBSpeed;
  GPIOPage_2 m_GPIOPage_2;
  PropertyTest m_PropertyTest;
  HardWareTestPage m_HardWareTestPage;
  CVX8897Page m_VX8897Page;
  CFX3Page m_FX3Page;
  CVidoeInfoTool m_VidoeInfoTool;

 protected:
  bool m_service = false;
  // The base's, then the sheet's own buttons hidden: the user ends it with the close box.
  BOOL OnInitDialog() override;
  DECLARE_MESSAGE_MAP()
};
