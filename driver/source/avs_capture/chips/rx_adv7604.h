// CRXADV7604: the second board's HDMI / component / graphics receiver (an ADV7604 on
// I2C bus 0, one 8-bit address per register map) and the host of that board's audio
// codec (address 0x30 on bus 1). One class split by layer, one source file per layer:
//   rx_adv7604_core.cpp     creation, thread and tick, power chip select, reset pulse,
//                           hardware init, map programming, operating modes, EDID load
//   rx_adv7604_hal.cpp      register access with its failure latch, field helpers, scripts
//   rx_adv7604_rx.cpp       single-purpose register operations (colour, pixel port, sync,
//                           filters, drive strength, audio output, CP, graphics timing)
//   rx_adv7604_measure.cpp  HDMI and analog timing measurement, table match, audio rate
//   rx_adv7604_timing.cpp   the timing table
//   rx_adv7604_hdmi.cpp     HDMI ports, lock and +5 V status, TMDS, audio status, packets
//   rx_adv7604_edid.cpp     the board's EDID image
//   rx_adv7604_isr.cpp      interrupt status polling, the event table and event masks
//   rx_adv7604_config.cpp   the configuration API and the input selection
//   rx_adv7604_formats.cpp  the format configuration table
//   rx_adv7604_events.cpp   event handling, housekeeping, resolution searches
//   rx_adv7604_detect.cpp   resolution detection and the input report
//   rx_adv7604_picture.cpp  picture controls, colour range, position, standard tables
//   rx_adv7604_codec.cpp    the audio codec
//
// Threads: the worker thread runs a tick every 200 ms under the service mutex; the
// property handlers and power paths call in on their own threads (under the device
// lock). Every register access is one bus transaction, serialised by the device's I2C
// access mutex. Everything runs at PASSIVE_LEVEL and blocks on the bus.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/source/avs_capture/system_thread.h"
#include "platform/kernel/kernel.h"

class COsServices;
class CBusAdapter;
class CCaptureDevice;

// ---- register maps ---------------------------------------------------------------------

// Indexes into RxMapAddressTable of the maps the driver programs and uses.
enum : UCHAR {
  kRxMapIo = 0,
  kRxMapAfe = 2,
  kRxMapEsdp = 3,
  kRxMapCp = 5,
  kRxMapVdp = 6,
  kRxMapTest = 7,
  kRxMapRepeater = 10,
  kRxMapHdmi = 11,
  kRxMapEdid = 12,
  kRxMapDpp = 13,
  kRxMapInfoFrame = 14,
  kRxMapCec = 15,
  kRxMapAvlink = 17,
  kRxMapCount = 24,
};
// 8-bit I2C address of each map, by map index.
extern const UCHAR RxMapAddressTable[kRxMapCount];

// The codec's address: byte access to it goes to the second I2C channel.
#define RX_CODEC_ADDRESS 0x30
// A block transfer moves at most this many consecutive registers per bus transaction.
#define RX_BLOCK_CHUNK 32
// More failed transfers than this since the last power-off latch "cmd fail".
#define RX_FAILURE_LIMIT 10

// One register write of a script; a triple with map address 0 ends the script.
struct RxRegisterScript {
  UCHAR Map;
  UCHAR Register;
  UCHAR Value;
};

// One bit field of WriteScatteredField: value bits move by Shift (right when positive,
// left when negative), then Mask selects them in the register.
struct RxFieldDescriptor {
  UCHAR Register;
  UCHAR Mask;
  signed char Shift;
};

// ---- operating modes, interfaces, colour codes ------------------------------------------

enum : ULONG {
  kRxOpModeOff = 0,
  kRxOpModeWake = 1,
  kRxOpModeHdmi = 2,  // RX_OPMODE_HDMI
  kRxOpModeComponent = 3,
  kRxOpModeGraphics = 4,
  // 5 to 10: the standard-definition modes, which this board never selects.
};

// Interface types of an aux input row.
enum : ULONG {
  kTvGrIf = 0,    // TV_GR_IF, the VGA input
  kTvCmpIf = 1,   // TV_CMP_IF
  kTvDTermIf = 2,
  kTvHdmiIf = 3,  // TV_HDMI_IF
  kTvCvbsIf = 4,
  kTvSvideoIf = 5,
  kTvScartIf = 6,
};

// Colour spaces (RX_CS_*) and output ranges (RX_RG_*).
enum : ULONG {
  kRxCsRgb = 1,
  kRxCsYCrCb601 = 2,
  kRxCsYCrCb709 = 3,
  kRxCsXvYcc601 = 4,
  kRxCsXvYcc709 = 5,
  kRxCsSYcc601 = 6,
  kRxCsAdobeYcc601 = 7,
  kRxCsAdobeRgb = 8,
  kRxCsFollowInput = 9,
};
enum : ULONG { kRxRange16To235 = 0, kRxRange0To255 = 1 };

// Display paths; this board always uses the HDMI path.
enum : ULONG { kAppDispHdmi = 0, kAppDispDac = 1, kAppDispEnc = 2 };

// HDMI ports: 0 to 3 (A to D), none and all.
enum : UCHAR { kRxPortNone = 254, kRxPortAll = 255 };

// ---- the timing table --------------------------------------------------------------------

// One row of RxVideoTimingTable. The analog ranges are {minimum, nominal, maximum}.
struct RxVideoTimingRow {
  USHORT PixelClock;     // MHz, rounded
  USHORT LineFrequency;  // 10 Hz units
  USHORT FieldRate;      // 1/100 Hz
  UCHAR HsyncPolarity;   // 1 positive
  UCHAR VsyncPolarity;
  UCHAR Interlaced;
  UCHAR Vic4x3;  // CEA-861 video codes, 0 none
  UCHAR Vic16x9;
  UCHAR Reserved0;
  USHORT ActiveWidth;
  USHORT ActiveHeight;  // the frame height for interlaced rows
  USHORT TotalPixels;
  USHORT TotalLines;  // per frame
  USHORT BlockLength[3];   // STDI line-period count of a block of lines
  USHORT SyncWidth[3][3];  // STDI vertical-sync lines, for SSPD sync types 1, 2, 3
  USHORT LineCount[2][3];  // STDI lines per field: sync type 1; sync types 2 and 3
  USHORT Reserved1[4];
  USHORT ConfigCode;  // chip standard code when the row is applied
  USHORT Reserved2;
};
constexpr size_t kRxTimingRows = 128;
// 128 rows and the end row (first word 0xFFFF).
extern const RxVideoTimingRow RxVideoTimingTable[kRxTimingRows + 1];
constexpr USHORT kRxTableEnd = 0xFFFF;
// The pixel clock (Hz) of each row's timing as its standard publishes it; the row's own
// field is whole MHz, too coarse for a rate.
extern const ULONG RxTimingPixelClockHz[kRxTimingRows];
// The published field rate of row `index`, *num / *den Hz: that clock over the row's
// totals, fields counting twice; 0 / 0 for an index past the rows.
void RxTimingRowRate(ULONG index, ULONG* num, ULONG* den);
struct RxHdmiSyncInfo;
struct RxCompSyncInfo;
// The row a measurement names: of the rows it matches (the HDMI one where `hdmi` is
// given, else the analog `stdi`), the nearest: by totals on HDMI, then by the block
// length where the sync channel measured one (nonzero `blockLength`), else by the
// measured field rate; a tie keeps `found`, the first row it matches. The first match
// may be the 59.94 Hz row of a 60 Hz source, the 60 Hz row of one at 65 Hz with the
// same totals, or 1360x768 for 1366x768.
UCHAR RxNearestRow(UCHAR found, const RxHdmiSyncInfo* hdmi, const RxCompSyncInfo* stdi, ULONG blockLength);

