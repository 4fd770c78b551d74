// CBrixVDecoderTVP7002: creation, the power operations, the initialisation of the
// digitizer, amplifier and codec, the once-a-second detection tick and the
// programming of a detected mode.

#include "driver/source/avs_capture/chips/tvp7002.h"

#include "driver/source/avs_capture/bus_adapter.h"
#include "driver/source/avs_capture/chips/chip_register.h"
#include "driver/source/avs_capture/os_services.h"

// Columns: PLL control, PLL phase, total pixels, active pixels, H front porch, HSYNC
// width, HSYNC negative, total lines, active lines, V front porch, VSYNC width, VSYNC
// negative, rate x100. Rows 0-6 television formats, 7-54 computer timings.
const Tvp7002Mode Tvp7002ModeTable[TVP7002_MODE_COUNT] = {
    {0x18, 0x80, 858, 720, 19, 62, 1, 262, 240, 4, 3, 1, 2997},  //  0 480i 29.97
    {0x18, 0x80, 858, 720, 16, 62, 1, 525, 480, 9, 6, 1, 5994},  //  1 480p 59.94
    {0x18, 0x80, 864, 720, 12, 63, 1, 312, 288, 2, 3, 1, 2500},  //  2 576i 25
    {0x18, 0x80, 864, 720, 12, 64, 1, 625, 576, 5, 5, 1, 5000},  //  3 576p 50
    {0xA0, 0x20, 1650, 1280, 110, 40, 0, 750, 720, 5, 5, 0, 5994},  //  4 720p 59.94
    {0x98, 0x80, 2200, 1920, 88, 44, 0, 562, 540, 2, 5, 0, 2997},  //  5 1080i 29.97
    {0xF0, 0xC0, 2200, 1920, 88, 44, 0, 1125, 1080, 4, 5, 0, 5994},  //  6 1080p 59.94
    {0x20, 0x80, 800, 640, 16, 96, 1, 525, 480, 10, 2, 1, 6000},  //  7
    {0x20, 0x40, 832, 640, 16, 40, 1, 520, 480, 1, 3, 1, 7200},  //  8
    {0x20, 0x40, 840, 640, 16, 64, 1, 500, 480, 1, 3, 1, 7500},  //  9
    {0x20, 0x40, 832, 640, 56, 56, 1, 509, 480, 1, 3, 1, 8500},  // 10
    {0x20, 0x40, 936, 720, 36, 72, 1, 446, 400, 1, 3, 0, 8500},  // 11
    {0x58, 0x40, 1024, 800, 24, 72, 0, 625, 600, 1, 2, 0, 5600},  // 12
    {0x58, 0x40, 1056, 800, 40, 128, 0, 628, 600, 1, 4, 0, 6000},  // 13
    {0x58, 0x40, 1024, 800, 32, 80, 1, 622, 600, 1, 3, 0, 6000},  // 14
    {0x58, 0x70, 1040, 800, 56, 120, 0, 666, 600, 37, 6, 0, 7200},  // 15
    {0x58, 0x40, 1056, 800, 16, 80, 0, 625, 600, 1, 3, 0, 7500},  // 16
    {0x58, 0x38, 1048, 800, 32, 64, 0, 631, 600, 1, 3, 0, 8500},  // 17
    {0x58, 0x80, 1152, 832, 32, 64, 1, 667, 624, 1, 3, 1, 7500},  // 18
    {0x58, 0x80, 1344, 1024, 24, 136, 1, 806, 768, 3, 6, 1, 6000},  // 19
    {0xA8, 0x80, 1328, 1024, 24, 136, 1, 806, 768, 3, 6, 1, 7000},  // 20
    {0xA8, 0x80, 1312, 1024, 16, 96, 0, 800, 768, 1, 3, 0, 7500},  // 21
    {0xA8, 0x80, 1328, 1024, 32, 96, 1, 804, 768, 3, 3, 1, 7500},  // 22
    {0xA8, 0x80, 1376, 1024, 48, 96, 0, 808, 768, 1, 3, 0, 8500},  // 23
    {0xA0, 0x80, 1664, 1280, 56, 136, 1, 746, 720, 1, 3, 0, 6000},  // 24
    {0xA0, 0x80, 1664, 1280, 64, 128, 1, 748, 720, 3, 5, 0, 6000},  // 25
    {0xA0, 0x80, 1664, 1280, 64, 128, 1, 798, 768, 3, 7, 0, 6000},  // 26
    {0xA0, 0x80, 1680, 1280, 64, 136, 1, 795, 768, 1, 3, 0, 6000},  // 27
    {0xA0, 0x80, 1440, 1280, 48, 32, 0, 790, 768, 3, 7, 1, 6000},  // 28
    {0xA0, 0x80, 1680, 1280, 72, 128, 1, 831, 800, 3, 6, 0, 6000},  // 29
    {0xA0, 0x80, 1680, 1280, 64, 136, 1, 828, 800, 1, 3, 0, 6000},  // 30
    {0xA0, 0x80, 1440, 1280, 48, 32, 0, 823, 800, 3, 6, 1, 6000},  // 31
    {0xA0, 0x80, 1600, 1152, 64, 128, 0, 900, 864, 1, 3, 0, 7500},  // 32
    {0xA0, 0x80, 1800, 1280, 96, 112, 0, 1000, 960, 1, 3, 0, 6000},  // 33
    {0xA0, 0x80, 1712, 1280, 80, 136, 1, 994, 960, 1, 3, 0, 6000},  // 34
    {0xA0, 0x80, 1696, 1280, 80, 128, 1, 996, 960, 3, 4, 0, 6000},  // 35
    {0xA0, 0x18, 1792, 1360, 64, 112, 0, 795, 768, 3, 6, 0, 6000},  // 36
    {0xA0, 0x80, 1792, 1366, 70, 143, 0, 798, 768, 3, 3, 0, 6000},  // 37
    {0xA0, 0x18, 1688, 1280, 48, 112, 0, 1066, 1024, 1, 3, 0, 6000},  // 38
    {0xA0, 0x18, 1712, 1280, 80, 136, 1, 1060, 1024, 1, 3, 0, 6000},  // 39
    {0xA0, 0x18, 1440, 1280, 48, 32, 0, 1054, 1024, 3, 7, 1, 6000},  // 40
    {0xA0, 0x50, 1904, 1440, 80, 152, 1, 934, 900, 3, 6, 0, 6000},  // 41
    {0xA0, 0x50, 1904, 1440, 80, 152, 1, 932, 900, 1, 3, 0, 6000},  // 42
    {0x98, 0x50, 1600, 1440, 48, 32, 0, 926, 900, 3, 6, 1, 6000},  // 43
    {0xF0, 0x80, 2240, 1680, 104, 176, 1, 1089, 1050, 3, 6, 0, 6000},  // 44
    {0xF0, 0x80, 2256, 1680, 104, 184, 1, 1087, 1050, 1, 3, 0, 6000},  // 45
    {0xE0, 0x80, 1840, 1680, 48, 32, 0, 1080, 1050, 3, 6, 1, 6000},  // 46
    {0xF0, 0x28, 2544, 1920, 112, 200, 1, 1112, 1080, 1, 3, 0, 5000},  // 47
    {0xF0, 0x80, 2544, 1920, 112, 200, 1, 1114, 1080, 3, 5, 0, 5000},  // 48
    {0xF0, 0x80, 2080, 1920, 48, 32, 0, 1106, 1080, 3, 5, 1, 5000},  // 49
    {0xF0, 0x40, 2160, 1600, 64, 192, 0, 1250, 1200, 1, 3, 0, 6000},  // 50
    {0xF0, 0x20, 2160, 1600, 104, 176, 1, 1242, 1200, 1, 3, 0, 6000},  // 51
    {0xF0, 0x40, 2160, 1600, 112, 168, 1, 1245, 1200, 3, 4, 0, 6000},  // 52
    {0xF0, 0x60, 1760, 1600, 48, 32, 0, 1235, 1200, 3, 4, 1, 6000},  // 53
    {0xF0, 0x80, 2080, 1920, 48, 32, 0, 1111, 1080, 3, 5, 1, 6000},  // 54
};

