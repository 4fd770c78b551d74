// CLFE3: the board FPGA's control registers.

#include "driver/source/avs_capture/chips/lfe3.h"

#include "driver/source/avs_capture/bus_adapter.h"
#include "driver/source/avs_capture/capture_device.h"
#include "driver/source/avs_capture/os_services.h"

namespace {

// Destroy frees the object with this tag, so the object must have been allocated with the same
// one.
constexpr ULONG kTag = KX_TAG('K', 'r', 'e', 'l');
// Every register access of this class goes over bus index 0 of the bus adapter.
constexpr ULONG kFpgaBus = 0;

// Labels of the trace lines, indexed by the argument; anything past a table's end
// takes the table's "other" label.
const char* const kResolutionLabels[] = {
    "640_480",   "720_480",  "720_576",  "800_600",   "1024_768",  "1280_720",  "1280_768",
    "1280_800",  "1280_1024", "1360_768", "1440_900", "1680_1050", "1920_1080",
};
// These tables only label trace lines: the argument itself reaches the FPGA whatever its label, so
// an index past a table's end is still written.
const char* const kRateLabels[] = {"60p", "60i", "30p", "50p", "50i", "25p", "24p"};
const char* const kColourLabels[] = {"RGB24", "YUV_444", "YUY2_422", "UYVY_422"};
const char* const kAudioModeLabels[] = {"Data length", "fix to 32bits"};
const char* const kSampleSizeLabels[] = {"16bits", "24bits"};
const char* const kSampleRateLabels[] = {"32KHz", "44.1KHz", "48KHz", "96KHz", "192KHz"};
const char* const kChannelLabels[] = {"2ch", "4ch", "6ch", "8ch"};
const char* const kJustificationLabels[] = {"LEFT", "RIGHT"};
const char* const kEndianLabels[] = {"BIG", "LITTLE"};

template <size_t N>
const char* Label(const char* const (&labels)[N], ULONG index, const char* other) {
  // N is deduced from the table, so the bound follows its size: with kRateLabels (N = 7), index 6
  // gives "24p" and index 7 gives `other`.
  return index < N ? labels[index] : other;
}

// The first write of the colour register per colour argument; kNoColourWrite keeps
// the register's old format bits (YUV 4:4:4 and unknown arguments).
constexpr USHORT kNoColourWrite = 0x100;
// Indexed by kLfeColor*: RGB24 writes 0x08, YUY2 writes 0x01, UYVY writes 0x00 and YUV 4:4:4
// writes nothing.
const USHORT kColourFirstWrite[] = {0x08, kNoColourWrite, 0x01, 0x00};

// One LED slot: the values of registers 0x80..0x85 (kSkip: not written in this
// slot), then the commit register 0x86. Rows as in the LED program table.
constexpr USHORT kSkip = 0x100;
// USHORT so that kSkip (0x100) lies outside every byte value; the real values are cast to UCHAR
// when written.
struct LedSlot {
  USHORT Slot[6];  // 0x80 selection/kind, 0x81 level, 0x82 end level, 0x83/0x84 period, 0x85 ramp
  UCHAR Commit;    // 0x86: slots of the pattern << 4 | this slot
};

// The non-SuperSpeed default of HardwareInit: two slots on selection 0x22, at level 0 and then at
// level 100.
const LedSlot kLedPattern13[] = {
    {{0x22, 0, kSkip, 0x01, 0xF4, kSkip}, 0x21},
    {{0x22, 100, kSkip, 0x03, 0xE8, kSkip}, 0x22},
};
// Four slots (commit high nibble 4), alternating selections 0x12 and 0x22, each with a level-0
// slot and a lit slot.
const LedSlot kLedPattern16[] = {
    {{0x12, 0, kSkip, 0x01, 0xF4, kSkip}, 0x41},
    {{0x12, 30, kSkip, 0x00, 0xC8, kSkip}, 0x42},
    {{0x22, 0, kSkip, 0x01, 0xF4, kSkip}, 0x43},
    {{0x22, 100, kSkip, 0x00, 0xC8, kSkip}, 0x44},
};
// This and pattern 18 also write the end level (0x82) and the ramp (0x85): one slot goes from 0 to
// the top level and the next goes back.
const LedSlot kLedPattern17[] = {
    {{0x13, 0, 70, 0x03, 0xE8, 2}, 0x21},
    {{0x13, 70, 0, 0x03, 0xE8, 2}, 0x22},
};
const LedSlot kLedPattern18[] = {
    {{0x23, 0, 100, 0x03, 0xE8, 2}, 0x21},
    {{0x23, 100, 0, 0x03, 0xE8, 2}, 0x22},
};
// The SuperSpeed default: LED 2 steady at level 100.
const LedSlot kLedSteady2[] = {
    {{0x21, 100, kSkip, kSkip, kSkip, kSkip}, 0x11},
};

}  // namespace

