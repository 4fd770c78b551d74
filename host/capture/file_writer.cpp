/*
 * Moves file writing off the capture thread. Callers queue video jobs (header, views into capture
 * buffers, copies, repeats, cuts) and sound jobs under one mutex, and a single worker thread
 * started here writes them to the Y4M and WAV writers. Each pass of the worker writes all queued
 * sound before it takes one video job. A queued buffer view counts as held until the worker has
 * finished with it; its index then comes back through Written, so the caller can reuse that
 * buffer. Only the first failure is kept as the reported failure, and a failed file takes no more
 * writes; Close drains both queues and joins the thread.
 */
#include "host/capture/file_writer.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace kxcapture {

FileWriter::FileWriter(Y4mWriter* video, const std::string& videoName, WavWriter* audio,
                       const std::string& audioName, size_t stride, uint64_t frameBytes, uint64_t soundBytes,
                       Stall stall)
    : video_(video),
      videoName_(videoName),
      audio_(audio),
      audioName_(audioName),
      stride_(stride),
      frameBytes_(frameBytes),
      soundLimit_(soundBytes),
      stall_(stall),
      thread_([this] { Run(); }) {}

FileWriter::~FileWriter() { Close(); }

// held_ counts only kFrame jobs, because only those point into a caller's buffer; copies own their
// bytes.
void FileWriter::Push(VideoJob job) {
  {
    std::lock_guard<std::mutex> lock(m_);
    if (job.kind == VideoJob::kFrame) ++held_;
    videoJobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void FileWriter::Header(uint32_t rateNum, uint32_t rateDen, bool interlaced) {
  VideoJob job(VideoJob::kHeader);
  job.value = rateNum;
  job.den = rateDen;
  job.interlaced = interlaced;
  Push(std::move(job));
}

// `view` must stay valid until `index` comes back from Written.
void FileWriter::Frame(const uint8_t* view, uint32_t index) {
  VideoJob job(VideoJob::kFrame);
  job.view = view;
  job.index = index;
  Push(std::move(job));
}

void FileWriter::Frame(std::vector<uint8_t> copy) {
  VideoJob job(VideoJob::kCopy);
  job.copy = std::move(copy);
  Push(std::move(job));
}

void FileWriter::Repeat() { Push(VideoJob(VideoJob::kRepeat)); }

void FileWriter::CutVideo(uint64_t frames) {
  VideoJob job(VideoJob::kCut);
  job.value = frames;
  Push(std::move(job));
}

// Returns false and queues nothing when the bytes already queued plus `count` would pass
// soundBytes. The count drops to 0 each time the worker takes the queue, which makes room again.
bool FileWriter::Sound(const void* bytes, size_t count) {
  {
    std::lock_guard<std::mutex> lock(m_);
    if (soundQueued_ + count > soundLimit_) return false;
    const auto* p = static_cast<const uint8_t*>(bytes);
    soundJobs_.emplace_back(std::vector<uint8_t>(p, p + count), false, 0);
    soundQueued_ += count;
  }
  wake_.notify_one();
  return true;
}

// A cut is not counted against the sound limit and stays in order with the queued bytes.
void FileWriter::CutSound(uint64_t bytes) {
  {
    std::lock_guard<std::mutex> lock(m_);
    soundJobs_.emplace_back(std::vector<uint8_t>(), true, bytes);
  }
  wake_.notify_one();
}

// Appends and then clears, so each index is reported only once.
void FileWriter::Written(std::vector<uint32_t>* out) {
  std::lock_guard<std::mutex> lock(m_);
  out->insert(out->end(), written_.begin(), written_.end());
  written_.clear();
}

uint32_t FileWriter::buffersHeld() const {
  std::lock_guard<std::mutex> lock(m_);
  return held_;
}

std::string FileWriter::failure() const {
  std::lock_guard<std::mutex> lock(m_);
  return failure_;
}

uint64_t FileWriter::bytesWritten() const {
  std::lock_guard<std::mutex> lock(m_);
  return bytes_;
}

// Zero before the first job. While the writer is open it runs to now; after Close it runs to the
// end of the last pass.
double FileWriter::secondsWriting() const {
  std::lock_guard<std::mutex> lock(m_);
  if (!writing_) return 0;
  const auto end = closed_ ? last_ : std::chrono::steady_clock::now();
  return std::chrono::duration<double>(end - first_).count();
}

// The worker returns only once both queues are empty, so every queued job is written before join
// returns.
void FileWriter::Close() {
  {
    std::lock_guard<std::mutex> lock(m_);
    closing_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(m_);
  closed_ = true;
}

void FileWriter::Fail(const std::string& why) {
  std::lock_guard<std::mutex> lock(m_);
  if (failure_.empty()) failure_ = why;
}

// Fires at most once, on the worker thread with the lock released, at the first job taken `after`
// seconds or more after writing began. It calls `hold` when one is set, else sleeps for `seconds`;
// with neither set it does nothing.
void FileWriter::StallIfDue() {
  if (stalled_ || (stall_.seconds <= 0 && !stall_.hold)) return;
  const double since = std::chrono::duration<double>(std::chrono::steady_clock::now() - first_).count();
  if (since < stall_.after) return;
  stalled_ = true;
  if (stall_.hold) {
    stall_.hold();
  } else {
    std::this_thread::sleep_for(std::chrono::duration<double>(stall_.seconds));
  }
}

// Sound first: a few bytes a frame, and the part a listener misses most.
void FileWriter::Run() {
  std::unique_lock<std::mutex> lock(m_);
  for (;;) {
    wake_.wait(lock, [&] { return closing_ || !soundJobs_.empty() || !videoJobs_.empty(); });
    // Reached only when closing_ is set, because otherwise the wait requires a queued job.
    if (soundJobs_.empty() && videoJobs_.empty()) return;  // closing, all written
    if (!writing_) {
      writing_ = true;
      first_ = std::chrono::steady_clock::now();
    }
    uint64_t wrote = 0;
    if (!soundJobs_.empty()) {
      std::deque<SoundJob> jobs;
      // The swap takes the whole sound queue at once, so callers can keep queueing while these
      // bytes are written.
      jobs.swap(soundJobs_);
      soundQueued_ = 0;
      lock.unlock();
      StallIfDue();
      for (const SoundJob& job : jobs) {
        // After a sound failure, or with no audio file, jobs are still taken off the queue but
        // dropped.
        if (soundFailed_ || !audio_) continue;
        if (job.cut) {
          if (!audio_->Truncate(job.keep)) {
            soundFailed_ = true;
            Fail("cutting " + audioName_ + " back failed: " + audio_->failure());
          }
        } else if (audio_->Write(job.bytes.data(), job.bytes.size())) {
          wrote += job.bytes.size();
        } else {
          soundFailed_ = true;
          // A Write that fails without failed() being set is taken as the WAVE size limit being
          // reached.
          Fail(audio_->failed() ? "writing " + audioName_ + " failed: " + audio_->failure()
                                : "the audio file reached the 4 GiB a WAVE file can hold");
        }
      }
      lock.lock();
    } else {
      // Only one video job is taken per pass, so sound queued in the meantime goes ahead of the
      // next frame.
      VideoJob job = std::move(videoJobs_.front());
      videoJobs_.pop_front();
      lock.unlock();
      StallIfDue();
      if (!videoFailed_) {
        bool ok = true;
        const char* doing = "writing ";
        switch (job.kind) {
          case VideoJob::kHeader:
            video_->SetInterlaced(job.interlaced);
            ok = video_->SetRate(static_cast<uint32_t>(job.value), job.den);
            break;
          case VideoJob::kFrame:
            ok = video_->WriteYuy2(job.view, stride_);
            break;
          case VideoJob::kCopy:
            ok = video_->WriteYuy2(job.copy.data(), stride_);
            break;
          case VideoJob::kRepeat:
            ok = video_->RepeatLast();
            break;
          case VideoJob::kCut:
            ok = video_->Truncate(job.value);
            doing = "cutting ";
            break;
        }
        // Each written frame adds frameBytes, repeats included; headers and cuts add nothing.
        if (ok && (job.kind == VideoJob::kFrame || job.kind == VideoJob::kCopy || job.kind == VideoJob::kRepeat)) {
          wrote += frameBytes_;
        }
        if (!ok) {
          videoFailed_ = true;
          Fail(doing + videoName_ + (job.kind == VideoJob::kCut ? " back" : "") + " failed: " + video_->failure());
        }
      }
      lock.lock();
      // The buffer goes back written or not: a failed file takes no more.
      if (job.kind == VideoJob::kFrame) {
        --held_;
        written_.push_back(job.index);
      }
    }
    bytes_ += wrote;
    last_ = std::chrono::steady_clock::now();
  }
}

// Reads "after:seconds" from KXCAPTURE_WRITE_STALL; for example, "5:2" stalls the worker once for
// 2 s after 5 s of writing. Text that does not parse, a negative `after`, or `seconds` not above 0
// leaves the stall off.
FileWriter::Stall WriteStallFromEnvironment() {
  FileWriter::Stall stall;
  const char* text = std::getenv("KXCAPTURE_WRITE_STALL");
  double after = 0, seconds = 0;
  if (text && std::sscanf(text, "%lf:%lf", &after, &seconds) == 2 && after >= 0 && seconds > 0) {
    stall.after = after;
    stall.seconds = seconds;
  }
  return stall;
}

}  // namespace kxcapture
