#include "Tools/QM540_Tool/SPIPage.h"

#include "Tools/QM540_Tool/resource.h"

IMPLEMENT_DYNAMIC(CSPIPage, CPropertyPage)

BEGIN_MESSAGE_MAP(CSPIPage, CPropertyPage)
END_MESSAGE_MAP()

CSPIPage::CSPIPage() : CPropertyPage(IDD_SPI_PAGE) {}
