// CRXADV7604: the receiver interface (ADIAPI_Tv*) that turns configuration requests
// into register work, and the board application level (APP_*) that knows which
// inputs the board has, what the FPGA expects at the pixel port and how the HDMI
// hot-plug line is pulsed through the expander.
//
// Locking: a selection, the software reset and every operating-mode change hold the
// service mutex (recursive for its owner, so the reset pulse inside a selection and
// the tick's own calls nest), so a selection never interleaves with a tick. Callers
// may hold the device lock; the mutex is taken inside it.

#include "driver/source/avs_capture/capture_device.h"
#include "driver/source/avs_capture/chips/rx_adv7604.h"
#include "driver/source/avs_capture/os_services.h"

// ---- the board's inputs ----

namespace {
const RxHdmiPortRecord kHdmiPorts[4] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}};
// Graphics: pins of channels 0, 1, 2 and three sync-source ids.
const RxAnalogInputConfig kGraphicsInput = {{4, 5, 6, 2, 2, 2}};
// Component and D-terminal: pins of channels 0, 2, 1 and one sync-source id.
const RxAnalogInputConfig kComponentInput = {{4, 6, 5, 2}};
const RxAnalogInputConfig kDTerminalInput = {{10, 11, 12, 4}};
}  // namespace

const RxAuxInputRow RxAuxInputTable[kRxAuxInputs] = {
    {kTvHdmiIf, nullptr, nullptr, nullptr, &kHdmiPorts[0]},
    {kTvHdmiIf, nullptr, nullptr, nullptr, &kHdmiPorts[1]},
    {kTvHdmiIf, nullptr, nullptr, nullptr, &kHdmiPorts[2]},
    {kTvHdmiIf, nullptr, nullptr, nullptr, &kHdmiPorts[3]},
    {kTvGrIf, &kGraphicsInput, nullptr, nullptr, nullptr},
    {kTvCmpIf, nullptr, &kComponentInput, nullptr, nullptr},
    {kTvDTermIf, nullptr, nullptr, &kDTerminalInput, nullptr},
};

