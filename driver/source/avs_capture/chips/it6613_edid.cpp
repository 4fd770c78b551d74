// CTXIT6613: the display's EDID through the transmitter's DDC master and its parse,
// the AVI and audio InfoFrames, the audio set-up with its channel status, N for the
// audio rate and the measured rate.

#include "driver/source/avs_capture/bus_adapter.h"
#include "driver/source/avs_capture/chips/it6613.h"
#include "driver/source/avs_capture/os_services.h"

namespace {

const UCHAR kEdidHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
constexpr ULONG kEdidExtensionCount = 126;
// Byte 127 of a block is its checksum: never part of a data block.
constexpr ULONG kCeaDataEnd = kEdidBlockBytes - 1;
constexpr UCHAR kCeaTag = 0x02;
constexpr UCHAR kCeaRevision = 0x03;

// The CEA-861 tag of a vendor-specific data block.
constexpr UCHAR kTagVendor = 3;

// DDC: status bits of 0x16, commands of 0x15.
constexpr UCHAR kDdcDone = 0x80;
constexpr UCHAR kDdcErrors = 0x38;
constexpr UCHAR kDdcFifoClear = 0x09;
constexpr UCHAR kDdcEdidRead = 0x03;
constexpr UCHAR kDdcAbort = 0x0F;
constexpr UCHAR kIntDdcHang = 0x04;  // register 0x06
constexpr ULONG kDdcChunk = 32;

// One row of the measured-rate ranges: rates below `Below` Hz (from the previous row's
// bound on) give `Code`.
struct RateRange {
  ULONG Below;
  UCHAR Code;
};
// 31,001 to 38,049 Hz first: 32 kHz.
constexpr ULONG kLowestRate = 31001;
const RateRange kRateRanges[] = {
    {38051, 3}, {46550, 0}, {68100, 2}, {92100, 8}, {136200, 10}, {184200, 12}, {240200, 14}, {800000, 9},
};

// N for HDMI video (a nonzero video code), by sample-rate code; any other code 6144.
ULONG HdmiN(UCHAR code) {
  switch (code) {
    case 0: return 6272;
    case 3: return 4096;
    case 8: return 12544;
    case 10: return 12288;
    case 12: return 25088;
    case 14: return 24576;
    default: return 6144;
  }
}

ULONG SampleRateOfCode(UCHAR code) {
  switch (code) {
    case 0: return 44100;
    case 2: return 48000;
    case 3: return 32000;
    case 8: return 88200;
    case 10: return 96000;
    case 12: return 176400;
    case 14: return 192000;
    default: return 768000;
  }
}

ULONG ReadBlockOfTransmitter(PVOID context, ULONG n, PUCHAR buffer) {
  return static_cast<CTXIT6613*>(context)->ReadEdidBlock(n, buffer);
}

}  // namespace

// ---- parsing ----

BOOLEAN It6613EdidBaseValid(const UCHAR* block) {
  if (!block) return FALSE;
  UCHAR sum = 0;
  for (ULONG i = 0; i < kEdidBlockBytes; ++i) sum = static_cast<UCHAR>(sum + block[i]);
  return sum == 0 && memcmp(block, kEdidHeader, sizeof(kEdidHeader)) == 0;
}

ULONG It6613ParseCeaExtension(const UCHAR* block, It6613SinkInfo* sink) {
  if (!block || !sink || block[0] != kCeaTag || block[1] != kCeaRevision) return 0;
  // Data blocks start from byte 4 up to the offset in byte 2; an offset past the block
  // ends them at the checksum byte.
  const ULONG end = block[2] < kCeaDataEnd ? block[2] : kCeaDataEnd;
  ULONG i = 4;
  while (i < end) {
    const UCHAR header = block[i];
    const ULONG length = header & 0x1F;
    // A block that begins before the offset is read even where it runs past it (some
    // displays give an offset inside their last data block), but only as far as the
    // checksum byte: a field beyond it is not read.
    if (static_cast<UCHAR>(header >> 5) == kTagVendor) {
      // Once the HDMI block was seen it decides: an HDMI 2.0 display follows it with
      // the HDMI Forum block (and monitors with other vendors' blocks), whose
      // identifier and sixth byte mean something else. The deep-colour bits are the
      // HDMI block's only. The identifier needs three payload bytes.
      if (sink->VendorId != kHdmiIeeeOui && length >= 3 && i + 3 < kCeaDataEnd) {
        sink->VendorId = block[i + 1] | static_cast<ULONG>(block[i + 2]) << 8 |
                         static_cast<ULONG>(block[i + 3]) << 16;
        sink->DeepColourBits = sink->VendorId == kHdmiIeeeOui && length > 5 && i + 6 < kCeaDataEnd
                                   ? static_cast<UCHAR>(block[i + 6] & 0x70)
                                   : 0;
      }
    }
    // Every block, an empty one too, is its header and its length in bytes.
    i += 1 + length;
  }
  return 1;
}