// {rate in 100 Hz, sample-rate code}, ended by rate 0xFFFF.
struct RxAudioRateRow {
  USHORT Rate;
  USHORT Code;
};
extern const RxAudioRateRow RxAudioSampleRateTable[];
constexpr USHORT kRxAudioRateUnknown = 8;

// ---- measurement records -------------------------------------------------------------------

struct RxHsyncInfo {
  USHORT TotalPixels;  // TMDS clocks per line (the register figure times the repetition)
  USHORT ActivePixels;
  USHORT FrontPorch;
  USHORT SyncWidth;
  USHORT BackPorch;
  UCHAR Polarity;
};

struct RxVsyncInfo {
  USHORT TotalLines;  // field 0, lines (the register counts half lines)
  USHORT ActiveLines;
  USHORT FrontPorch;
  USHORT SyncWidth;
  USHORT BackPorch;
  USHORT Field1TotalLines;
  USHORT Field1ActiveLines;
  USHORT Field1FrontPorch;
  USHORT Field1SyncWidth;
  USHORT Field1BackPorch;
  UCHAR Interlaced;
  UCHAR Polarity;
};

// What HAL_MwRxHdmiGetSyncInfo measures.
struct RxHdmiSyncInfo {
  USHORT TmdsMhz;
  UCHAR TmdsFraction;  // 1/128 MHz
  RxHsyncInfo Hsync;
  RxVsyncInfo Vsync;
  ULONG DeepColor;         // 0 8 bits, 1 10, 2 12, 3 16 per component
  UCHAR PixelRepetition;   // 1 to 16
};

// The HDMI measurement as HAL_MwRxGetHdmiSyncInfoMsmt interprets it.
struct RxHdmiTiming {
  ULONG FieldRate;      // 1/100 Hz
  ULONG LineFrequency;  // 10 Hz units
  ULONG TotalLines;
  ULONG PixelsPerLine;  // total pixels per line divided by the repetition
  UCHAR Interlaced;
};

// What HAL_MwRxGetCompSyncInfo measures on sync channel 1.
struct RxCompSyncInfo {
  USHORT BlockLength;    // 14 bits
  UCHAR VsyncLines;      // 5 bits
  USHORT LinesPerField;  // 11 bits
  USHORT FieldLength;    // 13 bits
  UCHAR Interlaced;
  UCHAR Detected[4];  // SSPD detection flags (result bits 6, 5, 4, 3)
  UCHAR SyncType;     // 1, 2 or 3
};

// The consumer channel-status fields of bytes 0 to 4.
struct RxChannelStatus {
  UCHAR Professional;
  UCHAR NonPcm;
  UCHAR CopyPermitted;
  UCHAR Emphasis;
  UCHAR Category;
  UCHAR SourceNumber;
  UCHAR ChannelNumber;
  UCHAR SamplingFrequency;
  UCHAR ClockAccuracy;
  UCHAR WordLength;
};

// The HDMI side as ADIAPI_RxHdmiGetStatus reads it.
struct RxHdmiStatus {
  UCHAR DeRegenLocked;
  UCHAR VerticalLocked;
  UCHAR StdiCh1Valid;
  UCHAR AvMute;
  UCHAR InternalMute;
  UCHAR HdmiMode;
  UCHAR TmdsDetected[4];
  UCHAR Detected5V[4];
  UCHAR VideoPllLocked[4];
  UCHAR Encrypted[4];
  UCHAR AudioMultichannel;
  UCHAR PortIndex;
  ULONG ColorDepth;
  ULONG AudioType;
};

// Audio types of DecodeAudioType.
enum : ULONG { kRxAudioSamples = 0, kRxAudioDsd = 1, kRxAudioDst = 2, kRxAudioHbr = 3, kRxAudioAnalog = 4,
               kRxAudioUnknown = 5 };

// Packet types of ReadInfoPacket; the buffer takes 3 header bytes and the payload.
enum : ULONG {
  kRxPacketVendor = 0,
  kRxPacketAvi = 1,
  kRxPacketSpd = 2,
  kRxPacketAudio = 3,
  kRxPacketMpeg = 4,
  kRxPacketAcp = 5,
  kRxPacketIsrc1 = 6,
  kRxPacketIsrc2 = 7,
  kRxPacketGamut = 8,
};
constexpr size_t kRxPacketBytesMax = 3 + 28;

// ---- configuration records ------------------------------------------------------------------

// Pixel port: IO 0x03 and 0x04 fields, two option bytes, tri-state management.
struct RxPixelPortConfig {
  ULONG Format;        // 0 to 2
  ULONG BusWidth;      // 0 to 4
  ULONG DataMode;      // 0 to 2
  ULONG ChannelOrder;  // 0 to 5
  UCHAR Option0;       // IO 0x05 bit 0
  UCHAR Option1;       // IO 0x30 bit 4
  ULONG TriState;      // 0, 1, other: leave alone
};

// Graphics: pins of channels 0, 1, 2 and three sync-source ids. Component and
// D-terminal: pins of channels 0, 2, 1 and one sync-source id.
struct RxAnalogInputConfig {
  ULONG Word[6];
};

struct RxHdmiPortRecord {
  ULONG Port;  // 0 to 3, 0xFE none
  UCHAR RepeaterCapable;
};

// One row of RxAuxInputTable: only the record of the row's type is set.
struct RxAuxInputRow {
  ULONG Type;
  const RxAnalogInputConfig* Graphics;
  const RxAnalogInputConfig* Component;
  const RxAnalogInputConfig* DTerminal;
  const RxHdmiPortRecord* Hdmi;
};

// Indexed by the aux input id (0 to 6).
constexpr size_t kRxAuxInputs = 7;
extern const RxAuxInputRow RxAuxInputTable[kRxAuxInputs];

// The sync-source tables: {id, main, auxiliary} for the first two, {id, main, AFE 0x02
// bit 6, AFE 0x15 main, auxiliary, AFE 0x02 bit 6 auxiliary, AFE 0x15 auxiliary} for
// the third; id 0xFF ends a table, a value 0xFF is not written.
struct RxSyncSourceRow {
  UCHAR Id;
  UCHAR Main;
  UCHAR Aux;
};
struct RxSyncSourceRowC {
  UCHAR Id;
  UCHAR Main;
  UCHAR MainAfeBit;
  UCHAR MainAfe15;
  UCHAR Aux;
  UCHAR AuxAfeBit;
  UCHAR AuxAfe15;
};
extern const RxSyncSourceRow RxSyncSourceTableA[];
extern const RxSyncSourceRow RxSyncSourceTableB[];
extern const RxSyncSourceRowC RxSyncSourceTableC[];

