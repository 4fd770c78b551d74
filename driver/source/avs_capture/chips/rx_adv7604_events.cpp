// CRXADV7604: the event side. RX events from the interrupt service are recorded in the
// input state with a change bit each; RxStateChanged turns the bits, in a fixed order,
// into lock checks, resolution searches, mute and hot-plug decisions and TV events;
// the housekeeping runs what is due by time (mute hold, hot-plug re-assert, the
// delayed resolution search). All on the tick thread under the service mutex.

#include "driver/source/avs_capture/capture_device.h"
#include "driver/source/avs_capture/chips/rx_adv7604.h"
#include "driver/source/avs_capture/os_services.h"

namespace {

// Change-mask bits.
enum : ULONG {
  // Each change bit is set by Tv_RxNotification, or by SetOperatingMode, and is consumed once by
  // RxStateChanged, which snapshots and clears the whole mask; the bits must stay distinct because
  // they are OR-ed together and tested one by one.
  kChAviInfoFrame = 0x00000001,
  kChAudioInfoFrame = 0x00000002,
  kChSpdPacket = 0x00000004,
  kChAcpPacket = 0x00000008,
  kChIsrc1Packet = 0x00000010,
  kChIsrc2Packet = 0x00000020,
  kChGamutPacket = 0x00000040,
  kChStoppedPackets = 0x00000080,
  kChNValue = 0x00000100,
  kChAudioMode = 0x00000200,
  kChAudioChannels = 0x00000400,
  kChAvMute = 0x00000800,
  kChInternalMute = 0x00001000,
  kChCsValid = 0x00002000,
  kChSampleRate = 0x00004000,
  kChEncryption = 0x00008000,
  kChDeepColor = 0x00040000,
  kChVideoPll = 0x00080000,
  kChDeRegen = 0x00100000,
  kChVLock = 0x00200000,
  kChStdiCh1 = 0x00400000,
  kChTmds = 0x00800000,
  kCh5V = 0x01000000,
  kChStdiCh2 = 0x02000000,
  kChMacrovision = 0x08000000,
  kChSdpVideo = 0x10000000,
  kChSdpBurst = 0x20000000,
  kChVsPacket = 0x40000000,
};

// Stopped-packets bits.
enum : USHORT {
  // Stopped-packets bits: RX_EVENT_HDMI_NO_PACKET sets them through kStoppedByKind,
  // SetOperatingMode sets them all, and the arrival of a packet clears its own bit in
  // Tv_RxNotification.
  kStopAvi = 0x01,
  kStopAudio = 0x02,
  kStopAcp = 0x04,
  kStopSpd = 0x08,
  kStopIsrc1 = 0x10,
  kStopIsrc2 = 0x20,
  kStopGamut = 0x40,
  kStopVendor = 0x200,
};

// Bounds the per-port arrays and the per-port change masks; port A is bit 0, so port D is bit 3
// (0x08).
constexpr UCHAR kPorts = 4;
constexpr ULONG kInterfaceHdmi = kTvHdmiIf;
constexpr ULONG kAudioInterfaceHdmiAuto = 7;
// Mute states that SetMuteState records: ProcessMuteState moves from full to AV or none, and from
// AV to none.
constexpr UCHAR kMuteNone = 0;
constexpr UCHAR kMuteAv = 1;
constexpr UCHAR kMuteFull = 2;

// A packet event: its change bit, the stopped bit it clears and its bytes.
struct PacketEvent {
  // Tv_RxNotification matches Event against the incoming event and copies Bytes bytes of its data
  // into the image chosen by Change.
  ULONG Event;
  ULONG Change;
  USHORT Stopped;
  UCHAR Bytes;
};
// Searched before any other event, so a packet event never reaches the per-port or the
// single-value handling.
const PacketEvent kPacketEvents[] = {
    {RX_EVENT_HDMI_AVI_INFOFRAME, kChAviInfoFrame, kStopAvi, 16},
    {RX_EVENT_HDMI_AUDIO_INFOFRAME, kChAudioInfoFrame, kStopAudio, 13},
    {RX_EVENT_HDMI_SPD_INFOFRAME, kChSpdPacket, kStopSpd, 31},
    {RX_EVENT_HDMI_ACP_PACKET, kChAcpPacket, kStopAcp, 31},
    {RX_EVENT_HDMI_ISRC1_PACKET, kChIsrc1Packet, kStopIsrc1, 31},
    {RX_EVENT_HDMI_ISRC2_PACKET, kChIsrc2Packet, kStopIsrc2, 31},
    {RX_EVENT_HDMI_GAMUT_PACKET, kChGamutPacket, kStopGamut, 31},
    {RX_EVENT_HDMI_VS_PACKET, kChVsPacket, kStopVendor, 31},
};

// The image a packet's change bit keeps.
PUCHAR PacketImage(CRXADV7604& rx, ULONG change) {
  // Maps a change bit to the member that keeps that packet's last bytes; Tv_RxNotification writes
  // through it and RxStateChanged reads it back.
  switch (change) {
    case kChAviInfoFrame: return rx.m_AviInfoFrame;
    case kChAudioInfoFrame: return rx.m_AudioInfoFrame;
    case kChSpdPacket: return rx.m_SpdPacket;
    case kChAcpPacket: return rx.m_AcpPacket;
    case kChIsrc1Packet: return rx.m_Isrc1Packet;
    case kChIsrc2Packet: return rx.m_Isrc2Packet;
    case kChGamutPacket: return rx.m_GamutPacket;
    // Any other bit, kChVsPacket included, lands on the vendor packet image.
    default: return rx.m_VendorPacket;
  }
}

// The stopped bit of each packet kind of RX_EVENT_HDMI_NO_PACKET (kind 4, the MPEG
// source InfoFrame, is not watched: 0).
const USHORT kStoppedByKind[9] = {kStopVendor, kStopAvi, kStopSpd, kStopAudio, 0,
                                  kStopAcp,    kStopIsrc1, kStopIsrc2, kStopGamut};

// The packet change bits RxStateChanged turns into TV events, in its order.
struct PacketReport {
  // Change selects the packet, TvEvent is what App_TvNotificationEvent receives, and Bytes is how
  // much Tv_RxPrintPacketData prints.
  ULONG Change;
  ULONG TvEvent;
  const char* Trace;
  const char* Printed;  // the packet's name in its print
  ULONG Bytes;
};
// The vendor-specific packet has no row here: RxStateChanged only traces kChVsPacket.
const PacketReport kPacketReports[] = {
    {kChAviInfoFrame, CRXADV7604::kTvEventAviInfoFrame, "%s NEW_AV_IF change", "AVI Info Frame", 16},
    {kChAudioInfoFrame, CRXADV7604::kTvEventAudioInfoFrame, "%s NEW_AUDIO_IF change", "Audio Info Frame", 13},
    {kChSpdPacket, CRXADV7604::kTvEventSpdInfoFrame, "%s NEW_SPD_PACKET change", "SPD", 31},
    {kChAcpPacket, CRXADV7604::kTvEventAcpPacket, "%s NEW_ACP_PACKET change", "ACP", 31},
    {kChIsrc1Packet, CRXADV7604::kTvEventIsrc1Packet, "%s NEW_ISRC1_PACKET change", "ISRC1", 31},
    {kChIsrc2Packet, CRXADV7604::kTvEventIsrc2Packet, "%s NEW_ISRC2_PACKET change", "ISRC2", 31},
    {kChGamutPacket, CRXADV7604::kTvEventGamutPacket, "%s NEW_GMD_PACKET change", "GMD", 31},
};

// The stopped-packets walk: {stopped bit, TV event}, in its order.
struct StoppedReport {
  USHORT Stopped;
  ULONG TvEvent;
};
// Walked by ReportStoppedPackets in this order; the vendor bit is handled after the walk, by a
// trace only.
const StoppedReport kStoppedReports[] = {
    {kStopAvi, CRXADV7604::kTvEventAviInfoFrame},   {kStopAudio, CRXADV7604::kTvEventAudioInfoFrame},
    {kStopSpd, CRXADV7604::kTvEventSpdInfoFrame},   {kStopAcp, CRXADV7604::kTvEventAcpPacket},
    {kStopIsrc1, CRXADV7604::kTvEventIsrc1Packet},  {kStopIsrc2, CRXADV7604::kTvEventIsrc2Packet},
    {kStopGamut, CRXADV7604::kTvEventGamutPacket},
};

// The audio InfoFrame record at rest: type 4, version 1, length 10.
const UCHAR kAudioInfoFrameReset[13] = {4, 1, 10};

// Drive strength codes by pixel clock.
constexpr ULONG kDrive2x = 0;
// Indexes kStrengths in ConfigureDriveStrength, so the three codes must stay 0, 1 and 2.
constexpr ULONG kDrive3x = 1;
constexpr ULONG kDrive4x = 2;

// Null data reads as 0, so events without data record a zero value.
UCHAR FirstByte(PVOID data) { return data ? *static_cast<const UCHAR*>(data) : 0; }
// memcpy reads the four bytes whatever the alignment of data; null data gives 0.
ULONG Word(PVOID data) {
  ULONG value = 0;
  if (data) memcpy(&value, data, sizeof(value));
  return value;
}

}  // namespace

