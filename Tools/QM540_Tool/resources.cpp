// The tool's resources: the pages' dialog templates and the pictures they show.
#include "Tools/QM540_Tool/HardWareTestPage.h"
#include "Tools/QM540_Tool/PropertyTest.h"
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

// "PropertyTest": one row per value, "get" and "set" buttons, polling boxes.
using PT = PropertyTest;
constexpr DWORD kReadOnly = WS_VISIBLE | ES_READONLY;
constexpr DWORD kDigits = WS_VISIBLE | ES_NUMBER;
const afx::DialogItem kPropertyTestItems[] = {
    {0, Kind::GroupBox, L"KrelParameter", {7, 7, 321, 136}},
    {0, Kind::StaticText, L"Audio Sample Rate", {14, 20, 80, 10}},
    {PT::kAudioRate, Kind::Edit, L"", {100, 18, 80, 14}},
    {PT::kAudioRateGet, Kind::PushButton, L"get", {186, 18, 30, 14}},
    {PT::kAudioRatePolling, Kind::CheckBox, L"Polling", {258, 20, 40, 10}},
    {0, Kind::StaticText, L"HDCP", {14, 36, 80, 10}},
    {PT::kHdcp, Kind::Edit, L"", {100, 34, 80, 14}, kReadOnly},
    {PT::kHdcpGet, Kind::PushButton, L"get", {186, 34, 30, 14}},
    {PT::kHdcpPolling, Kind::CheckBox, L"Polling", {258, 36, 40, 10}},
    {0, Kind::StaticText, L"Power Level", {14, 52, 80, 10}},
    {PT::kPowerLevel, Kind::Edit, L"", {100, 50, 80, 14}, kDigits},
    {PT::kPowerLevelGet, Kind::PushButton, L"get", {186, 50, 30, 14}},
    {PT::kPowerLevelSet, Kind::PushButton, L"set", {222, 50, 30, 14}},
    {0, Kind::StaticText, L"TI3101 Volume", {14, 68, 80, 10}},
    {PT::kVolume, Kind::Edit, L"", {100, 66, 80, 14}, kDigits},
    {PT::kVolumeGet, Kind::PushButton, L"get", {186, 66, 30, 14}},
    {PT::kVolumeSet, Kind::PushButton, L"set", {222, 66, 30, 14}},
    {0, Kind::StaticText, L"FPGA version", {14, 84, 80, 10}},
    {PT::kFpgaVersion, Kind::Edit, L"", {100, 82, 80, 14}, kReadOnly},
    {PT::kFpgaVersionGet, Kind::PushButton, L"get", {186, 82, 30, 14}},
    {0, Kind::StaticText, L"FPGA scaler", {14, 100, 80, 10}},
    {PT::kScaler, Kind::ComboBox, L"", {100, 98, 80, 40}, WS_VISIBLE | WS_VSCROLL | CBS_DROPDOWNLIST},
    {PT::kScalerGet, Kind::PushButton, L"get", {186, 98, 30, 14}},
    {PT::kScalerSet, Kind::PushButton, L"set", {222, 98, 30, 14}},
    {0, Kind::StaticText, L"RGB Color Range", {14, 116, 80, 10}},
    {PT::kColorRange, Kind::ComboBox, L"", {100, 114, 80, 50}, WS_VISIBLE | WS_VSCROLL | CBS_DROPDOWNLIST},
    {PT::kColorRangeGet, Kind::PushButton, L"get", {186, 114, 30, 14}},
    {PT::kColorRangeSet, Kind::PushButton, L"set", {222, 114, 30, 14}},
    {0, Kind::GroupBox, L"VideoInfo", {7, 148, 321, 80}},
    {0, Kind::StaticText, L"Resolution:", {14, 162, 60, 10}},
    {PT::kResolution, Kind::Edit, L"", {80, 160, 80, 14}},
    {0, Kind::StaticText, L"ScanMode:", {14, 178, 60, 10}},
    {PT::kScanMode, Kind::Edit, L"", {80, 176, 80, 14}},
    {0, Kind::StaticText, L"FrameRate:", {14, 194, 60, 10}},
    {PT::kFrameRate, Kind::Edit, L"", {80, 192, 80, 14}},
    {0, Kind::StaticText, L"isLock:", {14, 210, 60, 10}},
    {PT::kIsLock, Kind::Edit, L"", {80, 208, 80, 14}},
    {PT::kResolutionGet, Kind::PushButton, L"GetResolution", {186, 160, 60, 14}},
    {PT::kVideoPolling, Kind::CheckBox, L"Polling", {258, 162, 40, 10}},
    {0, Kind::StaticText, L"USB3.0", {14, 238, 60, 10}},
    {PT::kUsb3, Kind::Edit, L"", {80, 236, 80, 14}},
    {PT::kUsb3Get, Kind::PushButton, L"get", {186, 236, 30, 14}},
    {0, Kind::StaticText, L"MacroVision", {14, 256, 60, 10}},
    {PT::kMacrovision, Kind::Edit, L"", {80, 254, 80, 14}, kReadOnly},
    {PT::kMacrovisionGet, Kind::PushButton, L"get", {186, 254, 30, 14}},
    {PT::kMacrovisionPolling, Kind::CheckBox, L"Polling", {258, 256, 40, 10}},
    {PT::kDescriptorList, Kind::ListView, L"", {7, 276, 321, 110}},
    {PT::kHwInfoGet, Kind::PushButton, L"Get HWInfo", {268, 390, 60, 14}},
    {0, Kind::GroupBox, L"U3 Host Info", {7, 410, 321, 44}},
    {0, Kind::StaticText, L"VID", {14, 426, 20, 10}},
    {PT::kHostVid, Kind::Edit, L"", {36, 424, 50, 14}},
    {0, Kind::StaticText, L"PID", {94, 426, 20, 10}},
    {PT::kHostPid, Kind::Edit, L"", {116, 424, 50, 14}},
    {PT::kMicrosoftDriver, Kind::CheckBox, L"Microsoft Driver", {174, 426, 70, 10}},
    {PT::kHostInfoSet, Kind::PushButton, L"set", {252, 424, 30, 14}},
    {PT::kHostInfoGet, Kind::PushButton, L"get", {290, 424, 30, 14}},
};

