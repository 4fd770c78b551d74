// The receiver's format configuration table: for each row of RxVideoTimingTable, how
// the chip is set up for that timing in each operating mode, as records {operating
// mode, resolution id, frequency code, oversampling code} for HAL_RxSetInpVidCfg, or
// the manual graphics (free-format) timing where the chip has no standard of its own.
//
// Resolution ids and codes are those of the standard tables (CmpVidStdTable,
// GrVidStdTable, HdmiVidStdTable):
// - component ids 0 480i, 1 576i, 2 480p, 3 576p, 4 720p, 5 1080i, 9 1080p, read off
//   the frequencies each id supports; frequency codes 0 24 Hz, 1 25, 2 30, 3 50,
//   5 60 (IO 0x01 bits 6:4 4, 3, 2, 1, 0); oversampling 2 (4x) for 480i and 576i,
//   1 (2x) for 480p, 576p and 720p, 0 (1x) for 1080i and 1080p, which keeps the
//   sampling clock within the converters' range;
// - graphics ids 0x0C 640x480, 0x0D 800x600, 0x0E 1024x768, 0x0F 1280x1024, 0x13
//   1360x768, 0x14 1366x768, 0x16 1400x1050 (0x15 in the HDMI table), 0x17 1600x1200,
//   0x1A 1920x1200 reduced blanking, read off the refresh rates each id supports
//   (the VESA DMT rates of those sizes); frequency codes 4 56 Hz, 5 60, 6 70, 7 72,
//   8 75, 10 85. Ids whose size the rates do not tell (0x10, 0x11, 0x18, 0x19) are
//   not used: those timings take the manual configuration.
// A television timing gets a record for HDMI, component and graphics (the graphics
// lookup falls back to the component standards); a graphics timing with a standard
// one for HDMI and graphics. A graphics timing without a standard is configured by
// hand in graphics mode (first value kRxFormatManual) and has no HDMI record: on HDMI
// the chip follows the source's timing by itself. Timings with no standard at their
// rate (240p, 288p, 1440-wide, 24 and 25 Hz 720p, the 100 Hz and faster rows) have no
// record, and the configuration step reports that.
//
// A manual configuration takes from the timing row: the PLL divider = total pixels
// per line, the scan, the free-run line length in 28.63636 MHz crystal clocks
// (28636360 / line frequency, rounded) and the total lines; the picture position is
// enabled with bases 0 so that it can be moved either way, and the sync windows stay
// 0.

#include "driver/source/avs_capture/chips/rx_adv7604.h"