namespace {

constexpr ULONG kEnd = 255;

// ---- event enables ----

// {TV event, up to five RX events ended by kEnd}; TV event kEnd ends the table. A row
// without RX events still counts as enabled.
struct EventEnableRow {
  ULONG TvEvent;
  ULONG RxEvents[6];
};
const EventEnableRow kHdmiEventMap[] = {
    {1, {43, 23, 26, 27, 25, kEnd}}, {2, {45, kEnd}}, {3, {kEnd}},       {4, {kEnd}},
    {5, {54, kEnd}},                 {6, {23, kEnd}}, {7, {1, kEnd}},    {8, {0, 29, kEnd}},
    {9, {2, kEnd}},                  {10, {5, kEnd}}, {11, {6, kEnd}},   {12, {7, kEnd}},
    {13, {8, kEnd}},                 {14, {4, kEnd}}, {15, {9, kEnd}},   {16, {18, kEnd}},
    {17, {19, kEnd}},                {18, {10, kEnd}}, {19, {16, kEnd}}, {20, {17, kEnd}},
    {21, {28, kEnd}},                {22, {22, kEnd}}, {23, {34, kEnd}}, {24, {4, kEnd}},
    {25, {20, kEnd}},                {26, {24, kEnd}}, {27, {kEnd}},     {28, {kEnd}},
    {48, {23, 24, 25, 28, 43, kEnd}}, {kEnd, {kEnd}},
};
const EventEnableRow kAnalogEventMap[] = {
    {1, {43, kEnd}},  {2, {45, kEnd}},  {3, {kEnd}},      {4, {kEnd}},      {26, {24, kEnd}},
    {29, {55, kEnd}}, {30, {58, kEnd}}, {31, {58, kEnd}}, {32, {59, kEnd}}, {33, {57, kEnd}},
    {34, {57, kEnd}}, {35, {57, kEnd}}, {36, {56, kEnd}}, {37, {57, kEnd}}, {38, {57, kEnd}},
    {39, {60, kEnd}}, {47, {51, 53, 52, kEnd}}, {48, {23, 24, 25, 28, 43, kEnd}}, {kEnd, {kEnd}},
};
// The RX events enabled without a list: A always, B before it in HDMI mode.
const ULONG kDefaultEventsA[] = {43, 24, 52, 51, 53};
const ULONG kDefaultEventsB[] = {35, 43, 23, 26, 27, 25, 18, 0, 1, 2, 5, 6, 7, 8, 4, 10, 19, 20, 16, 29, 24, 28, 34, 22};
// What an HDMI selection enables: TV events 1, 6 to 22 and 24 to 28, and seven
// entries of 0, which has no row (so the call reports a mismatch).
const ULONG kHdmiSelectionEvents[] = {1,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
                                      20, 21, 22, 24, 25, 26, 27, 28, 0,  0,  0,  0,  0,  0,  0};
static_assert(sizeof(kHdmiSelectionEvents) / sizeof(kHdmiSelectionEvents[0]) == 30, "30 entries");

// ---- audio interface ----

// {id, interface type (SetAudioOutputMode), I2S format}; id 0xFF ends.
struct AudioInterfaceRow {
  ULONG Id;
  ULONG Type;
  ULONG Format;
};
const AudioInterfaceRow kAudioInterfaces[] = {
    {0, 0, 0}, {1, 0, 1}, {2, 0, 2}, {3, 0, 3}, {4, 1, 0}, {5, 2, 0}, {6, 3, 0}, {7, 4, 0}, {0xFF, 0, 0},
};
constexpr ULONG kBoardAudioInterface = 7;

// ---- output path ----

// {row, input colour space, output colour space, output range code}.
struct OutputPathRow {
  ULONG Row;
  ULONG Input;
  ULONG Output;
  ULONG Range;
};
const OutputPathRow kOutputPaths[] = {
    {1, kRxCsFollowInput, kRxCsYCrCb601, kRxRange16To235},
    {2, kRxCsFollowInput, kRxCsYCrCb601, kRxRange0To255},
    {6, kRxCsFollowInput, kRxCsYCrCb601, kRxRange16To235},
};
// The HDMI display path: {interface type, output path row}, ended by 0xFE.
struct PathPair {
  ULONG Interface;
  ULONG Row;
};
const PathPair kHdmiDisplayPaths[] = {{0, 1}, {1, 2}, {2, 1}, {3, 6}, {4, 2}, {6, 2}, {5, 2}, {0xFE, 0}};

// The pixel port records: 4:2:2 on a 16-bit bus, 4:4:4 on a 24-bit one.
const RxPixelPortConfig kPixelPort422 = {0, 4, 0, 2, 0, 0, 0};
const RxPixelPortConfig kPixelPort444 = {0, 2, 0, 3, 0, 0, 0};

// ---- EDID and hot plug ----

const USHORT kEdidPhysicalAddressOffset = kRxEdidPhysicalAddressOffset;
const USHORT kEdidPortAddresses[4] = {0x1000, 0x2000, 0x3000, 0x4000};
const RxEdidConfig kBoardEdid = {RxEdidImage, 1, &kEdidPhysicalAddressOffset, kEdidPortAddresses, {1, 1, 1, 1}};

// Expander port 0 pin 2 drives the HDMI hot-plug line.
constexpr ULONG kPinHotPlug = 2;
constexpr ULONG kHotPlugLowMs = 10;
constexpr ULONG kHotPlugHighMs = 100;

const char* const kPortNames[4] = {"%s Port A", "%s Port B", "%s Port C", "%s Port D"};

// The output colour space and pixel port the device's LTCS asks for: 0 RGB 4:4:4,
// 1 YCrCb 4:2:2, 2 YCrCb 4:4:4, other values 4:2:2.
const RxPixelPortConfig* OutputForLtcs(COsServices* services, const char* name, ULONG ltcs, ULONG* space) {
  switch (ltcs) {
    case 0:
      services->Trace("%s  Output RGB", name);
      *space = kRxCsRgb;
      return &kPixelPort444;
    case 2:
      services->Trace("%s  Output YUV444", name);
      *space = kRxCsYCrCb601;
      return &kPixelPort444;
    default:
      services->Trace("%s  Output YUV422", name);
      *space = kRxCsYCrCb601;
      return &kPixelPort422;
  }
}

// Holds the receiver's service mutex for a scope.
class CServiceMutexHold {
 public:
  explicit CServiceMutexHold(KMUTEX* mutex) : m_Mutex(mutex) {
    KeWaitForSingleObject(m_Mutex, Executive, KernelMode, FALSE, nullptr);
  }
  ~CServiceMutexHold() { KeReleaseMutex(m_Mutex, FALSE); }
  CServiceMutexHold(const CServiceMutexHold&) = delete;
  CServiceMutexHold& operator=(const CServiceMutexHold&) = delete;

