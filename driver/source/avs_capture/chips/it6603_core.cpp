// CBrixVDecoderIT6603: creation, the worker thread and its 200 ms tick, power, the
// interrupt status, the video and audio state machines, the received InfoFrames and
// the register access.

#include <cstring>

#include "driver/source/avs_capture/bus_adapter.h"
#include "driver/source/avs_capture/capture_device.h"
#include "driver/source/avs_capture/chips/it6603.h"
#include "driver/source/avs_capture/os_services.h"

namespace {

// PowerChipSel(1) arms the timer with this period and a due time of 0, so the first tick runs at
// once and then every 200 ms.
constexpr LONG kTickPeriodMs = 200;
// PowerChipSel(0) hands this back through `out`; the function itself does not wait.
constexpr ULONG kPowerOffSettleMs = 200;
// A tick in progress gets this long to end before StopTimer gives up waiting.
constexpr LONGLONG kTickDoneTimeout = -10LL * 1000 * 10000;
// Every transaction of this class names bus 0, and the chip address comes from m_Address.
constexpr ULONG kI2cBus = 0;

// Interrupt status 1 (register 0x13).
enum : UCHAR {
  // Interrupt_Handler acts on any nonzero status 1. It first clears it through bit 0 of 0x19, then
  // tests these bits in a fixed order.
  RXINT_5V_PwrOn = 0x01,
  RXINT_5V_PwrOff = 0x02,
  RXINT_SCDT_On = 0x04,
  // Each SCDT-off event outside PwrOff counts in m_ScdtOffCount. The fifteenth since the last
  // reset (more than kIt6603ScdtOffLimit = 14) makes the next VideoTimerHandler reset the
  // receiver.
  RXINT_SCDT_Off = 0x08,
  RXINT_HDMIMode_Chg = 0x10,
  RXINT_VideoMode_Chg = 0x20,
};
// Interrupt status 2 (register 0x14).
enum : UCHAR { RXINT_AVMute_Set = 0x01, RXINT_NewAviInfo = 0x04, RXINT_NewAudioInfo = 0x40, RXINT_AVMute_Clr = 0x80 };
// Interrupt status 3 (register 0x15).
enum : UCHAR { RXINT_EccError = 0x04, RXINT_AudioErrors = 0x18 };

// System status (register 0x10).
enum : UCHAR {
  // Port A and port B have separate +5 V bits, and Is5VPowerOn and VideoTimerHandler pick one by
  // m_Port.
  kStatus5VPortA = 0x01,
  // Both bits must be set, (status & 0x06) == 0x06; either one alone counts as unlocked.
  kStatusLocked = 0x06,  // sync detected, clock stable
  kStatus5VPortB = 0x08,
  kStatusHdmi = 0x10,
  // 0xA6 holds the lock bits 0x06 plus bits 0x20 and 0x80. SyncWait moves on to Reserved only when
  // all four read set at once.
  kStatusReady = 0xA6,
};

// The sampling-frequency codes the audio recovery forces in turn.
UCHAR NextForcedCode(UCHAR code) {
  // Each escalation in SetupAudio advances the code once: 2, 0, 3, 10, 14, then back to 2. Any
  // code outside this cycle restarts at 2.
  switch (code) {
    case 2: return 0;    // 48 -> 44.1 kHz
    case 0: return 3;    // -> 32 kHz
    case 3: return 10;   // -> 96 kHz
    case 10: return 14;  // -> 192 kHz
    default: return 2;
  }
}

UCHAR Checksum(UCHAR type, UCHAR version, UCHAR length, const UCHAR* payload, ULONG count, UCHAR checksum) {
  // A frame is valid when header, payload and checksum byte add to a multiple of 256, so the UCHAR
  // result must be 0. For example, type 0x82, version 0x02 and length 0x0D sum to 0x91, so payload
  // plus checksum must add 0x6F modulo 256.
  ULONG sum = static_cast<ULONG>(type) + version + length + checksum;
  for (ULONG i = 0; i < count; ++i) sum += payload[i];
  return static_cast<UCHAR>(sum);
}

}  // namespace

// ---- creation and destruction ----

CBrixVDecoderIT6603::CBrixVDecoderIT6603(COsServices* services, CBusAdapter* bus, CCaptureDevice* device) {
  m_pServices = services;
  m_pBus = bus;
  m_pDev = device;
  m_pServices->Trace("%s +", "CBrixVDecoderIT6603::CBrixVDecoderIT6603");
  m_Address = IT6603_I2C_ADDRESS;
  m_VideoState = VSTATE_PwrOff;
  m_AudioState = ASTATE_AudioOff;
  m_SyncWatchdog = 0;
  m_VideoCountdown = 0;
  m_AudioCountdown = 0;
  m_AVMuteFlag = 0;
  // Without a device the mode is derived from LTCS 2. The class lands in the low two bits of
  // m_OutputColourFlags, where GetOutputColourClass reads it.
  m_OutputMode = OutputModeOf(device ? device->m_LTCS : 2);
  m_OutputClass = OutputClassOf(m_OutputMode);
  m_OutputColourFlags = static_cast<UCHAR>(m_OutputClass | 0xD0);
  m_InputColourFlags = 0x20;
  // Code 2 is where NextForcedCode's cycle starts, and every audio reset in this file returns to
  // it.
  m_ForcedRateCode = 2;
  m_AudioErrorCount = 0;
  memset(m_AviBytes, 0, sizeof(m_AviBytes));
  m_RefTotalPixels = 0;
  m_RefClockCount = 0;
  m_RefProgressive = 0;
  m_AVMute2 = 0;
  NewAVIInfoFrameF = 0;
  NewAUDInfoFrameF = 0;
  m_ScdtOffCount = 0;
  memset(m_AudioInfo, 0, sizeof(m_AudioInfo));
  memset(&m_CurrentTiming, 0, sizeof(m_CurrentTiming));
  m_Port = 0;
  // This stays 0xFF until HWReset_HDMIRX reads register 0x04, and a failed read there also yields
  // 0xFF. 0xFF passes the m_Revision > 0xA2 checks.
  m_Revision = 0xFF;
  memset(m_OutputRegisters, 0, sizeof(m_OutputRegisters));
  memset(m_AviInfoFrame, 0, sizeof(m_AviInfoFrame));
  memset(m_AudioInfoFrame, 0, sizeof(m_AudioInfoFrame));
  // Signalled while no tick runs: a StopTimer right after power-up returns at once.
  KeInitializeEvent(&m_TickDoneEvent, NotificationEvent, TRUE);
  // A synchronization timer releases one waiter per expiry and resets itself, so each 200 ms
  // period wakes the worker's wait once.
  KeInitializeTimerEx(&m_ServiceTimer, SynchronizationTimer);
  m_Running = 0;
  // A thread that fails to start leaves an object that never ticks.
  (void)Start();
  m_pServices->Trace("%s -", "CBrixVDecoderIT6603::CBrixVDecoderIT6603");
}

CBrixVDecoderIT6603::~CBrixVDecoderIT6603() {
  m_pServices->Trace("%s +", "CBrixVDecoderIT6603::~CBrixVDecoderIT6603");
  StopTimer();
  // The fields stay in use until the thread itself has ended.
  Stop();
}

// Does no bus access and returns 1 on every call.
LONG CBrixVDecoderIT6603::SearchNextPossibleMode() {
  m_pServices->Trace("%s  Info: IT6603 Search next standard", "CBrixVDecoderIT6603::SearchNextPossibleMode");
  return 1;
}

// Milliseconds become microseconds for the services' delay, so SleepMs(500) asks for 500000 µs.
// The calling thread blocks for that time.
void CBrixVDecoderIT6603::SleepMs(ULONG ms) { m_pServices->DelayMicroseconds(ms * 1000, 0); }

