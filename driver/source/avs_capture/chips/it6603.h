// CBrixVDecoderIT6603: the first board's HDMI receiver, an IT6603 at 8-bit address
// 0x90 on I2C bus 0. One class, one source file per unit:
//   it6603_core.cpp    creation, thread and tick, power, interrupt status, the video
//                      and audio state machines, InfoFrames, register access
//   it6603_timing.cpp  the timing table and its match, the register defaults, the
//                      output format and the colour-space conversion
//
// Threads: the worker thread runs a tick every 200 ms while the chip is selected; the
// power paths and the property handlers call in on their own threads (under the
// device lock) and stop the ticks before they touch the chip. Every register access
// is one bus transaction, serialised by the device's I2C access mutex. Everything
// runs at PASSIVE_LEVEL and blocks on the bus.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/source/avs_capture/system_thread.h"
#include "platform/kernel/kernel.h"

class COsServices;
class CBusAdapter;
class CCaptureDevice;

#define IT6603_I2C_ADDRESS 0x90

// ---- the timing table ------------------------------------------------------------------

// One row of It6603TimingTable, and the receiver's current timing. Vertical figures
// of interlaced rows are per field (1080i: 540 active lines of 562).
struct It6603Timing {
  USHORT ActiveWidth;
  USHORT ActiveHeight;
  USHORT TotalPixels;
  USHORT TotalLines;
  ULONG PixelClock;  // kHz
  UCHAR ClockCount;  // what the chip's clock counter gives for this clock
  UCHAR Reserved0;
  USHORT HFrontPorch;
  USHORT HSyncWidth;
  USHORT HBackPorch;
  UCHAR VFrontPorch;
  UCHAR VSyncWidth;
  UCHAR VBackPorch;
  UCHAR Flags;    // kIt6603Progressive, kIt6603HPositive, kIt6603VPositive
  UCHAR Refresh;  // Hz (frames per second)
  UCHAR Reserved1[3];
};
enum : UCHAR { kIt6603Progressive = 0x01, kIt6603HPositive = 0x02, kIt6603VPositive = 0x04 };
constexpr size_t kIt6603TimingRows = 78;
extern const It6603Timing It6603TimingTable[kIt6603TimingRows];
// The clock counter counts this many kHz periods: clock (kHz) = 3456000 / count.
constexpr ULONG kIt6603ClockCountBase = 3456000;
// The field rate of a row as its standard publishes it, *num / *den Hz: the pixel clock
// over the totals, fields counting twice (an interlaced row's frame holds twice its
// field's lines and one more: 525, 625, 1125).
void It6603RowRate(const It6603Timing& row, ULONG* num, ULONG* den);

// {register, value} written in order; register 0xFF ends the list.
struct It6603RegisterValue {
  UCHAR Register;
  UCHAR Value;
};
extern const It6603RegisterValue It6603DefaultRegisters[];

// Colour-conversion data: offsets for registers 0x21..0x23 and nine coefficients for
// 0x24..0x35 (low byte first; 0x0800 is 1.0), by range option (0 set, 1 clear) and
// standard (0 BT.709, 1 BT.601).
struct It6603CscTables {
  UCHAR Offsets[2][3];
  USHORT YuvToRgb[2][2][9];
  USHORT RgbToYuv[2][2][9];
};
extern const It6603CscTables It6603Csc;

// ---- modes and states --------------------------------------------------------------------

// Output modes by LTCS.
enum : ULONG {
  OUTPUT_24BIT_RGB = 0,
  OUTPUT_16BIT_YUV422 = 1,
  OUTPUT_24BIT_YUV444 = 2,
  OUTPUT_CCIR656 = 3,
  OUTPUT_SYNC_EMBEDDED = 4,
  OUTPUT_24BIT_YUV422 = 5,
};
// Colour classes of the output and input colour flags (bits 1-0).
enum : UCHAR { kIt6603ColourRgb = 0, kIt6603ColourYuv422 = 1, kIt6603ColourYuv444 = 2 };