// The manual graphics (free-format) timing of ConfigureAutoGraphics: 32 bytes.
struct RxGraphicsConfig {
  USHORT PllDivider;   // 1 to 8191
  USHORT Interlaced;   // bit 0
  USHORT Timing[3];    // the first and the third must be nonzero
  USHORT Timing4;
  ULONG PositionMode;  // 0 none, 1 or 2 set the picture position
  SHORT Base10[2];     // signed 10-bit start bases A and B (CP 0x8B to 0x8D): the vertical axis
  signed char Base4[2];  // signed 4-bit bases A and B (CP 0x8E): the horizontal axis
  USHORT SyncWindow[4];
};
static_assert(sizeof(RxGraphicsConfig) == 32, "a manual graphics configuration is 32 bytes");

// One format record {type, three values}; type 0 ends a list.
struct RxFormatRecord {
  ULONG Type;
  ULONG Value[3];
};
static_assert(sizeof(RxFormatRecord) == 16, "LookupFormatConfig copies 16 bytes");
// One entry per resolution index; an entry without a list ends the table.
struct RxFormatConfigEntry {
  const RxFormatRecord* Records;
  const RxGraphicsConfig* Manual;
};
extern const RxFormatConfigEntry RxFormatConfigTable[];
constexpr ULONG kRxFormatManual = 27;  // a record's first value: configure through the graphics timing

// The anti-alias filter choice: {operating mode, frequency bounds, value}; mode 0 ends.
struct RxAaFilterRow {
  ULONG Mode;
  USHORT Lower;
  USHORT Upper;
  UCHAR Value;
};

// The EDID set LoadEdid writes: image, segments, where the source physical address
// lies in the image, ports A to D's physical addresses and EDID enables.
struct RxEdidConfig {
  const UCHAR* Image;
  ULONG Segments;
  const USHORT* PhysicalAddressOffset;
  const USHORT* PortAddresses;  // four
  UCHAR Enable[4];
};
// The board's EDID: base block and one extension with an HDMI vendor block whose
// source physical address sits at kRxEdidPhysicalAddressOffset.
constexpr size_t kRxEdidBytes = 256;
constexpr USHORT kRxEdidPhysicalAddressOffset = 0xAC;
extern const UCHAR RxEdidImage[kRxEdidBytes];

// ---- events ----------------------------------------------------------------------------------

// A row of RxEventTable: two mask sets {register slot, mask for line 0, for line 1};
// slot 0xFF: none. Id 0xFF ends the table.
struct RxEventRow {
  ULONG Id;
  UCHAR Slot1;
  UCHAR Mask1Line0;
  UCHAR Mask1Line1;
  UCHAR Slot2;
  UCHAR Mask2Line0;
  UCHAR Mask2Line1;
};
extern const RxEventRow RxEventTable[];
// A mask-register slot: {register for line 0, register for line 1, slot}; register 0 ends.
struct RxMaskSlot {
  UCHAR RegisterLine0;
  UCHAR RegisterLine1;
  UCHAR Slot;
};
extern const RxMaskSlot RxCpMaskSlots[];
extern const RxMaskSlot RxHdmiMaskSlots[];
constexpr size_t kRxMaskSlotCount = 19;  // slots 0 to 18
constexpr ULONG kRxEventNone = 0xFF;

// Receiver events: ids of RxEventTable and of the event-enable bitmap. The HDMI
// per-port events (23, 24, 25, 28, 32) carry the port 0 to 3 as their parameter.
enum : ULONG {
  RX_EVENT_HDMI_AVI_INFOFRAME = 0,
  RX_EVENT_HDMI_AUDIO_INFOFRAME = 1,
  RX_EVENT_HDMI_SPD_INFOFRAME = 2,
  RX_EVENT_HDMI_MPEG_INFOFRAME = 3,
  RX_EVENT_HDMI_VS_PACKET = 4,
  RX_EVENT_HDMI_ACP_PACKET = 5,
  RX_EVENT_HDMI_ISRC1_PACKET = 6,
  RX_EVENT_HDMI_ISRC2_PACKET = 7,
  RX_EVENT_HDMI_GAMUT_PACKET = 8,
  RX_EVENT_HDMI_NO_PACKET = 9,  // data: the packet kind (byte)
  RX_EVENT_HDMI_N_CHNG = 10,    // data: N (ULONG)
  RX_EVENT_HDMI_AUDIO_MODE_CHNG = 16,  // data: the audio type (ULONG)
  RX_EVENT_HDMI_AUDIO_CH_MODE_CHNG = 17,
  RX_EVENT_HDMI_AV_MUTE = 18,
  RX_EVENT_HDMI_INTERNAL_MUTE = 19,
  RX_EVENT_HDMI_CS_DATA_VALID = 20,  // data: the 5 channel-status bytes
  RX_EVENT_HDMI_NEW_SAMP_RT = 22,
  RX_EVENT_HDMI_TMDS_CLK_CHNG = 23,
  RX_EVENT_HDMI_CABLE_DETECT = 24,
  RX_EVENT_HDMI_VIDEO_PLL_LCK = 25,
  RX_EVENT_HDMI_DE_REGEN_LCK = 26,
  RX_EVENT_HDMI_V_LOCKED = 27,
  RX_EVENT_HDMI_ENCRYPTION_CHNG = 28,
  RX_EVENT_HDMI_MODE_CHNG = 29,
  RX_EVENT_HDMI_AKSV_UPDATE = 32,
  RX_EVENT_HDMI_DEEP_COLOR_CHNG = 34,
  RX_EVENT_CP_STDI_LCK = 43,
  RX_EVENT_CP_STDI_LCK_SYNC_CH1 = 44,
  RX_EVENT_CP_STDI_LCK_SYNC_CH2 = 45,
  RX_EVENT_CP_STATUS_A = 46,
  RX_EVENT_CP_STATUS_B = 47,
  RX_EVENT_CP_STATUS_C = 48,
  RX_EVENT_SDP_VIDEO_DET = 49,
  RX_EVENT_SDP_BURST_LCK = 50,
  RX_EVENT_MV_AGC_DET = 51,
  RX_EVENT_MV_PS_DET = 52,
  RX_EVENT_MV_CS_DET = 53,
};
// The HDMI packet kinds the interrupt service watches: also ReadInfoPacket's types
// (kRxPacket*); kind 255 names the four whose time-out is polled.
constexpr ULONG kRxPacketKinds = 9;
constexpr ULONG kRxPacketKindPolled = 255;
// ReadHdmiInterruptStatus's flags.
constexpr size_t kRxHdmiStatusFlags = 75;

// ---- receiver library state --------------------------------------------------------------------

// Packet stamps of RxDeviceRecord, in record order.
enum : ULONG {
  kRxStampIsrc1 = 0,
  kRxStampIsrc2,
  kRxStampAcp,
  kRxStampSpd,
  kRxStampAudio,
  kRxStampAvi,
  kRxStampMpeg,
  kRxStampVendor,
  kRxStampGamut,
  kRxStampCount,
};

struct RxDeviceRecord {
  UCHAR DeferredHdmiChanges;  // bit 0 HDMI mode, 1 deep colour, 2 audio channel mode
  UCHAR EncryptedPorts;       // bit n: port n reported encrypted
  ULONG AudioMode;            // the record's second 32-bit word
  UCHAR ChannelStatus[5];
  ULONGLONG PacketStamps[kRxStampCount];  // ms, 0 when the kind is not watched
  ULONG NValue;
  UCHAR LastCpLocks[3];  // events 43, 44, 45
  ULONG EventEnable[4];  // 128 bits: bit n delivers event n
  ULONG CurrentMode;
  ULONG PreviousMode;
};