// ---- recording ----

NTSTATUS CRXADV7604::Tv_RxNotification(ULONG event, USHORT parameter, PVOID data) {
  const char* const name = "CRXADV7604::Tv_RxNotification";
  // Every branch below uses this first byte as the event's value unless it reads the data itself.
  const UCHAR value = FirstByte(data);
  for (const PacketEvent& packet : kPacketEvents) {
    if (packet.Event != event) continue;
    // Without data only the change and stopped bits move, and the image keeps its earlier bytes.
    if (data) memcpy(PacketImage(*this, packet.Change), data, packet.Bytes);
    // A packet that arrives is no longer stopped: for example, an AVI InfoFrame clears bit 0x01
    // after SetOperatingMode set 0xFFFF.
    m_StoppedPackets = static_cast<USHORT>(m_StoppedPackets & ~packet.Stopped);
    m_ChangeMask |= packet.Change;
    return STATUS_SUCCESS;
  }

  // The per-port events name their port: only ports A to D are recorded.
  UCHAR* portBytes = nullptr;
  UCHAR* portChanges = nullptr;
  ULONG portChange = 0;
  // The four per-port events share one path that differs only in the byte array, the port-change
  // mask and the change bit.
  switch (event) {
    case RX_EVENT_HDMI_TMDS_CLK_CHNG:
      portBytes = m_PortTmdsDetected, portChanges = &m_PortTmdsChanges, portChange = kChTmds;
      break;
    case RX_EVENT_HDMI_CABLE_DETECT:
      portBytes = m_Port5VDetected, portChanges = &m_Port5VChanges, portChange = kCh5V;
      break;
    case RX_EVENT_HDMI_VIDEO_PLL_LCK:
      portBytes = m_PortPllLocked, portChanges = &m_PortPllChanges, portChange = kChVideoPll;
      break;
    case RX_EVENT_HDMI_ENCRYPTION_CHNG:
      portBytes = m_PortEncrypted, portChanges = &m_PortEncryptionChanges, portChange = kChEncryption;
      break;
    default:
      break;
  }
  if (portBytes) {
    m_pServices->TraceValue("%s RX_EVENT port event %d", name, event);
    // Ports beyond D (parameter 4 or more) are traced and dropped, so the arrays are never indexed
    // past their four entries.
    if (parameter >= kPorts) {
      m_pServices->TraceValue("%s port %d out of range", name, parameter);
      return STATUS_SUCCESS;
    }
    portBytes[parameter] = value;
    *portChanges = static_cast<UCHAR>(*portChanges | (1u << parameter));
    m_ChangeMask |= portChange;
    // The any-port flag is recomputed over all four ports, so it drops to 0 only when no port is
    // encrypted.
    if (event == RX_EVENT_HDMI_ENCRYPTION_CHNG) {
      m_AnyPortEncrypted = 0;
      for (UCHAR p = 0; p < kPorts; ++p) m_AnyPortEncrypted |= m_PortEncrypted[p] ? 1 : 0;
    }
    return STATUS_SUCCESS;
  }

  switch (event) {
    case RX_EVENT_CP_STDI_LCK:
      m_pServices->TraceValue("%s RX_EVENT_CP_STDI_LCK Event: %d\r\n", name, value);
      m_StdiCh1Locked = value;
      m_ChangeMask |= kChStdiCh1;
      break;
    case RX_EVENT_CP_STDI_LCK_SYNC_CH2:
      m_pServices->TraceValue("%s RX_EVENT_CP_STDI_LCK_SYNC_CH2 Event: %d\r\n", name, value);
      m_StdiCh2Locked = value;
      m_ChangeMask |= kChStdiCh2;
      break;
    case RX_EVENT_SDP_VIDEO_DET:
      m_pServices->TraceValue("%s RX_EVENT_SDP_VIDEO_DET Event: %d\r\n", name, value);
      m_ChangeMask |= kChSdpVideo;
      break;
    case RX_EVENT_SDP_BURST_LCK:
      m_pServices->TraceValue("%s RX_EVENT_SDP_BURST_LCK Event: %d\r\n", name, value);
      m_ChangeMask |= kChSdpBurst;
      break;
    case RX_EVENT_HDMI_DE_REGEN_LCK:
      m_pServices->TraceValue("%s RX_EVENT_HDMI_DE_REGEN_LCK Event: %d\r\n", name, value);
      m_DeRegenLocked = value;
      m_ChangeMask |= kChDeRegen;
      break;
    case RX_EVENT_HDMI_V_LOCKED:
      m_pServices->TraceValue("%s RX_EVENT_HDMI_V_LOCKED Event: %d\r\n", name, value);
      m_VerticalLocked = value;
      m_ChangeMask |= kChVLock;
      break;
    case RX_EVENT_HDMI_AV_MUTE:
      m_pServices->TraceValue("%s RX_EVENT_HDMI_AV_MUTE Event: %d\r\n", name, value);
      m_AvMute = value;
      m_ChangeMask |= kChAvMute;
      break;
    case RX_EVENT_HDMI_INTERNAL_MUTE:
      m_pServices->TraceValue("%s RX_EVENT_HDMI_INTERNAL_MUTE Event: %d\r\n", name, value);
      m_InternalMute = value;
      m_ChangeMask |= kChInternalMute;
      break;
    case RX_EVENT_HDMI_NO_PACKET:
      m_pServices->TraceValue("%s RX_EVENT_HDMI_NO_PACKET Event: %d\r\n", name, value);
      // Kinds 0 to 8 map through kStoppedByKind, where kind 4 maps to 0 and sets nothing; larger
      // kinds set no bit, yet the change bit is still raised.
      if (value < sizeof(kStoppedByKind) / sizeof(kStoppedByKind[0]))
        m_StoppedPackets = static_cast<USHORT>(m_StoppedPackets | kStoppedByKind[value]);
      m_ChangeMask |= kChStoppedPackets;
      break;
    case RX_EVENT_HDMI_N_CHNG:
      // The N value is the whole 32-bit word of the data, not its first byte.
      m_NValue = Word(data);
      m_pServices->TraceValue("%s RX_EVENT_HDMI_N_CHNG Event: %d\r\n", name, m_NValue);
      m_ChangeMask |= kChNValue;
      break;
    case RX_EVENT_HDMI_AUDIO_MODE_CHNG:
      m_AudioType = Word(data);
      // parameter 0 marks DST double rate; RxStateChanged later sends the opposite of this flag as
      // the event value.
      m_DstDoubleRate = parameter == 0 ? 1 : 0;
      m_pServices->TraceValue("%s RX_EVENT_HDMI_AUDIO_MODE_CHNG Event: %d\r\n", name, m_AudioType);
      m_ChangeMask |= kChAudioMode;
      break;
    case RX_EVENT_HDMI_AUDIO_CH_MODE_CHNG:
      // Recorded so that the channel-mode bit has a source.
      m_pServices->TraceValue("%s RX_EVENT_HDMI_AUDIO_CH_MODE_CHNG Event: %d\r\n", name, value);
      m_AudioMultichannel = value;
      m_ChangeMask |= kChAudioChannels;
      break;
    case RX_EVENT_HDMI_CS_DATA_VALID:
      m_pServices->TraceValue("%s RX_EVENT_HDMI_CS_DATA_VALID Event: %d\r\n", name, parameter);
      // Validity comes from parameter, not data; when it is not valid, the stored bytes are left
      // as they were and only the flag drops.
      m_ChannelStatusValid = parameter != 0 ? 1 : 0;
      if (m_ChannelStatusValid && data) memcpy(m_ChannelStatusBytes, data, sizeof(m_ChannelStatusBytes));
      m_ChangeMask |= kChCsValid;
      break;
    case RX_EVENT_HDMI_NEW_SAMP_RT: {
      USHORT code = kRxAudioRateUnknown;
      // The rate is read from the part rather than the event data; a failed read leaves the code
      // at kRxAudioRateUnknown and marks it not valid.
      m_SampleRateValid = NT_SUCCESS(HAL_MwRxGetAudioSampFreq(&code)) ? 1 : 0;
      m_AudioSampleRate = code;
      m_pServices->TraceValue("%s RX_EVENT_HDMI_NEW_SAMP_RT Event: %d\r\n", name, code);
      m_ChangeMask |= kChSampleRate;
      break;
    }
    case RX_EVENT_HDMI_DEEP_COLOR_CHNG:
      m_pServices->TraceValue("%s RX_EVENT_HDMI_DEEP_COLOR_CHNG Event: %d\r\n", name, value);
      m_DeepColorBits = value;
      m_ChangeMask |= kChDeepColor;
      break;
    // The HDMI mode is stored without any change bit, so it causes no work in the walk.
    case RX_EVENT_HDMI_MODE_CHNG:
      m_pServices->TraceValue("%s RX_EVENT_HDMI_MODE_CHNG Event: %d\r\n", name, value);
      m_HdmiMode = value;
      break;
    case RX_EVENT_MV_AGC_DET:
    case RX_EVENT_MV_PS_DET:
    case RX_EVENT_MV_CS_DET:
      // The three Macrovision events share one change bit, which the walk only traces.
      m_pServices->TraceValue("%s RX_EVENT_MV Event: %d\r\n", name, value);
      m_ChangeMask |= kChMacrovision;
      break;
    default:
      break;
  }
  return STATUS_SUCCESS;
}