enum : ULONG {
  VSTATE_PwrOff = 0,
  VSTATE_SyncWait = 1,
  VSTATE_SWReset = 2,
  VSTATE_SyncChecking = 3,
  VSTATE_HDCPSet = 4,
  VSTATE_HDCP_Reset = 5,
  VSTATE_ModeDetecting = 6,
  VSTATE_VideoOn = 7,
  VSTATE_Reserved = 8,
};
enum : ULONG {
  ASTATE_AudioOff = 0,
  ASTATE_RequestAudio = 1,
  ASTATE_ResetAudio = 2,
  ASTATE_WaitForReady = 3,
  ASTATE_AudioOn = 4,
  ASTATE_Reserved = 5,
};

// Ticks of each state (at 200 ms).
constexpr USHORT kIt6603SyncWaitTicks = 41;
constexpr USHORT kIt6603SyncWatchdogTicks = 76;
constexpr USHORT kIt6603SwResetTicks = 3;
constexpr USHORT kIt6603SyncCheckingTicks = 2;
constexpr USHORT kIt6603ReservedTicks = 3;
constexpr USHORT kIt6603HdcpResetTicks = 16;
constexpr USHORT kIt6603VideoOnTicks = 16;
constexpr USHORT kIt6603WaitForReadyTicks = 2;
constexpr USHORT kIt6603AudioOnTicks = 6;
// More sync-lost interrupts than this since the last reset force a software reset.
constexpr UCHAR kIt6603ScdtOffLimit = 14;
// SetupAudio runs with ordinary audio before the forced sampling-frequency code steps.
constexpr UCHAR kIt6603AudioErrorRuns = 10;

class CBrixVDecoderIT6603 : public CSystemThread {
 public:
  // No bus access: the thread starts and waits; nothing ticks before PowerChipSel(1).
  CBrixVDecoderIT6603(COsServices* services, CBusAdapter* bus, CCaptureDevice* device);
  // Stops the ticks, then the thread.
  ~CBrixVDecoderIT6603() override;

  void ThreadProc() override;
  virtual void Reserved2() {}
  virtual LONG Reserved3() { return 1; }
  virtual LONG SearchNextPossibleMode();
  // Resets and initialises the chip; leaves the video state in PwrOff.
  virtual LONG HardwareInit();
  // On: stops the ticks and initialises the chip; off: stops the ticks. `out` (may be
  // null) := 0. Returns 0.
  virtual LONG PowerSet(ULONG on, PULONG out);
  // Off: ticks stop, the outputs power down (0x89 bits 0, 5, 6); out := 200. On: the
  // outputs power up and the ticks start at once, every 200 ms; out := 0. `out` may
  // be null. Returns 0.
  virtual LONG PowerChipSel(ULONG on, PULONG out);
  // 0 +5 V present, 1 active width, 2 active height, 3 total pixels, 4 total lines
  // (per field for interlaced timings), 5 interlaced, 6 refresh rate; other codes 0.
  virtual ULONG GetInfo(ULONG code);

  // Reads the audio status into `info` (3 bytes, may be null): byte 0 bit 7 audio
  // present, bits 6 and 5 the special audio modes, bit 0 plain audio; byte 1 the
  // channel groups that carry samples; byte 2 the channel status's sampling code.
  void GetInputAudioInfo(PUCHAR info);
  // The rate the audio path uses, in Hz: the forced sampling code while the receiver
  // forces one, else the channel status's; 32000, 44100 or 48000, or 0 when there is
  // no audio or its rate is none of the three.
  ULONG GetInputAudioRate();
  // The colour class the receiver actually outputs (0 RGB, 1 YCbCr 4:2:2, 2 YCbCr
  // 4:4:4), as the chip was programmed, for the transmitter that follows it.
  UCHAR GetOutputColourClass() const { return static_cast<UCHAR>(m_OutputColourFlags & 0x03); }

  // Cancels the ticks and waits up to 10 s for one in progress to end.
  void StopTimer();