// Does no bus I/O; Version stays 0 until HardwareInit reads it.
CLFE3::CLFE3(COsServices* services, CBusAdapter* bus, CCaptureDevice* device) {
  Services = services;
  Bus = bus;
  Device = device;
  Address = LFE3_I2C_ADDRESS;
  Version = 0;
}

// The destructor is private, so this is the only way to end the object; with bit 0 clear the
// memory stays with the caller.
void CLFE3::Destroy(ULONG flags) {
  if (Services) Services->Trace("%s", "CLFE3::~CLFE3");
  this->~CLFE3();
  if (flags & 1) ExFreePoolWithTag(this, kTag);
}

NTSTATUS CLFE3::WriteRegister(UCHAR reg, UCHAR value) {
  const UCHAR data[2] = {reg, value};
  // Byte 0 goes out as the register number, byte 1 as its value; a null Bus fails and is traced
  // like a bus failure.
  const NTSTATUS status = Bus ? Bus->I2CSubSend(Address, nullptr, 0, data, 2, kFpgaBus) : STATUS_UNSUCCESSFUL;
  if (status != STATUS_SUCCESS && Services) Services->Trace("%s  I2CSubSend fail!", "CLFE3::WriteRegister");
  return status;
}

NTSTATUS CLFE3::ReadRegister(UCHAR reg, PUCHAR value) {
  UCHAR byte = 0;
  // The register goes out as a one-byte sub-address; the byte lands in a local, so `value` is left
  // untouched on failure.
  const NTSTATUS status = Bus ? Bus->I2CSubRecv(Address, &reg, 1, &byte, 1, kFpgaBus) : STATUS_UNSUCCESSFUL;
  if (status != STATUS_SUCCESS) {
    if (Services) Services->Trace("%s  I2CSubRecv fail!", "CLFE3::ReadRegister");
    return status;
  }
  if (value) *value = byte;
  return status;
}

// Each slot in register order, then its commit; only the last write's status counts.
static NTSTATUS RunLedProgram(CLFE3* fpga, const LedSlot* slots, size_t count) {
  NTSTATUS status = STATUS_SUCCESS;
  // A failed slot-register write or an earlier failed commit does not stop the program or change
  // its result; zero slots return STATUS_SUCCESS.
  for (size_t i = 0; i < count; ++i) {
    for (UCHAR r = 0; r < 6; ++r) {
      if (slots[i].Slot[r] != kSkip) fpga->WriteRegister((UCHAR)(REG_LFE_LED_SELECT + r), (UCHAR)slots[i].Slot[r]);
    }
    status = fpga->WriteRegister(REG_LFE_LED_COMMIT, slots[i].Commit);
  }
  return status;
}

// The count is taken from the array type, so it cannot drift from the table.
template <size_t N>
static NTSTATUS RunLedProgram(CLFE3* fpga, const LedSlot (&slots)[N]) {
  return RunLedProgram(fpga, slots, N);
}

// Only the version read, the format and the PWM mode can fail it; the LED program's status is
// ignored, and a null Device skips the LEDs.
NTSTATUS CLFE3::HardwareInit() {
  if (Services) Services->Trace("%s +", "CLFE3::HardwareInit");
  NTSTATUS status = ReadRegister(REG_LFE_VERSION, &Version);
  if (status != STATUS_SUCCESS) {
    if (Services) Services->Trace("%s  GetVersion fail", "CLFE3::HardwareInit");
    return status;
  }
  if (Services) Services->TraceValue("%s  FPGA version = 0x%02X", "CLFE3::HardwareInit", Version);

  // Index 12 is "1920_1080" and rate 0 is "60p"; flag 0 adds no RGB bit.
  status = SetVideoInputFormat(12, 0, kLfeColorUyvy, 0);
  if (status != STATUS_SUCCESS) {
    if (Services) Services->Trace("%s  SetVideoInputFormat fail", "CLFE3::HardwareInit");
    return status;
  }

  status = SetPWMMode();
  if (status != STATUS_SUCCESS) {
    if (Services) Services->Trace("%s  SetPWM fail", "CLFE3::HardwareInit");
    return status;
  }

  if (Device) {
    if (Device->m_SuperSpeed)
      RunLedProgram(this, kLedSteady2);
    else
      SetLedPattern13();
  }
  if (Services) Services->Trace("%s -", "CLFE3::HardwareInit");
  return status;
}

