// The per-device context: owns every other object of the driver and holds the
// device's state. It is also the device worker thread's object (CSystemThread).
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/source/avs_capture/driver_objects.h"
#include "driver/source/avs_capture/system_thread.h"
#include "platform/kernel/io.h"
#include "platform/kernel/workitem.h"
#include "platform/ks/ks.h"

// 32 bytes read from the bridge flash at start: the last 32 bytes of the page at
// 0x07FE. Byte 19 bit 0: audio codec fitted; bit 1: frame-rate converter fitted.
struct BoardDescriptor {
  UCHAR Bytes[32];
};
static_assert(sizeof(BoardDescriptor) == 32, "the descriptor is 32 bytes of flash");
constexpr size_t kBoardFlagsByte = 19;
constexpr UCHAR kBoardFlagCodec = 0x01;
constexpr UCHAR kBoardFlagScaler = 0x02;

// The last AVI and audio InfoFrames of the first board's HDMI input.
struct ReceivedInfoFrames {
  UCHAR AviType;  // 0x82
  UCHAR AviVersion;
  UCHAR AviLength;  // 13
  UCHAR AviPayload[13];
  UCHAR AudioType;  // 0x84
  UCHAR AudioVersion;
  UCHAR AudioLength;  // 10
  UCHAR AudioPayload[5];
};

// The input the second board's receiver detected, and the same values at the last
// size change.
struct DetectedInputInfo {
  UCHAR Interlaced;
  UCHAR Refresh;
  ULONG Width;
  ULONG Height;
  UCHAR LastInterlaced;
  UCHAR LastRefresh;
  ULONG LastWidth;
  ULONG LastHeight;
  // The refresh in 1/100 Hz as the receiver's timing row carries it (5994 for 59.94);
  // 0 when only the whole Refresh is known. It stands only beside the Refresh it
  // rounds to.
  USHORT RefreshCentiHz;
  // The field rate of that timing as its standard publishes it (the pixel clock over
  // the totals, fields counting twice): FieldRateNum / FieldRateDen Hz; 0 / 0 when not
  // given. It too stands only beside the Refresh it rounds to.
  ULONG FieldRateNum;
  ULONG FieldRateDen;
};

// Pin kinds: the index into PinSlots and the StreamingPinMask bit of each.
enum : ULONG { kPinKindVideo = 0, kPinKindAudio = 1, kPinKindVbi = 2, kPinKindCount = 3 };
constexpr ULONG kStreamingVideo = 0x01;
constexpr ULONG kStreamingAudio = 0x02;
constexpr ULONG kStreamingVbi = 0x08;

// Input types (the audio of the routed video input): HDMI audio, the analog line
// input, none.
constexpr LONG kInputTypeHdmi = 3;
constexpr LONG kInputTypeAnalog = 4;
constexpr LONG kInputTypeNone = -1;

// Board power levels.
enum : ULONG { kPowerRunning = 0, kPowerChipsStandby = 1, kPowerBoardDown = 2, kPowerOff = 3 };

// Status pictures: four pictures x {BMP rows, three packed 4:2:2 byte orders}.
constexpr size_t kStatusPictureCount = 16;

// The device worker thread's timers: first after 0.5 s, then every 50 ms.
constexpr LONGLONG kStatusPollDueTime = -5000000;  // 100 ns, relative
constexpr LONG kStatusPollPeriodMs = 50;
// The debounce of the status poll: no signal after more than 10 counted absent polls,
// signal after more than 1 counted present poll.
constexpr ULONG kAbsentPollsAllowed = 10;
constexpr ULONG kPresentPollsNeeded = 1;

class CCaptureDevice : public CSystemThread {
 public:
  // Builds the context and starts the device worker thread. Allocate it with
  // `new (NonPagedPool, KREL_POOL_TAG)`; `delete` is the deleting destructor.
  explicit CCaptureDevice(PKSDEVICE ksDevice);
  ~CCaptureDevice() override;
  void ThreadProc() override;

  NTSTATUS Start();
  NTSTATUS CreateChipObjects();
  // Releases everything a start built; safe on a partly built device and more than once.
  void Teardown();

  // Steps 5 to 17 of the start; a failure returns at once and the caller tears down.
  NTSTATUS StartSequence(CDeviceSettings* settings);