// Nine signed 16-bit coefficients (low byte first, x8192): G, B, R for Y, then Cb,
// then Cr; RGB to full-range YCbCr.
const UCHAR Tvp7002CscTable[2][TVP7002_CSC_BYTES] = {
    {0xE3, 0x16, 0x4F, 0x02, 0xCE, 0x06, 0xAB, 0xF3, 0x00, 0x10, 0x55, 0xFC, 0x78, 0xF1, 0x88, 0xFE, 0x00, 0x10},
    {0xC9, 0x12, 0xA6, 0x03, 0x91, 0x09, 0x66, 0xF5, 0x00, 0x10, 0x9A, 0xFA, 0x9A, 0xF2, 0x66, 0xFD, 0x00, 0x10},
};

namespace {

constexpr ULONG kFirstBus = 0;
constexpr ULONG kSecondBus = 1;

// Digitizer registers.
constexpr UCHAR kRegPllDividerHigh = 0x01;
constexpr UCHAR kRegPllDividerLow = 0x02;
constexpr UCHAR kRegPllControl = 0x03;
constexpr UCHAR kRegPllPhase = 0x04;
constexpr UCHAR kRegFineGainFirst = 0x08;
constexpr UCHAR kRegFineOffsetFirst = 0x0B;
constexpr UCHAR kRegSyncControl = 0x0E;
constexpr UCHAR kRegPowerControl = 0x0F;
constexpr UCHAR kRegSyncStatus = 0x14;
constexpr UCHAR kRegOutputControl = 0x17;
constexpr UCHAR kRegCscControl = 0x18;
constexpr UCHAR kRegInputMux2 = 0x1A;
constexpr UCHAR kRegLinesLow = 0x37;  // 0x38: high bits, bit 5 progressive
constexpr UCHAR kRegLinesHigh = 0x38;
constexpr UCHAR kRegClocksPerLine = 0x39;  // 0x3A bits 3:0: high bits
constexpr UCHAR kRegVsyncWidth = 0x3C;
constexpr UCHAR kRegCscFirst = 0x4A;

// Sync status: any of these is a signal; both separate-sync bits mean RGB (VGA).
constexpr UCHAR kSyncActivity = 0x92;
constexpr UCHAR kSeparateSyncs = 0x90;
constexpr UCHAR kProgressive = 0x20;

// Amplifier channel settings by input kind.
constexpr UCHAR kAmpRgb = 0x06;
constexpr UCHAR kAmpComponent = 0x04;
constexpr UCHAR kAmpSync = 0x61;

constexpr LONG kPowerOnMode = 19;  // 1024x768 at 60 Hz
// A detected count of this many lines or fewer is not matched against the table.
constexpr ULONG kFewLines = 240;
constexpr ULONG kSearchCandidates = 57;
constexpr ULONG kRgbWideFrom = 1280;  // active width that takes the BT.709 set

// The tick: first 500 ms after power-on, then every second.
constexpr LONGLONG kFirstTickMs = 500;
constexpr LONG kTickPeriodMs = 1000;
constexpr ULONG kPowerOffSettleMs = 200;
constexpr ULONG kProgramSettleUs = 50000;

struct RegisterValue {
  UCHAR Register;
  UCHAR Value;
};
const RegisterValue kAmpInit[] = {{0x01, kAmpRgb}, {0x02, kAmpRgb}, {0x03, kAmpRgb}, {0x04, kAmpSync}};
const RegisterValue kCodecInit[] = {
    {0x03, 0x91}, {0x04, 0x0C}, {0x05, 0x64}, {0x06, 0x20}, {0x08, 0xC0}, {0x09, 0x20},
    {0x0C, 0x50}, {0x15, 0x78}, {0x18, 0x78}, {0x0F, 0x0D}, {0x10, 0x0D},
};
const RegisterValue kDigitizerInit[] = {
    {0x01, 0x67}, {0x02, 0x20}, {0x03, 0xA8}, {0x04, 0x80}, {0x05, 0x06}, {0x06, 0x10}, {0x07, 0x60},
    {0x0E, 0x24}, {0x0F, 0x2E}, {0x10, 0x80}, {0x11, 0x40}, {0x12, 0x01}, {0x13, 0x00}, {0x15, 0x40},
    {0x16, 0x01}, {0x18, 0x01}, {0x17, 0x00}, {0x19, 0x00}, {0x1A, 0xC2}, {0x21, 0x0D}, {0x22, 0x00},
    {0x26, 0x80}, {0x28, 0x53}, {0x2A, 0x87}, {0x2C, 0x50}, {0x2D, 0x00}, {0x2E, 0x80}, {0x31, 0x18},
    {0x3D, 0x06}, {0x3F, 0x00}, {0x41, 0x01}, {0x36, 0x03},
};

// The 50 Hz variants of rows 4, 5 and 6: register 0x39 near `ClocksPerLine` (within
// 7) tells a 50 Hz source; its PLL divider (and for rows 4 and 5 PLL control).
struct FiftyHzVariant {
  UCHAR ClocksPerLine;
  UCHAR DividerHigh;
  UCHAR DividerLow;
  UCHAR PllControl;  // 0: kept
};
const FiftyHzVariant kFiftyHz[3] = {
    {0xAC, 0x7B, 0xC0, 0x98},  // row 4: 1980 pixels per line
    {0xE5, 0xA5, 0x00, 0x90},  // row 5: 2640
    {0x72, 0xA5, 0x00, 0x00},  // row 6: 2640
};
constexpr LONG kFiftyHzTolerance = 8;  // |value - figure| below this

// The digitizer counts the line period in clocks of 6.44 MHz: the 50 Hz figures above
// say so (0xAC clocks in a 720p50 line of 1980 pixels at 74.25 MHz).
constexpr ULONGLONG kLineClockHz = 6440000;
// A row whose line period is within this many percent of the measured one fits it. The
// rows told apart this way (1024x768 at 60 and 70 Hz) differ by 15 %; a count is exact
// to one clock in about a hundred.
constexpr ULONGLONG kLinePeriodPercent = 3;

BOOLEAN IsInterlacedRow(LONG mode) { return mode == 0 || mode == 2 || mode == 5; }

// The row's line period in digitizer clocks, x100: total lines times the frame rate
// are the lines per second, twice that for the interlaced rows' lines per field.
ULONGLONG ClocksPerLineX100(LONG mode) {
  const Tvp7002Mode& row = Tvp7002ModeTable[mode];
  const ULONGLONG linesX100 =
      static_cast<ULONGLONG>(row.TotalLines) * row.RateX100 * (IsInterlacedRow(mode) ? 2 : 1);
  return linesX100 ? kLineClockHz * 100 * 100 / linesX100 : 0;
}

BOOLEAN FitsLinePeriod(LONG mode, ULONG clocks) {
  const ULONGLONG expected = ClocksPerLineX100(mode);
  const ULONGLONG measured = static_cast<ULONGLONG>(clocks) * 100;
  const ULONGLONG d = measured > expected ? measured - expected : expected - measured;
  return d * 100 <= expected * kLinePeriodPercent;
}

BOOLEAN HasFiftyHzVariant(LONG mode) { return mode >= 4 && mode <= 6; }
BOOLEAN NearFiftyHz(LONG mode, UCHAR clocks) {
  const LONG d = static_cast<LONG>(clocks) - kFiftyHz[mode - 4].ClocksPerLine;
  return (d < 0 ? -d : d) < kFiftyHzTolerance;
}
LONG Distance(ULONG a, ULONG b) { return a > b ? static_cast<LONG>(a - b) : static_cast<LONG>(b - a); }

// A new row needs 1 line and the exact VSYNC width.
BOOLEAN MatchesLines(const Tvp7002Mode& row, ULONG lines, UCHAR vsw) {
  return Distance(lines, row.TotalLines) <= 1 && vsw == row.VsyncWidth;
}
// A current row holds a source within 2 lines and 1 VSYNC line; counts of 240 or fewer
// are not compared.
BOOLEAN HoldsLines(const Tvp7002Mode& row, ULONG lines, UCHAR vsw) {
  return lines <= kFewLines || (Distance(lines, row.TotalLines) <= 2 && Distance(vsw, row.VsyncWidth) <= 1);
}

// Rows that share the measured lines and VSYNC width (1024x768 at 60 and 70 Hz) are
// told apart by the line period, and so is the current row from a new row the source
// matches while the current one still holds it within its tolerance (800x600 at 56
// and 75 Hz, a VSYNC line apart; 1024x768 at 75 and 1366x768 at 60, two lines apart):
// `period` is set when a row the source matches fits the measured clocks per line,
// and a row that does not fit them is then ruled out. Where none fits the table's
// order decides, and the current row stays.
struct LinePeriodChoice {
  BOOLEAN period;
  ULONG clocks;
  BOOLEAN Fits(LONG mode) const { return !period || FitsLinePeriod(mode, clocks); }
};

// Register 0x21 by row (0: the value just written to 0x0E).
UCHAR ClampRegisterOf(LONG mode, UCHAR syncControl) {
  switch (mode) {
    case 0:
    case 2: return 0x0F;
    case 1: return 0x0E;
    case 3: return 0x12;
    case 4: return 0x5B;
    case 5: return 0x3A;
    case 6: return 0x61;
    default: return syncControl;
  }
}

}  // namespace

