// Capture format, scaler and frame-interval decisions: what the FPGA and the stream
// receiver are told when a pin starts streaming, whether the frame-rate converter is
// needed and which program it runs, and the frame interval frames carry.

#include "driver/source/avs_capture/capture_format.h"

#include "driver/source/avs_capture/audio_pin.h"
#include "driver/source/avs_capture/capture_device.h"
#include "driver/source/avs_capture/chips/it6603.h"
#include "driver/source/avs_capture/chips/lfe3.h"
#include "driver/source/avs_capture/chips/tvp7002.h"
#include "driver/source/avs_capture/chips/vx8897.h"
#include "driver/source/avs_capture/device_settings.h"
#include "driver/source/avs_capture/stream_receiver.h"

namespace {

constexpr ULONG kFourccUyvy = 0x59565955;  // "UYVY"
constexpr LONGLONG kUnknownInterval = 10000000;
constexpr LONGLONG kFormatSettle = -5000000;  // 0.5 s, relative
constexpr LONGLONG kDecisionWait = -10000000;  // 1 s, relative

struct UsbRateRow {
  ULONG Width, Height, Refresh, KBps;
};
// The USB rate each mode needs at full rate.
const UsbRateRow kUsbRates[] = {
    {1920, 1080, 60, 241000}, {1920, 1080, 50, 207553}, {1680, 1050, 60, 211873}, {1440, 900, 60, 155713},
    {1360, 768, 60, 125531},  {1280, 1024, 60, 157479}, {1280, 800, 60, 123073},  {1280, 768, 60, 118158},
    {1280, 720, 60, 110785},  {1280, 720, 50, 92353},   {1024, 768, 60, 94565},   {800, 600, 60, 57793},
};

struct SizeProgram {
  ULONG Width, Height;
  UCHAR Program;
};
// The 60-to-30 programs of the sizes that have one (at 30 Hz output or 60 Hz input).
const SizeProgram kHalvingPrograms[] = {
    {1680, 1050, 7}, {1440, 900, 8}, {1360, 768, 9}, {1280, 1024, 10},
    {1280, 800, 11}, {1280, 768, 12}, {1024, 768, 13}, {800, 600, 14},
};

struct IntervalRow {
  ULONG Refresh;
  LONGLONG Interval, WithFpgaScaler;
};
const IntervalRow kInputIntervals[] = {
    {24, 416666, 833333}, {25, 400000, 800000}, {30, 333333, 666666}, {50, 200000, 400000},
    {60, 166666, 333333}, {70, 142857, 285714}, {72, 138888, 277777}, {73, 136986, 273972},
    {75, 133333, 266666}, {85, 117647, 235294},
};

UCHAR HalvingProgram(ULONG width, ULONG height) {
  for (const SizeProgram& row : kHalvingPrograms) {
    if (row.Width == width && row.Height == height) return row.Program;
  }
  return 0;
}

// A per-decision mutex taken for at most 1 s.
BOOLEAN TakeWithin1s(KMUTEX* mutex) {
  LARGE_INTEGER timeout;
  timeout.QuadPart = kDecisionWait;
  return KeWaitForSingleObject(mutex, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS;
}

ULONG Absolute(LONG value) { return value < 0 ? 0u - static_cast<ULONG>(value) : static_cast<ULONG>(value); }

// A fitted converter whose registers ENABLE_SCALER keeps writes from: switched into
// the path it would take the video and pass no picture, so the video goes past it.
BOOLEAN ConverterLocked(const CVX8897* scaler) { return scaler && !scaler->Programmable(); }

// The video past the converter: reset and switched, or, when no program can ever reach
// it, only switched, so that it is not reset for nothing.
void PassThrough(CVX8897* scaler) {
  if (ConverterLocked(scaler)) {
    scaler->PassBy();
  } else {
    scaler->SetMode(kVx8897PassThrough);
  }
}

// The converter is wanted in the video path: always (1), or by rate when the link
// cannot carry the input (2).
BOOLEAN ConverterWanted(ULONG mode, LONG needed) { return mode == 1 || (mode == 2 && needed); }

}  // namespace

ULONG ScalerUsbRateNeeded(ULONG width, ULONG height, ULONG refresh) {
  for (const UsbRateRow& row : kUsbRates) {
    if (row.Width == width && row.Height == height && row.Refresh == refresh) return row.KBps;
  }
  return 0;
}

UCHAR ScalerProgramForFormat(ULONG ltcs, ULONG width, ULONG height, LONGLONG avg) {
  if (ltcs == 0) return width == 1280 && height == 720 && avg == 333333 ? 6 : 0;
  if (ltcs != 1) return 0;
  if (width == 1920 && height == 1080) {
    if (avg == 166666 || avg == 166667) return 1;
    if (avg == 333333) return 2;
    if (avg == 400000) return 3;
    return 0;
  }
  if (width == 1280 && height == 720) {
    if (avg == 333333) return 4;
    if (avg == 400000) return 5;
    return 0;
  }
  return avg == 333333 ? HalvingProgram(width, height) : 0;
}

UCHAR ScalerProgramForInput(ULONG width, ULONG height, ULONG refresh) {
  if (width == 1920 && height == 1080) return refresh == 60 ? 2 : refresh == 50 ? 3 : 0;
  if (width == 1280 && height == 720) return refresh == 60 ? 4 : refresh == 50 ? 5 : 0;
  return refresh == 60 ? HalvingProgram(width, height) : 0;
}

LONGLONG ScalerProgramFrameInterval(UCHAR program) {
  if (program == 1) return 166666;
  if (program == 3 || program == 5) return 400000;
  if (program == 2 || program == 4 || (program >= 6 && program <= 14)) return 333333;
  return 0;
}

LONGLONG InputFrameInterval(ULONG refresh, BOOLEAN fpgaScaler) {
  for (const IntervalRow& row : kInputIntervals) {
    if (row.Refresh == refresh) return fpgaScaler ? row.WithFpgaScaler : row.Interval;
  }
  return kUnknownInterval;
}

namespace {

constexpr ULONGLONG kTicksPerSecond = 10000000;
// A rate within 1 / 100000 (10 ppm) of a whole or NTSC one is that rate: a published
// clock given to the kHz (25.175 MHz for 25.2 / 1.001) moves a rate no further.
constexpr ULONGLONG kSnapParts = 100000;
// The stream's bounds are taken in samples per block with this many fraction bits.
constexpr ULONG kBoundBits = 20;
// Parts of a rate: rates named within 25 ppm of one another are taken for one
// (1 / 40000); the bounds give a named rate once they lie within 50 ppm of their
// middle (2 / 20000 across), their middle once within 25 ppm (2 / 40000 across).
constexpr ULONGLONG kSameRateParts = 40000;
constexpr ULONGLONG kNamedAcrossParts = 20000;
constexpr ULONGLONG kMiddleAcrossParts = 40000;
// The most samples per second the stream carries.
constexpr ULONG kStreamMaxAudioRate = 192000;
constexpr ULONGLONG kMaxBlockRate = 1000;

// num / den rounded to the nearest whole number (den nonzero).
ULONGLONG RoundedQuotient(ULONGLONG num, ULONGLONG den) { return (num + den / 2) / den; }

ULONGLONG Distance(ULONGLONG a, ULONGLONG b) { return a > b ? a - b : b - a; }

LONGLONG Capped(ULONGLONG interval) {
  return interval < static_cast<ULONGLONG>(kUnknownInterval) ? static_cast<LONGLONG>(interval) : kUnknownInterval;
}

// The period of `periods` blocks of the NTSC-family rate N x 1000/1001 Hz.
LONGLONG NtscInterval(ULONGLONG n, ULONGLONG periods) {
  return static_cast<LONGLONG>(RoundedQuotient(kTicksPerSecond * 1001 * periods, n * 1000));
}

// The table's interval of a whole rate (0 when the table has none).
LONGLONG TableInterval(ULONGLONG hz, BOOLEAN fpgaScaler) {
  for (const IntervalRow& row : kInputIntervals) {
    if (row.Refresh == hz) return fpgaScaler ? row.WithFpgaScaler : row.Interval;
  }
  return 0;
}

// The interval of a whole rate: the table's, else its own period.
LONGLONG WholeInterval(ULONGLONG hz, BOOLEAN fpgaScaler) {
  if (const LONGLONG listed = TableInterval(hz, fpgaScaler)) return listed;
  return Capped(RoundedQuotient(kTicksPerSecond * (fpgaScaler ? 2 : 1), hz));
}

}  // namespace

LONGLONG InputFrameIntervalCentiHz(ULONG rateCentiHz, BOOLEAN fpgaScaler) {
  if (rateCentiHz == 0) return kUnknownInterval;
  const ULONGLONG rate = rateCentiHz;
  const ULONGLONG periods = fpgaScaler ? 2 : 1;
  // A whole rate is never taken for an NTSC one (below 10 Hz both lie within 0.01 Hz).
  if (rate % 100 == 0) {
    if (const LONGLONG listed = TableInterval(rate / 100, fpgaScaler)) return listed;
    return static_cast<LONGLONG>(RoundedQuotient(kTicksPerSecond * 100 * periods, rate));
  }
  // N x 1000/1001 Hz is N x 100000/1001 in 1/100 Hz: within 1 of it, N x 100000 is
  // within 1001 of rate x 1001.
  const ULONGLONG n = RoundedQuotient(rate * 1001, 100000);
  if (n != 0 && Distance(rate * 1001, n * 100000) <= 1001) return NtscInterval(n, periods);
  return static_cast<LONGLONG>(RoundedQuotient(kTicksPerSecond * 100 * periods, rate));
}

LONGLONG InputFrameIntervalOfRate(ULONG num, ULONG den, BOOLEAN fpgaScaler) {
  // Below 1 Hz a period lasts a second or more.
  if (num == 0 || den == 0 || num < den) return kUnknownInterval;
  const ULONGLONG n = num, d = den;
  const ULONGLONG periods = fpgaScaler ? 2 : 1;
  // Every product stays below 2^57: both terms are 32-bit.
  const ULONGLONG whole = RoundedQuotient(n, d);
  if (Distance(n, whole * d) <= whole * d / kSnapParts) return WholeInterval(whole, fpgaScaler);
  const ULONGLONG ntsc = RoundedQuotient(n * 1001, d * 1000);
  if (ntsc != 0 && Distance(n * 1001, ntsc * d * 1000) <= ntsc * d * 1000 / kSnapParts)
    return NtscInterval(ntsc, periods);
  return Capped(RoundedQuotient(kTicksPerSecond * d * periods, n));
}

namespace {

// The published block rates between two bounds (samples per block, kBoundBits fraction
// bits): the one nearest their middle and the span of them all.
struct NamedRates {
  ULONGLONG Lo, Hi, Middle2;  // the bounds and twice their middle
  ULONGLONG Scaled;           // samples per second, kBoundBits fraction bits
  ULONG Count;
  ULONGLONG Nearest, Least, Most;  // samples per block of the rates found
  LONGLONG Interval;               // the nearest's interval

