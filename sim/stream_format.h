// The FPGA's stream format: block layout, checksums, and the picture stamp and audio
// sample content that the generator writes and the reference decoder reads back.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim::stream {

// Every block starts with a four-byte sync: 0x00 0xFF 0xFF marker.
constexpr uint8_t kSync0 = 0x00;
constexpr uint8_t kSync1 = 0xFF;
constexpr uint8_t kSync2 = 0xFF;
constexpr uint8_t kMarkerVideoStart = 0xC0;
constexpr uint8_t kMarkerVideoEnd = 0xC1;
constexpr uint8_t kMarkerAudio = 0x58;

constexpr size_t kSyncBytes = 4;
constexpr size_t kHeaderBytes = 4;
constexpr size_t kTrailerBytes = 5;
constexpr size_t kAudioLengthBytes = 4;

// Header byte 2.
constexpr uint8_t kFlagProgressive = 0x01;
constexpr uint8_t kFlagFieldCode2 = 0x80;

// The unit the bridge moves the stream in; a lost one shows in the parser's
// lost-chunk count.
constexpr size_t kChunkBytes = 16384;

inline bool IsMarker(uint8_t b) {
  return b == kMarkerVideoStart || b == kMarkerVideoEnd || b == kMarkerAudio;
}

inline uint8_t HeaderChecksum(const uint8_t* h) {
  return static_cast<uint8_t>(h[0] + h[1] + h[2] - 0x40);
}
inline uint8_t TrailerChecksum(const uint8_t* t) {
  return static_cast<uint8_t>(t[0] + t[1] + t[2] + t[3] - 0x3F);
}

// Field code carried by a block: 0 progressive frame, 2 even picture lines, 1 odd.
inline int FieldCodeOfFlags(uint8_t flags) {
  if (flags & kFlagProgressive) return 0;
  return (flags & kFlagFieldCode2) ? 2 : 1;
}
inline uint8_t FlagsOfFieldCode(int field_code) {
  return field_code == 0 ? kFlagProgressive : field_code == 2 ? kFlagFieldCode2 : 0;
}

inline void WriteSync(uint8_t* out, uint8_t marker) {
  out[0] = kSync0;
  out[1] = kSync1;
  out[2] = kSync2;
  out[3] = marker;
}
// Writes sync + header (8 bytes).
inline void WriteVideoHead(uint8_t* out, uint8_t block_id, int field_code) {
  WriteSync(out, kMarkerVideoStart);
  out[4] = block_id;
  out[5] = 0;
  out[6] = FlagsOfFieldCode(field_code);
  out[7] = HeaderChecksum(out + 4);
}
// Writes sync + trailer (9 bytes).
inline void WriteVideoTail(uint8_t* out, uint8_t block_id) {
  WriteSync(out, kMarkerVideoEnd);
  out[4] = block_id;
  out[5] = 0;
  out[6] = 0;
  out[7] = 0;
  out[8] = TrailerChecksum(out + 4);
}
// Writes sync + big-endian length (8 bytes).
inline void WriteAudioHead(uint8_t* out, uint32_t length) {
  WriteSync(out, kMarkerAudio);
  out[4] = static_cast<uint8_t>(length >> 24);
  out[5] = static_cast<uint8_t>(length >> 16);
  out[6] = static_cast<uint8_t>(length >> 8);
  out[7] = static_cast<uint8_t>(length);
}
inline uint32_t ReadBigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// ---- picture stamp ------------------------------------------------------------
// Each video line starts with the frame number (8 nibbles) and its picture line
// number (4 nibbles), one nibble per byte as 0x40 + nibble: legal video values that
// can never form a sync, and easy to find in a captured frame whatever the colour
// format. A torn, reordered or shifted frame shows as lines that disagree.
constexpr size_t kStampBytes = 12;
constexpr uint8_t kStampBase = 0x40;

inline void WriteStamp(uint8_t* out, uint32_t frame_number, uint16_t line) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(kStampBase + ((frame_number >> (28 - 4 * i)) & 0xF));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(kStampBase + ((line >> (12 - 4 * i)) & 0xF));
}
// False when the bytes are not a stamp.
inline bool ReadStamp(const uint8_t* in, uint32_t* frame_number, uint16_t* line) {
  uint32_t f = 0;
  uint32_t l = 0;
  for (size_t i = 0; i < kStampBytes; ++i) {
    if ((in[i] & 0xF0) != kStampBase) return false;
    if (i < 8) f = (f << 4) | (in[i] & 0xF);
    else l = (l << 4) | (in[i] & 0xF);
  }
  *frame_number = f;
  *line = static_cast<uint16_t>(l);
  return true;
}

// ---- audio content -------------------------------------------------------------
// 16-bit stereo. Left: a 1 kHz tone around a positive offset; right: the sample
// counter (15 bits). Neither channel's high byte is ever 0xFF, so the payload holds
// no 0xFF 0xFF pair and cannot look like a sync even across a transfer boundary.
// A lost or repeated sample shows as a break in the counter.
constexpr uint32_t kToneHz = 1000;
constexpr int kToneCentre = 0x4000;
constexpr int kToneAmplitude = 0x2000;
constexpr uint32_t kCounterMask = 0x7FFF;
constexpr size_t kBytesPerSampleFrame = 4;

struct AudioSample {
  int16_t left;
  int16_t right;
  bool operator==(const AudioSample&) const = default;
};

// The sample the generator sends as the `index`-th since the stream started, at
// `rate` samples per second.
AudioSample ExpectedSample(uint64_t index, uint32_t rate);

}  // namespace sim::stream
