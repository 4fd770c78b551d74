// CBrixVDecoderIT6603: the timing table and the identification of the measured input
// timing in it, the register defaults, the output-format registers by output mode and
// the colour-space conversion from the input colour to the output colour.

#include <cstring>

#include "driver/source/avs_capture/chips/it6603.h"
#include "driver/source/avs_capture/os_services.h"

namespace {

// The counter value of a clock: 3456000 / kHz, rounded, at most 255.
constexpr UCHAR CountOf(ULONG khz) {
  // The count is rounded to nearest by adding half the clock before dividing. With the base of
  // 3456000, 25200 kHz gives (3456000 + 12600) / 25200 = 137. 13500 kHz gives 256, which the test
  // clamps to 255 so it fits the byte.
  return static_cast<UCHAR>((kIt6603ClockCountBase + khz / 2) / khz > 255 ? 255
                                                                          : (kIt6603ClockCountBase + khz / 2) / khz);
}

// These are short aliases used only in the table rows. A row without P is treated as interlaced by
// It6603RowRate and MatchTiming, and HP and VP are carried in the row's flags unchanged.
constexpr UCHAR P = kIt6603Progressive;
constexpr UCHAR HP = kIt6603HPositive;
constexpr UCHAR VP = kIt6603VPositive;

}  // namespace

// Active width, height, total pixels, lines, clock (kHz), horizontal front porch,
// sync, back porch, vertical front porch, sync, back porch, flags, refresh (Hz).
#define ROW(aw, ah, tw, th, khz, hfp, hs, hbp, vfp, vs, vbp, flags, hz) \
  {aw, ah, tw, th, khz, CountOf(khz), 0, hfp, hs, hbp, vfp, vs, vbp, flags, hz, {0, 0, 0}}