// Picture position per axis (0 horizontal, 1 vertical).
struct RxPositionAxis {
  LONG Minimum;
  LONG Maximum;
  LONG BaseA;
  LONG BaseB;
  LONG Offset;
};
struct PicturePositionState {
  RxPositionAxis Axis[2];
};

// The receiver's status record (the rest of the driver reads only InterfaceKind).
struct TvStatus {
  UCHAR HdmiMode;
  UCHAR TmdsDetected;
  UCHAR VideoDetected;
  UCHAR VideoDetectedFlag;
  UCHAR AvMute;
  UCHAR MuteState;
  UCHAR Encrypted;
  UCHAR Kept;
  UCHAR OutputIsRgb;
  UCHAR FreeRun;
  UCHAR Zero;
  UCHAR AudioType;
  UCHAR DstDoubleRate;
  UCHAR DeepColorBits;
  USHORT ReceivedPackets;
  UCHAR InterfaceKind;  // always 9
};

// The detected input's timing: its row index (0 after a failed search) and the row.
struct RxCurrentTiming {
  UCHAR Index;
  RxVideoTimingRow Row;
};

class CRXADV7604 : public CSystemThread {
 public:
  // Builds the object and starts its thread, idle until PowerChipSel(1). Allocate with
  // `new (NonPagedPool, KREL_POOL_TAG)`; `delete` is the deleting destructor. The
  // device may be null (no expander pins, aux input 0).
  CRXADV7604(COsServices* services, CBusAdapter* bus, CCaptureDevice* device);
  // Stops the ticks and then the thread: returns only once no tick can run.
  ~CRXADV7604() override;

  // ---- virtual operations, in slot order after the destructor ----
  void ThreadProc() override;
  // on 1: ticks from 500 ms, every 200 ms; on 0: ticks stopped, failure count and
  // latch cleared. `settleMs` (may be null) gets 0 or 200. Returns 0.
  virtual LONG PowerChipSel(ULONG on, PULONG settleMs);
  // The input report the device thread polls; no bus access.
  virtual ULONG GetInfo(ULONG code);
  virtual LONG GetPosition(ULONG axis, ULONG item);
  virtual NTSTATUS SetPosition(ULONG axis, ULONG unused, LONG offset);

  // ---- core (rx_adv7604_core.cpp) ----
  void StartTimer();
  // Ticks stop: a tick waiting for the mutex does nothing, one in progress is waited
  // for (at most 10 s; the destructor then waits on the thread itself).
  void StopTimer();
  // The reset pulse on expander port 0 pin 6, under the service mutex.
  void TVAPP_MainReset();
  // Codec and receiver initialisation and the input selection.
  void HardwareInit();
  void TVAPP_TvInit();
  void APP_SelectAuxInput();
  // One tick's work (the caller holds the service mutex).
  void ADIAPI_TvMain();
  void ADIAPI_TvIsr();
  void ADIAPI_TvTask();
  NTSTATUS InitRxMaps();
  NTSTATUS ApplyOpModeRegisters(ULONG mode);
  NTSTATUS LoadEdid(const RxEdidConfig* config, ULONG option);
  UCHAR GetInterruptLine();
  // Milliseconds since `stamp` on the monotonic clock (0 when the stamp is ahead).
  ULONGLONG ElapsedMs(ULONGLONG stamp);
  // Now on that clock, in ms.
  ULONGLONG NowMs();
  // Application state back to its start (no register written) and the routing pins.
  void SWReset();

  // ---- register access (rx_adv7604_hal.cpp) ----
  // Map addresses are 8-bit I2C addresses from RxMapAddressTable, or 0x30 for the
  // codec. A refused access (latch set, or a block to 0x30) returns
  // STATUS_DEVICE_NOT_READY and reaches no bus; a failed transfer STATUS_UNSUCCESSFUL.
  NTSTATUS HAL_I2CReadByte(UCHAR map, UCHAR reg, PUCHAR value);
  NTSTATUS HAL_I2CWriteByte(UCHAR map, UCHAR reg, UCHAR value);
  NTSTATUS HAL_I2CReadBlock(UCHAR map, UCHAR reg, PUCHAR buffer, USHORT length);
  NTSTATUS HAL_I2CWriteBlock(UCHAR map, UCHAR reg, const UCHAR* buffer, USHORT length);
  // Read-modify-writes; a failed read writes nothing and returns the read's status.
  NTSTATUS WriteRegisterField(UCHAR map, UCHAR reg, UCHAR mask, UCHAR shift, UCHAR value);
  // count (1 to 4) registers from reg as a big-endian number, first byte masked by
  // firstMask, last by lastMask, shifted right by shift; 0 when the read fails.
  ULONG ReadRegisterField(UCHAR map, UCHAR reg, UCHAR firstMask, UCHAR lastMask, UCHAR shift, UCHAR count);
  NTSTATUS WriteRegisterField16(UCHAR map, UCHAR reg, UCHAR mask0, UCHAR mask1, UCHAR shift, USHORT value);
  NTSTATUS WriteScatteredField(UCHAR map, const RxFieldDescriptor* descriptors, ULONG count, ULONG value);
  NTSTATUS WriteRegisterScript(const RxRegisterScript* script);
  // One bit: the register's bit := value bit 0.
  NTSTATUS WriteBit(UCHAR map, UCHAR reg, UCHAR bit, UCHAR value) {
    return WriteRegisterField(map, reg, static_cast<UCHAR>(1u << bit), bit, value);
  }
  // One bit read (0 when the read fails).
  UCHAR ReadBit(UCHAR map, UCHAR reg, UCHAR bit);

  // Map addresses by name.
  UCHAR Io() const { return m_pMapTable[kRxMapIo]; }
  UCHAR Afe() const { return m_pMapTable[kRxMapAfe]; }
  UCHAR Cp() const { return m_pMapTable[kRxMapCp]; }
  UCHAR Repeater() const { return m_pMapTable[kRxMapRepeater]; }
  UCHAR Hdmi() const { return m_pMapTable[kRxMapHdmi]; }
  UCHAR Edid() const { return m_pMapTable[kRxMapEdid]; }
  UCHAR InfoFrame() const { return m_pMapTable[kRxMapInfoFrame]; }