// ---- the change walk ----

void CRXADV7604::RxStateChanged() {
  const char* const name = "CRXADV7604::RxStateChanged";
  const ULONG mode = m_OperatingMode;
  const BOOLEAN hdmi = mode == kRxOpModeHdmi;
  const BOOLEAN watched = mode >= kRxOpModeHdmi && mode <= kRxOpModeGraphics;
  // A selected port outside A to D becomes kRxPortNone, which makes every per-port check below
  // skip the lock procedure.
  const UCHAR selected = m_SelectedHdmiPort < kPorts ? static_cast<UCHAR>(m_SelectedHdmiPort) : static_cast<UCHAR>(kRxPortNone);
  // A bit set while this walk runs (by its own lock procedure) waits for the next one.
  const ULONG changes = m_ChangeMask;
  // Cleared before the handlers run, so the bits they set through their own calls are kept for the
  // next walk.
  m_ChangeMask = 0;

  // The handlers run in this fixed order, so a lock check from the sync channel comes before the
  // packet and audio reports of the same walk.
  if (changes & kChStdiCh1) {
    m_pServices->Trace("%s NEW_STDI_CH1_LOCK change", name);
    if (watched) SyncLockProcedure();
  }
  if (changes & kChStdiCh2) {
    m_pServices->Trace("%s NEW_STDI_CH2_LOCK change", name);
    App_TvNotificationEvent(kTvEventRxCh2SyncLock, m_StdiCh2Locked, nullptr);
  }
  if (changes & kChSdpVideo) m_pServices->Trace("%s NEW_VIDEO_DETECTED change", name);
  if (changes & kChSdpBurst) m_pServices->Trace("%s NEW_BURST_LOCKED change", name);
  if (changes & kChTmds) {
    m_pServices->Trace("%s NEW_TMDS_CHANGE change", name);
    // Every changed port is reported, but only a change on the selected port in HDMI mode re-runs
    // the lock procedure.
    const UCHAR changed = m_PortTmdsChanges;
    for (UCHAR p = 0; p < kPorts; ++p)
      if (changed & (1u << p)) App_TvNotificationEvent(kTvEventTmdsDetected, m_PortTmdsDetected[p], &p);
    if (selected != kRxPortNone && (changed & (1u << selected)) && hdmi) SyncLockProcedure();
    m_PortTmdsChanges = 0;
  }
  if (changes & kChVideoPll) {
    m_pServices->Trace("%s NEW_VPLL_LOCK change", name);
    m_pServices->TraceValue("%s Selected Port is: %d\n\r", name, m_SelectedHdmiPort);
    const UCHAR changed = m_PortPllChanges;
    for (UCHAR p = 0; p < kPorts; ++p) {
      if (!(changed & (1u << p))) continue;
      // The toggle is set on a locked report when it was clear, and is cleared on any other
      // report: two locked reports in a row on a port give 1 and then 0.
      m_PortPllToggle[p] = m_PortPllLocked[p] && !m_PortPllToggle[p] ? 1 : 0;
    }
    // The selected port's own bytes, and only for a port that exists.
    if (hdmi && selected != kRxPortNone && (changed & (1u << selected)) && m_PortPllLocked[selected] &&
        !m_PortPllToggle[selected])
      SyncLockProcedure();
    m_PortPllChanges = 0;
  }
  if (changes & kChDeRegen) {
    m_pServices->Trace("%s NEW_DE_REGEN change", name);
    // A change in DE regeneration or vertical lock re-runs the full lock check, because
    // RxVideoDetected needs both of them for HDMI.
    if (hdmi) SyncLockProcedure();
  }
  if (changes & kChVLock) {
    m_pServices->Trace("%s NEW_V_LOCK change", name);
    if (hdmi) SyncLockProcedure();
  }
  if (changes & kChAvMute) {
    m_pServices->Trace("%s NEW_AV_MUTE change", name);
    if (hdmi) {
      // Only a mute the source asks for mutes; its release waits for the housekeeping.
      if (m_MuteState == kMuteNone && m_AvMute) SetMuteState(kMuteAv);
      // The TV event is sent for both raising and release, while the mute state is only raised
      // here.
      App_TvNotificationEvent(kTvEventRxAvMute, m_AvMute, nullptr);
    }
  }
  if (changes & kChInternalMute) {
    m_pServices->Trace("%s NEW_INTERNAL_MUTE change", name);
    if (hdmi) App_TvNotificationEvent(kTvEventRxInternalMute, m_InternalMute, nullptr);
  }
  // Each packet change sends its image to App_TvNotificationEvent and prints it; for AVI only,
  // when the output range code is 3, the IO 0x02 bits then follow the AVI range.
  for (const PacketReport& report : kPacketReports) {
    if (!(changes & report.Change)) continue;
    m_pServices->Trace(report.Trace, name);
    App_TvNotificationEvent(report.TvEvent, 0, PacketImage(*this, report.Change));
    Tv_RxPrintPacketData(report.Printed, PacketImage(*this, report.Change), report.Bytes);
    if (report.Change == kChAviInfoFrame && m_OutputRangeCode == 3) FollowAviRange();
  }
  if (changes & kChVsPacket) m_pServices->Trace("%s not support NEW_VS_PACKET fail!", name);
  if (changes & kChStoppedPackets) {
    m_pServices->Trace("%s NEW_STOPPED_PACKETS change", name);
    // A stopped-packets change outside HDMI mode is traced and otherwise dropped.
    if (hdmi) ReportStoppedPackets();
  }
  if (changes & kChNValue) {
    m_pServices->Trace("%s NEW_N_VALUE change", name);
    if (hdmi) {
      // The N value, audio mode and channel changes each set m_AudioChanged, so
      // ProcessHdmiAudioChanged re-reads the channel status, rate and type later in the same
      // housekeeping pass.
      m_AudioChanged = 1;
      App_TvNotificationEvent(kTvEventRxNewNValue, m_NValue, nullptr);
    }
  }
  if (changes & kChAudioMode) {
    m_pServices->Trace("%s NEW_AUDIO_MODE change", name);
    if (hdmi) {
      m_AudioChanged = 1;
      SetAudioInterfaceForType(m_AudioType);
      ULONG type = m_AudioType;
      // Sends 0 when double rate is flagged and 1 otherwise, with the type passed by address.
      App_TvNotificationEvent(kTvEventRxAudModeChanged, m_DstDoubleRate ? 0 : 1, &type);
    }
  }
  if (changes & kChAudioChannels) {
    m_pServices->Trace("%s NEW_AUDIO_CHANNELS change", name);
    if (hdmi) {
      m_AudioChanged = 1;
      App_TvNotificationEvent(kTvEventRxAudChModeChanged, m_AudioMultichannel ? 1 : 0, nullptr);
    }
  }
  if (changes & kChCsValid) {
    m_pServices->Trace("%s NEW_CS_VALID change", name);
    if (hdmi) ReportChannelStatus();
  }
  if (changes & kCh5V) {
    m_pServices->Trace("%s NEW_5V_DETECTED change", name);
    const UCHAR changed = m_Port5VChanges;
    for (UCHAR p = 0; p < kPorts; ++p) {
      if (!(changed & (1u << p))) continue;
      // The cable-detect event returns 1000 for a plugged cable and 0 for an unplugged one; that
      // value becomes the re-assert delay.
      const USHORT delay = App_TvNotificationEvent(kTvEventHdmiCableDetect, m_Port5VDetected[p], &p);
      if (m_Port5VDetected[p]) {
        // A plugged cable: termination off now, back on after the delay.
        App_TvNotificationEvent(kTvEventHpdChangeReq, 0, &p);
        // Records the delay and a time stamp only; ProcessHpdDeAssertDelay asserts again once 1000
        // ms have passed, and an unplugged port starts no timer.
        AssertHpdAndTerm(static_cast<UCHAR>(1u << p), FALSE, delay);
      }
    }
    m_Port5VChanges = 0;
  }
  if (changes & kChEncryption) {
    m_pServices->Trace("%s NEW_ENC_STATE change", name);
    const UCHAR changed = m_PortEncryptionChanges;
    for (UCHAR p = 0; p < kPorts; ++p)
      if (changed & (1u << p)) App_TvNotificationEvent(kTvEventEncChanged, m_PortEncrypted[p], &p);
    m_PortEncryptionChanges = 0;
  }
  if (changes & kChSampleRate) {
    m_pServices->Trace("%s NEW_SAMP_FREQ change", name);
    if (hdmi) App_TvNotificationEvent(kTvEventAudSampRateChanged, m_AudioSampleRate, nullptr);
  }
  if (changes & kChDeepColor) {
    m_pServices->Trace("%s NEW_COLOR_DEPTH change", name);
    m_pServices->TraceValue("%s Deep Color Changed to %d bits\n\r", name, m_DeepColorBits);
    if (hdmi) App_TvNotificationEvent(kTvEventDeepColorChanged, m_DeepColorBits, nullptr);
  }
  if (changes & kChMacrovision) m_pServices->Trace("%s NEW_MACROVISION_DET change", name);
}

