#include "host/capture/capture_formats.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <numeric>

namespace kxcapture {
namespace {

std::string GuidText(const GUID& g) {
  char text[40];
  std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

std::string Fps(int64_t interval) {
  if (interval <= 0) return "?";
  char text[24];
  double fps = 1e7 / static_cast<double>(interval);
  std::snprintf(text, sizeof(text), std::fabs(fps - std::round(fps)) < 0.01 ? "%.0f" : "%.2f", fps);
  return text;
}

}  // namespace

namespace {

// A range record of type T whose header names the three GUIDs.
template <typename T>
bool ReadRange(const Bytes& range, const GUID& major, const GUID& sub, const GUID& specifier, T* out) {
  if (range.size() < sizeof(*out)) return false;
  std::memcpy(out, range.data(), sizeof(*out));
  const KSDATARANGE& r = out->DataRange;
  return r.FormatSize >= sizeof(*out) && r.MajorFormat == major && r.SubFormat == sub && r.Specifier == specifier;
}

}  // namespace

bool ReadVideoRange(const Bytes& range, KS_DATARANGE_VIDEO* out) {
  return ReadRange(range, KSDATAFORMAT_TYPE_VIDEO, KSDATAFORMAT_SUBTYPE_YUY2, KSDATAFORMAT_SPECIFIER_VIDEOINFO, out);
}

bool ReadAudioRange(const Bytes& range, KSDATARANGE_AUDIO* out) {
  return ReadRange(range, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, out);
}

std::string DescribeRange(const Bytes& range) {
  KS_DATARANGE_VIDEO video;
  KSDATARANGE_AUDIO audio;
  char text[160];
  if (ReadVideoRange(range, &video)) {
    const KS_VIDEO_STREAM_CONFIG_CAPS& c = video.ConfigCaps;
    std::string size = std::to_string(c.MinOutputSize.cx) + "x" + std::to_string(c.MinOutputSize.cy);
    if (c.MaxOutputSize.cx != c.MinOutputSize.cx || c.MaxOutputSize.cy != c.MinOutputSize.cy) {
      size += " to " + std::to_string(c.MaxOutputSize.cx) + "x" + std::to_string(c.MaxOutputSize.cy);
    }
    std::string rates = Fps(c.MaxFrameInterval) == Fps(c.MinFrameInterval)
                            ? Fps(c.MinFrameInterval)
                            : Fps(c.MaxFrameInterval) + "-" + Fps(c.MinFrameInterval);
    std::snprintf(text, sizeof(text), "YUY2 %s, %s fps", size.c_str(), rates.c_str());
    return text;
  }
  if (ReadAudioRange(range, &audio)) {
    std::string rates = audio.MinimumSampleFrequency == audio.MaximumSampleFrequency
                            ? std::to_string(audio.MaximumSampleFrequency)
                            : std::to_string(audio.MinimumSampleFrequency) + "-" +
                                  std::to_string(audio.MaximumSampleFrequency);
    std::snprintf(text, sizeof(text), "PCM %s Hz, %u channels, %u bit", rates.c_str(), audio.MaximumChannels,
                  audio.MaximumBitsPerSample);
    return text;
  }
  KSDATARANGE r;
  if (range.size() < sizeof(r)) return "(malformed range)";
  std::memcpy(&r, range.data(), sizeof(r));
  static const struct {
    const GUID* major;
    const char* name;
  } kKinds[] = {{&KSDATAFORMAT_TYPE_VIDEO, "video"},
                {&KSDATAFORMAT_TYPE_AUDIO, "audio"},
                {&KSDATAFORMAT_TYPE_VBI, "VBI"},
                {&KSDATAFORMAT_TYPE_ANALOGVIDEO, "analog video"},
                {&KSDATAFORMAT_TYPE_ANALOGAUDIO, "analog audio"}};
  for (const auto& kind : kKinds) {
    if (r.MajorFormat == *kind.major) return kind.name;
  }
  return "format " + GuidText(r.MajorFormat);
}

std::string PinRole(const GUID& category) {
  static const struct {
    const GUID* category;
    const char* role;
  } kRoles[] = {{&PINNAME_VIDEO_CAPTURE, "capture"},
                {&PINNAME_VIDEO_PREVIEW, "preview"},
                {&PINNAME_VIDEO_ANALOGVIDEOIN, "analog video in"},
                {&PINNAME_VIDEO_VBI, "VBI"}};
  for (const auto& row : kRoles) {
    if (category == *row.category) return row.role;
  }
  return GuidText(category);
}

Bytes VideoRequest(const KS_DATARANGE_VIDEO& range, uint32_t width, uint32_t height, int64_t interval) {
  KS_DATARANGE_VIDEO request = range;
  KS_VIDEOINFOHEADER& vih = request.VideoInfoHeader;
  const LONG w = static_cast<LONG>(width);
  const LONG h = static_cast<LONG>(height);
  vih.rcSource = {0, 0, w, h};
  vih.rcTarget = {0, 0, w, h};
  vih.AvgTimePerFrame = interval;
  vih.bmiHeader.biWidth = w;
  vih.bmiHeader.biHeight = h;
  const uint64_t stride = (uint64_t{width} * vih.bmiHeader.biBitCount / 8 + 3) / 4 * 4;
  vih.bmiHeader.biSizeImage = static_cast<DWORD>(stride * height);
  request.DataRange.FormatSize = sizeof(request);
  const auto* p = reinterpret_cast<const uint8_t*>(&request);
  return Bytes(p, p + sizeof(request));
}

std::vector<int64_t> IntervalsFor(double fps) {
  std::vector<int64_t> intervals;
  if (!(fps > 0) || fps > 1000) return intervals;
  const double exact = 1e7 / fps;
  intervals.push_back(static_cast<int64_t>(std::llround(exact)));
  const auto truncated = static_cast<int64_t>(exact);
  if (truncated != intervals.front()) intervals.push_back(truncated);
  return intervals;
}

namespace {

// Intervals past this (214 s) are taken as this: no rate is that slow.
constexpr uint64_t kLongestInterval = 0x7FFFFFFF;

uint64_t Distance(uint64_t x, uint64_t y) { return x > y ? x - y : y - x; }

// The fraction p / q of least terms in an interval of positive rationals from ln / ld
// to hn / hd (hd 0: no upper end), each end in it or not as `loIn` and `hiIn` say.
// Where the interval holds no whole number, both ends lie between n and n + 1 and
// p / q = n + 1 / y, where y has the least terms in the interval of the reciprocals
// of the ends' fractional parts (which swap places, and kinds). Euclid's steps: the
// terms only shrink.
void Simplest(uint64_t ln, uint64_t ld, bool loIn, uint64_t hn, uint64_t hd, bool hiIn, uint64_t* p, uint64_t* q) {
  const uint64_t n = ln / ld;
  const uint64_t first = ln % ld == 0 && loIn ? n : n + 1;  // the least whole number in past the lower end
  if (hd == 0 || (hiIn ? first * hd <= hn : first * hd < hn)) {
    *p = first;
    *q = 1;
    return;
  }
  uint64_t yp = 0, yq = 1;
  Simplest(hd, hn - n * hd, hiIn, ld, ln - n * ld, loIn, &yp, &yq);
  *p = n * yp + yq;
  *q = yp;
}

}  // namespace

void RateOfInterval(int64_t interval, uint32_t* num, uint32_t* den) {
  *num = 0;
  *den = 1;
  if (interval <= 0) return;
  const uint64_t d = std::min(static_cast<uint64_t>(interval), kLongestInterval);
  // A whole rate N whose period 1e7 / N lies within 1 of the interval: |1e7 - N d| < N.
  constexpr uint64_t kSecond = 10'000'000;
  const uint64_t whole = (kSecond + d / 2) / d;
  if (whole >= 1 && Distance(whole * d, kSecond) < whole) {
    *num = static_cast<uint32_t>(whole);
    return;
  }
  // An NTSC rate N x 1000 / 1001 likewise: its period is 10,010,000 / N.
  constexpr uint64_t kNtscSecond = 10'010'000;
  const uint64_t ntsc = (kNtscSecond + d / 2) / d;
  if (ntsc >= 1 && ntsc < 4'000'000 && Distance(ntsc * d, kNtscSecond) < ntsc) {
    *num = static_cast<uint32_t>(ntsc * 1000);
    *den = 1001;
    return;
  }
  // A rate c / 100 whose period 1e9 / c rounds to the interval, lies in [d - 1/2,
  // d + 1/2): (2d - 1) c <= 2e9 < (2d + 1) c. The receivers' timing rows give odd
  // rates so (56.25 Hz, 225 / 4, for 177778).
  constexpr uint64_t kCentiSecond = 2'000'000'000;  // twice 1e9
  const uint64_t centi = (kCentiSecond / 2 + d / 2) / d;
  if (centi >= 1 && (2 * d - 1) * centi <= kCentiSecond && kCentiSecond < (2 * d + 1) * centi) {
    const uint64_t g = std::gcd(centi, uint64_t{100});
    *num = static_cast<uint32_t>(centi / g);
    *den = static_cast<uint32_t>(100 / g);
    return;
  }
  // The rate of least terms whose period rounds to the interval: in (2e7 / (2d + 1),
  // 2e7 / (2d - 1)]. 1e7 / d is one, so its terms are at most 1e7 and d.
  uint64_t p = 0, q = 1;
  Simplest(2 * kSecond, 2 * d + 1, false, 2 * kSecond, 2 * d - 1, true, &p, &q);
  *num = static_cast<uint32_t>(p);
  *den = static_cast<uint32_t>(q);
}

FrameRate RateOfDuration(int64_t duration, uint32_t periods) {
  FrameRate rate;
  if (duration <= 0 || duration >= 10'000'000 || periods == 0) return rate;
  RateOfInterval(duration, &rate.num, &rate.den);
  const uint32_t g = std::gcd(rate.num, periods);
  rate.num /= g;
  rate.den *= periods / g;
  return rate;
}

bool ReadVideoFormat(const Bytes& format, VideoFormat* out) {
  KS_DATAFORMAT_VIDEOINFOHEADER f;
  if (format.size() < sizeof(f)) return false;
  std::memcpy(&f, format.data(), sizeof(f));
  const KSDATAFORMAT& d = f.DataFormat;
  const KS_BITMAPINFOHEADER& bmi = f.VideoInfoHeader.bmiHeader;
  if (d.FormatSize < sizeof(f) || d.MajorFormat != KSDATAFORMAT_TYPE_VIDEO ||
      d.SubFormat != KSDATAFORMAT_SUBTYPE_YUY2 || d.Specifier != KSDATAFORMAT_SPECIFIER_VIDEOINFO ||
      bmi.biCompression != FOURCC_YUY2 || bmi.biBitCount != 16) {
    return false;
  }
  // Sizes in 64 bits: no side from the host can overflow them.
  const int64_t width = bmi.biWidth;
  const int64_t height = bmi.biHeight < 0 ? -int64_t{bmi.biHeight} : int64_t{bmi.biHeight};
  if (width <= 0 || width % 2 != 0 || width > 8192 || height == 0 || height > 8192) return false;
  const int64_t stride = (width * 2 + 3) / 4 * 4;
  if (static_cast<int64_t>(bmi.biSizeImage) < stride * height) return false;
  out->width = static_cast<uint32_t>(width);
  out->height = static_cast<uint32_t>(height);
  out->interval = f.VideoInfoHeader.AvgTimePerFrame;
  out->stride = static_cast<uint32_t>(stride);
  out->imageBytes = static_cast<uint32_t>(stride * height);
  return true;
}

bool ReadAudioFormat(const Bytes& format, AudioFormat* out) {
  KSDATAFORMAT_WAVEFORMATEX f;
  constexpr size_t kBytes = offsetof(KSDATAFORMAT_WAVEFORMATEX, WaveFormatEx) + sizeof(WAVEFORMATEX);
  if (format.size() < kBytes) return false;
  std::memset(&f, 0, sizeof(f));
  std::memcpy(&f, format.data(), kBytes);
  const KSDATAFORMAT& d = f.DataFormat;
  const WAVEFORMATEX& w = f.WaveFormatEx;
  if (d.FormatSize < kBytes || d.MajorFormat != KSDATAFORMAT_TYPE_AUDIO || d.SubFormat != KSDATAFORMAT_SUBTYPE_PCM ||
      d.Specifier != KSDATAFORMAT_SPECIFIER_WAVEFORMATEX || w.wFormatTag != WAVE_FORMAT_PCM || w.nChannels == 0 ||
      w.wBitsPerSample == 0 || w.wBitsPerSample % 8 != 0 || w.nSamplesPerSec == 0 ||
      w.nBlockAlign != w.nChannels * (w.wBitsPerSample / 8)) {
    return false;
  }
  out->rate = w.nSamplesPerSec;
  out->channels = w.nChannels;
  out->bits = w.wBitsPerSample;
  out->blockAlign = w.nBlockAlign;
  return true;
}

Bytes AudioFormatOf(const KSDATARANGE_AUDIO& range) {
  constexpr size_t kBytes = offsetof(KSDATAFORMAT_WAVEFORMATEX, WaveFormatEx) + sizeof(WAVEFORMATEX);
  KSDATAFORMAT_WAVEFORMATEX f;
  std::memset(&f, 0, sizeof(f));
  f.DataFormat = range.DataRange;
  f.DataFormat.FormatSize = kBytes;
  WAVEFORMATEX& w = f.WaveFormatEx;
  w.wFormatTag = WAVE_FORMAT_PCM;
  w.nChannels = static_cast<WORD>(range.MaximumChannels);
  w.wBitsPerSample = static_cast<WORD>(range.MaximumBitsPerSample);
  w.nSamplesPerSec = range.MaximumSampleFrequency;
  w.nBlockAlign = static_cast<WORD>(w.nChannels * (w.wBitsPerSample / 8));
  w.nAvgBytesPerSec = w.nSamplesPerSec * w.nBlockAlign;
  f.DataFormat.SampleSize = w.nBlockAlign;
  const auto* p = reinterpret_cast<const uint8_t*>(&f);
  return Bytes(p, p + kBytes);
}

Report WaitForSteadyInput(const std::function<Report(InputReport*)>& ask, const std::function<bool(double)>& pause,
                          InputReport* out) {
  bool have = false;
  InputReport last;
  for (;;) {
    InputReport now;
    switch (ask(&now)) {
      case Report::Unsupported:
        return Report::Unsupported;
      case Report::Input:
        if (have && now == last) {
          *out = now;
          return Report::Input;
        }
        have = true;
        last = now;
        break;
      case Report::NoInput:
        have = false;
        break;
    }
    if (!pause(kInputRecheckSeconds)) {
      // Out of time: an input reported once is still the best word there is.
      if (!have) return Report::NoInput;
      *out = last;
      return Report::Input;
    }
  }
}

bool ParseDecimal(const std::string& text, double low, double high, double* out) {
  size_t digits = 0, points = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.') {
      ++points;
    } else {
      return false;
    }
  }
  if (digits == 0 || points > 1 || text.size() > 32) return false;
  // The digits alone, read the same whatever the locale's decimal point.
  double value = 0, scale = 1;
  bool fraction = false;
  for (char c : text) {
    if (c == '.') {
      fraction = true;
      continue;
    }
    if (fraction) {
      scale /= 10;
      value += (c - '0') * scale;
    } else {
      value = value * 10 + (c - '0');
    }
  }
  if (!(value >= low && value <= high)) return false;
  *out = value;
  return true;
}

