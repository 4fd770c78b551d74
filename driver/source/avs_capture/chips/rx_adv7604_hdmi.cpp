// CRXADV7604: the HDMI status layer: port termination, EDID enables and port
// selection; lock, clock and +5 V status; the horizontal and vertical timing of the
// HDMI input; the audio status; InfoFrames and packets; the mask half of the event
// enabling. No lock of its own: callers run under the service mutex or at selection.

#include "driver/source/avs_capture/chips/rx_adv7604.h"
#include "driver/source/avs_capture/os_services.h"

// Mask-register slots: {register for line 0, register for line 1, slot}.
const RxMaskSlot RxCpMaskSlots[] = {{0x46, 0x45, 0}, {0x4B, 0x4A, 1}, {0x5F, 0x5E, 5}, {0, 0, 0}};
// Each table ends with a {0, 0, 0} row, because EnableEventMasks stops at a zero RegisterLine0.
const RxMaskSlot RxHdmiMaskSlots[] = {
    {0x64, 0x63, 6},  {0x69, 0x68, 7},  {0x6E, 0x6D, 8},  {0x73, 0x72, 9}, {0x78, 0x77, 11},
    {0x7D, 0x7C, 12}, {0x82, 0x81, 13}, {0x50, 0x4F, 2}, {0, 0, 0},
};

namespace {

// Per-port bits: port 0 at bit 4 down to port 3 at bit 1.
constexpr UCHAR PortBit(UCHAR port) { return static_cast<UCHAR>(4 - port); }

// InfoFrame-map header and payload registers, payload length and new-packet bit.
struct PacketRow {
  // Three header bytes are read from here into the start of the buffer.
  UCHAR Header;
  // The payload is read from here into buffer + 3.
  UCHAR Payload;
  // The caller's buffer must hold 3 + Length bytes, for example 31 for a 28-byte payload.
  UCHAR Length;
  UCHAR NewBit;  // IO 0x84 / 0x85; 0 none
};
// The type passed to ReadInfoPacket is an index into this table, so the order of the rows matters.
const PacketRow kPackets[] = {
    {0xEC, 0x54, 28, 0x10},  // vendor-specific InfoFrame
    {0xE0, 0x01, 13, 0x01},  // AVI InfoFrame
    {0xE6, 0x2B, 28, 0x04},  // SPD InfoFrame
    {0xE3, 0x1D, 10, 0x02},  // audio InfoFrame
    {0xE9, 0x47, 14, 0x08},  // MPEG source InfoFrame
    {0xEF, 0x70, 28, 0},     // ACP
    {0xF2, 0x8C, 28, 0},     // ISRC1
    {0xF5, 0xA8, 28, 0},     // ISRC2
    {0xF8, 0xC4, 28, 0},     // gamut metadata
};

}  // namespace

// ---- port control ----

NTSTATUS CRXADV7604::SetTmdsTermination(UCHAR port, UCHAR on) {
  NTSTATUS status;
  // A set bit turns the port's termination off.
  if (port <= 3) {
    // The per-port bits are bits 3 to 6 of HDMI 0x01; for example, port 2 is bit 5. For all ports,
    // writing 0x0F under mask 0x78 turns all four off.
    status = WriteBit(Hdmi(), 0x01, static_cast<UCHAR>(3 + port), on ? 0 : 1);
  } else if (port == kRxPortAll) {
    status = WriteRegisterField(Hdmi(), 0x01, 0x78, 3, on ? 0 : 0x0F);
  } else {
    return STATUS_INVALID_PARAMETER;
  }
  // Manual termination.
  const NTSTATUS manual = WriteBit(Hdmi(), 0x01, 7, 0);
  // Bit 7 is cleared even when the port write failed; the port write's failure takes precedence.
  return NT_SUCCESS(status) ? manual : status;
}

NTSTATUS CRXADV7604::SetEdidEnable(UCHAR port, UCHAR on) {
  UCHAR bit;
  // Enable bits are bit n for port n, which is not the same layout as the termination bits.
  if (port <= 3) bit = static_cast<UCHAR>(1u << port);
  else if (port == kRxPortAll) bit = 0x0F;
  else return STATUS_INVALID_PARAMETER;
  UCHAR enables = 0;
  const NTSTATUS read = HAL_I2CReadByte(Repeater(), 0x77, &enables);
  // Without the old value, writing would overwrite the other ports' enables.
  if (!NT_SUCCESS(read)) return read;
  enables = static_cast<UCHAR>(on ? enables | bit : enables & ~bit);
  return HAL_I2CWriteByte(Repeater(), 0x77, enables);
}