void It6613ReadSinkEdid(It6613ReadBlock read, PVOID context, PUCHAR buffer, It6613SinkInfo* sink) {
  if (!sink) return;
  memset(sink, 0, sizeof(*sink));
  if (!read || !buffer) return;
  // Zeroed before each read: a failed or short read never leaves the last display's
  // bytes to be taken for this one's.
  memset(buffer, 0, kEdidBlockBytes);
  if (!read(context, 0, buffer) || !It6613EdidBaseValid(buffer)) return;
  const ULONG extensions = buffer[kEdidExtensionCount];
  const ULONG last = extensions < kIt6613MaxExtensions ? extensions : kIt6613MaxExtensions;
  BOOLEAN found = FALSE;
  for (ULONG n = 1; n <= last; ++n) {
    memset(buffer, 0, kEdidBlockBytes);
    const ULONG ok = read(context, n, buffer);
    // Once the HDMI block is found the later blocks are read but not parsed.
    if (!ok || found || buffer[0] != kCeaTag || buffer[1] != kCeaRevision) continue;
    It6613ParseCeaExtension(buffer, sink);
    if (sink->VendorId == kHdmiIeeeOui) {
      sink->Flags |= kSinkFlagHdmi;
      found = TRUE;
    } else {
      sink->Flags &= static_cast<UCHAR>(~kSinkFlagHdmi);
    }
  }
}

UCHAR It6613RateCodeFromCts(ULONGLONG tmdsClock, ULONG n, ULONG cts) {
  if (cts == 0) return kIt6613NoRate;
  // 64-bit: the quotient times N passes 32 bits for a small CTS.
  const ULONGLONG rate = (tmdsClock / cts) * n >> 7;
  if (rate < kLowestRate) return kIt6613NoRate;
  for (const RateRange& range : kRateRanges) {
    if (rate < range.Below) return range.Code;
  }
  return kIt6613NoRate;
}

// ---- EDID through the DDC master ----

void CTXIT6613::ReadSinkEdid() { It6613ReadSinkEdid(ReadBlockOfTransmitter, this, m_EdidBuffer, &m_Sink); }

ULONG CTXIT6613::ParseCeaExtension(const UCHAR* block) { return It6613ParseCeaExtension(block, &m_Sink); }

ULONG CTXIT6613::ReadEdidBlock(ULONG n, PUCHAR buffer) {
  if (!buffer || n > 255) return 0;
  return ReadEdid(buffer, static_cast<UCHAR>(n / 2), (n & 1) ? 128 : 0) == 0 ? 1 : 0;
}

ULONG CTXIT6613::ReadEdid(PUCHAR buffer, UCHAR segment, UCHAR offset) {
  if (!buffer) return 1;
  if (ReadRegister(0x06) & kIntDdcHang) AbortDdc();
  WriteRegister(0x05, static_cast<UCHAR>(ReadRegister(0x05) | 0x02));
  WriteRegister(0x10, 0x01);
  WriteRegister(0x15, kDdcFifoClear);
  WriteRegister(0x0F, 0);

  ULONG remaining = kEdidBlockBytes;
  ULONG at = 0;
  ULONG next = offset;
  while (remaining > 0) {
    const ULONG chunk = remaining < kDdcChunk ? remaining : kDdcChunk;
    WriteRegister(0x10, 0x01);
    WriteRegister(0x15, kDdcFifoClear);
    for (ULONG i = 0; i < 200; ++i) {
      const UCHAR status = ReadRegister(0x16);
      if ((status & kDdcErrors) || (ReadRegister(0x06) & kIntDdcHang)) {
        AbortDdc();
        return 1;
      }
      if (status & kDdcDone) break;
    }
    WriteRegister(0x10, 0x01);
    WriteRegister(0x11, 0xA0);
    WriteRegister(0x12, static_cast<UCHAR>(next));
    WriteRegister(0x13, static_cast<UCHAR>(chunk));
    WriteRegister(0x14, segment);
    WriteRegister(0x15, kDdcEdidRead);
    next += chunk;
    remaining -= chunk;

    BOOLEAN done = FALSE;
    for (ULONG i = 0; i < 250 && !done; ++i) {
      m_pServices->DelayMicroseconds(1, 0);
      const UCHAR status = ReadRegister(0x16);
      if (status & kDdcErrors) break;
      done = (status & kDdcDone) != 0;
    }
    if (!done || ReadFifo(0x17, buffer + at, chunk) != STATUS_SUCCESS) {
      WriteRegister(0x05, static_cast<UCHAR>(ReadRegister(0x05) & 0xFD));
      return 1;
    }
    at += chunk;
  }
  WriteRegister(0x05, static_cast<UCHAR>(ReadRegister(0x05) & 0xFD));
  return 0;
}

