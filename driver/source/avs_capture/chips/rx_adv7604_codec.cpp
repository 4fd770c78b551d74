// CRXADV7604: the second board's audio codec (TI3101 at 0x30 on the second I2C bus):
// reset and defaults, line-in volume and mute of the left and right ADC paths. Not
// every board of the variant carries it: byte 19 bit 0 of the board descriptor says
// so, and every method looks at that bit before it touches the bus.

#include "driver/source/avs_capture/capture_device.h"
#include "driver/source/avs_capture/chips/rx_adv7604.h"
#include "driver/source/avs_capture/os_services.h"

namespace {

constexpr UCHAR kCodec = RX_CODEC_ADDRESS;
constexpr ULONG kLeft = 0;
constexpr ULONG kRight = 1;
constexpr ULONG kBoth = 2;

// Page-0 registers of each channel: the ADC PGA (bit 7 mute, bits 6:0 gain) and the
// line-input route (bit 2 clear: the input is cut).
const UCHAR kPgaRegister[2] = {15, 16};
const UCHAR kRouteRegister[2] = {19, 22};
constexpr UCHAR kPgaMuteMask = 0x80;
constexpr UCHAR kPgaMuteShift = 7;

// The codec's reset line: expander port 0 pin 5, active low.
constexpr ULONG kResetPin = 5;
constexpr ULONG kResetStepMs = 10;
constexpr UCHAR kInitialLevel = 5;
constexpr UCHAR kInitialPgaGain = 13;

// The defaults after the reset, in the order they are written.
struct CodecRegisterValue {
  UCHAR Register;
  UCHAR Value;
};
const CodecRegisterValue kDefaults[] = {
    {3, 0x90}, {4, 0x74}, {5, 0x13}, {6, 0xDC}, {11, 0x01}, {8, 0xC0}, {9, 0x30}, {12, 0x00}, {21, 0x78}, {24, 0x78},
};

// Levels 0 to 6 keep the PGA at its lowest gain and step the line input's own level
// (8 per level); from 7 the route stays at its top and the PGA gain rises by 3 per
// level, up to 88 from level 31.
UCHAR PgaGain(UCHAR level) {
  if (level <= 6) return kInitialPgaGain;
  if (level <= 30) return static_cast<UCHAR>(3 * level - 5);
  return 88;
}
UCHAR Route(UCHAR level, BOOLEAN muted) {
  const UCHAR connected = level <= 6 ? static_cast<UCHAR>((6 - level) * 8 + 20) : 20;
  return muted ? static_cast<UCHAR>(connected - 4) : connected;
}

const char kNotFitted[] = "%s  This SKU does not support TI3101.";

// The codec is fitted: the descriptor's bit; without device or descriptor it is not.
BOOLEAN CodecFitted(CRXADV7604& rx, const char* name) {
  const CCaptureDevice* device = rx.m_pDev;
  if (device && device->m_pBoardDescriptor &&
      (device->m_pBoardDescriptor->Bytes[kBoardFlagsByte] & kBoardFlagCodec) != 0)
    return TRUE;
  rx.m_pServices->Trace(kNotFitted, name);
  return FALSE;
}

// A setter's arguments: the channels its code names (0 or 1 alone, 2 both), or
// STATUS_INVALID_PARAMETER for a missing argument or any other code.
NTSTATUS SetterChannels(CRXADV7604& rx, const char* undefinedTrace, const char* name, const void* value,
                        const ULONG* channel, ULONG* first, ULONG* last) {
  if (!value || !channel) return STATUS_INVALID_PARAMETER;
  if (*channel > kBoth) {
    rx.m_pServices->Trace(undefinedTrace, name);
    return STATUS_INVALID_PARAMETER;
  }
  *first = *channel == kBoth ? kLeft : *channel;
  *last = *channel == kBoth ? kRight : *channel;
  return STATUS_SUCCESS;
}

// Gain, then route, of the channel's stored level (its mute flag chooses the route).
void WriteLevel(CRXADV7604& rx, ULONG channel) {
  const UCHAR level = rx.m_CodecVolume[channel];
  rx.HAL_I2CWriteByte(kCodec, kPgaRegister[channel], PgaGain(level));
  rx.HAL_I2CWriteByte(kCodec, kRouteRegister[channel], Route(level, rx.m_CodecMute[channel] != 0));
}

}  // namespace