namespace {

enum : ULONG { kCmp480i = 0, kCmp576i = 1, kCmp480p = 2, kCmp576p = 3, kCmp720p = 4, kCmp1080i = 5, kCmp1080p = 9 };
enum : ULONG { kCmp24Hz = 0, kCmp25Hz = 1, kCmp30Hz = 2, kCmp50Hz = 3, kCmp60Hz = 5 };
enum : ULONG { kOversample1x = 0, kOversample2x = 1, kOversample4x = 2 };
enum : ULONG {
  kGrVga = 0x0C,
  kGrSvga = 0x0D,
  kGrXga = 0x0E,
  kGrSxga = 0x0F,
  kGr1360x768 = 0x13,
  kGr1366x768 = 0x14,
  kHdmiSxgaPlus = 0x15,
  kGrSxgaPlus = 0x16,
  kGrUxga = 0x17,
  kGrWuxgaRb = 0x1A,
};
enum : ULONG { kGr56Hz = 4, kGr60Hz = 5, kGr70Hz = 6, kGr72Hz = 7, kGr75Hz = 8, kGr85Hz = 10 };

// A television timing: the same standard in HDMI, component and graphics mode.
#define TV(name, id, hz, oversampling)                                                                      \
  const RxFormatRecord name[] = {{kRxOpModeHdmi, id, hz, oversampling}, {kRxOpModeComponent, id, hz, oversampling}, \
                                 {kRxOpModeGraphics, id, hz, oversampling}, {}};
// A graphics timing with a standard: the HDMI table's id and the graphics table's.
#define GR(name, hdmiId, grId, hz) \
  const RxFormatRecord name[] = {{kRxOpModeHdmi, hdmiId, hz, 0}, {kRxOpModeGraphics, grId, hz, 0}, {}};

TV(kTv480i60, kCmp480i, kCmp60Hz, kOversample4x)
TV(kTv576i50, kCmp576i, kCmp50Hz, kOversample4x)
TV(kTv480p60, kCmp480p, kCmp60Hz, kOversample2x)
TV(kTv576p50, kCmp576p, kCmp50Hz, kOversample2x)
TV(kTv720p60, kCmp720p, kCmp60Hz, kOversample2x)
TV(kTv720p50, kCmp720p, kCmp50Hz, kOversample2x)
TV(kTv720p30, kCmp720p, kCmp30Hz, kOversample2x)
TV(kTv1080i60, kCmp1080i, kCmp60Hz, kOversample1x)
TV(kTv1080i50, kCmp1080i, kCmp50Hz, kOversample1x)
TV(kTv1080p60, kCmp1080p, kCmp60Hz, kOversample1x)
TV(kTv1080p50, kCmp1080p, kCmp50Hz, kOversample1x)
TV(kTv1080p30, kCmp1080p, kCmp30Hz, kOversample1x)
TV(kTv1080p25, kCmp1080p, kCmp25Hz, kOversample1x)
TV(kTv1080p24, kCmp1080p, kCmp24Hz, kOversample1x)

GR(kVga60, kGrVga, kGrVga, kGr60Hz)
GR(kVga72, kGrVga, kGrVga, kGr72Hz)
GR(kVga75, kGrVga, kGrVga, kGr75Hz)
GR(kVga85, kGrVga, kGrVga, kGr85Hz)
GR(kSvga56, kGrSvga, kGrSvga, kGr56Hz)
GR(kSvga60, kGrSvga, kGrSvga, kGr60Hz)
GR(kSvga72, kGrSvga, kGrSvga, kGr72Hz)
GR(kSvga75, kGrSvga, kGrSvga, kGr75Hz)
GR(kSvga85, kGrSvga, kGrSvga, kGr85Hz)
GR(kXga60, kGrXga, kGrXga, kGr60Hz)
GR(kXga70, kGrXga, kGrXga, kGr70Hz)
GR(kXga75, kGrXga, kGrXga, kGr75Hz)
GR(kXga85, kGrXga, kGrXga, kGr85Hz)
GR(kSxga60, kGrSxga, kGrSxga, kGr60Hz)
GR(kSxga75, kGrSxga, kGrSxga, kGr75Hz)
GR(k1360x768, kGr1360x768, kGr1360x768, kGr60Hz)
GR(k1366x768, kGr1366x768, kGr1366x768, kGr60Hz)
GR(kSxgaPlus60, kHdmiSxgaPlus, kGrSxgaPlus, kGr60Hz)
GR(kSxgaPlus75, kHdmiSxgaPlus, kGrSxgaPlus, kGr75Hz)
GR(kUxga60, kGrUxga, kGrUxga, kGr60Hz)
GR(kWuxga60Rb, kGrWuxgaRb, kGrWuxgaRb, kGr60Hz)
#undef TV
#undef GR

// Graphics mode by hand; nothing for the other modes.
const RxFormatRecord kManual[] = {{kRxOpModeGraphics, kRxFormatManual, 0, 0}, {}};
// No configuration in any mode (an empty list: the lookup fails).
const RxFormatRecord kNone[] = {{}};

// {PLL divider, interlaced, {line length, 0, total lines}, 0, position mode, the two
// 10-bit bases, the two 4-bit bases, sync windows}.
const RxGraphicsConfig kManual32 = {832, 0, {756, 0, 445}, 0, 1, {0, 0}, {0, 0}, {0, 0, 0, 0}};  // 640x350 85 (DMT)
const RxGraphicsConfig kManual33 = {832, 0, {756, 0, 445}, 0, 1, {0, 0}, {0, 0}, {0, 0, 0, 0}};  // 640x400 85 (DMT)
const RxGraphicsConfig kManual34 = {936, 0, {755, 0, 446}, 0, 1, {0, 0}, {0, 0}, {0, 0, 0, 0}};  // 720x400 85 (DMT)
const RxGraphicsConfig kManual42 = {1088, 0, {923, 0, 517}, 0, 1, {0, 0}, {0, 0}, {0, 0, 0, 0}};  // 848x480 60 (DMT)
const RxGraphicsConfig kManual43 = {1264, 1, {806, 0, 817}, 0, 1, {0, 0}, {0, 0}, {0, 0, 0, 0}};  // 1024x768i 43 (DMT, 87 Hz fields)
const RxGraphicsConfig kManual45 = {1440, 0, {604, 0, 790}, 0, 1, {0, 0}, {0, 0}, {0, 0, 0, 0}};  // 1280x768 60 reduced blanking (DMT)
const RxGraphicsConfig kManual50 = {1600, 0, {424, 0, 900}, 0, 1, {0, 0}, {0, 0}, {0, 0, 0, 0}};  // 1152x864 75 (DMT)
const RxGraphicsConfig kManual51 = {1664, 0, {599, 0, 798}, 0, 1, {0, 0}, {0, 0}, {0, 0, 0, 0}};  // 1280x768 60 (DMT)
const RxGraphicsConfig kManual52 = {1696, 0, {475, 0, 805}, 0, 1, {0, 0}, {0, 0}, {0, 0, 0, 0}};  // 1280x768 75 (DMT)
const RxGraphicsConfig kManual53 = {1712, 0, {417, 0, 809}, 0, 1, {0, 0}, {0, 0}, {0, 0, 0, 0}};  // 1280x768 85 (DMT)
const RxGraphicsConfig kManual54 = {1440, 0, {581, 0, 823}, 0, 1, {0, 0}, {0, 0}, {0, 0, 0, 0}};  // 1280x800 60 reduced blanking (DMT)
const RxGraphicsConfig kManual55 = {1680, 0, {576, 0, 831}, 0, 1, {0, 0}, {0, 0}, {0, 0, 0, 0}};  // 1280x800 60 (DMT)
const RxGraphicsConfig kManual56 = {1696, 0, {456, 0, 838}, 0, 1, {0, 0}, {0, 0}, {0, 0, 0, 0}};  // 1280x800 75 (DMT)
const RxGraphicsConfig kManual57 = {1712, 0, {400, 0, 843}, 0, 1, {0, 0}, {0, 0}, {0, 0, 0, 0}};  // 1280x800 85 (DMT)
const RxGraphicsConfig kManual58 = {1800, 0, {477, 0, 1000}, 0, 1, {0, 0}, {0, 0}, {0, 0, 0, 0}};  // 1280x960 60 (DMT)
const RxGraphicsConfig kManual59 = {1728, 0, {333, 0, 1011}, 0, 1, {0, 0}, {0, 0}, {0, 0, 0, 0}};  // 1280x960 85 (DMT)
const RxGraphicsConfig kManual62 = {1728, 0, {314, 0, 1072}, 0, 1, {0, 0}, {0, 0}, {0, 0, 0, 0}};  // 1280x1024 85 (DMT)
const RxGraphicsConfig kManual65 = {1500, 0, {597, 0, 800}, 0, 1, {0, 0}, {0, 0}, {0, 0, 0, 0}};  // 1366x768 60 reduced blanking (DMT)
const RxGraphicsConfig kManual66 = {1560, 0, {442, 0, 1080}, 0, 1, {0, 0}, {0, 0}, {0, 0, 0, 0}};  // 1400x1050 60 reduced blanking (DMT)
const RxGraphicsConfig kManual69 = {1960, 0, {594, 0, 806}, 0, 1, {0, 0}, {0, 0}, {0, 0, 0, 0}};  // 1024x768 60 at 94.5 MHz (a second 1024x768 at 60 Hz row; not a DMT timing)
const RxGraphicsConfig kManual70 = {1600, 0, {516, 0, 926}, 0, 1, {0, 0}, {0, 0}, {0, 0, 0, 0}};  // 1440x900 60 reduced blanking (DMT)
const RxGraphicsConfig kManual71 = {1904, 0, {512, 0, 934}, 0, 1, {0, 0}, {0, 0}, {0, 0, 0, 0}};  // 1440x900 60 (DMT)
const RxGraphicsConfig kManual72 = {1936, 0, {405, 0, 942}, 0, 1, {0, 0}, {0, 0}, {0, 0, 0, 0}};  // 1440x900 75 (DMT)
const RxGraphicsConfig kManual73 = {1952, 0, {356, 0, 948}, 0, 1, {0, 0}, {0, 0}, {0, 0, 0, 0}};  // 1440x900 85 (DMT)
const RxGraphicsConfig kManual74 = {1800, 0, {477, 0, 1000}, 0, 1, {0, 0}, {0, 0}, {0, 0, 0, 0}};  // 1600x900 60 reduced blanking (DMT)
const RxGraphicsConfig kManual76 = {1666, 0, {448, 0, 1066}, 0, 1, {0, 0}, {0, 0}, {0, 0, 0, 0}};  // 1280x1024 59.97 at 106.5 MHz (a second 1280x1024 row; not a DMT timing)
const RxGraphicsConfig kManual77 = {2160, 0, {352, 0, 1250}, 0, 1, {0, 0}, {0, 0}, {0, 0, 0, 0}};  // 1600x1200 65 (DMT)
const RxGraphicsConfig kManual78 = {2160, 0, {327, 0, 1250}, 0, 1, {0, 0}, {0, 0}, {0, 0, 0, 0}};  // 1600x1200 70 (DMT)
const RxGraphicsConfig kManual79 = {2160, 0, {305, 0, 1250}, 0, 1, {0, 0}, {0, 0}, {0, 0, 0, 0}};  // 1600x1200 75 (DMT)
const RxGraphicsConfig kManual80 = {2160, 0, {270, 0, 1250}, 0, 1, {0, 0}, {0, 0}, {0, 0, 0, 0}};  // 1600x1200 85 (DMT)
const RxGraphicsConfig kManual81 = {1840, 0, {443, 0, 1080}, 0, 1, {0, 0}, {0, 0}, {0, 0, 0, 0}};  // 1680x1050 60 reduced blanking (DMT)
const RxGraphicsConfig kManual82 = {2240, 0, {439, 0, 1089}, 0, 1, {0, 0}, {0, 0}, {0, 0, 0, 0}};  // 1680x1050 60 (DMT)
const RxGraphicsConfig kManual83 = {2272, 0, {348, 0, 1099}, 0, 1, {0, 0}, {0, 0}, {0, 0, 0, 0}};  // 1680x1050 75 (DMT)
const RxGraphicsConfig kManual84 = {2288, 0, {305, 0, 1105}, 0, 1, {0, 0}, {0, 0}, {0, 0, 0, 0}};  // 1680x1050 85 (DMT)
const RxGraphicsConfig kManual85 = {2080, 0, {430, 0, 1111}, 0, 1, {0, 0}, {0, 0}, {0, 0, 0, 0}};  // 1920x1080 60 reduced blanking (VESA CVT)
const RxGraphicsConfig kManual87 = {2592, 0, {384, 0, 1245}, 0, 1, {0, 0}, {0, 0}, {0, 0, 0, 0}};  // 1920x1200 60 (DMT)
const RxGraphicsConfig kManual88 = {2608, 0, {305, 0, 1255}, 0, 1, {0, 0}, {0, 0}, {0, 0, 0, 0}};  // 1920x1200 75 (DMT)
const RxGraphicsConfig kManual89 = {2624, 0, {267, 0, 1262}, 0, 1, {0, 0}, {0, 0}, {0, 0, 0, 0}};  // 1920x1200 85 (DMT)
const RxGraphicsConfig kManual108 = {1912, 0, {305, 0, 1105}, 0, 1, {0, 0}, {0, 0}, {0, 0, 0, 0}};  // 1400x1050 85 (DMT)
const RxGraphicsConfig kManual109 = {900, 0, {910, 0, 449}, 0, 1, {0, 0}, {0, 0}, {0, 0, 0, 0}};  // 720x400 70 (VGA text)
const RxGraphicsConfig kManual110 = {800, 0, {910, 0, 449}, 0, 1, {0, 0}, {0, 0}, {0, 0, 0, 0}};  // 640x350 70 (VGA)
const RxGraphicsConfig kManual111 = {800, 0, {910, 0, 449}, 0, 1, {0, 0}, {0, 0}, {0, 0, 0, 0}};  // 640x400 70 (VGA)
const RxGraphicsConfig kManual123 = {1520, 0, {605, 0, 790}, 0, 1, {0, 0}, {0, 0}, {0, 0, 0, 0}};  // 1360x768 60 reduced blanking (DMT)
const RxGraphicsConfig kManual124 = {1664, 0, {640, 0, 748}, 0, 1, {0, 0}, {0, 0}, {0, 0, 0, 0}};  // 1280x720 60 (VESA CVT)
const RxGraphicsConfig kManual125 = {2576, 0, {426, 0, 1120}, 0, 1, {0, 0}, {0, 0}, {0, 0, 0, 0}};  // 1920x1080 60 (VESA CVT)
const RxGraphicsConfig kManual126 = {2544, 0, {515, 0, 1114}, 0, 1, {0, 0}, {0, 0}, {0, 0, 0, 0}};  // 1920x1080 50 (VESA CVT)

}  // namespace