void CRXADV7604::SyncLockProcedure() {
  // Cleared first so that ProcessMuteState cannot release a full mute until RunResolutionSearch
  // succeeds again.
  m_VideoDetected = 0;
  const BOOLEAN locked = RxVideoDetected(FALSE);
  // The sync-lock event returns 100 ms for CVBS or S-Video and 250 ms for any other interface, so
  // a locked input is searched after that delay.
  const USHORT delay = App_TvNotificationEvent(kTvEventRxSyncLock, locked ? 1 : 0, nullptr);
  if (locked) {
    DelayConfigureRx(delay);
  } else {
    SetMuteState(kMuteFull);
    // Restamping pushes back a delayed search that is already pending, because
    // ProcessResSearchDelay measures from this stamp.
    m_ResSearchStamp = NowMs();
  }
}

void CRXADV7604::ReportStoppedPackets() {
  // Sends one event per stopped packet that is listed in kStoppedReports; packets that arrive
  // again are cleared from m_StoppedPackets by Tv_RxNotification.
  for (const StoppedReport& report : kStoppedReports)
    if (m_StoppedPackets & report.Stopped) App_TvNotificationEvent(report.TvEvent, 0, nullptr);
  if (m_StoppedPackets & kStopVendor) m_pServices->Trace("%s not support VS PACKET fail!", "CRXADV7604::RxStateChanged");
}