// ---- creation and destruction ----

CBrixVDecoderTVP7002::CBrixVDecoderTVP7002(COsServices* services, CBusAdapter* bus)
    : m_DigitizerAddress(TVP7002_I2C_ADDRESS),
      m_AmpAddress(THS7347_I2C_ADDRESS),
      m_CodecAddress(TVP7002_CODEC_I2C_ADDRESS),
      m_Mode(0),
      m_Is50Hz(0),
      m_IsRgb(1),
      m_pServices(services),
      m_pBus(bus),
      m_FineOffset(128),
      m_FineGain(44),
      m_Powered(0),
      m_FirstTickAt(0) {
  KeInitializeTimerEx(&m_Timer, SynchronizationTimer);
  KeInitializeMutex(&m_Mutex, 0);
  // A thread that fails to start leaves an object that never ticks.
  (void)Start();
}

CBrixVDecoderTVP7002::~CBrixVDecoderTVP7002() {
  StopTimer();
  // The thread may still be between its wait and a tick that will do nothing: the
  // fields stay in use until the thread itself has ended.
  Stop();
}

void CBrixVDecoderTVP7002::Lock() { KeWaitForSingleObject(&m_Mutex, Executive, KernelMode, FALSE, nullptr); }
void CBrixVDecoderTVP7002::Unlock() { KeReleaseMutex(&m_Mutex, FALSE); }

