// The test pins (test_pin.h): real capture pins on a test driver's filter, with frames
// the test owns.

#include "tests/driver/test_pin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "driver/source/avs_capture/audio_pin.h"
#include "driver/source/avs_capture/data_ranges.h"
#include "driver/source/avs_capture/video_pin.h"
#include "platform/ks/kx_ks.h"

namespace drivertest {

// ---- formats ---------------------------------------------------------------------------

KS_DATAFORMAT_VIDEOINFOHEADER VideoFormat(LONG width, LONG height, LONGLONG interval, WORD bitCount,
                                          DWORD compression) {
  // Builds a YUY2 video format whose image size is worked out from the width, height and bit
  // count, so the sample size always matches the geometry asked for.
  KS_DATAFORMAT_VIDEOINFOHEADER format{};
  format.DataFormat.FormatSize = sizeof(format);
  format.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_VIDEO;
  format.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_YUY2;
  format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
  KS_VIDEOINFOHEADER& vih = format.VideoInfoHeader;
  vih.AvgTimePerFrame = interval;
  vih.bmiHeader.biSize = sizeof(KS_BITMAPINFOHEADER);
  vih.bmiHeader.biWidth = width;
  vih.bmiHeader.biHeight = height;
  vih.bmiHeader.biPlanes = 1;
  vih.bmiHeader.biBitCount = bitCount;
  vih.bmiHeader.biCompression = compression;
  // Each row is rounded up to a whole 32-bit word, and a negative width counts as zero; for
  // example, 16 bits by 720 pixels gives (11520 + 31) / 32 * 4 = 1440 bytes.
  const uint64_t stride = (static_cast<uint64_t>(bitCount) * static_cast<uint64_t>(width > 0 ? width : 0) + 31) / 32 * 4;
  // A negative height marks a top-down image, so only its magnitude counts toward the line count.
  const uint64_t lines = static_cast<uint64_t>(height < 0 ? -static_cast<int64_t>(height) : height);
  // With the figures above, 1440 * 480 gives 691200 bytes.
  vih.bmiHeader.biSizeImage = static_cast<DWORD>(stride * lines);
  format.DataFormat.SampleSize = vih.bmiHeader.biSizeImage;
  return format;
}

KSDATAFORMAT_WAVEFORMATEX AudioFormat(ULONG rate) {
  KSDATAFORMAT_WAVEFORMATEX format{};
  // FormatSize covers the KS header and a bare WAVEFORMATEX, with no extra bytes after it.
  format.DataFormat.FormatSize = offsetof(KSDATAFORMAT_WAVEFORMATEX, WaveFormatEx) + sizeof(WAVEFORMATEX);
  // One sample frame is two 16-bit channels, so it is 4 bytes; nBlockAlign and the byte rate below
  // depend on this same figure.
  format.DataFormat.SampleSize = 4;
  format.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  format.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  format.WaveFormatEx.wFormatTag = WAVE_FORMAT_PCM;
  format.WaveFormatEx.nChannels = 2;
  format.WaveFormatEx.nSamplesPerSec = rate;
  // At 48000 Hz this gives 192000 bytes per second.
  format.WaveFormatEx.nAvgBytesPerSec = rate * 4;
  format.WaveFormatEx.nBlockAlign = 4;
  format.WaveFormatEx.wBitsPerSample = 16;
  return format;
}

// Takes the header of the given VBI range unchanged, then replaces its size fields so that they
// describe a format rather than a range, with one sample per VBI buffer.
KS_DATAFORMAT_VBIINFOHEADER VbiFormat(const KS_DATARANGE_VIDEO_VBI& range) {
  KS_DATAFORMAT_VBIINFOHEADER format{};
  format.DataFormat = range.DataRange;
  format.DataFormat.FormatSize = sizeof(format);
  format.DataFormat.SampleSize = range.VBIInfoHeader.BufferSize;
  format.VBIInfoHeader = range.VBIInfoHeader;
  return format;
}

// Lays out a create-pin request as a KSPIN_CONNECT followed directly by the format bytes; when
// formatBytes is zero, the request is just the connect structure.
std::vector<uint8_t> Connect(ULONG pinId, const void* format, size_t formatBytes) {
  KSPIN_CONNECT connect{};
  connect.PinId = pinId;
  connect.Priority = {KSPRIORITY_NORMAL, 1};
  std::vector<uint8_t> request(sizeof(connect) + formatBytes);
  memcpy(request.data(), &connect, sizeof(connect));
  if (formatBytes) memcpy(request.data() + sizeof(connect), format, formatBytes);
  return request;
}

// Every descriptor built here is an output pin that reports PINNAME_VIDEO_CAPTURE as both its
// category and its name, whatever data ranges it carries.
KSPIN_DESCRIPTOR_EX OutputPinDescriptor(const KSPIN_DISPATCH* dispatch, const KSAUTOMATION_TABLE* automation,
                                        ULONG rangeCount, const PKSDATARANGE* ranges,
                                        PFNKSINTERSECTHANDLEREX intersect, ULONG flags, ULONG instances,
                                        const KSALLOCATOR_FRAMING_EX* framing) {
  KSPIN_DESCRIPTOR_EX pin{};
  pin.Dispatch = dispatch;
  pin.AutomationTable = automation;
  pin.PinDescriptor.DataRangesCount = rangeCount;
  pin.PinDescriptor.DataRanges = ranges;
  pin.PinDescriptor.DataFlow = KSPIN_DATAFLOW_OUT;
  pin.PinDescriptor.Communication = KSPIN_COMMUNICATION_BOTH;
  pin.PinDescriptor.Category = &PINNAME_VIDEO_CAPTURE;
  pin.PinDescriptor.Name = &PINNAME_VIDEO_CAPTURE;
  pin.Flags = flags;
  pin.InstancesPossible = instances;
  pin.AllocatorFraming = framing;
  pin.IntersectHandler = intersect;
  return pin;
}

// ---- the harness's test driver ---------------------------------------------------------------

namespace {

// The filter registers its interface under this category, and PinHarness finds the filter by
// enumerating it.
KX_GUID(kHarnessCategory, 0x7E57C0DE, 0x51A7, 0x4F00, 0x9A, 0x11, 0x0B, 0xAD, 0xF0, 0x0D, 0x00, 0x01);

// The capture pins' own Create, Close and format checks; no Process and no state walk.
const KSPIN_DISPATCH kVideoDispatch = {VideoPinCreate, PinClose, nullptr, nullptr, VideoPinSetDataFormat,
                                       nullptr,        nullptr,  nullptr, nullptr, nullptr};
// Both of these share PinClose with the video dispatch; only the create and format handlers are
// specific to each pin type.
const KSPIN_DISPATCH kAudioDispatch = {AudioPinCreate, PinClose, nullptr, nullptr, AudioPinSetDataFormat,
                                       nullptr,        nullptr,  nullptr, nullptr, nullptr};
const KSPIN_DISPATCH kVbiDispatch = {VbiPinCreate, PinClose, nullptr, nullptr, VbiPinSetDataFormat,
                                     nullptr,      nullptr,  nullptr, nullptr, nullptr};

KSDATARANGE RangeHeader(ULONG size, const GUID& major, const GUID& sub, const GUID& specifier) {
  KSDATARANGE range{};
  range.FormatSize = size;
  range.MajorFormat = major;
  range.SubFormat = sub;
  range.Specifier = specifier;
  return range;
}

// Accepts any 16-bit YUY2 size from 1x1 up to 8192x8192 in steps of one pixel, so tests can ask
// for arbitrary geometries.
KS_DATARANGE_VIDEO HarnessVideoRange() {
  KS_DATARANGE_VIDEO range{};
  range.DataRange = RangeHeader(sizeof(range), KSDATAFORMAT_TYPE_VIDEO, KSDATAFORMAT_SUBTYPE_YUY2,
                                KSDATAFORMAT_SPECIFIER_VIDEOINFO);
  range.ConfigCaps.MinOutputSize = {1, 1};
  range.ConfigCaps.MaxOutputSize = {8192, 8192};
  range.ConfigCaps.OutputGranularityX = 1;
  range.ConfigCaps.OutputGranularityY = 1;
  range.VideoInfoHeader.bmiHeader.biBitCount = 16;
  range.VideoInfoHeader.bmiHeader.biCompression = kFourccYuy2;
  return range;
}
const KS_DATARANGE_VIDEO kVideoRange = HarnessVideoRange();

// Accepts stereo 16-bit PCM from 32000 to 48000 Hz, which covers the three rates that
// AudioRateOfFrame tries.
KSDATARANGE_AUDIO HarnessAudioRange() {
  KSDATARANGE_AUDIO range{};
  range.DataRange = RangeHeader(sizeof(range), KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
                                KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
  range.MaximumChannels = 2;
  range.MinimumBitsPerSample = range.MaximumBitsPerSample = 16;
  range.MinimumSampleFrequency = 32000;
  range.MaximumSampleFrequency = 48000;
  return range;
}
const KSDATARANGE_AUDIO kAudioRange = HarnessAudioRange();

// PKSDATARANGE is a non-const pointer, so the const static ranges have their const cast away to
// fill the descriptor tables.
const PKSDATARANGE kVideoRanges[] = {const_cast<PKSDATARANGE>(&kVideoRange.DataRange)};
const PKSDATARANGE kAudioRanges[] = {const_cast<PKSDATARANGE>(&kAudioRange.DataRange)};
const PKSDATARANGE kVbiRanges[] = {const_cast<PKSDATARANGE>(&VbiRange525.DataRange)};

// Asks for two frames of 8192 bytes in nonpaged system memory, as a preference only.
DECLARE_SIMPLE_FRAMING_EX(kHarnessFraming, KSMEMORY_TYPE_KERNEL_NONPAGED,
                          KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY | KSALLOCATOR_REQUIREMENTF_PREFERENCES_ONLY, 2,
                          FILE_BYTE_ALIGNMENT, 8192, 8192);

// Each pin has a single range, no intersect handler and at most 16 instances, and it does not
// start processing by itself.
KSPIN_DESCRIPTOR_EX HarnessPin(const KSPIN_DISPATCH* dispatch, const PKSDATARANGE* ranges) {
  return OutputPinDescriptor(dispatch, nullptr, 1, ranges, nullptr, KSPIN_FLAG_DO_NOT_INITIATE_PROCESSING, 16,
                             &kHarnessFraming);
}
// A pin id is its position in this array, and TestPin passes its kPinKind values as pin ids, so
// this order has to agree with those constants.
const KSPIN_DESCRIPTOR_EX kHarnessPins[] = {
    HarnessPin(&kVideoDispatch, kVideoRanges),
    HarnessPin(&kAudioDispatch, kAudioRanges),
    HarnessPin(&kVbiDispatch, kVbiRanges),
};
const GUID kHarnessCategories[] = {kHarnessCategory};

const KSFILTER_DESCRIPTOR kHarnessFilter = {
    nullptr, nullptr, KSFILTER_DESCRIPTOR_VERSION, 0, nullptr, DEFINE_KSFILTER_PIN_DESCRIPTORS(kHarnessPins),
    DEFINE_KSFILTER_CATEGORIES(kHarnessCategories), DEFINE_KSFILTER_NODE_DESCRIPTORS_NULL,
    DEFINE_KSFILTER_DEFAULT_CONNECTIONS, nullptr,
};
const KSFILTER_DESCRIPTOR* const kHarnessFilters[] = {&kHarnessFilter};

// The capture driver's own device context, made and deleted by its own dispatch.
const KSDEVICE_DISPATCH kHarnessDispatch = {DeviceAdd, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                            nullptr,   DeviceRemove, nullptr, nullptr, nullptr, nullptr, nullptr};
// The device has exactly one filter factory, the harness filter.
const KSDEVICE_DESCRIPTOR kHarnessDevice = {&kHarnessDispatch, 1, kHarnessFilters, KSDEVICE_DESCRIPTOR_VERSION, 0};

// The host calls this through UseDriver, and the capture driver's DeviceAdd then builds the device
// context.
NTSTATUS HarnessDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  return KsInitializeDriver(driver, registryPath, &kHarnessDevice);
}

const kshost::Requester kRequester{"kshost", true};

}  // namespace

// The steps run in a fixed order: register the driver, add and start the device, read the device
// context, then open the single filter interface. EXPECT failures do not abort, so on failure
// filter_ or device_ can be left unset.
PinHarness::PinHarness() : host_(std::make_unique<kshost::Host>()) {
  host_->SetServiceName(u"kxtestpins");
  EXPECT_EQ(host_->UseDriver(HarnessDriverEntry), STATUS_SUCCESS);
  kshost::DeviceConfig config;
  config.identity.productId = 0x7E57;
  config.identity.instanceId = u"testpins";
  EXPECT_EQ(host_->AddDevice(config, &id_), STATUS_SUCCESS);
  EXPECT_EQ(host_->StartDevice(id_), STATUS_SUCCESS);
  PKSDEVICE ksDevice = host_->KsDevice(id_);
  device_ = ksDevice ? static_cast<CCaptureDevice*>(ksDevice->Context) : nullptr;
  const auto interfaces = host_->EnumerateInterfaces(kHarnessCategory);
  EXPECT_EQ(interfaces.size(), 1u);
  // The filter is opened only if the interface was found.
  if (!interfaces.empty()) {
    EXPECT_EQ(host_->OpenFilter(interfaces[0].devicePath, kRequester, &filter_), STATUS_SUCCESS);
  }
}

// Tears down in the reverse order: the filter handle first, then the device, and finally the host.
PinHarness::~PinHarness() {
  if (filter_) host_->Close(filter_, kRequester);
  if (id_) host_->RemoveDevice(id_);
  host_.reset();
}

// The pin id argument is not used, because the id inside the connect request decides which pin
// factory is used. Pins have no clock and are moved to PAUSE straight away.
kshost::Handle PinHarness::CreatePin(ULONG, const std::vector<uint8_t>& connect) {
  kshost::Handle pin = 0;
  kshost::PinOptions options;
  options.clock = kshost::PinOptions::Clock::None;
  EXPECT_EQ(host_->CreatePin(filter_, connect.data(), static_cast<uint32_t>(connect.size()), kRequester, &pin, options),
            STATUS_SUCCESS);
  if (pin) {
    EXPECT_EQ(host_->SetPinState(pin, KSSTATE_PAUSE, kRequester), STATUS_SUCCESS);
  }
  return pin;
}

void PinHarness::Walk(kshost::Handle pin, KSSTATE state) {
  EXPECT_EQ(host_->SetPinState(pin, state, kRequester), STATUS_SUCCESS);
}

PKSPIN PinHarness::KsPin(kshost::Handle pin) const { return static_cast<PKSPIN>(host_->ObjectOf(pin)); }

void PinHarness::ClosePin(kshost::Handle pin) {
  if (pin) host_->Close(pin, kRequester);
}

// The weak pointer lets every live TestPin share one harness, and a new harness is built once the
// last holder has released the old one.
std::shared_ptr<PinHarness> PinHarness::Shared() {
  static std::weak_ptr<PinHarness> shared;
  std::shared_ptr<PinHarness> harness = shared.lock();
  if (!harness) {
    harness = std::make_shared<PinHarness>();
    shared = harness;
  }
  return harness;
}

// ---- TestPin -------------------------------------------------------------------------------------

ULONG AudioRateOfFrame(ULONG frameExtent) {
  // Maps a frame size back to the first rate whose frame has that many bytes; any other size falls
  // back to 48000.
  for (ULONG rate : {32000u, 44100u, 48000u})
    if (AudioFrameBytes(rate) == frameExtent) return rate;
  return 48000;
}

// Connects a pin of the requested kind, allocates frameCount zeroed buffers and queues them. A
// buffer's index equals its position in buffers_, which lets OnCompletions find it again from the
// frame cookie.
TestPin::TestPin(ULONG frameCount, ULONG frameExtent, ULONG pinKind) : kind(pinKind), harness_(PinHarness::Shared()) {
  std::vector<uint8_t> connect;
  switch (kind) {
    case kPinKindAudio:
      connect = Connect(kPinKindAudio, AudioFormat(AudioRateOfFrame(frameExtent)));
      break;
    case kPinKindVbi:
      connect = Connect(kPinKindVbi, VbiFormat(VbiRange525));
      break;
    default:
      // Any unknown kind is connected as a 720x480 video pin.
      connect = Connect(kPinKindVideo, VideoFormat(720, 480));
      break;
  }
  handle_ = harness_->CreatePin(kind, connect);
  ksPin_ = harness_->KsPin(handle_);
  object_ = CapturePinOf(ksPin_);
  EXPECT_NE(object_, nullptr);
  // Without a capture pin object, no buffers are made and no notify is installed.
  if (!object_) return;
  object_->SetAcceptingData(TRUE);
  for (ULONG i = 0; i < frameCount; ++i) {
    auto buffer = std::make_unique<Buffer>();
    buffer->bytes.assign(frameExtent, 0);
    buffer->index = i;
    free_.push_back(buffer.get());
    buffers_.push_back(std::move(buffer));
  }
  // The notify is installed before queuing, so completions can arrive while QueueFree runs. The
  // recursive lock lets OnCompletions run on this same thread without deadlocking.
  kx::ks::SetFrameNotify(ksPin_, [this] { OnCompletions(); });
  std::lock_guard<std::recursive_mutex> guard(lock_);
  QueueFree();
}

TestPin::~TestPin() {
  // Clearing the notify first keeps completions during Close from calling into a TestPin that is
  // being destroyed.
  if (ksPin_) kx::ks::SetFrameNotify(ksPin_, nullptr);
  harness_->ClosePin(handle_);
}

// For video pins, the pin's geometry is overwritten with this test's layout, and the width comes
// from two bytes per YUY2 pixel; for example, 1440 bytes per line gives a width of 720.
CCapturePin* TestPin::AsCapturePin() {
  if (object_ && kind == kPinKindVideo) {
    EXPECT_EQ(bytesPerLine % 2, 0u) << "video lines carry two bytes per pixel";
    auto* video = static_cast<CVideoCapturePin*>(object_);
    video->m_Geometry.Stride = static_cast<LONG>(stride);
    video->m_Geometry.Width = static_cast<LONG>(bytesPerLine / 2);
    video->m_Geometry.Height = static_cast<LONG>(lines);
    video->m_Geometry.Compression = kFourccYuy2;
  }
  return object_;
}

void TestPin::SetAccepting(bool accepting) {
  if (object_) object_->SetAcceptingData(accepting ? TRUE : FALSE);
}

// A negative framesLeft_ means no limit, since it is decremented only while positive, and zero
// stops all queuing. Each buffer is refilled with fill just before it is queued.
void TestPin::QueueFree() {
  while (!free_.empty() && framesLeft_ != 0) {
    Buffer* buffer = free_.front();
    memset(buffer->bytes.data(), fill, buffer->bytes.size());
    // If QueueFrame fails, the buffer stays at the front of free_ and is tried again on the next
    // call.
    if (!NT_SUCCESS(kx::ks::QueueFrame(ksPin_, buffer->bytes.data(), static_cast<ULONG>(buffer->bytes.size()),
                                       buffer->index))) {
      break;
    }
    free_.pop_front();
    if (framesLeft_ > 0) --framesLeft_;
  }
}

// Every completed frame goes back to free_. It is recorded in completed only when it succeeded and
// no cancel is in progress. A cookie outside buffers_ makes at() throw.
void TestPin::OnCompletions() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (kx::ks::CompletedFrame& frame : kx::ks::TakeCompletedFrames(ksPin_)) {
    Buffer* buffer = buffers_.at(frame.cookie).get();
    if (!cancelling_ && frame.status == STATUS_SUCCESS) {
      const auto* header = reinterpret_cast<const KSSTREAM_HEADER*>(frame.header.data());
      Completed done;
      done.dataUsed = header->DataUsed;
      done.fieldFlag =
          (header->OptionsFlags & KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY) ? kFrameDropped : kFrameComplete;
      done.frameIndex = buffer->index;
      // Unless keepWhole is set, the copy is DataUsed clamped to the buffer size; for example,
      // 700000 bytes used in a 691200-byte buffer keeps 691200.
      const size_t keep = keepWhole ? buffer->bytes.size() : std::min<size_t>(done.dataUsed, buffer->bytes.size());
      done.data.assign(buffer->bytes.begin(), buffer->bytes.begin() + static_cast<std::ptrdiff_t>(keep));
      done.header = std::move(frame.header);
      completed.push_back(std::move(done));
    }
    free_.push_back(buffer);
  }
  QueueFree();
}