 private:
  KMUTEX* m_Mutex;
};

BOOLEAN IsAnalogMode(ULONG mode) { return mode == kRxOpModeComponent || mode == kRxOpModeGraphics; }
BOOLEAN IsActiveMode(ULONG mode) { return mode == kRxOpModeHdmi || IsAnalogMode(mode); }

}  // namespace

// ---- receiver interface ----

NTSTATUS CRXADV7604::ADIAPI_TvInit() {
  CServiceMutexHold hold(&m_ServiceMutex);
  m_pServices->Trace("%s +", "CRXADV7604::ADIAPI_TvInit");
  memset(&m_DeviceRecord, 0, sizeof(m_DeviceRecord));
  m_DeviceRecord.AudioMode = 5;
  InitRxMaps();

  memset(m_HpdDelayMs, 0, sizeof(m_HpdDelayMs));
  memset(m_PortPllToggle, 0, sizeof(m_PortPllToggle));
  m_ResSearchDelayMs = 0;
  m_VideoDetected = 0;
  m_RepeaterCapableOff = 0;
  m_AudioChanged = 0;
  m_MuteHoldMs = 100;
  m_MuteState = 2;

  // The configuration block: nothing selected.
  memset(&m_SelectedAnalogConfig, 0, sizeof(m_SelectedAnalogConfig));
  memset(&m_SelectedHdmiPortRecord, 0, sizeof(m_SelectedHdmiPortRecord));
  m_AuxInterfaceType = 0;
  memset(&m_AuxAnalogConfig, 0, sizeof(m_AuxAnalogConfig));
  memset(&m_AuxHdmiPortRecord, 0, sizeof(m_AuxHdmiPortRecord));
  m_AudioInterfaceType = 0;
  memset(&m_TvStatus, 0, sizeof(m_TvStatus));
  m_OperatingMode = kRxOpModeOff;
  m_AudioInterfaceId = 0;
  m_OutputColorSpace = kRxCsFollowInput;
  m_OutputRangeCode = kRxRange0To255;
  m_SelectedHdmiPort = kRxPortNone;
  m_ConfigurationChanged = 1;
  m_RxOptionFlags = 0x0F17;
  m_TvEventEnable = 0;
  m_pServices->Trace("%s -", "CRXADV7604::ADIAPI_TvInit");
  return STATUS_SUCCESS;
}

NTSTATUS CRXADV7604::ADIAPI_TvRxNotification(ULONG event, USHORT parameter, PVOID data) {
  m_pServices->TraceValue("%s event %d", "CRXADV7604::ADIAPI_TvRxNotification", event);
  return Tv_RxNotification(event, parameter, data);
}

NTSTATUS CRXADV7604::ADIAPI_TvSetPixelPort(const RxPixelPortConfig* config) {
  if (!config) return STATUS_INVALID_PARAMETER;
  m_pServices->TraceValue("%s DisTriStateMgt = %d", "CRXADV7604::ADIAPI_TvSetPixelPort", 0);
  if (!IsActiveMode(m_OperatingMode)) return STATUS_SUCCESS;
  SetPixelPort(config);
  if (config->TriState == 0 || config->TriState == 1) {
    WriteBit(Io(), 0x06, 7, 1);
    WriteRegisterField(Io(), 0x06, 0x60, 5, 1);
    WriteBit(Io(), 0x05, 4, static_cast<UCHAR>(config->TriState));
  }
  WriteBit(Io(), 0x15, 2, 0);
  WriteBit(Io(), 0x15, 1, 0);
  WriteBit(Io(), 0x15, 3, 0);
  return STATUS_SUCCESS;
}