  // ---- register operations (rx_adv7604_rx.cpp) ----
  NTSTATUS HAL_RxSetAutoIpColorSpace(ULONG space, ULONG range);
  NTSTATUS GetInputColorSpace(PULONG space, PULONG range);
  NTSTATUS SetOutputColorSpace(ULONG kind);
  NTSTATUS SetOutputRange(ULONG code);
  NTSTATUS SetOutputRangeMode(ULONG mode);
  NTSTATUS GetCpModeField(ULONG field, PULONG value);
  NTSTATUS GetCpCscState(PULONG state);
  NTSTATUS SetCpCscAuto();
  NTSTATUS EnableCpAutoControls();
  NTSTATUS SetInputColorSpaceChecked(ULONG space, ULONG range);
  NTSTATUS SetOutputColorSpaceChecked(ULONG kind);
  NTSTATUS EnableColorAdjust(ULONG on);
  NTSTATUS ADIAPI_RxCpSetContrast(UCHAR value);
  NTSTATUS ADIAPI_RxCpSetBrightness(UCHAR value);
  NTSTATUS SetPixelPort(const RxPixelPortConfig* config);
  NTSTATUS SetDriveStrength(ULONG which, ULONG level);
  // `level` null: chosen by the pixel clock.
  NTSTATUS WriteDriveStrength(ULONG clockMhz, ULONG mode, const ULONG* level);
  NTSTATUS SetPixelClockOption(ULONG on);
  NTSTATUS SetGraphicsPrimaryMode();
  NTSTATUS SetSyncChannelSource(ULONG selection, ULONG channel);
  NTSTATUS SetSyncSources(ULONG a, ULONG b, ULONG c, ULONG auxiliary);
  NTSTATUS SetAfeInputMux(ULONG channel, ULONG pin);
  NTSTATUS SetAaFilterEnable(ULONG on);
  NTSTATUS SetAaFilterBandwidth(ULONG id);
  NTSTATUS LookupAAFilterConfig(ULONG frequency, ULONG type, ULONG mode, PUCHAR value);
  UCHAR IsVideoPllLocked(UCHAR port);
  NTSTATUS SetAudioOutputMode(ULONG mode);
  NTSTATUS LookupFormatConfig(ULONG index, ULONG type, RxFormatRecord* out);
  NTSTATUS HAL_MwRxSetInpVidCfg(ULONG index, ULONG mode);
  NTSTATUS WriteSyncOutputScript(ULONG resolutionId, ULONG mode);
  NTSTATUS ConfigureAutoGraphics(const RxGraphicsConfig* config);

  // ---- measurement (rx_adv7604_measure.cpp) ----
  // `fieldRate`, unless null: the measured field rate (1/100 Hz) the row matched.
  NTSTATUS FindVideoFormat(PUCHAR index, const RxHdmiSyncInfo* measured, PULONG fieldRate = nullptr);
  NTSTATUS HAL_MwRxGetCompVideoFormatFromTable(PUCHAR index, const RxVideoTimingRow* table,
                                               const RxCompSyncInfo* measured);
  NTSTATUS HAL_MwRxHdmiGetSyncInfo(RxHdmiSyncInfo* info);
  NTSTATUS HAL_MwRxGetHdmiSyncInfoMsmt(RxHdmiTiming* timing, const RxHdmiSyncInfo* info);
  NTSTATUS HAL_MwRxGetCompSyncInfo(RxCompSyncInfo* info);
  NTSTATUS ReadSspd(RxCompSyncInfo* info, ULONG channel);
  NTSTATUS ReadStdi(RxCompSyncInfo* info, ULONG channel);
  NTSTATUS HAL_MwRxGetAudioSampFreq(PUSHORT code);
  NTSTATUS DecodeChannelStatus(const UCHAR* bytes, RxChannelStatus* decoded);
  // HDMI 0x41 bits 3:0 + 1 when its bit 4 sets the repetition by hand, else what the
  // chip detected (HDMI 0x05 bits 3:0 + 1).
  UCHAR GetPixelRepetition();

  // ---- HDMI status and packets (rx_adv7604_hdmi.cpp) ----
  NTSTATUS SetTmdsTermination(UCHAR port, UCHAR on);
  NTSTATUS SetEdidEnable(UCHAR port, UCHAR on);
  NTSTATUS SelectHdmiPort(UCHAR port, UCHAR terminate);
  NTSTATUS GetPort5VDetected(UCHAR port, PUCHAR detected);
  NTSTATUS GetPortTmdsDetected(UCHAR port, PUCHAR detected);
  // The port HDMI 0x00 bits 1:0 select.
  UCHAR SelectedPort();
  BOOLEAN IsSelectedPortClocked();
  NTSTATUS IsAudioPllLocked(PUCHAR locked);
  NTSTATUS GetTmdsFrequency(PUSHORT mhz, PUCHAR fraction);
  NTSTATUS GetColorDepth(PULONG code);
  NTSTATUS ADIAPI_RxHdmiGetStatus(RxHdmiStatus* status);
  NTSTATUS ADIAPI_RxHdmiGetHsyncInfo(RxHsyncInfo* info);
  NTSTATUS ADIAPI_RxHdmiGetVsyncInfo(RxVsyncInfo* info);
  NTSTATUS GetAudioNCts(PULONG n, PULONG cts);
  NTSTATUS ReadChannelStatus(PUCHAR bytes);  // 5 bytes
  NTSTATUS GetAudioMultichannel(PUCHAR multichannel);
  NTSTATUS GetAudioType(PULONG type);
  NTSTATUS DecodeAudioType(PULONG type);
  NTSTATUS ReadInfoPacket(ULONG type, PUCHAR buffer, PUCHAR isNew);
  ULONG EnableHdmiEvents(const ULONG* events, ULONG count);
  // The mask procedure both event enables share: one slot table's registers.
  ULONG EnableEventMasks(const RxMaskSlot* slots, const ULONG* events, ULONG count);

  // ---- interrupts and event masks (rx_adv7604_isr.cpp) ----
  // All of it runs on the tick thread under the service mutex (ApplyEventList also at
  // input selection). Status bits become RX events through DeliverEvent.
  // The HDMI and CP services, then the device duties (Macrovision flag, re-check
  // request, FPGA workaround). Returns 0.
  NTSTATUS ServiceInterrupts();
  // 0 when a status bit was handled, else STATUS_UNSUCCESSFUL.
  NTSTATUS RXLIB_HdmiIsr();
  NTSTATUS ServiceCpInterrupts();
  void RXLIB_MvIsr();
  void ScalerStatusIsr();
  void FPGAWRIsr();
  // Reads and clears the HDMI interrupt status into kRxHdmiStatusFlags flags (0 or 1;
  // zeroed by the caller) and sets the device's protected-content flag.
  void ReadHdmiInterruptStatus(PUCHAR status);
  // Hands the event on when its bitmap bit is set; a per-port event whose parameter
  // is not a port 0 to 3 is dropped.
  void DeliverEvent(ULONG event, USHORT parameter, PVOID data);
  // CP-side masks and bitmap bits of the listed ids (IO 0x41.4 with id 43); the count
  // of ids found in RxEventTable.
  ULONG EnableEvents(const ULONG* events, ULONG count);
  // EnableHdmiEvents then EnableEvents on the same list; 0.
  NTSTATUS ApplyEventList(const ULONG* events, ULONG count);
  // Housekeeping polls: N, audio type, channel status and the packet time-outs; the
  // CP sync locks.
  void PollRxStatus();
  void PollCpLockStatus();
  // Kinds 0 to 8: watched from now, its interrupt off; kRxPacketKindPolled: the four
  // polled kinds stop being watched. Other values do nothing.
  void StartPacketTimer(ULONG kind);
  void CheckPacketTimeout(ULONG event, ULONGLONG* stamp, UCHAR present, ULONG timeoutMs, UCHAR code,
                          ULONG kind, UCHAR line);
  void StopPacketTimer(ULONGLONG* stamp, UCHAR code, ULONG kind, ULONG event, UCHAR line);
  void SetPacketInterrupt(UCHAR line, UCHAR code, UCHAR enable);
  void RearmPacketDetection(UCHAR code);