  // A block rate that carries `samples` per block, whose blocks last `interval`.
  void Consider(ULONGLONG samples, LONGLONG interval) {
    if (samples < Lo || samples > Hi || interval >= kUnknownInterval) return;
    if (Count == 0 || Distance(2 * samples, Middle2) < Distance(2 * Nearest, Middle2)) {
      Nearest = samples;
      Interval = interval;
    }
    if (Count == 0 || samples < Least) Least = samples;
    if (Count == 0 || samples > Most) Most = samples;
    Count += 1;
  }
  // The block rate num / den Hz (den at most 2^22, as a timing's totals), or half of it.
  void ConsiderRate(ULONG num, ULONG den) {
    if (num == 0 || den == 0 || den > (1u << 22)) return;
    for (ULONGLONG halved = 1; halved <= 2; ++halved) {
      Consider(RoundedQuotient(Scaled * den * halved, num), InputFrameIntervalOfRate(num, den, halved == 2));
    }
  }
};

}  // namespace

LONGLONG StreamPeriodOfBounds(ULONGLONG loNum, ULONGLONG loDen, ULONGLONG hiNum, ULONGLONG hiDen, ULONG audioRate) {
  if (audioRate == 0 || audioRate > kStreamMaxAudioRate || loDen == 0 || hiDen == 0) return 0;
  // No stream carries 2^34 samples per block: the shifts below cannot overflow.
  if ((loNum | hiNum) >> 34) return 0;
  NamedRates named{};
  named.Lo = (loNum << kBoundBits) / loDen;
  named.Hi = ((hiNum << kBoundBits) + hiDen - 1) / hiDen;
  if (named.Lo == 0 || named.Hi < named.Lo) return 0;
  named.Middle2 = named.Lo + named.Hi;
  // Wider than 50 ppm of their middle, the bounds tell nothing yet.
  const ULONGLONG across = named.Hi - named.Lo;
  if (across * kNamedAcrossParts > named.Middle2) return 0;
  named.Scaled = static_cast<ULONGLONG>(audioRate) << kBoundBits;
  // Blocks come at 1 to 1000 a second: the searches below take a step or two, and their
  // products stay below 2^61.
  if (named.Hi > named.Scaled || named.Lo < named.Scaled / kMaxBlockRate) return 0;

  // Whole rates N and NTSC rates N x 1000/1001 whose blocks fall between the bounds:
  // N from the rate of the most samples to that of the least.
  for (ULONGLONG n = named.Scaled / named.Hi; n <= named.Scaled / named.Lo + 1; ++n) {
    if (n == 0) continue;
    named.Consider(RoundedQuotient(named.Scaled, n), WholeInterval(n, FALSE));
  }
  for (ULONGLONG n = named.Scaled * 1001 / (named.Hi * 1000); n <= named.Scaled * 1001 / (named.Lo * 1000) + 1; ++n) {
    if (n == 0) continue;
    named.Consider(RoundedQuotient(named.Scaled * 1001, n * 1000), NtscInterval(n, 1));
  }
  // The rates of the first board's timing table, the published timings of the sizes
  // it names.
  for (size_t row = 0; row < kIt6603TimingRows; ++row) {
    ULONG num = 0, den = 0;
    It6603RowRate(It6603TimingTable[row], &num, &den);
    named.ConsiderRate(num, den);
  }

  if (named.Count != 0) {
    // Rates further apart than 25 ppm between the bounds: not yet told apart.
    const ULONGLONG nearest = named.Nearest;
    if ((named.Most - nearest) * kSameRateParts > nearest || (nearest - named.Least) * kSameRateParts > nearest)
      return 0;
    return named.Interval;
  }
  // No published rate: the middle, once the bounds hold it within 25 ppm.
  if (across * kMiddleAcrossParts > named.Middle2) return 0;
  const LONGLONG interval = Capped(RoundedQuotient(kTicksPerSecond * named.Middle2, 2 * named.Scaled));
  return interval < kUnknownInterval ? interval : 0;
}

namespace {

// An interval's samples per block at `audioRate` and the bounds, kBoundBits fraction
// bits (below 2^62, 2^56 and 2^55); FALSE for figures no stream gives.
BOOLEAN FixedPointBounds(LONGLONG interval, ULONGLONG loNum, ULONGLONG loDen, ULONGLONG hiNum, ULONGLONG hiDen,
                         ULONG audioRate, ULONGLONG* samples, ULONGLONG* lo, ULONGLONG* hi) {
  if (interval <= 0 || interval >= kUnknownInterval || audioRate == 0 || audioRate > kStreamMaxAudioRate ||
      loDen == 0 || hiDen == 0 || ((loNum | hiNum) >> 34) != 0)
    return FALSE;
  *samples = ((static_cast<ULONGLONG>(audioRate) << kBoundBits) * interval) / kTicksPerSecond;
  *lo = (loNum << kBoundBits) / loDen;
  *hi = ((hiNum << kBoundBits) + hiDen - 1) / hiDen;
  return TRUE;
}

}  // namespace

BOOLEAN StreamPeriodWithinBounds(LONGLONG interval, ULONGLONG loNum, ULONGLONG loDen, ULONGLONG hiNum,
                                 ULONGLONG hiDen, ULONG audioRate) {
  ULONGLONG samples, lo, hi;
  if (!FixedPointBounds(interval, loNum, loDen, hiNum, hiDen, audioRate, &samples, &lo, &hi)) return FALSE;
  return samples + lo / kNamedAcrossParts >= lo && samples <= hi + hi / kNamedAcrossParts;
}

BOOLEAN StreamBoundsHoldPeriod(LONGLONG interval, ULONGLONG loNum, ULONGLONG loDen, ULONGLONG hiNum,
                               ULONGLONG hiDen, ULONG audioRate) {
  ULONGLONG samples, lo, hi;
  if (!FixedPointBounds(interval, loNum, loDen, hiNum, hiDen, audioRate, &samples, &lo, &hi)) return FALSE;
  const ULONGLONG margin = samples / kNamedAcrossParts;
  return lo <= hi && lo + margin >= samples && hi <= samples + margin;
}

ULONG FpgaResolutionIndex(ULONG width, ULONG height) {
  switch (width) {
    case 640: return 0;
    case 720: return height == 576 ? 2 : 1;
    case 800: return 3;
    case 1024: return 4;
    case 1280: return height == 1024 ? 8 : height == 800 ? 7 : height == 768 ? 6 : 5;
    case 1360: return 9;
    case 1440: return 10;
    case 1680: return 11;
    default: return 12;
  }
}

ULONG FpgaRateCode(LONGLONG avg) {
  if (avg == 400000) return 5;
  if (avg == 333333) return 2;
  if (avg == 200000) return 3;
  return 0;
}

ULONG FpgaColourCode(ULONG compression) {
  if (compression == 0) return 0;
  return compression == kFourccUyvy ? 3 : 2;
}

// ---- the device's decisions ----

void CCaptureDevice::UpdateInputResolution(ULONG width, ULONG height, ULONG interlaced, ULONG refresh,
                                          ULONG refreshCentiHz, ULONG rateNum, ULONG rateDen) {
  const ULONG w = width & 0xFFFF;
  const ULONG h = height & 0xFFFF;
  const UCHAR rate = static_cast<UCHAR>(refresh);
  DetectedInputInfo& in = m_DetectedInputInfo;
  if (w) in.Width = w;
  if (h) in.Height = h;
  if (w && h) in.Interlaced = static_cast<UCHAR>(interlaced) != 0;
  if (rate) {
    in.Refresh = rate;
    // A report in whole Hz only leaves no finer rate behind.
    in.RefreshCentiHz = static_cast<USHORT>(refreshCentiHz);
    in.FieldRateNum = rateDen ? rateNum : 0;
    in.FieldRateDen = rateNum ? rateDen : 0;
  }

  if (w == in.LastWidth && h == in.LastHeight) return;
  in.LastWidth = w;
  in.LastHeight = h;
  in.LastRefresh = rate;
  in.LastInterlaced = static_cast<UCHAR>(interlaced) != 0;

  if (!m_ENABLE_SMART_VIDEO_CAP) return;
  KeWaitForSingleObject(&m_FilterListMutex, Executive, KernelMode, FALSE, nullptr);
  SignalFilterUpdates();
  KeReleaseMutex(&m_FilterListMutex, FALSE);
}

NTSTATUS CCaptureDevice::ApplyCaptureFormat() {
  // One application at a time: a pin's RUN and the receiver thread both apply. This
  // mutex is its own, so the receiver thread may call in holding its own mutex.
  KeWaitForSingleObject(&m_ApplyFormatMutex, Executive, KernelMode, FALSE, nullptr);

  const ULONG width = m_NegotiatedWidth;
  const ULONG height = Absolute(m_NegotiatedHeight);
  const ULONG compression = m_NegotiatedCompression;
  // In 64 bits: no negotiated size can wrap the frame size.
  const ULONGLONG bytes = static_cast<ULONGLONG>(width) * height * (compression == 0 ? 3 : 2);
  m_FrameSize = bytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(bytes);

  if (m_pStreamReceiver) m_pStreamReceiver->SetCompression(compression, m_FrameSize);
  LARGE_INTEGER due;
  due.QuadPart = kFormatSettle;
  KeSetTimer(&m_FormatSettleTimer, due, nullptr);
  if (m_pStreamReceiver) {
    m_pStreamReceiver->SetFrameSize(m_FrameSize);
    m_pStreamReceiver->ResetParser();
    // The first board's stream is timed by its audio: from the HDMI input at the rate
    // its receiver reports (none before it has audio), from the analog input at the
    // line-in codec's, which the digitizer's start-up sets. The second board's audio
    // checks its timing row's period, at the rate its pins require: the HDMI
    // receiver's (48 kHz until it has measured the source's), or the line-in codec's.
    if (m_BoardIndex == 0) {
      const BOOLEAN analog = m_CurrentInput == 1 || m_CurrentInput == 2;
      m_pStreamReceiver->SetAudioRate(analog ? kTvp7002LineInRate : RequiredAudioRate(this));
    } else if (m_BoardIndex == 1) {
      m_pStreamReceiver->SetAudioRate(RequiredAudioRate(this));
    }
  }

  if (m_ScalerModeApplied == 0) {
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&m_ScalerModeApplied), SelectScalerMode());
  }
  UpdateOutputFrameInterval();

  NTSTATUS status = STATUS_UNSUCCESSFUL;
  if (m_pFpga) {
    const ULONG colour = FpgaColourCode(compression);
    m_pFpga->SetVideoInputFormat(FpgaResolutionIndex(width, height), FpgaRateCode(m_AvgTimePerFrame), colour,
                                 colour == 0 ? 1 : 0);
    status = m_pFpga->SetWorkMode();
  }
  KeReleaseMutex(&m_ApplyFormatMutex, FALSE);
  return status;
}