NTSTATUS CRXADV7604::ADIAPI_TvSetColorSpace(const ULONG* inputSpace, const ULONG* outputSpace, const ULONG* range) {
  const ULONG mode = m_OperatingMode;
  if (!IsActiveMode(mode)) return STATUS_UNSUCCESSFUL;
  EnableCpAutoControls();
  (void)SetCpCscAuto();  // refused unless the CP mode fields allow it; the checks below tell
  if (inputSpace && !NT_SUCCESS(SetInputColorSpaceChecked(*inputSpace, kRxRange0To255))) return STATUS_UNSUCCESSFUL;
  if (outputSpace) {
    if (!NT_SUCCESS(SetOutputColorSpaceChecked(*outputSpace))) return STATUS_UNSUCCESSFUL;
    m_OutputColorSpace = *outputSpace;
  }

  // IO 0x02 bit 2 (limited range out) by the code; bit 0 ends 0 either way. Code 3
  // (follow the AVI InfoFrame) is accepted in HDMI mode only. Without a code the
  // output is full range in every mode, stored as code 1.
  const ULONG code = range ? *range : kRxRange0To255;
  BOOLEAN valid = TRUE;
  UCHAR limited = 0;
  if (!range) {
    limited = 0;
  } else if (mode == kRxOpModeHdmi) {
    if (code == 0) limited = 1;
    else valid = code == 1 || code == 3;
  } else {
    if (code == 0 || code == 1) limited = 1;
    else valid = FALSE;
  }
  WriteBit(Io(), 0x02, 2, limited);
  SetOutputRangeMode(limited ? 0 : 1);
  if (!valid) return STATUS_INVALID_PARAMETER;
  m_OutputRangeCode = code;
  m_ConfigurationChanged = 1;
  return STATUS_SUCCESS;
}

