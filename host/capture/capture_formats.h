// What the capture client reads from and builds for a pin's data ranges and formats.
// Every record comes from the host as bytes: each is size-checked before a field of
// it is read.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/ks/ks.h"

namespace kxcapture {

using Bytes = std::vector<uint8_t>;

// A YUY2 VideoInfo range (the kind the client captures).
bool ReadVideoRange(const Bytes& range, KS_DATARANGE_VIDEO* out);
// A PCM WAVEFORMATEX range.
bool ReadAudioRange(const Bytes& range, KSDATARANGE_AUDIO* out);
// One line for --list: "YUY2 1920x1080 24-60 fps", "PCM 48000 Hz 2 ch 16 bit", ...
std::string DescribeRange(const Bytes& range);
// The pin's role by its category.
std::string PinRole(const GUID& category);

// The caller range a client sends to ask a video range for `width` x `height` at
// `interval` (100 ns): the pin's range with its VIDEOINFOHEADER set to that picture.
Bytes VideoRequest(const KS_DATARANGE_VIDEO& range, uint32_t width, uint32_t height, int64_t interval);
// Frame intervals to ask for a rate, best first (rounded, then truncated: a driver
// lists one or the other).
std::vector<int64_t> IntervalsFor(double fps);
// A frame interval as frames per second num / den: 166666 and 166667 give 60/1,
// 166833 and 166834 give 60000/1001; others 10,000,000 / interval.
void RateOfInterval(int64_t interval, uint32_t* num, uint32_t* den);

struct VideoFormat {
  uint32_t width = 0;
  uint32_t height = 0;
  int64_t interval = 0;   // AvgTimePerFrame
  uint32_t stride = 0;    // bytes per line, DWORD-aligned
  uint32_t imageBytes = 0;
};
// A YUY2 KS_DATAFORMAT_VIDEOINFOHEADER as the intersection produced it; false for
// anything else or a size that does not hold together.
bool ReadVideoFormat(const Bytes& format, VideoFormat* out);

struct AudioFormat {
  uint32_t rate = 0;
  uint16_t channels = 0;
  uint16_t bits = 0;
  uint16_t blockAlign = 0;
};
// A PCM KSDATAFORMAT_WAVEFORMATEX.
bool ReadAudioFormat(const Bytes& format, AudioFormat* out);
// The PCM format a client proposes from a range when the pin's intersection gives the
// range back as it is: the range's most channels, bits and highest rate.
Bytes AudioFormatOf(const KSDATARANGE_AUDIO& range);

// What a device reports of its input (size, rate, scan).
struct InputReport {
  uint32_t width = 0, height = 0, refresh = 0;
  bool interlaced = false;
  bool operator==(const InputReport&) const = default;
};
enum class Report { Input, NoInput, Unsupported };

// Waits for a device's input report to hold still: the first report of an input
// may be followed by another as the driver settles on the source's mode, so the
// report is taken once two asks `kInputRecheckSeconds` apart agree. `ask` asks the
// device; `pause` waits the seconds given and returns false when the wait should
// end (a stop, or the caller's time is up): the last report of an input is then
// taken as it is, and NoInput when there was none.
inline constexpr double kInputRecheckSeconds = 0.1;
Report WaitForSteadyInput(const std::function<Report(InputReport*)>& ask, const std::function<bool(double)>& pause,
                          InputReport* out);

// Frames lost before the driver: whole periods the board's buffer overflowed with
// (kshost fell behind), which the driver never saw and so never counts. Each frame
// is stamped with the clock when it completes; the periods its stamps span, less the
// frames taken and the ones the driver says it dropped, went missing on the way.
// Frames read late in a burst after a stall are counted right: only the span
// between the first and the latest frame matters.
class FrameLoss {
 public:
  // A frame taken: its presentation time and duration (100 ns) and the driver's
  // drop count that came with it.
  void Take(int64_t time, int64_t duration, int64_t driverDrops);
  int64_t lost() const { return lost_; }

 private:
  bool have_ = false;
  int64_t first_ = 0;
  int64_t firstDrops_ = 0;
  int64_t frames_ = 0;
  int64_t lost_ = 0;
};

}  // namespace kxcapture
