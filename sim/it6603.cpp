/*
 * Models the HDMI receiver as the driver sees it. Measure derives a Link from the input and the
 * port, termination and reset registers: lock, timing scaled by pixel repetition, and the AVI and
 * audio InfoFrames. Update compares each new Link with the previous one to latch interrupt bits in
 * status_, then decides whether video and audio come out, calling the listener when either
 * changes. Every bus access and input setter runs Update, and OnRead answers measured registers
 * from a fresh Measure.
 */
#include "sim/it6603.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "sim/standard_timings.h"

namespace sim {
namespace {

// Register 0x64 reads kClockCountBase / tmdsKHz, rounded and held to 1..255: 148500 kHz gives
// (3456000 + 74250) / 148500 = 23, and 27000 kHz gives 128.
constexpr uint32_t kClockCountBase = 3456000;  // kHz periods of the clock counter
constexpr uint8_t kRevision = 0xA2;

uint8_t SamplingCode(uint32_t rate) {
  switch (rate) {
    case 44100: return 0x0;
    case 48000: return 0x2;
    case 32000: return 0x3;
    case 88200: return 0x8;
    case 96000: return 0xA;
    case 176400: return 0xC;
    case 192000: return 0xE;
    default: return 0x1;  // not indicated
  }
}

// Byte sum modulo 256; the checksums negate it so header, checksum and payload add up to 0.
uint8_t Sum(const std::vector<uint8_t>& bytes) {
  uint32_t sum = 0;
  for (uint8_t b : bytes) sum += b;
  return static_cast<uint8_t>(sum);
}

}  // namespace

// What the link carries as the chip's settings let it see.
struct HdmiReceiverIt6603::Link {
  bool fiveV = false;
  bool locked = false;  // TMDS clock, sync and timing
  bool hdmi = false;    // HDMI (not DVI) on a locked link
  bool ecc = false;     // encrypted content without the keys
  uint32_t tmdsKHz = 0;
  uint32_t hTotal = 0, hActive = 0, hFront = 0, hSync = 0;
  uint32_t vTotal = 0, vActive = 0, vFront = 0, vBack = 0;
  bool interlaced = false;
  uint8_t vic = 0;
  bool audio = false;
  uint8_t statusCode = 0;  // the channel status's sampling code
  bool audioError = false;
  bool avMute = false;
  std::vector<uint8_t> avi, audioFrame;  // header, checksum, payload
  // Identity of the timing for the mode-change interrupt; the clock enters in 500 kHz steps, so a
  // drift within one step does not count as a change.
  uint64_t Mode() const {
    return (uint64_t{hTotal} << 48) ^ (uint64_t{vTotal} << 32) ^ (uint64_t{hActive} << 20) ^ (uint64_t{vActive} << 8) ^
           (tmdsKHz / 500) ^ (interlaced ? 1u : 0u);
  }
};

HdmiReceiverIt6603::HdmiReceiverIt6603()
    : RegisterChip(256, {{0x04, kRevision}, {0x07, 0x0C}, {0x89, 0xFF}}) {
  SetWritable(0x04, 0);
}

bool HdmiReceiverIt6603::Write(const uint8_t* data, size_t length, Ticks now) {
  if (InReset()) return false;
  // Updating before the write latches interrupts due from earlier changes, so a write to 0x19
  // clears them instead of their being set again afterwards. The update after the write catches
  // what the write itself changes.
  Update(now);
  const bool ok = RegisterChip::Write(data, length, now);
  Update(now);
  return ok;
}

bool HdmiReceiverIt6603::Read(uint8_t* data, size_t length, Ticks now) {
  if (InReset()) return false;
  Update(now);
  return RegisterChip::Read(data, length, now);
}

void HdmiReceiverIt6603::SetInput(const InputSignal& input, Ticks now) {
  input_ = input;
  Update(now);
}

void HdmiReceiverIt6603::SetAvMute(bool on, Ticks now) {
  avMute_ = on;
  Update(now);
}

void HdmiReceiverIt6603::SetChannelStatusRate(uint32_t rate, Ticks now) {
  channelStatusRate_ = rate;
  Update(now);
}

void HdmiReceiverIt6603::BreakAviChecksum(bool on, Ticks now) {
  badAviChecksum_ = on;
  Update(now);
}

std::vector<uint8_t> HdmiReceiverIt6603::AviInfoFrame() const { return Measure().avi; }
std::vector<uint8_t> HdmiReceiverIt6603::AudioInfoFrame() const { return Measure().audioFrame; }

HdmiReceiverIt6603::Link HdmiReceiverIt6603::Measure() const {
  Link l;
  if (input_.kind != InputKind::Hdmi) return l;
  const int port = input_.hdmiPort;
  // Only ports 0 and 1 report +5V, and the select bit of 0x07 can name only those two, so ports 2
  // and 3 never lock.
  l.fiveV = port <= 1;
  const uint8_t r05 = Get(0x05), r07 = Get(0x07);
  const bool selected = ((r07 & 0x10) ? 1 : 0) == port;
  const bool terminated = (r07 & (port ? 0x08 : 0x04)) == 0;
  const bool running = (r05 & 0x11) == 0;
  const VideoTiming t = TimingOf(input_);
  if (!l.fiveV || !selected || !terminated || !running || t.pixelClockHz == 0 || input_.width == 0) return l;

  // A timing with hTotal 858 at 13.5 MHz and repetition 0 takes rep 2, giving 27000 kHz TMDS,
  // hTotal 1716 and, for width 720, hActive 1440.
  const uint32_t rep = input_.pixelRepetition ? input_.pixelRepetition : (t.pixelClockHz < 25000000 ? 2 : 1);
  l.locked = true;
  l.tmdsKHz = static_cast<uint32_t>(t.pixelClockHz * rep / 1000);
  l.hTotal = t.hTotal * rep;
  l.hActive = input_.width * rep;
  l.hFront = t.hFront * rep;
  l.hSync = t.hSync * rep;
  l.interlaced = input_.interlaced;
  // Interlaced figures are per field: vTotal and vActive halve, while front porch and sync already
  // are per field. vBack takes the rest: 1125 - (1080 + 4 + 5) = 36, and 0 rather than wrapping
  // when the figures exceed the total.
  l.vTotal = input_.interlaced ? t.vTotal / 2 : t.vTotal;
  l.vActive = input_.interlaced ? input_.height / 2 : input_.height;
  l.vFront = t.vFront;
  const uint32_t vUsed = l.vActive + t.vFront + t.vSync;
  l.vBack = l.vTotal > vUsed ? l.vTotal - vUsed : 0;
  l.vic = t.vic;
  l.ecc = input_.hdcp && !keysLoaded_;
  l.hdmi = !input_.dvi;
  if (!l.hdmi) return l;

  l.avMute = avMute_;
  const bool rgb = input_.colour == SourceColour::RgbLimited || input_.colour == SourceColour::RgbFull;
  const uint8_t y = rgb ? 0 : 2;  // RGB or YCbCr 4:4:4
  const uint8_t c = input_.colour == SourceColour::YCbCr601 ? 1 : input_.colour == SourceColour::YCbCr709 ? 2 : 0;
  const uint8_t q = input_.colour == SourceColour::RgbFull ? 2 : input_.colour == SourceColour::RgbLimited ? 1 : 0;
  std::vector<uint8_t> payload(13, 0);
  payload[0] = static_cast<uint8_t>(y << 5);
  payload[1] = static_cast<uint8_t>((c << 6) | 0x28);  // 16:9, same as the picture
  payload[2] = static_cast<uint8_t>(q << 2);
  payload[3] = t.vic;
  payload[4] = static_cast<uint8_t>(rep - 1);
  std::vector<uint8_t> header = {0x82, 0x02, 13};
  // The negated sum makes all 17 bytes add to 0 modulo 256; BreakAviChecksum puts it off by one.
  uint8_t checksum = static_cast<uint8_t>(-(Sum(header) + Sum(payload)));
  if (badAviChecksum_) ++checksum;
  l.avi = header;
  l.avi.push_back(checksum);
  l.avi.insert(l.avi.end(), payload.begin(), payload.end());

  if (input_.audioRate == 0) return l;
  l.audio = true;
  l.statusCode = SamplingCode(channelStatusRate_ ? channelStatusRate_ : input_.audioRate);
  // The audio clock recovery runs at the code the chip is told to force, else at the
  // channel status's: a rate that is not the source's gives audio errors.
  const uint8_t used = (Get(0x77) & 0x40) ? (Get(0x7E) & 0x0F) : l.statusCode;
  l.audioError = used != SamplingCode(input_.audioRate);
  const std::vector<uint8_t> audioPayload = {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // two channels
  header = {0x84, 0x01, 10};
  l.audioFrame = header;
  // The checksum covers all ten payload bytes but only the first five are kept; the rest are zero,
  // so the sum is unchanged, and 0xDC..0xE2 reach exactly version, checksum and those five.
  l.audioFrame.push_back(static_cast<uint8_t>(-(Sum(header) + Sum(audioPayload))));
  l.audioFrame.insert(l.audioFrame.end(), audioPayload.begin(), audioPayload.begin() + 5);
  return l;
}

bool HdmiReceiverIt6603::ColourConversionRight(const Link& l) const {
  const bool sourceRgb = !l.hdmi || input_.colour == SourceColour::RgbLimited || input_.colour == SourceColour::RgbFull;
  const uint8_t bus = Get(0x3D) >> 6;
  if (bus == 3) return false;
  const bool outRgb = bus == 0;
  const uint8_t mode = Get(0x20) & 0x03;
  // The first coefficient tells the direction: a luma weight below 1.0 from RGB, 1.0
  // or more (with the range expansion) from YCbCr.
  const uint16_t first = static_cast<uint16_t>(Get(0x24) | Get(0x25) << 8);
  // The same colour space in and out requires mode 0. RGB to YCbCr requires mode 2 with the first
  // coefficient in 0x0300..0x07FF; YCbCr to RGB requires mode 3 with it in 0x0800..0x0BFF.
  if (sourceRgb == outRgb) return mode == 0;
  if (sourceRgb) return mode == 2 && first >= 0x0300 && first < 0x0800;
  return mode == 3 && first >= 0x0800 && first < 0x0C00;
}

void HdmiReceiverIt6603::Update(Ticks now) {
  // A call made while an update is in progress returns at once. lastNow_ keeps the latest time for
  // OnReset, which gets none.
  if (updating_) return;
  lastNow_ = std::max(lastNow_, now);
  updating_ = true;
  bool video = false, audio = false;
  if (!InReset()) {
    const Link l = Measure();
    // Edge bits are set on changes against the previous Link and stay set until cleared through
    // 0x19 or a reset.
    if (l.fiveV != was5V_) status_[0] |= l.fiveV ? 0x01 : 0x02;
    if (l.locked != wasLocked_) status_[0] |= l.locked ? 0x04 : 0x08;
    if (l.locked && wasLocked_ && l.Mode() != lastMode_) status_[0] |= 0x20;
    if (l.locked && wasLocked_ && l.hdmi != wasHdmi_) status_[0] |= 0x10;
    if (l.avMute != wasMute_) status_[1] |= l.avMute ? 0x01 : 0x80;
    if (!l.avi.empty() && l.avi != lastAvi_) status_[1] |= 0x04;
    if (!l.audioFrame.empty() && l.audioFrame != lastAudio_) status_[1] |= 0x40;
    // These two are levels: each update sets them again while the condition lasts, so clearing
    // them through 0x19 holds only once it ends.
    if (l.locked && l.ecc) status_[2] |= 0x04;
    if (l.locked && l.audioError) status_[2] |= 0x10;
    was5V_ = l.fiveV;
    wasLocked_ = l.locked;
    wasHdmi_ = l.hdmi;
    wasMute_ = l.avMute;
    lastMode_ = l.Mode();
    lastAvi_ = l.avi;
    lastAudio_ = l.audioFrame;

    const uint8_t r89 = Get(0x89);
    // The power-on 0x89 = 0xFF fails both checks. Video also needs 0x20 bit 7 clear and a matching
    // colour conversion; audio needs 0x05 bit 2 clear and no rate mismatch.
    video = l.locked && !l.ecc && (r89 & 0xE0) == 0 && (Get(0x20) & 0x80) == 0 && ColourConversionRight(l);
    audio = l.locked && !l.ecc && l.audio && !l.audioError && (r89 & 0x21) == 0 && (Get(0x05) & 0x04) == 0;
  }
  const bool changed = video != videoOut_ || audio != audioOut_;
  videoOut_ = video;
  audioOut_ = audio;
  updating_ = false;
  // The listener hears only changes of the video or audio outputs, not new interrupt bits.
  if (changed && listener_) listener_(now);
}

uint8_t HdmiReceiverIt6603::OnRead(uint8_t reg, Ticks) {
  ++reads_[reg];
  const Link l = Measure();
  const int port = input_.hdmiPort;
  switch (reg) {
    case 0x10:
      return static_cast<uint8_t>((l.fiveV ? (port ? 0x08 : 0x01) : 0) | (l.locked ? 0xA6 : 0) |
                                  (l.locked && l.hdmi ? 0x10 : 0));
    case 0x13: return status_[0];
    case 0x14: return status_[1];
    case 0x15: return status_[2];
    case 0x58: return l.interlaced ? 0x02 : 0x00;
    case 0x59: return static_cast<uint8_t>(l.hTotal);
    // For 2200 by 1920: 0x59 = 0x98, 0x5A = 0x78 (hTotal bits 11:8 in 3:0, hActive bits 10:8 in
    // 6:4), 0x5B = 0x80.
    case 0x5A: return static_cast<uint8_t>(((l.hTotal >> 8) & 0x0F) | (((l.hActive >> 8) & 0x07) << 4));
    case 0x5B: return static_cast<uint8_t>(l.hActive);
    case 0x5C: return static_cast<uint8_t>(l.hSync);
    case 0x5D: return static_cast<uint8_t>(((l.hSync >> 8) & 0x01) | (((l.hFront >> 8) & 0x0F) << 4));
    case 0x5E: return static_cast<uint8_t>(l.hFront);
    case 0x5F: return static_cast<uint8_t>(l.vTotal);
    case 0x60: return static_cast<uint8_t>(((l.vTotal >> 8) & 0x07) | (((l.vActive >> 8) & 0x03) << 4));
    case 0x61: return static_cast<uint8_t>(l.vActive);
    case 0x62: return static_cast<uint8_t>(l.vBack);
    case 0x63: return static_cast<uint8_t>(l.vFront);
    case 0x64:
      if (!l.locked || l.tmdsKHz == 0) return 0;
      return static_cast<uint8_t>(std::min<uint32_t>(255, std::max<uint32_t>(1, (kClockCountBase + l.tmdsKHz / 2) / l.tmdsKHz)));
    case 0x65: return l.avMute ? 0x04 : 0x00;
    case 0x84: return l.audio ? l.statusCode : 0;
    case 0x8A: return l.audio ? 0x81 : 0x00;  // samples present, group 0 (two channels)
    case 0x92: return keysLoaded_ ? 0x09 : 0x00;
    case 0x9A:
    case 0x9C:
    case 0xBD: return 0;
    case 0xAA: return l.hdmi ? l.vic : 0;
    default: break;
  }
  // Version, checksum, then the payload; the frames are {type, version, length,
  // checksum, payload}.
  auto frameByte = [](const std::vector<uint8_t>& frame, uint8_t offset) -> uint8_t {
    // Offset 0 is the version byte, 1 the checksum, and 2 and up the payload from its first byte;
    // bytes past the frame, or of an absent frame, read 0.
    const size_t at = offset == 0 ? 1 : offset == 1 ? 3 : offset + 2;
    return frame.size() > at ? frame[at] : 0;
  };
  if (reg >= 0xAC && reg <= 0xBA) return frameByte(l.avi, static_cast<uint8_t>(reg - 0xAC));
  if (reg >= 0xDC && reg <= 0xE2) return frameByte(l.audioFrame, static_cast<uint8_t>(reg - 0xDC));
  return Get(reg);
}

void HdmiReceiverIt6603::OnWrite(uint8_t reg, uint8_t value, Ticks) {
  switch (reg) {
    case 0x05:
      // The whole chip's reset forgets the HDCP keys it read.
      if (value & 0x10) keysLoaded_ = false;
      break;
    case 0x19:
      if (value & 0x01) status_[0] = 0;
      if (value & 0x02) status_[1] = 0;
      if (value & 0x04) status_[2] &= static_cast<uint8_t>(~0x04);
      // Bit 3 clears both 0x08 and the audio-error bit 0x10 of the third status byte; bit 2 clears
      // only the encryption bit.
      if (value & 0x08) status_[2] &= static_cast<uint8_t>(~0x18);
      break;
    case 0x18:
      if (value & 0x80) status_[2] &= static_cast<uint8_t>(~0x03);
      break;
    case 0x9B:
      // An RDROM reset pulses bit 6 with bit 7 held: the chip reads its key ROM.
      if ((value & 0xC0) == 0xC0 && (last9B_ & 0xC0) == 0x80) keysLoaded_ = true;
      last9B_ = value;
      break;
    default:
      break;
  }
}

// After a reset every remembered state is false, so the first update afterwards latches +5V, lock
// and InfoFrame interrupts afresh; the listener gets lastNow_ since no time is passed in.
void HdmiReceiverIt6603::OnReset() {
  keysLoaded_ = false;
  last9B_ = 0;
  was5V_ = wasLocked_ = wasHdmi_ = wasMute_ = false;
  lastMode_ = 0;
  lastAvi_.clear();
  lastAudio_.clear();
  std::fill(std::begin(status_), std::end(status_), 0);
  const bool changed = videoOut_ || audioOut_;
  videoOut_ = audioOut_ = false;
  if (changed && listener_) listener_(lastNow_);
}

}  // namespace sim