void CRXADV7604::ReportChannelStatus() {
  const char* const name = "CRXADV7604::RxStateChanged";
  // When valid, the decoded status goes out with the byte count as its value; otherwise the event
  // carries 0 and null data, which App_TvNotificationEvent stores as not valid.
  if (m_ChannelStatusValid) {
    Tv_RxPrintPacketData("Channel Status", m_ChannelStatusBytes, sizeof(m_ChannelStatusBytes));
    RxChannelStatus decoded = {};
    DecodeChannelStatus(m_ChannelStatusBytes, &decoded);
    App_TvNotificationEvent(kTvEventAudioChStatus, sizeof(m_ChannelStatusBytes), &decoded);
  } else {
    m_pServices->Trace("%s Channel Status Not valid.\n\r", name);
    App_TvNotificationEvent(kTvEventAudioChStatus, 0, nullptr);
  }
}

void CRXADV7604::FollowAviRange() {
  ULONG space = 0;
  ULONG range = kRxRange0To255;
  // A failed query falls back to kRxRange0To255 rather than leaving the value undefined.
  if (!NT_SUCCESS(GetInputColorSpace(&space, &range))) range = kRxRange0To255;
  // Bit 2 of IO 0x02 is set only when the reported range code is zero, and bit 0 is always
  // cleared.
  WriteBit(Io(), 0x02, 2, range ? 0 : 1);
  WriteBit(Io(), 0x02, 0, 0);
}

void CRXADV7604::SetAudioInterfaceForType(ULONG audioType) {
  // Only the HDMI-automatic audio interface (id 7) follows the stream type; any other interface
  // keeps its output mode.
  if (m_AudioInterfaceId != kAudioInterfaceHdmiAuto) return;
  // DSD and DST audio leave the I2S path; everything else stays on it.
  const ULONG type = audioType == kRxAudioDsd || audioType == kRxAudioDst ? 4 : 0;
  // The output mode is written only when the type changes, so repeated reports of the same audio
  // type write no register.
  if (type == m_AudioInterfaceType) return;
  m_AudioInterfaceType = type;
  SetAudioOutputMode(type);
}

// ---- TV events ----

USHORT CRXADV7604::App_TvNotificationEvent(ULONG id, ULONG value, PVOID data) {
  const char* const name = "CRXADV7604::App_TvNotificationEvent";
  // The HDMI-only handling keys on the interface recorded by kTvEventRxNewIfReq, not on the
  // operating mode.
  const BOOLEAN hdmi = m_InterfaceType == kInterfaceHdmi;
  // The per-port events: a port outside A to D is ignored.
  const UCHAR port = FirstByte(data);
  // A port byte of 4 or more, or no data at all, makes the port handlers below do nothing.
  const BOOLEAN portValid = data && port < kPorts;
  switch (id) {
    case kTvEventRxNewIfReq: {
      const ULONG type = Word(data);
      static const char* const kNames[] = {"%s Analog-Graphic", "%s Analog-Component", "%s D-Terminal", "%s HDMI",
                                           "%s CVBS",           "%s SVideo",            "%s SCART"};
      if (type < sizeof(kNames) / sizeof(kNames[0])) m_pServices->Trace(kNames[type], name);
      m_pServices->Trace("%s  Input", name);
      // Returns 1700 only when switching into HDMI from another interface; a repeated HDMI
      // request, or any other interface, returns 0.
      const USHORT result = type == kInterfaceHdmi && m_PreviousInterfaceType != kInterfaceHdmi ? 1700 : 0;
      m_InterfaceType = type;
      m_PreviousInterfaceType = type;
      return result;
    }
    case kTvEventRxSyncLock:
      m_pServices->TraceValue("%s TV_EVENT_RX_SYNC_LOCK Event: %d\r\n", name, value);
      if (hdmi) {
        // In HDMI mode it clears bit 4 of HDMI 0x41 and refreshes m_TvStatus before returning the
        // delay; the published lock value is the same on both paths.
        WriteBit(Hdmi(), 0x41, 4, 0);
        m_SyncLockReport = value ? 1 : 0;
        ADIAPI_TvGetStatus(&m_TvStatus);
      } else {
        m_SyncLockReport = value ? 1 : 0;
      }
      // The return value is the delay that SyncLockProcedure hands to DelayConfigureRx.
      return m_InterfaceType == kTvCvbsIf || m_InterfaceType == kTvSvideoIf ? 100 : 250;
    case kTvEventResFound: {
      const UCHAR index = FirstByte(data);
      m_pServices->TraceValue("%s Table index : %d\r\n", name, index);
      // The found row is copied only when the status kind is 9 and the search succeeded with an
      // index below kRxTimingRows.
      if (m_TvStatus.InterfaceKind == 9) {
        if (value && data && index < kRxTimingRows) m_FoundTimingRow = RxVideoTimingTable[index];
      } else {
        m_pServices->Trace("%s not support 3D format", name);
      }
      return 0;
    }
    case kTvEventTmdsDetected:
      m_pServices->Trace(value ? "%s TMDS  Detected\r\n" : "%s TMDS Not Detected\r\n", name);
      // A TMDS change on the selected HDMI port resets the application's audio InfoFrame to type
      // 4, version 1, length 10, with zeros after it.
      if (hdmi && portValid && port == m_SelectedHdmiPort)
        memcpy(m_AppAudioInfoFrame, kAudioInfoFrameReset, sizeof(m_AppAudioInfoFrame));
      return 0;
    case kTvEventAudioInfoFrame:
      m_pServices->Trace("%s TV_EVENT_AUDIO_INFO_FRAME", name);
      if (hdmi) {
        // The record is reset first, so a null data pointer leaves the resting image rather than
        // the previous frame.
        memcpy(m_AppAudioInfoFrame, kAudioInfoFrameReset, sizeof(m_AppAudioInfoFrame));
        if (data) memcpy(m_AppAudioInfoFrame, data, sizeof(m_AppAudioInfoFrame));
      }
      return 0;
    case kTvEventRxNewNValue:
      m_AppNValue = value;
      return 0;
    case kTvEventRxAudModeChanged: {
      const ULONG type = Word(data);
      m_AppAudioMode = type;
      static const char* const kTypes[] = {"AUDIO_SAMPLE_PACKET", "DSD AUDIO", "DST AUDIO", "HBR AUDIO",
                                           "ANALOG_STEREO"};
      m_pServices->TraceValue("%s Audio Data Detected: %s Format\r\n", name,
                              type < sizeof(kTypes) / sizeof(kTypes[0]) ? kTypes[type] : "UNDEFINED");
      if (type == kRxAudioDst) m_pServices->TraceValue("%s DST is %s\r\n", name, value ? "DDR" : "SDR");
      return 0;
    }
    case kTvEventRxAudChModeChanged:
      m_AppChannelMode = value;
      m_pServices->TraceValue("%s Channel Mode is %s\r\n", name,
                              value ? "MW_RX_MULTI_CHANNELS" : "MW_RX_TWO_CHANNELS");
      return 0;
    case kTvEvent3dVidDetect:
      m_pServices->Trace("%s not support 3D format", name);
      return 0;
    case kTvEventAudioChStatus:
      if (hdmi) {
        // A null pointer marks the status not valid and keeps the old bytes.
        m_AppChannelStatusValid = data ? 1 : 0;
        if (data) memcpy(m_AppChannelStatus, data, sizeof(m_AppChannelStatus));
      }
      return 0;
    case kTvEventHdmiCableDetect:
      m_pServices->TraceValue("%s , Value %d\r\n", name, value);
      // The 1000 ms delay for a plugged cable is used by RxStateChanged for the re-assert.
      return value ? 1000 : 0;
    case kTvEventHpdChangeReq:
      m_pServices->Trace(value ? "%s Hpd On\r\n" : "%s Hpd Off\r\n", name);
      if (!portValid) return 0;
      // Value 0 drops termination on any valid port, while value 1 enables it only on the selected
      // port; other values do nothing.
      if (value == 0) SetTmdsTermination(port, 0);
      else if (value == 1 && port == m_SelectedHdmiPort) SetTmdsTermination(port, 1);
      return 0;
    case kTvEventMuteChange:
      m_pServices->TraceValue("%s TV_EVENT_MUTE_CHANGE Event: %d\r\n", name, value);
      return 0;
    case kTvEventMacrovision:
      if (data) memcpy(m_AppMacrovision, data, sizeof(m_AppMacrovision));
      // Traces the first stored byte, which is the previous one when data is null.
      m_pServices->TraceValue("%s         ACP: %d\r\n", name, m_AppMacrovision[0]);
      return 0;
    default:
      // The packet, mute, encryption, rate and colour events are traced only.
      m_pServices->TraceValue("%s TV_EVENT %d\r\n", name, id);
      return 0;
  }
}

