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

// "LFE3_LED": a mode from the list, or the seven LED slot registers typed in.
const afx::DialogItem kLedItems[] = {
    {0, Kind::GroupBox, L"LFE3 LED Control", {7, 4, 283, 118}},
    {0, Kind::GroupBox, L"1. Select Mode Directly", {14, 16, 128, 36}},
    {0, Kind::StaticText, L"LFE3 LED Mode:", {20, 32, 54, 8}},
    {IDC_LED_MODE, Kind::ComboBox, L"", {78, 30, 56, 120}, WS_VISIBLE | WS_VSCROLL | CBS_DROPDOWNLIST | CBS_SORT},
    {0, Kind::GroupBox, L"2. User Define", {150, 16, 133, 100}},
    {0, Kind::StaticText, L"0x80:", {158, 29, 24, 8}},
    {0, Kind::StaticText, L"0x81:", {158, 41, 24, 8}},
    {0, Kind::StaticText, L"0x82:", {158, 53, 24, 8}},
    {0, Kind::StaticText, L"0x83:", {158, 65, 24, 8}},
    {0, Kind::StaticText, L"0x84:", {158, 77, 24, 8}},
    {0, Kind::StaticText, L"0x85:", {158, 89, 24, 8}},
    {0, Kind::StaticText, L"0x86:", {158, 101, 24, 8}},
    {1034, Kind::Edit, L"", {184, 27, 40, 11}},
    {1035, Kind::Edit, L"", {184, 39, 40, 11}},
    {1036, Kind::Edit, L"", {184, 51, 40, 11}},
    {1037, Kind::Edit, L"", {184, 63, 40, 11}},
    {1038, Kind::Edit, L"", {184, 75, 40, 11}},
    {1039, Kind::Edit, L"", {184, 87, 40, 11}},
    {1040, Kind::Edit, L"", {184, 99, 40, 11}},
    {IDC_LED_SET, Kind::PushButton, L"Set", {234, 60, 40, 14}},
    {0, Kind::Bitmap, L"", {7, 126, 283, 20}, WS_VISIBLE, IDB_LOGO},
};

// "FPGA work mode switch".
const afx::DialogItem kWorkIdleItems[] = {
    {IDC_IDLE, Kind::PushButton, L"Idle", {95, 90, 50, 14}},
    {IDC_WORK, Kind::PushButton, L"Work", {175, 90, 50, 14}},
};

// "VX8897": one slider per colour register with its value box.
const afx::DialogItem kVx8897Items[] = {
    {0, Kind::GroupBox, L"Color Adjustment", {7, 4, 283, 96}},
    {0, Kind::StaticText, L"Brightness", {14, 20, 44, 8}},
    {IDC_VX_BRIGHTNESS, Kind::Slider, L"", {60, 16, 180, 16}},
    {IDC_VX_BRIGHTNESS_VALUE, Kind::StaticText, L"", {246, 20, 30, 8}},
    {0, Kind::StaticText, L"Contrast", {14, 40, 44, 8}},
    {IDC_VX_CONTRAST, Kind::Slider, L"", {60, 36, 180, 16}},
    {IDC_VX_CONTRAST_VALUE, Kind::StaticText, L"", {246, 40, 30, 8}},
    {0, Kind::StaticText, L"Saturation", {14, 60, 44, 8}},
    {IDC_VX_SATURATION, Kind::Slider, L"", {60, 56, 180, 16}},
    {IDC_VX_SATURATION_VALUE, Kind::StaticText, L"", {246, 60, 30, 8}},
    {0, Kind::StaticText, L"Hue", {14, 80, 44, 8}},
    {IDC_VX_HUE, Kind::Slider, L"", {60, 76, 180, 16}},
    {IDC_VX_HUE_VALUE, Kind::StaticText, L"", {246, 80, 30, 8}},
    {IDC_VX_DEFAULT, Kind::PushButton, L"Default", {233, 104, 50, 14}},
    {0, Kind::Bitmap, L"", {7, 126, 283, 20}, WS_VISIBLE, IDB_LOGO},
};

// The logo at the bottom of the pages that carry it and whose controls come with
// their own work.
const afx::DialogItem kLogoItems[] = {
    {0, Kind::Bitmap, L"", {7, 126, 283, 20}, WS_VISIBLE, IDB_LOGO},
};

#define PAGE_SIZED(id, caption, cx, cy, items) \
  const afx::DialogTemplate k##id = {id, caption, cx, cy, L"MS Shell Dlg", 8, items};
#define PAGE(id, caption, items) \
  const afx::DialogTemplate k##id = {id, caption, 203, 70, L"MS Shell Dlg", 8, items};
PAGE(IDD_VIDEO_STATUS, L"Video Status", kVideoStatusItems)
PAGE_SIZED(IDD_LFE3_LED, L"LFE3_LED", 297, 150, kLedItems)
PAGE_SIZED(IDD_WORK_IDLE_SWITCH, L"FPGA work mode switch", 320, 200, kWorkIdleItems)
PAGE_SIZED(IDD_VX8897_PAGE, L"VX8897", 297, 150, kVx8897Items)
PAGE_SIZED(IDD_GPIO_PAGE, L"GPIO Page", 297, 150, kLogoItems)
PAGE_SIZED(IDD_USB_SPEED, L"USB Speed", 297, 150, kLogoItems)
PAGE_SIZED(IDD_GPIO_PAGE_2, L"GPIO", 297, 150, kLogoItems)
// The service pages' controls come with their own work.
PAGE(IDD_I2C_PAGE, L"I2C Access", {})
PAGE(IDD_SPI_PAGE, L"SPI Access", {})
PAGE(IDD_PROPERTY_TEST, L"PropertyTest", {})
PAGE(IDD_HARDWARE_TEST, L"Hardware Test", {})
PAGE(IDD_FX3_PAGE, L"FX3", {})
#undef PAGE
#undef PAGE_SIZED

const afx::DialogTemplate* const kDialogs[] = {
    &kIDD_VIDEO_STATUS,  &kIDD_I2C_PAGE,    &kIDD_GPIO_PAGE,        &kIDD_LFE3_LED,
    &kIDD_SPI_PAGE,      &kIDD_USB_SPEED,   &kIDD_GPIO_PAGE_2,      &kIDD_PROPERTY_TEST,
    &kIDD_HARDWARE_TEST, &kIDD_VX8897_PAGE, &kIDD_FX3_PAGE,         &kIDD_WORK_IDLE_SWITCH,
};

// The pictures, drawn by the view: the application icon (the window's), the signal
// icons, the logo and the small logo.
const afx::ImageResource kImages[] = {
    {IDI_APPLICATION_ICON, 0x1F4E79, L"K"},
    {IDB_LOGO, 0x1F4E79, L"Kestrano"},
    {IDI_SIGNAL, 0x2EA043, L""},
    {IDI_NO_SIGNAL, 0x9E9E9E, L""},
    {IDB_LOGO_SMALL, 0x1F4E79, L"Kestrano"},
};

const afx::RegisterResources kRegistered({kDialogs, kImages});

}  // namespace