NTSTATUS CCaptureDevice::GetUserEnableScaler(PUCHAR enabled) {
  CDeviceSettings settings(m_pKsDevice ? m_pKsDevice->PhysicalDeviceObject : nullptr);
  ULONG value = 0;
  const NTSTATUS status = settings.ReadDword("UserEnableScaler", &value);
  if (NT_SUCCESS(status) && enabled) *enabled = value != 0;
  return status;
}

NTSTATUS CCaptureDevice::SetUserEnableScaler(UCHAR enabled) {
  CDeviceSettings settings(m_pKsDevice ? m_pKsDevice->PhysicalDeviceObject : nullptr);
  return settings.WriteDword("UserEnableScaler", enabled);
}

void CCaptureDevice::TakeUserScaler(UCHAR enabled) {
  m_UserEnableScaler = enabled;
  SetUserEnableScaler(enabled);
  if (InterlockedCompareExchange(&m_SignalPresent, 0, 0)) {
    const DetectedInputInfo input = m_DetectedInputInfo;
    DecideScaler(input.Width, input.Height, input.Interlaced, input.Refresh);
    m_ResolutionRecheck = 1;
  }
}

NTSTATUS CCaptureDevice::SaveColorRange(ULONG range) {
  CDeviceSettings settings(m_pKsDevice ? m_pKsDevice->PhysicalDeviceObject : nullptr);
  return settings.WriteDword("ColorRange", range);
}