  // Settings helpers the start uses.
  void SelectModel(USHORT productId, LONG drvProcType);
  NTSTATUS ReadServiceParameters();
  void ReadColorTables();

  // Board power levels (device_power.cpp). Raise and lower take the device lock
  // themselves; CancelPowerDown must not be called with it held.
  NTSTATUS RaisePowerLevel(ULONG target);
  NTSTATUS LowerPowerLevel(ULONG target);
  NTSTATUS PowerUpBoard();
  NTSTATUS PowerUpChips();
  NTSTATUS PowerDownChips();
  void PowerDownChipsLocked();
  void RestoreColorSettings();
  NTSTATUS ArmPowerDown();
  NTSTATUS CancelPowerDown();
  static void OnPowerDownTimer(PKDPC dpc, PVOID context, PVOID arg1, PVOID arg2);
  static void PowerDownWorkItem(PDEVICE_OBJECT device, PVOID context);

  // Capture format, scaler and frame-interval decisions (capture_format.cpp).
  // `refreshCentiHz`: the same refresh in 1/100 Hz when the caller knows it (0: whole
  // Hz only); `rateNum` / `rateDen` Hz: the published field rate of the timing (0 / 0:
  // not known). They are stored with a nonzero refresh.
  void UpdateInputResolution(ULONG width, ULONG height, ULONG interlaced, ULONG refresh, ULONG refreshCentiHz = 0,
                             ULONG rateNum = 0, ULONG rateDen = 0);
  NTSTATUS ApplyCaptureFormat();
  BOOLEAN DecideScaler(ULONG width, ULONG height, ULONG interlaced, ULONG refresh);
  UCHAR SelectScalerMode();
  LONGLONG GetInputFrameInterval();
  BOOLEAN UpdateOutputFrameInterval();
  // DISPATCH_LEVEL, from the stream parser: the duration the frames carry by the
  // stream (CStreamParserOutput::FrameDurationChanged; kFrameDurationUnknown while not
  // known); the frame duration while the output interval follows the stream.
  void OnStreamFrameInterval(LONGLONG interval);
  BOOLEAN IsInterlacedSd() const;
  BOOLEAN GetMacrovisionLevel() const;
  NTSTATUS GetUserEnableScaler(PUCHAR enabled);
  NTSTATUS SetUserEnableScaler(UCHAR enabled);
  // Stores the colour range (0 limited, 1 full, 2 automatic) as the setting ColorRange.
  NTSTATUS SaveColorRange(ULONG range);

  // Pin slots and stream attach/detach (pin_slots.cpp).
  BOOLEAN ClaimPinSlot(CCapturePin* pin);
  BOOLEAN ReleasePinSlot(CCapturePin* pin);
  BOOLEAN AttachPin(CCapturePin* pin);
  BOOLEAN DetachPin(CCapturePin* pin);
  void CheckFpgaRecovery();
  // Whether a pin of a filter other than `filter` holds the device (its slot, from its
  // ACQUIRE to its STOP): a change through `filter` would then reach another open's
  // capture. Read without the pin-slot mutex.
  BOOLEAN HeldByAnotherFilter(PKSFILTER filter);
  // The user scaler preference in force: saved, decided again for a present signal and
  // the receiver asked for a fresh resolution check (which settles the stream again).
  void TakeUserScaler(UCHAR enabled);
  // The preferences an unprivileged set left for the device's next free moment; with
  // the pin-slot mutex held, once no pin holds the device.
  void ApplyPendingPreferences();

  // The capture, audio and crossbar filter factories (filter_factories.cpp).
  NTSTATUS CreateFilterFactories();
  // Sets the update event of every open capture filter; the caller holds the
  // filter-list mutex (capture_filter.cpp).
  void SignalFilterUpdates();
  static void OnUsbTestTimer(PKDPC dpc, PVOID context, PVOID arg1, PVOID arg2);