NTSTATUS CRXADV7604::SelectHdmiPort(UCHAR port, UCHAR terminate) {
  NTSTATUS status = STATUS_SUCCESS;
  // kRxPortNone leaves the port field in bits 0 and 1 unchanged.
  if (port <= 3) status = WriteRegisterField(Hdmi(), 0x00, 0x03, 0, port);
  else if (port != kRxPortNone) return STATUS_INVALID_PARAMETER;
  // This runs only when bit 7 reads 0, and a failed read also counts as 0. The selected port is
  // terminated and all others are turned off; with kRxPortNone, all four are off. The results of
  // the termination calls are ignored.
  if (terminate && !ReadBit(Hdmi(), 0x01, 7)) {
    for (UCHAR p = 0; p < 4; ++p) SetTmdsTermination(p, p == port ? 1 : 0);
  }
  return status;
}

// ---- status ----

NTSTATUS CRXADV7604::ReadPortBit(UCHAR reg, UCHAR port, PUCHAR detected) {
  UCHAR value = 0;
  if (port <= 3) {
    value = ReadBit(Io(), reg, PortBit(port));
  } else if (port == kRxPortAll) {
    // For all ports, the port bits are ORed, stopping at the first set one. For example, port 1 is
    // bit 3. Failed reads count as 0.
    for (UCHAR p = 0; p < 4 && !value; ++p) value = ReadBit(Io(), reg, PortBit(p));
  } else {
    if (detected) *detected = 0;
    return STATUS_INVALID_PARAMETER;
  }
  if (detected) *detected = value;
  return STATUS_SUCCESS;
}

NTSTATUS CRXADV7604::GetPort5VDetected(UCHAR port, PUCHAR detected) { return ReadPortBit(0x6F, port, detected); }

NTSTATUS CRXADV7604::GetPortTmdsDetected(UCHAR port, PUCHAR detected) { return ReadPortBit(0x6A, port, detected); }

// A failed read gives 0, so port 0 is reported.
UCHAR CRXADV7604::SelectedPort() { return static_cast<UCHAR>(ReadRegisterField(Hdmi(), 0x00, 0x03, 0x03, 0, 1)); }

// This is the same IO 0x6A port bit that GetPortTmdsDetected reads.
BOOLEAN CRXADV7604::IsSelectedPortClocked() { return ReadBit(Io(), 0x6A, PortBit(SelectedPort())) != 0; }

NTSTATUS CRXADV7604::IsAudioPllLocked(PUCHAR locked) {
  if (!locked) return STATUS_INVALID_PARAMETER;
  *locked = IsSelectedPortClocked() ? ReadBit(Hdmi(), 0x04, 0) : 0;
  return STATUS_SUCCESS;
}

NTSTATUS CRXADV7604::GetTmdsFrequency(PUSHORT mhz, PUCHAR fraction) {
  if (!mhz) return STATUS_INVALID_PARAMETER;
  if (!IsSelectedPortClocked() || !IsVideoPllLocked(kRxPortNone)) return STATUS_UNSUCCESSFUL;
  UCHAR first = 0;
  UCHAR second = 0;
  // Read results are ignored, so a failed read leaves 0. Reads of 74 and 75 pass and report 74; 74
  // and 76 fail.
  HAL_I2CReadByte(Hdmi(), 0x06, &first);
  HAL_I2CReadByte(Hdmi(), 0x06, &second);
  // A clock still settling reads differently each time.
  if ((first > second ? first - second : second - first) > 1) return STATUS_UNSUCCESSFUL;
  *mhz = first;
  // Bits 4 and 5 are not shifted down, so this gives 0, 32, 64 or 96.
  if (fraction) *fraction = static_cast<UCHAR>(ReadRegisterField(Hdmi(), 0x3B, 0x30, 0x30, 0, 1) * 2);
  return STATUS_SUCCESS;
}