BOOLEAN CCaptureDevice::DecideScaler(ULONG width, ULONG height, ULONG interlaced, ULONG refresh) {
  if (!TakeWithin1s(&m_ScalerDecisionMutex)) return FALSE;
  BOOLEAN needed = FALSE;
  if (m_SCALER_OP_MODE == 1) {
    needed = TRUE;
  } else if (m_SCALER_OP_MODE == 2) {
    const BOOLEAN userOn = NT_SUCCESS(GetUserEnableScaler(&m_UserEnableScaler)) && m_UserEnableScaler;
    if (userOn && interlaced != 1 && refresh > 30 && width > 720) {
      const ULONG rate = ReadUsbRate(m_ModelString);
      const ULONG rowRate = ScalerUsbRateNeeded(width, height, refresh);
      needed = rate != 0 && rowRate != 0 && rate < rowRate;
    }
  }
  if (needed && ConverterLocked(m_pScaler)) {
    // Reported as not needed, so the receiver's colour path, the output interval and
    // the scaler-needed value all follow the video past the converter.
    DbgPrint("CCaptureDevice::DecideScaler: ENABLE_SCALER is 0, the converter is left out of the video path\n");
    needed = FALSE;
  }
  InterlockedExchange(&m_ScalerNeeded, needed);
  KeReleaseMutex(&m_ScalerDecisionMutex, FALSE);
  return needed;
}

