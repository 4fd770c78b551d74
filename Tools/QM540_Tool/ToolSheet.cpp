#include "Tools/QM540_Tool/ToolSheet.h"

#include <initializer_list>

#include "Tools/QM540_Tool/device_discovery.h"
#include "Tools/QM540_Tool/resource.h"

IMPLEMENT_DYNAMIC(CToolSheet, CPropertySheet)

BEGIN_MESSAGE_MAP(CToolSheet, CPropertySheet)
END_MESSAGE_MAP()

CToolSheet::CToolSheet(LPCWSTR title) : CPropertySheet(title, nullptr, 0) {}

CToolSheet::~CToolSheet() = default;

void CToolSheet::AddPages(bool service) {
  AddPage(&m_VidoeInfoTool);
  if (!service) return;
  for (CPropertyPage* page : std::initializer_list<CPropertyPage*>{
           &m_I2Cpage, &m_GPIOpage, &m_LFE3_LED, &m_SPIPage, &m_USBSpeed, &m_GPIOPage_2, &m_PropertyTest,
           &m_HardWareTestPage, &m_VX8897Page, &m_FX3Page}) {
    AddPage(page);
  }
  m_service = true;
}

BOOL CToolSheet::OnInitDialog() {
  // The service pages send through the global interfaces: bound before any page
  // window exists. Without a device they stay null and the pages say so.
  if (m_service) BindCaptureDeviceByName();
  BOOL result = CPropertySheet::OnInitDialog();
  // The application icon is the window's.
  if (m_hWnd) m_hWnd->image = IDI_APPLICATION_ICON;
  for (int id : {ID_APPLY_NOW, IDOK, IDCANCEL, IDHELP}) {
    if (CWnd* button = GetDlgItem(id)) button->ShowWindow(SW_HIDE);
  }
  return result;
}
