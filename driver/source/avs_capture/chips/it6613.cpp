// CTXIT6613: creation, the thread and its one-second tick, power, initialisation, the
// hot-plug check and the programming of the video output.

#include "driver/source/avs_capture/chips/it6613.h"

#include "driver/source/avs_capture/bus_adapter.h"
#include "driver/source/avs_capture/os_services.h"

namespace {

constexpr ULONG kTxBus = 0;
// The tick: first 500 ms after power-on, then every second.
constexpr LONGLONG kFirstTickDue = -500LL * 10000;  // relative, 100 ns
constexpr LONG kTickPeriodMs = 1000;
constexpr ULONG kPowerOffSettle = 200;
// A tick in progress gets this long to end before StopTimer gives up waiting.
constexpr LONGLONG kTickDoneTimeout = -10LL * 1000 * 10000;

const UCHAR It6613DefaultConfig[24] = {0x00, 0x98, 0x40, 0x00, 0x00, 0x00, 0x01, 0x02};

// The timing generator of an analog input's loop-through.
struct RegisterValue {
  UCHAR Reg;
  UCHAR Value;
};
const RegisterValue kAnalogTiming[] = {
    {0x70, 0x43}, {0x71, 0x00}, {0x72, 0x03}, {0x90, 0x7F}, {0x91, 0x89}, {0x92, 0xC1}, {0x93, 0x41},
    {0x94, 0x80}, {0x95, 0x01}, {0x96, 0x2D}, {0x97, 0x00}, {0x9A, 0x27}, {0x9B, 0x5F}, {0x9C, 0x40},
    {0x9D, 0xFF}, {0x9E, 0xFF}, {0x9F, 0xFF}, {0xA0, 0x64}, {0xA1, 0x44}, {0xA2, 0xFF}, {0xA3, 0x4F},
};

// Colour conversion kinds of register 0x72.
constexpr UCHAR kCscBypass = 0;
constexpr UCHAR kCscRgbToYuv = 2;
constexpr UCHAR kCscYuvToRgb = 3;

// It6613CscTables, by bits 4-5 of the input colour mode (0x00 BT.601 RGB 0-255, 0x10
// BT.709 RGB 0-255, 0x20 BT.601 RGB 16-235, 0x30 BT.709 RGB 16-235): offsets for
// 0x73-0x75, then the matrices for 0x76-0x87 of each conversion kind.
const UCHAR kCscOffsets[4][3] = {{0x10, 0x80, 0x10}, {0x10, 0x80, 0x10}, {0x00, 0x80, 0x00}, {0x00, 0x80, 0x00}};
const UCHAR kCscRgbToYuvMatrix[4][18] = {
    {0x09, 0x04, 0x0E, 0x02, 0xC8, 0x00, 0x0E, 0x3D, 0x83, 0x03, 0x6E, 0x3F, 0xAC, 0x3D, 0xD0, 0x3E, 0x83, 0x03},
    {0xE5, 0x04, 0x78, 0x01, 0x81, 0x00, 0xCE, 0x3C, 0x83, 0x03, 0xAE, 0x3F, 0x49, 0x3D, 0x33, 0x3F, 0x83, 0x03},
    {0xB2, 0x04, 0x64, 0x02, 0xE9, 0x00, 0x93, 0x3C, 0x16, 0x04, 0x56, 0x3F, 0x49, 0x3D, 0x9F, 0x3E, 0x16, 0x04},
    {0xB8, 0x05, 0xB4, 0x01, 0x93, 0x00, 0x49, 0x3C, 0x16, 0x04, 0x9F, 0x3F, 0xD9, 0x3C, 0x10, 0x3F, 0x16, 0x04},
};
const UCHAR kCscYuvToRgbMatrix[4][18] = {
    {0x4F, 0x09, 0x81, 0x39, 0xDF, 0x3C, 0x4F, 0x09, 0xC2, 0x0C, 0x00, 0x00, 0x4F, 0x09, 0x00, 0x00, 0x1E, 0x10},
    {0x4F, 0x09, 0xBA, 0x3B, 0x4B, 0x3E, 0x4F, 0x09, 0x56, 0x0E, 0x00, 0x00, 0x4F, 0x09, 0x00, 0x00, 0xE7, 0x10},
    {0x00, 0x08, 0x6A, 0x3A, 0x4F, 0x3D, 0x00, 0x08, 0xF7, 0x0A, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0xDB, 0x0D},
    {0x00, 0x08, 0x53, 0x3C, 0x89, 0x3E, 0x00, 0x08, 0x51, 0x0C, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x87, 0x0E},
};

// The conversion of each (input, output) class pair: the kind, and the filter bits
// taken from input mode bit 6 (0x40) and bit 7 (0xA0).
struct CscRule {
  UCHAR Kind;
  BOOLEAN Bit6;
  BOOLEAN Bit7;
};
const CscRule kCscRules[3][3] = {
    // output RGB, 4:2:2, 4:4:4
    {{kCscBypass, FALSE, FALSE}, {kCscRgbToYuv, TRUE, TRUE}, {kCscRgbToYuv, FALSE, TRUE}},   // input RGB
    {{kCscYuvToRgb, TRUE, TRUE}, {kCscBypass, FALSE, FALSE}, {kCscBypass, TRUE, TRUE}},      // input 4:2:2
    {{kCscYuvToRgb, FALSE, TRUE}, {kCscBypass, TRUE, FALSE}, {kCscBypass, FALSE, FALSE}},    // input 4:4:4
};

// The receiver's output class for an LTCS value: its 4:2:2 modes (3 CCIR 656, 4 sync
// embedded, 5 24-bit 4:2:2) are 4:2:2 on the wire; any unknown value is 4:4:4.
UCHAR ColourClassOfLtcs(ULONG ltcs) {
  switch (ltcs) {
    case 0: return kTxColourRgb;
    case 1:
    case 3:
    case 4:
    case 5: return kTxColourYuv422;
    default: return kTxColourYuv444;
  }
}

}  // namespace