// ---- register access ----

NTSTATUS CBrixVDecoderIT6603::WriteRegister(UCHAR reg, UCHAR value) {
  // The register number goes as a one-byte sub-address and the value as one data byte, unlike
  // ChipWriteRegister, which sends both as data.
  const NTSTATUS status = m_pBus->I2CSubSend(m_Address, &reg, 1, &value, 1, kI2cBus);
  if (status != STATUS_SUCCESS) m_pServices->Trace("%s  I2CSubSend fail!", "CBrixVDecoderIT6603::WriteRegister");
  return status;
}

NTSTATUS CBrixVDecoderIT6603::WriteRegisterN(UCHAR first, const UCHAR* data, ULONG count) {
  // The register number and the data go out in one write of at most 60 bytes.
  if (!data || count == 0 || count + 1 > BUS_ADAPTER_MAX_SEND) return STATUS_INVALID_PARAMETER;
  // The register number is the sub-address and the `count` data bytes follow it in the same
  // transaction.
  const NTSTATUS status = m_pBus->I2CSubSend(m_Address, &first, 1, data, static_cast<LONG>(count), kI2cBus);
  if (status != STATUS_SUCCESS) m_pServices->Trace("%s  I2CSubSend fail!", "CBrixVDecoderIT6603::WriteRegisterN");
  return status;
}

NTSTATUS CBrixVDecoderIT6603::ReadRegister(UCHAR reg, PUCHAR out) {
  // Zero-initialised and copied only on success, so `out` never receives a value from a failed
  // transfer.
  UCHAR value = 0;
  const NTSTATUS status = m_pBus->I2CSubRecv(m_Address, &reg, 1, &value, 1, kI2cBus);
  if (status != STATUS_SUCCESS) {
    m_pServices->Trace("%s  I2CSubRecv fail!", "CBrixVDecoderIT6603::ReadRegister");
    return status;
  }
  if (out) *out = value;
  return status;
}

UCHAR CBrixVDecoderIT6603::Read(UCHAR reg, UCHAR preset) {
  // The buffer starts at `preset` and a failed ReadRegister leaves it alone, so callers see a
  // failed read as that value. With the default of 0, a failed read of 0x13 looks like no pending
  // interrupt.
  UCHAR value = preset;
  ReadRegister(reg, &value);
  return value;
}

void CBrixVDecoderIT6603::ModifyRegister(UCHAR reg, UCHAR keep, UCHAR set) {
  UCHAR old = 0;
  // A register whose value is unknown is not written back half-guessed.
  if (keep != 0 && ReadRegister(reg, &old) != STATUS_SUCCESS) return;
  // With keep 0, `old` stays 0 and the write is just `set`. For example, keep 0x9E with set 0x00
  // clears bits 0, 5 and 6 and keeps the rest.
  WriteRegister(reg, static_cast<UCHAR>((old & keep) | set));
}

void CBrixVDecoderIT6603::ModifyRegister89(UCHAR keep, UCHAR set) {
  ModifyRegister(0x89, keep, set);
  Read(0x89);
}

void CBrixVDecoderIT6603::ModifyRegister87(UCHAR keep, UCHAR set) { ModifyRegister(0x87, keep, set); }

// ---- thread, tick and power ----

void CBrixVDecoderIT6603::ThreadProc() {
  // The base procedure runs before the wait loop starts.
  CSystemThread::ThreadProc();
  // Index 0 is the stop request and index 1 the service timer, so the wait returns STATUS_WAIT_0
  // or STATUS_WAIT_0 + 1 to tell them apart.
  PVOID objects[2] = {&StopRequestEvent, &m_ServiceTimer};
  for (;;) {
    const NTSTATUS wait =
        KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, WaitBlocks());
    // A failed wait ends the procedure, and no tick runs after it.
    if (!NT_SUCCESS(wait)) {
      m_pServices->Trace("%s  WaitForMultiple failed in base decoder!", "CBrixVDecoderIT6603::ThreadProc");
      return;
    }
    if (wait == STATUS_WAIT_0) {
      m_pServices->Trace("%s  Info: Terminate called in base decoder", "CBrixVDecoderIT6603::ThreadProc");
      EndThread();
    }
    if (wait != STATUS_WAIT_0 + 1) {
      m_pServices->Trace("%s  Error: Invalid status of wait in base decoder", "CBrixVDecoderIT6603::ThreadProc");
      continue;
    }
    m_pServices->Trace("%s  [EN_IT6603_TimeServ]", "CBrixVDecoderIT6603::ThreadProc");
    // The event is cleared before m_Running is read, and the compare-exchange of 1 with 1 reads
    // the flag atomically without changing it. A StopTimer that already cleared the flag either
    // found the event set and returned, in which case this tick does nothing, or it waits until
    // KeSetEvent below.
    KeClearEvent(&m_TickDoneEvent);
    // StopTimer clears the flag before it cancels: a tick that woke just before does
    // nothing.
    if (InterlockedCompareExchange(&m_Running, 1, 1) == 1) Tick();
    // KeSetEvent returns the earlier state, so nonzero means the event was set again although this
    // tick cleared it at its start.
    if (KeSetEvent(&m_TickDoneEvent, 0, FALSE))
      m_pServices->Trace("%s  Error: Signaled already in base decoder", "CBrixVDecoderIT6603::ThreadProc");
  }
}

void CBrixVDecoderIT6603::Tick() {
  // Runs interrupts, then the video and audio countdowns. A switch to ModeDetecting made there
  // reaches Video_Handler within the same tick.
  Timer_Handler();
  if (m_VideoState == VSTATE_ModeDetecting) Video_Handler();
  // Each InfoFrame is read only while its flag is set. Neither reader clears its flag, so a set
  // flag re-reads its frame on every tick.
  GetAVIInfoFrame();
  GetAudioInfoFrame();
  Read(0x7E);
  Read(0x84);
  Read(0x8A);
  Read(0x9C);
}

void CBrixVDecoderIT6603::Timer_Handler() {
  Interrupt_Handler();
  VideoTimerHandler();
  AudioTimerHandler();
}

void CBrixVDecoderIT6603::StopTimer() {
  m_pServices->Trace("%s +", "CBrixVDecoderIT6603::StopTimer");
  // The flag is cleared first, so a tick that wakes between here and the cancel skips Tick (see
  // ThreadProc).
  InterlockedExchange(&m_Running, 0);
  // KeCancelTimer returns FALSE when the timer was not queued, for example on a second StopTimer
  // or one before PowerChipSel(1); only a trace follows.
  if (!KeCancelTimer(&m_ServiceTimer)) {
    m_pServices->Trace("%s  Info: Timer to cancel was not in queue", "CBrixVDecoderIT6603::StopTimer");
  }
  // A tick past its wait keeps the event clear until it ends; with none running the
  // event is set and this returns at once.
  LARGE_INTEGER timeout;
  // -10 × 1000 × 10000 units of 100 ns is 10 s, and the negative sign makes it relative to now.
  timeout.QuadPart = kTickDoneTimeout;
  const NTSTATUS wait = KeWaitForSingleObject(&m_TickDoneEvent, Executive, KernelMode, FALSE, &timeout);
  // After a timeout the caller carries on, even though the tick may still be running.
  if (wait == STATUS_TIMEOUT) {
    m_pServices->Trace("%s  Error: Timeout, could not terminate thread", "CBrixVDecoderIT6603::StopTimer");
  } else if (!NT_SUCCESS(wait)) {
    m_pServices->Trace("%s  Error: Could not terminate thread", "CBrixVDecoderIT6603::StopTimer");
  }
}

