// CTXIT6613: the first board's HDMI output transmitter (I2C bus 0, address 0x98). It
// loops the captured input through to a display: once a second its own thread
// watches the hot-plug line, reads the display's EDID when one is connected (HDMI or
// DVI signalling, deep colour), and programs the input format, colour conversion,
// analog front end and packets; in HDMI mode it sends an AVI InfoFrame, audio with
// its channel status and N, and an audio InfoFrame that repeats the one the board's
// HDMI receiver got.
//
// it6613.cpp: the object, thread, power, initialisation, hot plug and video output.
// it6613_edid.cpp: the EDID read and parse, the InfoFrames and the audio set-up.
//
// Threads: the tick runs on the object's thread; PowerSet and StopTimer run on the
// caller's (the device's power paths, under the device lock) and never overlap a
// tick. Each bus transaction is serialised by the device's I2C access mutex. All code
// runs at PASSIVE_LEVEL.
#pragma once

#include "driver/source/avs_capture/capture_device.h"
#include "driver/source/avs_capture/system_thread.h"
#include "platform/kernel/kernel.h"

class COsServices;
class CBusAdapter;

#define IT6613_I2C_ADDRESS 0x98

constexpr ULONG kEdidBlockBytes = 128;
// Extension blocks after the base block that are read at most.
constexpr ULONG kIt6613MaxExtensions = 4;
// The IEEE identifier of an HDMI vendor-specific data block.
constexpr ULONG kHdmiIeeeOui = 0x000C03;
// Sink flags.
constexpr UCHAR kSinkFlagHdmi = 0x02;

// Colour classes of the transmitter's input (bits 0-1 of its input colour mode) and
// of the receiver's output.
enum : UCHAR { kTxColourRgb = 0, kTxColourYuv422 = 1, kTxColourYuv444 = 2 };
// The colour depth of a new transmitter and of each display plugged: 24 bits.
constexpr UCHAR kTxDefaultColourDepth = 24;

// What the transmitter asks of the board's HDMI receiver, whose output is its input.
// The device fills it once both objects exist and before the transmitter is powered
// (SetReceiverLink). GetOutputColourClass returns the receiver's output colour class
// (kTxColour*); a null function, or any other value, leaves the class the
// transmitter derived from LTCS.
struct It6613ReceiverLink {
  UCHAR (*GetOutputColourClass)(PVOID receiver);
  PVOID Receiver;
};

// What a display's EDID says of it.
struct It6613SinkInfo {
  ULONG VendorId;       // IEEE identifier of the last vendor-specific data block parsed
                        // before the HDMI one; once that was seen, the HDMI identifier
  UCHAR DeepColourBits;  // bits 4-6 of the HDMI block's sixth payload byte; 0 without one
  UCHAR Flags;          // kSinkFlagHdmi
};

// ---- EDID parsing, on bytes only (the fuzz target calls these) ----

// The base block (128 bytes) sums to 0 and starts with 00 FF FF FF FF FF FF 00.
BOOLEAN It6613EdidBaseValid(const UCHAR* block);
// Walks the data blocks of a CEA-861 revision 3 extension (128 bytes) into `sink`:
// 1 when it is one and was walked, else 0. Reads only inside the 128 bytes.
ULONG It6613ParseCeaExtension(const UCHAR* block, It6613SinkInfo* sink);
// Reads EDID block n (0 the base block) into the 128-byte buffer: 1 on success.
typedef ULONG (*It6613ReadBlock)(PVOID context, ULONG n, PUCHAR buffer);
// The EDID procedure: clears `sink`, reads the base block and up to four extensions
// through `read` (the buffer zeroed before each read) and sets the HDMI-sink flag
// when an extension carries the HDMI identifier. A base block that cannot be read or
// is not valid leaves the display a DVI one.
void It6613ReadSinkEdid(It6613ReadBlock read, PVOID context, PUCHAR buffer, It6613SinkInfo* sink);

// The audio sample-rate code (IEC 60958-3) measured from the link: `tmdsClock` Hz,
// N and the measured CTS. 0xFF when the figures give no plausible rate (a CTS of 0,
// or a rate below 31,001 Hz or of 800,000 Hz and above): the caller keeps its code.
constexpr UCHAR kIt6613NoRate = 0xFF;
UCHAR It6613RateCodeFromCts(ULONGLONG tmdsClock, ULONG n, ULONG cts);

class CTXIT6613 : public CSystemThread {
 public:
  // Allocate with `new (NonPagedPool, KREL_POOL_TAG)`; `delete` frees. No bus access;
  // the thread starts at once, but nothing ticks until PowerSet(1).
  CTXIT6613(COsServices* services, CBusAdapter* bus, CCaptureDevice* device);
  ~CTXIT6613() override;

  void ThreadProc() override;

