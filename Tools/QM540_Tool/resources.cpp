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
PAGE(IDD_LFE3_LED, L"LFE3_LED", {})
PAGE(IDD_SPI_PAGE, L"SPI Access", {})
PAGE(IDD_PROPERTY_TEST, L"PropertyTest", {})
PAGE(IDD_HARDWARE_TEST, L"Hardware Test", {})
PAGE(IDD_VX8897_PAGE, L"VX8897", {})
#undef PAGE

// The USB Speed, FX3, GPIO Page and GPIO pages, each with its own size.
constexpr DWORD kDropList = WS_VISIBLE | WS_VSCROLL | CBS_DROPDOWNLIST;

const afx::DialogItem kUsbSpeedItems[] = {
    {0, Kind::GroupBox, L"USB Speed Estimation", {4, 4, 308, 140}},
    {0, Kind::GroupBox, L"Options", {10, 16, 150, 122}},
    {0, Kind::StaticText, L"USB Xfer Test:", {16, 30, 60, 8}},
    {IDC_USB_XFER_TEST, Kind::ComboBox, L"", {80, 28, 70, 60}, kDropList},
    {0, Kind::StaticText, L"Packet Per Xfer:", {16, 48, 60, 8}},
    {IDC_USB_PACKETS, Kind::ComboBox, L"", {80, 46, 70, 80}, kDropList},
    {0, Kind::StaticText, L"Test Time:", {16, 66, 60, 8}},
    {IDC_USB_TEST_TIME, Kind::Edit, L"", {80, 64, 50, 12}},
    {0, Kind::StaticText, L"sec", {134, 66, 16, 8}},
    {0, Kind::GroupBox, L"Packet Size", {14, 82, 142, 50}},
    {0, Kind::StaticText, L"Burst Length:", {20, 96, 56, 8}},
    {IDC_USB_BURST_LENGTH, Kind::ComboBox, L"", {80, 94, 70, 60}, kDropList},
    {0, Kind::StaticText, L"Endpoint Size:", {20, 114, 56, 8}},
    {IDC_USB_ENDPOINT_SIZE, Kind::Edit, L"", {80, 112, 70, 12}},
    {0, Kind::GroupBox, L"Xfer Info", {166, 16, 140, 100}},
    {0, Kind::StaticText, L"Total  Size Per Xfer:", {172, 30, 70, 8}},
    {IDC_USB_XFER_SIZE, Kind::Edit, L"", {244, 28, 56, 12}},
    {0, Kind::StaticText, L"Sucess:", {172, 46, 70, 8}},
    {IDC_USB_GOOD, Kind::Edit, L"", {244, 44, 56, 12}},
    {0, Kind::StaticText, L"Fail:", {172, 62, 70, 8}},
    {IDC_USB_FAIL, Kind::Edit, L"", {244, 60, 56, 12}},
    {0, Kind::StaticText, L"FPGA:", {172, 78, 70, 8}},
    {IDC_USB_FPGA, Kind::Edit, L"", {244, 76, 56, 12}},
    {IDC_USB_SPARE1, Kind::Edit, L"", {172, 96, 40, 12}},
    {IDC_USB_SPARE2, Kind::Edit, L"", {216, 96, 40, 12}},
    {IDC_USB_SPARE3, Kind::Edit, L"", {260, 96, 40, 12}},
    {IDC_USB_STATE, Kind::StaticText, L"Process State", {166, 124, 140, 10}},
    {0, Kind::Bitmap, L"", {117, 150, 82, 12}, WS_VISIBLE, IDB_LOGO},
};

const afx::DialogItem kFx3Items[] = {
    {0, Kind::GroupBox, L"GPIF II", {7, 7, 142, 35}},
    {IDC_FX3_RESET, Kind::PushButton, L"Reset", {53, 19, 50, 14}},
};

const afx::DialogItem kGpioItems[] = {
    {0, Kind::GroupBox, L"GPIO", {7, 4, 282, 54}},
    {1036, Kind::StaticText, L"Number:", {15, 20, 30, 8}},
    {IDC_GPIO_NUMBER, Kind::ComboBox, L"", {47, 18, 45, 100}, kDropList},
    {1038, Kind::StaticText, L"Direction:", {98, 20, 36, 8}},
    {IDC_GPIO_DIRECTION, Kind::ComboBox, L"", {136, 18, 60, 40}, kDropList},
    {1040, Kind::StaticText, L"Value:", {202, 20, 24, 8}},
    {IDC_GPIO_VALUE, Kind::ComboBox, L"", {228, 18, 55, 40}, kDropList},
    {IDC_GPIO_GET, Kind::PushButton, L"Get", {183, 38, 48, 14}},
    {IDC_GPIO_SET, Kind::PushButton, L"Set", {235, 38, 48, 14}},
    {0, Kind::Bitmap, L"", {107, 62, 82, 12}, WS_VISIBLE, IDB_LOGO},
};

const afx::DialogItem kGpio2Items[] = {
    {0, Kind::GroupBox, L"Fx3 GPIO", {7, 4, 280, 54}},
    {0, Kind::StaticText, L"Number:", {15, 18, 30, 8}},
    {IDC_GPIO2_FX3_NUMBER, Kind::ComboBox, L"", {47, 16, 45, 100}, kDropList},
    {0, Kind::StaticText, L"Direction:", {98, 18, 36, 8}},
    {IDC_GPIO2_FX3_DIRECTION, Kind::ComboBox, L"", {136, 16, 60, 40}, kDropList},
    {0, Kind::StaticText, L"Value:", {202, 18, 24, 8}},
    {IDC_GPIO2_FX3_VALUE, Kind::ComboBox, L"", {228, 16, 52, 40}, kDropList},
    {IDC_GPIO2_FX3_SET, Kind::PushButton, L"Set", {232, 38, 48, 14}},
    {0, Kind::GroupBox, L"PCA9539A GPIO", {7, 64, 280, 54}},
    {0, Kind::StaticText, L"Number:", {15, 78, 30, 8}},
    {IDC_GPIO2_PIN, Kind::ComboBox, L"", {47, 76, 50, 100}, kDropList},
    {0, Kind::StaticText, L"Direction:", {104, 78, 36, 8}},
    {IDC_GPIO2_PIN_DIRECTION, Kind::ComboBox, L"", {140, 76, 58, 40}, kDropList},
    {0, Kind::StaticText, L"Value:", {202, 78, 24, 8}},
    {IDC_GPIO2_PIN_VALUE, Kind::ComboBox, L"", {228, 76, 52, 40}, kDropList},
    {IDC_GPIO2_PIN_SET, Kind::PushButton, L"Set", {232, 98, 48, 14}},
    {0, Kind::Bitmap, L"", {106, 128, 82, 12}, WS_VISIBLE, IDB_LOGO},
};

const afx::DialogTemplate kIDD_USB_SPEED = {IDD_USB_SPEED, L"USB Speed", 316, 168, L"MS Shell Dlg", 8, kUsbSpeedItems};
const afx::DialogTemplate kIDD_FX3_PAGE = {IDD_FX3_PAGE, L"FX3", 156, 49, L"MS Shell Dlg", 8, kFx3Items};
const afx::DialogTemplate kIDD_GPIO_PAGE = {IDD_GPIO_PAGE, L"GPIO Page", 296, 77, L"MS Shell Dlg", 8, kGpioItems};
const afx::DialogTemplate kIDD_GPIO_PAGE_2 = {IDD_GPIO_PAGE_2, L"GPIO", 294, 150, L"MS Shell Dlg", 8, kGpio2Items};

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