NTSTATUS CRXADV7604::GetColorDepth(PULONG code) {
  if (!code) return STATUS_INVALID_PARAMETER;
  // Bit 1 of HDMI 0x04 is the bit that ADIAPI_RxHdmiGetStatus reports as VideoPllLocked. When bit
  // 6 of 0x40 is set, the depth comes from bits 4 and 5 of 0x40; otherwise it comes from bits 5
  // and 6 of 0x0B.
  if (!ReadBit(Hdmi(), 0x04, 1)) return STATUS_UNSUCCESSFUL;
  if (ReadBit(Hdmi(), 0x40, 6)) *code = ReadRegisterField(Hdmi(), 0x40, 0x30, 0x30, 4, 1);
  else *code = ReadRegisterField(Hdmi(), 0x0B, 0x60, 0x60, 5, 1);
  return STATUS_SUCCESS;
}

NTSTATUS CRXADV7604::ADIAPI_RxHdmiGetStatus(RxHdmiStatus* status) {
  if (!status) return STATUS_INVALID_PARAMETER;
  // Zeroing means fields for unselected or undetected ports, and everything skipped by the early
  // return, read as 0.
  memset(status, 0, sizeof(*status));
  const char* const name = "CRXADV7604::ADIAPI_RxHdmiGetStatus";
  UCHAR io6a = 0;
  HAL_I2CReadByte(Io(), 0x6A, &io6a);
  m_pServices->TraceValue("%s reg0x6A %d", name, io6a);
  const UCHAR selected = SelectedPort();
  for (UCHAR port = 0; port < 4; ++port) {
    GetPort5VDetected(port, &status->Detected5V[port]);
    GetPortTmdsDetected(port, &status->TmdsDetected[port]);
    // PLL lock is read only for the selected port with TMDS, and encryption only when that lock is
    // set.
    if (port == selected && status->TmdsDetected[port]) {
      status->VideoPllLocked[port] = ReadBit(Hdmi(), 0x04, 1);
      if (status->VideoPllLocked[port]) status->Encrypted[port] = ReadBit(Io(), 0x6F, 0);
    }
    m_pServices->TraceValue("%s PORT index %d", name, port);
    m_pServices->TraceValue("%s Detected5V %d", name, status->Detected5V[port]);
    m_pServices->TraceValue("%s Tmds %d", name, status->TmdsDetected[port]);
    m_pServices->TraceValue("%s VidPllLocked %d", name, status->VideoPllLocked[port]);
    m_pServices->TraceValue("%s Encrypted %d", name, status->Encrypted[port]);
  }
  status->PortIndex = selected;
  m_pServices->TraceValue("%s RX_PORT_INDEX %d", name, selected);
  m_pServices->TraceValue("%s Tmds %d", name, status->TmdsDetected[selected]);
  // The selected port comes from a 2-bit field, so it always indexes within the four ports.
  if (!status->TmdsDetected[selected]) return STATUS_SUCCESS;

  status->DeRegenLocked = ReadBit(Io(), 0x6A, 6);
  status->VerticalLocked = ReadBit(Io(), 0x6A, 7);
  status->StdiCh1Valid = ReadBit(Io(), 0x5B, 1);
  status->AudioMultichannel = ReadBit(Hdmi(), 0x07, 5);
  status->AvMute = ReadBit(Io(), 0x65, 5);
  status->InternalMute = ReadBit(Io(), 0x65, 6);
  status->HdmiMode = ReadBit(Hdmi(), 0x05, 7);
  GetColorDepth(&status->ColorDepth);
  GetAudioType(&status->AudioType);
  m_pServices->TraceValue("%s DeRegenLock %d", name, status->DeRegenLocked);
  m_pServices->TraceValue("%s VLocked %d", name, status->VerticalLocked);
  m_pServices->TraceValue("%s StdiDvalidCh1 %d", name, status->StdiCh1Valid);
  m_pServices->TraceValue("%s AudMultiChan %d", name, status->AudioMultichannel);
  m_pServices->TraceValue("%s AvMute %d", name, status->AvMute);
  m_pServices->TraceValue("%s InternalMute %d", name, status->InternalMute);
  m_pServices->TraceValue("%s HdmiMode %d", name, status->HdmiMode);
  m_pServices->TraceValue("%s ColorDepth %d", name, status->ColorDepth);
  m_pServices->TraceValue("%s AudioType %d", name, status->AudioType);
  return STATUS_SUCCESS;
}