LONG CBrixVDecoderIT6603::PowerSet(ULONG on, PULONG out) {
  // Either way no tick may run into the chip while it is (re)initialised.
  StopTimer();
  if (on) {
    m_pServices->Trace("%s  Info: IT6603 power ON!", "CBrixVDecoderIT6603::PowerSet");
    // HardwareInit leaves the ticks stopped; only PowerChipSel(1) resumes them.
    HardwareInit();
  } else {
    m_pServices->Trace("%s  Info: IT6603 power OFF!", "CBrixVDecoderIT6603::PowerSet");
  }
  // `out` is 0 in both directions, unlike the 200 from PowerChipSel(0).
  if (out) *out = 0;
  return 0;
}

LONG CBrixVDecoderIT6603::PowerChipSel(ULONG on, PULONG out) {
  StopTimer();
  if (!on) {
    m_pServices->Trace("%s  Info: IT6603 power CS OFF!", "CBrixVDecoderIT6603::PowerChipSel");
    // 0x61 sets bits 0, 5 and 6 of 0x89 and keeps every other bit.
    ModifyRegister(0x89, 0xFF, 0x61);
    if (out) *out = kPowerOffSettleMs;
    return 0;
  }
  m_pServices->Trace("%s  Info: IT6603 power CS ON!", "CBrixVDecoderIT6603::PowerChipSel");
  // 0x9E is the complement of 0x61, so the same three bits are cleared and the rest kept.
  ModifyRegister(0x89, 0x9E, 0x00);
  LARGE_INTEGER due;
  due.QuadPart = 0;  // the first tick at once
  // The flag is set before the timer is armed, so the first expiry, due at once, already finds
  // ticks allowed.
  InterlockedExchange(&m_Running, 1);
  if (KeSetTimerEx(&m_ServiceTimer, due, kTickPeriodMs, nullptr))
    m_pServices->Trace("%s  Warning: Timer already in the queue", "CBrixVDecoderIT6603::PowerChipSel");
  if (out) *out = 0;
  Read(0x65);
  return 0;
}

ULONG CBrixVDecoderIT6603::GetInfo(ULONG code) {
  // Every code but 0 comes from the cached m_CurrentTiming without bus access, and reads 0 while
  // that timing is still zeroed from construction.
  const It6603Timing& t = m_CurrentTiming;
  switch (code) {
    // Code 0 reads the status register on each call, and a failed read reports 0.
    case 0: return Is5VPowerOn() ? 1 : 0;
    case 1: return t.ActiveWidth;
    case 2: return t.ActiveHeight;
    case 3: return t.TotalPixels;
    case 4: return t.TotalLines;
    case 5: return (t.Flags & kIt6603Progressive) ? 0 : 1;
    case 6: return t.Refresh;
    default: return 0;
  }
}

// ---- interrupts ----

void CBrixVDecoderIT6603::ClearInterrupt(UCHAR bits) {
  // Bits 5-4 of 0x19 are kept and the given bits pulsed. For example, with 0x19 at 0x31 and bits
  // 0x01, it writes 0x31 and then 0x30, each followed by 1 ms. A failed read keeps no bits.
  const UCHAR value = static_cast<UCHAR>(bits | (Read(0x19) & 0x30));
  WriteRegister(0x19, value);
  SleepMs(1);
  WriteRegister(0x19, static_cast<UCHAR>(value & 0x30));
  SleepMs(1);
}

BOOLEAN CBrixVDecoderIT6603::Is5VPowerOn() {
  const UCHAR status = Read(0x10);
  // A failed read of 0x10 counts as no +5 V.
  return (status & (m_Port ? kStatus5VPortB : kStatus5VPortA)) != 0;
}

void CBrixVDecoderIT6603::Interrupt_Handler() {
  // During SWReset the status registers are left untouched until VideoTimerHandler ends the reset
  // countdown.
  if (m_VideoState == VSTATE_SWReset) {
    m_pServices->Trace("%s  Skip Interrupt check since it's VSTATE_SWReset now", "CBrixVDecoderIT6603::Interrupt_Handler");
    return;
  }
  // A failed read gives 0 and skips the whole group.
  const UCHAR int1 = Read(0x13);
  if (int1) {
    // Any nonzero status 1 is cleared through bit 0 of 0x19 before its bits are acted on.
    ClearInterrupt(0x01);
    // Lost +5 V outside PwrOff overrides every other bit: the receiver resets and the rest of the
    // handler does not run this tick.
    if (!Is5VPowerOn() && m_VideoState != VSTATE_PwrOff) {
      m_pServices->Trace("%s  5V Power Off interrupt\n", "CBrixVDecoderIT6603::Interrupt_Handler");
      SWReset_HDMIRX();
      return;
    }
    // SWReset_HDMIRX always leaves the state at SWReset, so the check below then ends the handler.
    if (int1 & RXINT_5V_PwrOff) {
      SWReset_HDMIRX();
      if (m_VideoState == VSTATE_SWReset) return;
    }
    if (int1 & RXINT_5V_PwrOn) {
      m_pServices->Trace("%s  5V Power On interrupt\n", "CBrixVDecoderIT6603::Interrupt_Handler");
      // This leaves PwrOff only, and only when a fresh read confirms +5 V.
      if (m_VideoState == VSTATE_PwrOff && Is5VPowerOn()) SwitchVideoState(VSTATE_SyncWait);
    }
    if (int1 & RXINT_SCDT_Off) {
      m_pServices->Trace("%s  SCDT Off interrupt\n", "CBrixVDecoderIT6603::Interrupt_Handler");
      // In PwrOff the bit is ignored and not counted.
      if (m_VideoState != VSTATE_PwrOff) {
        SwitchVideoState(VSTATE_SyncWait);
        ++m_ScdtOffCount;
      }
    }
    // Mode and HDMI/DVI changes are acted on only while video is on or HDCP is being reset.
    if (m_VideoState == VSTATE_VideoOn || m_VideoState == VSTATE_HDCP_Reset) {
      if (int1 & RXINT_VideoMode_Chg) {
        m_pServices->Trace("%s  Video mode change interrupt.\n:", "CBrixVDecoderIT6603::Interrupt_Handler");
        // A mode change with +5 V present restarts sync acquisition; without +5 V the receiver
        // resets.
        if (Is5VPowerOn()) {
          SwitchVideoState(VSTATE_SyncWait);
        } else {
          SWReset_HDMIRX();
        }
      }
      if ((int1 & RXINT_HDMIMode_Chg) && m_VideoState == VSTATE_VideoOn) {
        m_pServices->Trace("%s  HDMI Mode change interrupt.\n", "CBrixVDecoderIT6603::Interrupt_Handler");
        if (Read(0x10) & kStatusHdmi) {
          m_pServices->Trace("%s  HDMI Mode.\n", "CBrixVDecoderIT6603::Interrupt_Handler");
          // The state is set directly. AudioTimerHandler runs later in this same tick and calls
          // SetupAudio.
          m_AudioState = ASTATE_RequestAudio;
        } else {
          m_pServices->Trace("%s  DVI Mode.\n", "CBrixVDecoderIT6603::Interrupt_Handler");
          // For DVI the audio is muted, the AVI flag dropped and the default input format
          // programmed.
          m_AudioState = ASTATE_AudioOff;
          ModifyRegister89(0xE0, 0x1F);
          NewAVIInfoFrameF = 0;
          SetDefaultVideoInputFormat();
        }
      }
    }
    // SCDT-on leaves SyncWait early once both lock bits read set, without waiting for the full
    // 0xA6 pattern.
    if (m_VideoState == VSTATE_SyncWait && (int1 & RXINT_SCDT_On)) {
      m_pServices->Trace("%s  SCDT On interrupt\n", "CBrixVDecoderIT6603::Interrupt_Handler");
      if ((Read(0x10) & kStatusLocked) == kStatusLocked) SwitchVideoState(VSTATE_Reserved);
    }
  }

  const UCHAR int2 = Read(0x14);
  if (int2) {
    // Status 2 is cleared through bits 7, 6 and 1 of 0x19.
    ClearInterrupt(0xC2);
    if (int2 & RXINT_AVMute_Set) {
      m_pServices->Trace("%s  AVMute set interrupt.\n", "CBrixVDecoderIT6603::Interrupt_Handler");
      // While m_AVMuteFlag is 1, SwitchAudioState(AudioOn) keeps the audio muted.
      m_AVMuteFlag = 1;
      ModifyRegister89(0xE0, 0x1F);
      SetVideoMute(1);
      m_AVMute2 = 1;
      // Sets bit 7 of 0x17 and clears bit 7 of 0x89. RXINT_AVMute_Clear clears 0x17 bit 7 again at
      // its end.
      ModifyRegister(0x17, 0x7F, 0x80);
      ModifyRegister(0x89, 0x7F, 0x00);
    }
    if (int2 & RXINT_NewAviInfo) {
      m_pServices->Trace("%s  New AVI Info Frame Change interrupt\n", "CBrixVDecoderIT6603::Interrupt_Handler");
      RXINT_SetNewAVIInfo();
    }
    if (int2 & RXINT_NewAudioInfo) {
      m_pServices->Trace("%s  New Audio Info Frame Change interrupt\n", "CBrixVDecoderIT6603::Interrupt_Handler");
      // This only raises the flag; GetAudioInfoFrame reads the frame later in the same tick.
      NewAUDInfoFrameF = 1;
    }
    if (int2 & RXINT_AVMute_Clr) {
      m_pServices->Trace("%s  AVMute clear interrupt.\n", "CBrixVDecoderIT6603::Interrupt_Handler");
      RXINT_AVMute_Clear();
    }
  }

  const UCHAR int3 = Read(0x15);
  // Either low bit pulses bit 7 of 0x18 high for 1 ms and back, keeping every other bit.
  if (int3 & 0x03) {
    ModifyRegister(0x18, 0xFF, 0x80);
    SleepMs(1);
    ModifyRegister(0x18, 0x7F, 0x00);
  }
  // Bits 4-2 count only with video on or in HDCP reset, and are cleared through bits 3 and 2 of
  // 0x19.
  if ((m_VideoState == VSTATE_VideoOn || m_VideoState == VSTATE_HDCP_Reset) && (int3 & 0x1C)) {
    ClearInterrupt(0x0C);
    // An audio error mutes all groups, requests setup again and clears bits 4 and 3 of 0x18, which
    // SetupAudio sets once more.
    if (m_AudioState != ASTATE_AudioOff && (int3 & RXINT_AudioErrors)) {
      m_pServices->Trace("%s  Audio Error interupt\n", "CBrixVDecoderIT6603::Interrupt_Handler");
      ModifyRegister89(0xE0, 0x1F);
      m_AudioState = ASTATE_RequestAudio;
      ModifyRegister(0x18, 0xE7, 0x00);
    }
    // An ECC error must survive a clear and a 1 ms wait before it moves VideoOn to HDCP_Reset.
    if ((int3 & RXINT_EccError) && m_VideoState == VSTATE_VideoOn) {
      m_pServices->Trace("%s  ECC error interrupt\n", "CBrixVDecoderIT6603::Interrupt_Handler");
      ClearInterrupt(0x04);
      SleepMs(1);
      if (Read(0x15) & RXINT_EccError) SwitchVideoState(VSTATE_HDCP_Reset);
    }
  }
}

