// CRXADV7604: the single-purpose register operations the configuration, event and
// picture layers call: colour spaces and output range, pixel port, drive strength and
// pixel clock, sync sources and analog input pins, anti-alias filters, audio output,
// the CP picture setters, the input configuration and the graphics (free-format)
// timing. Plain register work through the field helpers; no state of their own.

#include "driver/source/avs_capture/capture_device.h"
#include "driver/source/avs_capture/chips/chip_register.h"
#include "driver/source/avs_capture/chips/rx_adv7604.h"
#include "driver/source/avs_capture/os_services.h"

// Programs the receiver's IO, CP, HDMI and AFE register maps through the field helpers, turning
// caller codes into register values with small lookup tables: colour codes, sync-source rows, AFE
// pin codes, anti-alias bands and CP sync-output scripts. The colour getters read IO 0x02 and,
// when it follows the input, the primary mode and the HDMI source colour space. The checked colour
// setters first need GetCpCscState to report state 1, which SetCpCscAuto produces.
// HAL_MwRxSetInpVidCfg looks up a format record and either turns graphics timing off and programs
// the standard, or hands the entry's manual timing to ConfigureAutoGraphics. ConfigureAutoGraphics
// records position bases and limits in m_Position, and the contrast and brightness setters store
// the caller's value in the device.
const RxSyncSourceRow RxSyncSourceTableA[] = {{0, 0, 0xFF}, {1, 1, 1}, {2, 2, 0}, {3, 3, 3}, {0xFF, 0, 0}};
const RxSyncSourceRow RxSyncSourceTableB[] = {{0, 0, 0xFF}, {1, 1, 1}, {2, 2, 0}, {3, 3, 3}, {0xFF, 0, 0}};
const RxSyncSourceRowC RxSyncSourceTableC[] = {
    {0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, {1, 1, 1, 0, 0, 1, 0},          {2, 1, 1, 1, 0, 1, 1},
    {3, 1, 1, 2, 0, 1, 2},             {4, 1, 1, 3, 0, 1, 3},          {7, 3, 0xFF, 0xFF, 3, 0xFF, 0xFF},
    {0xFF, 0, 0, 0, 0, 0, 0},
};

namespace {

// In SetSyncSources a selection equal to this rejects the request, while an AFE value equal to it
// skips only that AFE write.
constexpr UCHAR kNoWrite = 0xFF;

// IO 0x02[7:4] read back: {code, colour space, range}; 0xFF ends.
struct ColourCodeRow {
  UCHAR Code;
  ULONG Space;
  ULONG Range;
};
const ColourCodeRow kColourCodes[] = {
    {0, kRxCsRgb, kRxRange16To235},      {1, kRxCsRgb, kRxRange0To255},      {2, kRxCsYCrCb601, kRxRange16To235},
    {3, kRxCsYCrCb709, kRxRange16To235}, {4, kRxCsXvYcc601, kRxRange0To255}, {5, kRxCsXvYcc709, kRxRange0To255},
    {6, kRxCsYCrCb601, kRxRange0To255},  {0xFF, 0, 0},
};
// A nibble of 15 in IO 0x02[7:4] makes GetInputColorSpace derive the space from the primary mode
// instead of from kColourCodes.
constexpr UCHAR kColourFollowInput = 15;

// HDMI 0x53[2:0] (the source's colour space) to a colour space.
const ULONG kHdmiSourceSpaces[8] = {kRxCsRgb,      kRxCsRgb,      kRxCsYCrCb601, kRxCsYCrCb709,
                                    kRxCsXvYcc601, kRxCsXvYcc709, kRxCsYCrCb601, kRxCsYCrCb709};

// AFE input pins: {pin id, code for channel 0, 1, 2}; 0xFF ends.
struct AfePinRow {
  UCHAR Pin;
  UCHAR Code[3];
};
const AfePinRow kAfePins[] = {
    {1, {1, 0, 0}},  {2, {0, 2, 0}},  {3, {0, 0, 3}},  {4, {4, 4, 4}},   {5, {0, 5, 5}},   {6, {0, 0, 6}},
    {7, {7, 0, 0}},  {8, {0, 8, 0}},  {9, {9, 0, 9}},  {10, {10, 0, 0}}, {11, {0, 11, 0}}, {12, {0, 0, 12}},
    {0xFF, {0, 0, 0}},
};
// Where each channel's code goes: AFE register, mask, shift.
struct AfeMuxField {
  UCHAR Register;
  UCHAR Mask;
  UCHAR Shift;
};
// Indexed by channel: channel 0 goes to AFE 0x03[7:4], 1 to 0x03[3:0], 2 to 0x04[7:4]. For
// example, pin 9 on channel 2 writes 9 into 0x04[7:4], while pin 9 on channel 1 writes 0.
const AfeMuxField kAfeMuxFields[3] = {{0x03, 0xF0, 4}, {0x03, 0x0F, 0}, {0x04, 0xF0, 4}};

// Rows end at a zero Mode. LookupAAFilterConfig takes the first row in table order whose mode and
// bounds match, so overlapping bands go by position.
const RxAaFilterRow kAaFilters[] = {
    {3, 0, 109, 2}, {3, 110, 160, 15}, {4, 0, 160, 15}, {6, 0, 110, 19},
    {7, 0, 110, 19}, {9, 0, 110, 19},  {10, 0, 110, 19}, {0, 0, 0, 0},
};

// Sync output scripts: CP 0x7C, 0x7D, 0x8B, 0x8C, 0x8D, 0x8E, 0xBE, 0xBF.
#define SYNC_SCRIPT(a, b, c, d, e, f, g, h)                                                           \
  {{0x44, 0x7C, a}, {0x44, 0x7D, b}, {0x44, 0x8B, c}, {0x44, 0x8C, d}, {0x44, 0x8D, e}, {0x44, 0x8E, f}, \
   {0x44, 0xBE, g}, {0x44, 0xBF, h}, {0, 0, 0}}
const RxRegisterScript kSyncDefault[] = SYNC_SCRIPT(0xC0, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x12);
// WriteSyncOutputScript picks these by resolution id for the non-HDMI modes; every script writes
// the same eight CP registers, so switching scripts overwrites all of them.
const RxRegisterScript kSync1[] = SYNC_SCRIPT(0xC3, 0xFE, 0x40, 0x00, 0x00, 0xD0, 0x00, 0x12);
const RxRegisterScript kSync2[] = SYNC_SCRIPT(0xC3, 0xFE, 0x4F, 0xFD, 0xFD, 0x00, 0x00, 0x12);
const RxRegisterScript kSync4[] = SYNC_SCRIPT(0xC3, 0xFF, 0x40, 0x00, 0x00, 0x00, 0x00, 0x12);
#undef SYNC_SCRIPT
// Script 3 is the default one.
const RxRegisterScript* const kSync3 = kSyncDefault;

// The 10-bit start position: bits 9:8 into CP 0x8B[3:2], bits 7:0 into CP 0x8D.
const RxFieldDescriptor kStartPositionA[] = {{0x8B, 0x0C, 6}, {0x8D, 0xFF, 0}};

// Walks the table up to the first entry with null Records, so an index past the end yields nullptr
// without the table's length being known.
const RxFormatConfigEntry* FormatEntry(ULONG index) {
  for (ULONG i = 0;; ++i) {
    if (!RxFormatConfigTable[i].Records) return nullptr;
    if (i == index) return &RxFormatConfigTable[i];
  }
}

}  // namespace

// ---- colour and range ----

NTSTATUS CRXADV7604::HAL_RxSetAutoIpColorSpace(ULONG space, ULONG range) {
  // The code written to IO 0x02[7:4]; for example, YCrCb601 at full range gives 6 and YCrCb709 at
  // full range gives 7.
  UCHAR code;
  // RGB and YCrCb: the range picks the code; a range other than 0 and 1 writes 0.
  auto byRange = [&](UCHAR limited, UCHAR full) -> UCHAR {
    // The trace names 16_235 for any range that is not full, including invalid ones.
    m_pServices->Trace(range == kRxRange0To255 ? "%s  RX_RG_0_255" : "%s  RX_RG_16_235",
                       "CRXADV7604::HAL_RxSetAutoIpColorSpace");
    // An invalid range is not rejected: RGB with range 2 writes 0, the same as RGB limited.
    return range == kRxRange16To235 ? limited : range == kRxRange0To255 ? full : 0;
  };
  switch (space) {
    case kRxCsRgb: code = byRange(0, 1); break;
    case kRxCsYCrCb601: code = byRange(2, 6); break;
    case kRxCsYCrCb709: code = byRange(3, 7); break;
    // The xvYCC codes ignore the range argument.
    case kRxCsXvYcc601: code = 4; break;
    case kRxCsXvYcc709: code = 5; break;
    case kRxCsFollowInput: code = kColourFollowInput; break;
    default:
      m_pServices->Trace("%s  Error: RX_CS_UNKNOWN", "CRXADV7604::HAL_RxSetAutoIpColorSpace");
      return STATUS_INVALID_PARAMETER;
  }
  return WriteRegisterField(Io(), 0x02, 0xF0, 4, code);
}

NTSTATUS CRXADV7604::GetInputColorSpace(PULONG space, PULONG range) {
  if (!space || !range) return STATUS_INVALID_PARAMETER;
  const ULONG code = ReadRegisterField(Io(), 0x02, 0xF0, 0xF0, 4, 1);
  if (code == kColourFollowInput) {
    // Primary mode 1 reads the video standard in IO 0x00[5:0]: standards above 0x11 are reported
    // as BT.709 and the rest as BT.601, both at full range.
    const ULONG primary = ReadRegisterField(Io(), 0x01, 0x0F, 0x0F, 0, 1);
    if (primary == 1) {
      const ULONG standard = ReadRegisterField(Io(), 0x00, 0x3F, 0x3F, 0, 1);
      *range = kRxRange0To255;
      *space = standard > 0x11 ? kRxCsYCrCb709 : kRxCsYCrCb601;
      return STATUS_SUCCESS;
    }
    // Primary modes 5 and 6 index kHdmiSourceSpaces with the 3-bit HDMI 0x53 field, so the index
    // stays within 0..7. Source 3 gives YCrCb709 limited, while sources 1 and 4-7 are full range.
    if (primary == 5 || primary == 6) {
      const ULONG source = ReadRegisterField(Hdmi(), 0x53, 0x07, 0x07, 0, 1);
      *space = kHdmiSourceSpaces[source];
      *range = (source == 1 || source >= 4) ? kRxRange0To255 : kRxRange16To235;
      return STATUS_SUCCESS;
    }
    return STATUS_UNSUCCESSFUL;
  }
  // A fixed code is looked up in kColourCodes; codes missing from it, such as 7 through 14, fail.
  for (const ColourCodeRow* row = kColourCodes; row->Code != 0xFF; ++row) {
    if (row->Code == code) {
      *space = row->Space;
      *range = row->Range;
      return STATUS_SUCCESS;
    }
  }
  return STATUS_UNSUCCESSFUL;
}

NTSTATUS CRXADV7604::SetOutputColorSpace(ULONG kind) {
  ULONG space = kRxCsRgb;
  ULONG range = 0;
  // A failed read treats the input as RGB, so kinds 2 and 3 then write bit 3 = 0.
  if (!NT_SUCCESS(GetInputColorSpace(&space, &range))) space = kRxCsRgb;
  // Kinds 2 and 3: IO 0x02 bit 3 tells the converter which YCrCb the input is in.
  UCHAR bit3;
  switch (kind) {
    // Kind 1 sets IO 0x02 bit 1 and clears bit 3 whatever the input space is; kinds 2 and 3 clear
    // bit 1 instead.
    case 1:
      WriteBit(Io(), 0x02, 1, 1);
      return WriteBit(Io(), 0x02, 3, 0);
    case 2:
      // For example, kind 2 with a BT.709 input writes bit 3 = 1. An xvYCC input fails before
      // anything is written.
      if (space == kRxCsYCrCb709) bit3 = 1;
      else if (space == kRxCsRgb || space == kRxCsYCrCb601) bit3 = 0;
      else return STATUS_UNSUCCESSFUL;
      break;
    case 3:
      if (space == kRxCsYCrCb601) bit3 = 1;
      else if (space == kRxCsRgb || space == kRxCsYCrCb709) bit3 = 0;
      else return STATUS_UNSUCCESSFUL;
      break;
    default: return STATUS_INVALID_PARAMETER;
  }
  WriteBit(Io(), 0x02, 1, 0);
  return WriteBit(Io(), 0x02, 3, bit3);
}

NTSTATUS CRXADV7604::SetOutputRange(ULONG code) {
  if (code > 1) return STATUS_INVALID_PARAMETER;
  // The sense is inverted: code 0 sets IO 0x02 bit 2 and code 1 clears it.
  return WriteBit(Io(), 0x02, 2, code == 0 ? 1 : 0);
}

NTSTATUS CRXADV7604::SetOutputRangeMode(ULONG mode) {
  if (mode > 1) return STATUS_INVALID_PARAMETER;
  UCHAR io02 = 0;
  // Bit 0 is derived from the current bit 2, so call this after SetOutputRange. Mode 1 copies bit
  // 2 and mode 0 inverts it; after SetOutputRange(0), mode 0 writes 0.
  const NTSTATUS read = HAL_I2CReadByte(Io(), 0x02, &io02);
  if (!NT_SUCCESS(read)) return read;
  const UCHAR bit2 = (io02 >> 2) & 1;
  return WriteBit(Io(), 0x02, 0, mode == 0 ? bit2 ^ 1 : bit2);
}

NTSTATUS CRXADV7604::GetCpModeField(ULONG field, PULONG value) {
  if (!value) return STATUS_INVALID_PARAMETER;
  switch (field) {
    case 1:
      // Field 1 is 1 when CP 0x69 bit 5 is clear; when it is set, bit 4 chooses 2 (set) or 3
      // (clear). EnableCpAutoControls sets both bits, so afterwards this reads 2.
      if (!ReadBit(Cp(), 0x69, 5)) *value = 1;
      else *value = ReadBit(Cp(), 0x69, 4) ? 2 : 3;
      return STATUS_SUCCESS;
    case 2: *value = ReadBit(Cp(), 0xBD, 4) ? 3 : 2; return STATUS_SUCCESS;
    case 3: *value = 1; return STATUS_SUCCESS;
    default: return STATUS_INVALID_PARAMETER;
  }
}

NTSTATUS CRXADV7604::GetCpCscState(PULONG state) {
  if (!state) return STATUS_INVALID_PARAMETER;
  ULONG f2 = 0;
  ULONG f1 = 0;
  GetCpModeField(2, &f2);
  GetCpModeField(1, &f1);
  // Accepted (field 2, field 1) pairs are (3,1), (3,2) and (2,2). GetCpModeField's status is not
  // checked, since fields 1 and 2 always succeed.
  if (!((f2 == 3 && (f1 == 1 || f1 == 2)) || (f2 == 2 && f1 == 2))) return STATUS_UNSUCCESSFUL;
  if (ReadBit(Cp(), 0x69, 3)) {
    *state = 2;
    return STATUS_SUCCESS;
  }
  UCHAR v = 0;
  // A failed read leaves v at 0 and reports state 2. After SetCpCscAuto has put 0xF in the high
  // nibble, v is at least 0xF0 = 240, so the state is 1.
  HAL_I2CReadByte(Cp(), 0x68, &v);
  if (v >= 240) *state = 1;
  else if (v <= 15) *state = 2;
  else return STATUS_UNSUCCESSFUL;
  return STATUS_SUCCESS;
}

NTSTATUS CRXADV7604::SetCpCscAuto() {
  ULONG f2 = 0;
  ULONG f1 = 0;
  GetCpModeField(2, &f2);
  GetCpModeField(1, &f1);
  // Accepts the same (field 2, field 1) pairs as GetCpCscState, because field 2 can only be 2 or
  // 3. The writes below then make GetCpCscState report 1, which the checked setters require.
  if (!(f1 == 2 || (f2 == 3 && f1 == 1))) return STATUS_UNSUCCESSFUL;
  WriteBit(Cp(), 0x69, 3, 0);
  return WriteRegisterField(Cp(), 0x68, 0xF0, 4, 0xF);
}

NTSTATUS CRXADV7604::EnableCpAutoControls() {
  WriteBit(Cp(), 0x69, 4, 1);
  return WriteBit(Cp(), 0x69, 5, 1);
}

NTSTATUS CRXADV7604::SetInputColorSpaceChecked(ULONG space, ULONG range) {
  ULONG state = 0;
  // A failed or non-1 state returns before HAL_RxSetAutoIpColorSpace touches IO 0x02.
  if (!NT_SUCCESS(GetCpCscState(&state)) || state != 1) return STATUS_UNSUCCESSFUL;
  return HAL_RxSetAutoIpColorSpace(space, range);
}

NTSTATUS CRXADV7604::SetOutputColorSpaceChecked(ULONG kind) {
  ULONG state = 0;
  if (!NT_SUCCESS(GetCpCscState(&state)) || state != 1) return STATUS_UNSUCCESSFUL;
  return SetOutputColorSpace(kind);
}

// ---- picture (CP map) ----

NTSTATUS CRXADV7604::EnableColorAdjust(ULONG on) { return WriteBit(Cp(), 0x3E, 7, on & 1); }

NTSTATUS CRXADV7604::ADIAPI_RxCpSetContrast(UCHAR value) {
  m_pServices->TraceValue("%s  Contrast = 0x%02X", "CRXADV7604::ADIAPI_RxCpSetContrast", value);
  m_pServices->TraceValue("%s  value = %d", "CRXADV7604::ADIAPI_RxCpSetContrast", value);
  // The offset from GetContrastOffset is added and the sum clamped to 0..255; for example, 250
  // with an offset of 10 writes 255.
  const LONG adjusted = Clamp(static_cast<LONG>(value) + GetContrastOffset(), 0, 255);
  // The device keeps only a contrast the chip took.
  const NTSTATUS status = HAL_I2CWriteByte(Cp(), 0x3A, static_cast<UCHAR>(adjusted));
  // The raw caller value is stored, not the clamped one, so the stored value never includes the
  // offset.
  if (NT_SUCCESS(status) && m_pDev) m_pDev->m_ContrastOffset = value;
  return status;
}

NTSTATUS CRXADV7604::ADIAPI_RxCpSetBrightness(UCHAR value) {
  // The byte is read as signed: 0xF0 becomes -16. With an offset of -120 the sum -136 clamps to
  // -128, which is written as the byte 0x80.
  const LONG signedValue = static_cast<signed char>(value);
  m_pServices->TraceValue("%s  Brightness = 0x%02X", "CRXADV7604::ADIAPI_RxCpSetBrightness", value);
  m_pServices->TraceValue("%s  value = %d", "CRXADV7604::ADIAPI_RxCpSetBrightness", signedValue);
  const LONG adjusted = Clamp(signedValue + GetBrightnessOffset(), -128, 127);
  // The device keeps only a brightness the chip took.
  const NTSTATUS status = HAL_I2CWriteByte(Cp(), 0x3C, static_cast<UCHAR>(adjusted));
  if (NT_SUCCESS(status) && m_pDev) m_pDev->m_BrightnessOffset = signedValue;
  return status;
}

// ---- pixel port, drive and clock (IO map) ----

NTSTATUS CRXADV7604::SetPixelPort(const RxPixelPortConfig* config) {
  if (!config) return STATUS_INVALID_PARAMETER;
  NTSTATUS result = STATUS_SUCCESS;
  // An invalid field is written as 0 and reported.
  auto field = [&](ULONG value, ULONG highest) -> UCHAR {
    if (value <= highest) return static_cast<UCHAR>(value);
    result = STATUS_INVALID_PARAMETER;
    return 0;
  };
  // IO 0x03 packs Format in bits 1:0, DataMode in bits 3:2 and BusWidth in bits 7:5. For example,
  // 1, 2 and 3 give 0x01 | 0x08 | 0x60 = 0x69. An out-of-range field becomes 0, but every write
  // still happens.
  const UCHAR io03 = static_cast<UCHAR>(field(config->Format, 2) | field(config->DataMode, 2) << 2 |
                                        field(config->BusWidth, 4) << 5);
  HAL_I2CWriteByte(Io(), 0x03, io03);
  // A ChannelOrder above 5 leaves IO 0x04 unchanged while the other writes go ahead.
  if (config->ChannelOrder <= 5) {
    WriteRegisterField(Io(), 0x04, 0xE0, 5, static_cast<UCHAR>(config->ChannelOrder));
  } else {
    result = STATUS_INVALID_PARAMETER;
  }
  WriteBit(Io(), 0x30, 4, config->Option1 & 1);
  WriteBit(Io(), 0x05, 0, config->Option0 & 1);
  return result;
}

NTSTATUS CRXADV7604::SetDriveStrength(ULONG which, ULONG level) {
  if (level > 2) return STATUS_INVALID_PARAMETER;
  // Levels 0-2 become register values 1-3. Selector 22 is IO 0x14[3:2], 23 is [1:0], 24 is [5:4],
  // and 21 writes all three.
  const UCHAR value = static_cast<UCHAR>(level + 1);
  switch (which) {
    case 21:
      WriteRegisterField(Io(), 0x14, 0x03, 0, value);
      WriteRegisterField(Io(), 0x14, 0x30, 4, value);
      return WriteRegisterField(Io(), 0x14, 0x0C, 2, value);
    case 22: return WriteRegisterField(Io(), 0x14, 0x0C, 2, value);
    case 23: return WriteRegisterField(Io(), 0x14, 0x03, 0, value);
    case 24: return WriteRegisterField(Io(), 0x14, 0x30, 4, value);
    default: return STATUS_INVALID_PARAMETER;
  }
}

NTSTATUS CRXADV7604::WriteDriveStrength(ULONG clockMhz, ULONG mode, const ULONG* level) {
  switch (mode) {
    // Modes 0, 5, 6, 7, 9 and 10 succeed without writing; only modes 2-4 program IO 0x14.
    case 0: case 5: case 6: case 7: case 9: case 10: return STATUS_SUCCESS;
    case 2: case 3: case 4: break;
    default: return STATUS_INVALID_PARAMETER;
  }
  // A caller level wins. Otherwise the clock chooses: 101 MHz and up gives 2, 45-100 MHz gives 1,
  // and 44 MHz or less gives 0. For example, 74 MHz gives level 1 and register value 2.
  const ULONG chosen = level ? *level : clockMhz >= 101 ? 2 : clockMhz > 44 ? 1 : 0;
  // The writes stop at the first failure, so a caller level above 2 writes nothing.
  NTSTATUS result = SetDriveStrength(22, chosen);
  if (NT_SUCCESS(result)) result = SetDriveStrength(24, chosen);
  if (NT_SUCCESS(result)) result = SetDriveStrength(23, chosen);
  return result;
}

NTSTATUS CRXADV7604::SetPixelClockOption(ULONG on) {
  const UCHAR value = on ? 1 : 0;
  // IO 0xDD[6:4] and bit 7 both receive the same 0 or 1.
  WriteRegisterField(Io(), 0xDD, 0x70, 4, value);
  return WriteBit(Io(), 0xDD, 7, value);
}

NTSTATUS CRXADV7604::SetGraphicsPrimaryMode() {
  // ConfigureAutoGraphics calls this before programming the PLL divider.
  WriteRegisterField(Io(), 0x01, 0x0F, 0, 2);
  return WriteRegisterField(Io(), 0x00, 0x3F, 0, 7);
}

// ---- sync and analog inputs ----

NTSTATUS CRXADV7604::SetSyncChannelSource(ULONG selection, ULONG channel) {
  if (selection < 1 || selection > 4 || channel > 1) return STATUS_INVALID_PARAMETER;
  // Only two bits are written, so selection 4 stores 0. Channel 0 uses CP 0x85[4:3] and channel 1
  // uses CP 0x41[4:3].
  return WriteRegisterField(Cp(), channel == 0 ? 0x85 : 0x41, 0x18, 3, static_cast<UCHAR>(selection & 3));
}

NTSTATUS CRXADV7604::SetSyncSources(ULONG a, ULONG b, ULONG c, ULONG auxiliary) {
  if (auxiliary > 1) return STATUS_INVALID_PARAMETER;
  auto find = [](const RxSyncSourceRow* table, ULONG id) -> const RxSyncSourceRow* {
    for (; table->Id != 0xFF; ++table)
      if (table->Id == id) return table;
    return nullptr;
  };
  // An id missing from its table fails before any register is written.
  const RxSyncSourceRow* rowA = find(RxSyncSourceTableA, a);
  const RxSyncSourceRow* rowB = find(RxSyncSourceTableB, b);
  const RxSyncSourceRowC* rowC = nullptr;
  for (const RxSyncSourceRowC* row = RxSyncSourceTableC; row->Id != 0xFF; ++row) {
    if (row->Id == c) {
      rowC = row;
      break;
    }
  }
  if (!rowA || !rowB || !rowC) return STATUS_INVALID_PARAMETER;
  // Auxiliary selects the Aux columns, IO 0x08 instead of 0x07, and AFE 0x15[5:4] instead of
  // [7:6].
  const UCHAR va = auxiliary ? rowA->Aux : rowA->Main;
  const UCHAR vb = auxiliary ? rowB->Aux : rowB->Main;
  const UCHAR vc = auxiliary ? rowC->Aux : rowC->Main;
  const UCHAR afeBit = auxiliary ? rowC->AuxAfeBit : rowC->MainAfeBit;
  const UCHAR afe15 = auxiliary ? rowC->AuxAfe15 : rowC->MainAfe15;
  // A channel's three selections are needed values: none of them may be missing.
  if (va == kNoWrite || vb == kNoWrite || vc == kNoWrite) return STATUS_INVALID_PARAMETER;
  const UCHAR io = auxiliary ? 0x08 : 0x07;
  WriteRegisterField(Io(), io, 0x30, 4, va);
  WriteRegisterField(Io(), io, 0x0C, 2, vb);
  // The result is that of the last write performed; a failure in an earlier write is not reported.
  NTSTATUS result = WriteRegisterField(Io(), io, 0x03, 0, vc);
  if (afeBit != kNoWrite) result = WriteBit(Afe(), 0x02, 6, afeBit);
  if (afe15 != kNoWrite) result = WriteRegisterField(Afe(), 0x15, auxiliary ? 0x30 : 0xC0, auxiliary ? 4 : 6, afe15);
  return result;
}

NTSTATUS CRXADV7604::SetAfeInputMux(ULONG channel, ULONG pin) {
  if (channel > 2) return STATUS_INVALID_PARAMETER;
  // An unknown pin fails without a write. A known pin writes its code for this channel, which may
  // be 0.
  for (const AfePinRow* row = kAfePins; row->Pin != 0xFF; ++row) {
    if (row->Pin == pin) {
      const AfeMuxField& f = kAfeMuxFields[channel];
      return WriteRegisterField(Afe(), f.Register, f.Mask, f.Shift, row->Code[channel]);
    }
  }
  return STATUS_INVALID_PARAMETER;
}

NTSTATUS CRXADV7604::SetAaFilterEnable(ULONG on) { return WriteRegisterField(Afe(), 0x05, 0x07, 0, on ? 0x07 : 0); }

NTSTATUS CRXADV7604::SetAaFilterBandwidth(ULONG id) {
  if (id > 15) return STATUS_INVALID_PARAMETER;
  // The id splits into a = id / 4 and b = id & 3. For example, id 14 gives a = 3 and b = 2, so
  // spread is 0x41 and AFE 0x07[6:5] receives 2.
  const UCHAR a = static_cast<UCHAR>(id / 4);
  const UCHAR b = static_cast<UCHAR>(id & 3);
  // The two bits of `a` go to AFE 0x06 bit 5 (high) and AFE 0x07 bit 7 (low) in one
  // 2-byte write. The 16-bit helper takes the first byte's bits from value >> 1, so
  // the high bit is handed over at bit 6 (a plain `a` would lose it).
  const USHORT spread = static_cast<USHORT>(((a >> 1) & 1) << 6 | (a & 1));
  WriteRegisterField16(Afe(), 0x06, 0x20, 0x80, 7, spread);
  return WriteRegisterField(Afe(), 0x07, 0x60, 5, b);
}

NTSTATUS CRXADV7604::LookupAAFilterConfig(ULONG frequency, ULONG type, ULONG mode, PUCHAR value) {
  if (!value) return STATUS_INVALID_PARAMETER;
  ULONG multiplier;
  // Types 1 and 4 both scale by 2 and types 2 and 5 by 4; any other type fails before the table is
  // searched.
  switch (type) {
    case 0: multiplier = 1; break;
    case 1: case 4: multiplier = 2; break;
    case 2: case 5: multiplier = 4; break;
    case 3: multiplier = 8; break;
    default: return STATUS_UNSUCCESSFUL;
  }
  // The product is truncated to 16 bits before it is compared with the row bounds.
  const USHORT scaled = static_cast<USHORT>(frequency * multiplier);
  for (const RxAaFilterRow* row = kAaFilters; row->Mode != 0; ++row) {
    if (row->Mode == mode && scaled >= row->Lower && scaled <= row->Upper) {
      *value = row->Value;
      return STATUS_SUCCESS;
    }
  }
  return STATUS_UNSUCCESSFUL;
}

UCHAR CRXADV7604::IsVideoPllLocked(UCHAR port) {
  // With kRxPortNone the lock bit is returned whatever port is selected. Otherwise the port must
  // be 3 or less and equal HDMI 0x00[1:0], or the result is 0.
  if (port != kRxPortNone) {
    if (port > 3) return 0;
    if (ReadRegisterField(Hdmi(), 0x00, 0x03, 0x03, 0, 1) != port) return 0;
  }
  return ReadBit(Hdmi(), 0x04, 1);
}

NTSTATUS CRXADV7604::SetAudioOutputMode(ULONG mode) {
  UCHAR a;
  UCHAR b;
  UCHAR c;
  // Mode 3 and anything above 4 are rejected before a write. For example, mode 1 sets HDMI 0x02
  // bit 1, clears 0x02 bit 0, and sets 0x01 bits 1 and 0.
  switch (mode) {
    case 0: a = 0, b = 1, c = 0; break;
    case 1: a = 0, b = 1, c = 1; break;
    case 2: a = 1, b = 1, c = 0; break;
    case 4: a = 0, b = 0, c = 0; break;
    default: return STATUS_INVALID_PARAMETER;
  }
  WriteBit(Hdmi(), 0x02, 1, b);
  WriteBit(Hdmi(), 0x02, 0, a);
  WriteBit(Hdmi(), 0x01, 1, b);
  return WriteBit(Hdmi(), 0x01, 0, c);
}

// ---- video standards and graphics timing ----

NTSTATUS CRXADV7604::LookupFormatConfig(ULONG index, ULONG type, RxFormatRecord* out) {
  if (!out) return STATUS_INVALID_PARAMETER;
  // Other types succeed with *out untouched, so HAL_MwRxSetInpVidCfg works on its zero-initialised
  // record.
  if (type != 2 && type != 3 && type != 4 && type != 6 && type != 9) return STATUS_SUCCESS;
  const RxFormatConfigEntry* entry = FormatEntry(index);
  if (!entry) return STATUS_INVALID_PARAMETER;
  // Records end at Type 0, and the first record of the requested type is copied.
  for (const RxFormatRecord* record = entry->Records; record->Type != 0; ++record) {
    if (record->Type == type) {
      *out = *record;
      return STATUS_SUCCESS;
    }
  }
  return STATUS_UNSUCCESSFUL;
}

NTSTATUS CRXADV7604::HAL_MwRxSetInpVidCfg(ULONG index, ULONG mode) {
  RxFormatRecord record = {};
  if (!NT_SUCCESS(LookupFormatConfig(index, mode, &record))) return STATUS_UNSUCCESSFUL;
  // Graphics timing is turned off before the standard is programmed, and any failure status from
  // HAL_RxSetInpVidCfg is reported as STATUS_UNSUCCESSFUL.
  if (record.Value[0] != kRxFormatManual) {
    ConfigureAutoGraphics(nullptr);
    if (!NT_SUCCESS(HAL_RxSetInpVidCfg(mode, record.Value[0], record.Value[1], record.Value[2])))
      return STATUS_UNSUCCESSFUL;
    return STATUS_SUCCESS;
  }
  m_pServices->Trace("%s No direct support: Manual Configuration Via AutoGraphics Mode\r\n",
                     "CRXADV7604::HAL_MwRxSetInpVidCfg");
  const RxFormatConfigEntry* entry = FormatEntry(index);
  // The entry's manual timing is copied and programmed, and ConfigureAutoGraphics's own status is
  // not passed on.
  if (!entry || !entry->Manual) return STATUS_UNSUCCESSFUL;
  const RxGraphicsConfig manual = *entry->Manual;
  ConfigureAutoGraphics(&manual);
  return STATUS_SUCCESS;
}

NTSTATUS CRXADV7604::WriteSyncOutputScript(ULONG resolutionId, ULONG mode) {
  if (mode < kRxOpModeHdmi || mode > kRxOpModeGraphics) return STATUS_INVALID_PARAMETER;
  // IO 0x06 bits 1 and 2 are cleared before any script is chosen, and this happens for HDMI mode
  // as well.
  WriteBit(Io(), 0x06, 1, 0);
  WriteBit(Io(), 0x06, 2, 0);
  const RxRegisterScript* script = kSyncDefault;
  // HDMI mode always gets the default script. Unlisted ids, and ids 17 and 18 through kSync3, also
  // end up with the default one.
  if (mode != kRxOpModeHdmi) {
    switch (resolutionId) {
      case 2: case 3: script = kSync1; break;
      case 6: case 7: script = kSync2; break;
      case 17: case 18: script = kSync3; break;
      case 21: case 22: script = kSync4; break;
      default: break;
    }
  }
  WriteRegisterScript(script);
  return STATUS_SUCCESS;
}

NTSTATUS CRXADV7604::ConfigureAutoGraphics(const RxGraphicsConfig* config) {
  const UCHAR cp = Cp();
  if (!config) {
    // Graphics timing off.
    WriteBit(Io(), 0x16, 7, 0);
    WriteBit(cp, 0x91, 6, 1);
    WriteRegisterField16(cp, 0x8F, 0x07, 0xFF, 0, 0);
    WriteRegisterField16(cp, 0x47, 0x07, 0xFF, 0, 0);
    WriteRegisterField16(cp, 0xAB, 0xFF, 0xF0, 4, 0);
    WriteRegisterField16(cp, 0x46, 0xFF, 0xE0, 5, 0);
    WriteBit(cp, 0x7B, 2, 1);
    // Clears the CP 0xA2/0xA3, 0xA5/0xA6 and 0xA8/0xA9 pairs; the last two pairs are the ones the
    // SyncWindow values fill below.
    for (UCHAR i = 0; i < 3; ++i) {
      WriteRegisterField16(cp, static_cast<UCHAR>(0xA2 + 3 * i), 0xFF, 0xF0, 4, 0);
      WriteRegisterField16(cp, static_cast<UCHAR>(0xA3 + 3 * i), 0x0F, 0xFF, 0, 0);
    }
    WriteRegisterField16(cp, 0x8A, 0x01, 0xF0, 4, 4);
    WriteRegisterField(cp, 0x8A, 0xF8, 3, 4);
    return STATUS_SUCCESS;
  }

  // These fields are checked before any write. A divider above 8191 is rejected only after
  // SetGraphicsPrimaryMode has already written.
  if (config->PllDivider == 0 || config->Timing[0] == 0 || config->Timing[2] == 0) return STATUS_INVALID_PARAMETER;
  SetGraphicsPrimaryMode();
  if (config->PllDivider > 8191) return STATUS_INVALID_PARAMETER;

  UCHAR pll[2] = {};
  // If the read fails, the PLL is left alone but the timing writes still go ahead.
  if (NT_SUCCESS(HAL_I2CReadByte(Io(), 0x16, &pll[0]))) {
    // The 13-bit divider is split: its high five bits join the preserved IO 0x16 bits 7:6 with bit
    // 7 forced on. For example, 2200 read against 0x40 gives 0xC8, then 0x98.
    pll[0] = static_cast<UCHAR>((config->PllDivider >> 8) | (pll[0] & 0xC0) | 0x80);
    pll[1] = static_cast<UCHAR>(config->PllDivider & 0xFF);
    HAL_I2CWriteBlock(Io(), 0x16, pll, 2);
  }

  WriteBit(cp, 0x91, 6, config->Interlaced & 1);
  WriteRegisterField16(cp, 0x8F, 0x07, 0xFF, 0, config->Timing[0]);
  WriteRegisterField16(cp, 0x47, 0x07, 0xFF, 0, config->Timing[1]);
  WriteRegisterField16(cp, 0xAB, 0xFF, 0xF0, 4, config->Timing[2]);
  WriteRegisterField16(cp, 0x46, 0xFF, 0xE0, 5, config->Timing4);

  // Mode 0 ends after the timing. A mode above 2 fails with that timing already written.
  if (config->PositionMode == 0) return STATUS_SUCCESS;
  if (config->PositionMode > 2) return STATUS_INVALID_PARAMETER;

  // The 10-bit bases position the picture vertically, the 4-bit ones horizontally.
  RxPositionAxis& vertical = m_Position.Axis[1];
  RxPositionAxis& horizontal = m_Position.Axis[0];
  vertical.Offset = horizontal.Offset = 0;
  vertical.BaseA = SignExtend(config->Base10[0], 10);
  vertical.BaseB = SignExtend(config->Base10[1], 10);
  // The limits keep Base + Offset inside signed 10 bits for both bases. For example, BaseA 100 and
  // BaseB -20 give a minimum of -492 and a maximum of 411.
  vertical.Minimum = -512 - (vertical.BaseA < vertical.BaseB ? vertical.BaseA : vertical.BaseB);
  vertical.Maximum = 511 - (vertical.BaseA > vertical.BaseB ? vertical.BaseA : vertical.BaseB);
  horizontal.BaseA = SignExtend(config->Base4[0], 4);
  horizontal.BaseB = SignExtend(config->Base4[1], 4);
  horizontal.Minimum = -8 - (horizontal.BaseA < horizontal.BaseB ? horizontal.BaseA : horizontal.BaseB);
  horizontal.Maximum = 7 - (horizontal.BaseA > horizontal.BaseB ? horizontal.BaseA : horizontal.BaseB);

  // Because the offsets were just reset, the bases themselves are written, masked to 10 or 4 bits;
  // for example, -20 becomes 0x3EC.
  WriteScatteredField(cp, kStartPositionA, 2, static_cast<ULONG>(vertical.BaseA + vertical.Offset) & 0x3FF);
  WriteRegisterField16(cp, 0x8B, 0x03, 0xFF, 0, static_cast<USHORT>((vertical.BaseB + vertical.Offset) & 0x3FF));
  WriteRegisterField(cp, 0x8E, 0xF0, 4, static_cast<UCHAR>((horizontal.BaseA + horizontal.Offset) & 0xF));
  WriteRegisterField(cp, 0x8E, 0x0F, 0, static_cast<UCHAR>((horizontal.BaseB + horizontal.Offset) & 0xF));
  // The four sync-window values fill the CP pairs that the nullptr path clears.
  WriteRegisterField16(cp, 0xA5, 0xFF, 0xF0, 4, config->SyncWindow[0]);
  WriteRegisterField16(cp, 0xA6, 0x0F, 0xFF, 0, config->SyncWindow[1]);
  WriteRegisterField16(cp, 0xA8, 0xFF, 0xF0, 4, config->SyncWindow[2]);
  WriteRegisterField16(cp, 0xA9, 0x0F, 0xFF, 0, config->SyncWindow[3]);
  return STATUS_SUCCESS;
}
