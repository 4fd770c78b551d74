// CRXADV7604: creation and destruction, the worker thread and its 200 ms tick, power
// chip select, the chip reset pulse, hardware initialisation, the programming of the
// map addresses and the operating-mode register sets, and the EDID load.

#include "driver/source/avs_capture/bus_adapter.h"
#include "driver/source/avs_capture/capture_device.h"
#include "driver/source/avs_capture/chips/pca9539a.h"
#include "driver/source/avs_capture/chips/rx_adv7604.h"
#include "driver/source/avs_capture/os_services.h"

const UCHAR RxMapAddressTable[kRxMapCount] = {
    0x40,  // 0 IO
    0x22,  // 1
    0x4C,  // 2 AFE
    0x70,  // 3 ESDP
    0x94,  // 4
    0x44,  // 5 CP
    0x48,  // 6 VDP
    0x52,  // 7 TEST
    0x60, 0x62,  // 8, 9
    0x64,  // 10 Repeater
    0x68,  // 11 HDMI
    0x6C,  // 12 EDID
    0x78,  // 13 DPP
    0x7C,  // 14 InfoFrame
    0x80,  // 15 CEC
    0x90,  // 16
    0x84,  // 17 AVLINK
    0x54, 0xA0, 0x5C, 0xA8, 0x56, 0x58,  // 18 to 23
};