NTSTATUS CRXADV7604::ADIAPI_RxHdmiGetHsyncInfo(RxHsyncInfo* info) {
  if (!info) return STATUS_INVALID_PARAMETER;
  const char* const name = "CRXADV7604::ADIAPI_RxHdmiGetHsyncInfo";
  // The horizontal registers are read only when bit 6 of IO 0x6A is set, the bit reported as
  // DeRegenLocked.
  if (!ReadBit(Io(), 0x6A, 6)) {
    m_pServices->Trace("%s DE Regen not lock", name);
    return STATUS_UNSUCCESSFUL;
  }
  m_pServices->Trace("%s DE Regen is lock", name);
  const UCHAR hdmi = Hdmi();
  // Total and active are 12-bit fields (0x0F on the first byte); the porches and sync width are
  // 10-bit (0x03).
  const ULONG total = ReadRegisterField(hdmi, 0x1E, 0x0F, 0xFF, 0, 2);
  const ULONG active = ReadRegisterField(hdmi, 0x07, 0x0F, 0xFF, 0, 2);
  info->FrontPorch = static_cast<USHORT>(ReadRegisterField(hdmi, 0x20, 0x03, 0xFF, 0, 2));
  info->SyncWidth = static_cast<USHORT>(ReadRegisterField(hdmi, 0x22, 0x03, 0xFF, 0, 2));
  info->BackPorch = static_cast<USHORT>(ReadRegisterField(hdmi, 0x24, 0x03, 0xFF, 0, 2));
  m_pServices->TraceValue("%s HTotal %d", name, total);
  m_pServices->TraceValue("%s LineWid %d", name, active);
  m_pServices->TraceValue("%s FrontPorch %d", name, info->FrontPorch);
  m_pServices->TraceValue("%s SyncPulse %d", name, info->SyncWidth);
  m_pServices->TraceValue("%s BackPorch %d", name, info->BackPorch);
  // The registers count pixels; the TMDS clock runs once per repeated pixel.
  const ULONG repetition = GetPixelRepetition();
  // A total of 858 with repetition 2 becomes 1716.
  info->TotalPixels = static_cast<USHORT>(total * repetition);
  info->ActivePixels = static_cast<USHORT>(active * repetition);
  info->Polarity = ReadBit(hdmi, 0x05, 5);
  m_pServices->TraceValue("%s Polarity %d", name, info->Polarity);
  return STATUS_SUCCESS;
}

NTSTATUS CRXADV7604::ADIAPI_RxHdmiGetVsyncInfo(RxVsyncInfo* info) {
  if (!info) return STATUS_INVALID_PARAMETER;
  const char* const name = "CRXADV7604::ADIAPI_RxHdmiGetVsyncInfo";
  // The vertical registers are read only when bit 7 of IO 0x6A is set, the bit reported as
  // VerticalLocked.
  if (!ReadBit(Io(), 0x6A, 7)) {
    m_pServices->Trace("%s Vertical Sync not lock", name);
    return STATUS_UNSUCCESSFUL;
  }
  m_pServices->Trace("%s Vertical Sync is lock", name);
  const UCHAR hdmi = Hdmi();
  // 13-bit counts in half lines.
  auto field13 = [&](UCHAR reg) { return static_cast<USHORT>(ReadRegisterField(hdmi, reg, 0x1F, 0xFF, 0, 2)); };
  info->FrontPorch = field13(0x2A);
  info->SyncWidth = field13(0x2E);
  info->BackPorch = field13(0x32);
  const USHORT total0 = field13(0x26);
  info->ActiveLines = static_cast<USHORT>(ReadRegisterField(hdmi, 0x09, 0x0F, 0xFF, 0, 2));
  info->Interlaced = ReadBit(hdmi, 0x0B, 4);
  m_pServices->TraceValue("%s field0 FrontPorch %d", name, info->FrontPorch);
  m_pServices->TraceValue("%s field0 SyncPulse %d", name, info->SyncWidth);
  m_pServices->TraceValue("%s field0 BackPorch %d", name, info->BackPorch);
  m_pServices->TraceValue("%s field0 VTotal0 %d", name, total0);
  m_pServices->TraceValue("%s field0 LinesActive %d", name, info->ActiveLines);
  m_pServices->TraceValue("%s field0 Interlaced %d", name, info->Interlaced);
  if (info->Interlaced) {
    info->Field1FrontPorch = field13(0x2C);
    info->Field1SyncWidth = field13(0x30);
    info->Field1BackPorch = field13(0x34);
    // Field totals are halved into lines, while porches and sync widths stay in half lines. For
    // example, 1250 becomes 625.
    info->Field1TotalLines = static_cast<USHORT>(field13(0x28) / 2);
    info->Field1ActiveLines = static_cast<USHORT>(ReadRegisterField(hdmi, 0x0B, 0x0F, 0xFF, 0, 2));
    m_pServices->TraceValue("%s field1 FrontPorch %d", name, info->Field1FrontPorch);
    m_pServices->TraceValue("%s field1 SyncPulse %d", name, info->Field1SyncWidth);
    m_pServices->TraceValue("%s field1 BackPorch %d", name, info->Field1BackPorch);
    m_pServices->TraceValue("%s field1 VTotal0 %d", name, info->Field1TotalLines);
    m_pServices->TraceValue("%s field1 LinesActive %d", name, info->Field1ActiveLines);
  }
  // For example, a field-0 count of 1050 half lines gives 525.
  info->TotalLines = static_cast<USHORT>(total0 / 2);
  info->Polarity = ReadBit(hdmi, 0x05, 4);
  return STATUS_SUCCESS;
}