// Rows 0, 1, 2, 3, 6 and 7 are the receiver's own; the others are filled from
// CEA-861 (television formats: rows 4, 5, 8 to 16, 70 to 72 and 76) and VESA DMT
// (graphics formats: rows 17 to 69) and VESA CVT (rows 73 to 75 and 77). Interlaced
// rows give field figures; the horizontal figures of repeated-pixel formats count
// TMDS clocks (1440 for 720 pixels sent twice), as the chip measures them.
const It6603Timing It6603TimingTable[kIt6603TimingRows] = {
    // television formats (CEA-861)
    ROW(640, 480, 800, 525, 25200, 16, 96, 48, 10, 2, 33, P, 60),                    // 0 VIC 1
    ROW(720, 480, 858, 525, 27000, 16, 62, 60, 9, 6, 30, P, 60),                     // 1 VIC 2/3
    ROW(1280, 720, 1650, 750, 74250, 110, 40, 220, 5, 5, 20, P | HP | VP, 60),       // 2 VIC 4
    ROW(1920, 540, 2200, 562, 74250, 88, 44, 148, 2, 5, 15, HP | VP, 30),            // 3 VIC 5, 1080i60
    ROW(1440, 240, 1716, 262, 27000, 38, 124, 114, 4, 3, 15, 0, 30),                 // 4 VIC 6/7, 480i
    ROW(1440, 288, 1728, 312, 27000, 24, 126, 138, 2, 3, 19, 0, 25),                 // 5 VIC 21/22, 576i
    ROW(1920, 1080, 2200, 1125, 148500, 88, 44, 148, 4, 5, 36, P | HP | VP, 60),     // 6 VIC 16
    ROW(720, 576, 864, 625, 27000, 12, 64, 68, 5, 5, 39, P, 50),                     // 7 VIC 17/18
    ROW(1280, 720, 1980, 750, 74250, 440, 40, 220, 5, 5, 20, P | HP | VP, 50),       // 8 VIC 19
    ROW(1920, 540, 2640, 562, 74250, 528, 44, 148, 2, 5, 15, HP | VP, 25),           // 9 VIC 20, 1080i50
    ROW(720, 240, 858, 262, 13500, 19, 62, 57, 4, 3, 15, 0, 30),                     // 10 480i, 13.5 MHz
    ROW(720, 288, 864, 312, 13500, 12, 63, 69, 2, 3, 19, 0, 25),                     // 11 576i, 13.5 MHz
    ROW(1440, 240, 1716, 262, 27000, 38, 124, 114, 4, 3, 15, P, 60),                 // 12 VIC 8/9, 240p
    ROW(1440, 288, 1728, 312, 27000, 24, 126, 138, 2, 3, 19, P, 50),                 // 13 VIC 23/24, 288p
    ROW(1920, 1080, 2750, 1125, 74250, 638, 44, 148, 4, 5, 36, P | HP | VP, 24),     // 14 VIC 32
    ROW(1920, 1080, 2640, 1125, 74250, 528, 44, 148, 4, 5, 36, P | HP | VP, 25),     // 15 VIC 33
    ROW(1920, 1080, 2200, 1125, 74250, 88, 44, 148, 4, 5, 36, P | HP | VP, 30),      // 16 VIC 34
    // graphics formats (VESA DMT)
    ROW(640, 480, 800, 525, 25175, 16, 96, 48, 10, 2, 33, P, 60),                    // 17
    ROW(640, 480, 832, 520, 31500, 24, 40, 128, 9, 3, 28, P, 72),                    // 18
    ROW(640, 480, 840, 500, 31500, 16, 64, 120, 1, 3, 16, P, 75),                    // 19
    ROW(640, 480, 832, 509, 36000, 56, 56, 80, 1, 3, 25, P, 85),                     // 20
    ROW(720, 400, 936, 446, 35500, 36, 72, 108, 1, 3, 42, P | VP, 85),               // 21
    ROW(800, 600, 1024, 625, 36000, 24, 72, 128, 1, 2, 22, P | HP | VP, 56),         // 22
    ROW(800, 600, 1056, 628, 40000, 40, 128, 88, 1, 4, 23, P | HP | VP, 60),         // 23
    ROW(800, 600, 1040, 666, 50000, 56, 120, 64, 37, 6, 23, P | HP | VP, 72),        // 24
    ROW(800, 600, 1056, 625, 49500, 16, 80, 160, 1, 3, 21, P | HP | VP, 75),         // 25
    ROW(800, 600, 1048, 631, 56250, 32, 64, 152, 1, 3, 27, P | HP | VP, 85),         // 26
    ROW(848, 480, 1088, 517, 33750, 16, 112, 112, 6, 8, 23, P | HP | VP, 60),        // 27
    ROW(1024, 768, 1344, 806, 65000, 24, 136, 160, 3, 6, 29, P, 60),                 // 28
    ROW(1024, 768, 1328, 806, 75000, 24, 136, 144, 3, 6, 29, P, 70),                 // 29
    ROW(1024, 768, 1312, 800, 78750, 16, 96, 176, 1, 3, 28, P | HP | VP, 75),        // 30
    ROW(1024, 768, 1376, 808, 94500, 48, 96, 208, 1, 3, 36, P | HP | VP, 85),        // 31
    ROW(1152, 864, 1600, 900, 108000, 64, 128, 256, 1, 3, 32, P | HP | VP, 75),      // 32
    ROW(1280, 768, 1440, 790, 68250, 48, 32, 80, 3, 7, 12, P | HP, 60),              // 33 reduced blanking
    ROW(1280, 768, 1664, 798, 79500, 64, 128, 192, 3, 7, 20, P | VP, 60),            // 34
    ROW(1280, 768, 1696, 805, 102250, 80, 128, 208, 3, 7, 27, P | VP, 75),           // 35
    ROW(1280, 768, 1712, 809, 117500, 80, 136, 216, 3, 7, 31, P | VP, 85),           // 36
    ROW(1280, 800, 1440, 823, 71000, 48, 32, 80, 3, 6, 14, P | HP, 60),              // 37 reduced blanking
    ROW(1280, 800, 1680, 831, 83500, 72, 128, 200, 3, 6, 22, P | VP, 60),            // 38
    ROW(1280, 800, 1696, 838, 106500, 80, 128, 208, 3, 6, 29, P | VP, 75),           // 39
    ROW(1280, 800, 1712, 843, 122500, 80, 136, 216, 3, 6, 34, P | VP, 85),           // 40
    ROW(1280, 960, 1800, 1000, 108000, 96, 112, 312, 1, 3, 36, P | HP | VP, 60),     // 41
    ROW(1280, 960, 1728, 1011, 148500, 64, 160, 224, 1, 3, 47, P | HP | VP, 85),     // 42
    ROW(1280, 1024, 1688, 1066, 108000, 48, 112, 248, 1, 3, 38, P | HP | VP, 60),    // 43
    ROW(1280, 1024, 1688, 1066, 135000, 16, 144, 248, 1, 3, 38, P | HP | VP, 75),    // 44
    ROW(1280, 1024, 1728, 1072, 157500, 64, 160, 224, 1, 3, 44, P | HP | VP, 85),    // 45
    ROW(1360, 768, 1792, 795, 85500, 64, 112, 256, 3, 6, 18, P | HP | VP, 60),       // 46
    ROW(1366, 768, 1792, 798, 85500, 70, 143, 213, 3, 3, 24, P | HP | VP, 60),       // 47
    ROW(1366, 768, 1500, 800, 72000, 14, 56, 64, 1, 3, 28, P | HP | VP, 60),         // 48 reduced blanking
    ROW(1400, 1050, 1560, 1080, 101000, 48, 32, 80, 3, 4, 23, P | HP, 60),           // 49 reduced blanking
    ROW(1400, 1050, 1864, 1089, 121750, 88, 144, 232, 3, 4, 32, P | VP, 60),         // 50
    ROW(1400, 1050, 1896, 1099, 156000, 104, 144, 248, 3, 4, 42, P | VP, 75),        // 51
    ROW(1440, 900, 1600, 926, 88750, 48, 32, 80, 3, 6, 17, P | HP, 60),              // 52 reduced blanking
    ROW(1440, 900, 1904, 934, 106500, 80, 152, 232, 3, 6, 25, P | VP, 60),           // 53
    ROW(1440, 900, 1936, 942, 136750, 96, 152, 248, 3, 6, 33, P | VP, 75),           // 54
    ROW(1440, 900, 1952, 948, 157000, 104, 152, 256, 3, 6, 39, P | VP, 85),          // 55
    ROW(1600, 900, 1800, 1000, 108000, 24, 80, 96, 1, 3, 96, P | HP | VP, 60),       // 56 reduced blanking
    ROW(1600, 1200, 2160, 1250, 162000, 64, 192, 304, 1, 3, 46, P | HP | VP, 60),    // 57
    ROW(1600, 1200, 2160, 1250, 175500, 64, 192, 304, 1, 3, 46, P | HP | VP, 65),    // 58
    ROW(1600, 1200, 2160, 1250, 189000, 64, 192, 304, 1, 3, 46, P | HP | VP, 70),    // 59
    ROW(1600, 1200, 2160, 1250, 202500, 64, 192, 304, 1, 3, 46, P | HP | VP, 75),    // 60
    ROW(1600, 1200, 2160, 1250, 229500, 64, 192, 304, 1, 3, 46, P | HP | VP, 85),    // 61
    ROW(1680, 1050, 1840, 1080, 119000, 48, 32, 80, 3, 6, 21, P | HP, 60),           // 62 reduced blanking
    ROW(1680, 1050, 2240, 1089, 146250, 104, 176, 280, 3, 6, 30, P | VP, 60),        // 63
    ROW(1680, 1050, 2272, 1099, 187000, 120, 176, 296, 3, 6, 40, P | VP, 75),        // 64
    ROW(1680, 1050, 2288, 1105, 214750, 128, 176, 304, 3, 6, 46, P | VP, 85),        // 65
    ROW(1920, 1200, 2080, 1235, 154000, 48, 32, 80, 3, 6, 26, P | HP, 60),           // 66 reduced blanking
    ROW(1920, 1200, 2592, 1245, 193250, 136, 200, 336, 3, 6, 36, P | VP, 60),        // 67
    ROW(1920, 1200, 2608, 1255, 245250, 136, 208, 344, 3, 6, 43, P | VP, 75),        // 68
    ROW(1920, 1200, 2624, 1262, 281250, 144, 208, 352, 3, 6, 50, P | VP, 85),        // 69
    // 720p at 25 and 30 Hz, 1080p at 50 Hz (CEA-861) and 1080p graphics timings (CVT)
    ROW(1280, 720, 3960, 750, 74250, 2420, 40, 220, 5, 5, 20, P | HP | VP, 25),      // 70 VIC 61
    ROW(1280, 720, 3300, 750, 74250, 1760, 40, 220, 5, 5, 20, P | HP | VP, 30),      // 71 VIC 62
    ROW(1920, 1080, 2640, 1125, 148500, 528, 44, 148, 4, 5, 36, P | HP | VP, 50),    // 72 VIC 31
    ROW(1920, 1080, 2576, 1120, 173000, 128, 200, 328, 3, 5, 32, P | VP, 60),        // 73 CVT
    ROW(1920, 1080, 2080, 1111, 138500, 48, 32, 80, 3, 5, 23, P | HP, 60),           // 74 CVT reduced blanking
    ROW(1920, 1080, 2544, 1114, 141500, 120, 200, 304, 3, 5, 26, P | VP, 50),        // 75 CVT
    ROW(1280, 720, 3300, 750, 59400, 1760, 40, 220, 5, 5, 20, P | HP | VP, 24),      // 76 VIC 60
    ROW(1280, 720, 1664, 748, 74500, 64, 128, 192, 3, 5, 20, P | VP, 60),            // 77 CVT
};
#undef ROW