namespace {

// The tick: first 500 ms after power-on, then every 200 ms.
constexpr LONGLONG kFirstTickDue = -500LL * 10000;  // relative, 100 ns
constexpr LONG kTickPeriodMs = 200;
constexpr ULONG kPowerOffSettleMs = 200;
// A tick in progress gets this long to end before StopTimer gives up waiting.
constexpr LONGLONG kTickDoneTimeout = -10LL * 1000 * 10000;
// Housekeeping runs when at least this long passed since the last run.
constexpr ULONGLONG kHousekeepingMs = 20;
constexpr ULONG kResetStepMs = 10;

// Expander port 0 pins the receiver drives.
constexpr ULONG kPinRouteHdmi = 0;
constexpr ULONG kPinRouteAnalog = 1;
constexpr ULONG kPinReceiverReset = 6;

// Register scripts.
const RxRegisterScript kHdmiMapScript1[] = {
    {0x68, 0x3D, 0x10}, {0x68, 0x3E, 0x39}, {0x68, 0x4E, 0x3B}, {0x68, 0x57, 0xB6}, {0x68, 0x58, 0x03},
    {0x68, 0x9D, 0x01}, {0, 0, 0},
};
const RxRegisterScript kHdmiMapScript2[] = {
    {0x68, 0x8D, 0x18}, {0x68, 0x8E, 0x34}, {0x68, 0x93, 0x8B}, {0x68, 0x94, 0x2D}, {0x68, 0x96, 0x01},
    {0, 0, 0},
};
const RxRegisterScript kHdmiModeScript[] = {
    {0x68, 0x48, 0x06}, {0x68, 0x14, 0x1D}, {0x68, 0x1A, 0x40}, {0x44, 0xCF, 0x01},
    {0x4C, 0x01, 0x2E}, {0x4C, 0x0C, 0x1F}, {0x4C, 0x12, 0x7B}, {0x4C, 0xC8, 0x40}, {0, 0, 0},
};
const RxRegisterScript kAnalogScriptA[] = {
    {0x4C, 0x0C, 0x1F}, {0x4C, 0x12, 0x7B}, {0x44, 0x3E, 0x04}, {0x44, 0xC3, 0x33}, {0x44, 0x40, 0x5C},
    {0, 0, 0},
};
const RxRegisterScript kAnalogScriptB[] = {
    {0x4C, 0x12, 0x7B}, {0x4C, 0x0C, 0x1F}, {0x44, 0x3E, 0x04}, {0x44, 0xC3, 0x39}, {0x44, 0x40, 0x5C},
    {0, 0, 0},
};

// One field write of a mode's register set: map index, register, mask, shift, value.
struct FieldWrite {
  UCHAR Map;
  UCHAR Register;
  UCHAR Mask;
  UCHAR Shift;
  UCHAR Value;
};
#define BIT(map, reg, bit, value) {map, reg, 1u << (bit), bit, value}

const FieldWrite kModeOff[] = {BIT(kRxMapIo, 0x0C, 5, 1)};
const FieldWrite kModeWake[] = {BIT(kRxMapIo, 0x0C, 5, 0)};
const FieldWrite kModeHdmi[] = {
    BIT(kRxMapIo, 0x0C, 5, 0), BIT(kRxMapIo, 0x0B, 2, 1), BIT(kRxMapIo, 0x0C, 1, 1),
    {kRxMapIo, 0x01, 0x0F, 0, 6}, {kRxMapIo, 0x00, 0x3F, 0, 2}, BIT(kRxMapHdmi, 0x0D, 7, 1),
    BIT(kRxMapIo, 0x15, 1, 0), BIT(kRxMapIo, 0x15, 2, 0), BIT(kRxMapIo, 0x15, 3, 0), BIT(kRxMapIo, 0x15, 4, 0),
};
const FieldWrite kModeComponent[] = {
    BIT(kRxMapIo, 0x0C, 5, 0), BIT(kRxMapIo, 0x0B, 2, 1), BIT(kRxMapIo, 0x0C, 1, 1),
    {kRxMapIo, 0x01, 0x0F, 0, 1}, {kRxMapIo, 0x00, 0x3F, 0, 2}, BIT(kRxMapIo, 0x01, 7, 1),
    BIT(kRxMapHdmi, 0x0D, 7, 1), BIT(kRxMapIo, 0x15, 1, 0), BIT(kRxMapIo, 0x15, 2, 0), BIT(kRxMapIo, 0x15, 3, 0),
};
const FieldWrite kModeGraphics[] = {
    BIT(kRxMapIo, 0x0C, 5, 0), BIT(kRxMapIo, 0x0B, 2, 1), BIT(kRxMapIo, 0x0C, 1, 1),
    {kRxMapIo, 0x01, 0x0F, 0, 2}, {kRxMapIo, 0x00, 0x3F, 0, 8}, BIT(kRxMapIo, 0x01, 7, 1),
    BIT(kRxMapHdmi, 0x0D, 7, 1), BIT(kRxMapIo, 0x15, 1, 0), BIT(kRxMapIo, 0x15, 2, 0), BIT(kRxMapIo, 0x15, 3, 0),
};
#undef BIT

struct ModeRegisters {
  const FieldWrite* Writes;
  ULONG WriteCount;
  const RxRegisterScript* Scripts[3];
};
#define WRITES(list) list, sizeof(list) / sizeof(list[0])
// By operating mode 0 to 4.
const ModeRegisters kModeRegisters[] = {
    {WRITES(kModeOff), {}},
    {WRITES(kModeWake), {}},
    {WRITES(kModeHdmi), {kHdmiMapScript1, kHdmiMapScript2, kHdmiModeScript}},
    {WRITES(kModeComponent), {kAnalogScriptA, kHdmiMapScript1, kHdmiMapScript2}},
    {WRITES(kModeGraphics), {kAnalogScriptB, kHdmiMapScript1, kHdmiMapScript2}},
};
#undef WRITES

// The IO registers that receive the map addresses, in programming order.
struct MapRegister {
  UCHAR Register;
  UCHAR Map;
};
const MapRegister kMapRegisters[] = {
    {0xF4, kRxMapCec},       {0xF5, kRxMapInfoFrame}, {0xF6, kRxMapEsdp}, {0xF7, kRxMapDpp},
    {0xF8, kRxMapAfe},       {0xF9, kRxMapRepeater},  {0xFA, kRxMapEdid}, {0xFB, kRxMapHdmi},
    {0xFC, kRxMapTest},      {0xFD, kRxMapCp},        {0xFE, kRxMapVdp},  {0xF3, kRxMapAvlink},
};

// EDID enable bits of Repeater 0x77 by port.
constexpr UCHAR kRepeaterEdidControl = 0x77;

}  // namespace

// ---- creation and destruction ----

