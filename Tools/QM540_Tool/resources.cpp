// The tool's resources: the pages' dialog templates and the pictures they show.
#include "Tools/QM540_Tool/resource.h"
#include "platform/user/mfc/afxdlgs.h"

namespace {

using afx::Kind;

// "Video Status": positions and sizes in dialog units.
const afx::DialogItem kVideoStatusItems[] = {
    {IDC_DEVICE_COMBO, Kind::ComboBox, L"", {11, 8, 153, 30}, WS_VISIBLE | WS_VSCROLL | CBS_DROPDOWN | CBS_SORT},
    {IDC_REFRESH, Kind::PushButton, L"Refresh", {169, 8, 32, 12}},
    {IDC_START, Kind::PushButton, L"Start", {175, 27, 25, 21}},
    {IDC_SIGNAL_ICON, Kind::Icon, L"", {2, 28, 21, 20}, WS_VISIBLE, IDI_SIGNAL},
    {IDC_NO_SIGNAL_ICON, Kind::Icon, L"", {2, 28, 21, 20}, WS_VISIBLE, IDI_NO_SIGNAL},
    {IDC_STATUS_TEXT, Kind::StaticText, L"No Signal", {23, 28, 149, 19}},
    {IDC_GET_RESOLUTION, Kind::PushButton, L"GetResolution", {150, 56, 50, 14}, 0},
    {IDC_POLLING, Kind::CheckBox, L"Polling", {103, 60, 36, 10}, 0},
    {0, Kind::Bitmap, L"", {118, 59, 82, 10}, WS_VISIBLE, IDB_LOGO_SMALL},
};

#define PAGE(id, caption, items) \
  const afx::DialogTemplate k##id = {id, caption, 203, 70, L"MS Shell Dlg", 8, items};
PAGE(IDD_VIDEO_STATUS, L"Video Status", kVideoStatusItems)
// The service pages' controls come with their own work.
PAGE(IDD_I2C_PAGE, L"I2C Access", {})
PAGE(IDD_GPIO_PAGE, L"GPIO Page", {})
PAGE(IDD_LFE3_LED, L"LFE3_LED", {})
PAGE(IDD_SPI_PAGE, L"SPI Access", {})
PAGE(IDD_USB_SPEED, L"USB Speed", {})
PAGE(IDD_GPIO_PAGE_2, L"GPIO", {})
PAGE(IDD_PROPERTY_TEST, L"PropertyTest", {})
PAGE(IDD_HARDWARE_TEST, L"Hardware Test", {})
PAGE(IDD_VX8897_PAGE, L"VX8897", {})
PAGE(IDD_FX3_PAGE, L"FX3", {})
#undef PAGE

const afx::DialogTemplate* const kDialogs[] = {
    &kIDD_VIDEO_STATUS, &kIDD_I2C_PAGE,      &kIDD_GPIO_PAGE,        &kIDD_LFE3_LED,
    &kIDD_SPI_PAGE,     &kIDD_USB_SPEED,     &kIDD_GPIO_PAGE_2,      &kIDD_PROPERTY_TEST,
    &kIDD_HARDWARE_TEST, &kIDD_VX8897_PAGE,  &kIDD_FX3_PAGE,
};

// The signal icons and the small logo, drawn by the view.
const afx::ImageResource kImages[] = {
    {IDI_SIGNAL, 0x2EA043, L""},
    {IDI_NO_SIGNAL, 0x9E9E9E, L""},
    {IDB_LOGO_SMALL, 0x1F4E79, L"Kestrano"},
};

const afx::RegisterResources kRegistered({kDialogs, kImages});

}  // namespace