// Returns the row's rate as the fraction num / den in hertz. Row 2 gives 74250000 / (1650 * 750) =
// 60. Interlaced row 3 gives 148500000 / (2200 * 1125) = 60 per second, counting fields.
void It6603RowRate(const It6603Timing& row, ULONG* num, ULONG* den) {
  const BOOLEAN interlaced = (row.Flags & kIt6603Progressive) == 0;
  // Interlaced rows hold one field's lines, so 2 * lines + 1 rebuilds the frame total: 262 becomes
  // 525, and 562 becomes 1125. The numerator is doubled to match.
  const ULONG lines = interlaced ? 2u * row.TotalLines + 1 : row.TotalLines;
  *num = row.PixelClock * 1000u * (interlaced ? 2 : 1);
  *den = static_cast<ULONG>(row.TotalPixels) * lines;
}

// These are register and value pairs, written in order by SetDefaultRegisterValue. The 0xFF entry
// only ends the list and is never written, so it must stay last.
const It6603RegisterValue It6603DefaultRegisters[] = {
    {0x0F, 0x00}, {0x08, 0xAB}, {0x3B, 0x40}, {0x68, 0x03}, {0x6B, 0x11}, {0x6C, 0x00}, {0x93, 0x43},
    {0x94, 0x4F}, {0x95, 0x87}, {0x96, 0x33}, {0x56, 0x01}, {0x97, 0x0E}, {0xFF, 0x00},
};