  // ---- configuration API and input selection (rx_adv7604_config.cpp) ----
  // ADIAPI_TvInit, ADIAPI_TvSetOperatingMode, ADIAPI_TvSetAuxInterface, APP_SetOutputCS
  // and APP_SelectInput hold the service mutex (so none overlaps a tick); the others
  // are called with it held or from the tick itself.
  // The software state back to nothing selected (mode 0, no HDMI port) and the map
  // addresses programmed again (the chip in mode 0). Returns 0.
  NTSTATUS ADIAPI_TvInit();
  // Every RX event of the interrupt layer goes to Tv_RxNotification through here.
  NTSTATUS ADIAPI_TvRxNotification(ULONG event, USHORT parameter, PVOID data);
  // Pixel port, tri-state and IO 0x15 in modes 2 to 4 (nothing in the others); 0, or
  // STATUS_INVALID_PARAMETER for a null record.
  NTSTATUS ADIAPI_TvSetPixelPort(const RxPixelPortConfig* config);
  // Modes 2 to 4 only (else STATUS_UNSUCCESSFUL). Each pointer may be null; no range
  // counts as code 1. Range codes 0 and 1, and 3 (follow the AVI InfoFrame) in HDMI
  // mode; another code writes IO 0x02 bits 2 and 0 as 0 and returns
  // STATUS_INVALID_PARAMETER without storing it.
  NTSTATUS ADIAPI_TvSetColorSpace(const ULONG* inputSpace, const ULONG* outputSpace, const ULONG* range);
  // TV events of `events` (count entries) enabled with their RX events for the mode;
  // STATUS_UNSUCCESSFUL when an id has no row (the matched ones stay enabled) or in
  // modes other than 2 to 4. Without a list: the default RX events of the mode.
  NTSTATUS ADIAPI_TvSetEnabledEvents(const ULONG* events, ULONG count);
  // 0 powers the chip down, 1 wakes it into the mode it had; the operating mode
  // becomes what the record then holds. ApplyOpModeRegisters' status.
  NTSTATUS ADIAPI_TvSetOperatingMode(ULONG mode);
  // The auxiliary sync channel's interface (modes 2 to 4). Refused
  // (STATUS_INVALID_PARAMETER) for HDMI in HDMI mode, where the main channel has it.
  NTSTATUS ADIAPI_TvSetAuxInterface(const RxAuxInputRow* row);
  // The audio interface of m_AudioInterfaceId (STATUS_INVALID_PARAMETER when it has
  // no row).
  NTSTATUS ADIAPI_TvSetAudioInterface();
  // A resolution search and, when one was found and applied, the chip configured for
  // it. `index` (may be null) gets the timing row. 0, or STATUS_UNSUCCESSFUL.
  NTSTATUS ADIAPI_TvRunMasterVideoConfig(PUCHAR index);
  // The operating mode of the row's interface and its input path; an HDMI port change
  // keeps the receiver running. STATUS_INVALID_PARAMETER for an unknown type or port.
  NTSTATUS ADIAPI_TvSetInterface(const RxAuxInputRow* row);
  // The status record; STATUS_INVALID_PARAMETER outside modes 2 to 4.
  NTSTATUS ADIAPI_TvGetStatus(TvStatus* status);
  // Colour spaces, range and pixel port for the interface on the display path.
  void APP_ConfigureVideoPath(ULONG interfaceType, ULONG displayPath);
  void APP_ConfigPixClk();
  // The board's audio interface (id 7).
  void APP_SetAudioInterface();
  // Output colour space and pixel port by the device's LTCS (on wake).
  void APP_SetOutputCS();
  // Selects aux input 0 to 6 (FALSE for another id, with only the sync-lock report
  // cleared): analog inputs and HDMI from another kind of input (or forced) reset and
  // re-initialise the chip, HDMI then with the EDID and the hot-plug pulse; between
  // HDMI ports the receiver keeps running.
  BOOLEAN APP_SelectInput(UCHAR auxInputId);

  // ---- event handling (rx_adv7604_events.cpp) ----
  // TV events (TV_EVENT_*), the application side of the RX events.
  enum : ULONG {
    kTvEventRxNewIfReq = 0,
    kTvEventRxSyncLock = 1,
    kTvEventRxCh2SyncLock = 2,
    kTvEventResFound = 3,
    kTvEventTmdsDetected = 6,
    kTvEventAudioInfoFrame = 7,
    kTvEventAviInfoFrame = 8,
    kTvEventSpdInfoFrame = 9,
    kTvEventAcpPacket = 10,
    kTvEventIsrc1Packet = 11,
    kTvEventIsrc2Packet = 12,
    kTvEventGamutPacket = 13,
    kTvEventVsPacket = 14,
    kTvEventNoPacket = 15,
    kTvEventRxAvMute = 16,
    kTvEventRxInternalMute = 17,
    kTvEventRxNewNValue = 18,
    kTvEventRxAudModeChanged = 19,
    kTvEventRxAudChModeChanged = 20,
    kTvEventEncChanged = 21,
    kTvEventAudSampRateChanged = 22,
    kTvEventDeepColorChanged = 23,
    kTvEvent3dVidDetect = 24,
    kTvEventAudioChStatus = 25,
    kTvEventHdmiCableDetect = 26,
    kTvEventHpdChangeReq = 27,
    kTvEventMuteChange = 28,
    kTvEventMacrovision = 47,
  };
  // Everything here runs on the tick thread under the service mutex, except
  // SetOperatingMode, which input selection calls (it takes the mutex itself).
  // Records one RX event (RX_EVENT_* id; `parameter` is the port of the per-port
  // events; `data` its bytes, may be null) and sets its change bit. A port above 3 is
  // refused and records nothing. Returns 0.
  NTSTATUS Tv_RxNotification(ULONG event, USHORT parameter, PVOID data);
  // Turns the change bits into decisions and TV events, in a fixed order; clears them.
  void RxStateChanged();
  void Tv_RxHousekeeping();
  // A TV event (kTvEvent*): `value` as the event says; `data` points at the port
  // (UCHAR) for the per-port events, at the ULONG interface type for
  // kTvEventRxNewIfReq, at the ULONG audio type for kTvEventRxAudModeChanged, at the
  // timing index (UCHAR) for kTvEventResFound, at the packet bytes for the packets.
  // The result is a delay in ms where the event has one, else 0.
  USHORT App_TvNotificationEvent(ULONG id, ULONG value, PVOID data);
  // Applies the mode's registers, re-reads the HDMI status in HDMI mode and forces
  // the lock bits so the next pass checks the lock. TRUE when the registers applied.
  BOOLEAN SetOperatingMode(ULONG mode);
  // The input lock of the current mode; unless `queryOnly`, the device's signal word
  // and, on no lock, its detected input follow it.
  BOOLEAN RxVideoDetected(BOOLEAN queryOnly);
  BOOLEAN HdmiGroup3Valid();
  // For each port of `portMask` (bit n: port n): assert clears its re-assert delay;
  // de-assert with a nonzero delay starts one. Writes no register.
  void AssertHpdAndTerm(UCHAR portMask, BOOLEAN assert, ULONG delayMs);
  void SetMuteState(UCHAR state);
  // Nonzero: the resolution search is due `delayMs` from now (STATUS_UNSUCCESSFUL).
  // Zero: the search runs now; its result.
  NTSTATUS DelayConfigureRx(ULONG delayMs);
  void ProcessHdmiAudioChanged();
  void ProcessMuteState();
  void ProcessHpdDeAssertDelay();
  void ProcessResSearchDelay();
  // The configuration steps after a found mode, by timing index (an index outside
  // the timing table fails).
  BOOLEAN ConfigureRx(UCHAR index);
  BOOLEAN ConfigureAAFilters(UCHAR index);
  BOOLEAN ConfigureDriveStrength(UCHAR index);
  // Helpers of the above.
  void SyncLockProcedure();
  NTSTATUS RunResolutionSearch();
  void ReportChannelStatus();
  void ReportStoppedPackets();
  void FollowAviRange();
  void SetAudioInterfaceForType(ULONG audioType);