void CBrixVDecoderIT6603::RXINT_AVMute_Clear() {
  m_AVMuteFlag = 0;
  ModifyRegister(0x89, 0x7F, 0x00);
  m_AVMute2 = 0;
  // Video is unmuted only in VideoOn, and SetVideoMute(0) checks that again.
  if (m_VideoState == VSTATE_VideoOn) SetVideoMute(0);
  if (m_AudioState == ASTATE_AudioOn) {
    // With audio already on, bit 4 of 0x87 is pulsed and the sample-carrying groups are unmuted as
    // SwitchAudioState does. For example, m_AudioInfo[1] = 0x03 gives low bits 0x1C.
    ModifyRegister87(0xEF, 0x10);
    ModifyRegister87(0xEF, 0x00);
    ModifyRegister89(0xE0, static_cast<UCHAR>((~m_AudioInfo[1] & 0x0F) | 0x10));
  }
  ModifyRegister(0x17, 0x7F, 0x00);
}

void CBrixVDecoderIT6603::RXINT_SetNewAVIInfo() {
  NewAVIInfoFrameF = 1;
  // The input format follows the frame at once only in VideoOn. Otherwise SwitchVideoState applies
  // it through NewAVIInfoFrameF on entering VideoOn.
  if (m_VideoState == VSTATE_VideoOn) SetVideoInputFormatWithInfoFrame();
  // 0xAE and 0xAF are the first two AVI payload bytes, since ReadInfoFrame starts the payload at
  // 0xAE. VideoTimerHandler compares each tick against this snapshot.
  m_AviBytes[0] = Read(0xAE);
  m_AviBytes[1] = Read(0xAF);
}

void CBrixVDecoderIT6603::SetVideoMute(ULONG on) {
  if (on) {
    // Muting works in any state, while unmuting below happens only in VideoOn.
    ModifyRegister(0x20, 0xFF, 0x80);
    ModifyRegister(0x89, 0x1F, 0x80);
    return;
  }
  if (m_VideoState != VSTATE_VideoOn) return;
  // Pulses bit 1 of 0x1C: set, then cleared.
  ModifyRegister(0x1C, 0xFF, 0x02);
  ModifyRegister(0x1C, 0xFD, 0x00);
  // This is the bit SwitchVideoState reads into m_AVMuteFlag. When it is set, bit 7 of 0x89 is set
  // and bits 6 and 5 cleared.
  if (Read(0x65) & 0x04) {
    ModifyRegister(0x89, 0x9F, 0x80);
  } else {
    // Otherwise bits 7-5 of 0x89 are cleared, then bit 6 of 0x89 and bit 7 of 0x20 are each
    // pulsed.
    ModifyRegister(0x89, 0x1F, 0x00);
    ModifyRegister(0x89, 0xFF, 0x40);
    ModifyRegister(0x89, 0xBF, 0x00);
    ModifyRegister(0x20, 0xFF, 0x80);
    ModifyRegister(0x20, 0x7F, 0x00);
  }
}

// ---- the video state machine ----

BOOLEAN CBrixVDecoderIT6603::ClockCountChanged(UCHAR reference, UCHAR count) {
  // The difference in full width: a count that moved by 128 or more is a change too.
  LONG difference = static_cast<LONG>(reference) - static_cast<LONG>(count);
  if (difference < 0) difference = -difference;
  // Since clock (kHz) = 3456000 / count, small counts mean big steps: 30 is 115200 kHz and 31
  // about 111484. So the tolerance tightens as the count falls. Reference 100 against 95 differs
  // by 5 > 4, a change, while 31 against 30 differs by 1, which is allowed.
  LONG allowed = 6;
  if (count < 33) {
    allowed = 1;
  } else if (count <= 64) {
    allowed = 2;
  } else if (count <= 128) {
    allowed = 4;
  }
  return difference > allowed;
}