CRXADV7604::CRXADV7604(COsServices* services, CBusAdapter* bus, CCaptureDevice* device) {
  m_pDev = device;
  m_pServices = services;
  m_pBus = bus;
  m_pMapTable = RxMapAddressTable;
  m_ReceiverIndex = 0;
  m_I2CFailureCount = 0;
  m_CmdFailLatch = 0;
  m_pServices->Trace("%s +", "CRXADV7604::CRXADV7604");

  SWReset();
  m_MuteState = 2;
  m_MuteHoldMs = 100;

  // Signalled while no tick runs: a StopTimer with nothing to wait for returns at once.
  KeInitializeEvent(&m_TickDoneEvent, NotificationEvent, TRUE);
  KeInitializeTimerEx(&m_ServiceTimer, SynchronizationTimer);
  KeInitializeMutex(&m_ServiceMutex, 0);
  m_CodecVolume[0] = m_CodecVolume[1] = 0;
  m_CodecMute[0] = m_CodecMute[1] = 0;
  m_Running = 0;
  memset(&m_Position, 0, sizeof(m_Position));

  // A thread that fails to start leaves an object that never ticks.
  (void)Start();
  m_pServices->Trace("%s -", "CRXADV7604::CRXADV7604");
}

CRXADV7604::~CRXADV7604() {
  m_pServices->Trace("%s +", "CRXADV7604::~CRXADV7604");
  StopTimer();
  // The thread may be inside a tick whatever StopTimer saw: the object's fields stay
  // in use until the thread itself has ended.
  Stop();
}

void CRXADV7604::SWReset() {
  // The application state only: the chip keeps its registers, and the force flag
  // makes the next HardwareInit select the input again from scratch.
  m_pServices->Trace("%s +", "CRXADV7604::SWReset");
  memset(m_AppAudioInfoFrame, 0, sizeof(m_AppAudioInfoFrame));
  memset(&m_TvStatus, 0, sizeof(m_TvStatus));
  memset(&m_FoundTimingRow, 0, sizeof(m_FoundTimingRow));
  m_AppChannelStatusValid = 0;
  memset(m_AppChannelStatus, 0, sizeof(m_AppChannelStatus));
  m_AppAudioMode = 0;
  m_AppNValue = 0;
  m_AudioInterfaceId = 0;
  m_SelectedHdmiPort = 0xFE;
  m_SyncLockReport = 0;
  m_AnalogInput = 0;
  m_LastSelectedAuxInputId = 0;
  m_ForceReselect = 1;

  UCHAR aux = 0;
  if (!m_pDev) {
    m_pServices->Trace("%s can't get device object fatal error!!", "CRXADV7604::SWReset");
  } else if (m_pDev->m_CurrentInput == 1) {
    aux = 5;  // component
  } else if (m_pDev->m_CurrentInput == 2) {
    aux = 4;  // VGA
  }
  m_CurrAuxInputId = aux;
  m_CurrSecondaryInputId = aux;
  SetInputRoutingPins();

  m_ReceiverActive = 1;
  m_DisplayPath = kAppDispHdmi;
  m_InterfaceType = kTvCvbsIf;
  m_PreviousInterfaceType = kTvCvbsIf;
  m_pServices->Trace("%s -", "CRXADV7604::SWReset");
}

// ---- expander pins and delays ----

NTSTATUS CRXADV7604::SetExpanderPin(ULONG pin, ULONG value) {
  if (!m_pDev || !m_pDev->m_pExpander) return STATUS_DEVICE_NOT_READY;
  return m_pDev->m_pExpander->SetGPIO(0, pin, kPca9539aOutput, value);
}

void CRXADV7604::SetInputRoutingPins() {
  if (!m_pDev || !m_pDev->m_pExpander) return;
  SetExpanderPin(kPinRouteHdmi, 1);
  SetExpanderPin(kPinRouteAnalog, 1);
  const ULONG hdmi = m_pDev->m_InputType == kInputTypeHdmi ? 1 : 0;
  SetExpanderPin(kPinRouteHdmi, hdmi);
  SetExpanderPin(kPinRouteAnalog, hdmi ^ 1);
}

void CRXADV7604::SleepMs(ULONG ms) { m_pServices->DelayMicroseconds(ms * 1000, 0); }