// ---- creation and destruction ----

CTXIT6613::CTXIT6613(COsServices* services, CBusAdapter* bus, CCaptureDevice* device) {
  m_pServices = services;
  m_pBus = bus;
  m_pDev = device;
  if (m_pServices) m_pServices->Trace("%s +", "CTXIT6613::CTXIT6613");
  m_Address = IT6613_I2C_ADDRESS;
  // The receiver's output is this chip's input: the same class its constructor derives
  // from LTCS, until the receiver itself says (SetReceiverLink).
  m_InputColourMode = ColourClassOfLtcs(device ? device->m_LTCS : 1);
  m_ColourDepth = kTxDefaultColourDepth;
  m_OutputColourMode = kTxColourRgb;
  m_HdmiMode = 1;
  m_AudioEnable = 1;
  m_AudioChannelCount = 2;
  memcpy(m_Config, It6613DefaultConfig, sizeof(m_Config));
  KeInitializeEvent(&m_TickDoneEvent, NotificationEvent, TRUE);
  KeInitializeTimerEx(&m_Timer, SynchronizationTimer);
  // A thread that fails to start leaves an object that never ticks.
  (void)Start();
  if (m_pServices) m_pServices->Trace("%s -", "CTXIT6613::CTXIT6613");
}

CTXIT6613::~CTXIT6613() {
  StopTimer();
  // The fields stay in use until the thread itself has ended.
  Stop();
}

void CTXIT6613::SetReceiverLink(const It6613ReceiverLink& link) { m_ReceiverLink = link; }

UCHAR CTXIT6613::InputColourClass() const {
  if (m_ReceiverLink.GetOutputColourClass) {
    const UCHAR cls = m_ReceiverLink.GetOutputColourClass(m_ReceiverLink.Receiver);
    if (cls <= kTxColourYuv444) return cls;
  }
  return static_cast<UCHAR>(m_InputColourMode & 0x03);
}

ULONG CTXIT6613::ConfigClock() const {
  return static_cast<ULONG>(m_Config[kTxConfigClock]) | static_cast<ULONG>(m_Config[kTxConfigClock + 1]) << 8 |
         static_cast<ULONG>(m_Config[kTxConfigClock + 2]) << 16 |
         static_cast<ULONG>(m_Config[kTxConfigClock + 3]) << 24;
}

void CTXIT6613::SetConfigClock(ULONG clock) {
  for (ULONG i = 0; i < 4; ++i) m_Config[kTxConfigClock + i] = static_cast<UCHAR>(clock >> (8 * i));
}

// ---- register access ----

void CTXIT6613::WriteRegister(UCHAR reg, UCHAR value) {
  const UCHAR data[2] = {reg, value};
  if (!m_pBus || m_pBus->I2CSubSend(m_Address, nullptr, 0, data, 2, kTxBus) != STATUS_SUCCESS) {
    if (m_pServices) m_pServices->Trace("%s  I2CSubSend fail!", "CTXIT6613::WriteRegister");
  }
}

