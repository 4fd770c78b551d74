// The tool's resources: the pages' dialog templates and the pictures they show.
#include "Tools/QM540_Tool/HardWareTestPage.h"
#include "Tools/QM540_Tool/PropertyTest.h"
#include "Tools/QM540_Tool/resource.h"
#include "platform/user/mfc/afxdlgs.h"

namespace {

using afx::Kind;

// Geometry in dialog units, laid out for the toolkit's controls: a drop-down list is
// 21 units high whatever its template height (which includes its list), a check box
// about 13, so a row holding one is that tall, and controls side by side keep a unit
// apart (positions and sizes round separately).

// "Video Status": positions and sizes in dialog units.
const afx::DialogItem kVideoStatusItems[] = {
    {IDC_DEVICE_COMBO, Kind::ComboBox, L"", {11, 8, 153, 30}, WS_VISIBLE | WS_VSCROLL | CBS_DROPDOWN | CBS_SORT},
    {IDC_REFRESH, Kind::PushButton, L"Refresh", {169, 8, 32, 12}},
    {IDC_START, Kind::PushButton, L"Start", {175, 27, 25, 21}},
    {IDC_SIGNAL_ICON, Kind::Icon, L"", {2, 31, 21, 20}, WS_VISIBLE, IDI_SIGNAL},
    {IDC_NO_SIGNAL_ICON, Kind::Icon, L"", {2, 31, 21, 20}, WS_VISIBLE, IDI_NO_SIGNAL},
    {IDC_STATUS_TEXT, Kind::StaticText, L"No Signal", {24, 31, 148, 19}},
    {IDC_GET_RESOLUTION, Kind::PushButton, L"GetResolution", {150, 56, 50, 14}, 0},
    {IDC_POLLING, Kind::CheckBox, L"Polling", {103, 60, 36, 10}, 0},
    {0, Kind::Bitmap, L"", {118, 59, 82, 10}, WS_VISIBLE, IDB_LOGO_SMALL},
};

// "PropertyTest": one row per value, "get" and "set" buttons, polling boxes.
using PT = PropertyTest;
// A style given in an item replaces the default rather than adding to it. Items given style 0 or a
// style without WS_VISIBLE start hidden: GetResolution and Polling on Video Status, and the chip
// list, its check box and the dump and script buttons on I2C Access. So every style meant for a
// shown control carries WS_VISIBLE. With ES_READONLY the user cannot type into the box, and only
// the page writes its value.
constexpr DWORD kReadOnly = WS_VISIBLE | ES_READONLY;
// ES_NUMBER lets only digits be typed, so these boxes take no minus sign, hex prefix or decimal
// point; used for Power Level, Volume, the reset duration and the I2C test count.
constexpr DWORD kDigits = WS_VISIBLE | ES_NUMBER;
// Ids come from PropertyTest's own constants, so the page's handlers and this template name the
// same controls. Plain rows step 16 units (edits at y 18, 34, 50, 66, 82), with labels and check
// boxes 2 lower to sit on the edit's text line. The two drop-down rows are taller: the scaler list
// at y 98 shows 21 high, so its buttons go at 98 + (21 − 14) / 2 = 101 to be centred, and the
// colour-range list starts at 122, past 119. Template heights 40 and 50 include the open list.
const afx::DialogItem kPropertyTestItems[] = {
    {0, Kind::GroupBox, L"KrelParameter", {7, 7, 321, 141}},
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
    {0, Kind::StaticText, L"FPGA scaler", {14, 104, 80, 10}},
    {PT::kScaler, Kind::ComboBox, L"", {100, 98, 80, 40}, WS_VISIBLE | WS_VSCROLL | CBS_DROPDOWNLIST},
    {PT::kScalerGet, Kind::PushButton, L"get", {186, 101, 30, 14}},
    {PT::kScalerSet, Kind::PushButton, L"set", {222, 101, 30, 14}},
    {0, Kind::StaticText, L"RGB Color Range", {14, 128, 80, 10}},
    {PT::kColorRange, Kind::ComboBox, L"", {100, 122, 80, 50}, WS_VISIBLE | WS_VSCROLL | CBS_DROPDOWNLIST},
    {PT::kColorRangeGet, Kind::PushButton, L"get", {186, 125, 30, 14}},
    {PT::kColorRangeSet, Kind::PushButton, L"set", {222, 125, 30, 14}},
    {0, Kind::GroupBox, L"VideoInfo", {7, 152, 321, 80}},
    {0, Kind::StaticText, L"Resolution:", {14, 166, 60, 10}},
    {PT::kResolution, Kind::Edit, L"", {80, 164, 80, 14}},
    {0, Kind::StaticText, L"ScanMode:", {14, 182, 60, 10}},
    {PT::kScanMode, Kind::Edit, L"", {80, 180, 80, 14}},
    {0, Kind::StaticText, L"FrameRate:", {14, 198, 60, 10}},
    {PT::kFrameRate, Kind::Edit, L"", {80, 196, 80, 14}},
    {0, Kind::StaticText, L"isLock:", {14, 214, 60, 10}},
    {PT::kIsLock, Kind::Edit, L"", {80, 212, 80, 14}},
    {PT::kResolutionGet, Kind::PushButton, L"GetResolution", {186, 164, 60, 14}},
    {PT::kVideoPolling, Kind::CheckBox, L"Polling", {258, 166, 40, 10}},
    {0, Kind::StaticText, L"USB3.0", {14, 242, 60, 10}},
    {PT::kUsb3, Kind::Edit, L"", {80, 240, 80, 14}},
    {PT::kUsb3Get, Kind::PushButton, L"get", {186, 240, 30, 14}},
    {0, Kind::StaticText, L"MacroVision", {14, 260, 60, 10}},
    {PT::kMacrovision, Kind::Edit, L"", {80, 258, 80, 14}, kReadOnly},
    {PT::kMacrovisionGet, Kind::PushButton, L"get", {186, 258, 30, 14}},
    {PT::kMacrovisionPolling, Kind::CheckBox, L"Polling", {258, 260, 40, 10}},
    {PT::kDescriptorList, Kind::ListView, L"", {7, 278, 321, 108}},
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
// Ids come from HardWareTestPage's constants. The two status edits are visible but WS_DISABLED, so
// they take no focus or typing and only show what the loops write. Only the duration and the I2C
// count are digits-only; the reset count and the info delay keep the default edit style. Both
// groups span x 7 to 313, leaving 7 units on the right of the 320-wide page.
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

// "LFE3_LED": a mode from the list, or the seven LED slot registers typed in.
const afx::DialogItem kLedItems[] = {
    {0, Kind::GroupBox, L"LFE3 LED Control", {7, 4, 283, 118}},
    {0, Kind::GroupBox, L"1. Select Mode Directly", {14, 16, 128, 40}},
    {0, Kind::StaticText, L"LFE3 LED Mode:", {20, 35, 54, 8}},
    {IDC_LED_MODE, Kind::ComboBox, L"", {78, 28, 56, 120}, WS_VISIBLE | WS_VSCROLL | CBS_DROPDOWNLIST | CBS_SORT},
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

// "I2C Access": widths and channel (three radio groups), the chip, the register's
// sub-address and data bytes (byte 0 rightmost), the accesses, the polling log, and
// the dumps and script. The chip list, its check box and the three buttons at the
// bottom start hidden; the page shows them.
constexpr DWORD kRadioGroup = WS_VISIBLE | WS_GROUP;
// WS_GROUP on the first radio of Address Width, Data Width and Channel opens a new group there, so
// the three rows form separate radio groups. The sub-address and data edits are listed byte 3
// first, left to right at x 55, 79, 103, 127 (23 wide, 24 apart, so one unit between). Their ids
// count up from the rightmost box, byte 0. Ids 1034 and 1049 reappear on other pages (LED and SPI,
// LED Set and VX8897 Default), so an id names a control only within its own page.
const afx::DialogItem kI2cItems[] = {
    {0, Kind::GroupBox, L"Address Width:", {7, 4, 172, 38}},
    {IDC_I2C_ADDR_WIDTH1, Kind::RadioButton, L"1 Byte", {14, 16, 36, 10}, kRadioGroup},
    {IDC_I2C_ADDR_WIDTH2, Kind::RadioButton, L"2 Bytes", {52, 16, 40, 10}},
    {IDC_I2C_ADDR_WIDTH3, Kind::RadioButton, L"3 Bytes", {94, 16, 40, 10}},
    {IDC_I2C_ADDR_WIDTH4, Kind::RadioButton, L"4 Bytes", {136, 16, 40, 10}},
    {IDC_I2C_NO_ADDRESS, Kind::CheckBox, L"No Address", {14, 28, 60, 10}},
    {0, Kind::GroupBox, L"Data Width:", {7, 44, 172, 26}},
    {IDC_I2C_DATA_WIDTH1, Kind::RadioButton, L"1 Byte", {14, 56, 36, 10}, kRadioGroup},
    {IDC_I2C_DATA_WIDTH2, Kind::RadioButton, L"2 Bytes", {52, 56, 40, 10}},
    {IDC_I2C_DATA_WIDTH3, Kind::RadioButton, L"3 Bytes", {94, 56, 40, 10}},
    {IDC_I2C_DATA_WIDTH4, Kind::RadioButton, L"4 Bytes", {136, 56, 40, 10}},
    {0, Kind::GroupBox, L"Channel:", {183, 4, 70, 26}},
    {IDC_I2C_CH0, Kind::RadioButton, L"CH0", {190, 16, 29, 10}, kRadioGroup},
    {IDC_I2C_CH1, Kind::RadioButton, L"CH1", {222, 16, 29, 10}},
    {0, Kind::StaticText, L"Chip Address:", {183, 36, 44, 8}},
    {IDC_I2C_CHIP_ADDRESS, Kind::Edit, L"", {229, 34, 23, 12}},
    {IDC_I2C_SELECT_IC, Kind::CheckBox, L"Select IC Directly", {256, 36, 70, 10}, 0},
    {IDC_I2C_CHIP_LIST, Kind::ComboBox, L"", {248, 50, 78, 100}, WS_VSCROLL | CBS_DROPDOWNLIST},
    {0, Kind::StaticText, L"Sub Address:", {7, 78, 44, 8}},
    {IDC_I2C_SUB_ADDRESS3, Kind::Edit, L"", {55, 76, 23, 12}},
    {IDC_I2C_SUB_ADDRESS2, Kind::Edit, L"", {79, 76, 23, 12}},
    {IDC_I2C_SUB_ADDRESS1, Kind::Edit, L"", {103, 76, 23, 12}},
    {IDC_I2C_SUB_ADDRESS0, Kind::Edit, L"", {127, 76, 23, 12}},
    {0, Kind::StaticText, L"Data:", {7, 94, 44, 8}},
    {IDC_I2C_DATA3, Kind::Edit, L"", {55, 92, 23, 12}},
    {IDC_I2C_DATA2, Kind::Edit, L"", {79, 92, 23, 12}},
    {IDC_I2C_DATA1, Kind::Edit, L"", {103, 92, 23, 12}},
    {IDC_I2C_DATA0, Kind::Edit, L"", {127, 92, 23, 12}},
    {IDC_I2C_READ, Kind::PushButton, L"Read", {183, 76, 40, 14}},
    {IDC_I2C_WRITE, Kind::PushButton, L"Write", {227, 76, 40, 14}},
    {IDC_I2C_POLLING, Kind::CheckBox, L"Polling", {183, 94, 40, 10}},
    {IDC_I2C_POLL_LIST, Kind::ListView, L"", {7, 112, 260, 96}},
    {IDC_I2C_POLL_CLEAR, Kind::PushButton, L"Clear", {273, 112, 50, 14}},
    {IDC_I2C_POLL_SAVE, Kind::PushButton, L"Save", {273, 128, 50, 14}},
    {0, Kind::GroupBox, L"Speed", {273, 144, 50, 66}},
    {IDC_I2C_SPEED, Kind::ComboBox, L"", {278, 155, 40, 60}, WS_VISIBLE | WS_VSCROLL | CBS_DROPDOWNLIST},
    {IDC_I2C_SPEED_GET, Kind::PushButton, L"Get", {278, 178, 40, 13}},
    {IDC_I2C_SPEED_SET, Kind::PushButton, L"Set", {278, 193, 40, 13}},
    {IDC_I2C_VX8897_DUMP, Kind::PushButton, L"V8897 Dump", {7, 214, 60, 14}, 0},
    {IDC_I2C_ADV7604_DUMP, Kind::PushButton, L"ADV7604 Dump", {71, 214, 62, 14}, 0},
    {IDC_I2C_SCRIPT, Kind::PushButton, L"Write Form File", {137, 214, 66, 14}, 0},
    {IDC_I2C_PROGRESS, Kind::Progress, L"", {207, 216, 116, 10}},
};

// Token pasting names the template k plus the id macro's name: PAGE_SIZED(IDD_LFE3_LED, …) defines
// kIDD_LFE3_LED, the spelling kDialogs uses, so the id must be passed as its macro name, not a
// number. The expansion ends in its own semicolon, so uses take none.
#define PAGE_SIZED(id, caption, cx, cy, items) \
  const afx::DialogTemplate k##id = {id, caption, cx, cy, L"MS Shell Dlg", 8, items};
// PAGE fixes 203 by 70 units, a size only Video Status uses: its Start button ends at x 175 + 25 =
// 200 and its GetResolution button at y 56 + 14 = 70, both inside.
#define PAGE(id, caption, items) \
  const afx::DialogTemplate k##id = {id, caption, 203, 70, L"MS Shell Dlg", 8, items};
// Each of these seven lines defines one template constant. The macros are undefined right after
// them so nothing later in the file can expand them by accident.
PAGE(IDD_VIDEO_STATUS, L"Video Status", kVideoStatusItems)
PAGE_SIZED(IDD_LFE3_LED, L"LFE3_LED", 297, 150, kLedItems)
PAGE_SIZED(IDD_WORK_IDLE_SWITCH, L"FPGA work mode switch", 320, 200, kWorkIdleItems)
PAGE_SIZED(IDD_VX8897_PAGE, L"VX8897", 297, 150, kVx8897Items)
PAGE_SIZED(IDD_I2C_PAGE, L"I2C Access", 330, 236, kI2cItems)
// The service pages' controls come with their own work.
PAGE_SIZED(IDD_PROPERTY_TEST, L"PropertyTest", 335, 461, kPropertyTestItems)
PAGE_SIZED(IDD_HARDWARE_TEST, L"Hardware Test", 320, 200, kHardwareTestItems)
#undef PAGE
#undef PAGE_SIZED

// The USB Speed, FX3, GPIO Page and GPIO pages, each with its own size.
constexpr DWORD kDropList = WS_VISIBLE | WS_VSCROLL | CBS_DROPDOWNLIST;

// The drop-down heights 60 and 80 include their open lists. The outer group runs from y 4 to 152,
// and the logo sits below it at 154, ending at 166 inside the page's 168. The three spare edits
// have no label. The process-state text lies under the Xfer Info group (y 16 to 116) and is as
// wide as it, 140 units.
const afx::DialogItem kUsbSpeedItems[] = {
    {0, Kind::GroupBox, L"USB Speed Estimation", {4, 4, 308, 148}},
    {0, Kind::GroupBox, L"Options", {10, 16, 150, 132}},
    {0, Kind::StaticText, L"USB Xfer Test:", {16, 34, 60, 8}},
    {IDC_USB_XFER_TEST, Kind::ComboBox, L"", {80, 28, 70, 60}, kDropList},
    {0, Kind::StaticText, L"Packet Per Xfer:", {16, 58, 60, 8}},
    {IDC_USB_PACKETS, Kind::ComboBox, L"", {80, 52, 70, 80}, kDropList},
    {0, Kind::StaticText, L"Test Time:", {16, 78, 60, 8}},
    {IDC_USB_TEST_TIME, Kind::Edit, L"", {80, 76, 50, 12}},
    {0, Kind::StaticText, L"sec", {134, 78, 16, 8}},
    {0, Kind::GroupBox, L"Packet Size", {14, 92, 142, 52}},
    {0, Kind::StaticText, L"Burst Length:", {20, 110, 56, 8}},
    {IDC_USB_BURST_LENGTH, Kind::ComboBox, L"", {80, 104, 70, 60}, kDropList},
    {0, Kind::StaticText, L"Endpoint Size:", {20, 130, 56, 8}},
    {IDC_USB_ENDPOINT_SIZE, Kind::Edit, L"", {80, 128, 70, 12}},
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
    {0, Kind::Bitmap, L"", {117, 154, 82, 12}, WS_VISIBLE, IDB_LOGO},
};

// The Reset button is centred in the GPIF II group: the group spans x 7 to 149, centre 78, so the
// 50-wide button starts at 78 − 25 = 53. The 156 by 49 page leaves 7 units right of and below the
// group (149 + 7, 42 + 7).
const afx::DialogItem kFx3Items[] = {
    {0, Kind::GroupBox, L"GPIF II", {7, 7, 142, 35}},
    {IDC_FX3_RESET, Kind::PushButton, L"Reset", {53, 19, 50, 14}},
};

// The labels carry ids 1036, 1038 and 1040 between the lists' 1037, 1039 and 1041, so each id
// occurs once in this template. Here 1040 is the Value label, not the LED edit or expander list of
// that number on other pages. Get and Set end at x 283, inside the group's right edge at 289.
const afx::DialogItem kGpioItems[] = {
    {0, Kind::GroupBox, L"GPIO", {7, 4, 282, 56}},
    {1036, Kind::StaticText, L"Number:", {15, 22, 30, 8}},
    {IDC_GPIO_NUMBER, Kind::ComboBox, L"", {47, 16, 45, 100}, kDropList},
    {1038, Kind::StaticText, L"Direction:", {98, 22, 36, 8}},
    {IDC_GPIO_DIRECTION, Kind::ComboBox, L"", {136, 16, 60, 40}, kDropList},
    {1040, Kind::StaticText, L"Value:", {202, 22, 24, 8}},
    {IDC_GPIO_VALUE, Kind::ComboBox, L"", {228, 16, 55, 40}, kDropList},
    {IDC_GPIO_GET, Kind::PushButton, L"Get", {183, 40, 48, 14}},
    {IDC_GPIO_SET, Kind::PushButton, L"Set", {235, 40, 48, 14}},
    {0, Kind::Bitmap, L"", {107, 63, 82, 12}, WS_VISIBLE, IDB_LOGO},
};

// The two groups share one layout shifted 60 units down (lists at y 16 and 76, Set at 40 and 100),
// and neither has a Get button. The expander's Number list is widened to 57, which pushes its
// Direction label and list right to x 107 and 140. The logo at y 128 ends at 140, inside the
// page's 150.
const afx::DialogItem kGpio2Items[] = {
    {0, Kind::GroupBox, L"Fx3 GPIO", {7, 4, 280, 54}},
    {0, Kind::StaticText, L"Number:", {15, 22, 30, 8}},
    {IDC_GPIO2_FX3_NUMBER, Kind::ComboBox, L"", {47, 16, 45, 100}, kDropList},
    {0, Kind::StaticText, L"Direction:", {98, 22, 36, 8}},
    {IDC_GPIO2_FX3_DIRECTION, Kind::ComboBox, L"", {136, 16, 60, 40}, kDropList},
    {0, Kind::StaticText, L"Value:", {202, 22, 24, 8}},
    {IDC_GPIO2_FX3_VALUE, Kind::ComboBox, L"", {228, 16, 52, 40}, kDropList},
    {IDC_GPIO2_FX3_SET, Kind::PushButton, L"Set", {232, 40, 48, 14}},
    {0, Kind::GroupBox, L"PCA9539A GPIO", {7, 64, 280, 54}},
    {0, Kind::StaticText, L"Number:", {15, 82, 30, 8}},
    {IDC_GPIO2_PIN, Kind::ComboBox, L"", {47, 76, 57, 100}, kDropList},
    {0, Kind::StaticText, L"Direction:", {107, 82, 32, 8}},
    {IDC_GPIO2_PIN_DIRECTION, Kind::ComboBox, L"", {140, 76, 58, 40}, kDropList},
    {0, Kind::StaticText, L"Value:", {202, 82, 24, 8}},
    {IDC_GPIO2_PIN_VALUE, Kind::ComboBox, L"", {228, 76, 52, 40}, kDropList},
    {IDC_GPIO2_PIN_SET, Kind::PushButton, L"Set", {232, 100, 48, 14}},
    {0, Kind::Bitmap, L"", {106, 128, 82, 12}, WS_VISIBLE, IDB_LOGO},
};

// "SPI Access": the flash operations, the test loop and the serial group.
const afx::DialogItem kSpiItems[] = {
    {0, Kind::GroupBox, L"SPI Flash", {7, 4, 316, 136}},
    {0, Kind::StaticText, L"Target: ", {14, 22, 34, 8}},
    {IDC_SPI_TARGET, Kind::ComboBox, L"", {50, 16, 70, 60}, kDropList},
    {0, Kind::StaticText, L"Access:", {122, 22, 28, 8}},
    {IDC_SPI_ACCESS, Kind::ComboBox, L"", {151, 16, 58, 60}, kDropList},
    {0, Kind::StaticText, L"WP Mode:", {122, 46, 32, 8}},
    {IDC_SPI_WP_MODE, Kind::ComboBox, L"", {155, 40, 93, 60}, kDropList},
    {0, Kind::StaticText, L"Operation:", {14, 46, 34, 8}},
    {IDC_SPI_OPERATION, Kind::ComboBox, L"", {50, 40, 66, 60}, kDropList},
    {0, Kind::StaticText, L"Read Size:", {216, 22, 36, 8}},
    {IDC_SPI_READ_SIZE, Kind::ComboBox, L"", {253, 16, 47, 60}, kDropList},
    {0, Kind::StaticText, L"KB", {302, 22, 12, 8}},
    {IDC_SPI_NO_PADDING, Kind::CheckBox, L"No Zero Padding", {14, 66, 80, 10}},
    {IDC_SPI_FLUSH_FIRST, Kind::CheckBox, L"Flush Before Writting", {100, 66, 90, 10}},
    {IDC_SPI_ESTIMATE_TIME, Kind::CheckBox, L"Process Time  Estimation", {196, 66, 120, 10}},
    {IDC_SPI_STATUS, Kind::StaticText, L"Process Status", {14, 82, 180, 8}},
    {IDC_SPI_TIME, Kind::StaticText, L"Process Time: (s)", {200, 82, 116, 8}},
    {IDC_SPI_PROGRESS, Kind::Progress, L"", {14, 94, 302, 10}},
    {IDC_SPI_FILE_SUM, Kind::StaticText, L"File - Check Sum:", {14, 108, 140, 8}},
    {IDC_SPI_READ_SUM, Kind::StaticText, L"Read - Check Sum:", {160, 108, 156, 8}},
    {IDC_SPI_OPEN_FILE, Kind::PushButton, L"Open File", {14, 120, 50, 14}},
    {IDC_SPI_OPEN_FILE_PATH, Kind::Edit, L"", {68, 120, 248, 14}},
    {0, Kind::GroupBox, L"Flash R/W Test", {7, 146, 172, 178}},
    {IDC_SPI_FX3_IMAGE, Kind::PushButton, L"Fx3 FW File", {14, 158, 56, 14}},
    {IDC_SPI_FX3_IMAGE_PATH, Kind::Edit, L"", {74, 158, 98, 14}},
    {IDC_SPI_FPGA_IMAGE, Kind::PushButton, L"FPGA FW File", {14, 176, 56, 14}},
    {IDC_SPI_FPGA_IMAGE_PATH, Kind::Edit, L"", {74, 176, 98, 14}},
    {0, Kind::StaticText, L"Test Mode:", {14, 200, 40, 8}},
    {IDC_SPI_TEST_MODE, Kind::ComboBox, L"", {56, 194, 72, 60}, kDropList},
    {0, Kind::StaticText, L"Number of Trails:", {14, 222, 56, 8}},
    {IDC_SPI_TRIALS, Kind::Edit, L"", {72, 220, 24, 12}},
    {0, Kind::StaticText, L"1. File - Sum:", {14, 240, 50, 8}},
    {IDC_SPI_TEST_FILE_SUM, Kind::Edit, L"", {66, 238, 60, 12}},
    {0, Kind::StaticText, L"3. Test Count:", {14, 272, 50, 8}},
    {IDC_SPI_TEST_COUNT, Kind::Edit, L"", {66, 270, 60, 12}},
    {0, Kind::StaticText, L"2. Read - Sum:", {14, 256, 50, 8}},
    {IDC_SPI_TEST_READ_SUM, Kind::Edit, L"", {66, 254, 60, 12}},
    {0, Kind::StaticText, L"4. Fail Count:", {14, 288, 50, 8}},
    {IDC_SPI_TEST_FAILS, Kind::Edit, L"", {66, 286, 60, 12}},
    {IDC_SPI_TEST_START, Kind::PushButton, L"Start", {66, 304, 50, 14}},
    {IDC_SPI_TEST_STOP, Kind::PushButton, L"Stop", {122, 304, 50, 14}},
    {0, Kind::GroupBox, L"Serial ID", {183, 146, 140, 82}},
    {IDC_SPI_SERIAL, Kind::Edit, L"", {189, 158, 128, 14}},
    {IDC_SPI_SERIAL_LENGTH, Kind::StaticText, L"Length: ", {189, 184, 43, 8}},
    {IDC_SPI_SERIAL_KIND, Kind::ComboBox, L"", {234, 178, 83, 60}, kDropList},
    {IDC_SPI_SERIAL_READ, Kind::PushButton, L"Read", {189, 206, 61, 14}},
    {IDC_SPI_SERIAL_WRITE, Kind::PushButton, L"Write", {256, 206, 61, 14}},
};

// These five templates are written out after the macros were undefined, keeping the kIDD_<id>
// names kDialogs refers to and the same 8-point font. The SPI page's 330 by 330 encloses its
// lowest group, which ends at y 146 + 178 = 324, and its widest, ending at x 7 + 316 = 323.
const afx::DialogTemplate kIDD_SPI_PAGE = {IDD_SPI_PAGE, L"SPI Access", 330, 330, L"MS Shell Dlg", 8, kSpiItems};
// The outer group ends at x 4 + 308 = 312, inside the 316-wide page.
const afx::DialogTemplate kIDD_USB_SPEED = {IDD_USB_SPEED, L"USB Speed", 316, 168, L"MS Shell Dlg", 8, kUsbSpeedItems};
const afx::DialogTemplate kIDD_FX3_PAGE = {IDD_FX3_PAGE, L"FX3", 156, 49, L"MS Shell Dlg", 8, kFx3Items};
// The group ends at x 7 + 282 = 289 and the logo at y 63 + 12 = 75, both inside 296 by 77.
const afx::DialogTemplate kIDD_GPIO_PAGE = {IDD_GPIO_PAGE, L"GPIO Page", 296, 77, L"MS Shell Dlg", 8, kGpioItems};
// Both groups end at x 7 + 280 = 287, inside the page's 294.
const afx::DialogTemplate kIDD_GPIO_PAGE_2 = {IDD_GPIO_PAGE_2, L"GPIO", 294, 150, L"MS Shell Dlg", 8, kGpio2Items};

// Only templates listed here are handed to the registration below: twelve entries, one for each
// IDD_ id in resource.h. A template defined above but left out of this list is never registered.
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

// A namespace-scope object, so its constructor hands both tables over during start-up
// initialization, with no explicit call from the program. Within one file, initialization follows
// definition order, so kDialogs and kImages above are complete by then. Every table has static
// storage, so pointers into them stay valid for the whole run.
const afx::RegisterResources kRegistered({kDialogs, kImages});

}  // namespace