// ---- audio ----

NTSTATUS CRXADV7604::GetAudioNCts(PULONG n, PULONG cts) {
  if (!n || !cts) return STATUS_INVALID_PARAMETER;
  // Nothing is read unless bit 1 of IO 0x65 is set. N is 20 bits from three bytes.
  if (!ReadBit(Io(), 0x65, 1)) return STATUS_UNSUCCESSFUL;
  const UCHAR hdmi = Hdmi();
  *n = ReadRegisterField(hdmi, 0x5D, 0x0F, 0xFF, 0, 3);
  // Three reads of CTS: a source whose CTS wanders by more than the tolerance has no
  // stable audio clock yet.
  ULONG lowest = 0xFFFFFFFF;
  ULONG highest = 0;
  for (int i = 0; i < 3; ++i) {
    // CTS drops the low nibble of the third byte. For example, bytes 0x01 0x23 0x40 give 0x012340
    // >> 4 = 0x1234.
    const ULONG value = ReadRegisterField(hdmi, 0x5B, 0xFF, 0xF0, 4, 3);
    if (i == 0) *cts = value;
    if (value < lowest) lowest = value;
    if (value > highest) highest = value;
  }
  const ULONG tolerance = ReadRegisterField(hdmi, 0x10, 0x3F, 0x3F, 0, 1);
  // The tolerance is bits 0 to 5 of HDMI 0x10. For example, reads of 27000, 27002 and 27001 with a
  // tolerance of 2 pass. On failure, *n and *cts are still written.
  return *n != 0 && highest - lowest <= tolerance ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS CRXADV7604::ReadChannelStatus(PUCHAR bytes) {
  if (!bytes) return STATUS_INVALID_PARAMETER;
  UCHAR locked = 0;
  IsAudioPllLocked(&locked);
  // Locked must equal exactly 1, and bit 7 of IO 0x65 must also be set, before the 5
  // channel-status bytes are read.
  if (locked != 1 || !ReadBit(Io(), 0x65, 7)) return STATUS_UNSUCCESSFUL;
  return HAL_I2CReadBlock(Hdmi(), 0x36, bytes, 5);
}

NTSTATUS CRXADV7604::GetAudioMultichannel(PUCHAR multichannel) {
  if (!multichannel) return STATUS_INVALID_PARAMETER;
  UCHAR locked = 0;
  IsAudioPllLocked(&locked);
  if (!locked) return STATUS_UNSUCCESSFUL;
  *multichannel = ReadBit(Hdmi(), 0x07, 5);
  return STATUS_SUCCESS;
}

NTSTATUS CRXADV7604::GetAudioType(PULONG type) {
  if (!type) return STATUS_INVALID_PARAMETER;
  UCHAR locked = 0;
  IsAudioPllLocked(&locked);
  if (!locked) return STATUS_UNSUCCESSFUL;
  return DecodeAudioType(type);
}

NTSTATUS CRXADV7604::DecodeAudioType(PULONG type) {
  if (!type) return STATUS_INVALID_PARAMETER;
  // The code is one-hot. A zero, a combination of bits or a failed read maps to unknown, and the
  // call still succeeds.
  switch (ReadRegisterField(Hdmi(), 0x18, 0x0F, 0x0F, 0, 1)) {
    case 1: *type = kRxAudioSamples; break;
    case 2: *type = kRxAudioDsd; break;
    case 4: *type = kRxAudioDst; break;
    case 8: *type = kRxAudioHbr; break;
    default: *type = kRxAudioUnknown; break;
  }
  return STATUS_SUCCESS;
}

// ---- packets ----

NTSTATUS CRXADV7604::ReadInfoPacket(ULONG type, PUCHAR buffer, PUCHAR isNew) {
  // An out-of-range type is rejected before the buffer is checked.
  if (type >= sizeof(kPackets) / sizeof(kPackets[0])) return STATUS_UNSUCCESSFUL;
  if (!buffer) return STATUS_INVALID_PARAMETER;
  const PacketRow& packet = kPackets[type];
  NTSTATUS status = HAL_I2CReadBlock(InfoFrame(), packet.Header, buffer, 3);
  const NTSTATUS payload = HAL_I2CReadBlock(InfoFrame(), packet.Payload, buffer + 3, packet.Length);
  // The payload is read even if the header read failed; the header's failure wins.
  if (NT_SUCCESS(status)) status = payload;
  // For rows with no new-packet bit, *isNew is left untouched.
  if (isNew && packet.NewBit) {
    *isNew = 0;
    UCHAR flags = 0;
    if (NT_SUCCESS(HAL_I2CReadByte(Io(), 0x84, &flags)) && (flags & packet.NewBit)) {
      // The clear register: a written 1 clears the flag.
      HAL_I2CWriteByte(Io(), 0x85, packet.NewBit);
      *isNew = 1;
    }
  }
  return status;
}

// ---- event masks ----

ULONG CRXADV7604::EnableHdmiEvents(const ULONG* events, ULONG count) {
  return EnableEventMasks(RxHdmiMaskSlots, events, count);
}

ULONG CRXADV7604::EnableEventMasks(const RxMaskSlot* slots, const ULONG* events, ULONG count) {
  const UCHAR line = GetInterruptLine();
  // Current masks are read first so that events already enabled stay set. A failed read leaves the
  // slot at 0, which clears those enables.
  UCHAR masks[kRxMaskSlotCount] = {};
  for (const RxMaskSlot* s = slots; s->RegisterLine0 != 0; ++s) {
    if (s->Slot < kRxMaskSlotCount) HAL_I2CReadByte(Io(), line ? s->RegisterLine1 : s->RegisterLine0, &masks[s->Slot]);
  }
  ULONG found = 0;
  for (ULONG i = 0; events && i < count; ++i) {
    const RxEventRow* row = RxEventTable;
    while (row->Id != kRxEventNone && row->Id != events[i]) ++row;
    if (row->Id == kRxEventNone) continue;
    // A slot number of kRxMaskSlotCount or more means the row uses no mask for that slot.
    if (row->Slot1 < kRxMaskSlotCount) masks[row->Slot1] |= line ? row->Mask1Line1 : row->Mask1Line0;
    if (row->Slot2 < kRxMaskSlotCount) masks[row->Slot2] |= line ? row->Mask2Line1 : row->Mask2Line0;
    // Id 37 sets bit 5 of EventEnable[1]. Ids of 128 and above still change masks but are not
    // recorded.
    if (row->Id < 128) m_DeviceRecord.EventEnable[row->Id / 32] |= 1u << (row->Id % 32);
    ++found;
  }
  // This line's masks as built; the other line's all off.
  for (const RxMaskSlot* s = slots; s->RegisterLine0 != 0; ++s) {
    if (s->Slot < kRxMaskSlotCount) HAL_I2CWriteByte(Io(), line ? s->RegisterLine1 : s->RegisterLine0, masks[s->Slot]);
  }
  // Every slot's other-line register is zeroed, including slots skipped above.
  for (const RxMaskSlot* s = slots; s->RegisterLine0 != 0; ++s)
    HAL_I2CWriteByte(Io(), line ? s->RegisterLine0 : s->RegisterLine1, 0);
  return found;
}

// ---- traces ----

void CRXADV7604::Tv_RxPrintPacketData(const char* packetName, const UCHAR* data, ULONG bytes) {
  const char* const name = "CRXADV7604::Tv_RxPrintPacketData";
  // Bytes are printed 16 per line, with an extra gap after each 8. Null data prints only the
  // heading and the closing line.
  m_pServices->TraceValue("%s Received %s Packet:\n\r             ", name, packetName ? packetName : "");
  for (ULONG i = 0; data && i < bytes; ++i) {
    m_pServices->TraceValue("%s %02x ", name, data[i]);
    if ((i + 1) % 16 == 0) {
      m_pServices->Trace("%s \n\r             ", name);
    } else if ((i + 1) % 8 == 0) {
      m_pServices->Trace("%s   ", name);
    }
  }
  m_pServices->Trace("%s \n\r", name);
}