void CBrixVDecoderIT6603::VideoTimerHandler() {
  // Decremented before anything else, so a countdown of 41 set in SyncWait expires after about 41
  // ticks, roughly 8 s.
  if (m_VideoCountdown) --m_VideoCountdown;
  // Checked on every tick, whatever the state, SWReset included.
  if (m_ScdtOffCount > kIt6603ScdtOffLimit) SWReset_HDMIRX();

  // After kIt6603SwResetTicks (3, about 600 ms) with the terminators off, they switch on again and
  // the state drops to PwrOff.
  if (m_VideoState == VSTATE_SWReset) {
    if (m_VideoCountdown == 0) {
      Terminator_On();
      SwitchVideoState(VSTATE_PwrOff);
    }
    return;
  }
  // PwrOff waits only for +5 V and reads nothing else.
  if (m_VideoState == VSTATE_PwrOff) {
    if (Is5VPowerOn()) SwitchVideoState(VSTATE_SyncWait);
    return;
  }

  const UCHAR status = Read(0x10);
  const BOOLEAN power5V = (status & (m_Port ? kStatus5VPortB : kStatus5VPortA)) != 0;
  // In SyncWait and Reserved, lost +5 V resets the receiver. Every later state falls back to
  // SyncWait when either lock bit is missing.
  if (m_VideoState == VSTATE_SyncWait || m_VideoState == VSTATE_Reserved) {
    if (!power5V) {
      SWReset_HDMIRX();
      return;
    }
  } else if ((status & kStatusLocked) != kStatusLocked) {
    SwitchVideoState(VSTATE_SyncWait);
  }

  // SwitchVideoState reloads kIt6603SyncWatchdogTicks (76, about 15 s) on entering any other
  // state.
  if (m_VideoState == VSTATE_SyncWait || m_VideoState == VSTATE_SyncChecking) {
    // Counts the ticks of both states together; from 0 it wraps without firing.
    if (--m_SyncWatchdog == 0) {
      SWReset_HDMIRX();
      return;
    }
  }

  switch (m_VideoState) {
    case VSTATE_SyncWait:
      // An expired SyncWait without the ready pattern resets the receiver; with all 0xA6 bits set
      // it moves on to Reserved.
      if (m_VideoCountdown == 0) {
        SWReset_HDMIRX();
      } else if ((status & kStatusReady) == kStatusReady) {
        SwitchVideoState(VSTATE_Reserved);
      }
      return;
    case VSTATE_Reserved:
      // Reserved waits 3 ticks and SyncChecking 2, then ModeDetecting follows, which Tick hands to
      // Video_Handler in the same tick.
      if (m_VideoCountdown == 0) SwitchVideoState(VSTATE_SyncChecking);
      return;
    case VSTATE_SyncChecking:
      if (m_VideoCountdown == 0) SwitchVideoState(VSTATE_ModeDetecting);
      return;
    case VSTATE_HDCP_Reset: {
      // The countdown drops twice per tick, above and below, so from 16 the values checked are 15,
      // 13, …, 1. The reset comes on the eighth tick, about 1.6 s, unless the ECC error clears
      // first.
      if (m_VideoCountdown == 1) {
        m_VideoCountdown = 0;
        m_pServices->Trace("%s  HDCP timer reach, reset !!\n", "CBrixVDecoderIT6603::VideoTimerHandler");
        SWReset_HDMIRX();
        return;
      }
      if (m_VideoCountdown) --m_VideoCountdown;
      // Two clear-and-read rounds run. No ECC error after the first restarts sync acquisition,
      // none after the second returns to VideoOn, and one still present keeps HDCP_Reset.
      ClearInterrupt(0x04);
      SleepMs(1);
      if (!(Read(0x15) & RXINT_EccError)) {
        SwitchVideoState(VSTATE_SyncWait);
        return;
      }
      SleepMs(1);
      ClearInterrupt(0x04);
      SleepMs(1);
      if (!(Read(0x15) & RXINT_EccError)) SwitchVideoState(VSTATE_VideoOn);
      return;
    }
    case VSTATE_VideoOn:
      break;
    default:
      return;
  }

  // VideoOn: the timing must hold still.
  BOOLEAN changed = FALSE;
  const UCHAR r5A = Read(0x5A);
  // The 12-bit total is built from 0x5A bits 3-0 and 0x59: 0x06 and 0x72 give 0x672 = 1650.
  const USHORT total = static_cast<USHORT>(((r5A & 0x0F) << 8) + Read(0x59));
  const LONG totalDifference = static_cast<LONG>(total) - m_RefTotalPixels;
  // Width 1280 tolerates up to 8 pixels of drift and other widths up to 4. For example, reference
  // 1650 against 1659 differs by 9 and counts as a change.
  const LONG totalAllowed = m_CurrentTiming.ActiveWidth == 1280 ? 9 : 5;
  if (totalDifference >= totalAllowed || -totalDifference >= totalAllowed) {
    m_pServices->Trace("%s  HTotal changed.\n", "CBrixVDecoderIT6603::VideoTimerHandler");
    changed = TRUE;
  } else {
    // The clock count is compared only while the total holds.
    changed = ClockCountChanged(m_RefClockCount, Read(0x64));
  }
  // Scan mode is checked only for timings under 300 active lines, with bit 1 of 0x58 set read as
  // interlaced.
  if (!changed && m_CurrentTiming.ActiveHeight < 300) {
    const ULONG progressive = (Read(0x58) & 0x02) ? 0 : 1;
    if (progressive != m_RefProgressive) {
      m_pServices->Trace("%s  ScanMode change.", "CBrixVDecoderIT6603::VideoTimerHandler");
      changed = TRUE;
    }
  }
  // Any change restarts sync acquisition, and leaving VideoOn also turns audio off.
  if (changed) {
    SwitchVideoState(VSTATE_SyncWait);
    return;
  }
  const UCHAR avi1 = Read(0xAE);
  const UCHAR avi2 = Read(0xAF);
  // In HDMI mode a change in the first two AVI payload bytes reprograms as a new-AVI interrupt
  // would. The snapshot is refreshed either way.
  if ((Read(0x10) & kStatusHdmi) && (avi1 != m_AviBytes[0] || avi2 != m_AviBytes[1])) {
    RXINT_SetNewAVIInfo();
    Read(0x9C);
  }
  m_AviBytes[0] = avi1;
  m_AviBytes[1] = avi2;
  // The VideoOn countdown of 16 reaches 1 after 15 ticks, about 3 s. Resetting it to 2 makes this
  // block run on every later tick, clearing the SCDT-off count each time.
  if (m_VideoCountdown == 1) {
    m_ScdtOffCount = 0;
    // Applies only above revision 0xA2, which includes the 0xFF from a failed revision read.
    if (m_Revision > 0xA2) {
      if (Read(0xBD) == 0x81 && (Read(0xBD) & 0xE0) == 0x40) ModifyRegister(0x3C, 0xFF, 0x04);
    }
    m_VideoCountdown = 2;
  }
}

void CBrixVDecoderIT6603::Video_Handler() {
  // All ones in 0x9A (a failed read gives 0, not 0xFF) pulses 0x05 with 0xA0 then 0x20 and
  // restarts sync acquisition.
  if (Read(0x9A) == 0xFF) {
    WriteRegister(0x05, 0xA0);
    WriteRegister(0x05, 0x20);
    SwitchVideoState(VSTATE_SyncWait);
    return;
  }
  // Measurement, register defaults and the DVI check run in this order before the next state is
  // chosen.
  ClearInterrupt(0x01);
  bGetSyncInfo();
  Read(0x65);
  SetDefaultRegisterValue();
  if (!(Read(0x10) & kStatusHdmi)) {
    NewAVIInfoFrameF = 0;
    m_pServices->Trace("%s  ========DVI Mode============\n", "CBrixVDecoderIT6603::Video_Handler");
  }
  // Any of 5V_PwrOff, SCDT_Off or VideoMode_Chg pending in 0x13 (mask 0x2A) returns to SyncWait
  // instead of VideoOn.
  SwitchVideoState((Read(0x13) & 0x2A) ? VSTATE_SyncWait : VSTATE_VideoOn);
}