  // The USB throughput test's time-out (usb_speed_test.cpp). Arm: the test timer
  // (cancelled first) expires `seconds` from now, 0 meaning 60; its work item then
  // stops the test. Cancel: the timer only (any IRQL <= DISPATCH_LEVEL). Quiesce
  // (PASSIVE_LEVEL): the timer, a DPC on its way and the work item are done with.
  static constexpr ULONG kUsbTestDefaultSeconds = 60;
  NTSTATUS ArmUsbTestTimer(ULONG seconds);
  void CancelUsbTestTimer();
  void QuiesceUsbTest();
  static void TestTimeoutWorkItem(PDEVICE_OBJECT device, PVOID context);
  volatile LONG m_UsbTestQueued = 0;  // the time-out work item is queued or running
  KEVENT m_UsbTestDone{};             // notification; clear while it is

  // Friendly names with the board serial (friendly_names.cpp), PASSIVE_LEVEL.
  void SetFriendlyNames();
  // Adds the flash serial to *serial; a flash that cannot be read, or serial digits
  // that are not all decimal digits (erased flash included): a failure, *serial as it was.
  NTSTATUS ReadBoardSerial(PULONGLONG serial);
  // Sets "FriendlyName" of the PDO's interface of the category and reference GUID,
  // unless its key holds fewer than 3 values (an installation has not populated it).
  static NTSTATUS RegisterInterfaceName(PDEVICE_OBJECT pdo, const GUID* category, const GUID* reference,
                                        PCWSTR name);

  // Stops every timer, DPC and work item of the device, the detector's thread and the
  // second-board receiver's ticks, and waits for a poll in progress, so that nothing
  // runs into the objects a teardown deletes.
  void QuiesceTimers();

  // The device worker thread's status poll (on StatusPollTimer).
  void PollStatus();

  // ---- owned objects and references ----
  CStreamReceiver* m_pStreamReceiver = nullptr;
  CBrixVDecoderTVP7002* m_pDigitizer = nullptr;
  CBrixVDecoderIT6603* m_pHdmiReceiver1 = nullptr;
  CTXIT6613* m_pHdmiTransmitter = nullptr;
  CVX8897* m_pScaler = nullptr;
  CLFE3* m_pFpga = nullptr;
  CRXADV7604* m_pHdmiReceiver2 = nullptr;
  CPCA9539A* m_pExpander = nullptr;
  UCHAR m_ReceiversHeldDown = 0;
  ULONG m_StoredOption = 0;
  BoardDescriptor* m_pBoardDescriptor = nullptr;
  // The first board's receiver thread stores the frames and the transmitter's thread
  // reads them: each copy is whole, under m_InfoFramesLock, so no torn frame is sent.
  ReceivedInfoFrames m_ReceivedInfoFrames{};
  KSPIN_LOCK m_InfoFramesLock{};
  void StoreReceivedInfoFrames(const ReceivedInfoFrames& frames);
  void CopyReceivedInfoFrames(ReceivedInfoFrames* frames);
  ULONG m_CurrentInput = 0;
  LONG m_InputType = kInputTypeHdmi;
  ULONG m_VideoInputCount = 1;
  ULONG m_DecoderVideoStandard = 1;
  ULONG m_TVol = 0;
  ULONG m_FVol = 0;
  ULONG m_LVol = 0;
  ULONG m_StandardDetectEnable = 0;
  LONG m_ActiveInputType = kInputTypeHdmi;
  CIdleManager* m_pIdleManager = nullptr;
  ULONG m_IdleBusy = 0;
  LONG m_IdleHoldCount = 0;
  // Filters open on the device (capture, crossbar, audio); while one is, it does not idle.
  volatile LONG m_OpenFilterCount = 0;
  ULONG m_SSEnable = 0;
  LONG m_DeviceSupportedMode = 0;
  UCHAR m_ENABLE_PS = 1;
  PVOID m_StatusPictures[kStatusPictureCount] = {};
  PVOID m_BlackFrame = nullptr;
  LONG m_SignalPresent = 0;
  LIST_ENTRY m_FilterList{};
  KMUTEX m_FilterListMutex{};
  KMUTEX m_FriendlyNamesMutex{};
  PKSDEVICE m_pKsDevice = nullptr;
  CUsbDevice* m_pUsbDevice = nullptr;
  CFx3Bridge* m_pBridge = nullptr;
  volatile LONG m_StreamingPinMask = 0;
  ULONG m_DisableVBI = 0;
  ULONG m_DisableAudioOutPin = 0;
  LONG m_VbiPinIndex = 4;
  CContentProtectionDetector* m_pCpDetector = nullptr;
  CCrossbarModel* m_pCrossbar = nullptr;
  ULONG m_Started = 0;
  ULONG m_DevicePowerState = 1;
  KMUTEX m_PinSlotMutex{};
  PKSFILTERFACTORY m_pCaptureFilterFactory = nullptr;
  PKSFILTERFACTORY m_pAudioFilterFactory = nullptr;
  PKSFILTERFACTORY m_pCrossbarFilterFactory = nullptr;
  ULONG m_InstanceNumber = 0;
  CCapturePin* m_PinSlots[kPinKindCount] = {};
  // The filter of each slot's pin, kept with the slot: which open holds the device.
  PKSFILTER m_PinSlotFilters[kPinKindCount] = {};
  // The crossbar filter whose route stands (under the device lock): while it is open,
  // a requester without the privilege routes through no other crossbar filter.
  PKSFILTER m_RouteHolder = nullptr;
  // A user scaler preference and an LTCS value set without the privilege while another
  // open's pin held the device, for its next free moment; kNoPendingValue: none.
  static constexpr LONG kNoPendingValue = -1;
  volatile LONG m_PendingUserScaler = kNoPendingValue;
  volatile LONG m_PendingLtcs = kNoPendingValue;
  CI2CAccess* m_pI2CAccess = nullptr;
  CBridgeFactory* m_pBridgeFactory = nullptr;
  KMUTEX m_DeviceLock{};
  ULONG m_PowerLevel = kPowerOff;
  KTIMER m_PowerDownTimer{};
  KDPC m_PowerDownDpc{};
  PIO_WORKITEM m_PowerDownWorkItem = nullptr;
  KEVENT m_PowerDownEvent{};
  KTIMER m_UsbTestTimer{};
  KDPC m_UsbTestDpc{};
  PIO_WORKITEM m_UsbTestWorkItem = nullptr;
  COsServices* m_pOsServices = nullptr;
  CBusAdapter* m_pBusAdapter = nullptr;

