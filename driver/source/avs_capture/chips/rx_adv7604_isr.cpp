// CRXADV7604: the interrupt service. The chip's interrupt lines are not wired to the
// host, so every tick polls the status registers, clears what it read and turns the
// bits into RX events; the housekeeping polls what has no interrupt (N, audio type,
// channel status, CP locks, packets that stop arriving). Also the event table and the
// CP half of the event masks, and the device duties of the tick.

#include "driver/source/avs_capture/capture_device.h"
#include "driver/source/avs_capture/chips/rx_adv7604.h"
#include "driver/source/avs_capture/os_services.h"
#include "driver/source/avs_capture/stream_receiver.h"

// Mask sets per event id. Ids 23, 24 and 43 to 48 are as given; the others follow the
// status bits the events are raised from: 0 to 7 the received-packet bits of IO 0x60
// (slot 6) with their new-packet bits of IO 0x75 (slot 11); 8 the gamut bits IO 0x65.0
// (slot 7) and IO 0x7A.0 (slot 12); 10 to 14 IO 0x7A bits 3 to 7; 15, 21, 30, 22, 31,
// 32, 33, 34 IO 0x7F bits 0 to 7; 16 to 20 IO 0x66 bits 3 to 7; 25, 26, 27, 29 IO 0x6B
// bits 5, 6, 7, 0; 28 IO 0x70.0. Ids raised from polls or never by this board (9; the
// standard-definition and Macrovision ids 51, 52, 55 to 62) sit in the slots that have
// no register: enabling them only sets their bitmap bit.
const RxEventRow RxEventTable[] = {
    {RX_EVENT_HDMI_AVI_INFOFRAME, 6, 0x01, 0x01, 11, 0x01, 0x01},
    {RX_EVENT_HDMI_AUDIO_INFOFRAME, 6, 0x02, 0x02, 11, 0x02, 0x02},
    {RX_EVENT_HDMI_SPD_INFOFRAME, 6, 0x04, 0x04, 11, 0x04, 0x04},
    {RX_EVENT_HDMI_MPEG_INFOFRAME, 6, 0x08, 0x08, 11, 0x08, 0x08},
    {RX_EVENT_HDMI_VS_PACKET, 6, 0x10, 0x10, 11, 0x10, 0x10},
    {RX_EVENT_HDMI_ACP_PACKET, 6, 0x20, 0x20, 11, 0x20, 0x20},
    {RX_EVENT_HDMI_ISRC1_PACKET, 6, 0x40, 0x40, 11, 0x40, 0x40},
    {RX_EVENT_HDMI_ISRC2_PACKET, 6, 0x80, 0x80, 11, 0x80, 0x80},
    {RX_EVENT_HDMI_GAMUT_PACKET, 7, 0x01, 0x01, 12, 0x01, 0x01},
    {RX_EVENT_HDMI_NO_PACKET, 3, 0, 0, 0xFF, 0, 0},
    {RX_EVENT_HDMI_N_CHNG, 12, 0x08, 0x08, 0xFF, 0, 0},
    {11, 12, 0x10, 0x10, 0xFF, 0, 0},
    {12, 12, 0x20, 0x20, 0xFF, 0, 0},
    {13, 12, 0x40, 0x40, 0xFF, 0, 0},
    {14, 12, 0x80, 0x80, 0xFF, 0, 0},
    {15, 13, 0x01, 0x01, 0xFF, 0, 0},
    {RX_EVENT_HDMI_AUDIO_MODE_CHNG, 7, 0x08, 0x08, 0xFF, 0, 0},
    {RX_EVENT_HDMI_AUDIO_CH_MODE_CHNG, 7, 0x10, 0x10, 0xFF, 0, 0},
    {RX_EVENT_HDMI_AV_MUTE, 7, 0x20, 0x20, 0xFF, 0, 0},
    {RX_EVENT_HDMI_INTERNAL_MUTE, 7, 0x40, 0x40, 0xFF, 0, 0},
    {RX_EVENT_HDMI_CS_DATA_VALID, 7, 0x80, 0x80, 0xFF, 0, 0},
    {21, 13, 0x02, 0x02, 0xFF, 0, 0},
    {RX_EVENT_HDMI_NEW_SAMP_RT, 13, 0x08, 0x08, 0xFF, 0, 0},
    {RX_EVENT_HDMI_TMDS_CLK_CHNG, 8, 0x1E, 0x1E, 0xFF, 0, 0},
    {RX_EVENT_HDMI_CABLE_DETECT, 9, 0x1E, 0x1E, 0xFF, 0, 0},
    {RX_EVENT_HDMI_VIDEO_PLL_LCK, 8, 0x20, 0x20, 0xFF, 0, 0},
    {RX_EVENT_HDMI_DE_REGEN_LCK, 8, 0x40, 0x40, 0xFF, 0, 0},
    {RX_EVENT_HDMI_V_LOCKED, 8, 0x80, 0x80, 0xFF, 0, 0},
    {RX_EVENT_HDMI_ENCRYPTION_CHNG, 9, 0x01, 0x01, 0xFF, 0, 0},
    {RX_EVENT_HDMI_MODE_CHNG, 8, 0x01, 0x01, 0xFF, 0, 0},
    {30, 13, 0x04, 0x04, 0xFF, 0, 0},
    {31, 13, 0x10, 0x10, 0xFF, 0, 0},
    {RX_EVENT_HDMI_AKSV_UPDATE, 13, 0x20, 0x20, 0xFF, 0, 0},
    {33, 13, 0x40, 0x40, 0xFF, 0, 0},
    {RX_EVENT_HDMI_DEEP_COLOR_CHNG, 13, 0x80, 0x80, 0xFF, 0, 0},
    {RX_EVENT_CP_STDI_LCK, 0, 0x10, 0x10, 0xFF, 0, 0},
    {RX_EVENT_CP_STDI_LCK_SYNC_CH1, 5, 0x02, 0x02, 0xFF, 0, 0},
    {RX_EVENT_CP_STDI_LCK_SYNC_CH2, 5, 0x20, 0x20, 0xFF, 0, 0},
    {RX_EVENT_CP_STATUS_A, 0, 0x04, 0x04, 0, 0x08, 0x08},
    {RX_EVENT_CP_STATUS_B, 5, 0x08, 0x08, 5, 0x04, 0x04},
    {RX_EVENT_CP_STATUS_C, 5, 0x80, 0x80, 5, 0x40, 0x40},
    {RX_EVENT_MV_AGC_DET, 17, 0, 0, 0xFF, 0, 0},
    {RX_EVENT_MV_PS_DET, 17, 0, 0, 0xFF, 0, 0},
    {55, 18, 0, 0, 0xFF, 0, 0},
    {56, 18, 0, 0, 0xFF, 0, 0},
    {57, 18, 0, 0, 0xFF, 0, 0},
    {58, 18, 0, 0, 0xFF, 0, 0},
    {59, 18, 0, 0, 0xFF, 0, 0},
    {60, 18, 0, 0, 0xFF, 0, 0},
    {61, 18, 0, 0, 0xFF, 0, 0},
    {62, 18, 0, 0, 0xFF, 0, 0},
    {kRxEventNone, 0xFF, 0, 0, 0xFF, 0, 0},
};