void CTXIT6613::AbortDdc() {
  WriteRegister(0x05, static_cast<UCHAR>(ReadRegister(0x05) | 0x02));
  const UCHAR reset = ReadRegister(0x04);
  const UCHAR hdcp = ReadRegister(0x20);
  WriteRegister(0x20, static_cast<UCHAR>(hdcp & 0xFE));
  WriteRegister(0x04, static_cast<UCHAR>(reset | 0x01));
  WriteRegister(0x10, 0x01);
  for (ULONG round = 0; round < 2; ++round) {
    WriteRegister(0x15, kDdcAbort);
    for (ULONG i = 0; i < 200; ++i) {
      const UCHAR status = ReadRegister(0x16);
      m_pServices->DelayMicroseconds(1, 0);
      if (status & (kDdcDone | kDdcErrors)) break;
    }
  }
  WriteRegister(0x05, static_cast<UCHAR>(ReadRegister(0x05) & 0xFD));
}

// ---- InfoFrames ----

void CTXIT6613::SetAviInfoFrame(UCHAR videoCode, UCHAR pixelRepetition) {
  UCHAR* f = m_AviInfoFrame;
  memset(f, 0, sizeof(m_AviInfoFrame));
  f[0] = 0x82;
  f[1] = 2;
  f[2] = 13;
  const UCHAR out = m_OutputColourMode & 0x03;
  f[3] = out == kTxColourYuv422 ? 0x30 : out == kTxColourYuv444 ? 0x50 : 0x10;
  f[4] = static_cast<UCHAR>((m_ColorimetryFlag == 1 ? 0x80 : 0x40) | (m_AspectFlag == 1 ? 0x20 : 0x10) | 0x08);
  f[5] = 0;
  f[6] = videoCode;
  f[7] = static_cast<UCHAR>(pixelRepetition & 0x03);
  UCHAR sum = 0;
  for (ULONG i = 3; i < 16; ++i) sum = static_cast<UCHAR>(sum + f[i]);
  WriteRegister(0x0F, 1);
  for (ULONG i = 0; i < 5; ++i) WriteRegister(static_cast<UCHAR>(0x58 + i), f[3 + i]);
  for (ULONG i = 0; i < 8; ++i) WriteRegister(static_cast<UCHAR>(0x5E + i), f[8 + i]);
  // The checksum makes type, version, length and the 13 bytes sum to 0.
  WriteRegister(0x5D, static_cast<UCHAR>(0x6F - sum));
  WriteRegister(0x0F, 0);
  WriteRegister(0xCD, 0x03);
}

void CTXIT6613::SetAudioInfoFrame() {
  UCHAR* f = m_AudioInfoFrame;
  memset(f, 0, sizeof(m_AudioInfoFrame));
  f[0] = 0x84;
  f[1] = 1;
  f[2] = 10;
  // The tick's whole copy of the received frame.
  memcpy(f + 3, m_Received.AudioPayload, sizeof(m_Received.AudioPayload));
  static const UCHAR kRegisters[4] = {0x68, 0x69, 0x6B, 0x6C};
  static const ULONG kBytes[4] = {3, 4, 6, 7};
  UCHAR sum = 0;
  WriteRegister(0x0F, 1);
  for (ULONG i = 0; i < 4; ++i) {
    WriteRegister(kRegisters[i], f[kBytes[i]]);
    sum = static_cast<UCHAR>(sum + ReadRegister(kRegisters[i]));
  }
  WriteRegister(0x6D, static_cast<UCHAR>(0x71 - sum));
  WriteRegister(0x0F, 0);
  WriteRegister(0xCE, 0x03);
}

// ---- audio ----

void CTXIT6613::EnableAudioOutput(ULONG sampleRate, UCHAR channelCount, ULONG clock) {
  (void)sampleRate;  // always 48 kHz, then the measured rate
  SetConfigClock(clock);
  m_Config[kTxConfigChannelEnable] = 0;
  WriteRegister(0x04, static_cast<UCHAR>(ReadRegister(0x04) | 0x14));
  WriteRegister(0x58, 0x15);
  WriteRegister(0xE0, static_cast<UCHAR>(ReadRegister(0xE0) & 0xEF));
  UCHAR pairs = static_cast<UCHAR>((channelCount + 1) / 2);
  if (pairs < 1) pairs = 1;
  if (pairs > 4) pairs = 4;
  m_ChannelStatus[0] = 0;
  m_ChannelStatus[1] = 0;
  m_ChannelStatus[2] = pairs;
  m_ChannelStatus[3] = 2;
  m_ChannelStatus[4] = 0xD2;
  m_Config[kTxConfigRateCode] = 2;
  SetAudioChannelStatus(m_ChannelStatus);
  SetAudioChannelEnable(pairs);
  WriteRegister(0x09, static_cast<UCHAR>(ReadRegister(0x09) & 0x7F));
  WriteRegister(0x04, static_cast<UCHAR>(ReadRegister(0x04) & 0xEB));
}