void CTXIT6613::WriteRegisterN(UCHAR reg, const UCHAR* bytes, ULONG count) {
  // One transaction of the register number and the bytes: the adapter takes 60.
  UCHAR data[60];
  if (!bytes || count == 0 || count > sizeof(data) - 1) return;
  data[0] = reg;
  memcpy(data + 1, bytes, count);
  if (!m_pBus || m_pBus->I2CSubSend(m_Address, nullptr, 0, data, static_cast<LONG>(count + 1), kTxBus) !=
                     STATUS_SUCCESS) {
    if (m_pServices) m_pServices->Trace("%s  I2CSubSend fail!", "CTXIT6613::WriteRegisterN");
  }
}

UCHAR CTXIT6613::ReadRegister(UCHAR reg) {
  UCHAR value = 0;
  if (!m_pBus || m_pBus->I2CSubRecv(m_Address, &reg, 1, &value, 1, kTxBus) != STATUS_SUCCESS) {
    if (m_pServices) m_pServices->Trace("%s  I2CSubRecv fail!", "CTXIT6613::ReadRegister");
    return 0;
  }
  return value;
}

NTSTATUS CTXIT6613::ReadFifo(UCHAR reg, PUCHAR bytes, ULONG count) {
  if (!bytes || count == 0 || count > 32 || !m_pBus) return STATUS_INVALID_PARAMETER;
  const NTSTATUS status = m_pBus->I2CSubRecv(m_Address, &reg, 1, bytes, static_cast<LONG>(count), kTxBus);
  if (status != STATUS_SUCCESS && m_pServices) m_pServices->Trace("%s  I2CSubRecv fail!", "CTXIT6613::ReadFifo");
  return status;
}

void CTXIT6613::WriteBank1(UCHAR reg, UCHAR value) {
  WriteRegister(0x0F, 1);
  WriteRegister(reg, value);
  WriteRegister(0x0F, 0);
}

UCHAR CTXIT6613::ReadBank1(UCHAR reg) {
  WriteRegister(0x0F, 1);
  const UCHAR value = ReadRegister(reg);
  WriteRegister(0x0F, 0);
  return value;
}

// ---- thread, tick and power ----

void CTXIT6613::ThreadProc() {
  CSystemThread::ThreadProc();
  PVOID objects[2] = {&StopRequestEvent, &m_Timer};
  for (;;) {
    const NTSTATUS wait =
        KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, WaitBlocks());
    if (!NT_SUCCESS(wait)) return;
    if (wait == STATUS_WAIT_0) EndThread();
    if (wait != STATUS_WAIT_0 + 1) continue;
    KeClearEvent(&m_TickDoneEvent);
    // Checked after the event is cleared: StopTimer clears the flag before it waits,
    // so either it waits for this tick or this tick sees the flag down.
    if (InterlockedCompareExchange(&m_Running, 1, 1) == 1) Tick();
    KeSetEvent(&m_TickDoneEvent, 0, FALSE);
  }
}

void CTXIT6613::Tick() {
  CheckHotPlug(&m_HotPlugState, &m_HotPlugChange);

  // One whole copy per tick: the comparison and the frame sent use the same bytes.
  if (m_pDev) {
    m_pDev->CopyReceivedInfoFrames(&m_Received);
  } else {
    memset(&m_Received, 0, sizeof(m_Received));
  }
  if (memcmp(m_Received.AudioPayload, m_AudioInfoFrame + 3, sizeof(m_Received.AudioPayload)) != 0) m_Reprogram = 1;

  if (m_HotPlugChange) {
    if (m_HotPlugState) {
      ReadSinkEdid();
      // Each display starts from the default depth: one without deep colour seen
      // before does not keep this one's depth code at "not indicated".
      m_ColourDepth = kTxDefaultColourDepth;
      m_OutputColourMode = kTxColourRgb;
      if (m_Sink.Flags & kSinkFlagHdmi) {
        m_HdmiMode = 1;
        m_AudioEnable = 1;
      } else {
        m_HdmiMode = 0;
        m_AudioEnable = 0;
        const UCHAR held = static_cast<UCHAR>(ReadRegister(0x04) | 0x14);
        WriteRegister(0x04, held);
        WriteRegister(0x04, static_cast<UCHAR>(held | 0x08));
        WriteRegister(0x61, 0x30);
      }
      m_Reprogram = 1;
    } else {
      WriteRegister(0x04, static_cast<UCHAR>(ReadRegister(0x04) | 0x08));
      WriteRegister(0x61, 0x30);
    }
  } else if (m_Reprogram && m_HotPlugState) {
    EnableVideoOutput();
  }
}