namespace {

// Indexes of ReadHdmiInterruptStatus's flags; the per-port ones take the port 0 to 3
// added.
enum : ULONG {
  kReceived = 0,     // 0 to 8: packet received, by event id
  kLost = 9,         // 9 to 17: packet lost, by event id + 9
  kAudioModeChange = 18,
  kChannelModeChange = 19,
  kAvMuteChange = 20,
  kInternalMuteChange = 21,
  kChannelStatusChange = 22,
  kHdmiModeChange = 23,
  kTmdsChange = 24,     // + port
  kPllChange = 28,      // + port
  kDeRegenChange = 32,
  kVLockChange = 33,
  kEncryptionChange = 34,  // + port
  kCableChange = 38,    // + port
  kNChange = 42,        // 42 to 46: IO 0x7A bits 3 to 7
  kNewSampleRate = 50,  // 47 to 51: IO 0x7F bits 0 to 4
  kAksv = 52,           // + port
  kDeepColorChange = 57,
  kChannelStatusValid = 58,
  kClockPresent = 59,   // + port
  kPllLocked = 63,      // + port
  kCablePresent = 67,   // + port
  kEncrypted = 71,      // + port
};
static_assert(kEncrypted + 4 == kRxHdmiStatusFlags, "the status flags end with the encrypted ports");

constexpr ULONG kHdmiPorts = 4;
// Port i's bit in the per-port status registers: port 0 at bit 4 down to port 3 at 1.
constexpr UCHAR PortMask(ULONG port) { return static_cast<UCHAR>(0x10 >> port); }
constexpr UCHAR Flag(ULONG value) { return value ? 1 : 0; }

// The HDMI packet kinds: where each is seen, its interrupt enable bit (IO 0x63 / 0x64,
// the gamut one IO 0x68 / 0x69), its packet type code and InfoFrame-map identifier
// register, its event and its stamp in the record.
struct PacketKind {
  UCHAR ReceivedRegister;
  UCHAR ReceivedBit;
  UCHAR EnableLine1;
  UCHAR EnableLine0;
  UCHAR EnableBit;
  UCHAR Code;
  UCHAR Identifier;
  ULONG Event;
  ULONG Stamp;
};
const PacketKind kPacketKinds[kRxPacketKinds] = {
    {0x60, 4, 0x63, 0x64, 4, 0x81, 0xEC, RX_EVENT_HDMI_VS_PACKET, kRxStampVendor},
    {0x60, 0, 0x63, 0x64, 0, 0x82, 0xE0, RX_EVENT_HDMI_AVI_INFOFRAME, kRxStampAvi},
    {0x60, 2, 0x63, 0x64, 2, 0x83, 0xE6, RX_EVENT_HDMI_SPD_INFOFRAME, kRxStampSpd},
    {0x60, 1, 0x63, 0x64, 1, 0x84, 0xE3, RX_EVENT_HDMI_AUDIO_INFOFRAME, kRxStampAudio},
    {0x60, 3, 0x63, 0x64, 3, 0x85, 0xE9, RX_EVENT_HDMI_MPEG_INFOFRAME, kRxStampMpeg},
    {0x60, 5, 0x63, 0x64, 5, 0x04, 0xEF, RX_EVENT_HDMI_ACP_PACKET, kRxStampAcp},
    {0x60, 6, 0x63, 0x64, 6, 0x05, 0xF2, RX_EVENT_HDMI_ISRC1_PACKET, kRxStampIsrc1},
    {0x60, 7, 0x63, 0x64, 7, 0x06, 0xF5, RX_EVENT_HDMI_ISRC2_PACKET, kRxStampIsrc2},
    {0x65, 0, 0x68, 0x69, 0, 0x0A, 0xF8, RX_EVENT_HDMI_GAMUT_PACKET, kRxStampGamut},
};
// The order the service reports received packets in.
const UCHAR kPacketServiceOrder[kRxPacketKinds] = {1, 3, 5, 2, 6, 7, 8, 4, 0};

// The kinds whose absence the housekeeping times out, in polling order.
struct PolledPacket {
  UCHAR Kind;
  ULONG TimeoutMs;
};
const PolledPacket kPolledPackets[] = {{6, 400}, {7, 400}, {8, 50}, {5, 600}};

const PacketKind* KindOfCode(UCHAR code) {
  for (const PacketKind& kind : kPacketKinds)
    if (kind.Code == code) return &kind;
  return nullptr;
}

// Deferred HDMI changes: seen while the active port had no stable clock.
enum : UCHAR { kDeferHdmiMode = 0x01, kDeferDeepColor = 0x02, kDeferChannelMode = 0x04 };

// Parser error counts above this run the FPGA workaround.
constexpr ULONG kParserErrorLimit = 3;
constexpr ULONG kFpgaWorkaroundPauseMs = 100;
constexpr ULONG kNCtsTries = 3;

// Stamps mark a watched kind; 0 means not watched, so a stamp taken at 0 ms is moved
// to 1 ms (an all-ones stamp would never time out).
ULONGLONG Stamp(ULONGLONG nowMs) { return nowMs ? nowMs : 1; }

BOOLEAN Enabled(const RxDeviceRecord& record, ULONG event) {
  return event < 128 && (record.EventEnable[event / 32] & (1u << (event % 32))) != 0;
}

BOOLEAN IsPerPortEvent(ULONG event) {
  return event == RX_EVENT_HDMI_TMDS_CLK_CHNG || event == RX_EVENT_HDMI_CABLE_DETECT ||
         event == RX_EVENT_HDMI_VIDEO_PLL_LCK || event == RX_EVENT_HDMI_ENCRYPTION_CHNG ||
         event == RX_EVENT_HDMI_AKSV_UPDATE;
}

}  // namespace