  // ---- register access ----
  NTSTATUS WriteRegister(UCHAR reg, UCHAR value);
  NTSTATUS WriteRegisterN(UCHAR first, const UCHAR* data, ULONG count);
  // A failed read leaves `out` unchanged.
  NTSTATUS ReadRegister(UCHAR reg, PUCHAR out);
  // The register's value, or `preset` when the read fails.
  UCHAR Read(UCHAR reg, UCHAR preset = 0);
  // (old AND keep) OR set; no read when keep is 0, no write when the read fails.
  void ModifyRegister(UCHAR reg, UCHAR keep, UCHAR set);
  void ModifyRegister89(UCHAR keep, UCHAR set);
  void ModifyRegister87(UCHAR keep, UCHAR set);

  // ---- the tick (it6603_core.cpp) ----
  void Tick();
  void Timer_Handler();
  void Interrupt_Handler();
  void VideoTimerHandler();
  void AudioTimerHandler();
  void Video_Handler();
  void ClearInterrupt(UCHAR bits);
  BOOLEAN Is5VPowerOn();
  void RXINT_AVMute_Clear();
  void RXINT_SetNewAVIInfo();
  void SetVideoMute(ULONG on);
  void SwitchVideoState(ULONG state);
  void SwitchAudioState(ULONG state);
  void SetupAudio();
  void PulseAudioReset();
  void GetAVIInfoFrame();
  void GetAudioInfoFrame();
  BOOLEAN ReadInfoFrame(UCHAR type, UCHAR length, UCHAR versionReg, UCHAR checksumReg, UCHAR payloadReg,
                        ULONG payloadBytes, PUCHAR cache, PUCHAR version, PUCHAR payload, const char* caller);
  void HWReset_HDMIRX();
  void SWReset_HDMIRX();
  void Check_RDROM();
  void RDROM_Reset();
  void Terminator_Off();
  void Terminator_On();
  void Terminator_Reset();
  // True when the pixel clock count moved far enough from the VideoOn reference to
  // count as a timing change.
  static BOOLEAN ClockCountChanged(UCHAR reference, UCHAR count);

  // ---- timing and colour (it6603_timing.cpp) ----
  BOOLEAN bGetSyncInfo();
  // The first row that matches the measured timing, or -1.
  static LONG MatchTiming(const It6603Timing& measured);
  void SetDefaultRegisterValue();
  void LoadCustomizeDefaultSetting();
  void SetDefaultVideoInputFormat();
  void SetVideoInputFormatWithInfoFrame();
  void SetColorimetryByInfoFrame();
  void SetColorSpaceConvert();
  // The output class, mode and flags of an LTCS value.
  static ULONG OutputModeOf(ULONG ltcs);
  static UCHAR OutputClassOf(ULONG mode);

  void SleepMs(ULONG ms);

  // ---- fields, in the receiver's order ----
  KTIMER m_ServiceTimer;
  COsServices* m_pServices;
  CBusAdapter* m_pBus;
  CCaptureDevice* m_pDev;
  UCHAR m_Address;
  ULONG m_VideoState;
  ULONG m_AudioState;
  USHORT m_SyncWatchdog;
  USHORT m_VideoCountdown;
  USHORT m_AudioCountdown;
  UCHAR m_AVMuteFlag;
  UCHAR m_OutputColourFlags;
  UCHAR m_InputColourFlags;
  UCHAR m_ForcedRateCode;
  UCHAR m_AudioErrorCount;
  UCHAR m_AviBytes[2];
  USHORT m_RefTotalPixels;
  UCHAR m_RefClockCount;
  ULONG m_RefProgressive;
  ULONG m_AVMute2;
  ULONG NewAVIInfoFrameF;
  ULONG NewAUDInfoFrameF;
  UCHAR m_ScdtOffCount;
  UCHAR m_AudioInfo[3];
  It6603Timing m_CurrentTiming;
  UCHAR m_Port;  // 0 port A, 1 port B
  UCHAR m_Revision;
  UCHAR m_OutputClass;
  ULONG m_OutputMode;
  UCHAR m_OutputRegisters[3];  // 0x1B, 0x1C, 0x3D
  UCHAR m_AviInfoFrame[16];
  UCHAR m_AudioInfoFrame[8];
  // Set while no tick runs, cleared through one: StopTimer waits on it.
  KEVENT m_TickDoneEvent;
  // 1 while the ticks may run; StopTimer clears it before it cancels, so that a tick
  // already woken but not yet begun does nothing.
  volatile LONG m_Running;
};