  // ---- resolution detection (rx_adv7604_detect.cpp) ----
  // Tick thread, under the service mutex. Measures the input, finds its timing row,
  // hands it to the device (detected input, settle timer, scaler and interval
  // decisions) and sets the output colour processing. 1 when a mode was found and
  // applied (its row index in `index`, may be null), else 0.
  UCHAR GetInputResolution(PUCHAR index);
  NTSTATUS GetInterlaced(PUCHAR interlaced);
  // Traces only. A received packet's bytes, 16 to a line; a measurement of the HDMI
  // sync (kind kRxMeasureHdmi, an RxHdmiSyncInfo) or of the sync channel
  // (kRxMeasureStdi, an RxCompSyncInfo).
  enum : ULONG { kRxMeasureHdmi = 0, kRxMeasureStdi = 1 };
  void Tv_RxPrintPacketData(const char* packetName, const UCHAR* data, ULONG bytes);
  void Tv_RxPrintVideoMsmtInfo(ULONG kind, const void* measurement);
  void ForceFreeRun(UCHAR on);
  BOOLEAN Output861Sync(UCHAR index);
  // Any thread, any IRQL up to DISPATCH_LEVEL; no bus access. Width, height per
  // frame and the interlaced flag of the current timing, all from one copy of it
  // (each pointer may be null). GetInfo's codes read the same copy.
  void GetInputTiming(PULONG width, PULONG height, PULONG interlaced);
  // The current timing replaced as a whole (index and row), under m_TimingLock.
  void PublishTiming(UCHAR index, const RxVideoTimingRow* row);
  // Step 5 of the detection: IO 0x02 and InputColorPathCode for the source.
  void ApplyOutputColour(const RxVideoTimingRow& row, BOOLEAN scalerNeeded);

  // ---- audio codec (rx_adv7604_codec.cpp) ----
  // The channel code for both channels (the getters answer with the left one).
  static constexpr ULONG kRxCodecBothChannels = 2;
  // The board's TI3101 at 0x30 on the second bus. Every method first checks byte 19
  // bit 0 of the device's board descriptor: without the codec it does nothing (the
  // getters return 0, the setters succeed). Channel codes: 0 left, 1 right, 2 both;
  // the setters refuse any other code (STATUS_INVALID_PARAMETER) and a null argument.
  // Register failures are not reported (the receiver's failure latch stops them).
  // Reset pulse on expander pin 0.5, the register defaults, both channels at level 5.
  void TI3101Init();
  // Level 0 to 6 moves the line-input route, 7 to 30 the ADC PGA gain, 31 and above
  // the top gain; a muted channel keeps its route in the muted form.
  NTSTATUS TI3101SetVolume(const UCHAR* level, const ULONG* channel);
  // The stored level; the left one for any code but 0 and 1.
  UCHAR TI3101GetVolume(const ULONG* channel);
  // *mute nonzero: route off and PGA muted; zero: PGA unmuted and the stored level
  // written again.
  NTSTATUS TI3101SetMute(const ULONG* mute, const ULONG* channel);
  // The stored flag; the left one for any code but 0 and 1.
  ULONG TI3101GetMute(const ULONG* channel);

  // ---- picture controls and standards (rx_adv7604_picture.cpp) ----
  // One row of the component standards: standards by oversampling code 0, 1, 2, 4, 5
  // (0xFF none) and support flags for frequency codes 0, 1, 2, 3, 5.
  struct CmpVidStdRow {
    ULONG ResolutionId;
    UCHAR Standard[5];
    UCHAR FrequencySupported[5];
  };
  // One row of the graphics standards: standards by frequency code 4, 5, 6, 7, 8, 10.
  struct GrVidStdRow {
    ULONG ResolutionId;
    UCHAR Standard[6];
  };
  // An HDMI row: primary mode 6 (graphics-style, Graphics used) or 5 (component-style,
  // Component used).
  struct HdmiVidStdRow {
    ULONG PrimaryMode;
    ULONG ResolutionId;
    UCHAR Graphics[6];
    UCHAR Component[5];
    UCHAR FrequencySupported[5];
  };
  static constexpr ULONG kCmpVidStdRows = 12;
  static constexpr ULONG kGrVidStdRows = 13;
  static constexpr ULONG kHdmiVidStdRows = 25;
  static const CmpVidStdRow CmpVidStdTable[kCmpVidStdRows];
  static const GrVidStdRow GrVidStdTable[kGrVidStdRows];
  static const HdmiVidStdRow HdmiVidStdTable[kHdmiVidStdRows];

  // HDMI only, and only for an RGB source: IO 0x02 bits 7:4 := 0 limited, 1 full,
  // 0xF automatic, then the brightness again. Returns 0 in every case (the caller
  // has stored the setting).
  NTSTATUS SetRGBColorRange(ULONG range);
  // What the input, its colour space, its size and ColorRange add to the user's
  // brightness and contrast (0 without a device).
  LONG GetBrightnessOffset();
  LONG GetContrastOffset();
  // The stored user value written again with the offset of the input as it is now;
  // the setter's status (STATUS_DEVICE_NOT_READY without a device).
  NTSTATUS UpdateBrightness();
  NTSTATUS UpdateContrast();
  // Lookups by row index; FALSE for a row, code or standard that is not there. The
  // component lookups set *frequencyValue (IO 0x01 bits 6:4) once the frequency code
  // is supported.
  BOOLEAN RxGetCmpVidStdCfg(ULONG row, ULONG frequency, ULONG oversampling, PUCHAR standard, PUCHAR frequencyValue);
  BOOLEAN RxGetGrVidStdCfg(ULONG row, ULONG frequency, PUCHAR standard);
  BOOLEAN RxGetHdmiVidStdCfg(ULONG row, ULONG frequency, ULONG oversampling, PUCHAR standard,
                             PUCHAR frequencyValue);
  // Primary mode and video standard for operating mode 2 (HDMI), 3 (component) or 4
  // (graphics, falling back to the component standards): 0, STATUS_UNSUCCESSFUL when
  // no standard fits, STATUS_INVALID_PARAMETER for another mode.
  NTSTATUS HAL_RxSetInpVidCfg(ULONG mode, ULONG resolutionId, ULONG frequency, ULONG oversampling);
  // AFE 0x15 bits 3:2: 3 for component resolutions 0 and 1, else 1; the write's status.
  NTSTATUS SetAfeInputMode(ULONG primaryMode, ULONG resolutionId);

