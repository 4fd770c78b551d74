#include "Tools/QM540_Tool/FX3Page.h"

#include "Tools/QM540_Tool/resource.h"

IMPLEMENT_DYNAMIC(CFX3Page, CPropertyPage)

BEGIN_MESSAGE_MAP(CFX3Page, CPropertyPage)
END_MESSAGE_MAP()

CFX3Page::CFX3Page() : CPropertyPage(IDD_FX3_PAGE) {}