ULONGLONG CRXADV7604::NowMs() { return KeQueryInterruptTime() / 10000; }

ULONGLONG CRXADV7604::ElapsedMs(ULONGLONG stamp) {
  // The interrupt time never steps back, whatever the system clock does.
  const ULONGLONG now = NowMs();
  return now < stamp ? 0 : now - stamp;
}

// ---- thread, tick and power ----

void CRXADV7604::ThreadProc() {
  CSystemThread::ThreadProc();
  PVOID objects[2] = {&StopRequestEvent, &m_ServiceTimer};
  for (;;) {
    const NTSTATUS wait =
        KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, WaitBlocks());
    if (!NT_SUCCESS(wait)) {
      m_pServices->Trace("%s CRXADV7604::ThreadProc WaitForMultiple failed in base decoder!", "CRXADV7604::ThreadProc");
      return;
    }
    if (wait == STATUS_WAIT_0) {
      m_pServices->Trace("%s CRXADV7604::ThreadProc Info: Terminate called in base decoder", "CRXADV7604::ThreadProc");
      EndThread();
    }
    if (wait != STATUS_WAIT_0 + 1) {
      m_pServices->Trace("%s CRXADV7604::ThreadProc Error: Invalid status of wait in base decoder", "CRXADV7604::ThreadProc");
      continue;
    }
    m_pServices->Trace("%s CRXADV7604::ThreadProc [EN_ADV7604_TimeServ]", "CRXADV7604::ThreadProc");
    KeClearEvent(&m_TickDoneEvent);
    KeWaitForSingleObject(&m_ServiceMutex, Executive, KernelMode, FALSE, nullptr);
    // StopTimer clears the flag before it cancels: a tick that was already waiting
    // for the mutex does nothing.
    if (InterlockedRead(&m_Running) == 1) ADIAPI_TvMain();
    KeReleaseMutex(&m_ServiceMutex, FALSE);
    if (KeSetEvent(&m_TickDoneEvent, 0, FALSE))
      m_pServices->Trace("%s CRXADV7604::ThreadProc Signaled already in base decoder", "CRXADV7604::ThreadProc");
  }
}

void CRXADV7604::ADIAPI_TvMain() {
  ADIAPI_TvIsr();
  ADIAPI_TvTask();
}

void CRXADV7604::ADIAPI_TvIsr() {
  switch (m_OperatingMode) {
    case kRxOpModeHdmi:
    case kRxOpModeComponent:
    case kRxOpModeGraphics:
      m_pServices->Trace("%s OpMode HDMI/GR/COMP", "CRXADV7604::ADIAPI_TvIsr");
      ServiceInterrupts();
      RxStateChanged();
      break;
    case 5:
    case 6:
    case 7:
    case 9:
      m_pServices->Trace("%s OpMode SDP", "CRXADV7604::ADIAPI_TvIsr");
      break;
    default:
      break;
  }
}

void CRXADV7604::ADIAPI_TvTask() {
  if (m_ConfigurationChanged || ElapsedMs(m_HousekeepingStamp) >= kHousekeepingMs) {
    m_ConfigurationChanged = 0;
    m_HousekeepingStamp = NowMs();
    Tv_RxHousekeeping();
  }
}

LONG CRXADV7604::PowerChipSel(ULONG on, PULONG settleMs) {
  m_pServices->Trace("%s +", "CRXADV7604::PowerChipSel");
  StopTimer();
  if (on) {
    StartTimer();
    if (settleMs) *settleMs = 0;
  } else {
    if (settleMs) *settleMs = kPowerOffSettleMs;
    m_pServices->AtomicExchange(&m_I2CFailureCount, 0);
    m_pServices->AtomicExchange(&m_CmdFailLatch, 0);
  }
  m_pServices->Trace("%s -", "CRXADV7604::PowerChipSel");
  return 0;
}

void CRXADV7604::StartTimer() {
  m_pServices->Trace("%s +", "CRXADV7604::StartTimer");
  LARGE_INTEGER due;
  due.QuadPart = kFirstTickDue;
  const BOOLEAN queued = KeSetTimerEx(&m_ServiceTimer, due, kTickPeriodMs, nullptr);
  m_pServices->AtomicExchange(&m_Running, 1);
  if (queued) m_pServices->Trace("%s Warning: Timer already in the queue", "CRXADV7604::StartTimer");
}

