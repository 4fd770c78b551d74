#include "Tools/QM540_Tool/VX8897Page.h"

#include "Tools/QM540_Tool/resource.h"

IMPLEMENT_DYNAMIC(CVX8897Page, CPropertyPage)

BEGIN_MESSAGE_MAP(CVX8897Page, CPropertyPage)
END_MESSAGE_MAP()

CVX8897Page::CVX8897Page() : CPropertyPage(IDD_VX8897_PAGE) {}