// Offsets[range] supplies three bytes, and each matrix has nine 16-bit coefficients indexed
// [range][standard]. Range 0 is chosen when the relevant 0x20 flag is set, and standard 0 when
// 0x10 is set, as SetColorSpaceConvert selects them.
const It6603CscTables It6603Csc = {
    {{0x00, 0x80, 0x00}, {0x10, 0x80, 0x10}},
    {
        {{0x0800, 0x3C53, 0x3E89, 0x0800, 0x0C51, 0x0000, 0x0800, 0x0000, 0x0E87},
         {0x0800, 0x3A6A, 0x3D4F, 0x0800, 0x0AF7, 0x0000, 0x0800, 0x0000, 0x0DDB}},
        {{0x094F, 0x3BBA, 0x3E4B, 0x094F, 0x0E56, 0x0000, 0x094F, 0x0000, 0x10E7},
         {0x094F, 0x3981, 0x3CDF, 0x094F, 0x0CC2, 0x0000, 0x094F, 0x0000, 0x101E}},
    },
    {
        {{0x05B8, 0x01B4, 0x0093, 0x3C49, 0x0418, 0x3F9F, 0x3CD9, 0x3F10, 0x0418},
         {0x04B2, 0x0264, 0x00E9, 0x3C93, 0x0418, 0x3F56, 0x3D49, 0x3E9F, 0x0418}},
        {{0x04E5, 0x0178, 0x0081, 0x3CCE, 0x0384, 0x3FAE, 0x3D49, 0x3F33, 0x0384},
         {0x0409, 0x020E, 0x00C8, 0x3D0E, 0x0384, 0x3F6E, 0x3DAC, 0x3ED0, 0x0384}},
    },
};

namespace {

// Registers 0x3D, 0x1B, 0x1C by output mode.
struct OutputFormat {
  // Holds the three register values for one output mode. LoadCustomizeDefaultSetting both writes
  // them and keeps them in m_OutputRegisters in the order 1B, 1C, 3D.
  UCHAR R3D, R1B, R1C;
  // This is a printf-style format whose %s receives the calling method's name.
  const char* Trace;
};
// The table is indexed directly by m_OutputMode, so the entry order must follow the numbering of
// the output modes.
const OutputFormat kOutputFormats[] = {
    {0x00, 0x00, 0x00, "%s  OUTPUT_24BIT_RGB"},     {0x40, 0x20, 0x00, "%s  OUTPUT_16BIT_YUV422"},
    {0x80, 0x00, 0x00, "%s OUTPUT_24BIT_YUV444"},   {0x40, 0x20, 0x44, "%s OUTPUT_CCIR656"},
    {0x40, 0x20, 0x40, "%s OUTPUT_SYNC_EMBEDDED"},  {0x40, 0x00, 0x00, "%s OUTPUT_24BIT_YUV422"},
};
// Used for any mode past the end of kOutputFormats. It writes the same zeros as the first entry
// and only the trace differs.
const OutputFormat kUnknownOutput = {0x00, 0x00, 0x00, "%s  Error: unknown video output type"};

// Gives the absolute difference of two unsigned values without wrapping below zero.
ULONG Distance(ULONG a, ULONG b) { return a > b ? a - b : b - a; }

}  // namespace