  // ---- service parameters, model and format ----
  ULONG m_LTCS = 1;
  ULONG m_ENABLE_SCALER = 1;
  ULONG m_GPIO_RESET_FPGA = 0;
  UCHAR m_AVIDecompFilter = 1;
  ULONG m_BoardIndex = 0;
  UCHAR m_AUDIO_ENDIAN = 1;
  WCHAR m_ModelString[32] = {};
  ULONG m_VIDEO_IN_QUEUE = 10;
  ULONG m_AUDIO_IN_QUEUE = 25;
  ULONG m_STREAMINGMODE = 0;
  ULONG m_NegotiatedWidth = 0;
  LONG m_NegotiatedHeight = 0;  // signed: negative for a top-down format
  ULONG m_NegotiatedCompression = 0;
  ULONG m_FrameSize = 0;
  LONGLONG m_AvgTimePerFrame = 0;
  ULONG m_BytesPerPixel = 0;  // of the negotiated format: 3 RGB, else 2
  UCHAR m_COLOR_ADJ_EN = 0;
  UCHAR m_ProtectedContent = 0;
  UCHAR m_MacrovisionDetected = 0;
  ULONG m_POWER_DOWN_LEVEL = 1;
  ULONG m_StatusPictureWidth = 0;
  ULONG m_StatusPictureHeight = 0;
  ULONG m_SCALER_OP_MODE = 0;
  UCHAR m_UserEnableScaler = 0;
  LONG m_ScalerNeeded = 0;
  DetectedInputInfo m_DetectedInputInfo{};
  UCHAR m_SuperSpeed = 0;
  KMUTEX m_FpgaRecoveryMutex{};
  KMUTEX m_ScalerDecisionMutex{};
  KMUTEX m_ScalerModeMutex{};
  KTIMER m_ModeSettleTimer{};
  KTIMER m_FormatSettleTimer{};
  ULONG m_InputColorPathCode = 0;
  USHORT m_BridgeFirmwareVersion = 0;
  UCHAR m_ResolutionRecheck = 0;
  UCHAR m_ENABLE_AUDIO_CAP = 0;
  ULONG m_ScalerModeApplied = 0;
  ULONG m_STRHEADER_FLAG = 0;
  LONG m_LATENCY = 0;
  UCHAR m_ENABLE_SMART_VIDEO_CAP = 0;
  ULONG m_ColorRange = 2;
  UCHAR m_ENABLE_U2 = 0;
  LONG m_BrightnessOffset = 0;
  LONG m_ContrastOffset = 0;
  UCHAR m_FactoryMode = 0;
  // AudioRunning: the capture filter's audio pin is in RUN (the presentation times
  // then carry LATENCY); the audio filter's pin keeps a flag of its own.
  UCHAR m_AudioPinRunning = 0;
  UCHAR m_AudioFilterPinRunning = 0;
  // Presentation times from the system time (1) or the reference clock (0).
  UCHAR m_FrameTimeBaseFromSystem = 1;
  // Serialises ApplyCaptureFormat (pins' RUN and the receiver thread).
  KMUTEX m_ApplyFormatMutex{};
  // The power-down work item is queued or running; teardown waits for it to end.
  volatile LONG m_PowerDownQueued = 0;
  volatile LONG m_PowerDownClosing = 0;
  KMUTEX m_OutputIntervalMutex{};
  LONGLONG m_FrameDuration = 0;
  // 1 while the frame duration follows the stream (without the converter converting):
  // the stream's measured period on a board whose receiver reports no input, the
  // timing row's period as the stream's counts allow it on the second board; read by
  // the parser.
  volatile LONG m_FrameDurationFromStream = 0;
  ULONG m_AnalogVidInputPinSelection = 0;
  USHORT m_HostControllerVendorId = 0xFFFF;
  USHORT m_HostControllerProductId = 0xFFFF;
  UCHAR m_HostControllerDriverFlag = 0;
  // HostInfoReported: read and set with interlocked operations.
  volatile LONG m_HostInfoReceived = 0;
  ULONG m_PKC = 64;
  ULONG m_PacketsPerTransfer = 64;
  ULONG m_ENABLE_FILTER_NAME_MODIFIER = 0;
  KTIMER m_StatusPollTimer{};
  KTIMER m_NoSignalTimer{};
  ULONG m_PresentCount = 0;
  ULONG m_AbsentCount = 0;
  ULONG m_PolledInterlaced = 0;
  ULONG m_PolledSignal = 0;
  ULONG m_PolledWidth = 0;
  ULONG m_PolledHeight = 0;
  ULONG m_PolledStreaming = 0;
  // 1 once a poll has run since the video pin armed the poll timer: before it, the
  // polled size may be an earlier stream's.
  volatile LONG m_PollFresh = 0;
  volatile LONG m_NoSignalFlag = 0;
  volatile LONG m_SignalState = 3;
  // Held by the worker thread through a poll or a no-signal frame; the teardown takes
  // it once after setting PollsClosed, so that it waits for one in progress and none
  // starts after it.
  KMUTEX m_PollMutex{};
  volatile LONG m_PollsClosed = 0;
};