bool ParseSize(const std::string& text, uint32_t* width, uint32_t* height) {
  const size_t x = text.find('x');
  if (x == std::string::npos) return false;
  auto side = [](const std::string& digits, uint32_t* out) {
    if (digits.empty() || digits.size() > 5) return false;
    uint32_t value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value == 0 || value > 8192) return false;
    *out = value;
    return true;
  };
  uint32_t w = 0, h = 0;
  if (!side(text.substr(0, x), &w) || !side(text.substr(x + 1), &h)) return false;
  *width = w;
  *height = h;
  return true;
}

double FrameRateOf(double rate, bool interlaced) { return interlaced ? rate / 2 : rate; }

bool ParseMode(const std::string& text, VideoMode* out) {
  const size_t scan = text.find_first_of("pi");
  if (scan == std::string::npos) return false;
  VideoMode mode;
  mode.interlaced = text[scan] == 'i';
  if (!ParseSize(text.substr(0, scan), &mode.width, &mode.height) ||
      !ParseDecimal(text.substr(scan + 1), 1, 240, &mode.rate)) {
    return false;
  }
  *out = mode;
  return true;
}

namespace {

// Two estimates of the period from stamps in order: the median of their intervals and
// their span over their count. The span is blind to bursts; the median to a lost frame
// or a stall. On a busy machine either may be far off, rarely both. False with fewer
// than two stamps.
bool EstimatePeriod(const std::vector<int64_t>& times, double* median, double* span) {
  std::vector<int64_t> intervals;
  for (size_t i = 1; i < times.size(); ++i) intervals.push_back(times[i] - times[i - 1]);
  if (intervals.empty()) return false;
  const size_t n = intervals.size();
  *span = static_cast<double>(times.back() - times.front()) / static_cast<double>(n);
  std::sort(intervals.begin(), intervals.end());
  *median = n % 2 ? static_cast<double>(intervals[n / 2])
                  : (static_cast<double>(intervals[n / 2 - 1]) + static_cast<double>(intervals[n / 2])) / 2;
  return true;
}

}  // namespace