// The first write's status is not checked.
NTSTATUS CLFE3::SetPWMMode() {
  WriteRegister(REG_LFE_PWM_MODE_1, 3);
  return WriteRegister(REG_LFE_PWM_MODE_2, 3);
}

NTSTATUS CLFE3::SetVideoInputFormat(ULONG resolution, ULONG rate, ULONG colour, LONG flag) {
  static const char kName[] = "CLFE3::SetVideoInputFormat";
  if (Services) {
    Services->Trace("%s +", kName);
    Services->TraceValue("%s  Video Input Resolution [%s]", kName, Label(kResolutionLabels, resolution, "unknown"));
    Services->TraceValue("%s  Video Input Frame Rate [%s]", kName, Label(kRateLabels, rate, "unknown"));
    Services->TraceValue("%s  Video Input Color Format [%s]", kName, Label(kColourLabels, colour, "unknown"));
  }

  // A colour past the table, such as 7, is treated like YUV 4:4:4: no first write.
  const USHORT first = colour < sizeof(kColourFirstWrite) / sizeof(kColourFirstWrite[0]) ? kColourFirstWrite[colour]
                                                                                         : kNoColourWrite;
  // Its status is not checked: the read-back that follows decides.
  if (first != kNoColourWrite) WriteRegister(REG_LFE_VI_CLR_FMT, (UCHAR)first);

  UCHAR format = 0;
  NTSTATUS status = ReadRegister(REG_LFE_VI_CLR_FMT, &format);
  if (status != STATUS_SUCCESS) {
    if (Services) Services->Trace("%s  read REG_LFE_VI_CLR_FMT fail", kName);
    return status;
  }
  // The flag only sets bit 2 and never clears it. RGB24, YUY2 and UYVY clear it through their
  // first write, but YUV 4:4:4 keeps whatever bit 2 was.
  if (flag) format |= LFE_VI_CLR_FMT_RGB_FLAG;
  status = WriteRegister(REG_LFE_VI_CLR_FMT, format);
  if (status != STATUS_SUCCESS) {
    if (Services) Services->Trace("%s  write REG_LFE_VI_CLR_FMT fail", kName);
    return status;
  }

  // Only the low byte goes out: resolution 268 writes 12.
  status = WriteRegister(LFE_VI_RES, (UCHAR)resolution);
  if (status != STATUS_SUCCESS) {
    if (Services) Services->Trace("%s  write LFE_VI_RES fail", kName);
    return status;
  }
  status = WriteRegister(LFE_VI_FR, (UCHAR)rate);
  // A failed frame-rate write is traced, and its status is the result.
  if (status != STATUS_SUCCESS && Services) Services->Trace("%s  write LFE_VI_FR fail", kName);
  if (Services) Services->Trace("%s -", kName);
  return status;
}

NTSTATUS CLFE3::SetAudioInputFormat(ULONG mode, ULONG sampleRate, ULONG sampleSize, ULONG channels,
                                    ULONG justification, ULONG endianness) {
  static const char kName[] = "CLFE3::SetAudioInputFormat";
  if (Services) {
    Services->Trace("%s +", kName);
    Services->TraceValue("%s  Audio Input Mode [%s]", kName, Label(kAudioModeLabels, mode, "unknow"));
    // The sample size is traced only for mode 1, "fix to 32bits".
    if (mode == 1)
      Services->TraceValue("%s  Audio Sample Size [%s]", kName, Label(kSampleSizeLabels, sampleSize, "unknow"));
    Services->TraceValue("%s  Audio Sample Rate [%s]", kName, Label(kSampleRateLabels, sampleRate, "unknow"));
    Services->TraceValue("%s  Audio Channels [%s]", kName, Label(kChannelLabels, channels, "unknow"));
    Services->TraceValue("%s  Audio Justification [%s]", kName,
                         Label(kJustificationLabels, justification, "unknow"));
    Services->TraceValue("%s  Audio Endianness [%s]", kName, Label(kEndianLabels, endianness, "unknow"));
  }
  // Only 1 gives 0x0F; 0, 2 or any other value writes 0x00.
  const NTSTATUS status = WriteRegister(REG_LFE_AI_FMT2, endianness == 1 ? 0x0F : 0x00);
  if (status != STATUS_SUCCESS && Services) Services->Trace("%s  write REG_LFE_AI_FMT2 fail", kName);
  if (Services) Services->Trace("%s -", kName);
  return status;
}