// Values up to OUTPUT_24BIT_YUV422 pass through unchanged, and any larger value becomes
// OUTPUT_24BIT_YUV444.
ULONG CBrixVDecoderIT6603::OutputModeOf(ULONG ltcs) { return ltcs <= OUTPUT_24BIT_YUV422 ? ltcs : OUTPUT_24BIT_YUV444; }

// Reduces an output mode to one of three colour classes, the same values kept in the low two bits
// of the colour flags.
UCHAR CBrixVDecoderIT6603::OutputClassOf(ULONG mode) {
  switch (mode) {
    case OUTPUT_24BIT_RGB: return kIt6603ColourRgb;
    case OUTPUT_24BIT_YUV444: return kIt6603ColourYuv444;
    default: return kIt6603ColourYuv422;  // every 4:2:2 and embedded-sync mode
  }
}

// ---- timing identification ----

LONG CBrixVDecoderIT6603::MatchTiming(const It6603Timing& m) {
  // With no measured clock the scan is skipped and -1 is returned at once.
  if (m.PixelClock == 0) return -1;
  // The first row passing every test wins, so when rows overlap, such as 0 and 17 with identical
  // geometry and clocks 25 kHz apart, the earlier row is returned.
  for (ULONG i = 0; i < kIt6603TimingRows; ++i) {
    const It6603Timing& row = It6603TimingTable[i];
    // The integer percentage truncates, so gaps just under 4 percent still pass. A row of 74250
    // against 71500 gives 2750 * 100 / 74250 = 3, accepted, while 71000 gives 4, rejected.
    if (Distance(row.PixelClock, m.PixelClock) * 100 / row.PixelClock > 3) continue;
    // Active width must match exactly, since it is the only field compared with no tolerance.
    if (row.ActiveWidth != m.ActiveWidth) continue;
    // 1280-wide sources vary their line length more: twice the tolerance.
    const ULONG totalAllowed = row.ActiveWidth == 1280 ? 8 : 4;
    if (Distance(row.TotalPixels, m.TotalPixels) > totalAllowed) continue;
    // Height and total lines are compared loosely. Sync polarity and refresh are never compared,
    // so rows differing only in those cannot be told apart.
    if (Distance(row.ActiveHeight, m.ActiveHeight) > 10) continue;
    if (Distance(row.TotalLines, m.TotalLines) > 40) continue;
    if ((row.Flags & kIt6603Progressive) != (m.Flags & kIt6603Progressive)) continue;
    return static_cast<LONG>(i);
  }
  return -1;
}