void CRXADV7604::StopTimer() {
  m_pServices->Trace("%s +", "CRXADV7604::StopTimer");
  m_pServices->AtomicExchange(&m_Running, 0);
  if (!KeCancelTimer(&m_ServiceTimer))
    m_pServices->Trace("%s Info: Timer to cancel was not in queue", "CRXADV7604::StopTimer");
  // A tick already past its wait keeps the event clear until it ends; none running,
  // the event is set and this returns at once.
  LARGE_INTEGER timeout;
  timeout.QuadPart = kTickDoneTimeout;
  const NTSTATUS wait = KeWaitForSingleObject(&m_TickDoneEvent, Executive, KernelMode, FALSE, &timeout);
  if (wait == STATUS_TIMEOUT)
    m_pServices->Trace("%s Timeout, could not terminate thread", "CRXADV7604::StopTimer");
  else if (!NT_SUCCESS(wait))
    m_pServices->Trace("%s Could not terminate thread", "CRXADV7604::StopTimer");
}

// ---- reset and initialisation ----

void CRXADV7604::TVAPP_MainReset() {
  KeWaitForSingleObject(&m_ServiceMutex, Executive, KernelMode, FALSE, nullptr);
  if (!m_pDev) {
    m_pServices->Trace("%s m_pDev is NULL", "CRXADV7604::TVAPP_MainReset");
  } else if (!m_pDev->m_pExpander) {
    m_pServices->Trace("%s m_pDev->_p_GPIOEx9539A is NULL", "CRXADV7604::TVAPP_MainReset");
  } else {
    m_pServices->Trace("%s CRXADV7604::TVAPP_MainReset Reset ADV7604", "CRXADV7604::TVAPP_MainReset");
    // Reset is active low: high, low, high, 10 ms each.
    static const ULONG kLevels[] = {1, 0, 1};
    for (ULONG level : kLevels) {
      if (!NT_SUCCESS(SetExpanderPin(kPinReceiverReset, level)))
        m_pServices->Trace("%s CRXADV7604::TVAPP_MainReset PCA9539A SetGPIO fail!", "CRXADV7604::TVAPP_MainReset");
      SleepMs(kResetStepMs);
    }
  }
  KeReleaseMutex(&m_ServiceMutex, FALSE);
}

void CRXADV7604::HardwareInit() {
  m_pServices->Trace("%s +", "CRXADV7604::HardwareInit");
  TI3101Init();
  ADIAPI_TvInit();
  TVAPP_TvInit();
  m_pServices->Trace("%s -", "CRXADV7604::HardwareInit");
}

void CRXADV7604::TVAPP_TvInit() {
  if (m_ReceiverActive) {
    APP_SelectInput(m_CurrAuxInputId);
    APP_SelectAuxInput();
  } else {
    ADIAPI_TvSetOperatingMode(kRxOpModeOff);
  }
}

void CRXADV7604::APP_SelectAuxInput() {
  m_CurrSecondaryInputId = m_CurrAuxInputId < kRxAuxInputs ? m_CurrAuxInputId : 0;
  m_pServices->TraceValue("%s CurrAuxInputId %d", "CRXADV7604::APP_SelectAuxInput", m_CurrSecondaryInputId);
  ADIAPI_TvSetAuxInterface(&RxAuxInputTable[m_CurrSecondaryInputId]);
}

// ---- maps and operating modes ----

NTSTATUS CRXADV7604::InitRxMaps() {
  RxDeviceRecord& record = m_DeviceRecord;
  memset(record.LastCpLocks, 0, sizeof(record.LastCpLocks));
  record.CurrentMode = 0;
  record.PreviousMode = 0;
  record.NValue = 0;
  memset(record.EventEnable, 0, sizeof(record.EventEnable));
  // Bit 0 of each address register is not part of the address and is kept.
  for (const MapRegister& m : kMapRegisters)
    WriteRegisterField(Io(), m.Register, 0xFE, 1, static_cast<UCHAR>(m_pMapTable[m.Map] / 2));
  return ApplyOpModeRegisters(kRxOpModeOff);
}