void CBrixVDecoderIT6603::SwitchVideoState(ULONG state) {
  // Re-entering the current state does nothing, so repeated SyncWait requests do not restart its
  // countdown.
  if (state == m_VideoState) return;
  // Leaving VideoOn always turns audio off and mutes it, whatever state comes next.
  if (m_VideoState == VSTATE_VideoOn) {
    m_AudioState = ASTATE_AudioOff;
    ModifyRegister89(0xE0, 0x1F);
  }
  m_VideoState = state;
  // Every state but SyncWait and SyncChecking reloads the sync watchdog.
  if (state != VSTATE_SyncWait && state != VSTATE_SyncChecking) m_SyncWatchdog = kIt6603SyncWatchdogTicks;

  switch (state) {
    case VSTATE_SyncWait:
      ModifyRegister(0x16, 0xD7, 0x00);
      WriteRegister(0xA8, 0x03);
      // Clears the bit 2 of 0x3C that VideoTimerHandler sets above revision 0xA2.
      if (m_Revision > 0xA2) ModifyRegister(0x3C, 0xFB, 0x00);
      SetVideoMute(1);
      m_VideoCountdown = kIt6603SyncWaitTicks;
      break;
    case VSTATE_SWReset:
      WriteRegister(0xA8, 0x03);
      m_VideoCountdown = kIt6603SwResetTicks;
      break;
    case VSTATE_SyncChecking:
      WriteRegister(0xA8, 0x03);
      Read(0x85);
      m_VideoCountdown = kIt6603SyncCheckingTicks;
      break;
    case VSTATE_HDCP_Reset:
      SetVideoMute(1);
      m_VideoCountdown = kIt6603HdcpResetTicks;
      break;
    case VSTATE_Reserved:
      ModifyRegister(0x16, 0xF7, 0x00);
      ClearInterrupt(0x01);
      ModifyRegister(0x73, 0xFF, 0x08);
      ModifyRegister(0x73, 0xF7, 0x00);
      m_VideoCountdown = kIt6603ReservedTicks;
      break;
    case VSTATE_VideoOn: {
      ModifyRegister(0x16, 0xD7, 0x28);
      WriteRegister(0xA8, 0x81);
      // HDMI entry resets the audio recovery and runs SetupAudio at once. With audio present and
      // no audio error after 5 ms it goes straight to AudioOn, skipping WaitForReady.
      if (Read(0x10) & kStatusHdmi) {
        ModifyRegister(0x18, 0xFC, 0x04);
        ModifyRegister(0x17, 0x7A, 0x85);
        ModifyRegister(0x16, 0xF5, 0x0A);
        WriteRegister(0x8C, 0x20);
        // The mute state on entry comes from bit 2 of 0x65.
        m_AVMuteFlag = (Read(0x65) & 0x04) ? 1 : 0;
        SetVideoMute(m_AVMuteFlag);
        m_AudioErrorCount = 0;
        m_ForcedRateCode = 2;
        ModifyRegister(0x77, 0xBF, 0x00);
        ModifyRegister(0x78, 0xDF, 0x00);
        SetupAudio();
        SleepMs(5);
        if (m_AudioInfo[0] & 0x80) {
          if (Read(0x15) & RXINT_AudioErrors) {
            m_AudioState = ASTATE_RequestAudio;
          } else {
            SwitchAudioState(ASTATE_AudioOn);
          }
        } else {
          m_AudioState = ASTATE_RequestAudio;
        }
      } else {
        ModifyRegister(0x16, 0xF5, 0x0A);
        SetVideoMute(0);
        m_AudioState = ASTATE_AudioOff;
        ModifyRegister89(0xE0, 0x1F);
        NewAVIInfoFrameF = 0;
      }
      // These are the references the VideoOn checks compare against on each tick.
      m_RefTotalPixels = m_CurrentTiming.TotalPixels;
      m_RefClockCount = m_CurrentTiming.ClockCount;
      m_RefProgressive = (m_CurrentTiming.Flags & kIt6603Progressive) ? 1 : 0;
      // An AVI frame seen earlier sets the input format now; without one the default format is
      // used.
      if (NewAVIInfoFrameF) {
        SetVideoInputFormatWithInfoFrame();
      } else {
        SetDefaultVideoInputFormat();
      }
      m_VideoCountdown = kIt6603VideoOnTicks;
      break;
    }
    default:
      break;  // PwrOff, HDCPSet, ModeDetecting: nothing more
  }
}

// ---- audio ----

void CBrixVDecoderIT6603::GetInputAudioInfo(PUCHAR info) {
  // Built locally and copied out whole at the end. Failed reads count as 0.
  UCHAR out[3] = {};
  WriteRegister(0x0F, 0x00);
  // Byte 2 is the low nibble of 0x84, the sampling code GetInputAudioRate maps.
  out[2] = static_cast<UCHAR>(Read(0x84) & 0x0F);
  UCHAR status = Read(0x8A);
  out[1] = static_cast<UCHAR>(status & 0x0F);
  out[0] = static_cast<UCHAR>(status & 0xF0);
  // Three more reads 1 ms apart OR their channel bits into byte 1, so a group counts if any of the
  // four reads showed it. Byte 0 keeps the first read's high nibble.
  for (int i = 0; i < 3; ++i) {
    SleepMs(1);
    status = Read(0x8A);
    out[1] |= static_cast<UCHAR>(status & 0x0F);
  }
  // Bit 0 uses the last read of 0x8A and is set only when its bits 6 and 5 and bit 1 of 0x9C are
  // all clear.
  if (!(status & 0x60) && !(Read(0x9C) & 0x02)) out[0] |= 0x01;
  if (info) memcpy(info, out, sizeof(out));
}

ULONG CBrixVDecoderIT6603::GetInputAudioRate() {
  UCHAR info[3] = {};
  GetInputAudioInfo(info);
  // Without the audio-present bit the result is 0 before any code is looked at.
  if (!(info[0] & 0x80)) return 0;
  UCHAR code = info[2];
  // While the recovery forces a code, the audio path runs at that rate.
  if (Read(0x77) & 0x40) code = static_cast<UCHAR>(Read(0x7E) & 0x0F);
  // For example, code 2 gives 48000, while forced codes 10 and 14, like any code but 0, 2 and 3,
  // give 0.
  switch (code) {
    case 0: return 44100;
    case 2: return 48000;
    case 3: return 32000;
    default: return 0;
  }
}