// Reads the timing registers, decodes them into a copy of the current timing, and looks the result
// up in the table. On success m_CurrentTiming becomes the table row and TRUE is returned. On
// failure it holds the raw measurement and FALSE is returned. Fields not measured here, such as
// refresh and polarity flags, carry over from the previous timing.
BOOLEAN CBrixVDecoderIT6603::bGetSyncInfo() {
  // Measured into a copy: the current timing changes in one step.
  It6603Timing t = m_CurrentTiming;
  // All thirteen registers from 0x58 to 0x64 are read before any decoding.
  const UCHAR r58 = Read(0x58), r59 = Read(0x59), r5A = Read(0x5A), r5B = Read(0x5B), r5C = Read(0x5C),
              r5D = Read(0x5D), r5E = Read(0x5E), r5F = Read(0x5F), r60 = Read(0x60), r61 = Read(0x61),
              r62 = Read(0x62), r63 = Read(0x63), r64 = Read(0x64);

  // Forms a 12-bit total from the low nibble of 0x5A over 0x59. For example, r5A 0x08 and r59 0x98
  // give 0x898, which is 2200.
  const ULONG hTotal = ((r5A & 0x0F) << 8) + r59;
  // Bits 4 to 6 of 0x5A become bits 8 to 10 of the active width.
  ULONG hActive = ((r5A & 0x70) << 4) + r5B;
  // Bit 11 of the active width is not read. It is set whenever the result would still be below the
  // total. For example, 1920 (0x780) with total 2200 gives 0xF80 = 3968, which is not below 2200,
  // so it stays 1920.
  if ((hActive | 0x800) < hTotal) hActive |= 0x800;
  const ULONG hSync = ((r5D & 0x01) << 8) + r5C;
  // The high nibble of 0x5D supplies bits 8 to 11 of the front porch.
  const ULONG hFront = ((r5D & 0xF0) << 4) + r5E;
  const ULONG hUsed = hFront + hSync + hActive;
  t.TotalPixels = static_cast<USHORT>(hTotal);
  t.ActiveWidth = static_cast<USHORT>(hActive);
  t.HSyncWidth = static_cast<USHORT>(hSync);
  t.HFrontPorch = static_cast<USHORT>(hFront);
  // The back porch is whatever remains of the line after front porch, sync and active. It is
  // clamped to 0 when their sum reaches the total.
  t.HBackPorch = static_cast<USHORT>(hUsed < hTotal ? hTotal - hUsed : 0);

  // Bits 0 to 2 of 0x60 are the high bits of an 11-bit line total.
  const ULONG vTotal = ((r60 & 0x07) << 8) + r5F;
  ULONG vActive = ((r60 & 0x30) << 4) + r61;
  // Bit 10 of the active height is inferred the same way as bit 11 of the width.
  if ((vActive | 0x400) < vTotal) vActive |= 0x400;
  t.TotalLines = static_cast<USHORT>(vTotal);
  t.ActiveHeight = static_cast<USHORT>(vActive);
  t.VBackPorch = r62;
  t.VFrontPorch = r63;
  // Vertical sync width is not measured here and is stored as 0.
  t.VSyncWidth = 0;

  // Bit 1 of 0x58 set means interlaced, which clears the progressive flag. All other flag bits
  // keep their previous values.
  t.Flags = static_cast<UCHAR>((t.Flags & ~kIt6603Progressive) | ((r58 & 0x02) ? 0 : kIt6603Progressive));
  t.ClockCount = r64;
  // A zero count cannot be divided by, so the measurement is stored with the fixed clock 1234 and
  // the call fails. That nonzero clock still lets MatchTiming's percentage test run.
  if (r64 == 0) {
    t.PixelClock = 1234;
    m_CurrentTiming = t;
    return FALSE;
  }
  // This inverts CountOf with truncation: a count of 137 gives 3456000 / 137 = 25226 kHz.
  t.PixelClock = kIt6603ClockCountBase / r64;

  const LONG row = MatchTiming(t);
  // On no match the raw measurement is kept, so SetDefaultVideoInputFormat still sees the measured
  // width and height.
  if (row < 0) {
    m_pServices->Trace("%s  Error: no match found\n", "CBrixVDecoderIT6603::bGetSyncInfo");
    m_CurrentTiming = t;
    return FALSE;
  }
  // This traces only matches that needed the widened 1280 tolerance, a total differing by 5 to 8
  // pixels. The match is still accepted.
  if (It6603TimingTable[row].ActiveWidth == 1280 && Distance(It6603TimingTable[row].TotalPixels, t.TotalPixels) > 4)
    m_pServices->Trace("%s  Info: 1280 check ", "CBrixVDecoderIT6603::bGetSyncInfo");
  // The whole row replaces the measurement, so measured porches are dropped in favour of the table
  // figures.
  m_CurrentTiming = It6603TimingTable[row];
  return TRUE;
}

// ---- register defaults and the output format ----

void CBrixVDecoderIT6603::SetDefaultRegisterValue() {
  m_pServices->Trace("%s +", "CBrixVDecoderIT6603::SetDefaultRegisterValue");
  // Writes pairs until the 0xFF sentinel.
  for (const It6603RegisterValue* p = It6603DefaultRegisters; p->Register != 0xFF; ++p) WriteRegister(p->Register, p->Value);
  // The shift by 6 places the output class in bits 6 and 7 of 0x3D, the bits
  // LoadCustomizeDefaultSetting reads back.
  ModifyRegister(0x3D, 0x3F, static_cast<UCHAR>(m_OutputClass << 6));
  if (m_Revision > 0xA2) WriteRegister(0x9B, 0x01);
}