NTSTATUS CRXADV7604::ADIAPI_TvSetEnabledEvents(const ULONG* events, ULONG count) {
  const ULONG mode = m_OperatingMode;
  if (!IsActiveMode(mode)) return STATUS_UNSUCCESSFUL;
  if (!events) {
    if (mode == kRxOpModeHdmi) ApplyEventList(kDefaultEventsB, sizeof(kDefaultEventsB) / sizeof(kDefaultEventsB[0]));
    ApplyEventList(kDefaultEventsA, sizeof(kDefaultEventsA) / sizeof(kDefaultEventsA[0]));
    return STATUS_SUCCESS;
  }
  const EventEnableRow* table = mode == kRxOpModeHdmi ? kHdmiEventMap : kAnalogEventMap;
  // The RX events go to the mask registers in as few passes as the buffer allows:
  // each pass reads and writes every mask register.
  ULONG collected[64];
  ULONG collectedCount = 0;
  ULONG matches = 0;
  for (ULONG i = 0; i < count; ++i) {
    for (const EventEnableRow* row = table; row->TvEvent != kEnd; ++row) {
      if (row->TvEvent != events[i]) continue;
      ++matches;
      m_TvEventEnable |= 1ULL << row->TvEvent;  // every id of the maps is below 64
      for (ULONG k = 0; k < 5 && row->RxEvents[k] != kEnd; ++k) {
        if (collectedCount == sizeof(collected) / sizeof(collected[0])) {
          ApplyEventList(collected, collectedCount);
          collectedCount = 0;
        }
        collected[collectedCount++] = row->RxEvents[k];
      }
    }
  }
  if (collectedCount) ApplyEventList(collected, collectedCount);
  return matches == count ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS CRXADV7604::ADIAPI_TvSetOperatingMode(ULONG mode) {
  CServiceMutexHold hold(&m_ServiceMutex);
  const NTSTATUS status = ApplyOpModeRegisters(mode);
  // Wake resumes the mode the record kept; a refused mode leaves it as it was.
  m_OperatingMode = m_DeviceRecord.CurrentMode;
  return status;
}

NTSTATUS CRXADV7604::ADIAPI_TvSetAuxInterface(const RxAuxInputRow* row) {
  if (!row) return STATUS_INVALID_PARAMETER;
  CServiceMutexHold hold(&m_ServiceMutex);
  const char* const name = "CRXADV7604::ADIAPI_TvSetAuxInterface";
  const ULONG mode = m_OperatingMode;
  switch (row->Type) {
    case kTvGrIf:
      if (!IsActiveMode(mode) || !row->Graphics) break;
      m_pServices->Trace("%s Selecting Graphic Interface as Aux input\r\n", name);
      m_AuxInterfaceType = row->Type;
      m_AuxAnalogConfig = *row->Graphics;
      SetSyncSources(m_AuxAnalogConfig.Word[3], m_AuxAnalogConfig.Word[4], m_AuxAnalogConfig.Word[5], 1);
      SetSyncChannelSource(4, 1);
      return STATUS_SUCCESS;
    case kTvCmpIf:
    case kTvDTermIf: {
      const RxAnalogInputConfig* config = row->Type == kTvCmpIf ? row->Component : row->DTerminal;
      if (!IsActiveMode(mode) || !config) break;
      m_pServices->Trace(row->Type == kTvCmpIf ? "%s Selecting Component Interface as Aux input\r\n"
                                               : "%s Selecting D-Terminal Interface as Aux input\r\n",
                         name);
      m_AuxInterfaceType = row->Type;
      m_AuxAnalogConfig = *config;
      SetSyncSources(1, 1, m_AuxAnalogConfig.Word[3], 1);
      SetSyncChannelSource(3, 1);
      return STATUS_SUCCESS;
    }
    case kTvHdmiIf: {
      if (!row->Hdmi || !IsActiveMode(mode)) break;
      // In HDMI mode the main channel has the HDMI port: only the port already kept
      // as the auxiliary one is set again, and the request is refused either way.
      const BOOLEAN hdmiMode = mode == kRxOpModeHdmi;
      if (!hdmiMode || row->Hdmi->Port == m_AuxHdmiPortRecord.Port) {
        m_pServices->Trace("%s Selecting HDMI Interface ", name);
        if (row->Hdmi->Port < 4) m_pServices->Trace(kPortNames[row->Hdmi->Port], name);
        m_pServices->Trace("%s  as Aux input\r\n", name);
        m_AuxInterfaceType = row->Type;
        m_AuxHdmiPortRecord = *row->Hdmi;
        SetSyncSources(3, 3, 7, 1);
        SetSyncChannelSource(1, 1);
      }
      if (!hdmiMode) return STATUS_SUCCESS;
      break;
    }
    default:
      break;
  }
  return STATUS_INVALID_PARAMETER;
}

NTSTATUS CRXADV7604::ADIAPI_TvSetAudioInterface() {
  const AudioInterfaceRow* row = kAudioInterfaces;
  while (row->Id != 0xFF && row->Id != m_AudioInterfaceId) ++row;
  if (row->Id == 0xFF) return STATUS_INVALID_PARAMETER;
  // Type 3 is not a mode of the audio output: its bits are left as they are.
  (void)SetAudioOutputMode(row->Type);
  WriteRegisterField(Hdmi(), 0x03, 0x60, 5, static_cast<UCHAR>(row->Format));
  m_AudioInterfaceType = row->Type;
  m_ConfigurationChanged = 1;
  return STATUS_SUCCESS;
}

NTSTATUS CRXADV7604::ADIAPI_TvRunMasterVideoConfig(PUCHAR index) {
  UCHAR local = 0;
  PUCHAR found = index ? index : &local;
  const UCHAR result = GetInputResolution(found);
  if (result) m_pServices->TraceValue("%s  resolution usedIndex %d", "CRXADV7604::ADIAPI_TvRunMasterVideoConfig", *found);
  if (result == 1) {
    if (m_RxOptionFlags & 0x04) {
      if (*found == 15) ConfigureRx(14);
      ConfigureRx(*found);
    }
    if (m_RxOptionFlags & 0x10) ConfigureDriveStrength(*found);
    if (m_RxOptionFlags & 0x01) Output861Sync(*found);
    if (m_RxOptionFlags & 0x02) ConfigureAAFilters(*found);
  }
  if (!result) {
    m_pServices->Trace("%s fail -", "CRXADV7604::ADIAPI_TvRunMasterVideoConfig");
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

NTSTATUS CRXADV7604::ADIAPI_TvSetInterface(const RxAuxInputRow* row) {
  const char* const name = "CRXADV7604::ADIAPI_TvSetInterface";
  if (!row) return STATUS_INVALID_PARAMETER;
  ULONG type = row->Type;
  const USHORT notified = App_TvNotificationEvent(kTvEventRxNewIfReq, 0, &type);

  switch (row->Type) {
    case kTvGrIf:
    case kTvCmpIf:
    case kTvDTermIf: {
      const BOOLEAN graphics = row->Type == kTvGrIf;
      const RxAnalogInputConfig* config =
          graphics ? row->Graphics : row->Type == kTvCmpIf ? row->Component : row->DTerminal;
      if (!config) {
        m_pServices->Trace("%s fail! -", name);
        return STATUS_INVALID_PARAMETER;
      }
      // The mode first: its register set would undo the path registers.
      SetOperatingMode(graphics ? kRxOpModeGraphics : kRxOpModeComponent);
      m_SelectedAnalogConfig = *config;
      m_SelectedHdmiPort = kRxPortNone;
      m_ConfigurationChanged = 1;
      m_TvStatus.Encrypted = 0;
      const ULONG* w = m_SelectedAnalogConfig.Word;
      // Graphics lists the pins by channel 0, 1, 2; component by 0, 2, 1.
      SetAfeInputMux(0, w[0]);
      SetAfeInputMux(1, graphics ? w[1] : w[2]);
      SetAfeInputMux(2, graphics ? w[2] : w[1]);
      WriteBit(Afe(), 0x02, 7, 1);
      WriteBit(Io(), 0x30, 7, 1);
      if (graphics) SetSyncSources(w[3], w[4], w[5], 0);
      else SetSyncSources(1, 1, w[3], 0);
      SetSyncChannelSource(graphics ? 4 : 3, 0);
      WriteBit(Io(), 0x07, 6, 1);
      break;
    }
    case kTvHdmiIf: {
      const RxHdmiPortRecord* record = row->Hdmi;
      if (!record) {
        m_pServices->Trace("%s fail! -", name);
        return STATUS_INVALID_PARAMETER;
      }
      const ULONG port = record->Port;
      if (m_SelectedHdmiPort < 4) {
        if (port != m_SelectedHdmiPort) {
          // A port change keeps the receiver running; only a real port can take over.
          if (port >= 4) {
            m_pServices->Trace("%s fail! -", name);
            return STATUS_INVALID_PARAMETER;
          }
          m_pServices->Trace(kPortNames[port], name);
          m_SelectedHdmiPortRecord = *record;
          m_SelectedHdmiPort = port;
          SetTmdsTermination(kRxPortAll, 0);
          // The new port's hot plug is re-asserted and its termination switched on by
          // the housekeeping once the delay has passed.
          AssertHpdAndTerm(static_cast<UCHAR>(1u << port), FALSE, 1 + notified);
          SelectHdmiPort(static_cast<UCHAR>(port), 1);
          m_ConfigurationChanged = 1;
        }
      } else {
        if (port >= 4 && port != kRxPortNone) {
          m_pServices->Trace("%s fail! -", name);
          return STATUS_INVALID_PARAMETER;
        }
        if (port < 4) m_pServices->Trace(kPortNames[port], name);
        m_SelectedHdmiPortRecord = *record;
        m_SelectedHdmiPort = port;
        SelectHdmiPort(static_cast<UCHAR>(port), 1);
        SetOperatingMode(kRxOpModeHdmi);
        SetSyncSources(0, 0, 0, 0);
        SetSyncChannelSource(4, 0);
        WriteBit(Io(), 0x07, 6, 1);
      }
      // Repeater capability of the port.
      const UCHAR capable = record->RepeaterCapable ? 1 : 0;
      HAL_I2CWriteByte(Repeater(), 0x40, capable ? 0x80 : 0x00);
      WriteBit(Afe(), 0xC6, 5, capable);
      m_RepeaterCapableOff = capable ? 0 : 1;
      m_ConfigurationChanged = 1;
      break;
    }
    case kTvCvbsIf:
    case kTvSvideoIf:
    case kTvScartIf:
      break;
    default:
      m_pServices->Trace("%s fail! -", name);
      return STATUS_INVALID_PARAMETER;
  }
  m_VideoDetected = 0;
  SetMuteState(2);
  return STATUS_SUCCESS;
}

NTSTATUS CRXADV7604::ADIAPI_TvGetStatus(TvStatus* status) {
  if (!status) return STATUS_INVALID_PARAMETER;
  const ULONG mode = m_OperatingMode;
  if (!IsActiveMode(mode)) {
    if (mode != kRxOpModeOff) m_pServices->Trace("%s fail! -", "CRXADV7604::ADIAPI_TvGetStatus");
    return STATUS_INVALID_PARAMETER;
  }
  const ULONG port = m_SelectedHdmiPort;
  const BOOLEAN hdmi = mode == kRxOpModeHdmi;
  status->HdmiMode = hdmi ? m_HdmiMode : 0;
  status->TmdsDetected = hdmi && port < 4 ? m_PortTmdsDetected[port] : 0;
  status->VideoDetected = RxVideoDetected(FALSE) ? 1 : 0;
  status->VideoDetectedFlag = m_VideoDetected;
  status->AvMute = hdmi ? m_AvMute : 0;
  status->MuteState = m_MuteState;
  status->Encrypted = hdmi && port < 4 ? m_PortEncrypted[port] : 0;
  status->OutputIsRgb = m_OutputColorSpace == kRxCsRgb ? 1 : 0;
  status->FreeRun = 0;
  status->Zero = 0;
  if (hdmi) {
    status->AudioType = static_cast<UCHAR>(m_AudioType);
    status->DstDoubleRate = static_cast<UCHAR>(m_DstDoubleRate);
  } else {
    status->AudioType = m_RepeaterCapableOff ? 4 : 5;
  }
  status->DeepColorBits = hdmi ? m_DeepColorBits : 0;
  status->ReceivedPackets = hdmi ? static_cast<USHORT>(~m_StoppedPackets) : 0;
  status->InterfaceKind = 9;
  return STATUS_SUCCESS;
}

// ---- application level ----

void CRXADV7604::APP_ConfigureVideoPath(ULONG interfaceType, ULONG displayPath) {
  const char* const name = "CRXADV7604::APP_ConfigureVideoPath";
  if (displayPath != kAppDispHdmi) return;  // the board has no other display path
  m_pServices->Trace("%s APP_DISP_HDMI", name);
  const PathPair* pair = kHdmiDisplayPaths;
  while (pair->Interface != 0xFE && pair->Interface != interfaceType) ++pair;
  if (pair->Interface == 0xFE) return;
  const OutputPathRow* path = nullptr;
  for (const OutputPathRow& row : kOutputPaths)
    if (row.Row == pair->Row) path = &row;
  if (!path) return;
  m_pServices->TraceValue("%s PathId 0x%x", name, static_cast<ULONG>(pair - kHdmiDisplayPaths));
  m_pServices->Trace(path->Input == kRxCsFollowInput ? "%s CsIn = RX_CS_FOLLOW_INPUT" : "%s CsIn = unknown", name);

  ULONG output = path->Output;
  const RxPixelPortConfig* port = &kPixelPort422;
  if (m_pDev && m_pDev->m_ENABLE_SCALER) port = OutputForLtcs(m_pServices, name, m_pDev->m_LTCS, &output);
  const ULONG input = path->Input;
  const ULONG range = path->Range;
  ADIAPI_TvSetColorSpace(&input, &output, &range);
  ADIAPI_TvSetPixelPort(port);
  APP_ConfigPixClk();
}

void CRXADV7604::APP_ConfigPixClk() {
  if (m_CurrAuxInputId >= kRxAuxInputs) return;
  if (RxAuxInputTable[m_CurrAuxInputId].Type <= kTvHdmiIf)
    m_pServices->Trace("%s APP_DISP_HDMI", "CRXADV7604::APP_ConfigPixClk");
  SetPixelClockOption(0);
}

void CRXADV7604::APP_SetAudioInterface() {
  m_AudioInterfaceId = kBoardAudioInterface;
  ADIAPI_TvSetAudioInterface();
}

void CRXADV7604::APP_SetOutputCS() {
  CServiceMutexHold hold(&m_ServiceMutex);
  ULONG output = kRxCsYCrCb601;
  const RxPixelPortConfig* port =
      OutputForLtcs(m_pServices, "CRXADV7604::APP_SetOutputCS", m_pDev ? m_pDev->m_LTCS : 1, &output);
  ADIAPI_TvSetColorSpace(nullptr, &output, nullptr);
  ADIAPI_TvSetPixelPort(port);
}

BOOLEAN CRXADV7604::APP_SelectInput(UCHAR auxInputId) {
  const char* const name = "CRXADV7604::APP_SelectInput";
  CServiceMutexHold hold(&m_ServiceMutex);
  m_SyncLockReport = 0;
  if (auxInputId >= kRxAuxInputs) return FALSE;
  const RxAuxInputRow& row = RxAuxInputTable[auxInputId];
  const ULONG lastType =
      m_LastSelectedAuxInputId < kRxAuxInputs ? RxAuxInputTable[m_LastSelectedAuxInputId].Type : kTvCvbsIf;

  // The chip's reset clears the EDID memory and its enables, so the EDID is written
  // after the reset, once the maps answer again: on every HDMI selection that resets
  // the chip, and on an analog one when forced or coming from VGA. Each port's EDID
  // is left enabled as the board's configuration says.
  const BOOLEAN reloadEdid = m_ForceReselect || lastType == kTvGrIf;
  if (reloadEdid) SetTmdsTermination(kRxPortAll, 0);

  UCHAR termination = 0;
  HAL_I2CReadByte(Hdmi(), 0x01, &termination);
  m_pServices->Trace(termination & 0x80 ? "%s  TERM_AUTO enable" : "%s  TERM_AUTO disable", name);

  m_CurrAuxInputId = auxInputId;
  if (row.Type != kTvHdmiIf) {
    m_pServices->Trace(row.Type == kTvGrIf                             ? "%s  TV_GR_IF"
                       : row.Type == kTvCmpIf || row.Type == kTvDTermIf ? "%s  TV_CMP_IF"
                                                                         : "%s  TV_CVBS_IF",
                       name);
    m_ForceReselect = 0;
    if (row.Type <= kTvDTermIf) m_SelectedHdmiPort = kRxPortNone;
    m_LastSelectedAuxInputId = auxInputId;
    TVAPP_MainReset();
    ADIAPI_TvInit();
    if (reloadEdid) LoadEdid(&kBoardEdid, 0);
    ADIAPI_TvSetInterface(&row);
    ADIAPI_TvSetEnabledEvents(nullptr, 0);
    APP_ConfigureVideoPath(row.Type, m_DisplayPath);
    m_AnalogInput = row.Type == kTvGrIf ? 0 : 1;
  } else {
    m_pServices->Trace("%s  TV_HDMI_IF", name);
    if (!m_ForceReselect && lastType == kTvHdmiIf) {
      // Between HDMI ports the receiver keeps running: nothing is reset.
      m_LastSelectedAuxInputId = auxInputId;
      ADIAPI_TvSetInterface(&row);
      m_SelectedHdmiPort = row.Hdmi->Port;
    } else {
      m_LastSelectedAuxInputId = auxInputId;
      m_SelectedHdmiPort = row.Hdmi->Port;
      TVAPP_MainReset();
      ADIAPI_TvInit();
      // The source reads the EDID on the hot-plug pulse: it is in place first.
      LoadEdid(&kBoardEdid, 0);
      if (m_pDev && m_pDev->m_FactoryMode) {
        m_pServices->Trace("%s  Factory Mode, not doHDMIEdidHotPlug", name);
      } else if (NT_SUCCESS(SetExpanderPin(kPinHotPlug, 0))) {
        // Each step only after the previous write went through.
        SleepMs(kHotPlugLowMs);
        if (NT_SUCCESS(SetExpanderPin(kPinHotPlug, 1))) {
          SleepMs(kHotPlugHighMs);
          SetExpanderPin(kPinHotPlug, 0);
        }
      }
      ADIAPI_TvSetInterface(&row);
      ADIAPI_TvSetEnabledEvents(kHdmiSelectionEvents, sizeof(kHdmiSelectionEvents) / sizeof(kHdmiSelectionEvents[0]));
      APP_SetAudioInterface();
      APP_ConfigureVideoPath(kTvHdmiIf, m_DisplayPath);
    }
    m_ForceReselect = 0;
    m_AnalogInput = 0;
  }
  m_ReceiverActive = 1;
  return TRUE;
}