// ---- delivery and the enable bitmap ----

void CRXADV7604::DeliverEvent(ULONG event, USHORT parameter, PVOID data) {
  if (!Enabled(m_DeviceRecord, event)) return;
  // The event side indexes its per-port arrays with the parameter.
  if (IsPerPortEvent(event) && parameter >= kHdmiPorts) {
    m_pServices->TraceValue("%s port %d out of range", "CRXADV7604::DeliverEvent", parameter);
    return;
  }
  if (m_pEventProbe) m_pEventProbe(m_pEventProbeContext, event, parameter, data);
  ADIAPI_TvRxNotification(event, parameter, data);
}

ULONG CRXADV7604::EnableEvents(const ULONG* events, ULONG count) {
  const ULONG found = EnableEventMasks(RxCpMaskSlots, events, count);
  for (ULONG i = 0; events && i < count; ++i) {
    if (events[i] == RX_EVENT_CP_STDI_LCK) {
      WriteBit(Io(), 0x41, 4, 1);
      break;
    }
  }
  return found;
}

NTSTATUS CRXADV7604::ApplyEventList(const ULONG* events, ULONG count) {
  EnableHdmiEvents(events, count);
  EnableEvents(events, count);
  return STATUS_SUCCESS;
}

// ---- the tick's service ----

NTSTATUS CRXADV7604::ServiceInterrupts() {
  RXLIB_HdmiIsr();
  ServiceCpInterrupts();
  RXLIB_MvIsr();
  ScalerStatusIsr();
  FPGAWRIsr();
  return STATUS_SUCCESS;
}