void CBrixVDecoderIT6603::AudioTimerHandler() {
  switch (m_AudioState) {
    // Requests retry every tick: SetupAudio either moves on to WaitForReady or, without audio,
    // leaves the state unchanged.
    case ASTATE_RequestAudio:
      m_pServices->Trace("%s  ASTATE_RequestAudio", "CBrixVDecoderIT6603::AudioTimerHandler");
      SetupAudio();
      break;
    case ASTATE_WaitForReady:
      m_pServices->Trace("%s  ASTATE_WaitForReady", "CBrixVDecoderIT6603::AudioTimerHandler");
      // From kIt6603WaitForReadyTicks (2) the countdown runs 2, 1, 0, so AudioOn comes on the
      // third tick.
      if (m_AudioCountdown == 0) {
        SwitchAudioState(ASTATE_AudioOn);
      } else {
        --m_AudioCountdown;
      }
      break;
    case ASTATE_AudioOn: {
      m_pServices->Trace("%s  ASTATE_AudioOn", "CBrixVDecoderIT6603::AudioTimerHandler");
      UCHAR info[3] = {};
      GetInputAudioInfo(info);
      // Any change in byte 0 restarts the recovery at code 2, mutes, and requests setup again.
      if (info[0] != m_AudioInfo[0]) {
        m_AudioErrorCount = 0;
        m_ForcedRateCode = 2;
        ModifyRegister(0x77, 0xBF, 0x00);
        ModifyRegister(0x78, 0xDF, 0x00);
        m_pServices->Trace("%s  Audio change, clear Audio Error Count.\n", "CBrixVDecoderIT6603::AudioTimerHandler");
        ModifyRegister89(0xE0, 0x1F);
        m_AudioState = ASTATE_RequestAudio;
      }
      // Six ticks in AudioOn, about 1.2 s, clear the error count that drives the forced-rate
      // escalation.
      if (m_AudioCountdown) {
        if (--m_AudioCountdown == 0) {
          m_AudioErrorCount = 0;
          m_pServices->Trace("%s  Audio On, clear Audio Error Count.\n", "CBrixVDecoderIT6603::AudioTimerHandler");
        }
      }
      break;
    }
    default:
      break;
  }
}

void CBrixVDecoderIT6603::SwitchAudioState(ULONG state) {
  // Unlike SwitchVideoState, this acts even when the state does not change.
  m_AudioState = state;
  switch (state) {
    case ASTATE_AudioOff:
      ModifyRegister89(0xE0, 0x1F);
      break;
    case ASTATE_WaitForReady:
      m_AudioCountdown = kIt6603WaitForReadyTicks;
      break;
    case ASTATE_AudioOn:
      if (m_AVMuteFlag) {
        ModifyRegister89(0xE0, 0x1F);
        m_pServices->Trace("%s  AudioOn, but still in mute.\n", "CBrixVDecoderIT6603::SwitchAudioState");
      } else {
        // Unmutes exactly the channel groups that carry samples.
        ModifyRegister89(0xE0, static_cast<UCHAR>((~m_AudioInfo[1] & 0x0F) | 0x10));
      }
      // After this many ticks, AudioTimerHandler clears the error count.
      m_AudioCountdown = kIt6603AudioOnTicks;
      break;
    default:
      break;
  }
}

void CBrixVDecoderIT6603::PulseAudioReset() {
  // Bit 2 of 0x05 goes high for 1 ms, then 0x05 returns to 0x20.
  WriteRegister(0x05, 0x24);
  SleepMs(1);
  WriteRegister(0x05, 0x20);
}

void CBrixVDecoderIT6603::SetupAudio() {
  GetInputAudioInfo(m_AudioInfo);
  // Without audio the recovery returns to its start: code 2, with 0x77 bit 6 and 0x78 bit 5
  // cleared. m_AudioState stays as it was.
  if (!(m_AudioInfo[0] & 0x80)) {
    m_AudioErrorCount = 0;
    m_ForcedRateCode = 2;
    ModifyRegister(0x77, 0xBF, 0x00);
    ModifyRegister(0x78, 0xDF, 0x00);
    m_pServices->Trace("%s  Audio Off, clear Audio Error Count.\n", "CBrixVDecoderIT6603::SetupAudio");
    return;
  }
  ModifyRegister(0x78, 0xF9, 0x01);
  ModifyRegister(0x7E, 0xF2, 0x72);
  // Byte 0 bits 6 and 5 select the two special modes, and plain audio takes the recovery path
  // below.
  if (m_AudioInfo[0] & 0x40) {
    WriteRegister(0x0F, 0x00);
    ModifyRegister(0x88, 0xFF, 0x10);
    ModifyRegister(0x78, 0xF8, 0x00);
    ModifyRegister87(0xDF, 0x20);
    PulseAudioReset();
  } else if (m_AudioInfo[0] & 0x20) {
    ModifyRegister87(0xDF, 0x20);
    PulseAudioReset();
  } else {
    ModifyRegister(0x88, 0xEF, 0x00);
    // Counts plain-audio runs since the last reset, and the 11th run toggles forcing: a forced
    // code is dropped, else the next code is forced. Starting from code 2, the first escalation
    // forces code 0 (44.1 kHz), and the one after drops it.
    ++m_AudioErrorCount;
    UCHAR control = Read(0x77);
    if (m_AudioErrorCount > kIt6603AudioErrorRuns) {
      m_AudioErrorCount = 0;
      if (control & 0x40) {
        control = static_cast<UCHAR>(control & ~0x40);  // stop forcing
      } else {
        m_ForcedRateCode = NextForcedCode(m_ForcedRateCode);
        m_pServices->Trace("%s  ===[Audio FS Error ]===\n", "CBrixVDecoderIT6603::SetupAudio");
        control = static_cast<UCHAR>(control | 0x40);
      }
    }
    // Bit 7 is written set on every run, alongside the chosen bit 6.
    WriteRegister(0x77, static_cast<UCHAR>(control | 0x80));
    ModifyRegister87(0xDF, 0x20);
    PulseAudioReset();
    m_pServices->TraceValue("%s  RxAudioCtrl = 0x%x", "CBrixVDecoderIT6603::SetupAudio", control);
    // While forcing, the code goes into the low nibble of 0x7E over the high nibble of 0x78,
    // written four times.
    if (control & 0x40) {
      for (int i = 0; i < 4; ++i) {
        const UCHAR base = Read(0x78);
        WriteRegister(0x7E, static_cast<UCHAR>((base & 0xF0) | m_ForcedRateCode));
      }
    }
    ModifyRegister(0x18, 0xE7, 0x18);
  }
  // Every path with audio ends here: the audio error bit is cleared, bits 4 and 3 of 0x18 are set,
  // and WaitForReady starts with 2 ticks.
  ClearInterrupt(0x08);
  ModifyRegister(0x18, 0xE7, 0x18);
  m_AudioState = ASTATE_WaitForReady;
  m_AudioCountdown = kIt6603WaitForReadyTicks;
}

// ---- InfoFrames ----

void CBrixVDecoderIT6603::GetAVIInfoFrame() {
  Read(0x20);
  Read(0x21);
  Read(0x22);
  Read(0x3D);
  if (!NewAVIInfoFrameF) {
    m_pServices->Trace("%s  NewAVIInfoFrameF == false", "CBrixVDecoderIT6603::GetAVIInfoFrame");
    return;
  }
  m_pServices->Trace("%s  NewAVIInfoFrameF == true", "CBrixVDecoderIT6603::GetAVIInfoFrame");
  UCHAR version = 0;
  UCHAR payload[13];
  // For AVI, the version comes from 0xAC, the checksum from 0xAD and 13 payload bytes from 0xAE
  // on. m_AviInfoFrame holds 3 header bytes plus those 13.
  if (!ReadInfoFrame(0x82, 13, 0xAC, 0xAD, 0xAE, sizeof(payload), m_AviInfoFrame, &version, payload,
                     "CBrixVDecoderIT6603::GetAVIInfoFrame") ||
      !m_pDev) {
    // On a bad checksum or without a device the device's copy stays untouched, though
    // m_AviInfoFrame is already overwritten.
    return;
  }
  // The stored frames are copied, only the AVI part is replaced, and the whole set is stored back,
  // so the audio part survives.
  ReceivedInfoFrames frames;
  m_pDev->CopyReceivedInfoFrames(&frames);
  frames.AviType = 0x82;
  frames.AviVersion = version;
  frames.AviLength = 13;
  memcpy(frames.AviPayload, payload, sizeof(frames.AviPayload));
  m_pDev->StoreReceivedInfoFrames(frames);
}

