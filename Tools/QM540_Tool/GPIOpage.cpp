#include "Tools/QM540_Tool/GPIOpage.h"

#include "Tools/QM540_Tool/resource.h"

IMPLEMENT_DYNAMIC(GPIOpage, CPropertyPage)

BEGIN_MESSAGE_MAP(GPIOpage, CPropertyPage)
END_MESSAGE_MAP()

GPIOpage::GPIOpage() : CPropertyPage(IDD_GPIO_PAGE) {}