  // StopTimer first. On: HardwareInit, then a tick 500 ms later and every second
  // after; settle time 0. Off: settle time 200, nothing written. Returns 0; `settle`
  // may be null.
  LONG PowerSet(ULONG on, PULONG settle);
  // Stops the ticks: a tick in progress ends first (waited for up to 10 s), and an
  // expiry that already came runs no tick. Returns at once when no tick runs.
  void StopTimer();
  // Before PowerSet(1); see It6613ReceiverLink.
  void SetReceiverLink(const It6613ReceiverLink& link);

  // ---- register access (bank 0 unless the caller selected bank 1) ----
  void WriteRegister(UCHAR reg, UCHAR value);
  void WriteRegisterN(UCHAR reg, const UCHAR* bytes, ULONG count);
  // 0 when the transaction fails.
  UCHAR ReadRegister(UCHAR reg);
  // Reads `count` (at most 32) bytes of register `reg` without moving on (the DDC
  // FIFO); fails with the bus.
  NTSTATUS ReadFifo(UCHAR reg, PUCHAR bytes, ULONG count);
  void WriteBank1(UCHAR reg, UCHAR value);
  UCHAR ReadBank1(UCHAR reg);

  // ---- it6613.cpp ----
  void Tick();
  void HardwareInit();
  void InitTransmitter();
  void ProbeDdc();
  ULONG CheckHotPlug(PULONG state, PULONG change);
  void EnableVideoOutput();
  ULONG SetupAfe(UCHAR level, UCHAR inputMode, UCHAR outputMode, ULONG hdmi);
  void SetColorSpaceConversion(UCHAR inputMode, UCHAR outputMode);
  void WaitVideoStable();
  // The colour class of the transmitter's input: the receiver's, else from LTCS.
  UCHAR InputColourClass() const;

  // ---- it6613_edid.cpp ----
  void ReadSinkEdid();
  ULONG ReadEdidBlock(ULONG n, PUCHAR buffer);
  ULONG ReadEdid(PUCHAR buffer, UCHAR segment, UCHAR offset);
  void AbortDdc();
  ULONG ParseCeaExtension(const UCHAR* block);
  void SetAviInfoFrame(UCHAR videoCode, UCHAR pixelRepetition);
  void SetAudioInfoFrame();
  void EnableAudioOutput(ULONG sampleRate, UCHAR channelCount, ULONG clock);
  void SetAudioChannelStatus(const UCHAR* image);
  void SetAudioChannelEnable(UCHAR pairs);
  ULONG SetNCTS(ULONG clock, UCHAR code);
  void UpdateAudioClock();

  ULONG ConfigClock() const;
  void SetConfigClock(ULONG clock);

  COsServices* m_pServices = nullptr;
  CBusAdapter* m_pBus = nullptr;
  CCaptureDevice* m_pDev = nullptr;
  KTIMER m_Timer{};
  // Notification; signalled while no tick runs, so a StopTimer with no tick to wait
  // for returns at once.
  KEVENT m_TickDoneEvent{};
  // 1 while ticks may run (between PowerSet(1) and StopTimer): an expiry that was
  // already waiting when StopTimer ran finds it 0 and does nothing.
  volatile LONG m_Running = 0;
  UCHAR m_Address = IT6613_I2C_ADDRESS;
  ULONG m_HotPlugState = 0;
  ULONG m_HotPlugChange = 0;
  // Byte 2 power control, 4 audio format, 6 channel-enable code, 7 sample-rate code,
  // 8-11 clock (little-endian), 12 status flags (bit 1 HDMI, bit 3 hot plug).
  UCHAR m_Config[24] = {};
  UCHAR m_AudioChannelCount = 2;
  UCHAR m_EdidBuffer[kEdidBlockBytes] = {};
  It6613SinkInfo m_Sink{};
  ULONG m_Reprogram = 0;
  UCHAR m_AviInfoFrame[16] = {};
  UCHAR m_AudioInfoFrame[13] = {};
  UCHAR m_InputColourMode = 0;
  UCHAR m_ColourDepth = kTxDefaultColourDepth;
  UCHAR m_OutputColourMode = 0;
  ULONG m_PixelClock = 148500000;
  UCHAR m_VideoCode = 16;
  UCHAR m_PixelRepetition = 0;
  ULONG m_AspectFlag = 1;
  ULONG m_ColorimetryFlag = 1;
  ULONG m_HdmiMode = 1;
  ULONG m_AudioEnable = 1;
  UCHAR m_ChannelStatus[5] = {};
  // The received InfoFrames as this tick copied them, whole, from the device.
  ReceivedInfoFrames m_Received{};
  It6613ReceiverLink m_ReceiverLink{};
};

// Configuration block offsets.
constexpr ULONG kTxConfigPower = 2;
constexpr ULONG kTxConfigAudioFormat = 4;
constexpr ULONG kTxConfigChannelEnable = 6;
constexpr ULONG kTxConfigRateCode = 7;
constexpr ULONG kTxConfigClock = 8;
constexpr ULONG kTxConfigFlags = 12;
constexpr UCHAR kTxFlagHdmi = 0x02;
constexpr UCHAR kTxFlagHotPlug = 0x08;