// ---- thread, timer and power ----

void CBrixVDecoderTVP7002::ThreadProc() {
  CSystemThread::ThreadProc();
  PVOID objects[2] = {&StopRequestEvent, &m_Timer};
  for (;;) {
    const NTSTATUS wait =
        KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, WaitBlocks());
    if (!NT_SUCCESS(wait)) {
      if (m_pServices) m_pServices->Trace("%s wait failed", "CBrixVDecoderTVP7002::ThreadProc");
      return;
    }
    if (wait == STATUS_WAIT_0) EndThread();
    if (wait == STATUS_WAIT_0 + 1) Tick();
  }
}

void CBrixVDecoderTVP7002::Tick() {
  Lock();
  // Power changes hold the mutex: a tick that waited for one sees its outcome. An
  // expiry taken before the current arming's first tick is due came from an earlier
  // one (the power change re-armed the timer while this thread waited for the mutex).
  if (m_Powered && KeQueryInterruptTime() >= m_FirstTickAt) DetectMode();
  Unlock();
}

void CBrixVDecoderTVP7002::StartTimerLocked() {
  // Read before the timer is set, so that the first expiry is never before it.
  m_FirstTickAt = KeQueryInterruptTime() + static_cast<ULONGLONG>(kFirstTickMs) * 10000;
  LARGE_INTEGER due;
  due.QuadPart = -kFirstTickMs * 10000;  // relative, 100 ns
  // Setting the timer also drops an expiry of the last arming that no wait has taken.
  KeSetTimerEx(&m_Timer, due, kTickPeriodMs, nullptr);
  InterlockedExchange(&m_Powered, 1);
}