// ---- operating mode and lock ----

BOOLEAN CRXADV7604::SetOperatingMode(ULONG mode) {
  // A selection changes the mode on its own thread: never in the middle of a tick.
  KeWaitForSingleObject(&m_ServiceMutex, Executive, KernelMode, FALSE, nullptr);
  // Bit 7 of IO 0x01 is cleared before the mode registers are applied.
  WriteBit(Io(), 0x01, 7, 0);
  const NTSTATUS applied = ApplyOpModeRegisters(mode);
  // The mode is recorded even if applying it failed; the caller learns of the failure only from
  // the return value.
  m_OperatingMode = mode;
  m_ConfigurationChanged = 1;
  // Every packet starts out as stopped until it arrives, which clears its bit in
  // Tv_RxNotification.
  m_StoppedPackets = 0xFFFF;
  if (mode == kRxOpModeHdmi) {
    m_pServices->Trace("%s  RX_OPMODE_HDMI", "CRXADV7604::SetOperatingMode");
    RxHdmiStatus status;
    ADIAPI_RxHdmiGetStatus(&status);
    // The per-port bytes are loaded from the part's status, so the walk compares later events
    // against the present state rather than against stale values.
    memcpy(m_PortTmdsDetected, status.TmdsDetected, kPorts);
    memcpy(m_Port5VDetected, status.Detected5V, kPorts);
    memcpy(m_PortPllLocked, status.VideoPllLocked, kPorts);
    memcpy(m_PortEncrypted, status.Encrypted, kPorts);
    m_AnyPortEncrypted = 0;
    for (UCHAR p = 0; p < kPorts; ++p) m_AnyPortEncrypted |= status.Encrypted[p] ? 1 : 0;
    m_DeRegenLocked = status.DeRegenLocked;
    m_VerticalLocked = status.VerticalLocked;
    m_StdiCh1Locked = status.StdiCh1Valid;
    m_AudioMultichannel = status.AudioMultichannel;
    static const UCHAR kDepthBits[4] = {8, 10, 12, 16};
    // Depth codes 0 to 3 give 8, 10, 12 or 16 bits, and any other code is recorded as 8.
    m_DeepColorBits = status.ColorDepth < 4 ? kDepthBits[status.ColorDepth] : 8;
    m_AvMute = status.AvMute;
    m_InternalMute = status.InternalMute;
    m_HdmiMode = status.HdmiMode;
    m_AudioType = status.AudioType;
    m_ReportedPortIndex = status.PortIndex;
    // Keeps only a pending cable-detect change, and forces both sync-channel checks and the
    // stopped-packets report on the next walk.
    m_ChangeMask = (m_ChangeMask & kCh5V) | kChStdiCh2 | kChStdiCh1 | kChStoppedPackets;
  } else if (mode == kRxOpModeComponent || mode == kRxOpModeGraphics) {
    // Analog modes force the same lock checks without the packet report; any other mode leaves the
    // mask as it was.
    m_ChangeMask = (m_ChangeMask & kCh5V) | kChStdiCh2 | kChStdiCh1;
  }
  KeReleaseMutex(&m_ServiceMutex, FALSE);
  return NT_SUCCESS(applied);
}

BOOLEAN CRXADV7604::HdmiGroup3Valid() {
  static const char* const kPortNames[] = {"%s PORT_A", "%s PORT_B", "%s PORT_C", "%s PORT_D"};
  const char* const name = "CRXADV7604::HdmiGroup3Valid";
  const ULONG port = m_SelectedHdmiPort;
  if (port < kPorts) m_pServices->Trace(kPortNames[port], name);
  else if (port == kRxPortNone) m_pServices->Trace("%s PORT_NONE", name);
  else if (port == kRxPortAll) m_pServices->Trace("%s PORT_ALL", name);
  // TMDS and PLL lock must both be present on a selected port A to D; PORT_NONE or PORT_ALL is
  // never valid.
  return port < kPorts && m_PortTmdsDetected[port] && m_PortPllLocked[port];
}