double MeasuredPeriod(const std::vector<int64_t>& times, const std::vector<int64_t>& known) {
  double median = 0, span = 0;
  if (!EstimatePeriod(times, &median, &span)) return 0;
  if (!(median > 0) && !(span > 0)) return 0;
  const auto ratio = [](double a, double b) { return a > b ? a / b : b / a; };
  // Where the two agree the stamps are steady and a known period must lie near them;
  // where they do not, a wider window (short of the factor between 30 and 60 fps
  // halved) still takes the period the frames and the format say.
  const bool steady = median > 0 && span > 0 && ratio(median, span) <= 1.05;
  const double window = steady ? 1.10 : 1.30;
  // The median is asked first, the span where the median finds none.
  for (double estimate : {median, span}) {
    if (!(estimate > 0)) continue;
    double best = 0, bestRatio = 0;
    for (int64_t period : known) {
      if (period <= 0 || period >= 10'000'000) continue;  // 1 s stands for a rate not known
      const double r = ratio(static_cast<double>(period), estimate);
      if (r <= window && (best == 0 || r < bestRatio)) best = static_cast<double>(period), bestRatio = r;
    }
    if (best > 0) return best;
  }
  const double measured = median > 0 ? median : span;
  // The nearer of the whole and the NTSC rate, when it is near.
  const double fps = 1e7 / measured;
  const double whole = std::round(fps);
  const double ntsc = std::round(fps * 1.001) / 1.001;
  // NTSC only when the measure says so clearly: it lies 0.1 % from the whole rate.
  const double nearest = std::fabs(fps - ntsc) < ntsc * 0.0002 ? ntsc : whole;
  if (nearest > 0 && std::fabs(fps - nearest) <= nearest * 0.02) return 1e7 / nearest;
  return measured;
}