void CBrixVDecoderTVP7002::StopTimerLocked() {
  // Cleared first: an expiry already signalled, taken by the thread after this, finds
  // the object unpowered and does nothing.
  InterlockedExchange(&m_Powered, 0);
  KeCancelTimer(&m_Timer);
}

void CBrixVDecoderTVP7002::StopTimer() {
  // The mutex is held by a tick for as long as it runs, and by nothing else that
  // waits: taking it never waits for a tick that is not running.
  Lock();
  StopTimerLocked();
  Unlock();
}

LONG CBrixVDecoderTVP7002::PowerSet(ULONG on, PULONG settleMs) {
  Lock();
  StopTimerLocked();
  if (on) {
    m_Mode = TVP7002_NO_MODE;
    HardwareInit();
    StartTimerLocked();
    if (settleMs) *settleMs = 0;
  } else {
    WriteRegister(kRegPowerControl, 0x2C);
    WriteRegister(kRegOutputControl, 0x01);
    if (settleMs) *settleMs = kPowerOffSettleMs;
  }
  Unlock();
  return 0;
}

// ---- initialisation ----

LONG CBrixVDecoderTVP7002::HardwareInit() {
  Lock();
  // Every write's result is ignored: a chip that does not answer shows no signal.
  for (const RegisterValue& w : kAmpInit) WriteAmpRegister(w.Register, w.Value);
  // The amplifier is on its RGB setting again: so is the flag, or a component source
  // seen before this would keep it there (the switch happens only on a change).
  m_IsRgb = 1;
  for (const RegisterValue& w : kCodecInit) WriteCodecRegister(w.Register, w.Value);
  for (const RegisterValue& w : kDigitizerInit) WriteRegister(w.Register, w.Value);
  const UCHAR offset = static_cast<UCHAR>(m_FineOffset & 0xFF);
  for (UCHAR reg = kRegFineOffsetFirst; reg < kRegFineOffsetFirst + 3; ++reg) WriteRegister(reg, offset);
  SetFineGainOffset(1, m_FineGain);
  m_Mode = kPowerOnMode;
  ProgramMode();
  Unlock();
  return 0;
}