BOOLEAN CRXADV7604::RxVideoDetected(BOOLEAN queryOnly) {
  const char* const name = "CRXADV7604::RxVideoDetected";
  BOOLEAN locked;
  switch (m_OperatingMode) {
    case kRxOpModeHdmi: {
      const BOOLEAN valid = HdmiGroup3Valid();
      // A query only traces and returns, without touching the device's signal flag, its detected
      // input or its FPGA check.
      if (queryOnly) {
        m_pServices->TraceValue("%s VidDet = %d", name, valid);
        return valid;
      }
      m_pServices->TraceValue("%s VidDet %d", name, valid);
      m_pServices->TraceValue("%s DeRegenLock %d", name, m_DeRegenLocked);
      m_pServices->TraceValue("%s VLocked %d", name, m_VerticalLocked);
      // A full HDMI lock also needs DE regeneration and vertical lock, as recorded from the events
      // or from SetOperatingMode.
      locked = valid && m_DeRegenLocked && m_VerticalLocked;
      m_pServices->TraceValue("%s HDMI _is_signal_lock = %d", name, locked);
      break;
    }
    case kRxOpModeComponent:
    case kRxOpModeGraphics:
      // Analog lock is the sync channel 1 lock alone.
      locked = m_StdiCh1Locked != 0;
      m_pServices->TraceValue("%s COMP _is_signal_lock = %d", name, locked);
      break;
    default:
      m_pServices->TraceValue("%s VidDet = %d", name, 0);
      return FALSE;
  }
  CCaptureDevice* device = m_pDev;
  if (device) {
    // Publishes the lock to the device; losing it zeroes the detected input's size, refresh and
    // scan before the FPGA recovery check.
    InterlockedExchange(&device->m_SignalPresent, locked ? 1 : 0);
    if (!locked) {
      DetectedInputInfo& in = device->m_DetectedInputInfo;
      in.Interlaced = 0;
      in.Refresh = 0;
      in.Width = 0;
      in.Height = 0;
      // The recovery check also runs on a lock, but only on a non-SuperSpeed link with U2 enabled
      // and no interlaced SD input.
      device->CheckFpgaRecovery();
    } else if (!device->m_SuperSpeed && device->m_ENABLE_U2 && !device->IsInterlacedSd()) {
      device->CheckFpgaRecovery();
    }
  }
  m_pServices->TraceValue("%s VidDet = %d", name, locked);
  return locked;
}

// ---- hot plug and mute ----

void CRXADV7604::AssertHpdAndTerm(UCHAR portMask, BOOLEAN assert, ULONG delayMs) {
  const char* const name = "CRXADV7604::AssertHpdAndTerm";
  for (UCHAR p = 0; p < kPorts; ++p) {
    if (!(portMask & (1u << p))) continue;
    if (assert) {
      m_pServices->TraceValue("%s Req to Assert HPD & enable terminations on port %d\r\n", name, p);
      // Asserting cancels any pending re-assert for that port.
      m_HpdDelayMs[p] = 0;
    } else if (delayMs) {
      // A de-assert with a delay of 0 does nothing; otherwise ProcessHpdDeAssertDelay asserts
      // again after delayMs from this stamp.
      m_pServices->TraceValue("%s Req to de-asserting HPD & disable terminations on port %d\r\n", name, p);
      m_HpdDelayMs[p] = delayMs;
      m_HpdStamp[p] = NowMs();
    }
  }
}

void CRXADV7604::SetMuteState(UCHAR state) {
  // A full mute restamps even when it is already full, which restarts the hold that
  // ProcessMuteState waits for.
  if (state == kMuteFull) m_MuteStamp = NowMs();
  // An unchanged state sends no mute event, so repeated calls from the housekeeping do not flood
  // the application.
  if (state == m_MuteState) return;
  m_MuteState = state;
  App_TvNotificationEvent(kTvEventMuteChange, state, nullptr);
}

// ---- the resolution search ----

NTSTATUS CRXADV7604::RunResolutionSearch() {
  UCHAR index = 0;
  const NTSTATUS result = ADIAPI_TvRunMasterVideoConfig(&index);
  // Only STATUS_SUCCESS itself counts as detected; other success codes leave m_VideoDetected at 0
  // and keep the full mute.
  m_VideoDetected = result == STATUS_SUCCESS ? 1 : 0;
  App_TvNotificationEvent(kTvEventResFound, m_VideoDetected, &index);
  return result;
}

NTSTATUS CRXADV7604::DelayConfigureRx(ULONG delayMs) {
  if (delayMs) {
    // A nonzero delay only arms ProcessResSearchDelay; STATUS_UNSUCCESSFUL here means the search
    // was deferred, not that it failed.
    m_ResSearchDelayMs = delayMs;
    m_ResSearchStamp = NowMs();
    return STATUS_UNSUCCESSFUL;
  }
  m_ResSearchDelayMs = 0;
  return RunResolutionSearch();
}

BOOLEAN CRXADV7604::ConfigureRx(UCHAR index) {
  const char* const name = "CRXADV7604::ConfigureRx";
  const ULONG mode = m_OperatingMode;
  // Modes outside HDMI to graphics are reported as configured without writing anything.
  if (mode < kRxOpModeHdmi || mode > kRxOpModeGraphics) {
    m_pServices->Trace("%s The Rx has been configured for SDP automatic mode\r\n", name);
    return TRUE;
  }
  // The index is checked against the table before the HAL is given it.
  if (index < kRxTimingRows && NT_SUCCESS(HAL_MwRxSetInpVidCfg(index, mode))) {
    m_pServices->Trace("%s The Rx has been reconfigured for the detected Resolution\r\n", name);
    return TRUE;
  }
  m_pServices->Trace("%s No Rx configuration available the detected Resolution\r\n", name);
  return FALSE;
}