void CRXADV7604::TI3101Init() {
  static const char kName[] = "CRXADV7604::TI3101Init";
  if (!CodecFitted(*this, kName)) return;
  m_pServices->Trace("%s +", kName);
  m_pServices->Trace("%s  Reset TI3101", kName);
  static const ULONG kLevels[] = {1, 0, 1};
  for (ULONG level : kLevels) {
    if (!NT_SUCCESS(SetExpanderPin(kResetPin, level))) m_pServices->Trace("%s  PCA9539A SetGPIO fail!", kName);
    SleepMs(kResetStepMs);
  }
  for (const CodecRegisterValue& d : kDefaults) HAL_I2CWriteByte(kCodec, d.Register, d.Value);
  const UCHAR level = kInitialLevel;
  const ULONG left = kLeft;
  const ULONG right = kRight;
  TI3101SetVolume(&level, &left);
  TI3101SetVolume(&level, &right);
  HAL_I2CWriteByte(kCodec, kPgaRegister[kLeft], kInitialPgaGain);
  HAL_I2CWriteByte(kCodec, kPgaRegister[kRight], kInitialPgaGain);
  m_pServices->Trace("%s -", kName);
}

NTSTATUS CRXADV7604::TI3101SetVolume(const UCHAR* level, const ULONG* channel) {
  static const char kName[] = "CRXADV7604::TI3101SetVolume";
  if (!CodecFitted(*this, kName)) return STATUS_SUCCESS;
  m_pServices->Trace("%s CRXADV7604::TI3101SetVolume +", kName);
  ULONG first = 0;
  ULONG last = 0;
  const NTSTATUS status = SetterChannels(*this, "%s CRXADV7604::TI3101SetVolume Error: Channel is undefined", kName,
                                         level, channel, &first, &last);
  if (NT_SUCCESS(status)) {
    for (ULONG c = first; c <= last; ++c) {
      m_CodecVolume[c] = *level;
      WriteLevel(*this, c);
    }
  }
  m_pServices->Trace("%s CRXADV7604::TI3101SetVolume -", kName);
  return status;
}

UCHAR CRXADV7604::TI3101GetVolume(const ULONG* channel) {
  static const char kName[] = "CRXADV7604::TI3101GetVolume";
  if (!CodecFitted(*this, kName)) return 0;
  m_pServices->Trace("%s +", kName);
  UCHAR level = m_CodecVolume[kLeft];
  if (channel && (*channel == kLeft || *channel == kRight)) {
    level = m_CodecVolume[*channel];
  } else {
    m_pServices->TraceValue(
        "%s CRXADV7604::TI3101GetVolume Error: Get volume should not use BOTH_CHANNEL, return the left one %d", kName,
        level);
  }
  m_pServices->Trace("%s -", kName);
  return level;
}

NTSTATUS CRXADV7604::TI3101SetMute(const ULONG* mute, const ULONG* channel) {
  static const char kName[] = "CRXADV7604::TI3101SetMute";
  if (!CodecFitted(*this, kName)) return STATUS_SUCCESS;
  m_pServices->Trace("%s +", kName);
  ULONG first = 0;
  ULONG last = 0;
  const NTSTATUS status = SetterChannels(*this, "%s CRXADV7604::TI3101SetMute Error: Channel is undefined", kName,
                                         mute, channel, &first, &last);
  if (NT_SUCCESS(status)) {
    for (ULONG c = first; c <= last; ++c) {
      if (*mute) {
        HAL_I2CWriteByte(kCodec, kRouteRegister[c], 0);
        WriteRegisterField(kCodec, kPgaRegister[c], kPgaMuteMask, kPgaMuteShift, 1);
        m_CodecMute[c] = 1;
      } else {
        WriteRegisterField(kCodec, kPgaRegister[c], kPgaMuteMask, kPgaMuteShift, 0);
        m_CodecMute[c] = 0;
        WriteLevel(*this, c);
      }
    }
  }
  m_pServices->Trace("%s -", kName);
  return status;
}

ULONG CRXADV7604::TI3101GetMute(const ULONG* channel) {
  static const char kName[] = "CRXADV7604::TI3101GetMute";
  if (!CodecFitted(*this, kName)) return 0;
  m_pServices->Trace("%s +", kName);
  ULONG muted = m_CodecMute[kLeft];
  if (channel && (*channel == kLeft || *channel == kRight)) {
    muted = m_CodecMute[*channel];
  } else if (channel && *channel == kBoth) {
    m_pServices->Trace("%s CRXADV7604::TI3101GetMute Error: GetMute() should not use BOTH_CHANNEL, return the left one",
                       kName);
  } else {
    m_pServices->Trace(
        "%s CRXADV7604::TI3101GetMute Error: GetMute() should not use UNDEF_CHANNEL return the left one", kName);
  }
  m_pServices->Trace("%s -", kName);
  return muted;
}