// The lock is released before SetFramesLeft because its state walk makes frames complete, which in
// turn takes the lock in OnCompletions.
void TestPin::SetFill(UCHAR value) {
  long left;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    fill = value;
    left = framesLeft_;
  }
  // Restarting with the same count reclaims the queued frames and queues them again, so each of
  // them picks up the new fill.
  SetFramesLeft(left);
}

void TestPin::SetFramesLeft(long frames) {
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Setting the count to zero first stops the frames cancelled by STOP from being queued again
    // by OnCompletions before PAUSE.
    framesLeft_ = 0;
  }
  // A STOP takes back every queued frame no clone holds (they return cancelled).
  harness_->Walk(handle_, KSSTATE_STOP);
  harness_->Walk(handle_, KSSTATE_PAUSE);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  framesLeft_ = frames;
  QueueFree();
}

// Counts the clone stream pointers that the pin holds, without taking the lock.
size_t TestPin::Outstanding() const {
  size_t count = 0;
  for (PKSSTREAM_POINTER clone = ksPin_ ? KsPinGetFirstCloneStreamPointer(ksPin_) : nullptr; clone;
       clone = KsStreamPointerGetNextClone(clone)) {
    ++count;
  }
  return count;
}

void TestPin::CancelFrames() {
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // While this flag is set, frames returned by the pin's own CancelFrames are recycled but not
    // recorded, even when their status is success.
    cancelling_ = true;
  }
  if (object_) object_->CancelFrames();
  std::lock_guard<std::recursive_mutex> guard(lock_);
  cancelling_ = false;
}

// When the pin has no capture object, these report zero or false.
int64_t TestPin::PictureNumber() const { return object_ ? object_->PictureNumber() : 0; }
int64_t TestPin::DropCount() const { return object_ ? object_->DropCount() : 0; }
bool TestPin::Discontinuity() const { return object_ && object_->m_DiscontinuityPending; }

// Installs the given queue as the pin's audio queue. The queue it had before is destroyed through
// kx::Call only when it exists and differs from the new one; passing null just clears the pointer.
void SetTestAudioQueue(CCapturePin* pin, CAudioQueue* queue) {
  if (!pin) return;
  CAudioQueue* own = pin->m_pAudioQueue;
  if (queue && own && own != queue) kx::Call([own] { own->Destroy(); });
  pin->m_pAudioQueue = queue;
}

}  // namespace drivertest
