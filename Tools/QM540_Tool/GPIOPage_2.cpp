#include "Tools/QM540_Tool/GPIOPage_2.h"

#include "Tools/QM540_Tool/resource.h"

IMPLEMENT_DYNAMIC(GPIOPage_2, CPropertyPage)

BEGIN_MESSAGE_MAP(GPIOPage_2, CPropertyPage)
END_MESSAGE_MAP()

GPIOPage_2::GPIOPage_2() : CPropertyPage(IDD_GPIO_PAGE_2) {}
