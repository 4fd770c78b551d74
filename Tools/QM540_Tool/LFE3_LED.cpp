#include "Tools/QM540_Tool/LFE3_LED.h"

#include "Tools/QM540_Tool/resource.h"

IMPLEMENT_DYNAMIC(LFE3_LED, CPropertyPage)

BEGIN_MESSAGE_MAP(LFE3_LED, CPropertyPage)
END_MESSAGE_MAP()

LFE3_LED::LFE3_LED() : CPropertyPage(IDD_LFE3_LED) {}