void CBrixVDecoderTVP7002::SetFineGainOffset(ULONG which, USHORT value) {
  const UCHAR low = static_cast<UCHAR>(value & 0xFF);
  if (which == 1) {
    const UCHAR less = value < 8 ? 0 : static_cast<UCHAR>((value - 8) & 0xFF);
    WriteRegister(kRegFineGainFirst, low);
    WriteRegister(kRegFineGainFirst + 1, less);
    WriteRegister(kRegFineGainFirst + 2, less);
  } else if (which == 0) {
    for (UCHAR reg = kRegFineOffsetFirst; reg < kRegFineOffsetFirst + 3; ++reg) WriteRegister(reg, low);
  }
}

// ---- detection ----

ULONG CBrixVDecoderTVP7002::CheckSyncStatus(ULONG channel) {
  if (channel != 0) return 0;
  UCHAR status = 0;  // a failed read is no signal
  ReadRegister(kRegSyncStatus, &status, 1);
  if (!(status & kSyncActivity)) return 0;
  const ULONG rgb = (status & kSeparateSyncs) == kSeparateSyncs ? 1 : 0;
  if (rgb != m_IsRgb) {
    m_IsRgb = rgb;
    const UCHAR setting = rgb ? kAmpRgb : kAmpComponent;
    WriteAmpRegister(0x01, setting);
    WriteAmpRegister(0x02, setting);
    WriteAmpRegister(0x03, setting);
    WriteAmpRegister(0x04, kAmpSync);
  }
  return 1;
}

LONG CBrixVDecoderTVP7002::DetectMode() {
  Lock();
  if (!CheckSyncStatus(0)) {
    m_Mode = TVP7002_NO_MODE;
    Unlock();
    return m_Mode;
  }
  // The measurement: a read that fails leaves this tick without figures, so it ends
  // here instead of matching a count of 0.
  UCHAR count[2] = {0, 0};
  UCHAR scan = 0;
  UCHAR vsw = 0;
  if (!NT_SUCCESS(ReadRegister(kRegLinesLow, count, 2)) || !NT_SUCCESS(ReadRegister(kRegLinesHigh, &scan, 1)) ||
      !NT_SUCCESS(ReadRegister(kRegVsyncWidth, &vsw, 1))) {
    Unlock();
    return m_Mode;
  }
  ULONG lines = (static_cast<ULONG>(count[0]) | (static_cast<ULONG>(count[1]) << 8)) & 0x0FFF;
  // An interlaced component input: the table holds lines per field.
  if (!m_IsRgb && !(scan & kProgressive)) lines /= 2;

  const BOOLEAN held = IsRow(m_Mode) && HoldsLines(Tvp7002ModeTable[m_Mode], lines, vsw);
  // Several rows with these lines, or one other than the row that holds the source:
  // the line period chooses among them and that row.
  LinePeriodChoice choice = {FALSE, 0};
  ULONG sharing = 0;
  BOOLEAN heldMatches = FALSE;
  for (LONG r = 0; lines > kFewLines && r < TVP7002_MODE_COUNT; ++r) {
    if (!MatchesLines(Tvp7002ModeTable[r], lines, vsw)) continue;
    ++sharing;
    heldMatches = heldMatches || r == m_Mode;
  }
  if (sharing > 1 || (sharing == 1 && held && !heldMatches)) {
    UCHAR clocks[2] = {0, 0};
    if (!NT_SUCCESS(ReadRegister(kRegClocksPerLine, clocks, 2))) {
      Unlock();
      return m_Mode;
    }
    choice.clocks = (static_cast<ULONG>(clocks[0]) | (static_cast<ULONG>(clocks[1]) << 8)) & 0x0FFF;
    for (LONG r = 0; r < TVP7002_MODE_COUNT; ++r)
      if (MatchesLines(Tvp7002ModeTable[r], lines, vsw) && FitsLinePeriod(r, choice.clocks)) choice.period = TRUE;
  }

  // The current row stays while it holds the source, unless a row the source matches
  // has its line period and the current row does not (a 70 Hz source seen on the
  // 60 Hz row, a 75 Hz one on the 56 Hz row).
  if (held && choice.Fits(m_Mode)) {
    if (!HasFiftyHzVariant(m_Mode)) {
      Unlock();
      return m_Mode;
    }
    UCHAR clocks = 0;
    if (!NT_SUCCESS(ReadRegister(kRegClocksPerLine, &clocks, 1))) {
      Unlock();
      return m_Mode;
    }
    // The same lines at the other field rate: search and program again.
    if ((NearFiftyHz(m_Mode, clocks) ? 1u : 0u) == m_Is50Hz) {
      Unlock();
      return m_Mode;
    }
  }

  // From the row after the current one, cyclically (from no mode: row 1 first, row 0
  // last). A new row needs 1 line, the exact VSYNC width and, among rows that share
  // them, the line period.
  const LONG from = IsRow(m_Mode) ? m_Mode : TVP7002_NO_MODE;
  for (ULONG i = 1; i <= kSearchCandidates; ++i) {
    const LONG candidate = static_cast<LONG>((static_cast<ULONG>(from) + i) % TVP7002_MODE_COUNT);
    const Tvp7002Mode& row = Tvp7002ModeTable[candidate];
    if (lines <= kFewLines || (MatchesLines(row, lines, vsw) && choice.Fits(candidate))) {
      m_Mode = candidate;
      ProgramMode();
      Unlock();
      return m_Mode;
    }
  }
  m_Mode = TVP7002_NO_MODE;
  Unlock();
  return m_Mode;
}