// Read-modify-write of the system control register: only the work bit changes.
static NTSTATUS SetSysCtlWorkBit(CLFE3* fpga, bool work) {
  static const char kName[] = "CLFE3::SetWorkMode";
  UCHAR value = 0;
  NTSTATUS status = fpga->ReadRegister(REG_LFE_SYS_CTL, &value);
  if (status != STATUS_SUCCESS) {
    // The trace names whichever public method led here.
    if (fpga->Services) fpga->Services->Trace("%s  read REG_LFE_SYS_CTL fail", work ? kName : "CLFE3::SetIdleMode");
    return status;
  }
  // The other bits are kept: 0x05 becomes 0x07 for work, and 0x07 becomes 0x05 for idle.
  value = work ? (UCHAR)(value | LFE_SYS_CTL_WORK) : (UCHAR)(value & ~LFE_SYS_CTL_WORK);
  status = fpga->WriteRegister(REG_LFE_SYS_CTL, value);
  if (status != STATUS_SUCCESS && fpga->Services)
    fpga->Services->Trace("%s  write REG_LFE_SYS_CTL fail", work ? kName : "CLFE3::SetIdleMode");
  return status;
}

NTSTATUS CLFE3::SetWorkMode() { return SetSysCtlWorkBit(this, true); }

NTSTATUS CLFE3::SetIdleMode() { return SetSysCtlWorkBit(this, false); }

ULONG CLFE3::GetMode() {
  UCHAR value = 0;
  ULONG mode = kLfeModeUnknown;
  // A failed read gives kLfeModeUnknown, so it is never taken for idle.
  if (ReadRegister(REG_LFE_SYS_CTL, &value) == STATUS_SUCCESS)
    mode = (value & LFE_SYS_CTL_WORK) ? kLfeModeWork : kLfeModeIdle;
  if (Services) Services->TraceValue("%s  LFE3 mode %d", "CLFE3::GetMode", (int)mode);
  return mode;
}

NTSTATUS CLFE3::SetInterPattern(UCHAR on) {
  // Any nonzero `on` writes 0x03, and zero writes 0x01; the trace line appears only on failure.
  const NTSTATUS status = WriteRegister(REG_LFE_INTER_PATTERN, on ? 0x03 : 0x01);
  if (status != STATUS_SUCCESS && Services) Services->TraceValue("%s  set internal pattern %d", "CLFE3::SetInterPattern", (int)on);
  return status;
}

UCHAR CLFE3::getEnableFPGAScaler() {
  UCHAR value = 0;
  if (ReadRegister(REG_LFE_FPGA_SCALER, &value) != STATUS_SUCCESS) {
    if (Services) Services->Trace("%s  Read register failed", "CLFE3::getEnableFPGAScaler");
    return 0;
  }
  // The higher bits of the register are dropped from the result.
  return value & 0x01;
}

void CLFE3::setEnableFPGAScaler(ULONG value) {
  // Values above 255 are truncated: 0x101 writes 0x01.
  if (WriteRegister(REG_LFE_FPGA_SCALER, (UCHAR)value) != STATUS_SUCCESS && Services)
    Services->Trace("%s  Write register failed", "CLFE3::setEnableFPGAScaler");
}

// Each pattern returns the status of its last commit only.
NTSTATUS CLFE3::SetLedPattern13() { return RunLedProgram(this, kLedPattern13); }
NTSTATUS CLFE3::SetLedPattern16() { return RunLedProgram(this, kLedPattern16); }
NTSTATUS CLFE3::SetLedPattern17() { return RunLedProgram(this, kLedPattern17); }
NTSTATUS CLFE3::SetLedPattern18() { return RunLedProgram(this, kLedPattern18); }