UCHAR CCaptureDevice::SelectScalerMode() {
  if (!TakeWithin1s(&m_ScalerModeMutex)) return 0;
  CVX8897* const scaler = m_pScaler;
  UCHAR result = 1;
  if (!scaler) {
    // Nothing to choose: every frame passes as it comes.
  } else if (ConverterWanted(m_SCALER_OP_MODE, m_ScalerNeeded) && ConverterLocked(scaler)) {
    // Wanted, but no program can reach the converter: the video passes it, and the
    // chip is not reset for nothing. The setting is read at start only, so the choice
    // is settled (1).
    DbgPrint("CCaptureDevice::SelectScalerMode: ENABLE_SCALER is 0, the video passes the converter\n");
    scaler->PassBy();
  } else if (ConverterWanted(m_SCALER_OP_MODE, m_ScalerNeeded)) {
    // Always, or by rate when the link cannot carry the input: the program follows the
    // negotiated format (always) or the detected input (by rate).
    const DetectedInputInfo& in = m_DetectedInputInfo;
    const UCHAR program =
        m_SCALER_OP_MODE == 1
            ? ScalerProgramForFormat(m_LTCS, m_NegotiatedWidth, Absolute(m_NegotiatedHeight), m_AvgTimePerFrame)
            : ScalerProgramForInput(in.Width, in.Height, in.Refresh);
    if (program != 0) {
      scaler->SetMode(kVx8897Convert);
      result = scaler->SetParam(program);
    } else {
      // No program fits: the video goes past the converter rather than into a chip
      // just reset and left unprogrammed, and the chip is not reset either. 0, so the
      // next format chooses again.
      scaler->PassBy();
      result = 0;
    }
  } else if (m_SCALER_OP_MODE == 2) {
    // By rate, not needed: pass-through; a choice only once an input was measured.
    PassThrough(scaler);
    const DetectedInputInfo& in = m_DetectedInputInfo;
    result = in.Width != 0 && in.Height != 0 && in.Refresh != 0 ? 1 : 0;
  } else {
    // Off (the setting keeps no other value): pass-through.
    PassThrough(scaler);
  }
  KeReleaseMutex(&m_ScalerModeMutex, FALSE);
  return result;
}