BOOLEAN CRXADV7604::ConfigureAAFilters(UCHAR index) {
  const char* const name = "CRXADV7604::ConfigureAAFilters";
  const ULONG mode = m_OperatingMode;
  // Only these modes have AA filters; HDMI and mode 8 return TRUE without touching the filters.
  const BOOLEAN analog = mode == kRxOpModeComponent || mode == kRxOpModeGraphics || (mode >= 5 && mode <= 7) ||
                         mode == 9 || mode == 10;
  if (!analog) return TRUE;
  RxFormatRecord record = {};
  UCHAR bandwidth = 0;
  // Both the format record and the filter lookup must succeed; the filter lookup is keyed by the
  // row's pixel clock and the record's third value.
  if (index < kRxTimingRows && NT_SUCCESS(LookupFormatConfig(index, mode, &record)) &&
      NT_SUCCESS(LookupAAFilterConfig(RxVideoTimingTable[index].PixelClock, record.Value[2], mode, &bandwidth))) {
    SetAaFilterBandwidth(bandwidth);
    SetAaFilterEnable(1);
    static const char* const kBandwidths[] = {"10",  "12",  "14",  "15",  "27",  "32",  "36",  "40",  "58",  "68",
                                              "79",  "91",  "95",  "109", "126", "145", "6.9", "10.5", "13.4", "21"};
    m_pServices->Trace("%s AA filters Response set to ", name);
    // Codes 0 to 19 have a bandwidth name; any other code is traced as unknown.
    if (bandwidth < sizeof(kBandwidths) / sizeof(kBandwidths[0])) m_pServices->TraceValue("%s MHz", kBandwidths[bandwidth]);
    else m_pServices->Trace("%s Unknown Bandwidth", name);
    return TRUE;
  }
  // When no configuration matches, the filters are switched off rather than left at their previous
  // bandwidth.
  SetAaFilterEnable(0);
  m_pServices->Trace("%s No AA filters configuration available for the detected Vic\r\n", name);
  m_pServices->Trace("%s              The AA filters have been disabled\r\n", name);
  return FALSE;
}

BOOLEAN CRXADV7604::ConfigureDriveStrength(UCHAR index) {
  const char* const name = "CRXADV7604::ConfigureDriveStrength";
  const ULONG mode = m_OperatingMode;
  const BOOLEAN drives = (mode >= kRxOpModeHdmi && mode <= 7) || mode == 9 || mode == 10;
  // The powered-down mode returns TRUE before the mode and index checks can report a failure.
  if (mode == kRxOpModeOff) return TRUE;  // powered down: nothing to drive
  if (!drives || index >= kRxTimingRows) {
    m_pServices->Trace("%s No Drive Strength configuration found for the detected Vic\r\n", name);
    return FALSE;
  }
  const ULONG clock = RxVideoTimingTable[index].PixelClock;
  // The pixel clock picks the code: 27 gives 2x, 74 gives 3x, 148 gives 4x, with 44 and 100 as the
  // upper edges of the first two bands.
  const ULONG strength = clock <= 44 ? kDrive2x : clock <= 100 ? kDrive3x : kDrive4x;
  if (!NT_SUCCESS(WriteDriveStrength(clock, mode, &strength))) {
    m_pServices->Trace("%s No Drive Strength configuration found for the detected Vic\r\n", name);
    return FALSE;
  }
  static const char* const kStrengths[] = {"%s 2X", "%s 3X", "%s 4X"};
  m_pServices->Trace("%s The ouput pins drive strength has been set to ", name);
  // The strength is always 0, 1 or 2 from the thresholds, so it stays inside kStrengths.
  m_pServices->Trace(kStrengths[strength], name);
  return TRUE;
}

// ---- housekeeping ----

void CRXADV7604::Tv_RxHousekeeping() {
  // The polls run first so that their events are recorded in the change mask before the walk
  // consumes it.
  PollRxStatus();
  PollCpLockStatus();
  ProcessMuteState();
  // Mute is processed before the walk, so a release there cannot undo an AV mute that this same
  // walk raises.
  if (m_ChangeMask) RxStateChanged();
  ProcessHdmiAudioChanged();
  ProcessHpdDeAssertDelay();
  // The delayed search runs last, after the walk may have restamped or armed it.
  ProcessResSearchDelay();
}

void CRXADV7604::ProcessMuteState() {
  // This query call only traces the port status; the lock decision comes from the full call below.
  RxVideoDetected(TRUE);
  const BOOLEAN locked = RxVideoDetected(FALSE);
  // Without a lock, the mute goes to full and its hold restarts on every pass.
  if (!locked) SetMuteState(kMuteFull);
  // An AV mute ends as soon as the source no longer asks for it.
  if (m_MuteState == kMuteAv && !m_AvMute) SetMuteState(kMuteNone);
  // A full mute is released only after m_MuteHoldMs have passed since the last full mute and a
  // resolution search has succeeded, and it falls back to AV mute if the source still asks.
  if (m_MuteState == kMuteFull && ElapsedMs(m_MuteStamp) > m_MuteHoldMs && m_VideoDetected) {
    m_MuteStamp = 0;
    SetMuteState(m_AvMute ? kMuteAv : kMuteNone);
  }
}

void CRXADV7604::ProcessHdmiAudioChanged() {
  // Runs only after an N value, audio mode or channel change in HDMI mode, and clears the flag at
  // the end.
  if (!m_AudioChanged) return;
  ReportChannelStatus();
  USHORT rate = kRxAudioRateUnknown;
  HAL_MwRxGetAudioSampFreq(&rate);
  // A rate event is sent only when the re-read rate differs from the recorded one, whether or not
  // the read succeeded.
  if (rate != m_AudioSampleRate) {
    m_AudioSampleRate = rate;
    App_TvNotificationEvent(kTvEventAudSampRateChanged, rate, nullptr);
  }
  ULONG type = kRxAudioUnknown;
  GetAudioType(&type);
  // The double-rate flag is read from bit 2 of HDMI 0x19 on every pass, but it is stored only when
  // the audio type changes.
  const UCHAR doubleRate = ReadBit(Hdmi(), 0x19, 2);
  // A type change re-selects the audio output before it is reported, with the same inverted
  // double-rate value that RxStateChanged sends.
  if (type != m_AudioType) {
    m_AudioType = type;
    m_DstDoubleRate = doubleRate;
    SetAudioInterfaceForType(type);
    App_TvNotificationEvent(kTvEventRxAudModeChanged, doubleRate ? 0 : 1, &type);
  }
  m_AudioChanged = 0;
}

void CRXADV7604::ProcessHpdDeAssertDelay() {
  for (UCHAR p = 0; p < kPorts; ++p) {
    // Skips ports with no pending delay or with time still left: a 1000 ms delay stamped at t
    // fires at the first pass at or after t+1000.
    if (!m_HpdDelayMs[p] || ElapsedMs(m_HpdStamp[p]) < m_HpdDelayMs[p]) continue;
    m_HpdDelayMs[p] = 0;
    // The termination goes on before AssertHpdAndTerm clears the delay, which has already been
    // zeroed above.
    App_TvNotificationEvent(kTvEventHpdChangeReq, 1, &p);
    AssertHpdAndTerm(static_cast<UCHAR>(1u << p), TRUE, 0);
  }
}

void CRXADV7604::ProcessResSearchDelay() {
  // A delay of 0 means no search is pending; a restamp from SyncLockProcedure postpones a pending
  // one.
  if (!m_ResSearchDelayMs || ElapsedMs(m_ResSearchStamp) < m_ResSearchDelayMs) return;
  m_ResSearchDelayMs = 0;
  m_pServices->Trace("%s VID3D_NONE", "CRXADV7604::ProcessResSearchDelay");
  // The search result updates m_VideoDetected and sends kTvEventResFound, which lets
  // ProcessMuteState release the full mute after its hold.
  RunResolutionSearch();
}