void RateOfPeriod(double period, uint32_t* num, uint32_t* den) {
  *num = 0;
  *den = 1;
  if (!(period > 0) || period > 1e10) return;
  const double fps = 1e7 / period;
  const double whole = std::round(fps);
  if (whole >= 1 && std::fabs(fps - whole) < 1e-6 * whole) {
    *num = static_cast<uint32_t>(whole);
    return;
  }
  const double ntsc = std::round(fps * 1.001);
  if (ntsc >= 1 && std::fabs(fps * 1.001 - ntsc) < 1e-6 * ntsc) {
    *num = static_cast<uint32_t>(ntsc * 1000);
    *den = 1001;
    return;
  }
  RateOfInterval(static_cast<int64_t>(std::llround(period)), num, den);
}

namespace {

// The terms of the time line's ratio stay below this, and the periods between two
// frames at most kLongestGap (six months at 60 Hz: no stream's), so that every product
// of its units fits in 64 bits.
constexpr int64_t kTermLimit = int64_t{1} << 31;
constexpr int64_t kLongestGap = int64_t{1} << 30;

// n / d (both above 0) in lowest terms a / b; where those reach kTermLimit, the last
// convergent of its continued fraction whose terms do not (within 1 / b^2 of it: no
// rate the client makes has such terms).
void Ratio(uint64_t n, uint64_t d, int64_t* a, int64_t* b) {
  const uint64_t g = std::gcd(n, d);
  n /= g;
  d /= g;
  if (n < kTermLimit && d < kTermLimit) {
    *a = static_cast<int64_t>(n);
    *b = static_cast<int64_t>(d);
    return;
  }
  constexpr uint64_t kMost = kTermLimit - 1;
  uint64_t h0 = 0, h1 = 1, k0 = 1, k1 = 0;  // the last two convergents h / k
  while (d != 0) {
    const uint64_t t = n / d;
    if ((h1 != 0 && t > (kMost - h0) / h1) || (k1 != 0 && t > (kMost - k0) / k1)) break;
    const uint64_t h = t * h1 + h0, k = t * k1 + k0;
    h0 = h1, h1 = h, k0 = k1, k1 = k;
    const uint64_t r = n % d;
    n = d;
    d = r;
  }
  // A ratio past the limit, or below its reciprocal, is taken as the limit.
  *a = k1 == 0 ? kMost : h1 == 0 ? 1 : static_cast<int64_t>(h1);
  *b = k1 == 0 ? 1 : h1 == 0 ? kMost : static_cast<int64_t>(k1);
}

int64_t CeilDiv(int64_t x, int64_t d) { return (x + d - 1) / d; }  // x >= 0, d > 0
int64_t FloorDiv(int64_t x, int64_t d) { return x / d - (x % d != 0 && x < 0); }  // d > 0

bool SameRate(FrameRate x, FrameRate y) { return uint64_t{x.num} * y.den == uint64_t{y.num} * x.den; }

}  // namespace