void CRXADV7604::ReadHdmiInterruptStatus(PUCHAR a) {
  const UCHAR io = Io();
  // Latched groups first, each cleared by writing back what was read.
  UCHAR r61 = 0, r66 = 0, r6b = 0, r70 = 0, r75 = 0, r7a = 0, r7f = 0;
  HAL_I2CReadByte(io, 0x61, &r61);
  HAL_I2CReadByte(io, 0x66, &r66);
  HAL_I2CReadByte(io, 0x6B, &r6b);
  HAL_I2CReadByte(io, 0x70, &r70);
  HAL_I2CReadByte(io, 0x75, &r75);
  HAL_I2CReadByte(io, 0x7A, &r7a);
  HAL_I2CReadByte(io, 0x7F, &r7f);
  HAL_I2CWriteByte(io, 0x62, r61);
  HAL_I2CWriteByte(io, 0x67, r66);
  HAL_I2CWriteByte(io, 0x6C, r6b);
  HAL_I2CWriteByte(io, 0x71, r70);
  UCHAR r60 = 0, r65 = 0, r6a = 0, r6f = 0;
  HAL_I2CReadByte(io, 0x60, &r60);
  HAL_I2CReadByte(io, 0x65, &r65);
  HAL_I2CReadByte(io, 0x6A, &r6a);
  HAL_I2CReadByte(io, 0x6F, &r6f);
  HAL_I2CWriteByte(io, 0x76, r75);
  HAL_I2CWriteByte(io, 0x7B, r7a);
  HAL_I2CWriteByte(io, 0x80, r7f);
  UCHAR h00 = 0, h05 = 0;
  HAL_I2CReadByte(Hdmi(), 0x00, &h00);
  HAL_I2CReadByte(Hdmi(), 0x05, &h05);
  const ULONG ap = h00 & 0x03;

  for (ULONG i = 0; i < kHdmiPorts; ++i) {
    a[kTmdsChange + i] = Flag(r6b & PortMask(i));
    a[kCableChange + i] = Flag(r70 & PortMask(i));
    a[kClockPresent + i] = Flag(r6a & PortMask(i));
    a[kCablePresent + i] = Flag(r6f & PortMask(i));
    a[kPllChange + i] = a[kEncryptionChange + i] = a[kAksv + i] = a[kPllLocked + i] = a[kEncrypted + i] = 0;
  }
  for (ULONG b = 0; b < 5; ++b) a[kAudioModeChange + b] = Flag(r66 & (0x08 << b));
  a[kHdmiModeChange] = Flag(r6b & 0x01);
  a[kDeRegenChange] = Flag(r6b & 0x40);
  a[kVLockChange] = Flag(r6b & 0x80);
  // Lock, encryption and key bits concern the active port only.
  a[kPllChange + ap] = Flag(r6b & 0x20);
  a[kPllLocked + ap] = Flag(r6a & 0x20);
  a[kEncryptionChange + ap] = Flag(r70 & 0x01);
  a[kAksv + ap] = Flag(r7f & 0x20);
  a[kEncrypted + ap] = Flag(h05 & 0x40);

  if (m_pDev) m_pDev->m_ProtectedContent = (h05 & 0x40) && m_pDev->m_CurrentInput == 0 ? 1 : 0;

  for (ULONG b = 0; b < 5; ++b) a[kNChange + b] = Flag(r7a & (0x08 << b));
  for (ULONG b = 0; b < 5; ++b) a[47 + b] = Flag(r7f & (1u << b));
  a[56] = Flag(r7f & 0x40);
  a[kDeepColorChange] = Flag(r7f & 0x80);

  // A change to DVI resets the HDMI packet processing.
  if (a[kHdmiModeChange] && !(r6a & 0x01)) WriteBit(Hdmi(), 0x5A, 1, 1);

  ULONG audioType = kRxAudioUnknown;
  DecodeAudioType(&audioType);
  if (audioType == kRxAudioHbr) {
    // HBR audio carries no channel status.
    a[kChannelStatusValid] = 0;
  } else {
    a[kChannelStatusValid] = Flag(r65 & 0x80);
    if (!(r65 & 0x80)) a[kAudioModeChange] = a[kChannelModeChange] = a[kNewSampleRate] = 0;
  }

  const UCHAR received = static_cast<UCHAR>(r60 & (r75 | r61));
  const UCHAR lost = static_cast<UCHAR>(r61 & ~r60);
  for (ULONG b = 0; b < 8; ++b) {
    a[kReceived + b] = Flag(received & (1u << b));
    a[kLost + b] = Flag(lost & (1u << b));
  }
  a[kReceived + 8] = Flag((r65 & 0x01) && ((r7a | r66) & 0x01));
  a[kLost + 8] = Flag((r66 & 0x01) && !(r65 & 0x01));

  if (a[kPllChange + ap]) HAL_I2CWriteByte(Hdmi(), 0x9D, a[kPllLocked + ap] ? 0 : 1);
}

