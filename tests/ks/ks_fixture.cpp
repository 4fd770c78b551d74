/*
 * Builds the raw request bytes that a kernel-streaming client sends, reads the test driver's event
 * log and pool counts, and wraps one `kshost::Host` per test in a gtest fixture. `SetUp` resets
 * the driver's log and config, then creates a fresh host. `StartDevice` must run before
 * `CapturePath` or `OpenFilter` can find an interface. Pins are made from a filter handle:
 * `VideoFormat` negotiates a format by intersection, and `CreateVideoPin` connects with the
 * result. `ShutDownClean` destroys the host and only then counts live pool under the tags of
 * interest, so it has to be a test's last call.
 */
#include "tests/ks/ks_fixture.h"

#include "platform/kernel/kx.h"

namespace kstest {

// The interface presets below and the tests that look up interface registry keys both use this
// string, so the two always name the same keys.
std::u16string TestReference() { return u"{5D4C3B2A-1F0E-4D3C-9B8A-796857463524}"; }

kshost::DeviceConfig TestDeviceConfig(const std::u16string& friendlyName) {
  kshost::DeviceConfig config;
  // Tests match the lowercase hex of this product id inside the interface's device path.
  config.identity.productId = 0xB5E2;
  // One `FriendlyName` preset is added per category, so the interface in each of the two
  // categories carries the name.
  for (const GUID& category : {KSCATEGORY_CAPTURE, KSCATEGORY_VIDEO}) {
    config.presets.push_back(
        kshost::RegistryPreset::InterfaceString(category, TestReference(), u"FriendlyName", friendlyName, false));
  }
  return config;
}

// The `KSPIN_CONNECT` header is followed directly by exactly `formatBytes` of `format`, with no
// padding. With a 10-byte format, for example, the request is `sizeof(KSPIN_CONNECT) + 10` bytes.
// The format's own `FormatSize` is left as the caller set it, so tests can make the two disagree.
std::vector<uint8_t> Connect(ULONG pinId, const void* format, size_t formatBytes) {
  KSPIN_CONNECT connect{};
  connect.PinId = pinId;
  connect.Priority = {KSPRIORITY_NORMAL, 1};
  std::vector<uint8_t> request = Bytes(connect);
  const auto* bytes = static_cast<const uint8_t*>(format);
  request.insert(request.end(), bytes, bytes + formatBytes);
  return request;
}

KS_DATARANGE_VIDEO VideoRange(LONG width, LONG height) {
  KS_DATARANGE_VIDEO range{};
  // `FormatSize` covers the whole structure, header and video info alike, so a size check on the
  // range sees it as complete.
  range.DataRange.FormatSize = sizeof(range);
  range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_VIDEO;
  range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_YUY2;
  range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
  range.VideoInfoHeader.AvgTimePerFrame = kTestFrameInterval;
  range.VideoInfoHeader.bmiHeader.biSize = sizeof(KS_BITMAPINFOHEADER);
  range.VideoInfoHeader.bmiHeader.biWidth = width;
  range.VideoInfoHeader.bmiHeader.biHeight = height;
  // YUY2 packs two bytes per pixel, which is why the bit count is 16.
  range.VideoInfoHeader.bmiHeader.biBitCount = 16;
  range.VideoInfoHeader.bmiHeader.biCompression = FOURCC_YUY2;
  return range;
}

std::vector<uint8_t> IntersectionRequest(ULONG pinId, const std::vector<std::vector<uint8_t>>& ranges) {
  KSP_PIN pin{};
  pin.Property.Set = KSPROPSETID_Pin;
  pin.Property.Id = KSPROPERTY_PIN_DATAINTERSECTION;
  pin.Property.Flags = KSPROPERTY_TYPE_GET;
  pin.PinId = pinId;
  // The `KSMULTIPLE_ITEM` space is reserved first and filled in after the loop, because its `Size`
  // depends on the ranges and their padding.
  std::vector<uint8_t> list(sizeof(KSMULTIPLE_ITEM));
  for (const auto& range : ranges) {
    list.insert(list.end(), range.begin(), range.end());
    // Rounds the running size up to a multiple of 8 so the next range starts aligned. The 8-byte
    // header plus a 13-byte range gives 21, and `(21 + 7) & ~7` = 24.
    list.resize((list.size() + 7) & ~size_t(7));
  }
  // `Size` counts the header together with every padded range, and `Count` counts the ranges. With
  // no ranges the result is `{8, 0}`.
  KSMULTIPLE_ITEM header = {(ULONG)list.size(), (ULONG)ranges.size()};
  memcpy(list.data(), &header, sizeof(header));
  std::vector<uint8_t> request = Bytes(pin);
  request.insert(request.end(), list.begin(), list.end());
  return request;
}

std::vector<TestEventRecord> Events(ULONG event) {
  TestDriverLog* log = TestDriverGetLog();
  std::vector<TestEventRecord> result;
  // The loop stops at the smaller of the log's count and the array's capacity, so a count larger
  // than the array reads only the entries actually stored.
  for (LONG i = 0; i < log->count && i < (LONG)RTL_NUMBER_OF(log->events); ++i) {
    if (log->events[i].event == event) result.push_back(log->events[i]);
  }
  return result;
}

std::vector<ULONG> EventKinds() {
  TestDriverLog* log = TestDriverGetLog();
  std::vector<ULONG> result;
  for (LONG i = 0; i < log->count && i < (LONG)RTL_NUMBER_OF(log->events); ++i) result.push_back(log->events[i].event);
  return result;
}

// Sums the live allocations under each listed tag. An allocation made under a tag missing from
// this list is not counted, so a leak there goes unseen.
int64_t LivePoolOfInterest() {
  int64_t live = 0;
  for (ULONG tag : {KX_TAG('K', 's', 'D', 'v'), KX_TAG('K', 's', 'F', 'f'), KX_TAG('K', 's', 'F', 'i'),
                    KX_TAG('K', 's', 'P', 'i'), KX_TAG('K', 's', 'S', 'p'), KX_TAG('K', 's', 'F', 'r'),
                    KX_TAG('K', 's', 'R', 'q'), KX_TAG('K', 's', 'F', 'm'), kTestTagFilter, kTestTagPin, kTestTagEdit,
                    kTestTagDevice}) {
    live += kx::pool::Stats(tag).live;
  }
  return live;
}

void KsTest::SetUp() {
  // The clock mode is chosen before the host exists. A subclass whose `VirtualTime` returns false
  // keeps real time.
  if (VirtualTime()) kx::clock::UseVirtualTime();
  // Clears the previous test's log and config. Tests that change `TestDriverGetConfig()` fields
  // therefore do it after `SetUp`.
  TestDriverReset();
  host_ = std::make_unique<kshost::Host>();
}

// Releases the host even when a test ended without `ShutDownClean`. A host already reset there
// makes this a no-op.
void KsTest::TearDown() { host_.reset(); }

// A failing `ASSERT` here returns only from this helper, not from the calling test, so later calls
// in the test still run against a device that may not be started.
void KsTest::StartDevice(const kshost::DeviceConfig& config) {
  ASSERT_EQ(host_->UseDriver(TestDriverEntry), STATUS_SUCCESS);
  ASSERT_EQ(host_->AddDevice(config, &device_), STATUS_SUCCESS);
  ASSERT_EQ(host_->StartDevice(device_), STATUS_SUCCESS);
}

std::u16string KsTest::CapturePath() {
  auto interfaces = host_->EnumerateInterfaces(KSCATEGORY_CAPTURE);
  // With no capture interface the path is empty, and opening it fails in `OpenFilter`.
  return interfaces.empty() ? std::u16string() : interfaces.front().devicePath;
}

Handle KsTest::OpenFilter(const std::string& image) {
  Handle filter = 0;
  // On failure the status mismatch is recorded and handle 0 is returned.
  EXPECT_EQ(host_->OpenFilter(CapturePath(), {image, true}, &filter), STATUS_SUCCESS);
  return filter;
}

NTSTATUS KsTest::Request(Handle object, const GUID& set, ULONG id, ULONG flags, const std::vector<uint8_t>& instance,
                         void* data, ULONG dataBytes, uint32_t* returned) {
  // The host places the instance bytes after the property header. `returned` may be null when the
  // caller does not need the byte count.
  return host_->Property(object, set, id, flags, instance.data(), (uint32_t)instance.size(), data, dataBytes, returned,
                         requester_);
}

std::vector<uint8_t> KsTest::VideoFormat(Handle filter) {
  KS_DATARANGE_VIDEO range = VideoRange();
  // A single test range is offered for the video pin, so the driver chooses the format from that
  // range.
  std::vector<uint8_t> request = IntersectionRequest(TESTPIN_VIDEO, {Bytes(range)});
  std::vector<uint8_t> format(sizeof(KS_DATAFORMAT_VIDEOINFOHEADER));
  uint32_t returned = 0;
  EXPECT_EQ(host_->Property(filter, request.data(), (uint32_t)request.size(), format.data(), (uint32_t)format.size(),
                            &returned, requester_),
            STATUS_SUCCESS);
  // The buffer is sized for a full video-info format, then shrunk to the bytes the driver actually
  // returned. A failed request leaves `returned` at 0 and yields an empty vector.
  format.resize(returned);
  return format;
}

Handle KsTest::CreatePin(Handle filter, ULONG pinId, const void* format, size_t formatBytes) {
  std::vector<uint8_t> connect = Connect(pinId, format, formatBytes);
  Handle pin = 0;
  EXPECT_EQ(host_->CreatePin(filter, connect.data(), (uint32_t)connect.size(), requester_, &pin), STATUS_SUCCESS);
  return pin;
}

Handle KsTest::CreateVideoPin(Handle filter) {
  std::vector<uint8_t> format = VideoFormat(filter);
  return CreatePin(filter, TESTPIN_VIDEO, format.data(), format.size());
}

Handle KsTest::CreateInputPin(Handle filter) {
  KS_DATARANGE_ANALOGVIDEO format{};
  format.DataRange.FormatSize = sizeof(format);
  format.DataRange.MajorFormat = KSDATAFORMAT_TYPE_ANALOGVIDEO;
  format.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_NONE;
  format.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_ANALOGVIDEO;
  return CreatePin(filter, TESTPIN_INPUT, &format, sizeof(format));
}

Handle KsTest::CreateQueuePin(Handle filter) {
  KSDATAFORMAT_WAVEFORMATEX format{};
  // This `FormatSize` and the byte count passed to `CreatePin` below are both 82, so the size
  // check on the connect request sees them agree.
  format.DataFormat.FormatSize = 82;
  format.DataFormat.SampleSize = 4;
  format.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  format.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  // Stereo 16-bit PCM at 48000 Hz: the block align is 2 × 16 / 8 = 4, which matches `SampleSize`,
  // and the byte rate is 48000 × 4 = 192000.
  format.WaveFormatEx = {WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
  return CreatePin(filter, TESTPIN_QUEUE, &format, 82);
}

NTSTATUS KsTest::SetState(Handle pin, KSSTATE state, KSSTATE* reached) {
  return host_->SetPinState(pin, state, requester_, reached);
}

void KsTest::ShutDownClean() {
  // Destroying the host removes the device and unloads the driver. That has to happen before
  // counting, or the device's allocations would still be live. The live report is streamed only
  // into the failure message.
  host_.reset();
  EXPECT_EQ(LivePoolOfInterest(), 0) << kx::pool::LiveReport();
}

}  // namespace kstest