// The next slot's place in the units of a new ratio, a slot being 2a_ of them where it
// was 2 oldA of the old: exact where the products fit in 64 bits, which they do for
// every rate the client makes (small terms, a place near the window), else to double
// precision. A part of a unit whose terms pass kTermLimit is kept to 2^-30.
void VideoTimeline::Rescale(int64_t oldA) {
  constexpr int64_t kFine = int64_t{1} << 30;
  int64_t x = 0, d = 0;
  if (!__builtin_mul_overflow(next_, whole_, &x) && !__builtin_add_overflow(x, part_, &x) &&
      !__builtin_mul_overflow(x, a_, &x) && !__builtin_mul_overflow(whole_, oldA, &d)) {
    next_ = FloorDiv(x, d);
    const int64_t rest = x - next_ * d;  // in [0, d)
    const int64_t g = std::gcd(rest, d);
    part_ = rest / g;
    whole_ = d / g;
    if (whole_ >= kTermLimit) {
      part_ = static_cast<int64_t>(static_cast<double>(part_) / static_cast<double>(whole_) * kFine);
      whole_ = kFine;
    }
    return;
  }
  const double place = std::clamp(
      (static_cast<double>(next_) + static_cast<double>(part_) / static_cast<double>(whole_)) *
          static_cast<double>(a_) / static_cast<double>(oldA),
      -0x1p62, 0x1p62);
  next_ = static_cast<int64_t>(std::floor(place));
  part_ = std::min(static_cast<int64_t>((place - static_cast<double>(next_)) * kFine), kFine - 1);
  whole_ = kFine;
}

