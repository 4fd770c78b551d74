#include "Tools/QM540_Tool/USBSpeed.h"

#include "Tools/QM540_Tool/resource.h"

IMPLEMENT_DYNAMIC(USBSpeed, CPropertyPage)

BEGIN_MESSAGE_MAP(USBSpeed, CPropertyPage)
END_MESSAGE_MAP()

USBSpeed::USBSpeed() : CPropertyPage(IDD_USB_SPEED) {}
