/*
 * Decodes the FPGA stream by scanning for syncs. Feed appends bytes, then calls DecodeOne until it
 * returns false: each call takes one whole block starting at pos_, or returns false to wait for
 * more bytes. Each video block, audio block or stray marker gets an entry in blocks_ in stream
 * order, and that entry indexes the video or audio body it refers to. search_from_ carries a video
 * block's end search across Feed calls, so payload already scanned is not scanned again, and it
 * returns to 0 once a block completes.
 */
#include "sim/stream_decoder.h"

#include <cstring>

namespace sim {

using namespace stream;

namespace {
constexpr size_t kNpos = static_cast<size_t>(-1);
// Consumed bytes are dropped from the front once this many have gathered.
constexpr size_t kCompactBytes = size_t{1} << 20;
}  // namespace

StreamDecoder::StreamDecoder(uint32_t bytes_per_line, AudioByteOrder order, bool keep_payload,
                             uint32_t max_audio_bytes)
    : bytes_per_line_(bytes_per_line), order_(order), keep_payload_(keep_payload), max_audio_bytes_(max_audio_bytes) {}

void StreamDecoder::Feed(const uint8_t* data, size_t count) {
  // Compaction runs before the append, so every offset shifts down by pos_. For example, pos_
  // 1,048,600 and search_from_ 1,048,700 become 0 and 100.
  if (pos_ >= kCompactBytes) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos_));
    search_from_ = search_from_ > pos_ ? search_from_ - pos_ : 0;
    pos_ = 0;
  }
  buffer_.insert(buffer_.end(), data, data + count);
  while (DecodeOne()) {
  }
}

size_t StreamDecoder::FindSync(size_t from) const {
  const uint8_t* b = buffer_.data();
  const size_t n = buffer_.size();
  while (from + kSyncBytes <= n) {
    // The length stops memchr where fewer than four bytes remain, so b[i + 3] always lies inside
    // the buffer.
    const void* z = std::memchr(b + from, kSync0, n - from - (kSyncBytes - 1));
    if (z == nullptr) return kNpos;
    const size_t i = static_cast<size_t>(static_cast<const uint8_t*>(z) - b);
    if (b[i + 1] == kSync1 && b[i + 2] == kSync2 && IsMarker(b[i + 3])) return i;
    from = i + 1;
  }
  return kNpos;
}

