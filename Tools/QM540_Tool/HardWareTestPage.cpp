#include "Tools/QM540_Tool/HardWareTestPage.h"

#include "Tools/QM540_Tool/resource.h"

IMPLEMENT_DYNAMIC(HardWareTestPage, CPropertyPage)

BEGIN_MESSAGE_MAP(HardWareTestPage, CPropertyPage)
END_MESSAGE_MAP()

HardWareTestPage::HardWareTestPage() : CPropertyPage(IDD_HARDWARE_TEST) {}