void CBrixVDecoderIT6603::LoadCustomizeDefaultSetting() {
  // Modes outside the table fall back to kUnknownOutput instead of indexing past its end.
  const OutputFormat& f = m_OutputMode < sizeof(kOutputFormats) / sizeof(kOutputFormats[0])
                              ? kOutputFormats[m_OutputMode]
                              : kUnknownOutput;
  m_pServices->Trace(f.Trace, "CBrixVDecoderIT6603::LoadCustomizeDefaultSetting");
  m_OutputRegisters[0] = f.R1B;
  m_OutputRegisters[1] = f.R1C;
  m_OutputRegisters[2] = f.R3D;
  // The six writes go in a fixed order, with 0x3D written before 0x1B and 0x1C.
  WriteRegister(0x1D, 0x30);
  WriteRegister(0x75, 0x60);
  WriteRegister(0x3D, f.R3D);
  WriteRegister(0x1B, f.R1B);
  WriteRegister(0x1C, f.R1C);
  WriteRegister(0x78, 0xC1);
  // The output class is what the chip took, as read back.
  const UCHAR bus = static_cast<UCHAR>((Read(0x3D, f.R3D) >> 6) & 0x03);
  // A value of 1 maps to 4:2:2 and 2 to 4:4:4, while 0 or 3 both map to RGB.
  const UCHAR colour = bus == 1 ? kIt6603ColourYuv422 : bus == 2 ? kIt6603ColourYuv444 : kIt6603ColourRgb;
  // Only the class bits are replaced. Bits 0x20, 0x40 and 0x80, which SetColorSpaceConvert reads,
  // are preserved.
  m_OutputColourFlags = static_cast<UCHAR>((m_OutputColourFlags & ~0x03) | colour);
  Read(0x19);
}

// ---- the input colour and the conversion ----

void CBrixVDecoderIT6603::SetDefaultVideoInputFormat() {
  Read(0x20);
  // This depends on m_CurrentTiming, so it reflects the last bGetSyncInfo call.
  const It6603Timing& t = m_CurrentTiming;
  // 1280x720 counts as BT.709, but 1280x1024 does not. SetColorimetryByInfoFrame's fallback uses
  // width 1280 or more instead.
  const BOOLEAN bt709 = t.ActiveWidth == 1920 || (t.ActiveWidth == 1280 && t.ActiveHeight == 720);
  // Clears the class bits together with 0x10 and 0x20, so the input class becomes 0 and the range
  // bit ends up clear.
  m_InputColourFlags = static_cast<UCHAR>((m_InputColourFlags & ~0x33) | (bt709 ? 0x10 : 0x00));
  SetColorSpaceConvert();
}

// Takes the input colour class from bits 5 and 6 of the byte at 0xAE and stores it in the low two
// bits of m_InputColourFlags. It then refreshes the colorimetry if flagged and recomputes the
// conversion.
void CBrixVDecoderIT6603::SetVideoInputFormatWithInfoFrame() {
  const UCHAR avi1 = Read(0xAE);
  m_AviBytes[0] = avi1;
  const UCHAR colour = static_cast<UCHAR>((avi1 >> 5) & 0x03);
  const UCHAR before = static_cast<UCHAR>(m_InputColourFlags & 0x03);
  // The class bits are cleared before the check, so an invalid value leaves class 0 and not the
  // previous class.
  m_InputColourFlags = static_cast<UCHAR>(m_InputColourFlags & ~0x03);
  // These are indexed by the colour code 0, 1 or 2. The code is then stored unchanged as the class
  // that SetColorSpaceConvert compares with the kIt6603Colour constants.
  static const char* const kTraces[] = {"%s  input RGB24 mode ", "%s  input YUV422 mode ", "%s  input YUV444 mode "};
  if (colour == 3) {
    m_pServices->Trace("%s  Invalid input color mode, ignore.\n", "CBrixVDecoderIT6603::SetVideoInputFormatWithInfoFrame");
  } else {
    m_pServices->Trace(kTraces[colour], "CBrixVDecoderIT6603::SetVideoInputFormatWithInfoFrame");
    m_InputColourFlags = static_cast<UCHAR>(m_InputColourFlags | colour);
    if (colour != before)
      m_pServices->Trace("%s  Input Video mode changed.\n", "CBrixVDecoderIT6603::SetVideoInputFormatWithInfoFrame");
    ModifyRegister(0x20, 0xEF, 0x00);
  }
  // Without a new info frame, the 0x10 and 0x20 bits keep their earlier values.
  if (NewAVIInfoFrameF) SetColorimetryByInfoFrame();
  // The conversion is recomputed on every call, even when nothing changed.
  SetColorSpaceConvert();
}