// Driver-wide count of device constructions: each device's instance number.
extern volatile LONG g_DeviceInstanceCounter;
extern const KSDEVICE_DESCRIPTOR KsDeviceDescriptor;
// "1.0.64.49" in the 64-bit build, "1.0.0.49" in the 32-bit build.
extern const char g_DriverVersionText[];
extern const KSDEVICE_DISPATCH KsDeviceDispatch;

NTSTATUS DeviceQueryPower(PKSDEVICE device, PIRP irp, DEVICE_POWER_STATE to, DEVICE_POWER_STATE from,
                          SYSTEM_POWER_STATE systemTo, SYSTEM_POWER_STATE systemFrom, POWER_ACTION action);
NTSTATUS DeviceQueryCapabilities(PKSDEVICE device, PIRP irp, PDEVICE_CAPABILITIES capabilities);
void DeviceSetPower(PKSDEVICE device, PIRP irp, DEVICE_POWER_STATE to, DEVICE_POWER_STATE from);
NTSTATUS DeviceAdd(PKSDEVICE device);
NTSTATUS DeviceStart(PKSDEVICE device, PIRP irp, PCM_RESOURCE_LIST translated, PCM_RESOURCE_LIST untranslated);
void DeviceStop(PKSDEVICE device, PIRP irp);
void DeviceSurpriseRemoval(PKSDEVICE device, PIRP irp);
void DeviceRemove(PKSDEVICE device, PIRP irp);
