// CBrixVDecoderTVP7002: the first board's component / VGA input. A TVP7002 digitizer
// (I2C bus 0, 0xB8) behind a THS7347 video amplifier (bus 0, 0x58); the board's audio
// codec (bus 1, 0x30) is initialised here too. Once a second its thread reads the
// digitizer's sync status and measured line count, finds the row of Tvp7002ModeTable
// that matches and programs PLL, active window, blanking and colour conversion for it.
// Nothing leaves the object: its effect is the digitizer's configuration.
//
// Locking: the object mutex serialises a detection tick with the power operations, so
// an initialisation never interleaves with a tick's register writes. A tick runs only
// while the object is powered and its timer armed; an expiry left over from an earlier
// arming does nothing. Lock order: the object mutex, then the device's I2C access
// mutex (taken per transaction by the bus adapter): callers must not hold the latter.
// Everything runs at PASSIVE_LEVEL.
#pragma once

#include "driver/source/avs_capture/system_thread.h"
#include "platform/kernel/kernel.h"

class COsServices;
class CBusAdapter;

#define TVP7002_I2C_ADDRESS 0xB8
#define THS7347_I2C_ADDRESS 0x58
#define TVP7002_CODEC_I2C_ADDRESS 0x30  // on the second bus
// The samples per second of the line-in audio: the codec's ADC at the 48 kHz reference
// rate its start-up settings give it (its PLL set for 48 kHz, no rate divider).
constexpr ULONG kTvp7002LineInRate = 48000;

// One row of Tvp7002ModeTable (24 bytes). Detection reads TotalLines and VsyncWidth,
// and RateX100 for the line period of rows that share them; programming the PLL bytes,
// the horizontal figures, TotalLines, ActiveLines and VFrontPorch. Line figures of the
// interlaced rows 0, 2 and 5 are per field.
struct Tvp7002Mode {
  UCHAR PllControl;
  UCHAR PllPhase;
  USHORT TotalPixels;
  USHORT ActivePixels;
  USHORT HFrontPorch;
  USHORT HsyncWidth;
  USHORT HsyncNegative;
  USHORT TotalLines;
  USHORT ActiveLines;
  USHORT VFrontPorch;
  USHORT VsyncWidth;
  USHORT VsyncNegative;
  USHORT RateX100;
};
static_assert(sizeof(Tvp7002Mode) == 24, "a mode row is 24 bytes");

#define TVP7002_MODE_COUNT 55
// The mode value of "no row": no signal, or no row matched.
#define TVP7002_NO_MODE 55
extern const Tvp7002Mode Tvp7002ModeTable[TVP7002_MODE_COUNT];
// RGB to YCbCr coefficients, registers 0x4A..0x5B: [0] BT.709 (active width 1280 or
// more), [1] BT.601.
#define TVP7002_CSC_BYTES 18
extern const UCHAR Tvp7002CscTable[2][TVP7002_CSC_BYTES];

class CBrixVDecoderTVP7002 : public CSystemThread {
 public:
  // Allocate with `new (NonPagedPool, KREL_POOL_TAG)`; `delete` is the deleting
  // destructor. No bus access; the thread starts and waits, the timer not armed.
  CBrixVDecoderTVP7002(COsServices* services, CBusAdapter* bus);
  // Stops the ticks, then the thread: returns only once no tick can run.
  ~CBrixVDecoderTVP7002() override;

  // ---- virtual operations, in slot order after the destructor ----
  void ThreadProc() override;
  // Channel 0: reads the sync status; on a signal, switches the amplifier when the
  // sync kind (separate syncs: RGB, else component) changed. 1 with a signal, else 0
  // (a failed read is no signal). Any other channel: 0 without bus access.
  virtual ULONG CheckSyncStatus(ULONG channel);

  // on 1: mode 55, the chips initialised (mode 19 programmed), ticks from 500 ms, then
  // every second; on 0: ticks stopped, the digitizer powered down. Waits for a tick in
  // progress. `settleMs` (may be null) gets 0 or 200. Returns 0.
  LONG PowerSet(ULONG on, PULONG settleMs);
  // Ticks stop; a tick in progress ends first, one whose expiry is already pending
  // does nothing. Never waits for a tick that is not running.
  void StopTimer();

  // Amplifier (RGB setting, and the RGB flag with it), codec and digitizer
  // initialisation, then mode 19 programmed. Returns 0.
  LONG HardwareInit();
  // One detection tick (it does not look at the powered state; the thread does).
  // Rows that share the measured line count and VSYNC width are told apart by the
  // measured clocks per line, and a current row that still holds the source within
  // its tolerance is left for a row the source matches whose line period it has and
  // the current row's not. Returns the mode afterwards. A failed read of the
  // measurement leaves the mode and the chip as they were.
  LONG DetectMode();
  // Programs the current mode's row. STATUS_INVALID_DEVICE_STATE, without bus access,
  // when the mode is not a row of the table; else 0.
  NTSTATUS ProgramMode();
  // which 1: gains 0x08 := value, 0x09 and 0x0A := value - 8 (0 below 8); which 0:
  // offsets 0x0B..0x0D := value; another which: nothing.
  void SetFineGainOffset(ULONG which, USHORT value);

  // One write of {reg, value} to the digitizer, the amplifier or the codec; the bus
  // status.
  NTSTATUS WriteRegister(UCHAR reg, UCHAR value);
  NTSTATUS WriteAmpRegister(UCHAR reg, UCHAR value);
  NTSTATUS WriteCodecRegister(UCHAR reg, UCHAR value);
  // `count` (1 or 2, else STATUS_INVALID_PARAMETER) digitizer registers from `reg`,
  // copied to `buffer` only on success.
  NTSTATUS ReadRegister(UCHAR reg, PUCHAR buffer, ULONG count);

  // ---- fields ----
  UCHAR m_DigitizerAddress;
  UCHAR m_AmpAddress;
  UCHAR m_CodecAddress;
  LONG m_Mode;         // row of Tvp7002ModeTable, or TVP7002_NO_MODE
  KTIMER m_Timer;      // synchronization timer of the detection tick
  ULONG m_Is50Hz;      // rows 4, 5 or 6 last programmed in their 50 Hz variant
  ULONG m_IsRgb;       // the input has separate syncs (VGA): conversion on, amplifier 0x06
  COsServices* m_pServices;
  CBusAdapter* m_pBus;
  USHORT m_FineOffset;
  USHORT m_FineGain;
  // Tick and power serialisation: held by a tick and by PowerSet / StopTimer.
  KMUTEX m_Mutex;
  // 1 while powered with the timer armed (changed under m_Mutex).
  volatile LONG m_Powered;
  // Interrupt time of the first tick of the current arming: an expiry taken before it
  // belongs to an earlier one.
  ULONGLONG m_FirstTickAt;

 private:
  // Under m_Mutex.
  void StopTimerLocked();
  void StartTimerLocked();
  void Tick();
  // 0 <= mode < TVP7002_MODE_COUNT.
  static BOOLEAN IsRow(LONG mode) { return mode >= 0 && mode < TVP7002_MODE_COUNT; }
  void Lock();
  void Unlock();
};