void VideoTimeline::Measure(FrameRate source) {
  // The file's period over the source's: (file.den / file.num) / (source.den / source.num).
  Ratio(uint64_t{file_.den} * source.num, uint64_t{file_.num} * source.den, &a_, &b_);
  source_ = source;
}

VideoTimeline::Step VideoTimeline::Take(int64_t picture, FrameRate source, bool whole) {
  Step step;
  if (!source.known() || !file_.known()) return step;
  if (!started_) {
    if (!whole) return step;
    started_ = true;
    Measure(source);  // the first slot lies at the first frame's start
  } else {
    // A driver without picture numbers, or one that counts back: one period.
    const int64_t periods = picture >= 0 && picture_ >= 0 && picture > picture_ ? picture - picture_ : 1;
    position_ += periods;
    at_ += static_cast<double>(std::min(periods, kLongestGap)) * source_.period();
    // The periods since the last frame's start last what its did.
    next_ -= 2 * b_ * std::min(periods, kLongestGap);
    if (!SameRate(source, source_)) {
      // In the old units, the slots that lie well before the new period's window
      // (they repeat); the next one's place then goes over to the new units.
      const int64_t oldA = a_;
      Measure(source);
      const double scale = static_cast<double>(a_) / static_cast<double>(oldA);
      const double lowest = std::max(-static_cast<double>(b_) / scale - 2.0 * static_cast<double>(oldA), -0x1p62);
      const auto bound = static_cast<int64_t>(std::floor(lowest));
      if (next_ < bound) {
        const int64_t slots = CeilDiv(bound - next_, 2 * oldA);
        step.repeats += static_cast<uint64_t>(slots);
        next_ += slots * 2 * oldA;
      }
      Rescale(oldA);
    }
  }
  picture_ = picture;
  // Slots before this period's window [-b, b): their periods came without a whole
  // picture.
  if (next_ < -b_) {
    const int64_t slots = CeilDiv(-b_ - next_, 2 * a_);
    step.repeats += static_cast<uint64_t>(slots);
    next_ += slots * 2 * a_;
  }
  if (whole && next_ < b_) {
    step.keep = true;
    next_ += 2 * a_;
  }
  return step;
}

uint64_t AudioTimeline::Take(int64_t time, bool timed, bool discontinuity, uint64_t samples) {
  uint64_t silence = 0;
  if (!timed) {
    samples_ += samples;
    return 0;
  }
  if (have_ && discontinuity && rate_ > 0) {
    // The samples the stamps say lie between the two frames, less those that came.
    const double said = static_cast<double>(time - time_) * rate_ / 1e7;
    const double gap = std::round(said - static_cast<double>(samples_));
    if (gap > 0) silence = static_cast<uint64_t>(std::min(gap, 1e12));
  }
  have_ = true;
  time_ = time;
  samples_ = samples;
  lost_ += silence;
  return silence;
}

}  // namespace kxcapture
