// Writes a capture's files on a thread of its own, so that the capture loop never
// waits on the disk. Video frames are written from the pins' shared buffers, which the
// writer holds until they are written (then Written hands them back); sound is copied
// into a queue of its own, written before the next video frame, so a disk that falls
// behind holds buffers and never costs a sample while the queue lasts. The writes go
// in the order they were asked, each file on its own; a write that fails stops that
// file's writes, and failure() says why.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/capture/wav_writer.h"
#include "host/capture/y4m_writer.h"

namespace kxcapture {

class FileWriter {
 public:
  // The disk stops taking writes `seconds` long, `after` seconds from the first write:
  // how a test holds the writes up (KXCAPTURE_WRITE_STALL=AFTER:SECONDS). With `hold`,
  // the writes wait there until it returns instead.
  struct Stall {
    double after = 0;
    double seconds = 0;
    std::function<void()> hold;
  };
  // The files, open; `audio` may be null. Their names go into failure(). Frames come
  // as YUY2 lines `stride` bytes apart and take `frameBytes` in the file. Sound past
  // `soundBytes` in the queue is refused (Sound returns false).
  FileWriter(Y4mWriter* video, const std::string& videoName, WavWriter* audio, const std::string& audioName,
             size_t stride, uint64_t frameBytes, uint64_t soundBytes, Stall stall);
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // The video file's header, before its first frame.
  void Header(uint32_t rateNum, uint32_t rateDen, bool interlaced);
  // A frame from the pin's buffer `index`, held until written.
  void Frame(const uint8_t* view, uint32_t index);
  // A frame of the writer's own.
  void Frame(std::vector<uint8_t> copy);
  // The last frame once more.
  void Repeat();
  // Keeps the first `frames` frames.
  void CutVideo(uint64_t frames);
  // Sound bytes, copied; false when the queue holds its most.
  bool Sound(const void* bytes, size_t count);
  // Keeps the first `bytes` of sound.
  void CutSound(uint64_t bytes);

  // The buffers written since the last call, appended to `out`.
  void Written(std::vector<uint32_t>* out);
  // Buffers held: queued or being written.
  uint32_t buffersHeld() const;
  // The first write that failed, said in full; empty while none did.
  std::string failure() const;
  // Writes what is queued, then ends the thread. After it the files are the caller's.
  void Close();

  // Bytes written and the seconds from the first write to the last (or to now).
  uint64_t bytesWritten() const;
  double secondsWriting() const;

 private:
  struct VideoJob {
    enum Kind { kHeader, kFrame, kCopy, kRepeat, kCut } kind;
    explicit VideoJob(Kind k) : kind(k) {}
    const uint8_t* view = nullptr;
    uint32_t index = 0;
    std::vector<uint8_t> copy;
    uint64_t value = 0;  // frames kept (kCut); rate numerator (kHeader)
    uint32_t den = 0;
    bool interlaced = false;
  };
  struct SoundJob {
    SoundJob(std::vector<uint8_t> b, bool c, uint64_t k) : bytes(std::move(b)), cut(c), keep(k) {}
    std::vector<uint8_t> bytes;
    bool cut = false;
    uint64_t keep = 0;
  };
  void Run();
  void Push(VideoJob job);
  void DoVideo(VideoJob& job);
  void DoSound(std::deque<SoundJob>& jobs);
  void Fail(const std::string& why);
  void StallIfDue();

  Y4mWriter* video_;
  const std::string videoName_;
  WavWriter* audio_;
  const std::string audioName_;
  const size_t stride_;
  const uint64_t frameBytes_;
  const uint64_t soundLimit_;
  const Stall stall_;
  bool stalled_ = false;

  mutable std::mutex m_;
  std::condition_variable wake_;
  std::deque<VideoJob> videoJobs_;
  std::deque<SoundJob> soundJobs_;
  uint64_t soundQueued_ = 0;
  uint32_t held_ = 0;
  std::vector<uint32_t> written_;
  std::string failure_;
  bool videoFailed_ = false;
  bool soundFailed_ = false;
  bool closing_ = false;
  bool closed_ = false;
  uint64_t bytes_ = 0;
  bool writing_ = false;  // the first write began
  std::chrono::steady_clock::time_point first_, last_;
  std::thread thread_;
};

// The stall KXCAPTURE_WRITE_STALL asks for ("AFTER:SECONDS"); none without it or when
// it does not read.
FileWriter::Stall WriteStallFromEnvironment();

}  // namespace kxcapture