// "Hardware Test": the power-cycling loop and the picture-control loop.
using HT = HardWareTestPage;
const afx::DialogItem kHardwareTestItems[] = {
    {0, Kind::GroupBox, L"7604 Rest test", {7, 7, 306, 90}},
    {HT::kResetTimes, Kind::Edit, L"", {14, 22, 60, 14}},
    {0, Kind::StaticText, L"times", {78, 24, 30, 10}},
    {HT::kResetGo, Kind::PushButton, L"Go", {250, 22, 50, 14}},
    {HT::kResetStatus, Kind::Edit, L"", {14, 42, 286, 14}, WS_VISIBLE | WS_DISABLED},
    {0, Kind::StaticText, L"duration time", {14, 64, 60, 10}},
    {HT::kResetPeriod, Kind::Edit, L"", {78, 62, 50, 14}, kDigits},
    {0, Kind::StaticText, L"ms", {132, 64, 15, 10}},
    {0, Kind::StaticText, L"get info delay", {152, 64, 60, 10}},
    {HT::kInfoDelay, Kind::Edit, L"", {214, 62, 50, 14}},
    {0, Kind::StaticText, L"ms", {268, 64, 15, 10}},
    {0, Kind::GroupBox, L"7604 I2C test", {7, 104, 306, 70}},
    {HT::kI2cTimes, Kind::Edit, L"", {14, 120, 60, 14}, kDigits},
    {0, Kind::StaticText, L"times", {78, 122, 30, 10}},
    {HT::kI2cGo, Kind::PushButton, L"Go", {250, 120, 50, 14}},
    {HT::kI2cStatus, Kind::Edit, L"", {14, 142, 286, 14}, WS_VISIBLE | WS_DISABLED},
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
#define SIZED_PAGE(id, caption, cx, cy, items) \
  const afx::DialogTemplate k##id = {id, caption, cx, cy, L"MS Shell Dlg", 8, items};
SIZED_PAGE(IDD_PROPERTY_TEST, L"PropertyTest", 335, 461, kPropertyTestItems)
SIZED_PAGE(IDD_HARDWARE_TEST, L"Hardware Test", 320, 200, kHardwareTestItems)
#undef SIZED_PAGE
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