LONGLONG CCaptureDevice::GetInputFrameInterval() {
  const BOOLEAN fpgaScaler = m_pFpga ? m_pFpga->getEnableFPGAScaler() : 0;
  const DetectedInputInfo& in = m_DetectedInputInfo;
  // The interval of the timing's own rate where the receiver gave it, else of its rate
  // to 1/100 Hz, not of the whole rate alone: 59.94 Hz is not 60, nor 59.954 Hz (a
  // 1680x1050 timing's) 59.94. A lock loss or an input switch clears only the whole
  // rate, so the finer ones count only beside the rate they round to.
  if (in.FieldRateDen != 0 && in.Refresh != 0 && RoundedQuotient(in.FieldRateNum, in.FieldRateDen) == in.Refresh)
    return InputFrameIntervalOfRate(in.FieldRateNum, in.FieldRateDen, fpgaScaler);
  if (in.RefreshCentiHz != 0 && in.Refresh != 0 && (in.RefreshCentiHz + 50u) / 100u == in.Refresh)
    return InputFrameIntervalCentiHz(in.RefreshCentiHz, fpgaScaler);
  return InputFrameInterval(in.Refresh, fpgaScaler);
}

void CCaptureDevice::OnStreamFrameInterval(LONGLONG interval) {
  // The flag changes only in UpdateOutputFrameInterval, which stores the stream's
  // duration under the parse lock once it has set the flag: a duration told meanwhile
  // is stored over, and every later one is of the row (or measure) it stored.
  if (InterlockedCompareExchange(&m_FrameDurationFromStream, 0, 0) == 0) return;
  InterlockedExchange64(&m_FrameDuration, interval);
}