bool StreamDecoder::DecodeOne() {
  const uint8_t* b = buffer_.data();
  const size_t n = buffer_.size();
  const size_t s = FindSync(pos_);
  if (s == kNpos) {
    // Up to three trailing bytes may be the start of a sync.
    const size_t keep = n >= kSyncBytes - 1 ? n - (kSyncBytes - 1) : 0;
    // pos_ only moves forward, so bytes already consumed are never counted as skipped twice.
    if (keep > pos_) {
      skipped_ += keep - pos_;
      pos_ = keep;
    }
    return false;
  }
  skipped_ += s - pos_;
  pos_ = s;
  const uint8_t marker = b[s + 3];
  const size_t body = s + kSyncBytes;

  // A lone end sync is reported, and only its four bytes are consumed.
  if (marker == kMarkerVideoEnd) {
    blocks_.push_back({DecodedBlock::Kind::kStrayMarker, marker});
    pos_ = body;
    return true;
  }
  if (marker == kMarkerAudio) {
    if (n < body + kAudioLengthBytes) return false;
    const uint32_t length = ReadBigEndian32(b + body);
    // Only the sync is passed over, so the length bytes and the payload behind it are searched
    // again for a real sync.
    if (length > max_audio_bytes_) {
      blocks_.push_back({DecodedBlock::Kind::kStrayMarker, marker});
      pos_ = body;
      return true;
    }
    const size_t data = body + kAudioLengthBytes;
    if (n - data < length) return false;
    DecodedAudio a;
    a.length = length;
    const int lo = order_ == AudioByteOrder::kLittle ? 0 : 1;
    // lo picks the byte that holds each value's low half. When the length is not a multiple of
    // four, the trailing 1 to 3 bytes yield no sample.
    for (size_t i = 0; i + kBytesPerSampleFrame <= length; i += kBytesPerSampleFrame) {
      const uint8_t* p = b + data + i;
      a.samples.push_back({static_cast<int16_t>(p[lo] | (p[1 - lo] << 8)),
                           static_cast<int16_t>(p[2 + lo] | (p[3 - lo] << 8))});
    }
    blocks_.push_back({DecodedBlock::Kind::kAudio, audio_.size()});
    audio_.push_back(std::move(a));
    pos_ = data + length;
    return true;
  }

  // Video start: the payload runs to the next sync of any kind.
  const size_t payload = body + kHeaderBytes;
  if (n < payload) return false;
  const size_t e = FindSync(search_from_ > payload ? search_from_ : payload);
  if (e == kNpos) {
    // The search resumes three bytes short of the end, so a sync split across Feed calls is still
    // found. For example, n = 100 and payload = 20 give 97.
    search_from_ = n >= payload + kSyncBytes - 1 ? n - (kSyncBytes - 1) : payload;
    return false;
  }
  if (b[e + 3] == kMarkerVideoEnd) {
    if (n < e + kSyncBytes + kTrailerBytes) {
      // Resuming at e finds the same end sync again once its trailer has arrived.
      search_from_ = e;
      return false;
    }
    AddVideo(s, e, b + e + kSyncBytes);
    pos_ = e + kSyncBytes + kTrailerBytes;
  } else {
    // Any other sync cuts the block short. pos_ stays on that sync, so it is decoded as the next
    // block.
    AddVideo(s, e, nullptr);
    pos_ = e;
  }
  search_from_ = 0;
  return true;
}

void StreamDecoder::AddVideo(size_t sync_at, size_t payload_end, const uint8_t* trailer) {
  const uint8_t* h = buffer_.data() + sync_at + kSyncBytes;
  const uint8_t* payload = h + kHeaderBytes;
  DecodedVideo v;
  v.block_id = h[0];
  v.field_code = FieldCodeOfFlags(h[2]);
  v.header_ok = h[3] == HeaderChecksum(h);
  v.closed = trailer != nullptr;
  if (trailer != nullptr) {
    v.trailer_id_ok = trailer[0] == h[0];
    v.trailer_ok = v.trailer_id_ok && trailer[4] == TrailerChecksum(trailer);
  }
  v.bytes = payload_end - (sync_at + kSyncBytes + kHeaderBytes);

  const uint32_t bpl = bytes_per_line_;
  // With lines shorter than a stamp, the stamp fields keep their false and zero defaults.
  if (bpl >= kStampBytes) {
    v.lines = static_cast<uint32_t>(v.bytes / bpl);
    uint16_t line = 0;
    v.stamped = v.lines > 0 && ReadStamp(payload, &v.frame_number, &line);
    v.first_line = line;
    const uint32_t first = v.field_code == 1 ? 1 : 0;
    const uint32_t step = v.field_code == 0 ? 1 : 2;
    v.lines_consistent = v.stamped;
    for (uint32_t i = 0; v.lines_consistent && i < v.lines; ++i) {
      uint32_t f = 0;
      // The cast keeps the expected number in the stamp's 16-bit range, matching what ReadStamp
      // returns.
      v.lines_consistent = ReadStamp(payload + size_t{i} * bpl, &f, &line) && f == v.frame_number &&
                           line == static_cast<uint16_t>(first + i * step);
    }
  }
  if (keep_payload_) v.payload.assign(payload, payload + v.bytes);
  blocks_.push_back({DecodedBlock::Kind::kVideo, video_.size()});
  video_.push_back(std::move(v));
}

std::vector<AudioSample> StreamDecoder::AllSamples() const {
  std::vector<AudioSample> all;
  for (const DecodedAudio& a : audio_) all.insert(all.end(), a.samples.begin(), a.samples.end());
  return all;
}

}  // namespace sim