NTSTATUS CRXADV7604::RXLIB_HdmiIsr() {
  static const char kName[] = "CRXADV7604::RXLIB_HdmiIsr";
  UCHAR a[kRxHdmiStatusFlags] = {};
  ReadHdmiInterruptStatus(a);
  const ULONG ap = SelectedPort() & 0x03;
  m_pServices->TraceValue("%s ActvPort %d", kName, ap);
  RxDeviceRecord& record = m_DeviceRecord;
  // The change flags come before the flags of what is present.
  BOOLEAN handled = FALSE;
  for (ULONG i = 0; i < kChannelStatusValid; ++i) handled = handled || a[i] != 0;
  UCHAR value = 0;

  for (ULONG i = 0; i < kHdmiPorts; ++i) {
    if (!a[kTmdsChange + i]) continue;
    m_pServices->TraceValue("%s RX_EVENT_HDMI_TMDS_CLK_CHNG index %d", kName, i);
    DeliverEvent(RX_EVENT_HDMI_TMDS_CLK_CHNG, static_cast<USHORT>(i), &a[kClockPresent + i]);
  }
  for (ULONG i = 0; i < kHdmiPorts; ++i) {
    if (!a[kCableChange + i]) continue;
    m_pServices->TraceValue("%s RX_EVENT_HDMI_CABLE_DETECT index %d", kName, i);
    DeliverEvent(RX_EVENT_HDMI_CABLE_DETECT, static_cast<USHORT>(i), &a[kCablePresent + i]);
  }
  for (ULONG i = 0; i < kHdmiPorts; ++i) {
    if (!a[kAksv + i]) continue;
    m_pServices->TraceValue("%s RX_EVENT_HDMI_AKSV_UPDATE index %d", kName, i);
    DeliverEvent(RX_EVENT_HDMI_AKSV_UPDATE, static_cast<USHORT>(i), nullptr);
  }
  if (a[kInternalMuteChange]) {
    value = ReadBit(Io(), 0x65, 6);
    m_pServices->TraceValue("%s RX_EVENT_HDMI_INTERNAL_MUTE %d", kName, value);
    DeliverEvent(RX_EVENT_HDMI_INTERNAL_MUTE, 0, &value);
  }
  for (ULONG i = 0; i < kHdmiPorts; ++i) {
    if (!a[kPllChange + i]) continue;
    if (!a[kPllLocked + i] || a[kClockPresent + i]) {
      m_pServices->TraceValue("%s RX_EVENT_HDMI_VIDEO_PLL_LCK index %d", kName, i);
      DeliverEvent(RX_EVENT_HDMI_VIDEO_PLL_LCK, static_cast<USHORT>(i), &a[kPllLocked + i]);
    }
    if (i == ap && a[kClockPresent + i] && a[kPllLocked + i]) {
      value = ReadBit(Io(), 0x65, 5);
      DeliverEvent(RX_EVENT_HDMI_AV_MUTE, 0, &value);
    }
  }
  // The active port lost its link: the polled packets are no longer being watched.
  if ((a[kPllChange + ap] && !a[kPllLocked + ap]) || (a[kTmdsChange + ap] && !a[kClockPresent + ap]))
    StartPacketTimer(kRxPacketKindPolled);
  if (a[kDeRegenChange]) {
    value = ReadBit(Io(), 0x6A, 6);
    DeliverEvent(RX_EVENT_HDMI_DE_REGEN_LCK, 0, &value);
  }
  if (a[kVLockChange]) {
    value = ReadBit(Io(), 0x6A, 7);
    DeliverEvent(RX_EVENT_HDMI_V_LOCKED, 0, &value);
  }
  for (ULONG i = 0; i < kHdmiPorts; ++i) {
    const UCHAR bit = static_cast<UCHAR>(1u << i);
    if (a[kClockPresent + i] && a[kPllLocked + i]) {
      if (a[kEncryptionChange + i]) {
        if (a[kEncrypted + i]) record.EncryptedPorts |= bit;
        DeliverEvent(RX_EVENT_HDMI_ENCRYPTION_CHNG, static_cast<USHORT>(i), &a[kEncrypted + i]);
      }
    } else if (record.EncryptedPorts & bit) {
      record.EncryptedPorts = static_cast<UCHAR>(record.EncryptedPorts & ~bit);
      value = 0;
      DeliverEvent(RX_EVENT_HDMI_ENCRYPTION_CHNG, static_cast<USHORT>(i), &value);
    }
  }

  if (!(a[kClockPresent + ap] && a[kPllLocked + ap])) {
    // Kept for the first tick that finds the port stable.
    if (a[kHdmiModeChange]) record.DeferredHdmiChanges |= kDeferHdmiMode;
    if (a[kDeepColorChange]) record.DeferredHdmiChanges |= kDeferDeepColor;
    if (a[kChannelModeChange]) record.DeferredHdmiChanges |= kDeferChannelMode;
    return handled ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
  }

  const UCHAR deferred = record.DeferredHdmiChanges;
  record.DeferredHdmiChanges = 0;
  if (deferred & kDeferHdmiMode) a[kHdmiModeChange] = 1;
  if (deferred & kDeferDeepColor) a[kDeepColorChange] = 1;
  if (deferred & kDeferChannelMode) a[kChannelModeChange] = 1;
  handled = handled || deferred != 0;

  for (UCHAR kind : kPacketServiceOrder) {
    const PacketKind& packet = kPacketKinds[kind];
    if (a[kReceived + packet.Event]) {
      UCHAR bytes[kRxPacketBytesMax] = {};
      const NTSTATUS read = ReadInfoPacket(kind, bytes, nullptr);
      DeliverEvent(packet.Event, static_cast<USHORT>(read), bytes);
      StartPacketTimer(kind);
    }
    if (a[kLost + packet.Event]) {
      UCHAR lostKind = kind;
      DeliverEvent(RX_EVENT_HDMI_NO_PACKET, 0, &lostKind);
    }
  }
  if (a[kHdmiModeChange]) {
    value = ReadBit(Hdmi(), 0x05, 7);
    DeliverEvent(RX_EVENT_HDMI_MODE_CHNG, 0, &value);
  }
  if (a[kDeepColorChange]) {
    const ULONG code = ReadRegisterField(Hdmi(), 0x0B, 0x60, 0x60, 5, 1);
    value = static_cast<UCHAR>(code == 3 ? 16 : 8 + 2 * code);
    DeliverEvent(RX_EVENT_HDMI_DEEP_COLOR_CHNG, 0, &value);
  }
  if (a[kNChange]) {
    ULONG n = 0;
    ULONG cts = 0;
    ULONG tries = 0;
    while (tries < kNCtsTries && !NT_SUCCESS(GetAudioNCts(&n, &cts))) ++tries;
    if (tries == kNCtsTries) n = 0;
    record.NValue = n;
    DeliverEvent(RX_EVENT_HDMI_N_CHNG, 0, &n);
  }
  if (a[kAvMuteChange]) {
    value = ReadBit(Io(), 0x65, 5);
    DeliverEvent(RX_EVENT_HDMI_AV_MUTE, 0, &value);
  }
  if (a[kChannelStatusChange]) {
    UCHAR bytes[5] = {};
    if (NT_SUCCESS(ReadChannelStatus(bytes))) {
      memcpy(record.ChannelStatus, bytes, sizeof(bytes));
      DeliverEvent(RX_EVENT_HDMI_CS_DATA_VALID, a[kChannelStatusValid], record.ChannelStatus);
    }
  }
  if (a[kAudioModeChange]) {
    ULONG type = kRxAudioUnknown;
    GetAudioType(&type);
    record.AudioMode = type;
    const USHORT sampled = ReadBit(Hdmi(), 0x19, 2) ? 0 : 1;
    DeliverEvent(RX_EVENT_HDMI_AUDIO_MODE_CHNG, sampled, &record.AudioMode);
  }
  if (a[kChannelModeChange]) {
    UCHAR multichannel = 0;
    GetAudioMultichannel(&multichannel);
    DeliverEvent(RX_EVENT_HDMI_AUDIO_CH_MODE_CHNG, 0, &multichannel);
  }
  if (a[kNewSampleRate]) DeliverEvent(RX_EVENT_HDMI_NEW_SAMP_RT, 0, nullptr);
  // IO 0x7A bits 5 to 7 and IO 0x7F bit 0: no enable list holds their ids.
  static const ULONG kPlainEvents[][2] = {{44, 12}, {45, 13}, {46, 14}, {47, 15}};
  for (const auto& plain : kPlainEvents)
    if (a[plain[0]]) DeliverEvent(plain[1], 1, nullptr);
  return handled ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// ---- CP side ----

namespace {
// Sync channel 1 or 2: SSPD lock (CP 0xB5.7 / 0x4F.7) and STDI lock (CP 0xB1.7 / 0x49.7).
UCHAR SspdLocked(CRXADV7604& rx, ULONG channel) { return rx.ReadBit(rx.Cp(), channel == 1 ? 0xB5 : 0x4F, 7); }
UCHAR StdiLocked(CRXADV7604& rx, ULONG channel) { return rx.ReadBit(rx.Cp(), channel == 1 ? 0xB1 : 0x49, 7); }
UCHAR ChannelLocked(CRXADV7604& rx, ULONG channel) {
  const UCHAR sspd = SspdLocked(rx, channel);
  return sspd && StdiLocked(rx, channel) ? 1 : 0;
}
// The channel the CP takes its sync from.
ULONG SelectedChannel(CRXADV7604& rx) { return rx.ReadBit(rx.Io(), 0x12, 7) ? 1 : 2; }
}  // namespace

NTSTATUS CRXADV7604::ServiceCpInterrupts() {
  UCHAR statusA = 0;
  UCHAR statusB = 0;
  HAL_I2CReadByte(Io(), 0x43, &statusA);
  HAL_I2CReadByte(Io(), 0x5C, &statusB);
  HAL_I2CWriteByte(Io(), 0x44, static_cast<UCHAR>(statusA & 0x1C));
  HAL_I2CWriteByte(Io(), 0x5D, static_cast<UCHAR>(statusB & 0xEE));
  UCHAR value = 0;
  if (statusA & 0x0C) {
    value = ReadBit(Io(), 0x42, 2);
    DeliverEvent(RX_EVENT_CP_STATUS_A, 0, &value);
  }
  if (statusA & 0x10) {
    value = ChannelLocked(*this, SelectedChannel(*this));
    DeliverEvent(RX_EVENT_CP_STDI_LCK, 0, &value);
  }
  if (statusB & 0x0C) {
    value = ReadBit(Io(), 0x5B, 2) ? 0 : 1;
    DeliverEvent(RX_EVENT_CP_STATUS_B, 0, &value);
  }
  if (statusB & 0x02) {
    value = ChannelLocked(*this, 1);
    DeliverEvent(RX_EVENT_CP_STDI_LCK_SYNC_CH1, 0, &value);
  }
  if (statusB & 0xC0) {
    value = ReadBit(Io(), 0x5B, 6) ? 0 : 1;
    DeliverEvent(RX_EVENT_CP_STATUS_C, 0, &value);
  }
  if (statusB & 0x20) {
    value = ChannelLocked(*this, 2);
    DeliverEvent(RX_EVENT_CP_STDI_LCK_SYNC_CH2, 0, &value);
  }
  return (statusA & 0x1C) || (statusB & 0xEE) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

void CRXADV7604::PollCpLockStatus() {
  struct LockPoll {
    ULONG Event;
    ULONG Channel;  // 0: the selected one
  };
  static const LockPoll kPolls[] = {
      {RX_EVENT_CP_STDI_LCK, 0}, {RX_EVENT_CP_STDI_LCK_SYNC_CH1, 1}, {RX_EVENT_CP_STDI_LCK_SYNC_CH2, 2}};
  for (ULONG i = 0; i < sizeof(kPolls) / sizeof(kPolls[0]); ++i) {
    if (!Enabled(m_DeviceRecord, kPolls[i].Event)) continue;
    const ULONG channel = kPolls[i].Channel ? kPolls[i].Channel : SelectedChannel(*this);
    // The SSPD lock decides; the STDI lock only shapes what is reported.
    const UCHAR sspd = SspdLocked(*this, channel);
    if (sspd == m_DeviceRecord.LastCpLocks[i]) continue;
    m_DeviceRecord.LastCpLocks[i] = sspd;
    UCHAR locked = sspd && StdiLocked(*this, channel) ? 1 : 0;
    DeliverEvent(kPolls[i].Event, 0, &locked);
  }
}

// ---- device duties ----

void CRXADV7604::RXLIB_MvIsr() {
  const UCHAR detected = ReadBit(Cp(), 0xFF, 7);
  if (m_pDev) m_pDev->m_MacrovisionDetected = detected;
  m_pServices->TraceValue("%s  DetectMV = %d", "CRXADV7604::RXLIB_MvIsr", detected);
}

void CRXADV7604::ScalerStatusIsr() {
  if (!m_pDev || !m_pDev->m_ResolutionRecheck) return;
  GetInputResolution(nullptr);
  m_pDev->m_ResolutionRecheck = 0;
}

void CRXADV7604::FPGAWRIsr() {
  if (!m_pDev || !m_pDev->m_pStreamReceiver) return;
  CStreamReceiver* receiver = m_pDev->m_pStreamReceiver;
  // In this order, stopping at the first count above the limit; the format's
  // application clears them, so one burst of errors runs the workaround once.
  const BOOLEAN over = receiver->GetUnexpectedStartCount() > kParserErrorLimit ||
                       receiver->GetTrailerIdMismatchCount() > kParserErrorLimit ||
                       receiver->GetLostChunkCount() > kParserErrorLimit;
  if (!over) return;
  m_pServices->Trace("%s  Execute FPGA workaround", "CRXADV7604::FPGAWRIsr");
  m_pDev->CheckFpgaRecovery();
  SleepMs(kFpgaWorkaroundPauseMs);
  m_pDev->ApplyCaptureFormat();
}

// ---- housekeeping polls and packet time-outs ----

void CRXADV7604::PollRxStatus() {
  RxDeviceRecord& record = m_DeviceRecord;
  if (Enabled(record, RX_EVENT_HDMI_N_CHNG)) {
    UCHAR cts = 0;
    HAL_I2CReadByte(Hdmi(), 0x5B, &cts);
    ULONG n = ReadRegisterField(Hdmi(), 0x5D, 0x0F, 0xFF, 0, 3);
    if (n != record.NValue) {
      record.NValue = n;
      DeliverEvent(RX_EVENT_HDMI_N_CHNG, 0, &n);
    }
  }
  if (Enabled(record, RX_EVENT_HDMI_AUDIO_MODE_CHNG)) {
    ULONG type = kRxAudioUnknown;
    GetAudioType(&type);
    if (type != record.AudioMode) {
      record.AudioMode = type;
      const USHORT sampled = ReadBit(Hdmi(), 0x19, 2) ? 0 : 1;
      DeliverEvent(RX_EVENT_HDMI_AUDIO_MODE_CHNG, sampled, &record.AudioMode);
    }
  } else {
    record.AudioMode = kRxAudioUnknown;
  }
  if (Enabled(record, RX_EVENT_HDMI_CS_DATA_VALID)) {
    UCHAR bytes[5] = {};
    if (NT_SUCCESS(ReadChannelStatus(bytes)) && memcmp(bytes, record.ChannelStatus, sizeof(bytes)) != 0) {
      memcpy(record.ChannelStatus, bytes, sizeof(bytes));
      DeliverEvent(RX_EVENT_HDMI_CS_DATA_VALID, 1, record.ChannelStatus);
    }
  }

  const UCHAR line = GetInterruptLine();
  UCHAR r60 = 0, r65 = 0;
  HAL_I2CReadByte(Io(), 0x60, &r60);
  HAL_I2CReadByte(Io(), 0x65, &r65);
  for (const PolledPacket& polled : kPolledPackets) {
    const PacketKind& kind = kPacketKinds[polled.Kind];
    const UCHAR raw = kind.ReceivedRegister == 0x60 ? r60 : r65;
    CheckPacketTimeout(kind.Event, &record.PacketStamps[kind.Stamp], Flag(raw & (1u << kind.ReceivedBit)),
                       polled.TimeoutMs, kind.Code, polled.Kind, line);
  }
}

void CRXADV7604::CheckPacketTimeout(ULONG event, ULONGLONG* stamp, UCHAR present, ULONG timeoutMs, UCHAR code,
                                    ULONG kind, UCHAR line) {
  if (!stamp || !Enabled(m_DeviceRecord, event)) return;
  if (present) {
    // Still arriving: keep watching it by poll, or hand it back to the interrupt.
    const UCHAR watched = *stamp != 0;
    if (watched) *stamp = Stamp(NowMs());
    SetPacketInterrupt(line, code, watched ? 0 : 1);
    RearmPacketDetection(code);
  } else if (*stamp && ElapsedMs(*stamp) > timeoutMs) {
    SetPacketInterrupt(line, code, 1);
    RearmPacketDetection(code);
    UCHAR stopped = static_cast<UCHAR>(kind);
    DeliverEvent(RX_EVENT_HDMI_NO_PACKET, 0, &stopped);
    *stamp = 0;
  }
}

void CRXADV7604::StartPacketTimer(ULONG kind) {
  if (kind < kRxPacketKinds) {
    const PacketKind& packet = kPacketKinds[kind];
    m_DeviceRecord.PacketStamps[packet.Stamp] = Stamp(NowMs());
    SetPacketInterrupt(GetInterruptLine(), packet.Code, 0);
  } else if (kind == kRxPacketKindPolled) {
    const UCHAR line = GetInterruptLine();
    for (const PolledPacket& polled : kPolledPackets) {
      const PacketKind& packet = kPacketKinds[polled.Kind];
      StopPacketTimer(&m_DeviceRecord.PacketStamps[packet.Stamp], packet.Code, polled.Kind, packet.Event, line);
    }
  }
}

void CRXADV7604::StopPacketTimer(ULONGLONG* stamp, UCHAR code, ULONG kind, ULONG event, UCHAR line) {
  if (!stamp) return;
  if (*stamp) {
    UCHAR stopped = static_cast<UCHAR>(kind);
    DeliverEvent(RX_EVENT_HDMI_NO_PACKET, 0, &stopped);
    *stamp = 0;
  }
  if (Enabled(m_DeviceRecord, event)) {
    SetPacketInterrupt(line, code, 1);
    RearmPacketDetection(code);
  }
}

void CRXADV7604::SetPacketInterrupt(UCHAR line, UCHAR code, UCHAR enable) {
  const PacketKind* kind = KindOfCode(code);
  if (!kind) return;
  WriteBit(Io(), line ? kind->EnableLine1 : kind->EnableLine0, kind->EnableBit, enable ? 1 : 0);
}

void CRXADV7604::RearmPacketDetection(UCHAR code) {
  const PacketKind* kind = KindOfCode(code);
  if (kind) HAL_I2CWriteByte(InfoFrame(), kind->Identifier, code);
}