// ---- programming ----

NTSTATUS CBrixVDecoderTVP7002::ProgramMode() {
  Lock();
  const LONG r = m_Mode;
  if (!IsRow(r)) {
    Unlock();
    return STATUS_INVALID_DEVICE_STATE;
  }
  const Tvp7002Mode& row = Tvp7002ModeTable[r];
  const BOOLEAN component = m_IsRgb ? FALSE : TRUE;
  const BOOLEAN hd = HasFiftyHzVariant(r);

  // 1. Clock and window.
  WriteRegister(kRegPllDividerHigh, static_cast<UCHAR>((row.TotalPixels >> 4) & 0xFF));
  WriteRegister(kRegPllDividerLow, static_cast<UCHAR>((row.TotalPixels & 0x0F) << 4));
  WriteRegister(kRegPllControl, row.PllControl);
  WriteRegister(kRegPllPhase, row.PllPhase);
  WriteRegister(0x07, static_cast<UCHAR>(row.HsyncWidth & 0xFF));
  const USHORT start = static_cast<USHORT>(row.TotalPixels - row.HFrontPorch - row.ActivePixels);
  const USHORT stop = static_cast<USHORT>(row.TotalPixels - row.HFrontPorch);
  WriteRegister(0x40, static_cast<UCHAR>(start & 0xFF));
  WriteRegister(0x41, static_cast<UCHAR>(start >> 8));
  WriteRegister(0x42, static_cast<UCHAR>(stop & 0xFF));
  WriteRegister(0x43, static_cast<UCHAR>(stop >> 8));
  const UCHAR frontPorch = static_cast<UCHAR>(row.VFrontPorch & 0xFF);
  WriteRegister(0x44, frontPorch);
  WriteRegister(0x45, frontPorch);
  const UCHAR blank = static_cast<UCHAR>((row.TotalLines - row.ActiveLines) & 0xFF);
  WriteRegister(0x46, blank);
  WriteRegister(0x47, blank);

  // 2. Colour conversion: an RGB source is converted to YCbCr.
  if (m_IsRgb) {
    WriteRegister(kRegCscControl, 0x11);
    const UCHAR* set = Tvp7002CscTable[row.ActivePixels >= kRgbWideFrom ? 0 : 1];
    for (UCHAR i = 0; i < TVP7002_CSC_BYTES; ++i) WriteRegister(static_cast<UCHAR>(kRegCscFirst + i), set[i]);
  } else {
    WriteRegister(kRegCscControl, 0x01);
  }

  // 3. The 50 Hz variants of the HD rows: same lines, longer lines.
  if (hd) {
    UCHAR clocks = 0;  // a failed read counts as the 60 Hz variant
    ReadRegister(kRegClocksPerLine, &clocks, 1);
    if (NearFiftyHz(r, clocks)) {
      const FiftyHzVariant& v = kFiftyHz[r - 4];
      m_Is50Hz = 1;
      WriteRegister(kRegPllDividerHigh, v.DividerHigh);
      WriteRegister(kRegPllDividerLow, v.DividerLow);
      if (v.PllControl) WriteRegister(kRegPllControl, v.PllControl);
    } else {
      m_Is50Hz = 0;
    }
  }

  // 4. Interlace.
  const BOOLEAN interlaced = r == 0 || r == 2;
  WriteRegister(0x48, interlaced ? 0x02 : 0x00);
  WriteRegister(0x49, interlaced ? 0x01 : 0x00);

  // 5.-17. Clamp, sync and coast settings by input kind and row.
  const BOOLEAN componentHdUp = component && r >= 4;
  const BOOLEAN componentNotHd = component && !hd;
  WriteRegister(0x05, componentHdUp ? 0x32 : 0x06);
  WriteRegister(0x06, componentHdUp ? 0x20 : 0x10);
  WriteRegister(0x10, component ? 0x5D : 0x80);
  WriteRegister(0x12, componentNotHd ? 0x03 : 0x01);
  WriteRegister(0x13, componentNotHd ? 0x03 : 0x00);
  // Only the high nibble changes: the read-modify-write leaves the register alone
  // when the read fails.
  UCHAR mux = 0;
  if (NT_SUCCESS(ReadRegister(kRegInputMux2, &mux, 1)))
    WriteRegister(kRegInputMux2, static_cast<UCHAR>((mux & 0x0F) | (componentNotHd ? 0x50 : 0xC0)));
  WriteRegister(0x22, componentNotHd ? 0x08 : 0x00);
  if (component) {
    UCHAR v = 0x03;
    if (r == 0 || r == 2) v = 0x24;
    else if (r == 1 || r == 3) v = 0x12;
    else if (r == 4 || r == 5) v = 0x07;
    WriteRegister(0x34, v);
  }
  WriteRegister(0x2A, component ? 0x07 : 0x87);
  WriteRegister(0x31, componentHdUp ? 0x5A : 0x18);
  WriteRegister(0x36, component ? 0x00 : 0x03);
  const UCHAR syncControl = component ? 0x5B : 0x26;
  WriteRegister(kRegSyncControl, syncControl);
  WriteRegister(0x21, ClampRegisterOf(r, syncControl));
  WriteRegister(0x3F, (r >= 38 || r == 6) ? 0x00 : 0x0F);
  WriteRegister(0x2C, (r >= 44 || r == 6) ? 0x80 : 0x50);

  // 18. The digitizer settles on the new clock.
  if (m_pServices) m_pServices->DelayMicroseconds(kProgramSettleUs, 0);
  Unlock();
  return 0;
}

