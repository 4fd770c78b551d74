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

// Numbers on the command line: decimal digits with at most one '.', nothing else (no
// sign, exponent, hex, spaces or "inf"), within [low, high].
bool ParseDecimal(const std::string& text, double low, double high, double* out);
// "WxH" with each side 1-8192 in decimal digits only.
bool ParseSize(const std::string& text, uint32_t* width, uint32_t* height);

// The period the frames come at (100 ns), from the presentation times of the first
// frames a capture takes. Two estimates: the median of their intervals (a lost frame
// or a stall does not move it) and their span over their count (a burst does not).
// A period of `known` (what the frames, the format and the input report say, e.g. the
// duration of each frame and twice it for woven fields) is taken exactly when either
// lies within 10 % of it, or within 30 % when the two disagree (stamps of a busy
// machine); else one within 2 % of a whole or an NTSC rate becomes that rate's period.
// `times` in order; fewer than two give 0.
double MeasuredPeriod(const std::vector<int64_t>& times, const std::vector<int64_t>& known);
// The one of `candidates` (periods, 100 ns) the first frames' stamps lie nearest, by
// the nearer of their intervals' median and their span: for a device that reports its
// input, whose frames come at the input's rate or at the format's, whatever a busy
// machine does to their stamps. The first candidate with fewer than two stamps; 0
// without a candidate.
double NearestPeriod(const std::vector<int64_t>& times, const std::vector<int64_t>& candidates);
// A period as the file's rate num / den (a whole or NTSC rate where it is one).
void RateOfPeriod(double period, uint32_t* num, uint32_t* den);

// Keeps the frames of a faster stream that make a slower one: the first frame, then
// the first that comes at or after each later slot of `period`, less half an input
// period (by presentation times), so the kept frames are one per slot at the file's
// rate whatever the input's rate (60 to 30, 60 to 25, ...). After a gap the slots
// start again from the frame that ends it, so no burst of frames makes up for lost
// time.
class FramePicker {
 public:
  // `period` the file's, `input` the frames' (both 100 ns).
  FramePicker(double period, double input) : period_(period), input_(input) {}
  bool Keep(int64_t time);

 private:
  double period_;
  double input_;
  bool have_ = false;
  double next_ = 0;
};

// Frames lost on the way to the client: whole periods without a delivered frame
// between two delivered ones (the board's buffer overflowed, or the driver had no
// buffer for them). Each frame is stamped when it completes, which a busy machine
// delays, so a stamp alone does not tell a frame's period: a late frame looks like a
// gap before it, a burst behind it looks like none. A frame's stamp less its position
// in the sequence, in periods, is the loss so far plus that frame's delay (never
// negative); the smallest over the frames around a frame is its loss with the
// least delay they had, against the first frames' least level. A frame's loss is
// settled once `kLookahead` frames have followed it (or at Flush), and the count is
// the highest settled loss, so it never goes down. Frames that come after the last
// one counted (read while the capture ends) only help settle the ones before them.
class FrameLoss {
 public:
  static constexpr size_t kLookahead = 30;
  // A delivered frame: its presentation time (100 ns) and the period the frames
  // come at (the same for every frame of a capture).
  void Take(int64_t time, double period);
  // A frame after the last counted one: it settles, it is not counted.
  void Look(int64_t time);
  // Settles the frames still waiting for their lookahead (the capture's end).
  void Flush();
  int64_t lost() const { return lost_; }

 private:
  void Settle();

  double period_ = 0;
  int64_t frames_ = 0;
  bool haveBase_ = false;
  double base_ = 0;             // the first frames' least (stamp - position)
  std::vector<double> window_;  // (stamp - position) of frames not settled yet
  size_t counted_ = 0;          // how many of them are counted
  int64_t lost_ = 0;
};

}  // namespace kxcapture
