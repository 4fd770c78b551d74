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

// A frame rate as frames per second num / den; num 0: none.
struct FrameRate {
  uint32_t num = 0;
  uint32_t den = 1;
  bool known() const { return num > 0 && den > 0; }
  // 100 ns a frame; 0 for none.
  double period() const { return known() ? 1e7 * den / num : 0; }
  bool operator==(const FrameRate&) const = default;
};

// A frame interval (100 ns) as frames per second num / den, both below 2^24 for every
// interval up to 1 s. A whole rate N or an NTSC rate N x 1000 / 1001 where the
// interval is one of its period's two roundings (166666 and 166667: 60 / 1; 166833
// and 166834: 60000 / 1001; 400000: 25 / 1); else a rate to 1/100 Hz whose period
// rounds to the interval (177778: 225 / 4, 137344: 7281 / 100); else the fraction of
// least terms whose period rounds to it (166794: 5216 / 87). Either way the rate's
// period lies within 1 of the interval (within 0.5 but for the whole and NTSC rates):
// the rate is within 24 ppm of 1e7 / interval at 240 Hz, 6 ppm at 60 Hz.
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

// A source's mode: its size, scan and rate (fields a second where interlaced).
struct VideoMode {
  uint32_t width = 0, height = 0;
  bool interlaced = false;
  double rate = 0;
};
// The frames a second a source sends at `rate`: an interlaced one's frames are woven
// from two fields, and come at half its field rate (1080i60: 30).
double FrameRateOf(double rate, bool interlaced);
// "WxH{p|i}RATE" as kshost --modes writes a mode (1920x1080i60, 720x480p59.94): the size
// as ParseSize takes it, the rate as ParseDecimal from 1 to 240.
bool ParseMode(const std::string& text, VideoMode* out);

// The rate of frames that each last `periods` of a frame's Duration (2: a frame woven
// from two fields), exactly as RateOfInterval reads the Duration; none where it says
// nothing (0, or 10,000,000 and beyond: a rate the driver does not know).
FrameRate RateOfDuration(int64_t duration, uint32_t periods = 1);

// The period the frames come at (100 ns), measured from the presentation times of the
// first frames a capture takes: only where the frames' Duration says nothing. Two
// estimates: the median of their intervals (a lost frame or a stall does not move it)
// and their span over their count (a burst does not). A period of `known` (what the
// format and the input report say) is taken exactly when either lies within 10 % of
// it, or within 30 % when the two disagree (stamps of a busy machine); else one within
// 2 % of a whole or an NTSC rate becomes that rate's period. `times` in order; fewer
// than two give 0.
double MeasuredPeriod(const std::vector<int64_t>& times, const std::vector<int64_t>& known);
// A period as the file's rate num / den: a whole or NTSC rate where it is one (to
// 1 ppm), else RateOfInterval of the period rounded.
void RateOfPeriod(double period, uint32_t* num, uint32_t* den);

// Places the video frames on the source's own time line, never on when they were
// completed: a frame starts its period, and the periods are counted by the driver's
// picture numbers (every period the driver saw, those it had no buffer for too).
// The file's slot j lies at j periods of the file's rate from the first whole frame's
// start; it takes the picture of the period whose window [start - period / 2, start +
// period / 2) holds it: the period that starts nearest to it, the later one where two
// are as near. Within a run of periods of one rate this is exact, by whole-number
// arithmetic on the two rates: at or below the source's rate the file keeps one frame
// per slot (60 to 30: every other; 60 to 24: two, then three), none twice and none
// skipped that the rate does not drop. A slot whose period came without a whole
// picture takes the picture before it again, so the video stays in step with the
// sound; so does a slot of a file faster than the frames. The periods between two
// frames last what the first one's did; where the rate changes (the driver's no-signal
// picture comes every 50 ms) the slots' phase goes over to the new rate's periods,
// exactly too (to double precision where the terms outgrow 64 bits, as no rate the
// client makes does). Periods lost before the driver are in neither file: the time
// line closes over them.
class VideoTimeline {
 public:
  explicit VideoTimeline(FrameRate file) : file_(file) {}
  struct Step {
    uint64_t repeats = 0;  // write the last picture this many times first
    bool keep = false;     // then this frame
  };
  // A delivered frame: the driver's picture number (-1: it gives none), the rate of
  // its periods (known) and whether it holds a whole picture. Nothing before the
  // first whole frame counts.
  Step Take(int64_t picture, FrameRate source, bool whole);
  // Whether the first whole frame came.
  bool started() const { return started_; }
  // The last frame's place: periods since the first whole frame.
  int64_t position() const { return position_; }
  // Where the last frame's period starts: 100 ns from the first whole frame's.
  double start() const { return at_; }

 private:
  void Measure(FrameRate source);
  void Rescale(int64_t oldA);

  FrameRate file_;
  FrameRate source_;  // the last frame's
  bool started_ = false;
  int64_t picture_ = -1;  // the last frame's
  // The file's period over the source's, a / b: in units of a source period / 2b a
  // period is 2b and a slot 2a long, and every window's edge is a whole unit.
  int64_t a_ = 1, b_ = 1;
  int64_t next_ = 0;  // the next slot, in those units from the last frame's start,
  // and what of a unit it lies past that, part / whole: no edge lies in between, so
  // only a change of rate reads it.
  int64_t part_ = 0, whole_ = 1;
  int64_t position_ = 0;
  double at_ = 0;  // the last frame's start, 100 ns from the first whole frame's
};

// The audio frames on their own sample time line: the driver stamps each frame by the
// samples before it, the ones it lost included, and marks the first frame after a loss
// as a discontinuity. The lost span becomes silence in the file, so the sound stays in
// step with the picture. Stamps of frames that follow no loss are not read: they move
// nothing.
class AudioTimeline {
 public:
  explicit AudioTimeline(uint32_t rate) : rate_(rate) {}
  // A delivered frame of `samples` sample frames; returns the samples of silence that
  // go before it.
  uint64_t Take(int64_t time, bool timed, bool discontinuity, uint64_t samples);
  uint64_t lost() const { return lost_; }

 private:
  uint32_t rate_;
  bool have_ = false;
  int64_t time_ = 0;      // the last timed frame's stamp
  uint64_t samples_ = 0;  // samples since it
  uint64_t lost_ = 0;
};

}  // namespace kxcapture
