#include "host/capture/capture_client.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/capture/capture_formats.h"
#include "host/capture/crossbar_route.h"
#include "host/capture/file_writer.h"
#include "host/capture/picture.h"
#include "host/capture/png_writer.h"
#include "host/capture/status_text.h"
#include "host/capture/wav_writer.h"
#include "host/capture/y4m_writer.h"
#include "platform/user/board_control.h"
#include "platform/user/capture.h"
#include "platform/user/text.h"
#include "platform/wire/protocol.h"

namespace kxcapture {
namespace {

using kx::user::Connection;
using kx::user::Filter;
using kx::user::Frame;
using kx::user::InterfaceEntry;
using kx::user::Pin;
using kx::user::PinInfo;
using Clock = std::chrono::steady_clock;

// The driver's board-parameter set and its input report (14 bytes: status, refresh,
// width, height, progressive as 16-bit values).
constexpr GUID kParameterSet = {0xA1DFC885, 0x1DFB, 0x4A70, {0x8F, 0x99, 0xA5, 0xCB, 0xAF, 0x52, 0xAC, 0xC4}};
constexpr uint32_t kParameterVideoInfo = 20;

// Video frames in flight: half a second of them, so that the driver still has a
// buffer while a busy machine or a slow disk keeps the client from running for a
// while; at least this many, and no more than kshost lends one pin.
constexpr double kVideoFramesSeconds = 0.5;
constexpr uint32_t kMinVideoFrames = 8;
constexpr uint32_t kAudioFrames = 32;  // 10 ms each
// The sound the writer queues while the disk falls behind.
constexpr double kSoundQueueSeconds = 120;
// While the video wakes the client, the audio's frames go along with it; without
// video, they are taken at least this often, well before the pin runs out of them.
constexpr double kAudioTakeSeconds = kAudioFrames * 0.010 / 4;
// A wait ends at least this often, so a stop (Ctrl-C) is seen while nothing comes.
constexpr double kStopCheckSeconds = 0.25;
// Real-time bounds: generous, since a loaded machine is slow and still right.
constexpr double kFirstFrameSeconds = 20;
constexpr double kStallSeconds = 10;
constexpr double kAudioTailSeconds = 3;

// The driver takes one capture per device: while another holds it, the device refuses
// a route (STATUS_DEVICE_BUSY, to an unprivileged user), a video format other than the
// running one (STATUS_DEVICE_BUSY) and a second pin's start (STATUS_INSUFFICIENT_RESOURCES,
// the answer of its one slot per pin kind).
bool InUseByAnother(NTSTATUS status) { return status == STATUS_DEVICE_BUSY; }
bool SlotTaken(NTSTATUS status) { return status == STATUS_INSUFFICIENT_RESOURCES; }

int Fail(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  std::fprintf(stderr, "kxcapture: %s\n", text);
  return 1;
}

// UTF-16 names and paths as UTF-8 for the terminal (a lone surrogate reads as U+FFFD).
std::string Narrow(const std::u16string& text) { return kx::user::Utf8FromWide(kx::user::WideFromUtf16(text)); }

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// A frame's bytes in the video file: its "FRAME" line and its planes.
uint64_t Y4mFrameBytes(uint32_t width, uint32_t height) { return 6 + uint64_t{width} * height * 2; }

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

NTSTATUS OpenConnection(const Options& options, std::shared_ptr<Connection>* connection, uint32_t* owner = nullptr) {
  NTSTATUS status = Connection::Open(options.socket, connection, owner);
  if (NT_SUCCESS(status)) (*connection)->SetImageName(options.imageName);
  return status;
}

// Why kshost's socket could not be used, in one line: a socket of another user is
// named as that user's and refused, never taken for a host that is not running.
std::string Unreachable(const Options& options, NTSTATUS status, uint32_t owner) {
  if (status != STATUS_ACCESS_DENIED) return "cannot reach kshost at " + options.socket + " (is it running?)";
  if (owner == Connection::kUnknownOwner) return "kshost's socket at " + options.socket + " is not open to this user";
  const passwd* user = ::getpwuid(owner);
  const std::string who = (user ? std::string("user ") + user->pw_name : std::string("a user")) + " (uid " +
                          std::to_string(owner) + ")";
  if (owner == 0 || owner == ::geteuid()) {
    return "kshost's socket at " + options.socket + " belongs to " + who + " and is not open to this user";
  }
  return "kshost's socket at " + options.socket + " belongs to " + who +
         ": kxcapture refuses a host that is neither root's nor this user's";
}

// The capture filters: interfaces of the capture category that are video devices
// too (the audio filter is a capture device as well), else every capture interface.
NTSTATUS CaptureDevices(Connection& connection, std::vector<InterfaceEntry>* out) {
  std::vector<InterfaceEntry> capture, video;
  NTSTATUS status = kx::user::EnumerateInterfaces(connection, KSCATEGORY_CAPTURE, &capture);
  if (!NT_SUCCESS(status)) return status;
  kx::user::EnumerateInterfaces(connection, KSCATEGORY_VIDEO, &video);
  out->clear();
  for (const InterfaceEntry& entry : capture) {
    for (const InterfaceEntry& v : video) {
      if (Lower(Narrow(v.devicePath)) == Lower(Narrow(entry.devicePath))) out->push_back(entry);
    }
  }
  if (out->empty()) *out = capture;
  return STATUS_SUCCESS;
}

// The instance id in an interface path (\\?\usb#vid_..&pid_..&mi_..#INSTANCE#{...}...).
std::string InstanceOf(const std::u16string& path) {
  const std::string text = Narrow(path);
  const size_t first = text.find('#');
  const size_t second = first == std::string::npos ? first : text.find('#', first + 1);
  const size_t third = second == std::string::npos ? second : text.find('#', second + 1);
  return third == std::string::npos ? std::string() : text.substr(second + 1, third - second - 1);
}

// By the number --list gives it, its interface path or instance id (any case), its exact
// friendly name, else a part of its name that only one device has.
const InterfaceEntry* PickDevice(const std::vector<InterfaceEntry>& devices, const std::string& name) {
  if (name.empty()) return devices.empty() ? nullptr : &devices.front();
  if (name.find_first_not_of("0123456789") == std::string::npos && name.size() <= 4) {
    const size_t number = std::strtoul(name.c_str(), nullptr, 10);
    return number >= 1 && number <= devices.size() ? &devices[number - 1] : nullptr;
  }
  for (const InterfaceEntry& entry : devices) {
    if (Lower(Narrow(entry.devicePath)) == Lower(name) || Lower(InstanceOf(entry.devicePath)) == Lower(name)) {
      return &entry;
    }
  }
  for (const InterfaceEntry& entry : devices) {
    if (Narrow(entry.friendlyName) == name) return &entry;
  }
  const InterfaceEntry* found = nullptr;
  for (const InterfaceEntry& entry : devices) {
    if (Lower(Narrow(entry.friendlyName)).find(Lower(name)) == std::string::npos) continue;
    if (found) return nullptr;
    found = &entry;
  }
  return found;
}

// Each device as --list numbers it: "1 Kestrano HD Capture (kx0001)".
std::string DeviceNames(const std::vector<InterfaceEntry>& devices) {
  std::string names;
  for (size_t i = 0; i < devices.size(); ++i) {
    names += (names.empty() ? "" : ", ") + std::to_string(i + 1) + " " + Narrow(devices[i].friendlyName) + " (" +
             InstanceOf(devices[i].devicePath) + ")";
  }
  return names;
}

NTSTATUS DescribePins(Filter& filter, std::vector<PinInfo>* pins) {
  uint32_t count = 0;
  NTSTATUS status = filter.PinCount(&count);
  if (!NT_SUCCESS(status)) return status;
  if (count > 64) return STATUS_DEVICE_DATA_ERROR;
  pins->assign(count, PinInfo{});
  for (uint32_t id = 0; id < count; ++id) {
    status = filter.DescribePin(id, &(*pins)[id]);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

bool HasRange(const PinInfo& pin, bool video) {
  for (const Bytes& range : pin.ranges) {
    KS_DATARANGE_VIDEO v;
    KSDATARANGE_AUDIO a;
    if (video ? ReadVideoRange(range, &v) : ReadAudioRange(range, &a)) return true;
  }
  return false;
}

// The output pin with ranges of the kind, a capture pin first; -1 when none.
int FindOutputPin(const std::vector<PinInfo>& pins, bool video, int skip = -1) {
  int found = -1;
  for (const PinInfo& pin : pins) {
    if (static_cast<int>(pin.id) == skip || pin.dataFlow == KSPIN_DATAFLOW_IN || !HasRange(pin, video)) continue;
    if (found < 0 || (pin.category == PINNAME_VIDEO_CAPTURE && pins[found].category != PINNAME_VIDEO_CAPTURE)) {
      found = static_cast<int>(pin.id);
    }
  }
  return found;
}

// A capture device opened, with its pins read and its video pin found.
struct OpenedDevice {
  std::shared_ptr<Connection> connection;
  InterfaceEntry entry;
  std::unique_ptr<Filter> filter;
  std::vector<PinInfo> pins;
  int videoId = -1;
};

// Connects to kshost and opens the capture device `options.device` names; 0, else
// Fail's code with the line that says why.
int OpenCaptureDevice(const Options& options, OpenedDevice* out) {
  uint32_t owner = Connection::kUnknownOwner;
  NTSTATUS status = OpenConnection(options, &out->connection, &owner);
  if (!NT_SUCCESS(status)) return Fail("%s", Unreachable(options, status, owner).c_str());
  std::vector<InterfaceEntry> devices;
  status = CaptureDevices(*out->connection, &devices);
  if (!NT_SUCCESS(status)) return Fail("listing the capture devices failed with %s", Status(status).c_str());
  if (devices.empty()) return Fail("no capture device");
  const InterfaceEntry* chosen = PickDevice(devices, options.device);
  if (!chosen) {
    return Fail("no capture device named '%s' (there are: %s)", options.device.c_str(), DeviceNames(devices).c_str());
  }
  out->entry = *chosen;
  const std::string name = Narrow(out->entry.friendlyName);
  status = Filter::Open(out->connection, out->entry.devicePath, &out->filter);
  if (!NT_SUCCESS(status)) return Fail("opening '%s' failed with %s", name.c_str(), Status(status).c_str());
  status = DescribePins(*out->filter, &out->pins);
  if (!NT_SUCCESS(status)) return Fail("reading the pins of '%s' failed with %s", name.c_str(), Status(status).c_str());
  out->videoId = FindOutputPin(out->pins, true);
  if (out->videoId < 0) return Fail("'%s' has no YUY2 video pin", name.c_str());
  return 0;
}

// What the capture asks the video pin for: a picture of `width` x `height` (0: each
// range's own size) at each of `rates` in turn (by IntervalsFor; none: each range's own
// interval), range by range in the pin's order. `take` gets each format the pin's
// intersection gives; its success ends the search. STATUS_SUCCESS then, else the last
// refusal. `offered` (where given) gets each range asked, "; " between them.
NTSTATUS FindVideoFormat(Filter& filter, const PinInfo& pin, uint32_t width, uint32_t height,
                         const std::vector<double>& rates,
                         const std::function<NTSTATUS(const Bytes&, const VideoFormat&)>& take,
                         std::string* offered = nullptr) {
  NTSTATUS last = STATUS_NO_MATCH;
  for (const Bytes& bytes : pin.ranges) {
    KS_DATARANGE_VIDEO range;
    if (!ReadVideoRange(bytes, &range)) continue;
    if (offered) *offered += (offered->empty() ? "" : "; ") + DescribeRange(bytes);
    const KS_VIDEOINFOHEADER& own = range.VideoInfoHeader;
    const uint32_t w = width ? width : static_cast<uint32_t>(std::abs(own.bmiHeader.biWidth));
    const uint32_t h = height ? height : static_cast<uint32_t>(std::abs(own.bmiHeader.biHeight));
    std::vector<int64_t> intervals;
    for (double rate : rates) {
      for (int64_t interval : IntervalsFor(rate)) intervals.push_back(interval);
    }
    if (rates.empty()) intervals.push_back(own.AvgTimePerFrame);
    for (int64_t interval : intervals) {
      Bytes format;
      last = filter.Intersect(pin.id, VideoRequest(range, w, h, interval), &format);
      if (!NT_SUCCESS(last)) continue;
      VideoFormat read;
      if (!ReadVideoFormat(format, &read)) {
        last = STATUS_DEVICE_DATA_ERROR;
        continue;
      }
      last = take(format, read);
      if (NT_SUCCESS(last)) return STATUS_SUCCESS;
    }
  }
  return last;
}

// What the device reports of its input; NoInput when it reports none.
Report AskInput(Filter& filter, InputReport* out) {
  uint8_t info[16] = {};
  uint32_t returned = 0;
  const NTSTATUS status = filter.Property(KSPROPERTY_TYPE_GET, kParameterSet, kParameterVideoInfo, info, sizeof(info),
                                          info, sizeof(info), &returned);
  // A board in a power-saving level answers with a warning: it may report later.
  if (status == STATUS_DEVICE_POWERED_OFF) return Report::NoInput;
  if (status != STATUS_SUCCESS || returned < 10) return Report::Unsupported;
  auto field = [&](int offset) { return static_cast<uint32_t>(info[offset] | info[offset + 1] << 8); };
  if (field(0) != 2) return Report::NoInput;
  out->refresh = field(2);
  out->width = field(4);
  out->height = field(6);
  out->interlaced = field(8) == 0;
  return out->width && out->height && out->refresh ? Report::Input : Report::NoInput;
}

// A device that detects its input reports it once the source has locked and the
// driver has switched to its mode; a capture started before would open at another
// size. Waits up to `seconds` for the report to hold still. The driver withholds the
// stream while it settles on the mode; the capture's wait for its first frame
// covers that. NoInput when no report came in time.
Report WaitForInput(Filter& filter, double seconds, const std::atomic<bool>& stop, InputReport* out) {
  const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(seconds));
  return WaitForSteadyInput([&](InputReport* report) { return AskInput(filter, report); },
                            [&](double pause) {
                              if (stop || Clock::now() >= end) return false;
                              std::this_thread::sleep_for(std::chrono::duration<double>(pause));
                              return true;
                            },
                            out);
}

// ---- listing ---------------------------------------------------------------------

void PrintPins(Filter& filter) {
  std::vector<PinInfo> pins;
  NTSTATUS status = DescribePins(filter, &pins);
  if (!NT_SUCCESS(status)) {
    std::printf("  (its pins cannot be read: %s)\n", Status(status).c_str());
    return;
  }
  for (const PinInfo& pin : pins) {
    const char* flow = pin.dataFlow == KSPIN_DATAFLOW_IN ? "in" : pin.dataFlow == KSPIN_DATAFLOW_OUT ? "out" : "?";
    std::printf("  pin %u %s %s%s\n", pin.id, flow, PinRole(pin.category).c_str(),
                pin.necessaryInstances ? " (required)" : "");
    for (const Bytes& range : pin.ranges) std::printf("    %s\n", DescribeRange(range).c_str());
  }
}

// The device's crossbar: its inputs with their connectors, and the current route.
void PrintCrossbar(const std::shared_ptr<Connection>& connection, const std::u16string& capturePath) {
  std::unique_ptr<Filter> crossbar;
  InterfaceEntry entry;
  if (!NT_SUCCESS(OpenCrossbar(connection, capturePath, &crossbar, &entry))) return;
  CrossbarState state;
  const NTSTATUS status = ReadCrossbar(*crossbar, &state);
  const std::string name = entry.friendlyName.empty() ? "crossbar" : "crossbar " + Narrow(entry.friendlyName);
  if (!NT_SUCCESS(status)) {
    std::printf("  %s (cannot be read: %s)\n", name.c_str(), Status(status).c_str());
    return;
  }
  std::printf("  %s\n", name.c_str());
  for (const CrossbarInput& input : state.inputs) {
    const bool video = static_cast<int32_t>(input.index) == state.videoFrom;
    const bool audio = static_cast<int32_t>(input.index) == state.audioFrom;
    std::printf("    input %u %s%s\n", input.index, ConnectorName(input.connectorType).c_str(),
                video ? " (routed to video)" : audio ? " (routed to audio)" : "");
  }
  auto from = [](int32_t input, bool routed) {
    return input < 0 ? std::string("none") : "input " + std::to_string(input) + (routed ? "" : " (not routable)");
  };
  std::printf("    route: video from %s, audio from %s\n", from(state.videoFrom, state.videoRouted).c_str(),
              from(state.audioFrom, state.audioRouted).c_str());
}

// ---- capturing -------------------------------------------------------------------

struct Stream {
  std::unique_ptr<Pin> pin;
  uint32_t frames = 0;           // frames taken (video: kept for the file)
  int64_t lastTime = 0;          // presentation time + duration of the last timed frame
  bool timed = false;
  int64_t driverDrops = 0;       // KS_FRAME_INFO drop count
};

class Session {
 public:
  Session(const Options& options, const std::atomic<bool>& stop) : options_(options), stop_(stop) {}
  int Run();

 private:
  int Open();
  int ConnectVideo();
  void ConnectAudio();
  void ConnectRequiredInputs();
  int Start();
  int Loop();
  // False when the frame's buffer stays with the client for now (held_).
  bool TakeVideo(const Frame& frame);
  void DecideRate(FrameRate given);
  struct Held;
  void Place(const uint8_t* data, const Held& frame);
  void KeepVideo(const uint8_t* data, int64_t time);
  void RepeatVideo(bool dropped);
  bool TakeAudio(const Frame& frame);
  struct Sound;
  bool GateFits(const Sound& sound) const;
  void PlaceAudio(const uint8_t* data, uint64_t bytes, const Sound& sound, bool byGate);
  void PlacePendingAudio(bool byStamps);
  std::string SizeChangeText(const Held& frame);
  bool ReportAfterChange(InputReport* out);
  bool WriteAudio(const void* bytes, uint64_t count);
  bool WriteSilence(uint64_t samples);
  // Where the source changes: the files end with the last whole frame of the mode
  // the capture began in (`mark_`), the sound at the same instant, and `what` says
  // what changed.
  void EndAtChange(const std::string& what);
  std::string ModeText() const;
  std::string NewModeText(const Held& frame);
  // The samples of sound that go with the first `frames` frames of the video file.
  uint64_t AudioSamplesAt(uint64_t frames) const;
  double FileSeconds(uint64_t frames) const { return static_cast<double>(frames) * rateDen_ / rateNum_; }
  // The sound the driver lost, as the file's silence holds it (a span cut off with the
  // file's end at a change is not told).
  uint64_t AudioLostSamples() const;
  double AudioLostSeconds() const;
  // The seconds of sound the file holds (what came past the capture's worth is not
  // written).
  double AudioFileSeconds() const;
  void PollInput();
  void Progress(bool last);
  double MeasuredFps() const {
    if (video_.frames < 2) return 0;
    if (lastKeptTime_ > firstKeptTime_) return (video_.frames - 1) * 1e7 / static_cast<double>(lastKeptTime_ - firstKeptTime_);
    const double span = std::chrono::duration<double>(lastVideo_ - firstVideo_).count();
    return span > 0 ? (video_.frames - 1) / span : 0;
  }
  int Finish(bool keep, const std::string& why = {}, bool early = true);

  const Options& options_;
  const std::atomic<bool>& stop_;
  std::shared_ptr<Connection> connection_;
  InterfaceEntry device_;
  std::unique_ptr<Filter> filter_;
  // Open for the capture's length: its route holds against other users' meanwhile.
  std::unique_ptr<Filter> crossbar_;
  std::vector<PinInfo> pins_;
  std::vector<std::unique_ptr<Pin>> inputs_;
  int videoId_ = -1;
  int audioId_ = -1;
  Stream video_;
  Stream audio_;
  VideoFormat videoFormat_;
  AudioFormat audioFormat_;
  uint32_t rateNum_ = 0, rateDen_ = 1;  // the file's rate
  double filePeriod_ = 0;                // 100 ns: the rate asked for (else the format's)
  double framePeriod_ = 0;               // the period the frames come at, once decided
  FrameRate frameRate_;                  // the same as a rate
  bool interlaced_ = false;              // reported by the device, or woven frames came
  bool woven_ = false;                   // a frame said it was woven from two fields
  // A frame as the time line takes it. The first frames are held (with a copy of
  // their picture) until their period is known, which the first one's Duration
  // normally says at once: the file's rate follows from it.
  struct Held {
    std::vector<uint8_t> data;  // a copy of the picture, where its buffer went back
    const uint8_t* view = nullptr;  // else the picture in the pin's buffer `index`
    uint32_t index = 0;             // (neither: an incomplete frame, a period all the same)
    const uint8_t* bytes() const { return view ? view : data.empty() ? nullptr : data.data(); }
    int64_t time = 0;
    bool timed = false;
    int64_t picture = -1;       // the driver's picture number, -1 without one
    FrameRate rate;             // what its Duration says (none: nothing)
    bool whole = false;
    bool woven = false;         // two fields: the lost count is in the stream's periods
    uint32_t lostPeriods = 0;   // the driver's count of the stream's periods lost before it
    uint32_t status = 0;        // the driver's status picture in place of the source (0: none)
    bool weave = false;         // the frame says it is woven from two fields
    bool resumed = false;       // the first frame after the stream resynchronised
  };
  // Frames held while none says its period: a driver that takes it from the stream
  // knows it once the stream's sound has run a while (half a second after the source
  // came, at most). Past a second of them (by their stamps, at least 24 frames) or this
  // much memory in copies, their stamps measure it, which one estimate survives a busy
  // machine's bursts and stalls.
  static constexpr size_t kProbeFrames = 24;
  static constexpr double kProbeSeconds = 1.0;
  static constexpr uint64_t kProbeBytes = uint64_t{256} << 20;
  uint64_t heldBytes_ = 0;  // of the held frames' copies
  // Held frames keep their buffers while the pin has this many others (the rest are
  // copied): no memory is made for them while the stream comes. The buffers go back
  // once the frames are placed.
  uint32_t keptBuffers_ = 0;
  uint32_t maxKeptBuffers_ = 0;
  std::vector<uint32_t> released_;
  // The frame being placed: the pin's buffer it came in (the writer takes it, `taken`,
  // and gives it back once written), or its copy. `mayDrop`: a buffer the capture does
  // not hold yet, which is dropped where the writer holds its most.
  struct Placing {
    bool buffer = false;
    uint32_t index = 0;
    bool mayDrop = false;
    std::vector<uint8_t>* copy = nullptr;
    bool taken = false;
  };
  Placing placing_;
  bool decided_ = false;
  bool measured_ = false;  // no Duration said the period: the stamps did
  std::vector<Held> held_;

  int64_t inputPeriod_ = 0;  // the reported input's frame period (100 ns), 0 when not reported
  std::unique_ptr<VideoTimeline> timeline_;  // once the period is known
  std::unique_ptr<AudioTimeline> audioTimeline_;
  uint64_t repeated_ = 0;        // file frames that repeat the one before
  uint64_t wholeFrames_ = 0;     // whole frames delivered
  uint64_t noSignalFrames_ = 0;  // of them, the device's no-signal picture
  bool noInputAtStart_ = false;  // the wait for the input's report saw none
  InputReport input_;            // what the device reported, when it did
  int64_t firstKeptTime_ = 0, lastKeptTime_ = 0;
  std::string writeFailure_;  // the first write that failed
  // What the device said of its input: whether it reports one at all, and whether it
  // reported a signal at any time of the capture.
  bool reportSupported_ = false;
  bool signalSeen_ = false;
  Clock::time_point lastAsk_;
  uint64_t wantFrames_ = 0;
  uint64_t wantAudioBytes_ = 0;
  uint64_t audioBytes_ = 0;
  uint32_t shortFrames_ = 0;
  // Frames the board lost before the driver, since the first frame placed: what the
  // frames say the driver counted (from the stream's own block numbers), its count at
  // the first one.
  int64_t lost_ = 0;
  bool haveLostBase_ = false;
  uint32_t lostBase_ = 0;
  std::string inputNote_;           // why a required input pin is missing
  std::vector<std::string> notes_;  // told with the summary

  // The file as it stood after the last whole frame of the mode the capture is in:
  // where a change cuts it back to.
  struct Mark {
    uint64_t frames = 0;
    uint64_t repeated = 0;
    uint64_t dropped = 0;
    uint64_t diskDropped = 0;
    int64_t lost = 0;
  };
  Mark mark_;
  uint64_t askedFrames_ = 0;    // the frames the capture was asked for
  uint64_t droppedInFile_ = 0;  // file frames that repeat because the driver had no whole picture
  bool changed_ = false;        // the source changed: nothing after the mark goes in
  bool modeNoSignal_ = false;   // the capture began with the no-signal picture
  bool modeWeave_ = false;      // its frames are woven from fields
  bool lastWhole_ = true;       // the last frame placed was whole
  int64_t lastPicture_ = -1;
  std::string changeWhy_;
  // The signal went: the device sends its no-signal picture in place of the source.
  bool gone_ = false;
  double goneFrom_ = 0;   // where in the file (seconds) the current span began
  double goneFirst_ = -1; // where the first began
  double goneSeconds_ = 0;
  uint32_t goneSpans_ = 0;
  // The stream paused between two of the source's frames for longer than their
  // numbers account for (a device that sends no no-signal picture).
  double pausedSeconds_ = 0;
  double pausedFirst_ = -1;
  uint32_t pauses_ = 0;
  bool haveLastSource_ = false;
  Held lastSource_;  // the last whole frame of the source placed (no picture kept)
  double lastSourceAt_ = 0;
  // Where the sound resumes after the stream resynchronised: the place (samples from
  // the sound's start) of the first video frame after it, which the resumed sound's
  // first sample belongs to.
  struct Gate {
    bool have = false;
    bool used = false;
    int64_t time = 0;  // the frame's presentation time
    uint64_t samples = 0;
  };
  Gate gate_;
  // Where the silence for sound the driver lost went in the sound file, in samples.
  struct LostSound {
    uint64_t at, samples;
  };
  std::vector<LostSound> lostSound_;
  std::vector<uint8_t> silentFrame_;  // an empty frame's silence
  struct Sound {
    std::vector<uint8_t> bytes;
    int64_t time = 0;
    bool timed = false;
    bool discontinuity = false;
    bool resumed = false;
  };
  std::vector<Sound> pendingSound_;  // resumed sound waiting for its video frame's place
  uint64_t pendingSamples_ = 0;
  uint64_t skipSamples_ = 0;         // resumed sound that falls before its place

  Y4mWriter y4m_;
  WavWriter wav_;
  // Writes both files on a thread of its own; it holds up to maxWriterBuffers_ of the
  // video pin's buffers, and past that a frame is dropped for the disk (its slot
  // repeats the picture before).
  std::unique_ptr<FileWriter> writer_;
  uint32_t maxWriterBuffers_ = 0;
  uint64_t diskDropped_ = 0;
  // What the writer wrote from the first frame dropped for the disk to the last: what
  // the disk took while it was behind.
  struct Behind {
    Clock::time_point from, to;
    uint64_t fromBytes = 0, toBytes = 0;
  };
  Behind behind_;
  std::vector<uint8_t> firstFrame_;
  bool haveFirstFrame_ = false;
  Clock::time_point started_;
  Clock::time_point firstVideo_;
  Clock::time_point began_;  // the session's start, for the time to the first frame
  Clock::time_point lastVideo_;
  Clock::time_point lastProgress_;
  bool tty_ = false;
};

int Session::Run() {
  began_ = Clock::now();
  int code = Open();
  if (code == 0) code = ConnectVideo();
  if (code == 0) {
    ConnectRequiredInputs();
    ConnectAudio();
    code = Start();
  }
  if (code == 0) code = Loop();
  return code;
}

int Session::Open() {
  OpenedDevice opened;
  if (const int code = OpenCaptureDevice(options_, &opened)) return code;
  connection_ = std::move(opened.connection);
  device_ = std::move(opened.entry);
  filter_ = std::move(opened.filter);
  pins_ = std::move(opened.pins);
  videoId_ = opened.videoId;
  audioId_ = FindOutputPin(pins_, false, videoId_);
  // Who else holds the device: a pin it needs held by another it cannot have, whatever
  // the route; a stream of another's keeps its input unless asked to switch it.
  std::vector<kx::user::DevicePin> others;
  NTSTATUS status = filter_->DevicePins(&others);
  if (!NT_SUCCESS(status)) {
    return Fail("kshost does not say who holds '%s' (%s)", Narrow(device_.friendlyName).c_str(),
                Status(status).c_str());
  }
  const DeviceHolders holders = HoldersOf(others, audioId_ >= 0);
  if (holders.blocking) {
    return Fail("'%s' is in use by another capture: %s, which --force-route does not change: the device is "
                "free once that pin stops",
                Narrow(device_.friendlyName).c_str(), HolderText(*holders.blocking).c_str());
  }
  // The input goes through the crossbar before the video waits for its signal.
  if (options_.inputNone) {
    // Nothing plugged in: the driver's no-signal picture, whatever the route.
  } else if (NT_SUCCESS(OpenCrossbar(connection_, device_.devicePath, &crossbar_))) {
    if (holders.streaming && !options_.forceRoute) {
      return Fail("'%s' is in use by another capture: %s; its input is left as it is (--force-route switches it)",
                  Narrow(device_.friendlyName).c_str(), HolderText(*holders.streaming).c_str());
    }
    std::string why;
    status = RouteVideoInput(*crossbar_, options_.input, &why);
    if (InUseByAnother(status)) {
      return Fail("'%s' is in use by another capture: %s", Narrow(device_.friendlyName).c_str(), why.c_str());
    }
    if (!NT_SUCCESS(status)) return Fail("%s", why.c_str());
  } else if (options_.inputGiven) {
    return Fail("'%s' has no crossbar to route the %s input", Narrow(device_.friendlyName).c_str(),
                VideoInputName(options_.input));
  }
  if (!options_.replay.empty()) {
    char* absolute = ::realpath(options_.replay.c_str(), nullptr);
    if (!absolute) return Fail("cannot read the stream file %s", options_.replay.c_str());
    std::string path = absolute;
    std::free(absolute);
    uint32_t board = 0;
    status = kx::user::FindBoard(*connection_, device_.devicePath, &board);
    if (NT_SUCCESS(status)) status = kx::user::ReplayOnBoard(*connection_, board, path);
    if (!NT_SUCCESS(status)) {
      return Fail("the board cannot replay %s (%s)", path.c_str(),
                  Status(status, status == STATUS_ACCESS_DENIED           ? "kshost takes board control from its own user only"
                                 : status == STATUS_OBJECT_NAME_NOT_FOUND ? "it cannot be read or holds no stream block"
                                                                          : nullptr)
                      .c_str());
    }
  }
  return 0;
}

int Session::ConnectVideo() {
  const PinInfo& pin = pins_[videoId_];
  InputReport input;
  const Report report = WaitForInput(*filter_, options_.waitSeconds, stop_, &input);
  const bool reported = report == Report::Input;
  noInputAtStart_ = report == Report::NoInput;
  reportSupported_ = report != Report::Unsupported;
  signalSeen_ = reported;
  if (reported) input_ = input;
  // A device that does not report its input paints no picture of its own either: with
  // no source it sends nothing at all.
  if (options_.inputNone && report == Report::Unsupported) {
    return Fail("'%s' sends nothing without a source: it does not report its input and has no no-signal picture, "
                "so --input none captures nothing from it",
                Narrow(device_.friendlyName).c_str());
  }
  lastAsk_ = Clock::now();
  interlaced_ = reported && input.interlaced;
  uint32_t width = options_.width, height = options_.height;
  if (width == 0 && reported) {
    width = input.width;
    height = input.height;
  }
  // The device sends its input at the input's own size: at another it would send its
  // out-of-range picture in place of the source.
  if (reported && options_.width != 0 && (options_.width != input.width || options_.height != input.height)) {
    return Fail("'%s' cannot give %ux%u from its input, which is %ux%u%s at %u Hz: it would send its out-of-range "
                "picture (without --size the capture takes the input's size)",
                Narrow(device_.friendlyName).c_str(), options_.width, options_.height, input.width, input.height,
                input.interlaced ? " interlaced" : "", input.refresh);
  }
  double fps = options_.fps;
  // An interlaced input's rate counts fields; its woven frames come at half of it.
  const double inputFps = reported ? FrameRateOf(input.refresh, interlaced_) : 0;
  if (inputFps > 0) inputPeriod_ = static_cast<int64_t>(std::llround(1e7 / inputFps));
  if (fps == 0) fps = inputFps;
  // The rates asked of the pin, the one wanted first. A rate the pin does not take is
  // made from one it takes that comes faster (the input's, or a multiple): the file
  // keeps one of its frames per period of the rate asked.
  std::vector<double> rates;
  if (fps > 0) rates.push_back(fps);
  if (options_.fps > 0) {
    if (inputFps > fps) rates.push_back(inputFps);
    for (int k = 2; k <= 8 && fps * k <= 240; ++k) rates.push_back(fps * k);
  }

  std::string offered;
  bool busy = false;  // a format the device would take but for another capture
  const NTSTATUS last = FindVideoFormat(
      *filter_, pin, width, height, rates,
      [&](const Bytes& format, const VideoFormat& read) {
        videoFormat_ = read;
        const NTSTATUS created = Pin::Create(*filter_, pin.id, format, &video_.pin);
        busy = busy || InUseByAnother(created);
        return created;
      },
      &offered);
  if (!video_.pin && busy) {
    return Fail("'%s' is in use by another capture at another format: the video pin was refused (%s)",
                Narrow(device_.friendlyName).c_str(), StatusName(STATUS_DEVICE_BUSY).c_str());
  }
  if (!video_.pin) {
    std::string asked = width ? std::to_string(width) + "x" + std::to_string(height) : "its own size";
    if (fps > 0) {
      char rate[32];
      std::snprintf(rate, sizeof(rate), " at %g fps", fps);
      asked += rate;
    }
    return Fail("the video format was refused for %s (%s); the pin offers %s", asked.c_str(), Status(last).c_str(),
                offered.empty() ? "nothing" : offered.c_str());
  }
  RateOfInterval(videoFormat_.interval, &rateNum_, &rateDen_);
  if (rateNum_ == 0) return Fail("the video format carries no frame rate");
  // The file's rate: the one asked for, else the format's.
  if (options_.fps > 0) {
    const std::vector<int64_t> asked = IntervalsFor(options_.fps);
    if (!asked.empty()) RateOfInterval(asked.front(), &rateNum_, &rateDen_);
  }
  filePeriod_ = 1e7 * rateDen_ / rateNum_;
  wantFrames_ = askedFrames_ = static_cast<uint64_t>(std::llround(options_.seconds * rateNum_ / rateDen_));
  if (wantFrames_ == 0) wantFrames_ = askedFrames_ = 1;
  return 0;
}

// A filter may require an input pin (the analog input a graph would connect); a
// capture that reads the board's stream only needs it present.
void Session::ConnectRequiredInputs() {
  for (const PinInfo& pin : pins_) {
    if (pin.dataFlow != KSPIN_DATAFLOW_IN || pin.necessaryInstances <= pin.currentInstances || pin.ranges.empty()) {
      continue;
    }
    Bytes format;
    // A pin that does not intersect takes its range as the format.
    if (!NT_SUCCESS(filter_->Intersect(pin.id, pin.ranges.front(), &format))) format = pin.ranges.front();
    std::unique_ptr<Pin> input;
    NTSTATUS status = Pin::Create(*filter_, pin.id, format, &input);
    if (NT_SUCCESS(status)) {
      inputs_.push_back(std::move(input));
    } else {
      inputNote_ = "the required input pin " + std::to_string(pin.id) + " refused its format (" + Status(status) + ")";
    }
  }
}

void Session::ConnectAudio() {
  if (audioId_ < 0) return;
  const PinInfo& pin = pins_[audioId_];
  NTSTATUS last = STATUS_NO_MATCH;
  // The driver takes only the input's rate: try the pin's ranges in its order.
  for (const Bytes& range : pin.ranges) {
    KSDATARANGE_AUDIO audio;
    if (!ReadAudioRange(range, &audio)) continue;
    Bytes format;
    last = filter_->Intersect(pin.id, range, &format);
    if (!NT_SUCCESS(last)) continue;
    // A pin without an intersection of its own gives its range back: propose from it.
    if (!ReadAudioFormat(format, &audioFormat_)) format = AudioFormatOf(audio);
    if (!ReadAudioFormat(format, &audioFormat_)) {
      last = STATUS_DEVICE_DATA_ERROR;
      continue;
    }
    last = Pin::Create(*filter_, pin.id, format, &audio_.pin);
    if (NT_SUCCESS(last)) break;
  }
  if (!audio_.pin) {
    notes_.push_back("no audio: the audio pin refused every format (" + Status(last) + ")");
    return;
  }
  wantAudioBytes_ = static_cast<uint64_t>(std::llround(options_.seconds * audioFormat_.rate)) * audioFormat_.blockAlign;
  audioTimeline_ = std::make_unique<AudioTimeline>(audioFormat_.rate);
}

int Session::Start() {
  // PAUSE first on both, so the buffers are there before either runs.
  struct Step {
    Stream* stream;
    uint32_t frames;
    const char* name;
  };
  uint32_t videoFrames = kMinVideoFrames;
  if (videoFormat_.interval > 0) {
    videoFrames = std::max<uint32_t>(
        videoFrames, static_cast<uint32_t>(std::ceil(kVideoFramesSeconds * 1e7 / static_cast<double>(videoFormat_.interval))));
  }
  if (videoFormat_.imageBytes > 0) {
    videoFrames = static_cast<uint32_t>(
        std::min<uint64_t>(videoFrames, std::max<uint64_t>(1, kx::wire::kMaxFrameMemory / videoFormat_.imageBytes)));
  }
  maxKeptBuffers_ = videoFrames > kMinVideoFrames ? videoFrames - kMinVideoFrames : 0;
  maxWriterBuffers_ = std::max(maxKeptBuffers_, videoFrames / 2);
  Step steps[] = {{&video_, videoFrames, "video"}, {&audio_, kAudioFrames, "audio"}};
  for (const Step& step : steps) {
    if (!step.stream->pin) continue;
    KSSTATE reached = KSSTATE_STOP;
    NTSTATUS status = step.stream->pin->SetState(KSSTATE_PAUSE, &reached);
    if (SlotTaken(status)) {
      return Fail("'%s' is in use by another capture: the %s pin was refused the device (%s)",
                  Narrow(device_.friendlyName).c_str(), step.name, StatusName(status).c_str());
    }
    if (NT_SUCCESS(status)) status = step.stream->pin->AllocateFrames(step.frames);
    if (NT_SUCCESS(status)) status = step.stream->pin->QueueAllFrames();
    if (!NT_SUCCESS(status)) {
      std::string why = status == STATUS_DEVICE_NOT_CONNECTED
                            ? (inputNote_.empty() ? "a required pin is not connected" : inputNote_)
                        : status == STATUS_DEVICE_DATA_ERROR ? "kshost's reply does not fit the memory it passed"
                        : status == STATUS_QUOTA_EXCEEDED    ? "this user holds all the frame memory kshost gives a user"
                                                             : "";
      return Fail("the %s pin did not get ready (%s)", step.name,
                  Status(status, why.empty() ? nullptr : why.c_str()).c_str());
    }
  }
  // Every frame the client reads is checked against its pin's frame size: one that
  // cannot hold the picture would never carry a whole one.
  if (video_.pin->frameSize() < videoFormat_.imageBytes) {
    return Fail("the video pin's frames (%u bytes) cannot hold a %ux%u picture (%u bytes)", video_.pin->frameSize(),
                videoFormat_.width, videoFormat_.height, videoFormat_.imageBytes);
  }
  if (!options_.discard) {
    ::mkdir(options_.outDir.c_str(), 0777);
    auto sayKept = [this](const char* what, const std::vector<std::string>& kept) {
      if (kept.empty()) return;
      std::string names;
      for (const std::string& name : kept) names += (names.empty() ? "" : ", ") + name;
      std::printf("kxcapture: the %s capture in %s is kept as %s\n", what, options_.outDir.c_str(), names.c_str());
      std::fflush(stdout);
    };
    // What a capture that did not end (killed, crashed, a power cut) left in the folder
    // stays, mended, under names of its own (its picture, written at one go, goes); a
    // live capture's parts stay as they are.
    sayKept("interrupted", KeepInterruptedParts(options_.outDir, {{kVideoFile, Y4mWriter::MendPart},
                                                                  {kAudioFile, WavWriter::MendPart},
                                                                  {kPictureFile}}));
    // An earlier capture's files stay, under names of their own.
    sayKept("earlier", KeepEarlierFiles(options_.outDir, {kVideoFile, kAudioFile, kPictureFile}));
    std::string error;
    if (!y4m_.Create(options_.outDir + "/" + kVideoFile, videoFormat_.width, videoFormat_.height, interlaced_,
                     &error)) {
      return Fail("%s", error.c_str());
    }
    if (audio_.pin && !wav_.Open(options_.outDir + "/" + kAudioFile, audioFormat_.rate, audioFormat_.channels,
                                 audioFormat_.bits, &error)) {
      return Fail("%s", error.c_str());
    }
    const uint64_t soundBytes = static_cast<uint64_t>(kSoundQueueSeconds * audioFormat_.rate) * audioFormat_.blockAlign;
    writer_ = std::make_unique<FileWriter>(
        &y4m_, options_.outDir + "/" + kVideoFile, audio_.pin ? &wav_ : nullptr, options_.outDir + "/" + kAudioFile,
        videoFormat_.stride, Y4mFrameBytes(videoFormat_.width, videoFormat_.height), soundBytes,
        WriteStallFromEnvironment());
  }
  if (!options_.discard) firstFrame_.assign(videoFormat_.imageBytes, 0);
  for (const Step& step : steps) {
    if (!step.stream->pin) continue;
    NTSTATUS status = step.stream->pin->SetState(KSSTATE_RUN);
    if (!NT_SUCCESS(status)) return Fail("the %s pin refused to run (%s)", step.name, Status(status).c_str());
  }
  started_ = lastProgress_ = Clock::now();
  tty_ = options_.progress && ::isatty(STDERR_FILENO);
  return 0;
}

// The driver's status pictures, as its frames say which one they carry in place of
// the source.
constexpr uint32_t kNoSignalPicture = 1;
constexpr uint32_t kOutOfRangePicture = 2;
constexpr uint32_t kHdcpPicture = 3;
constexpr uint32_t kProtectedPicture = 4;

// A frame period this far from the capture's is another rate (60 against 59.94 is a
// thousandth apart; a period measured from the stream stays within a twentieth of that).
constexpr double kRateTolerance = 5e-4;
// Time between two of the source's frames that their numbers do not account for: the
// stream paused (the driver's own delays stay well below it, or show as lost periods).
constexpr double kPauseSeconds = 0.5;
// Resumed sound waits this long for the video frame it goes with, then is placed by
// its stamps.
constexpr double kPendingSoundSeconds = 2;
constexpr int64_t kGateWindow = 10'000'000;  // 1 s: the frame and its sound, stamped apart

// "1920x1080p60", "1920x1080i59.94" (an interlaced mode by its field rate), "640x480p72.81".
std::string ModeName(uint32_t width, uint32_t height, bool interlaced, double fieldRate) {
  char rate[32] = "";
  if (fieldRate > 0) {
    const double whole = std::round(fieldRate);
    if (std::fabs(fieldRate - whole) < 5e-4) {
      std::snprintf(rate, sizeof(rate), "%.0f", whole);
    } else {
      std::snprintf(rate, sizeof(rate), "%.3f", fieldRate);
      for (size_t n = std::strlen(rate); n > 0 && rate[n - 1] == '0'; --n) rate[n - 1] = '\0';
    }
  }
  return std::to_string(width) + "x" + std::to_string(height) + (interlaced ? "i" : "p") + rate;
}

// The field rate a frame period stands for: a woven frame lasts two fields.
double FieldRate(double framePeriod, bool woven) { return framePeriod > 0 ? 1e7 * (woven ? 2 : 1) / framePeriod : 0; }

bool Session::TakeVideo(const Frame& frame) {
  const KSSTREAM_HEADER& h = frame.header;
  KS_FRAME_INFO info{};
  const bool haveInfo = frame.extension.size() >= sizeof(KS_FRAME_INFO);
  if (haveInfo) {
    std::memcpy(&info, frame.extension.data(), sizeof(info));
    video_.driverDrops = info.DropCount;
  }
  const uint32_t flags = haveInfo ? info.dwFrameFlags : 0;
  const uint32_t picture = (flags & KX_FRAME_STATUS_MASK) >> KX_FRAME_STATUS_SHIFT;
  Held held;
  held.whole = frame.status == STATUS_SUCCESS && h.DataUsed >= videoFormat_.imageBytes;
  held.timed = (h.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_TIMEVALID) != 0;
  held.time = held.timed ? h.PresentationTime.Time : 0;
  held.picture = haveInfo && info.PictureNumber >= 0 ? info.PictureNumber : -1;
  held.lostPeriods = haveInfo ? info.Reserved2 : 0;
  held.status = picture;
  held.resumed = (h.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_TIMEDISCONTINUITY) != 0;
  held.weave = (flags & KS_VIDEO_FLAG_WEAVE) != 0;
  // A woven frame lasts two of the input's fields, whose period its Duration gives.
  const bool woven = held.weave || (interlaced_ && picture == 0);
  held.woven = woven;
  if (held.weave) woven_ = true;
  if (h.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_DURATIONVALID) {
    held.rate = RateOfDuration(h.Duration, woven ? 2 : 1);
  }
  // The device shows a notice picture in place of the source (another size, protected
  // content): the capture ends, the files keep what came before it.
  if (picture == kOutOfRangePicture || picture == kHdcpPicture || picture == kProtectedPicture) {
    if (!decided_ && !held_.empty()) DecideRate({});
    if (picture == kOutOfRangePicture) {
      EndAtChange(SizeChangeText(held));
    } else {
      const char* kind = picture == kHdcpPicture ? "HDCP" : "Macrovision";
      std::string what = std::string("the source is copy-protected (") + kind +
                         "): the device shows its notice picture in its place";
      if (mark_.frames > 0) {
        char at[48];
        std::snprintf(at, sizeof(at), " from %.2f s into the capture", FileSeconds(mark_.frames));
        what += at;
      }
      EndAtChange(what);
    }
    return true;
  }
  if (held.whole) {
    ++wholeFrames_;
    if (picture == kNoSignalPicture) ++noSignalFrames_;
    lastVideo_ = Clock::now();
    if (!decided_ && held_.empty()) firstVideo_ = lastVideo_;
    if (held.timed) {
      const bool lasts = (h.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_DURATIONVALID) != 0;
      video_.lastTime = held.time + (lasts ? h.Duration : 0);
      video_.timed = true;
    }
  }
  if (decided_) {
    placing_ = {true, frame.index, true, nullptr, false};
    Place(frame.data, held);
    const bool taken = placing_.taken;
    placing_ = {};
    return !taken;
  }
  // Nothing before the first whole frame counts.
  if (!held.whole && held_.empty()) return true;
  const FrameRate rate = held.rate;
  const bool timed = held.timed;
  // Held only where the first frames say no period.
  bool kept = false;
  if (held.whole && !rate.known() && timed && keptBuffers_ < maxKeptBuffers_) {
    held.view = frame.data;
    held.index = frame.index;
    ++keptBuffers_;
    kept = true;
  } else if (held.whole) {
    held.data.assign(frame.data, frame.data + videoFormat_.imageBytes);
    heldBytes_ += held.data.size();
  }
  const int64_t since = held_.empty() ? 0 : held.time - held_.front().time;
  held_.push_back(std::move(held));
  // Without a period or times there is nothing to wait for: the format's rate stands.
  const bool probed = held_.size() >= kProbeFrames && (since >= kProbeSeconds * 1e7 || heldBytes_ >= kProbeBytes);
  if (rate.known() || probed || !timed) DecideRate(rate);
  // A kept buffer goes back once its frame is placed (released_).
  return !kept;
}

// The file's rate and the period the frames come at: what the frames' Duration says,
// measured from their stamps only where it says nothing. Frames that come slower than
// asked (a source or the no-signal picture at a lower rate) make the file say the rate
// they come at; faster ones keep one frame per slot of the file's rate.
void Session::DecideRate(FrameRate given) {
  if (decided_) return;
  decided_ = true;
  frameRate_ = given;
  framePeriod_ = given.period();
  if (!(framePeriod_ > 0)) {
    std::vector<int64_t> times;
    for (const Held& held : held_) {
      if (held.timed) times.push_back(held.time);
    }
    std::vector<int64_t> known;
    if (inputPeriod_ > 0) known.push_back(inputPeriod_);
    known.push_back(videoFormat_.interval);
    framePeriod_ = MeasuredPeriod(times, known);
    if (!(framePeriod_ > 0)) framePeriod_ = filePeriod_;
    // A whole or NTSC rate's exact period, so stamps an hour apart still agree with it.
    uint32_t num = 0, den = 1;
    RateOfInterval(static_cast<int64_t>(std::llround(framePeriod_)), &num, &den);
    frameRate_ = {num, den};
    framePeriod_ = frameRate_.period();
    notes_.push_back("the frames carry no period: their rate was measured from their times");
    measured_ = true;
  }
  char rate[32];
  std::snprintf(rate, sizeof(rate), "%.4g", 1e7 / framePeriod_);
  if (framePeriod_ < filePeriod_ * 0.995) {
    notes_.push_back(std::string("the frames came at ") + rate + " fps: the file keeps one per period of its own rate");
  } else {
    // The frames' own rate, to the NTSC family's 1000/1001: the rate asked (or the
    // format's, in whole Hz) where it is that rate, else a lower one they came at.
    if (framePeriod_ > filePeriod_ * 1.05) {
      // Below --fps, or below the video format's own rate when none was asked.
      char own[48];
      std::snprintf(own, sizeof(own), "the video format's %.4g fps", 1e7 / filePeriod_);
      notes_.push_back(std::string("the frames came at ") + rate + " fps, below " +
                       (options_.fps > 0 ? "the rate asked" : own) + ": the file is at that rate");
    }
    rateNum_ = frameRate_.num;
    rateDen_ = frameRate_.den;
    filePeriod_ = 1e7 * rateDen_ / rateNum_;
    wantFrames_ = askedFrames_ = static_cast<uint64_t>(std::llround(options_.seconds * rateNum_ / rateDen_));
    if (wantFrames_ == 0) wantFrames_ = askedFrames_ = 1;
  }
  timeline_ = std::make_unique<VideoTimeline>(FrameRate{rateNum_, rateDen_});
  interlaced_ = interlaced_ || woven_;
  // The mode the capture is in: what the first frame says (the no-signal picture, when
  // the capture began without a source).
  const Held* first = held_.empty() ? nullptr : &held_.front();
  modeNoSignal_ = first && first->status == kNoSignalPicture;
  modeWeave_ = first && first->weave;
  if (!options_.discard) writer_->Header(rateNum_, rateDen_, interlaced_);
  std::vector<Held> held;
  held.swap(held_);
  for (Held& frame : held) {
    placing_ = {frame.view != nullptr, frame.index, false, frame.view ? nullptr : &frame.data, false};
    Place(frame.bytes(), frame);
    if (frame.view && !placing_.taken) released_.push_back(frame.index);
    placing_ = {};
  }
  keptBuffers_ = 0;
  heldBytes_ = 0;
}

// A frame on the time line: the slots before its period that came without a whole
// picture repeat the last one, then it is kept where a slot falls in its period.
void Session::Place(const uint8_t* data, const Held& frame) {
  if (changed_) return;
  const FrameRate rate = frame.rate.known() ? frame.rate : frameRate_;
  const double period = rate.period();
  const bool whole = frame.whole && data != nullptr;
  const bool source = whole && frame.status == 0;
  // Another rate or scan than the capture's ends it before this frame (a rate measured
  // from the stamps is no rate to hold a Duration against).
  if (source && timeline_->started()) {
    if (modeNoSignal_) {
      EndAtChange("a source came at " + NewModeText(frame) + ", where the capture began without one");
      return;
    }
    const double own = frame.rate.period();
    const bool other = !measured_ && own > 0 && std::fabs(own - framePeriod_) > framePeriod_ * kRateTolerance;
    if (other || frame.weave != modeWeave_) {
      EndAtChange("the source changed from " + ModeText() + " to " + NewModeText(frame));
      return;
    }
  }
  const bool afterGap = !lastWhole_ || (frame.picture >= 0 && lastPicture_ >= 0 && frame.picture - lastPicture_ > 1);
  const VideoTimeline::Step step = timeline_->Take(frame.picture, rate, whole);
  if (!timeline_->started()) return;
  lastWhole_ = whole;
  if (frame.picture >= 0) lastPicture_ = frame.picture;
  if (!whole) ++shortFrames_;
  // The periods lost before the driver since the first frame, as the driver counted
  // them: in frames, two fields each where they are woven.
  if (!haveLostBase_) lostBase_ = frame.lostPeriods;
  haveLostBase_ = true;
  lost_ = static_cast<uint32_t>(frame.lostPeriods - lostBase_) / (frame.woven ? 2 : 1);
  // Slots whose periods came without a whole picture are the driver's drops; those
  // that a slower frame (the no-signal picture) fills again are not.
  for (uint64_t i = 0; i < step.repeats && video_.frames < wantFrames_; ++i) RepeatVideo(afterGap);
  if (step.keep) KeepVideo(data, frame.time);

  // Where this frame's period starts in the files (seconds).
  const double at = timeline_->start() / 1e7;
  // The signal's spans away, as the no-signal picture shows them.
  if (whole && frame.status == kNoSignalPicture && !modeNoSignal_ && !gone_) {
    gone_ = true;
    goneFrom_ = at;
    if (goneFirst_ < 0) goneFirst_ = at;
    ++goneSpans_;
  } else if (source && gone_) {
    goneSeconds_ += at - goneFrom_;
    gone_ = false;
  }
  // A pause between two of the source's frames that their numbers do not account for.
  if (source && frame.timed && frame.picture >= 0) {
    if (haveLastSource_ && frame.picture > lastSource_.picture) {
      const int64_t periods = frame.picture - lastSource_.picture;
      const int64_t lost = static_cast<uint32_t>(frame.lostPeriods - lastSource_.lostPeriods) / (frame.woven ? 2 : 1);
      const double gap = (static_cast<double>(frame.time - lastSource_.time) - static_cast<double>(periods + lost) * period) / 1e7;
      if (gap > kPauseSeconds) {
        pausedSeconds_ += gap;
        if (pausedFirst_ < 0) pausedFirst_ = at;
        ++pauses_;
      }
    }
    haveLastSource_ = true;
    lastSource_.picture = frame.picture;
    lastSource_.lostPeriods = frame.lostPeriods;
    lastSource_.time = frame.time;
  } else if (whole) {
    haveLastSource_ = false;
  }
  // The first frame after the stream resynchronised: the resumed sound goes here.
  if (frame.resumed) {
    gate_ = Gate{true, false, frame.time, static_cast<uint64_t>(std::llround(std::max(0.0, at) * audioFormat_.rate))};
    PlacePendingAudio(false);
  }
  // A whole frame of the capture's mode: the files hold together up to here.
  const bool ofMode = modeNoSignal_ ? whole && frame.status == kNoSignalPicture
                                    : source && (frame.rate.known() || measured_);
  if (ofMode) mark_ = Mark{video_.frames, repeated_, droppedInFile_, diskDropped_, lost_};
}

void Session::KeepVideo(const uint8_t* data, int64_t time) {
  if (video_.frames >= wantFrames_ || !writeFailure_.empty()) return;
  if (video_.frames == 0) firstKeptTime_ = time;
  lastKeptTime_ = time;
  ++video_.frames;
  if (options_.discard) return;
  if (!haveFirstFrame_) std::memcpy(firstFrame_.data(), data, videoFormat_.imageBytes);
  haveFirstFrame_ = true;
  if (placing_.mayDrop && video_.frames > 1 && writer_->buffersHeld() >= maxWriterBuffers_) {
    // The disk is behind by more than the frames in flight: the buffer goes back to the
    // driver at once, and the picture before stands in for this one.
    ++repeated_;
    behind_.to = Clock::now();
    behind_.toBytes = writer_->bytesWritten();
    if (diskDropped_++ == 0) {
      behind_.from = behind_.to;
      behind_.fromBytes = behind_.toBytes;
    }
    writer_->Repeat();
  } else if (placing_.buffer) {
    writer_->Frame(data, placing_.index);
    placing_.taken = true;
  } else if (placing_.copy && placing_.copy->size() >= videoFormat_.imageBytes) {
    writer_->Frame(std::move(*placing_.copy));
  } else {
    writer_->Frame(std::vector<uint8_t>(data, data + videoFormat_.imageBytes));
  }
}

// The last picture once more, for a slot whose period brought none (`dropped`: the
// driver had no whole picture for it) or that a slower frame still fills.
void Session::RepeatVideo(bool dropped) {
  if (video_.frames >= wantFrames_ || !writeFailure_.empty() || video_.frames == 0) return;
  ++video_.frames;
  ++repeated_;
  if (dropped) ++droppedInFile_;
  if (!options_.discard) writer_->Repeat();
}

uint64_t Session::AudioSamplesAt(uint64_t frames) const {
  if (rateNum_ == 0) return 0;
  return frames * rateDen_ * audioFormat_.rate / rateNum_;
}

std::string Session::ModeText() const {
  if (modeNoSignal_) return "no signal";
  return ModeName(videoFormat_.width, videoFormat_.height, modeWeave_, FieldRate(framePeriod_, modeWeave_));
}

// The mode the source changed to: its size and scan as the device reports them now,
// where it reports its input; the rate the frame's own period says, else the report's.
std::string Session::NewModeText(const Held& frame) {
  InputReport now;
  const bool reported = frame.status != 0 && ReportAfterChange(&now);
  const bool sizeKnown = frame.status == 0 || (reported && !(now.width == videoFormat_.width &&
                                                             now.height == videoFormat_.height));
  uint32_t width = videoFormat_.width, height = videoFormat_.height;
  bool interlaced = frame.weave;
  if (frame.status != 0 && reported) {
    width = now.width;
    height = now.height;
    interlaced = now.interlaced;
  }
  double rate = FieldRate(frame.rate.period(), frame.woven);
  if (!(rate > 0) && reported) rate = now.refresh;
  if (!sizeKnown) {
    return reportSupported_ ? "another size" : "another size (this device does not report its input's size)";
  }
  return ModeName(width, height, interlaced, rate);
}

// What the device reports of its input after a change: a report that differs from the
// one the capture began with, once it holds still (the receiver may still be finding
// the new mode when the frames already show it), or the last one within a moment.
bool Session::ReportAfterChange(InputReport* out) {
  if (!reportSupported_) return false;
  constexpr double kSeconds = 2;
  const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(kSeconds));
  bool any = false;
  InputReport last;
  const Report report = WaitForSteadyInput(
      [&](InputReport* r) {
        const Report got = AskInput(*filter_, r);
        if (got != Report::Input) return got;
        any = true;
        last = *r;
        return *r == input_ ? Report::NoInput : got;
      },
      [&](double pause) {
        if (stop_ || Clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::duration<double>(pause));
        return true;
      },
      out);
  if (report == Report::Input) return true;
  if (any) *out = last;
  return any;
}

// Why the device shows its out-of-range picture, in what the user did.
std::string Session::SizeChangeText(const Held& frame) {
  if (mark_.frames > 0 || modeNoSignal_) return "the source changed from " + ModeText() + " to " + NewModeText(frame);
  const std::string size = std::to_string(videoFormat_.width) + "x" + std::to_string(videoFormat_.height);
  std::string why = "the device sends its out-of-range picture in place of the source: the source is not " + size;
  if (input_.width) {
    // It reported one size and sent another: the source changed as the capture began.
    return why + " (it changed to " + NewModeText(frame) + " as the capture began)";
  }
  if (!reportSupported_) return why + " (this device does not report its input: --size must be the source's)";
  InputReport now;
  const bool reported = ReportAfterChange(&now);
  const std::string input = options_.inputNone ? "" : std::string(VideoInputName(options_.input));
  if (!reported) {
    return "no source on the " + input + " input the capture routed: the device reports no signal there (--input "
           "names the input the source is on)";
  }
  const std::string source = ModeName(now.width, now.height, now.interlaced, now.refresh);
  if (options_.width != 0) {
    return why + " but " + source + " (the device had reported no input when the capture began" +
           (options_.waitSeconds > 0 ? "" : ", as --wait 0 gave it no time") + ")";
  }
  return why + " but " + source + ": the capture took the pin's first size, " + size +
         ", as the device had reported no input when it began (" +
         (options_.waitSeconds > 0 ? "let --wait give it more time" : "--wait 0 gave it no time") +
         ", or give --size)";
}

// The source changed: the files are cut back to the last whole frame of the mode the
// capture was in, the sound to the same instant, and the capture ends with `what`.
void Session::EndAtChange(const std::string& what) {
  if (changed_) return;
  changed_ = true;
  const Mark& m = mark_;
  if (video_.frames > m.frames && !options_.discard) writer_->CutVideo(m.frames);
  video_.frames = static_cast<uint32_t>(std::min<uint64_t>(video_.frames, m.frames));
  repeated_ = m.repeated;
  droppedInFile_ = m.dropped;
  diskDropped_ = m.diskDropped;
  lost_ = m.lost;
  wantFrames_ = m.frames;
  // The spans without signal after the mark are cut with it.
  if (gone_) {
    gone_ = false;
    if (goneSpans_ > 0 && --goneSpans_ == 0) goneFirst_ = -1;
  }
  if (audio_.pin) {
    const uint64_t keep = AudioSamplesAt(m.frames) * audioFormat_.blockAlign;
    if (!options_.discard) writer_->CutSound(keep);
    wantAudioBytes_ = std::min(wantAudioBytes_, keep);
    audioBytes_ = std::min(audioBytes_, keep);
  }
  changeWhy_ = what;
  if (m.frames > 0 && what.rfind("the source changed", 0) == 0) {
    char at[48];
    std::snprintf(at, sizeof(at), " %.2f s into the capture", FileSeconds(m.frames));
    changeWhy_ += at;
  }
}

// Whether the device reports an input signal now and then during the capture.
void Session::PollInput() {
  if (!reportSupported_ || signalSeen_ || options_.inputNone || Seconds(lastAsk_) < 1) return;
  lastAsk_ = Clock::now();
  InputReport input;
  if (AskInput(*filter_, &input) == Report::Input) signalSeen_ = true;
}

// True when the frame brought samples. Each goes on the audio's own time line: the
// span the driver lost before it becomes silence.
bool Session::TakeAudio(const Frame& frame) {
  const KSSTREAM_HEADER& h = frame.header;
  if (frame.status != STATUS_SUCCESS) return false;
  // A frame the device sends empty but timed (protected content leaves as silence) is
  // its span of silence: the sound stays as long as the picture.
  const uint8_t* data = frame.data;
  uint64_t bytes = h.DataUsed - h.DataUsed % audioFormat_.blockAlign;
  const uint32_t timedSpan = KSSTREAM_HEADER_OPTIONSF_TIMEVALID | KSSTREAM_HEADER_OPTIONSF_DURATIONVALID;
  if (h.DataUsed == 0) {
    if ((h.OptionsFlags & timedSpan) != timedSpan || h.Duration <= 0 || h.Duration > 10'000'000 || audio_.frames == 0)
      return false;
    const uint64_t samples = static_cast<uint64_t>(std::llround(static_cast<double>(h.Duration) * audioFormat_.rate / 1e7));
    silentFrame_.assign(samples * audioFormat_.blockAlign, 0);
    data = silentFrame_.data();
    bytes = silentFrame_.size();
  }
  // Past the capture's worth (while the last video frames come) nothing is counted.
  if (audio_.frames > 0 && audioBytes_ >= wantAudioBytes_) return true;
  ++audio_.frames;
  Sound sound;
  sound.timed = (h.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_TIMEVALID) != 0;
  sound.time = h.PresentationTime.Time;
  sound.discontinuity = (h.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY) != 0;
  sound.resumed = (h.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_TIMEDISCONTINUITY) != 0;
  if (sound.timed) {
    audio_.lastTime = h.PresentationTime.Time + ((h.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_DURATIONVALID) ? h.Duration : 0);
    audio_.timed = true;
  }
  // Sound that resumes after the stream resynchronised goes where its video frame
  // went; it and what follows wait until that place is known.
  if ((sound.resumed && !GateFits(sound)) || !pendingSound_.empty()) {
    sound.bytes.assign(data, data + bytes);
    pendingSamples_ += bytes / audioFormat_.blockAlign;
    pendingSound_.push_back(std::move(sound));
    if (pendingSamples_ > kPendingSoundSeconds * audioFormat_.rate) PlacePendingAudio(true);
    return true;
  }
  PlaceAudio(data, bytes, sound, true);
  return true;
}

// Whether the sound resuming after a resynchronisation goes with the video frame that
// came after it: a frame not yet paired, stamped near it.
bool Session::GateFits(const Sound& sound) const {
  if (!gate_.have || gate_.used) return false;
  if (!sound.timed) return true;
  const int64_t apart = sound.time > gate_.time ? sound.time - gate_.time : gate_.time - sound.time;
  return apart <= kGateWindow;
}

// `byGate`: resumed sound goes to its video frame's place, else by its stamps.
void Session::PlaceAudio(const uint8_t* data, uint64_t bytes, const Sound& sound, bool byGate) {
  const uint64_t samples = bytes / audioFormat_.blockAlign;
  uint64_t silence = 0;
  if (sound.resumed && byGate && GateFits(sound)) {
    gate_.used = true;
    const uint64_t at = audioBytes_ / audioFormat_.blockAlign;
    if (gate_.samples >= at) {
      silence = gate_.samples - at;
    } else {
      skipSamples_ = at - gate_.samples;
    }
    // The stamps take up from here; the gap they span is the video's, not lost sound.
    if (audioTimeline_) audioTimeline_->Take(sound.time, sound.timed, false, samples);
  } else if (audioTimeline_) {
    silence = audioTimeline_->Take(sound.time, sound.timed, sound.discontinuity, samples);
    // Sound the driver lost: told as far as the file holds its silence.
    if (silence > 0) lostSound_.push_back({audioBytes_ / audioFormat_.blockAlign, silence});
  }
  if (silence > 0 && !WriteSilence(silence)) return;
  // What falls before its place (sound that ran past the video before the gap) goes.
  const uint64_t skip = std::min<uint64_t>(skipSamples_, samples);
  skipSamples_ -= skip;
  WriteAudio(data + skip * audioFormat_.blockAlign, bytes - skip * audioFormat_.blockAlign);
}

void Session::PlacePendingAudio(bool byStamps) {
  if (pendingSound_.empty()) return;
  if (!byStamps && !GateFits(pendingSound_.front())) return;
  std::vector<Sound> pending;
  pending.swap(pendingSound_);
  pendingSamples_ = 0;
  for (const Sound& sound : pending) PlaceAudio(sound.bytes.data(), sound.bytes.size(), sound, !byStamps);
}

bool Session::WriteSilence(uint64_t samples) {
  static const uint8_t kZeros[65536] = {};
  uint64_t left = samples * audioFormat_.blockAlign;
  while (left > 0 && audioBytes_ < wantAudioBytes_) {
    const uint64_t n = std::min<uint64_t>(left, sizeof(kZeros));
    if (!WriteAudio(kZeros, n)) return false;
    left -= n;
  }
  return true;
}

// Appends to the sound file what the capture still wants of `count` bytes; every byte
// counts towards its length.
bool Session::WriteAudio(const void* bytes, uint64_t count) {
  if (wantAudioBytes_ > audioBytes_) {
    const uint64_t take = std::min<uint64_t>(count, wantAudioBytes_ - audioBytes_);
    if (!options_.discard && writeFailure_.empty() && !writer_->Sound(bytes, static_cast<size_t>(take))) {
      char why[160];
      std::snprintf(why, sizeof(why), "the disk fell behind by more than the %.0f s of sound the capture holds for it",
                    kSoundQueueSeconds);
      writeFailure_ = why;
      return false;
    }
  }
  audioBytes_ += count;
  return true;
}

// The audio the driver lost, in seconds of the sound file (silence in its place).
uint64_t Session::AudioLostSamples() const {
  if (!audioFormat_.blockAlign) return 0;
  const uint64_t end = std::min(audioBytes_, wantAudioBytes_) / audioFormat_.blockAlign;
  uint64_t lost = 0;
  for (const LostSound& span : lostSound_) {
    if (span.at < end) lost += std::min(span.samples, end - span.at);
  }
  return lost;
}

double Session::AudioLostSeconds() const {
  return audioFormat_.rate ? static_cast<double>(AudioLostSamples()) / audioFormat_.rate : 0;
}

double Session::AudioFileSeconds() const {
  return audioFormat_.blockAlign && audioFormat_.rate
             ? static_cast<double>(std::min(audioBytes_, wantAudioBytes_)) / audioFormat_.blockAlign / audioFormat_.rate
             : 0;
}

void Session::Progress(bool last) {
  if (!options_.progress) return;
  const double elapsed = Seconds(started_);
  if (!last && std::chrono::duration<double>(Clock::now() - lastProgress_).count() < (tty_ ? 0.25 : 1.0)) return;
  lastProgress_ = Clock::now();
  const double fps = MeasuredFps();
  const double audioSeconds = AudioFileSeconds();
  char audioLost[48] = "";
  if (AudioLostSeconds() > 0) std::snprintf(audioLost, sizeof(audioLost), " (%.3f s lost)", AudioLostSeconds());
  // How far the sound file runs ahead of the video file, in what they hold.
  char offset[32] = "-";
  if (video_.frames > 0 && audio_.frames > 0) {
    const double videoSeconds = static_cast<double>(video_.frames) * filePeriod_ / 1e7;
    std::snprintf(offset, sizeof(offset), "%+lld ms", static_cast<long long>(std::llround((audioSeconds - videoSeconds) * 1000)));
  }
  char disk[40] = "";
  if (diskDropped_) {
    std::snprintf(disk, sizeof(disk), " (disk %llu)", static_cast<unsigned long long>(diskDropped_));
  }
  char line[280];
  std::snprintf(line, sizeof(line),
                "%6.1f s  frames %llu/%llu  %.1f fps  dropped %lld%s  lost %lld  audio %.2f s%s  a/v %s", elapsed,
                static_cast<unsigned long long>(video_.frames), static_cast<unsigned long long>(wantFrames_), fps,
                static_cast<long long>(droppedInFile_), disk, static_cast<long long>(lost_), audioSeconds,
                audioLost, offset);
  if (tty_) {
    std::fprintf(stderr, "\r%s\033[K%s", line, last ? "\n" : "");
  } else {
    std::fprintf(stderr, "%s\n", line);
  }
  std::fflush(stderr);
}

int Session::Loop() {
  Clock::time_point lastVideo = Clock::now();
  Clock::time_point lastAudio = Clock::now();
  Clock::time_point taken = Clock::now();  // the pins' frames were last taken
  Clock::time_point videoDoneAt{};
  bool complete = false;
  std::string why;
  // Once the video is complete the audio gets a bounded tail, whatever it sends:
  // empty buffers (protected content) never keep the capture alive.
  auto tailOver = [&] { return Seconds(videoDoneAt) > kAudioTailSeconds; };
  // One request a wake-up: the frames taken go back, and it waits for the next.
  kx::user::FrameExchange exchange(*connection_);
  const Pin* video = video_.pin.get();
  const Pin* audio = audio_.pin.get();
  for (;;) {
    if (stop_) break;
    const bool videoDone = video_.frames >= wantFrames_;
    const bool audioDone = !audio || audioBytes_ >= wantAudioBytes_;
    if (videoDone && audioDone) {
      complete = true;
      break;
    }
    // The video wakes the client while its frames are wanted, the audio once the
    // video is complete.
    if (!videoDone) {
      exchange.Take(*video, true);
    } else {
      exchange.Leave(*video);
    }
    if (audio) exchange.Take(*audio, videoDone);

    // The wait lasts until the next thing due, unless a frame comes first.
    const Clock::time_point now = Clock::now();
    Clock::time_point due = now + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(kStopCheckSeconds));
    auto dueAt = [&](Clock::time_point from, double seconds) {
      due = std::min(due, from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
    };
    if (options_.progress) dueAt(lastProgress_, tty_ ? 0.25 : 1.0);
    if (reportSupported_ && !signalSeen_ && !options_.inputNone) dueAt(lastAsk_, 1.0);
    if (!videoDone) {
      dueAt(lastVideo, video_.frames == 0 ? kFirstFrameSeconds : kStallSeconds);
      if (audio) dueAt(taken, kAudioTakeSeconds);
    } else {
      dueAt(videoDoneAt, kAudioTailSeconds);
      dueAt(lastAudio, kAudioTailSeconds);
    }
    // Rounded up and a millisecond more, so that what is due has passed when it ends.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - now) + std::chrono::milliseconds(2);
    const uint32_t timeoutMs = due > now ? static_cast<uint32_t>(wait.count()) : 0;

    NTSTATUS status = exchange.Run(timeoutMs);
    if (status == STATUS_DEVICE_NOT_CONNECTED) {
      why = "kshost went away";
      break;
    }
    if (status == STATUS_DEVICE_REMOVED) {
      why = "the device was removed";
      break;
    }
    // kshost's word that the stream has stopped for good, every frame that came taken.
    if (status == kx::wire::kStreamFailedStatus && !exchange.refusal().pin) {
      why = "the device's stream failed";
      break;
    }
    const Pin* refused = exchange.refusal().pin;
    if (refused == video) {
      // A frame the pin would not take back ends the capture, unless it has its frames.
      if (!videoDone) {
        why = "the video pin took no more frames (" + Status(status) + ")";
        break;
      }
    } else if (!refused && status != STATUS_SUCCESS && status != STATUS_TIMEOUT) {
      why = "the video stream ended (" + Status(status) + ")";
      break;
    }
    // An audio frame the pin would not take back is simply one fewer in flight.
    if (status == STATUS_SUCCESS || status == STATUS_TIMEOUT) taken = Clock::now();
    for (const Frame& frame : exchange.frames()) {
      if (frame.pin == video) {
        if (video_.frames < wantFrames_) {
          const bool done = TakeVideo(frame);
          lastVideo = Clock::now();
          if (video_.frames >= wantFrames_) videoDoneAt = lastVideo;
          if (done) exchange.Return(*video, frame.index);
        }
        // Past the capture's frames a frame stays with the client, as the pin's last ones do.
      } else if (frame.pin == audio) {
        if (TakeAudio(frame)) lastAudio = Clock::now();
        exchange.Return(*audio, frame.index);
      }
    }
    if (writer_) writer_->Written(&released_);
    for (uint32_t index : released_) exchange.Return(*video, index);
    released_.clear();
    // A failed write (a full disk) ends the capture at once: what went in is kept.
    if (writer_ && writeFailure_.empty()) writeFailure_ = writer_->failure();
    if (!writeFailure_.empty()) {
      why = writeFailure_;
      break;
    }
    // The source changed with nothing of it kept: nothing more to wait for.
    if (changed_ && video_.frames == 0) break;
    PollInput();
    Progress(false);
    const double quiet = Seconds(lastVideo);
    if (!videoDone && video_.frames == 0 && quiet > kFirstFrameSeconds) {
      why = "no video within " + std::to_string(static_cast<int>(kFirstFrameSeconds)) + " s (no signal?)";
      break;
    }
    if (!videoDone && video_.frames > 0 && quiet > kStallSeconds) {
      // A replayed stream simply ends when the file is played out.
      if (!options_.replay.empty()) break;
      why = "the video stopped for " + std::to_string(static_cast<int>(kStallSeconds)) + " s (signal lost?)";
      break;
    }
    // Audio that ends before the video's worth (an input without audio, or silenced)
    // ends the capture.
    if (videoDone && (Seconds(lastAudio) > kAudioTailSeconds || tailOver())) break;
    // While the signal is gone no sound comes: the files end with the no-signal picture
    // and silence for it.
    if (videoDone && gone_) break;
  }
  // Frames still held for the rate go to the file with the rest, and sound still
  // waiting for its place goes by its stamps.
  if (!decided_ && !held_.empty()) DecideRate({});
  PlacePendingAudio(true);
  // A signal still gone at the end: the sound's silence lasts as long as the picture.
  if (gone_ && audio_.pin && !changed_) {
    const uint64_t at = audioBytes_ / audioFormat_.blockAlign;
    const uint64_t end = AudioSamplesAt(video_.frames);
    if (end > at) WriteSilence(end - at);
  }
  if (why.empty() && !writeFailure_.empty()) why = writeFailure_;
  bool early = true;
  if (why.empty() && !changeWhy_.empty()) {
    why = changeWhy_;
    early = false;
  }
  Progress(true);
  // Nothing came: nothing to keep.
  if (!why.empty() && video_.frames == 0) {
    Finish(false, why);
    return Fail("%s", why.c_str());
  }
  // A device that reports its input reported none all along (asked once more now): the
  // file holds its no-signal picture, which is not what was asked unless --input none
  // was.
  if (why.empty()) {
    lastAsk_ = Clock::time_point{};
    PollInput();
  }
  if (why.empty() && !options_.inputNone &&
      ((reportSupported_ && !signalSeen_) || (wholeFrames_ > 0 && noSignalFrames_ == wholeFrames_))) {
    return Finish(true,
                  "no input signal: the device reported none for the whole capture (a source it cannot take?); "
                  "--input none captures the no-signal picture",
                  false);
  }
  // The signal went and came back, or went for good: the files hold the no-signal
  // picture and silence for that span, in step.
  if (why.empty() && !options_.inputNone && goneSpans_ > 0) {
    if (gone_) goneSeconds_ += FileSeconds(video_.frames) - goneFrom_;
    char text[200];
    if (goneSpans_ == 1) {
      std::snprintf(text, sizeof(text), "it was gone for %.2f s from %.2f s into the capture%s", goneSeconds_,
                    goneFirst_, gone_ ? ", to the end" : "");
    } else {
      std::snprintf(text, sizeof(text), "it was gone %u times, for %.2f s in all, first at %.2f s into the capture",
                    goneSpans_, goneSeconds_, goneFirst_);
    }
    return Finish(true,
                  std::string("the source's signal was lost during the capture: ") + text +
                      " (the files hold the device's no-signal picture and silence there)",
                  false);
  }
  // The stream paused with no word from the device (a board that sends no no-signal
  // picture): the files close over the pause.
  if (why.empty() && pauses_ > 0) {
    char text[200];
    std::snprintf(text, sizeof(text),
                  "the stream paused %s%.2f s at %.2f s into the capture, which the device does not account for "
                  "(the source's signal lost?): the files close over it",
                  pauses_ > 1 ? (std::to_string(pauses_) + " times, for ").c_str() : "for ", pausedSeconds_,
                  pausedFirst_);
    return Finish(true, text, false);
  }
  return Finish(complete || video_.frames > 0, why, early);
}

// `why` (not empty) tells why the capture failed: `early`, the stream ended before
// the capture was complete (the stream stopped, a write failed). What came is kept,
// and the exit code says it failed.
int Session::Finish(bool keep, const std::string& why, bool early) {
  for (Stream* stream : {&video_, &audio_}) {
    if (stream->pin) stream->pin->SetState(KSSTATE_STOP);
  }
  // The writer writes what it holds while the pins' buffers are still there.
  if (writer_) {
    writer_->Close();
    // A file cut short by a failed write holds what went in before it.
    if (y4m_.failed()) video_.frames = static_cast<uint32_t>(std::min<uint64_t>(video_.frames, y4m_.frames()));
    if (wav_.failed()) audioBytes_ = std::min<uint64_t>(audioBytes_, wav_.dataBytes());
  }
  audio_.pin.reset();
  video_.pin.reset();
  inputs_.clear();
  filter_.reset();
  if (!keep) return 1;
  if (video_.frames == 0) return Fail("stopped before the first frame");

  const double audioSeconds = AudioFileSeconds();
  std::vector<std::string> files;
  std::vector<std::string> failures;  // files that could not be written whole
  if (!options_.discard) {
    std::string error;
    if (y4m_.Finish(&error)) files.push_back(kVideoFile);
    if (!error.empty()) failures.push_back(error);
    std::vector<uint8_t> rgb(size_t{videoFormat_.width} * videoFormat_.height * 3);
    Yuy2ToRgb24(firstFrame_.data(), videoFormat_.stride, videoFormat_.width, videoFormat_.height, rgb.data());
    error.clear();
    if (WritePng(options_.outDir + "/" + kPictureFile, videoFormat_.width, videoFormat_.height, rgb.data(), &error)) {
      files.push_back(kPictureFile);
    } else {
      failures.push_back(error);
    }
    if (audio_.frames > 0 || wav_.dataBytes() > 0) {
      error.clear();
      if (wav_.Finish(&error)) files.push_back(kAudioFile);
      if (!error.empty()) failures.push_back(error);
    } else {
      wav_.Discard();
    }
  }
  // The driver's drops as the file holds them: slots that repeat the picture before.
  const int64_t drops = static_cast<int64_t>(droppedInFile_);
  // An NTSC rate to two places (59.94), any other as it is.
  char rate[32];
  std::snprintf(rate, sizeof(rate), rateDen_ == 1001 ? "%.2f" : "%g", static_cast<double>(rateNum_) / rateDen_);
  std::printf("kxcapture: %s: %llu frames %ux%u%s at %s fps, %lld dropped (driver), lost before the driver: %lld, "
              "audio %.2f s%s\n",
              Narrow(device_.friendlyName).c_str(), static_cast<unsigned long long>(video_.frames),
              videoFormat_.width, videoFormat_.height, interlaced_ ? " interlaced" : "",
              rate, static_cast<long long>(drops), static_cast<long long>(lost_), audioSeconds,
              audio_.frames ? (" at " + std::to_string(audioFormat_.rate) + " Hz").c_str() : " (none came)");
  if (AudioLostSeconds() > 0) {
    std::printf("kxcapture: %.3f s of audio (%llu samples) was lost in the driver: silence is in its place\n",
                AudioLostSeconds(), static_cast<unsigned long long>(AudioLostSamples()));
  }
  if (measured_ && video_.frames > 1) std::printf("kxcapture: %.1f fps measured\n", MeasuredFps());
  if (video_.frames > 0) {
    std::printf("kxcapture: first frame %.2f s after the client started\n",
                std::chrono::duration<double>(firstVideo_ - began_).count());
  }
  if (shortFrames_) std::printf("kxcapture: %u incomplete frames skipped\n", shortFrames_);
  if (droppedInFile_) {
    std::printf("kxcapture: %llu frames repeat the one before: their periods came without a whole picture\n",
                static_cast<unsigned long long>(droppedInFile_));
  }
  if (diskDropped_ && writer_) {
    const double needed = (static_cast<double>(Y4mFrameBytes(videoFormat_.width, videoFormat_.height)) * rateNum_ /
                               rateDen_ +
                           static_cast<double>(audioFormat_.rate) * audioFormat_.blockAlign) /
                          1e6;
    // One drop alone spans no time: then the capture's whole writing says it.
    double seconds = std::chrono::duration<double>(behind_.to - behind_.from).count();
    uint64_t bytes = behind_.toBytes - behind_.fromBytes;
    if (!(seconds > 0.1)) {
      seconds = writer_->secondsWriting();
      bytes = writer_->bytesWritten();
    }
    const double written = seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0;
    std::printf("kxcapture: %llu frames dropped: the disk could not keep up, %.0f MB/s needed, %.0f MB/s written\n",
                static_cast<unsigned long long>(diskDropped_), needed, written);
  }
  if (noInputAtStart_ && !signalSeen_) notes_.insert(notes_.begin(), "the device reports no input signal");
  for (const std::string& note : notes_) std::printf("kxcapture: %s\n", note.c_str());
  if (stop_ || video_.frames < askedFrames_) {
    std::printf("kxcapture: stopped early after %llu of %llu frames\n",
                static_cast<unsigned long long>(video_.frames), static_cast<unsigned long long>(askedFrames_));
  }
  if (options_.discard) {
    std::printf("kxcapture: nothing written (--null)\n");
  } else {
    for (const std::string& file : files) std::printf("kxcapture: wrote %s/%s\n", options_.outDir.c_str(), file.c_str());
  }
  std::fflush(stdout);
  // Every file that could not be written whole, then why the capture failed.
  for (const std::string& failure : failures) {
    if (failure != why) Fail("%s", failure.c_str());
  }
  if (!why.empty()) return early ? Fail("the capture ended early: %s", why.c_str()) : Fail("%s", why.c_str());
  return failures.empty() ? 0 : 1;
}

}  // namespace

int ListDevices(const Options& options) {
  std::shared_ptr<Connection> connection;
  uint32_t owner = Connection::kUnknownOwner;
  const NTSTATUS opened = OpenConnection(options, &connection, &owner);
  if (!NT_SUCCESS(opened)) return Fail("%s", Unreachable(options, opened, owner).c_str());
  std::vector<InterfaceEntry> devices;
  NTSTATUS status = CaptureDevices(*connection, &devices);
  if (!NT_SUCCESS(status)) return Fail("listing the capture devices failed with %s", Status(status).c_str());
  if (devices.empty()) return Fail("no capture device");
  for (size_t i = 0; i < devices.size(); ++i) {
    const InterfaceEntry& entry = devices[i];
    // Numbered, so that boards of one name can be told apart (--device N).
    std::printf("%zu: %s\n  %s\n", i + 1, Narrow(entry.friendlyName).c_str(), Narrow(entry.devicePath).c_str());
    std::unique_ptr<Filter> filter;
    status = Filter::Open(connection, entry.devicePath, &filter);
    if (NT_SUCCESS(status)) {
      PrintPins(*filter);
      PrintCrossbar(connection, entry.devicePath);
    } else {
      std::printf("  (cannot be opened: %s)\n", Status(status).c_str());
    }
  }
  return 0;
}

int ListTaken(const Options& options, const std::vector<VideoMode>& modes) {
  OpenedDevice device;
  if (const int code = OpenCaptureDevice(options, &device)) return code;
  const PinInfo& pin = device.pins[device.videoId];
  for (const VideoMode& mode : modes) {
    // Asked as a capture of a source in the mode asks, the format being all it wants.
    const NTSTATUS status = FindVideoFormat(*device.filter, pin, mode.width, mode.height,
                                            {FrameRateOf(mode.rate, mode.interlaced)},
                                            [](const Bytes&, const VideoFormat&) { return STATUS_SUCCESS; });
    const std::string name = ModeName(mode.width, mode.height, mode.interlaced, mode.rate);
    // A refusal says no; anything else (the host gone, a format that does not hold
    // together) is no answer.
    if (status != STATUS_SUCCESS && status != STATUS_NO_MATCH) {
      return Fail("asking the video pin of '%s' for %s failed with %s", Narrow(device.entry.friendlyName).c_str(),
                  name.c_str(), Status(status).c_str());
    }
    std::printf("%s %s\n", name.c_str(), status == STATUS_SUCCESS ? "taken" : "refused");
  }
  return 0;
}

int Capture(const Options& options, const std::atomic<bool>& stop) {
  Session session(options, stop);
  return session.Run();
}

}  // namespace kxcapture