// ---- register access ----

NTSTATUS CBrixVDecoderTVP7002::WriteRegister(UCHAR reg, UCHAR value) {
  return ChipWriteRegister(m_pBus, m_pServices, m_DigitizerAddress, kFirstBus, reg, value,
                           "CBrixVDecoderTVP7002::WriteRegister");
}

NTSTATUS CBrixVDecoderTVP7002::WriteAmpRegister(UCHAR reg, UCHAR value) {
  return ChipWriteRegister(m_pBus, m_pServices, m_AmpAddress, kFirstBus, reg, value,
                           "CBrixVDecoderTVP7002::WriteAmpRegister");
}

NTSTATUS CBrixVDecoderTVP7002::WriteCodecRegister(UCHAR reg, UCHAR value) {
  return ChipWriteRegister(m_pBus, m_pServices, m_CodecAddress, kSecondBus, reg, value,
                           "CBrixVDecoderTVP7002::WriteCodecRegister");
}

NTSTATUS CBrixVDecoderTVP7002::ReadRegister(UCHAR reg, PUCHAR buffer, ULONG count) {
  if (!buffer || count < 1 || count > 2) return STATUS_INVALID_PARAMETER;
  UCHAR bytes[2] = {0, 0};
  const NTSTATUS status = m_pBus ? m_pBus->I2CSubRecv(m_DigitizerAddress, &reg, 1, bytes, static_cast<LONG>(count),
                                                      kFirstBus)
                                 : STATUS_UNSUCCESSFUL;
  if (status != STATUS_SUCCESS) {
    if (m_pServices) m_pServices->Trace("%s  I2CSubRecv fail!", "CBrixVDecoderTVP7002::ReadRegister");
    return status;
  }
  for (ULONG i = 0; i < count; ++i) buffer[i] = bytes[i];
  return status;
}