LONG CTXIT6613::PowerSet(ULONG on, PULONG settle) {
  StopTimer();
  if (on) {
    HardwareInit();
    LARGE_INTEGER due;
    due.QuadPart = kFirstTickDue;
    KeSetTimerEx(&m_Timer, due, kTickPeriodMs, nullptr);
    InterlockedExchange(&m_Running, 1);
    if (settle) *settle = 0;
  } else if (settle) {
    *settle = kPowerOffSettle;
  }
  return 0;
}

void CTXIT6613::StopTimer() {
  InterlockedExchange(&m_Running, 0);
  KeCancelTimer(&m_Timer);
  // Signalled unless a tick is past its wait; that one ends before this returns.
  LARGE_INTEGER timeout;
  timeout.QuadPart = kTickDoneTimeout;
  if (KeWaitForSingleObject(&m_TickDoneEvent, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT &&
      m_pServices) {
    m_pServices->Trace("%s  Error: Timeout, could not terminate thread", "CTXIT6613::StopTimer");
  }
}

// ---- initialisation ----

void CTXIT6613::HardwareInit() {
  memcpy(m_Config, It6613DefaultConfig, sizeof(m_Config));
  m_HotPlugState = 0;
  m_HotPlugChange = 0;
  InitTransmitter();
  m_VideoCode = 16;
  m_PixelClock = 148500000;
  m_PixelRepetition = 0;
  m_AspectFlag = 1;
  m_ColorimetryFlag = 1;
  m_InputColourMode = static_cast<UCHAR>((m_InputColourMode & 0xDF) | 0x10);
  m_OutputColourMode = kTxColourRgb;
  m_Reprogram = 1;
  if (m_pDev && m_pDev->m_CurrentInput == 1) {
    for (const RegisterValue& row : kAnalogTiming) WriteRegister(row.Reg, row.Value);
  }
}

void CTXIT6613::InitTransmitter() {
  WriteRegister(0x05, m_Config[kTxConfigPower]);
  ProbeDdc();
  WriteRegister(0x04, 0x3D);
  m_pServices->DelayMicroseconds(1, 0);
  WriteRegister(0x04, 0x1D);
  WriteRegister(0x61, 0x30);
  ProbeDdc();
  WriteRegister(0x0F, 0);
  WriteRegister(0x09, 0x30);
  WriteRegister(0x0A, 0xF8);
  WriteRegister(0x0B, 0x37);
  WriteRegister(0x0F, 0);
  for (UCHAR reg = 0xC9; reg <= 0xD0; ++reg) WriteRegister(reg, 0);
  WriteRegister(0xE1, m_Config[kTxConfigAudioFormat]);
  WriteRegister(0x0C, 0xFF);
  WriteRegister(0x0D, 0xFF);
  const UCHAR status = static_cast<UCHAR>(ReadRegister(0x0E) | 0x03);
  WriteRegister(0x0E, status);
  WriteRegister(0x0E, static_cast<UCHAR>(status & 0xFE));
  // N = 6144 (48 kHz) until the audio is set up.
  WriteRegister(0x0F, 1);
  WriteRegister(0x33, 0x00);
  WriteRegister(0x34, 0x18);
  WriteRegister(0x35, 0x00);
  WriteRegister(0x0F, 0);
  WriteRegister(0xC4, 0xFE);
  WriteRegister(0xC5, static_cast<UCHAR>(ReadRegister(0xC5) | 0x30));
}

void CTXIT6613::ProbeDdc() {
  WriteRegister(0x0F, 0);
  WriteRegister(0xF8, 0xC3);
  WriteRegister(0xF8, 0xA5);
  WriteRegister(0x22, 0);
  WriteRegister(0x10, 0x03);
  WriteRegister(0x11, 0xA0);
  WriteRegister(0x12, 0x00);
  WriteRegister(0x13, 0x08);
  WriteRegister(0x14, 0x00);
  WriteRegister(0x15, 0x00);
  for (ULONG i = 0; i < 250; ++i) {
    m_pServices->DelayMicroseconds(1, 0);
    const UCHAR status = ReadRegister(0x1C);
    if (status & 0x80 || status & 0x38) break;
  }
  WriteRegister(0xF8, 0xFF);
}

// ---- hot plug ----

ULONG CTXIT6613::CheckHotPlug(PULONG state, PULONG change) {
  const ULONG previous = (m_Config[kTxConfigFlags] & kTxFlagHotPlug) ? 1 : 0;
  WriteRegister(0x0F, 1);
  WriteRegister(0x0F, 0);
  const UCHAR status = ReadRegister(0x0E);
  const ULONG connected = (status & 0x40) ? 1 : 0;
  ULONG changed = 0;
  if (status & 0x80) {
    const UCHAR interrupts = ReadRegister(0x06);
    if (interrupts & 0x80) {
      const UCHAR v = static_cast<UCHAR>(ReadRegister(0x04) | 0x14);
      WriteRegister(0x04, v);
      WriteRegister(0x04, static_cast<UCHAR>(v & 0xEB));
    }
    if (interrupts & 0x10) {
      WriteRegister(0x10, 0x01);
      WriteRegister(0x15, 0x09);
    }
    if (interrupts & 0x04) AbortDdc();
    if (interrupts & 0x01) {
      changed = 1;
      if (!connected) {
        WriteRegister(0x04, 0x1D);
        m_pServices->DelayMicroseconds(1, 0);
        WriteRegister(0x61, 0x30);
      }
    }
    if ((ReadRegister(0x08) & 0x10) && (ReadRegister(0x0E) & 0x10)) {
      WriteRegister(0x0F, 0);
      WriteRegister(0x61, 0x00);
    }
    WriteRegister(0x0C, 0xFF);
    WriteRegister(0x0D, 0xFF);
    const UCHAR clear = static_cast<UCHAR>(ReadRegister(0x0E) | 0x03);
    WriteRegister(0x0E, clear);
    WriteRegister(0x0E, static_cast<UCHAR>(clear & 0xFE));
  } else if (connected != previous) {
    changed = 1;
  }
  if (changed && !connected) WriteRegister(0x61, 0x30);

  // Audio restart: the audio runs but its channels are off (just enabled, or the
  // chip dropped them): program N for the rate, follow the measured rate, enable.
  if ((ReadRegister(0x04) & 0x14) == 0) {
    WriteRegister(0x0F, 0);
    const UCHAR enable = ReadRegister(0xE0);
    BOOLEAN restart;
    if ((enable & 0x1F) == 0x10) {
      restart = (ReadRegister(0x5F) & 0x20) != 0;
    } else {
      restart = (enable & 0x0F) == 0;
    }
    if (restart) {
      SetNCTS(ConfigClock(), m_Config[kTxConfigRateCode]);
      m_pServices->DelayMicroseconds(5, 0);
      UpdateAudioClock();
      WriteRegister(0x0F, 0);
      WriteRegister(0xE0, m_Config[kTxConfigChannelEnable]);
    }
  }

  if (state) *state = connected;
  if (change) *change = changed;
  m_Config[kTxConfigFlags] =
      static_cast<UCHAR>((m_Config[kTxConfigFlags] & ~kTxFlagHotPlug) | (connected ? kTxFlagHotPlug : 0));
  return connected;
}

// ---- video output ----

void CTXIT6613::EnableVideoOutput() {
  const ULONG clock = m_PixelClock * (m_PixelRepetition + 1u);
  WriteRegister(0x04, static_cast<UCHAR>(ReadRegister(0x04) | 0x14));
  const UCHAR level = clock > 80000000 ? 2 : clock > 20000000 ? 1 : 0;

  if (!(m_Sink.DeepColourBits & 0x30)) m_ColourDepth = 0;
  const UCHAR depthCode = m_ColourDepth == 30 ? 0x50 : m_ColourDepth == 36 ? 0x60 : m_ColourDepth == 24 ? 0x40 : 0;
  WriteRegister(0x0F, 0);
  WriteRegister(0xC1, static_cast<UCHAR>((ReadRegister(0xC1) & 0x8F) | (depthCode & 0x70)));

  // The input is what the receiver sends out now.
  m_InputColourMode = static_cast<UCHAR>((m_InputColourMode & ~0x03) | InputColourClass());
  SetupAfe(level, m_InputColourMode, m_OutputColourMode, m_HdmiMode);

  if (m_HdmiMode == 1) {
    SetAviInfoFrame(m_VideoCode, m_PixelRepetition);
    if (m_AudioEnable == 1) {
      EnableAudioOutput(48000, m_AudioChannelCount, clock);
      SetAudioInfoFrame();
    }
  } else {
    WriteRegister(0xCD, 0);
  }
  WriteRegister(0x0F, 0);
  WriteRegister(0xC1, static_cast<UCHAR>(ReadRegister(0xC1) & 0xFE));
  WriteRegister(0xC6, 0x03);
  m_Reprogram = 0;
}

ULONG CTXIT6613::SetupAfe(UCHAR level, UCHAR inputMode, UCHAR outputMode, ULONG hdmi) {
  WriteRegister(0x04, 0x1D);
  m_Config[kTxConfigFlags] =
      static_cast<UCHAR>((m_Config[kTxConfigFlags] & ~kTxFlagHdmi) | (hdmi ? kTxFlagHdmi : 0));
  WriteBank1(0x58, 0);
  if (hdmi) {
    WriteRegister(0x0F, 0);
    WriteRegister(0xC1, static_cast<UCHAR>(ReadRegister(0xC1) | 0x01));
    WriteRegister(0xC6, 0x03);
  }
  UCHAR input = static_cast<UCHAR>(ReadRegister(0x70) & 0x03);
  if ((inputMode & 0x03) == kTxColourYuv422) input |= 0x40;
  if ((inputMode & 0x03) == kTxColourYuv444) input |= 0x80;
  WriteRegister(0x70, input);
  SetColorSpaceConversion(inputMode, outputMode);
  WriteRegister(0xC0, hdmi ? 1 : 0);

  WriteRegister(0x61, 0x10);
  WriteRegister(0x59, static_cast<UCHAR>(ReadRegister(0x59) | 0x08));
  if (level == 2) {
    WriteRegister(0x62, 0x88);
    WriteRegister(0x63, 0x10);
    WriteRegister(0x64, 0x84);
  } else {
    WriteRegister(0x62, 0x18);
    WriteRegister(0x63, 0x10);
    WriteRegister(0x64, 0x0C);
  }
  WriteRegister(0x04, static_cast<UCHAR>(ReadRegister(0x04) & 0xD7));
  m_pServices->DelayMicroseconds(1, 0);
  WriteRegister(0x04, 0x15);
  WaitVideoStable();
  WriteRegister(0x04, 0x1D);
  m_pServices->DelayMicroseconds(10, 0);
  WriteRegister(0x04, 0x15);
  m_pServices->DelayMicroseconds(150, 0);
  WaitVideoStable();

  WriteRegister(0x0F, 0);
  WriteRegister(0x61, 0x00);
  WriteRegister(0x0C, 0x00);
  WriteRegister(0x0D, 0x40);
  WriteRegister(0x0E, 0x01);
  return 1;
}

void CTXIT6613::WaitVideoStable() {
  for (ULONG attempt = 0; attempt < 20; ++attempt) {
    ULONG stable = 0;
    while (stable < 4) {
      m_pServices->DelayMicroseconds(15, 0);
      if (!(ReadRegister(0x0E) & 0x10)) break;
      ++stable;
    }
    if (stable == 4) return;
  }
}

void CTXIT6613::SetColorSpaceConversion(UCHAR inputMode, UCHAR outputMode) {
  // Class 3 does not occur; taken as 4:4:4 so the table is never left.
  const UCHAR in = (inputMode & 0x03) > kTxColourYuv444 ? kTxColourYuv444 : (inputMode & 0x03);
  const UCHAR out = (outputMode & 0x03) > kTxColourYuv444 ? kTxColourYuv444 : (outputMode & 0x03);
  const CscRule& rule = kCscRules[in][out];
  UCHAR filter = 0;
  if (rule.Bit6 && (inputMode & 0x40)) filter |= 0x40;
  if (rule.Bit7 && (inputMode & 0x80)) filter |= 0xA0;
  if (rule.Kind != kCscBypass) {
    const ULONG table = (inputMode >> 4) & 0x03;
    WriteRegisterN(0x73, kCscOffsets[table], 3);
    WriteRegisterN(0x76, rule.Kind == kCscRgbToYuv ? kCscRgbToYuvMatrix[table] : kCscYuvToRgbMatrix[table], 18);
  }
  WriteRegister(0x72, static_cast<UCHAR>((ReadRegister(0x72) & 0x1C) | rule.Kind | filter));
}