void CTXIT6613::SetAudioChannelStatus(const UCHAR* image) {
  if (!image) return;
  WriteRegister(0x0F, 1);
  WriteRegister(0x91, static_cast<UCHAR>((image[0] & 0x3E) * 2));
  WriteRegister(0x92, image[1]);
  WriteRegister(0x93, static_cast<UCHAR>(image[2] & 0x0F));
  WriteRegister(0x94, static_cast<UCHAR>(image[2] >> 4));
  WriteRegister(0x98, image[3]);
  WriteRegister(0x99, image[4]);
  WriteRegister(0x0F, 0);
}

void CTXIT6613::SetAudioChannelEnable(UCHAR pairs) {
  const UCHAR mask = pairs == 2 ? 0x03 : pairs == 3 ? 0x07 : pairs == 4 ? 0x0F : 0x01;
  const UCHAR format = (pairs >= 2 && pairs <= 4) ? static_cast<UCHAR>(m_Config[kTxConfigAudioFormat] | 0x40)
                                                  : static_cast<UCHAR>(m_Config[kTxConfigAudioFormat] & 0xBF);
  m_Config[kTxConfigChannelEnable] = mask;
  WriteRegister(0x0F, 0);
  WriteRegister(0xE0, static_cast<UCHAR>(mask & 0xF0));
  WriteRegister(0xE1, static_cast<UCHAR>(format | 0x01));
  WriteRegister(0xE2, 0xE4);
  WriteRegister(0xE3, 0);
  WriteRegister(0xE4, 0);
  WriteRegister(0xE5, 0);
}

ULONG CTXIT6613::SetNCTS(ULONG clock, UCHAR code) {
  (void)clock;  // the chip measures CTS itself
  const BOOLEAN skipStatus = (ReadRegister(0xE5) & 0x08) != 0;
  const UCHAR vic = ReadBank1(0x5B);
  const ULONG n = (vic & 0x7F) ? HdmiN(code) : 128 * SampleRateOfCode(code) / 1000;
  WriteRegister(0x0F, 1);
  WriteRegister(0x33, static_cast<UCHAR>(n));
  WriteRegister(0x34, static_cast<UCHAR>(n >> 8));
  WriteRegister(0x35, static_cast<UCHAR>((n >> 16) & 0x0F));
  WriteRegister(0x30, 0);
  WriteRegister(0x31, 0);
  WriteRegister(0x32, 0);
  WriteRegister(0x0F, 0);
  WriteRegister(0xF8, 0xC3);
  WriteRegister(0xF8, 0xA5);
  WriteRegister(0xC5, static_cast<UCHAR>(ReadRegister(0xC5) & 0xFD));
  WriteRegister(0xF8, 0xFF);
  if (!skipStatus) {
    WriteRegister(0x0F, 1);
    WriteRegister(0x98, code);
    WriteRegister(0x99, static_cast<UCHAR>((static_cast<UCHAR>(~code) << 4) | (ReadRegister(0x99) & 0x0F)));
    WriteRegister(0x0F, 0);
  }
  return 0;
}

void CTXIT6613::UpdateAudioClock() {
  WriteRegister(0x0F, 1);
  const UCHAR nHigh = ReadRegister(0x35);
  const ULONG n = static_cast<ULONG>(nHigh & 0x0F) << 16 | static_cast<ULONG>(ReadRegister(0x34)) << 8 |
                  ReadRegister(0x33);
  ULONG cts = 0;
  for (ULONG i = 0; i < 10; ++i) {
    cts = static_cast<ULONG>(ReadRegister(0x37)) << 12 | static_cast<ULONG>(ReadRegister(0x36)) << 4 |
          static_cast<ULONG>(ReadRegister(0x35) >> 4);
    if (cts == 0) break;
  }
  WriteRegister(0x0F, 0);
  if (cts == 0) return;

  ULONGLONG tmds = ConfigClock();
  const UCHAR depth = static_cast<UCHAR>(ReadRegister(0xC1) & 0x70);
  if (depth == 0x50) tmds = tmds * 5 >> 2;
  if (depth == 0x60) tmds = tmds * 3 >> 1;
  const UCHAR code = It6613RateCodeFromCts(tmds, n, cts);
  // Figures that give no plausible rate keep the rate as it is.
  if (code == kIt6613NoRate || code == m_Config[kTxConfigRateCode]) return;
  m_Config[kTxConfigRateCode] = code;
  SetNCTS(ConfigClock(), code);
}
