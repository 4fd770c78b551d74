#include "Tools/QM540_Tool/I2Cpage.h"

#include "Tools/QM540_Tool/resource.h"

IMPLEMENT_DYNAMIC(CI2Cpage, CPropertyPage)

BEGIN_MESSAGE_MAP(CI2Cpage, CPropertyPage)
END_MESSAGE_MAP()

CI2Cpage::CI2Cpage() : CPropertyPage(IDD_I2C_PAGE) {}