// By timing row; the entry after the last row has no list and ends the table.
const RxFormatConfigEntry RxFormatConfigTable[kRxTimingRows + 1] = {
    {kTv480i60, nullptr},  // 0 720x480i 59.94 (CEA-861 VIC 6/7)
    {kTv480i60, nullptr},  // 1 720x480i 59.94 (CEA-861 VIC 6/7)
    {kTv480i60, nullptr},  // 2 720x480i 59.94 (CEA-861 VIC 6/7)
    {kTv480i60, nullptr},  // 3 720x480i 59.94 (CEA-861 VIC 6/7)
    {kTv480i60, nullptr},  // 4 720x480i 60.00 (CEA-861 VIC 6/7, 60 Hz clock)
    {kTv576i50, nullptr},  // 5 720x576i 50 (CEA-861 VIC 21/22)
    {kTv576i50, nullptr},  // 6 720x576i 50 (CEA-861 VIC 21/22)
    {kTv576i50, nullptr},  // 7 720x576i 50 (CEA-861 VIC 21/22)
    {kTv576i50, nullptr},  // 8 720x576i 50 (CEA-861 VIC 21/22)
    {kNone, nullptr},  // 9 720x288p 50 (CEA-861 VIC 23/24)
    {kNone, nullptr},  // 10 720x240p 59.94 (CEA-861 VIC 8/9)
    {kTv480p60, nullptr},  // 11 720x480p 59.94 (CEA-861 VIC 2/3)
    {kTv576p50, nullptr},  // 12 720x576p 50 (CEA-861 VIC 17/18)
    {kTv480p60, nullptr},  // 13 720x480p 60.00 (CEA-861 VIC 2/3, 60 Hz clock)
    {kNone, nullptr},  // 14 1440x480p 59.94 (CEA-861 VIC 14/15)
    {kNone, nullptr},  // 15 1440x576p 50 (CEA-861 VIC 29/30)
    {kTv720p60, nullptr},  // 16 1280x720p 59.94 (CEA-861 VIC 4)
    {kTv720p50, nullptr},  // 17 1280x720p 50 (CEA-861 VIC 19)
    {kNone, nullptr},  // 18 1280x720p 24 (CEA-861 VIC 60)
    {kNone, nullptr},  // 19 1280x720p 25 (CEA-861 VIC 61)
    {kTv720p30, nullptr},  // 20 1280x720p 30 (CEA-861 VIC 62)
    {kTv1080i60, nullptr},  // 21 1920x1080i 59.94 (CEA-861 VIC 5)
    {kTv1080i50, nullptr},  // 22 1920x1080i 50 (CEA-861 VIC 20)
    {kNone, nullptr},  // 23 1920x1080i 50, 1250 lines (CEA-861 VIC 39)
    {kTv1080i60, nullptr},  // 24 1920x1080i 60.00 (CEA-861 VIC 5, 60 Hz clock)
    {kTv1080p60, nullptr},  // 25 1920x1080p 59.94 (CEA-861 VIC 16)
    {kTv1080p50, nullptr},  // 26 1920x1080p 50 (CEA-861 VIC 31)
    {kTv1080p30, nullptr},  // 27 1920x1080p 30 (CEA-861 VIC 34)
    {kTv1080p24, nullptr},  // 28 1920x1080p 23.98 (CEA-861 VIC 32)
    {kTv1080p24, nullptr},  // 29 1920x1080p 24 (CEA-861 VIC 32)
    {kTv1080p25, nullptr},  // 30 1920x1080p 25 (CEA-861 VIC 33)
    {kVga60, nullptr},  // 31 640x480 59.94 (DMT, CEA-861 VIC 1)
    {kManual, &kManual32},  // 32 640x350 85 (DMT)
    {kManual, &kManual33},  // 33 640x400 85 (DMT)
    {kManual, &kManual34},  // 34 720x400 85 (DMT)
    {kVga75, nullptr},  // 35 640x480 75 (DMT)
    {kVga85, nullptr},  // 36 640x480 85 (DMT)
    {kSvga56, nullptr},  // 37 800x600 56 (DMT)
    {kSvga60, nullptr},  // 38 800x600 60 (DMT)
    {kSvga72, nullptr},  // 39 800x600 72 (DMT)
    {kSvga75, nullptr},  // 40 800x600 75 (DMT)
    {kSvga85, nullptr},  // 41 800x600 85 (DMT)
    {kManual, &kManual42},  // 42 848x480 60 (DMT)
    {kManual, &kManual43},  // 43 1024x768i 43 (DMT, 87 Hz fields)
    {kTv720p60, nullptr},  // 44 1280x720 60 (DMT, CEA-861 VIC 4)
    {kManual, &kManual45},  // 45 1280x768 60 reduced blanking (DMT)
    {kXga60, nullptr},  // 46 1024x768 60 (DMT)
    {kXga70, nullptr},  // 47 1024x768 70 (DMT)
    {kXga75, nullptr},  // 48 1024x768 75 (DMT)
    {kXga85, nullptr},  // 49 1024x768 85 (DMT)
    {kManual, &kManual50},  // 50 1152x864 75 (DMT)
    {kManual, &kManual51},  // 51 1280x768 60 (DMT)
    {kManual, &kManual52},  // 52 1280x768 75 (DMT)
    {kManual, &kManual53},  // 53 1280x768 85 (DMT)
    {kManual, &kManual54},  // 54 1280x800 60 reduced blanking (DMT)
    {kManual, &kManual55},  // 55 1280x800 60 (DMT)
    {kManual, &kManual56},  // 56 1280x800 75 (DMT)
    {kManual, &kManual57},  // 57 1280x800 85 (DMT)
    {kManual, &kManual58},  // 58 1280x960 60 (DMT)
    {kManual, &kManual59},  // 59 1280x960 85 (DMT)
    {kSxga60, nullptr},  // 60 1280x1024 60 (DMT)
    {kSxga75, nullptr},  // 61 1280x1024 75 (DMT)
    {kManual, &kManual62},  // 62 1280x1024 85 (DMT)
    {k1360x768, nullptr},  // 63 1360x768 60 (DMT)
    {k1366x768, nullptr},  // 64 1366x768 60 (DMT)
    {kManual, &kManual65},  // 65 1366x768 60 reduced blanking (DMT)
    {kManual, &kManual66},  // 66 1400x1050 60 reduced blanking (DMT)
    {kSxgaPlus60, nullptr},  // 67 1400x1050 60 (DMT)
    {kSxgaPlus75, nullptr},  // 68 1400x1050 75 (DMT)
    {kManual, &kManual69},  // 69 1024x768 60 at 94.5 MHz (a second 1024x768 at 60 Hz row; not a DMT timing)
    {kManual, &kManual70},  // 70 1440x900 60 reduced blanking (DMT)
    {kManual, &kManual71},  // 71 1440x900 60 (DMT)
    {kManual, &kManual72},  // 72 1440x900 75 (DMT)
    {kManual, &kManual73},  // 73 1440x900 85 (DMT)
    {kManual, &kManual74},  // 74 1600x900 60 reduced blanking (DMT)
    {kUxga60, nullptr},  // 75 1600x1200 60 (DMT)
    {kManual, &kManual76},  // 76 1280x1024 59.97 at 106.5 MHz (a second 1280x1024 row; not a DMT timing)
    {kManual, &kManual77},  // 77 1600x1200 65 (DMT)
    {kManual, &kManual78},  // 78 1600x1200 70 (DMT)
    {kManual, &kManual79},  // 79 1600x1200 75 (DMT)
    {kManual, &kManual80},  // 80 1600x1200 85 (DMT)
    {kManual, &kManual81},  // 81 1680x1050 60 reduced blanking (DMT)
    {kManual, &kManual82},  // 82 1680x1050 60 (DMT)
    {kManual, &kManual83},  // 83 1680x1050 75 (DMT)
    {kManual, &kManual84},  // 84 1680x1050 85 (DMT)
    {kManual, &kManual85},  // 85 1920x1080 60 reduced blanking (VESA CVT)
    {kWuxga60Rb, nullptr},  // 86 1920x1200 60 reduced blanking (DMT)
    {kManual, &kManual87},  // 87 1920x1200 60 (DMT)
    {kManual, &kManual88},  // 88 1920x1200 75 (DMT)
    {kManual, &kManual89},  // 89 1920x1200 85 (DMT)
    {kTv576i50, nullptr},  // 90 1440x576i 50 (CEA-861 VIC 21/22 without repetition)
    {kTv480i60, nullptr},  // 91 1440x480i 59.94 (CEA-861 VIC 6/7 without repetition)
    {kNone, nullptr},  // 92 1440x288p 50 (CEA-861 VIC 23/24 without repetition)
    {kNone, nullptr},  // 93 1440x240p 60 (CEA-861 VIC 8/9 without repetition, 60 Hz clock)
    {kNone, nullptr},  // 94 1440x240p 59.94 (CEA-861 VIC 8/9 without repetition)
    {kNone, nullptr},  // 95 1280x720p 100 (CEA-861 VIC 41)
    {kNone, nullptr},  // 96 1280x720p 120 (CEA-861 VIC 47)
    {kNone, nullptr},  // 97 720x576p 100 (CEA-861 VIC 42/43)
    {kNone, nullptr},  // 98 720x480p 119.88 (CEA-861 VIC 48/49)
    {kNone, nullptr},  // 99 1920x1080i 100 (CEA-861 VIC 40)
    {kNone, nullptr},  // 100 1920x1080i 120 (CEA-861 VIC 46)
    {kNone, nullptr},  // 101 720x576i 100 (CEA-861 VIC 44/45)
    {kNone, nullptr},  // 102 1440x480p 60 (CEA-861 VIC 14/15, 60 Hz clock)
    {kNone, nullptr},  // 103 720x480i 119.88 (CEA-861 VIC 50/51)
    {kNone, nullptr},  // 104 1280x720p 23.98 (CEA-861 VIC 60)
    {kTv720p30, nullptr},  // 105 1280x720p 29.97 (CEA-861 VIC 62)
    {kTv1080p30, nullptr},  // 106 1920x1080p 29.97 (CEA-861 VIC 34)
    {kVga60, nullptr},  // 107 640x480 60 (CEA-861 VIC 1, 60 Hz clock)
    {kManual, &kManual108},  // 108 1400x1050 85 (DMT)
    {kManual, &kManual109},  // 109 720x400 70 (VGA text)
    {kManual, &kManual110},  // 110 640x350 70 (VGA)
    {kManual, &kManual111},  // 111 640x400 70 (VGA)
    {kNone, nullptr},  // 112 720x576p 200 (CEA-861 VIC 52/53)
    {kTv1080p60, nullptr},  // 113 1920x1080p 60 (CEA-861 VIC 16)
    {kNone, nullptr},  // 114 720x480p 239.76 (CEA-861 VIC 56/57)
    {kTv1080p50, nullptr},  // 115 1920x1080p 50 (CEA-861 VIC 31)
    {kNone, nullptr},  // 116 720x576i 200 (CEA-861 VIC 54/55)
    {kNone, nullptr},  // 117 720x480i 239.76 (CEA-861 VIC 58/59)
    {kNone, nullptr},  // 118 1920x1080p 100 (CEA-861 VIC 64)
    {kNone, nullptr},  // 119 1920x1080p 119.88 (CEA-861 VIC 63)
    {kNone, nullptr},  // 120 1280x720p 119.88 (CEA-861 VIC 47)
    {kNone, nullptr},  // 121 1920x1080i 119.88 (CEA-861 VIC 46)
    {kNone, nullptr},  // 122 1920x1080p 120 (CEA-861 VIC 63)
    {kManual, &kManual123},  // 123 1360x768 60 reduced blanking (DMT)
    {kManual, &kManual124},  // 124 1280x720 60 (VESA CVT)
    {kManual, &kManual125},  // 125 1920x1080 60 (VESA CVT)
    {kManual, &kManual126},  // 126 1920x1080 50 (VESA CVT)
    {kVga72, nullptr},  // 127 640x480 72 (DMT)
    {nullptr, nullptr},
};