BOOLEAN CCaptureDevice::UpdateOutputFrameInterval() {
  if (!TakeWithin1s(&m_OutputIntervalMutex)) return FALSE;
  BOOLEAN result = FALSE;
  InterlockedExchange(&m_FrameDurationFromStream, 0);
  if (ConverterWanted(m_SCALER_OP_MODE, m_ScalerNeeded) && !ConverterLocked(m_pScaler)) {
    // The converter's current mode and program give the duration; without a
    // converter converting, or with a program of no known rate, it is kept.
    const CVX8897* const scaler = m_pScaler;
    const LONG program = scaler ? scaler->Param : 0;
    const LONGLONG interval = scaler && scaler->Mode == kVx8897Convert && program >= 1 && program <= VX8897_PROGRAMS
                                  ? ScalerProgramFrameInterval(static_cast<UCHAR>(program))
                                  : 0;
    if (interval != 0) {
      m_FrameDuration = interval;
      result = TRUE;
    }
  } else if (m_BoardIndex == 0) {
    // The first board's receiver reports no input: the duration is the period of the
    // stream's own video blocks, which the parser measures from the audio each block
    // carries (unknown until it has), not the interval the application asked for.
    // The parse may tell it at any time, the settle's transfers too: from the flag on,
    // the device follows it, starting from the period told so far.
    InterlockedExchange(&m_FrameDurationFromStream, 1);
    if (m_pStreamReceiver)
      m_pStreamReceiver->StoreFrameDuration(0, &m_FrameDuration);
    else
      m_FrameDuration = kUnknownInterval;
    result = TRUE;
  } else if (m_BoardIndex != 1 && m_AvgTimePerFrame > 0) {
    // Only the second board's receiver measures the input; elsewhere the detected
    // rate stays 0 for ever, so the negotiated interval stands for it.
    m_FrameDuration = m_AvgTimePerFrame;
    result = TRUE;
  } else if (m_BoardIndex == 1 && m_pStreamReceiver) {
    // The second board's timing row gives the duration; the stream's own blocks, each
    // with its period's audio, check it: from the first block whose audio counts rule
    // the row's period out, the frames carry unknown until they give it again or a new
    // row comes that they allow (a source that changed its rate, not its size, is
    // detected only half a second later).
    InterlockedExchange(&m_FrameDurationFromStream, 1);
    m_pStreamReceiver->StoreFrameDuration(GetInputFrameInterval(), &m_FrameDuration);
    result = TRUE;
  } else {
    m_FrameDuration = GetInputFrameInterval();
    result = TRUE;
  }
  KeReleaseMutex(&m_OutputIntervalMutex, FALSE);
  return result;
}

BOOLEAN CCaptureDevice::IsInterlacedSd() const {
  const DetectedInputInfo& in = m_DetectedInputInfo;
  return in.Interlaced == 1 && in.Width == 720 && (in.Height == 480 || in.Height == 576) &&
         (in.Refresh == 50 || in.Refresh == 60);
}

BOOLEAN CCaptureDevice::GetMacrovisionLevel() const {
  const DetectedInputInfo& in = m_DetectedInputInfo;
  const bool sdSize = in.Width == 720 && (in.Height == 480 || in.Height == 576);
  return in.Refresh != 0 && sdSize && m_MacrovisionDetected && (m_CurrentInput == 1 || m_CurrentInput == 2);
}