void CBrixVDecoderIT6603::GetAudioInfoFrame() {
  if (!NewAUDInfoFrameF) {
    m_pServices->Trace("%s  NewAUDInfoFrameF == false", "CBrixVDecoderIT6603::GetAudioInfoFrame");
    return;
  }
  m_pServices->Trace("%s  NewAUDInfoFrameF == true", "CBrixVDecoderIT6603::GetAudioInfoFrame");
  UCHAR version = 0;
  UCHAR payload[5];
  // For audio, the version comes from 0xDC, the checksum from 0xDD and 5 payload bytes from 0xDE
  // on. The checksum covers those 5, and m_AudioInfoFrame holds 3 + 5 bytes.
  if (!ReadInfoFrame(0x84, 10, 0xDC, 0xDD, 0xDE, sizeof(payload), m_AudioInfoFrame, &version, payload,
                     "CBrixVDecoderIT6603::GetAudioInfoFrame") ||
      !m_pDev) {
    return;
  }
  // Same copy-and-store as for AVI, keeping the AVI part.
  ReceivedInfoFrames frames;
  m_pDev->CopyReceivedInfoFrames(&frames);
  frames.AudioType = 0x84;
  frames.AudioVersion = version;
  frames.AudioLength = 10;
  memcpy(frames.AudioPayload, payload, sizeof(frames.AudioPayload));
  m_pDev->StoreReceivedInfoFrames(frames);
}

// Reads one InfoFrame (version, payload, checksum) through a pool buffer into `cache`
// (type, version, length, payload) and `payload`; TRUE when its checksum holds.
BOOLEAN CBrixVDecoderIT6603::ReadInfoFrame(UCHAR type, UCHAR length, UCHAR versionReg, UCHAR checksumReg,
                                           UCHAR payloadReg, ULONG payloadBytes, PUCHAR cache, PUCHAR version,
                                           PUCHAR payload, const char* caller) {
  // Above DISPATCH_LEVEL it returns FALSE without touching any output.
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) return FALSE;
  PUCHAR read = static_cast<PUCHAR>(ExAllocatePoolZero(NonPagedPool, payloadBytes, KREL_POOL_TAG));
  // When the allocation fails nothing is read and every output keeps its contents.
  if (!read) return FALSE;
  *version = Read(versionReg);
  for (ULONG i = 0; i < payloadBytes; ++i) read[i] = Read(static_cast<UCHAR>(payloadReg + i));
  const UCHAR checksum = Read(checksumReg);
  // `cache` and `payload` are filled before the checksum is tested, so they hold the frame even
  // when FALSE is returned.
  cache[0] = type;
  cache[1] = *version;
  cache[2] = length;
  memcpy(cache + 3, read, payloadBytes);
  memcpy(payload, read, payloadBytes);
  // `cache` must hold 3 + payloadBytes bytes.
  const BOOLEAN valid = Checksum(type, *version, length, read, payloadBytes, checksum) == 0;
  m_pServices->Trace(valid ? "%s  checksum == 0" : "%s  checksum != 0", caller);
  ExFreePoolWithTag(read, KREL_POOL_TAG);
  return valid;
}

// ---- reset and initialisation ----

void CBrixVDecoderIT6603::Terminator_Off() { ModifyRegister(0x07, 0xFF, 0x0C); }

// Clears bits 3 and 2 of 0x07 that Terminator_Off sets; Terminator_Reset holds them set for 500
// ms.
void CBrixVDecoderIT6603::Terminator_On() { ModifyRegister(0x07, 0xF3, 0x00); }

void CBrixVDecoderIT6603::Terminator_Reset() {
  Terminator_Off();
  SleepMs(500);
  Terminator_On();
}

void CBrixVDecoderIT6603::RDROM_Reset() {
  // Bits 5-0 are kept, while bits 7-6 alternate between 10 and 11 sixteen times before the
  // original value returns.
  const UCHAR a = static_cast<UCHAR>(Read(0x9B) & 0x3F);
  for (int i = 0; i < 16; ++i) {
    WriteRegister(0x9B, static_cast<UCHAR>(a | 0x80));
    WriteRegister(0x9B, static_cast<UCHAR>(a | 0xC0));
  }
  WriteRegister(0x9B, a);
}

void CBrixVDecoderIT6603::Check_RDROM() {
  WriteRegister(0x05, 0x20);
  // The ROM is reset only when both lock bits read set and 0x92's low nibble is not 9.
  if ((Read(0x10) & kStatusLocked) == kStatusLocked && (Read(0x92) & 0x0F) != 9) RDROM_Reset();
}

void CBrixVDecoderIT6603::HWReset_HDMIRX() {
  // A hardware reset drops any AVI frame, so VideoOn uses the default input format until a new one
  // arrives.
  NewAVIInfoFrameF = 0;
  WriteRegister(0x06, 0x00);
  WriteRegister(0x05, 0x10);
  SleepMs(1);
  WriteRegister(0x05, 0xA1);
  SleepMs(1);
  // Port B writes 0x1C and port A 0x0C, and both include bits 3 and 2, which Terminator_Off sets.
  WriteRegister(0x07, m_Port ? 0x1C : 0x0C);
  WriteRegister(0x16, 0x0F);
  WriteRegister(0x17, 0x85);
  WriteRegister(0x18, 0x07);
  WriteRegister(0x8C, 0x00);
  // Register defaults come first, then the customised settings, then bits 6-0 of 0x89 are set with
  // bit 7 kept.
  SetDefaultRegisterValue();
  LoadCustomizeDefaultSetting();
  ModifyRegister89(0x80, 0xFF);
  WriteRegister(0x05, 0x20);
  // The revision is read last, giving 0xFF on failure, and only revision 0xA2 gets the two extra
  // writes to 0x11.
  m_Revision = Read(0x04, 0xFF);
  if (m_Revision == 0xA2) {
    m_pServices->Trace("%s  ===IT6603 A2===", "CBrixVDecoderIT6603::HWReset_HDMIRX");
    WriteRegister(0x11, 0x09);
    WriteRegister(0x11, 0x19);
  }
}

LONG CBrixVDecoderIT6603::HardwareInit() {
  m_pServices->Trace("%s +", "CBrixVDecoderIT6603::HardwareInit");
  // Delays add up to at least about 703 ms: 1 + 1 ms in the reset, 200 after it, 1 more, and 500
  // in Terminator_Reset.
  HWReset_HDMIRX();
  SleepMs(200);
  RDROM_Reset();
  WriteRegister(0x05, 0x21);
  SleepMs(1);
  ModifyRegister89(0x80, 0xFF);
  WriteRegister(0x05, 0x20);
  Terminator_Reset();
  // Leaves PwrOff, and when the state already is PwrOff, as after construction, the call changes
  // nothing.
  SwitchVideoState(VSTATE_PwrOff);
  // Keeps the high nibble of 0x73 and clears the low one.
  ModifyRegister(0x73, 0x0F, 0x00);
  m_pServices->Trace("%s -", "CBrixVDecoderIT6603::HardwareInit");
  return 0;
}

void CBrixVDecoderIT6603::SWReset_HDMIRX() {
  // There is no hardware reset here. The ROM is checked, 0x05 is pulsed to 0x21 and back with 0x89
  // bits 6-0 set between, and the terminators switch off.
  Check_RDROM();
  WriteRegister(0x05, 0x21);
  SleepMs(1);
  ModifyRegister89(0x80, 0xFF);
  WriteRegister(0x05, 0x20);
  Terminator_Off();
  // SWReset suspends Interrupt_Handler. After 3 ticks VideoTimerHandler switches the terminators
  // on and drops to PwrOff, which returns to SyncWait once +5 V reads present.
  SwitchVideoState(VSTATE_SWReset);
  // Cleared after the switch, so the SCDT-off limit counts from this reset.
  m_ScdtOffCount = 0;
}