NTSTATUS CRXADV7604::ApplyOpModeRegisters(ULONG mode) {
  if (mode >= sizeof(kModeRegisters) / sizeof(kModeRegisters[0])) return STATUS_INVALID_PARAMETER;
  const ModeRegisters& set = kModeRegisters[mode];
  for (ULONG i = 0; i < set.WriteCount; ++i) {
    const FieldWrite& w = set.Writes[i];
    WriteRegisterField(m_pMapTable[w.Map], w.Register, w.Mask, w.Shift, w.Value);
  }
  for (const RxRegisterScript* script : set.Scripts)
    if (script) WriteRegisterScript(script);

  RxDeviceRecord& record = m_DeviceRecord;
  if (mode == kRxOpModeWake) {
    // Resume: the mode that was current before power-down becomes current again,
    // without re-writing its registers.
    const ULONG current = record.CurrentMode;
    record.CurrentMode = record.PreviousMode;
    record.PreviousMode = current;
  } else if (record.CurrentMode != mode) {
    record.PreviousMode = record.CurrentMode;
    record.CurrentMode = mode;
  }
  return STATUS_SUCCESS;
}

UCHAR CRXADV7604::GetInterruptLine() {
  const UCHAR bit2 = ReadBit(Io(), 0x41, 2);
  const UCHAR bit3 = ReadBit(Io(), 0x41, 3);
  return bit2 && !bit3 ? 1 : 0;
}

// ---- EDID ----

NTSTATUS CRXADV7604::LoadEdid(const RxEdidConfig* config, ULONG option) {
  if (!config) return STATUS_UNSUCCESSFUL;
  if (option == 1) return STATUS_INVALID_PARAMETER;
  if (option != 0) return STATUS_UNSUCCESSFUL;

  SetEdidEnable(kRxPortAll, 0);
  WriteBit(Hdmi(), 0x5A, 3, 1);
  if (config->Segments > 2 || (config->Segments > 0 && !config->Image)) return STATUS_INVALID_PARAMETER;

  const USHORT offset = config->PhysicalAddressOffset ? *config->PhysicalAddressOffset : 0;
  const USHORT portA = config->PortAddresses ? config->PortAddresses[0] : 0;
  const UCHAR address[2] = {static_cast<UCHAR>(portA >> 8), static_cast<UCHAR>(portA)};
  for (ULONG segment = 0; segment < config->Segments; ++segment) {
    WriteRegisterField(Repeater(), kRepeaterEdidControl, 0x10, 4, static_cast<UCHAR>(segment));
    HAL_I2CWriteBlock(Edid(), 0, config->Image + segment * kRxEdidBytes, kRxEdidBytes);
    // Each byte of port A's address goes where it lies, in this segment or the next;
    // the low byte of an address at a segment's last register does not wrap to its
    // register 0.
    if (config->PhysicalAddressOffset && config->PortAddresses) {
      for (ULONG k = 0; k < 2; ++k) {
        const ULONG at = static_cast<ULONG>(offset) + k;
        if (at / kRxEdidBytes == segment) HAL_I2CWriteByte(Edid(), static_cast<UCHAR>(at % kRxEdidBytes), address[k]);
      }
    }
    WriteRegisterField(Repeater(), kRepeaterEdidControl, 0x10, 4, 0);
  }

  HAL_I2CWriteByte(Repeater(), 0x76, static_cast<UCHAR>(offset));
  WriteRegisterField(Repeater(), kRepeaterEdidControl, 0x40, 6, static_cast<UCHAR>((offset >> 8) & 1));
  if (config->PortAddresses && offset != 0) {
    static const UCHAR kPortRegisters[] = {0x70, 0x72, 0x74};  // ports B, C, D
    for (ULONG i = 0; i < 3; ++i)
      WriteRegisterField16(Repeater(), kPortRegisters[i], 0xFF, 0xFF, 0, config->PortAddresses[i + 1]);
  }
  for (UCHAR port = 0; port < 4; ++port) SetEdidEnable(port, config->Enable[port]);
  return STATUS_SUCCESS;
}