void CBrixVDecoderIT6603::SetColorimetryByInfoFrame() {
  // The top two bits of 0xAF select the case: 1 clears the BT.709 bit, 2 sets it, and 0 or 3 fall
  // back to the timing and to register 0xAA.
  const UCHAR colorimetry = static_cast<UCHAR>(Read(0xAF) >> 6);
  if (colorimetry == 1) {
    m_pServices->Trace("%s  F_MODE_ITU601\n", "CBrixVDecoderIT6603::SetColorimetryByInfoFrame");
    // The explicit cases touch only bit 0x10 and leave the range bit 0x20 as it was.
    m_InputColourFlags = static_cast<UCHAR>(m_InputColourFlags & ~0x10);
  } else if (colorimetry == 2) {
    m_pServices->Trace("%s  F_MODE_ITU709\n", "CBrixVDecoderIT6603::SetColorimetryByInfoFrame");
    m_InputColourFlags = static_cast<UCHAR>(m_InputColourFlags | 0x10);
  } else {
    // The fallback clears both 0x10 and 0x20 before setting each from its own test.
    UCHAR flags = static_cast<UCHAR>(m_InputColourFlags & ~0x30);
    if (m_CurrentTiming.ActiveWidth >= 1280) flags |= 0x10;
    const UCHAR range = Read(0xAA);
    // Any value of 0xAA other than 0 or 9 sets range bit 0x20.
    if (range != 0 && range != 9) flags |= 0x20;
    m_InputColourFlags = flags;
  }
}

// Chooses the conversion from the input and output classes. RGB to RGB and YUV to YUV load no
// matrix. RGB to YUV uses mode 2 with RgbToYuv, and YUV to RGB uses mode 3 with YuvToRgb. Either
// class being 3 gives mode 0x13. The mode goes into 0x20, and the 4:2:2 bits in x go into 0x1C.
void CBrixVDecoderIT6603::SetColorSpaceConvert() {
  const UCHAR in = static_cast<UCHAR>(m_InputColourFlags & 0x03);
  const UCHAR out = static_cast<UCHAR>(m_OutputColourFlags & 0x03);
  // Output flag bits 6 and 7 add 0x10 and 0x90 to x. They are used only in cases where a side is
  // 4:2:2, apart from YUV to RGB, which takes x6 | x7 when the input is 4:2:2.
  const UCHAR x6 = (m_OutputColourFlags & 0x40) ? 0x10 : 0x00;
  const UCHAR x7 = (m_OutputColourFlags & 0x80) ? 0x90 : 0x00;
  const UCHAR standard = (m_InputColourFlags & 0x10) ? 0 : 1;  // 0 BT.709, 1 BT.601
  UCHAR mode = 0;
  UCHAR x = 0;
  const USHORT* matrix = nullptr;
  UCHAR range = 0;  // 0 set, 1 clear
  if (in == 3 || out == 3) {
    mode = 0x13;
  } else if (in == kIt6603ColourRgb) {
    if (out != kIt6603ColourRgb) {
      mode = 2;
      x = out == kIt6603ColourYuv422 ? x6 : 0;
      // For RGB to YUV the range comes from the input flags' 0x20 bit. For YUV to RGB it comes
      // from the output flags' 0x20 bit, and a set bit picks index 0.
      range = (m_InputColourFlags & 0x20) ? 0 : 1;
      matrix = It6603Csc.RgbToYuv[range][standard];
    }
  } else if (out == kIt6603ColourRgb) {
    mode = 3;
    x = in == kIt6603ColourYuv422 ? static_cast<UCHAR>(x6 | x7) : 0;
    range = (m_OutputColourFlags & 0x20) ? 0 : 1;
    matrix = It6603Csc.YuvToRgb[range][standard];
  } else if (in == kIt6603ColourYuv422) {
    // With 4:2:2 in and 4:2:2 out only x7 applies. With 4:2:2 in and 4:4:4 out x is x6 | x7, for
    // example 0x90 | 0x10 = 0x90 when both bits are set.
    x = out == kIt6603ColourYuv422 ? x7 : static_cast<UCHAR>(x6 | x7);
  } else {
    // For 4:4:4 input, x6 applies only when the output is 4:2:2.
    x = out == kIt6603ColourYuv422 ? x6 : 0;
  }
  // Coefficients are written only when a matrix was chosen. Otherwise the chip keeps whatever
  // coefficients it already held.
  if (matrix) {
    UCHAR coefficients[18];
    for (int i = 0; i < 9; ++i) {
      // Each coefficient is sent low byte first, so 0x0800 becomes 0x00, 0x08.
      coefficients[2 * i] = static_cast<UCHAR>(matrix[i] & 0xFF);
      coefficients[2 * i + 1] = static_cast<UCHAR>(matrix[i] >> 8);
    }
    // The three offset bytes start at 0x21 and the eighteen coefficient bytes follow from 0x24
    // through 0x35. The offsets share the matrix's range index.
    WriteRegisterN(0x21, It6603Csc.Offsets[range], 3);
    WriteRegisterN(0x24, coefficients, sizeof(coefficients));
  }
  // Mode and x are written on every call, including when no matrix was loaded.
  ModifyRegister(0x20, 0xFC, mode);
  ModifyRegister(0x1C, 0x4F, x);
}