  // ---- fields, in declaration order ----
  COsServices* m_pServices{};  // trace sink
  CBusAdapter* m_pBus{};       // every register access
  CCaptureDevice* m_pDev{};    // owning device; may be null
  UCHAR m_ReceiverIndex{};     // the one RxDeviceRecord: always 0
  const UCHAR* m_pMapTable{};  // RxMapAddressTable
  RxDeviceRecord m_DeviceRecord{};
  KTIMER m_ServiceTimer{};       // synchronization timer of the tick
  KEVENT m_TickDoneEvent{};      // notification; clear while a tick runs
  ULONGLONG m_HousekeepingStamp{};  // ms

  // Application state: input selection (configuration API).
  UCHAR m_LastSelectedAuxInputId{};
  UCHAR m_ForceReselect{};
  UCHAR m_AnalogInput{};
  UCHAR m_SyncLockReport{};
  ULONG m_DisplayPath{};
  ULONG m_SelectedHdmiPort{};  // 0xFE none
  ULONGLONG m_TvEventEnable{};  // bit n: TV event n
  USHORT m_RxOptionFlags{};
  RxAnalogInputConfig m_SelectedAnalogConfig{};
  RxHdmiPortRecord m_SelectedHdmiPortRecord{};
  ULONG m_AuxInterfaceType{};
  RxAnalogInputConfig m_AuxAnalogConfig{};
  RxHdmiPortRecord m_AuxHdmiPortRecord{};
  ULONG m_OutputColorSpace{};
  ULONG m_OutputRangeCode{};
  ULONG m_AudioInterfaceId{};
  ULONG m_AudioInterfaceType{};
  TvStatus m_TvStatus{};
  UCHAR m_RepeaterCapableOff{};
  UCHAR m_VideoDetected{};
  UCHAR m_MuteState{};  // 0 unmuted, 1 muted for AV mute, 2 muted

  // Application state: the input as the events report it.
  UCHAR m_PortTmdsDetected[4]{};
  UCHAR m_Port5VDetected[4]{};
  UCHAR m_PortPllLocked[4]{};
  UCHAR m_PortEncrypted[4]{};
  UCHAR m_PortPllToggle[4]{};
  UCHAR m_DeRegenLocked{};
  UCHAR m_VerticalLocked{};
  UCHAR m_StdiCh1Locked{};
  UCHAR m_StdiCh2Locked{};
  UCHAR m_AvMute{};
  UCHAR m_InternalMute{};
  UCHAR m_HdmiMode{};
  UCHAR m_AudioMultichannel{};
  UCHAR m_DeepColorBits{};
  UCHAR m_AnyPortEncrypted{};
  UCHAR m_ReportedPortIndex{};
  UCHAR m_ChannelStatusValid{};
  UCHAR m_SampleRateValid{};
  ULONG m_AudioType{};
  ULONG m_DstDoubleRate{};
  ULONG m_NValue{};
  ULONG m_AudioSampleRate{};
  UCHAR m_ChannelStatusBytes[5]{};
  UCHAR m_AviInfoFrame[16]{};
  UCHAR m_AudioInfoFrame[13]{};
  UCHAR m_SpdPacket[31]{};
  UCHAR m_AcpPacket[31]{};
  UCHAR m_Isrc1Packet[31]{};
  UCHAR m_Isrc2Packet[31]{};
  UCHAR m_GamutPacket[31]{};
  UCHAR m_VendorPacket[31]{};
  USHORT m_StoppedPackets{};  // bit set: packet type not received
  ULONG m_ChangeMask{};
  UCHAR m_PortTmdsChanges{};  // 4 bits each
  UCHAR m_Port5VChanges{};
  UCHAR m_PortPllChanges{};
  UCHAR m_PortEncryptionChanges{};
  UCHAR m_AudioChanged{};
  ULONGLONG m_MuteStamp{};  // ms
  ULONG m_MuteHoldMs{};
  ULONG m_ResSearchDelayMs{};
  ULONGLONG m_ResSearchStamp{};
  ULONG m_HpdDelayMs[4]{};
  ULONGLONG m_HpdStamp[4]{};
  // The application's copies.
  ULONG m_InterfaceType{};
  ULONG m_PreviousInterfaceType{};
  UCHAR m_AppAudioInfoFrame[13]{};
  UCHAR m_AppChannelStatusValid{};
  UCHAR m_AppChannelStatus[10]{};
  ULONG m_AppNValue{};
  ULONG m_AppAudioMode{};
  ULONG m_AppChannelMode{};
  UCHAR m_AppMacrovision[5]{};
  RxVideoTimingRow m_FoundTimingRow{};

  LONG m_ReceiverActive;  // 1: selected and powered (the device's "powered flag")
  UCHAR m_CurrAuxInputId{};
  UCHAR m_CurrSecondaryInputId{};
  UCHAR m_ConfigurationChanged{};
  ULONG m_OperatingMode{};  // the mode last applied
  KMUTEX m_ServiceMutex{};  // a whole tick, and the reset pulse
  volatile LONG m_Running{};  // ticks work only while 1
  UCHAR m_CodecVolume[2]{};   // left, right
  ULONG m_CodecMute[2]{};
  PicturePositionState m_Position{};
  RxCurrentTiming m_CurrentTimingRow{};
  volatile LONG m_I2CFailureCount{};  // failed transfers since the last power-off
  volatile LONG m_CmdFailLatch{};     // 1: every register access is refused

  // ---- fields of interrupts and event masks ----
  // An engineering probe: sees each event DeliverEvent hands on, just before the
  // notification (data as the event carries it, may be null). Null in the product.
  typedef void (*RxEventProbe)(PVOID context, ULONG event, USHORT parameter, const VOID* data);
  RxEventProbe m_pEventProbe{};
  PVOID m_pEventProbeContext{};

  // ---- fields of event handling and resolution detection ----
  // Guards m_CurrentTimingRow: the tick replaces it while the device thread polls.
  KSPIN_LOCK m_TimingLock{};

 private:
  // Drives an expander pin as an output (port 0 pins only here); the expander's status,
  // or STATUS_DEVICE_NOT_READY without device or expander.
  NTSTATUS SetExpanderPin(ULONG pin, ULONG value);
  // Both routing pins high, then the pair for the device's input type.
  void SetInputRoutingPins();
  // Sleeps through the OS services (the thread waits; no busy loop).
  void SleepMs(ULONG ms);
  // A failed transfer: counted; the eleventh since the last power-off sets the latch.
  void CountFailure();
  // A block read (readBuffer) or write in chunks of 32 registers.
  NTSTATUS TransferBlock(UCHAR map, UCHAR reg, PUCHAR readBuffer, const UCHAR* writeBuffer, USHORT length,
                         const char* name);
  BOOLEAN Latched() const { return m_CmdFailLatch != 0; }
  // One port's bit of an IO status register (port 0 at bit 4 to port 3 at bit 1), or
  // whether any port's is set (port 255).
  NTSTATUS ReadPortBit(UCHAR reg, UCHAR port, PUCHAR detected);
  // Starts a one-shot sync measurement when the channel does not measure continuously.
  void StartSyncMeasurement(UCHAR control);
};
