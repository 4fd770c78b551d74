// End to end through the kshost executable, in real time: a client of this build
// (platform/user only, no kernel layer) against a kshost and test driver of this
// build, and of the 32-bit build when it is there. Waits have generous bounds and
// assert what happens, never how fast.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/wire/protocol.h"
#include "platform/user/board_control.h"
#include "platform/user/capture.h"
#include "platform/user/dshow.h"
#include "sim/stream_generator.h"
#include "tests/host/capture_run.h"
#include "tests/ks/testdriver/testdriver.h"

namespace kx::test {
namespace {

using user::Connection;
using user::Filter;
using user::Frame;
using user::Pin;

// Milliseconds the host may take to print its socket line, and to exit once asked to stop.
constexpr int kStartMs = 60'000;
constexpr int kStopMs = 60'000;
constexpr uint32_t kFrameWaitMs = 30'000;
// The name and reference written into boards.conf for both the capture and the video interface.
// `kTestName16` is the same name, used for `Filter::OpenByName`.
constexpr char kTestName[] = "Kestrano Test Capture";
constexpr char16_t kTestName16[] = u"Kestrano Test Capture";
constexpr char kTestReference[] = "{5D4C3B2A-1F0E-4D3C-9B8A-796857463524}";
// The image name built from the test driver's `TESTDRV_OPTIONAL_INPUT_HOST`. Tests that bring a
// pin to RUN connect under it. Under "capture.exe" the input pin stays a necessary instance and
// RUN fails, as `ThePinsNecessaryInstancesFollowTheRequestersImageName` shows.
constexpr char kOptionalHost[] = TESTDRV_OPTIONAL_INPUT_HOST ".exe";

// Runs once per `HostBuild` value given at the bottom of the file. It uses the base's `dir_`,
// `socket_`, `build_` and `host_`.
class KshostEndToEnd : public HostBuildTest {
 protected:
  KshostEndToEnd() : HostBuildTest("kshost-e2e", Driver::Test, kStopMs) {}

  // The base may skip the test when the build is absent. boards.conf is written only when it went
  // on. One board is declared, and its capture and video interfaces both get the test name.
  void SetUp() override {
    HostBuildTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::ofstream config(dir_ + "/boards.conf");
    config << "# the test minidriver's filter, named as an installation would\n"
           << "board model=b5e2 instance=e2e0001\n"
           << "name capture " << kTestReference << " " << kTestName << "\n"
           << "name video " << kTestReference << " " << kTestName << "\n";
  }

  // Releases both the fixture's reference to the connection and the process-wide default set by
  // `Connect`, before the base's teardown runs.
  void TearDown() override {
    connection_.reset();
    user::SetDefaultConnection(nullptr);
    HostBuildTest::TearDown();
  }

  // On failure the assertion prints everything the host wrote.
  void LaunchHost(const std::vector<std::string>& extra = {}) {
    ASSERT_TRUE(TryLaunchHost(extra)) << host_.output();
  }

  // Whether the host came up and serves; when it did not, it has exited and
  // `exitStatus` is its status.
  bool TryLaunchHost(const std::vector<std::string>& extra = {}, int* exitStatus = nullptr) {
    // Extra options go after the defaults. The tests that repeat `--config` or `--registry` expect
    // the host to report on the repeated path.
    std::vector<std::string> args = {"--driver", build_.testDriver, "--config", dir_ + "/boards.conf",
                                     "--socket", socket_,          "--registry", dir_ + "/registry.txt"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string error;
    if (!host_.Launch(build_.kshost, args, &error, true)) {
      ADD_FAILURE() << error;
      return false;
    }
    // The host's "socket <path>" line is the readiness signal. Without it, `Stop` with 0 as the
    // signal collects the exit status for the caller.
    if (host_.WaitForLine("socket " + socket_, kStartMs)) return true;
    int status = host_.Stop(0, kStopMs);
    if (exitStatus) *exitStatus = status;
    return false;
  }

  // The image name travels with every request this connection makes. Setting the default
  // connection lets the COM objects, which take no connection, reach this host.
  void Connect(const std::string& image = "capture.exe") {
    ASSERT_EQ(Connection::Open(socket_, &connection_), STATUS_SUCCESS);
    connection_->SetImageName(image);
    user::SetDefaultConnection(connection_);
  }

  void OpenTestFilter(std::unique_ptr<Filter>* filter) {
    ASSERT_EQ(Filter::OpenByName(connection_, KSCATEGORY_CAPTURE, kTestName16, filter), STATUS_SUCCESS);
  }

  std::shared_ptr<Connection> connection_;
};

// The video input device named `name`, bound as a filter, the way the tool's
// binders walk the category.
CComPtr<IBaseFilter> BindByName(const wchar_t* name) {
  // Enumeration failure, including S_FALSE for an empty category, returns a null filter. Each
  // moniker whose bag or name read fails is passed over. The loop does not stop at a match, so the
  // last matching moniker is the one bound. `VariantClear` frees each name read.
  CComPtr<IBaseFilter> found;
  CComPtr<ICreateDevEnum> devices;
  if (CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                       reinterpret_cast<void**>(&devices)) != S_OK) {
    return found;
  }
  CComPtr<IEnumMoniker> monikers;
  if (devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &monikers, 0) != S_OK) return found;
  CComPtr<IMoniker> moniker;
  while (monikers->Next(1, &moniker, nullptr) == S_OK) {
    CComPtr<IPropertyBag> bag;
    VARIANT value;
    VariantInit(&value);
    if (moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag)) == S_OK &&
        bag->Read(L"FriendlyName", &value, nullptr) == S_OK && std::wcscmp(value.bstrVal, name) == 0) {
      moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&found));
    }
    VariantClear(&value);
  }
  return found;
}

// The maker rule of the tool's discovery: "3E1D" eight characters after "USB".
bool IsMakerPath(std::wstring path) {
  // The whole path is uppercased first, so case does not matter. Only the first "USB" counts.
  // `find` from `usb + 8` equals `usb + 8` only when "3E1D" starts exactly there. With "USB" at
  // position 4, "3E1D" must start at 12.
  for (wchar_t& c : path) c = static_cast<wchar_t>(std::towupper(c));
  size_t usb = path.find(L"USB");
  return usb != std::wstring::npos && path.find(L"3E1D", usb + 8) == usb + 8;
}

TEST_P(KshostEndToEnd, EnumeratesAndBindsTheCaptureFilterThroughCom) {
  LaunchHost();
  Connect();
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  CComPtr<ICreateDevEnum> devices;
  ASSERT_EQ(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                             reinterpret_cast<void**>(&devices)),
            S_OK);
  CComPtr<IEnumMoniker> monikers;
  ASSERT_EQ(devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &monikers, 0), S_OK);
  CComPtr<IMoniker> moniker;
  ASSERT_EQ(monikers->Next(1, &moniker, nullptr), S_OK);

  CComPtr<IPropertyBag> bag;
  ASSERT_EQ(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag)), S_OK);
  VARIANT path, name;
  VariantInit(&path);
  VariantInit(&name);
  ASSERT_EQ(bag->Read(L"DevicePath", &path, nullptr), S_OK);
  ASSERT_EQ(bag->Read(L"FriendlyName", &name, nullptr), S_OK);
  EXPECT_EQ(path.vt, VT_BSTR);
  EXPECT_TRUE(IsMakerPath(path.bstrVal)) << "a path the tool accepts";
  EXPECT_EQ(std::wstring(name.bstrVal), L"Kestrano Test Capture");
  // The bag has no CLSID entry. `name` is reused after its BSTR was read, and that BSTR is freed
  // by the `VariantClear` below.
  EXPECT_EQ(bag->Read(L"CLSID", &name, nullptr), E_FAIL);
  VariantClear(&path);
  VariantClear(&name);

  CComPtr<IMoniker> another;
  EXPECT_EQ(monikers->Next(1, &another, nullptr), S_FALSE) << "the test device has one capture filter";
  CComPtr<IEnumMoniker> none;
  // Unlike the enumeration with no host behind it, which fails, a category with nothing registered
  // answers S_FALSE and leaves no enumerator.
  EXPECT_EQ(devices->CreateClassEnumerator(KSCATEGORY_BDA_RECEIVER_COMPONENT, &none, 0), S_FALSE);
  EXPECT_EQ(none.get(), nullptr);

  CComPtr<IBaseFilter> filter;
  ASSERT_EQ(moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&filter)), S_OK);
  CComPtr<IKsPropertySet> properties;
  CComPtr<IAMVideoProcAmp> procAmp;
  // Both the property set and the proc amp are reached from the one bound filter.
  EXPECT_EQ(filter.QueryInterface(IID_IKsPropertySet, &properties), S_OK);
  EXPECT_EQ(filter.QueryInterface(IID_IAMVideoProcAmp, &procAmp), S_OK);
  CoUninitialize();
}

TEST_P(KshostEndToEnd, PropertyRequestsGiveTheDriversStatusAndNeverBreakTheHost) {
  LaunchHost();
  Connect();
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  CComPtr<IBaseFilter> filter = BindByName(L"Kestrano Test Capture");
  ASSERT_NE(filter.get(), nullptr);
  CComPtr<IKsPropertySet> set;
  ASSERT_EQ(filter.QueryInterface(IID_IKsPropertySet, &set), S_OK);

  ULONG counter = 7;
  // The value set is read back through the host and driver. `returned` reports the four bytes
  // written.
  EXPECT_EQ(set->Set(TESTPROPSETID_Test, TESTPROP_COUNTER, nullptr, 0, &counter, sizeof(counter)), S_OK);
  counter = 0;
  DWORD returned = 0;
  EXPECT_EQ(set->Get(TESTPROPSETID_Test, TESTPROP_COUNTER, nullptr, 0, &counter, sizeof(counter), &returned), S_OK);
  EXPECT_EQ(counter, 7u);
  EXPECT_EQ(returned, sizeof(counter));

  // One buffer as instance and data, as the tool passes it: the driver reads the
  // request from its own copy of the instance.
  ULONG echo[2] = {3, 5};
  EXPECT_EQ(set->Get(TESTPROPSETID_Test, TESTPROP_ECHO, echo, sizeof(echo), echo, sizeof(echo), nullptr), S_OK);
  EXPECT_EQ(echo[0], 4u);
  EXPECT_EQ(echo[1], 10u);

  // An arbitrary GUID the test filter does not support.
  const GUID unknownSet = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
  ULONG small[2] = {};
  ULONG one = 1;
  // Each row's HRESULT must equal `HRESULT_FROM_NT` of the driver's status and be negative. In the
  // first row the data is 2 bytes, short of one ULONG. In the second the instance is one ULONG,
  // short of the two that ECHO reads.
  struct Row {
    const char* name;
    std::function<HRESULT()> call;
    NTSTATUS status;
  } rows[] = {
      {"data shorter than the item's minimum",
       [&] { return set->Get(TESTPROPSETID_Test, TESTPROP_COUNTER, nullptr, 0, small, 2, nullptr); },
       STATUS_BUFFER_TOO_SMALL},
      {"instance shorter than the item's minimum",
       [&] { return set->Get(TESTPROPSETID_Test, TESTPROP_ECHO, &one, sizeof(one), small, sizeof(small), nullptr); },
       STATUS_INVALID_BUFFER_SIZE},
      {"an item the set does not have",
       [&] { return set->Get(TESTPROPSETID_Test, 99, nullptr, 0, small, sizeof(small), nullptr); }, STATUS_NOT_FOUND},
      {"a set the filter does not have",
       [&] { return set->Get(unknownSet, TESTPROP_COUNTER, nullptr, 0, small, sizeof(small), nullptr); },
       STATUS_NOT_FOUND},
      {"a set of a get-only item",
       [&] { return set->Set(TESTPROPSETID_Test, TESTPROP_ECHO, small, sizeof(small), small, sizeof(small)); },
       STATUS_INVALID_DEVICE_REQUEST},
      {"a value the driver refuses",
       [&] {
         // 101 lies outside the 0..100 range that `PropertyRange` reports for the same item.
         LONG value = 101;
         return set->Set(TESTPROPSETID_Test, TESTPROP_RANGED, nullptr, 0, &value, sizeof(value));
       },
       STATUS_INVALID_PARAMETER},
  };
  for (const Row& row : rows) {
    HRESULT hr = row.call();
    EXPECT_EQ(hr, HRESULT_FROM_NT(row.status)) << row.name;
    EXPECT_LT(hr, 0) << row.name;
  }

  // A size query: no data buffer, the size needed comes back.
  ULONG wanted = 16;
  // The instance carries the wanted size 16 and no data buffer is given. The warning status
  // BUFFER_OVERFLOW still arrives as a failing HRESULT, and `returned` holds the size needed.
  EXPECT_EQ(set->Get(TESTPROPSETID_Test, TESTPROP_SIZED, &wanted, sizeof(wanted), nullptr, 0, &returned),
            HRESULT_FROM_NT(STATUS_BUFFER_OVERFLOW));
  EXPECT_EQ(returned, 16u);

  DWORD support = 0;
  // COUNTER supports get and set, ECHO get only, and an unknown item fails with NOT_FOUND.
  EXPECT_EQ(set->QuerySupported(TESTPROPSETID_Test, TESTPROP_COUNTER, &support), S_OK);
  EXPECT_EQ(support, DWORD{KSPROPERTY_SUPPORT_GET | KSPROPERTY_SUPPORT_SET});
  EXPECT_EQ(set->QuerySupported(TESTPROPSETID_Test, TESTPROP_ECHO, &support), S_OK);
  EXPECT_EQ(support, DWORD{KSPROPERTY_SUPPORT_GET});
  EXPECT_EQ(set->QuerySupported(TESTPROPSETID_Test, 99, &support), HRESULT_FROM_NT(STATUS_NOT_FOUND));

  // The test filter has no picture controls: the proc amp fails as the driver says.
  CComPtr<IAMVideoProcAmp> procAmp;
  // The proc amp is reached through the property set interface as well as through the filter.
  ASSERT_EQ(set.QueryInterface(IID_IAMVideoProcAmp, &procAmp), S_OK);
  LONG value = 0, flags = 0;
  EXPECT_EQ(procAmp->Get(VideoProcAmp_Brightness, &value, &flags), HRESULT_FROM_NT(STATUS_NOT_FOUND));

  // After all of that the host still answers.
  counter = 0;
  // The counter still reads 7, so none of the refused calls changed it.
  EXPECT_EQ(set->Get(TESTPROPSETID_Test, TESTPROP_COUNTER, nullptr, 0, &counter, sizeof(counter), nullptr), S_OK);
  EXPECT_EQ(counter, 7u);
  // Every interface is released before `CoUninitialize` ends COM on this thread.
  procAmp.Release();
  set.Release();
  filter.Release();
  CoUninitialize();
}

TEST_P(KshostEndToEnd, NodePropertiesAndValueRangesThroughTheCaptureApi) {
  LaunchHost();
  Connect();
  std::unique_ptr<Filter> filter;
  OpenTestFilter(&filter);

  // A topology-node property on node 0 is set and read back. Node 5 is refused with
  // INVALID_PARAMETER.
  KSP_NODE node{};
  node.Property.Set = TESTPROPSETID_Node;
  node.Property.Id = TESTNODE_LEVEL;
  node.Property.Flags = KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY;
  node.NodeId = 0;
  LONG level = -12;
  ASSERT_EQ(filter->Property(&node, sizeof(node), &level, sizeof(level), nullptr), STATUS_SUCCESS);
  node.Property.Flags = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY;
  level = 0;
  ASSERT_EQ(filter->Property(&node, sizeof(node), &level, sizeof(level), nullptr), STATUS_SUCCESS);
  EXPECT_EQ(level, -12);
  node.NodeId = 5;
  EXPECT_EQ(filter->Property(&node, sizeof(node), &level, sizeof(level), nullptr), STATUS_INVALID_PARAMETER);

  Filter::Range range;
  // RANGED reports 0..100, step 1, default 50. COUNTER has no range, so the request answers
  // NOT_SUPPORTED.
  ASSERT_EQ(filter->PropertyRange(TESTPROPSETID_Test, TESTPROP_RANGED, nullptr, 0, &range), STATUS_SUCCESS);
  EXPECT_EQ(range.minimum, 0);
  EXPECT_EQ(range.maximum, 100);
  EXPECT_EQ(range.step, 1);
  EXPECT_EQ(range.defaultValue, 50);
  EXPECT_EQ(filter->PropertyRange(TESTPROPSETID_Test, TESTPROP_COUNTER, nullptr, 0, &range), STATUS_NOT_SUPPORTED);
}

TEST_P(KshostEndToEnd, ConnectsAPinWalksItsStatesAndReceivesFrames) {
  LaunchHost();
  Connect(kOptionalHost);
  std::unique_ptr<Filter> filter;
  OpenTestFilter(&filter);
  uint32_t pins = 0;
  ASSERT_EQ(filter->PinCount(&pins), STATUS_SUCCESS);
  EXPECT_EQ(pins, uint32_t{TESTPIN_COUNT});
  user::PinInfo info;
  ASSERT_EQ(filter->DescribePin(TESTPIN_VIDEO, &info), STATUS_SUCCESS);
  EXPECT_EQ(info.dataFlow, uint32_t{KSPIN_DATAFLOW_OUT});
  EXPECT_EQ(info.possibleInstances, 1u);
  EXPECT_EQ(info.category, PINNAME_VIDEO_CAPTURE);
  ASSERT_EQ(info.ranges.size(), 1u);
  ASSERT_GE(info.ranges[0].size(), sizeof(KS_DATARANGE_VIDEO));

  std::vector<uint8_t> format;
  // Intersecting the pin's only range yields one full video format, and the pin is created with
  // it.
  ASSERT_EQ(filter->Intersect(TESTPIN_VIDEO, info.ranges[0], &format), STATUS_SUCCESS);
  ASSERT_EQ(format.size(), sizeof(KS_DATAFORMAT_VIDEOINFOHEADER));
  std::unique_ptr<Pin> pin;
  ASSERT_EQ(Pin::Create(*filter, TESTPIN_VIDEO, format, &pin), STATUS_SUCCESS);

  // ACQUIRE and then PAUSE are each reported as reached. The four frames are allocated and queued
  // while paused, before RUN.
  for (KSSTATE state : {KSSTATE_ACQUIRE, KSSTATE_PAUSE}) {
    KSSTATE reached = KSSTATE_STOP;
    ASSERT_EQ(pin->SetState(state, &reached), STATUS_SUCCESS);
    EXPECT_EQ(reached, state);
  }
  ASSERT_EQ(pin->AllocateFrames(4), STATUS_SUCCESS);
  EXPECT_EQ(pin->frameSize(), kTestFrameBytes);
  ASSERT_EQ(pin->QueueAllFrames(), STATUS_SUCCESS);
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);

  // Starting at -1 and 0 lets the first frame pass with time 0 and any picture number of 1 or
  // more. From then on, both must strictly increase.
  LONGLONG lastTime = -1, lastPicture = 0;
  for (int n = 0; n < 12; ++n) {
    Frame frame;
    ASSERT_EQ(pin->WaitFrame(kFrameWaitMs, &frame), STATUS_SUCCESS) << "frame " << n;
    ASSERT_EQ(frame.status, STATUS_SUCCESS);
    EXPECT_EQ(frame.header.DataUsed, kTestFrameBytes);
    EXPECT_TRUE(frame.header.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_TIMEVALID);
    EXPECT_GT(frame.header.PresentationTime.Time, lastTime) << "frame " << n;
    lastTime = frame.header.PresentationTime.Time;
    ASSERT_GE(frame.extension.size(), sizeof(KS_FRAME_INFO));
    KS_FRAME_INFO frameInfo;
    std::memcpy(&frameInfo, frame.extension.data(), sizeof(frameInfo));
    EXPECT_GT(frameInfo.PictureNumber, lastPicture);
    lastPicture = frameInfo.PictureNumber;
    // The driver wrote the picture number into the frame, which this process maps.
    LONGLONG written;
    // The frame's first 8 bytes, read through this process's mapping, must hold the same picture
    // number as the frame info.
    std::memcpy(&written, frame.data, sizeof(written));
    EXPECT_EQ(written, frameInfo.PictureNumber);
    // Requeueing each frame keeps the four allocated frames circulating through all 12 waits.
    ASSERT_EQ(pin->QueueFrame(frame.index), STATUS_SUCCESS);
  }

  KSPROPERTY_DROPPEDFRAMES_CURRENT_S dropped{};
  dropped.Property.Set = PROPSETID_VIDCAP_DROPPEDFRAMES;
  dropped.Property.Id = KSPROPERTY_DROPPEDFRAMES_CURRENT;
  dropped.Property.Flags = KSPROPERTY_TYPE_GET;
  // The dropped-frames record serves as both instance and data. Its picture number is at least the
  // last one received here.
  ASSERT_EQ(pin->Property(&dropped, sizeof(dropped), &dropped, sizeof(dropped), nullptr), STATUS_SUCCESS);
  EXPECT_GE(dropped.PictureNumber, lastPicture);
  EXPECT_EQ(dropped.AverageFrameSize, kTestFrameBytes);

  // `reached` starts at RUN, so STOP must really be written back. `GetState` then confirms it.
  KSSTATE reached = KSSTATE_RUN;
  ASSERT_EQ(pin->SetState(KSSTATE_STOP, &reached), STATUS_SUCCESS);
  EXPECT_EQ(reached, KSSTATE_STOP);
  KSSTATE state = KSSTATE_RUN;
  ASSERT_EQ(pin->GetState(&state), STATUS_SUCCESS);
  EXPECT_EQ(state, KSSTATE_STOP);
  // What was still queued comes back unfilled.
  Frame frame;
  while (pin->WaitFrame(0, &frame) == STATUS_SUCCESS) EXPECT_EQ(frame.header.DataUsed, 0u);
  // The pin is closed before the filter it was created on.
  pin.reset();
  filter.reset();

  std::vector<user::InterfaceEntry> entries;
  // A single capture interface is still listed after both handles have closed.
  EXPECT_EQ(user::EnumerateInterfaces(*connection_, KSCATEGORY_CAPTURE, &entries), STATUS_SUCCESS);
  EXPECT_EQ(entries.size(), 1u) << "the host serves on after the pin and filter closed";
}

TEST_P(KshostEndToEnd, ThePinsNecessaryInstancesFollowTheRequestersImageName) {
  LaunchHost();
  Connect("capture.exe");
  std::unique_ptr<Filter> filter;
  OpenTestFilter(&filter);
  user::PinInfo info;
  ASSERT_EQ(filter->DescribePin(TESTPIN_INPUT, &info), STATUS_SUCCESS);
  // Under "capture.exe" the input pin needs one instance. With none connected, RUN fails with
  // DEVICE_NOT_CONNECTED, and `reached` is written back as STOP.
  EXPECT_EQ(info.necessaryInstances, 1u);
  ASSERT_EQ(filter->DescribePin(TESTPIN_VIDEO, &info), STATUS_SUCCESS);
  std::vector<uint8_t> format;
  ASSERT_EQ(filter->Intersect(TESTPIN_VIDEO, info.ranges[0], &format), STATUS_SUCCESS);
  std::unique_ptr<Pin> pin;
  ASSERT_EQ(Pin::Create(*filter, TESTPIN_VIDEO, format, &pin), STATUS_SUCCESS);
  KSSTATE reached = KSSTATE_RUN;
  EXPECT_EQ(pin->SetState(KSSTATE_RUN, &reached), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(reached, KSSTATE_STOP);
}

// Sends raw bytes on a socket of its own and returns the reply's header.
wire::ReplyHeader RawExchange(int fd, const std::vector<uint8_t>& message) {
  // MSG_NOSIGNAL turns a closed peer into a send error instead of SIGPIPE. The header is copied
  // only when a full one arrived. Otherwise the zeroed reply carries status 0, which matches none
  // of the failures expected.
  wire::ReplyHeader reply{};
  EXPECT_EQ(::send(fd, message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
  std::vector<uint8_t> buffer(wire::kMaxReplyBytes);
  ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
  EXPECT_GE(n, static_cast<ssize_t>(sizeof(reply)));
  if (n >= static_cast<ssize_t>(sizeof(reply))) std::memcpy(&reply, buffer.data(), sizeof(reply));
  return reply;
}

TEST_P(KshostEndToEnd, AnswersMalformedAndOversizedRequestsAndServesOn) {
  LaunchHost();
  // SEQPACKET keeps message boundaries, so each `send` is one request and each `recv` one reply.
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket_.c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // A request left unanswered fails the test rather than hanging it.
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));

  wire::RequestHeader header{};
  header.magic = wire::kMagic;
  header.version = wire::kVersion;
  header.code = static_cast<uint16_t>(wire::Code::Property);
  header.sequence = 41;
  // The header is copied to the front and the payload is filled with 0x5A. `payloadLength` is set
  // separately before each call, so it can agree with the bytes sent or not.
  auto message = [&](size_t payload) {
    std::vector<uint8_t> bytes(sizeof(header) + payload, 0x5A);
    std::memcpy(bytes.data(), &header, sizeof(header));
    return bytes;
  };

  // A zero-length record is still a message on SEQPACKET, and it gets an answer.
  EXPECT_EQ(RawExchange(fd, {}).status, STATUS_INVALID_BUFFER_SIZE) << "an empty message";
  EXPECT_EQ(RawExchange(fd, std::vector<uint8_t>(10, 0)).status, STATUS_INVALID_BUFFER_SIZE);
  // The length is honest, but 7 bytes are shorter than the Property code's fixed record.
  header.payloadLength = 7;
  EXPECT_EQ(RawExchange(fd, message(7)).status, STATUS_INVALID_BUFFER_SIZE) << "shorter than its fixed record";
  // Larger than any request: refused whole, with its code and sequence.
  size_t huge = wire::kMaxRequestBytes + 512 - sizeof(header);
  header.payloadLength = static_cast<uint32_t>(huge);
  wire::ReplyHeader reply = RawExchange(fd, message(huge));
  EXPECT_EQ(reply.status, STATUS_INVALID_BUFFER_SIZE);
  EXPECT_EQ(reply.code, header.code);
  EXPECT_EQ(reply.sequence, 41u);
  // With magic 0 the header itself is refused, which gives INVALID_PARAMETER rather than a size
  // status.
  header.magic = 0;
  header.payloadLength = 0;
  EXPECT_EQ(RawExchange(fd, message(0)).status, STATUS_INVALID_PARAMETER);
  ::close(fd);

  // Signal 0 only checks that the process still exists.
  ASSERT_EQ(::kill(host_.pid(), 0), 0) << "the host is still running";
  Connect();
  std::vector<user::InterfaceEntry> entries;
  EXPECT_EQ(user::EnumerateInterfaces(*connection_, KSCATEGORY_CAPTURE, &entries), STATUS_SUCCESS);
  EXPECT_EQ(entries.size(), 1u);
}

// Returns -1 whether `socket` or `connect` fails. Otherwise it returns the connected descriptor.
int ConnectRaw(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the host ends the connection (after a refusal, or without a word) within
// `timeoutMs`.
bool Ends(int fd, int timeoutMs) {
  // Any reply, such as a refusal, is drained. Only an orderly close or an error (`recv` returning
  // 0 or less) counts as ended. A poll timeout or poll error gives false, and each wait gets the
  // full `timeoutMs`.
  std::vector<uint8_t> buffer(wire::kMaxReplyBytes);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return false;
    if (::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT) <= 0) return true;
  }
}

// A socket bound at `path` by this process; with `listening` false, only its file
// is left behind once it is closed.
int BindSocket(const std::string& path, int type, bool listening) {
  // Returns -1 on failure. Datagram sockets are bound but not listened on. With `listening` false
  // the socket is closed and -2 returned, leaving a path that no one accepts on. Otherwise the
  // bound socket is returned, and it stays live while held.
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      (type != SOCK_DGRAM && ::listen(fd, 4) != 0)) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  if (!listening) {
    ::close(fd);
    return -2;
  }
  return fd;
}

// Of all the rows, only this user's stale socket may be taken over by the host. Rows for another
// user need root and are skipped without it.
TEST_P(KshostEndToEnd, LeavesALiveSocketOfAnyTypeAndAnotherUsersSocketAlone) {
  const bool root = ::geteuid() == 0;
  // Others may create their socket here.
  ::chmod(dir_.c_str(), 0777);
  struct Row {
    const char* name;
    bool otherUser;
    int type;
    bool live;
    bool replaced;  // the host takes the path
  } rows[] = {
      {"this user's stale socket", false, SOCK_SEQPACKET, false, true},
      {"this user's live stream socket", false, SOCK_STREAM, true, false},
      {"this user's live datagram socket", false, SOCK_DGRAM, true, false},
      {"this user's live seqpacket socket", false, SOCK_SEQPACKET, true, false},
      {"another user's stale socket", true, SOCK_SEQPACKET, false, false},
      {"another user's live stream socket", true, SOCK_STREAM, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.otherUser && !root) continue;
    ::unlink(socket_.c_str());
    int held = -1;
    std::unique_ptr<ChildProcess> other;
    if (!row.otherUser) {
      // An own-user socket that is live stays open in `held` until the row ends.
      held = BindSocket(socket_, row.type, row.live);
      ASSERT_NE(held, -1);
    } else if (row.live) {
      // The socket of another user is bound in a child running as `kNobody`. It stays live while
      // the child sits in `wait`.
      other = std::make_unique<ChildProcess>(
          kNobody, kNobody, [&](const std::function<void()>& ready, const std::function<void()>& wait) {
            if (BindSocket(socket_, row.type, true) < 0) return false;
            ready();
            wait();
            return true;
          });
      ASSERT_TRUE(other->WaitReady(kStartMs));
    } else {
      ASSERT_TRUE(AsOtherUser(kNobody, [&] { return BindSocket(socket_, row.type, false) == -2; }));
    }
    // A refusing host must leave the very same file. Comparing inodes before and after catches a
    // removal followed by re-creation.
    struct stat before;
    ASSERT_EQ(::lstat(socket_.c_str(), &before), 0);

    int status = -1;
    bool started = TryLaunchHost({}, &status);
    EXPECT_EQ(started, row.replaced) << host_.output();
    if (started) {
      host_.Stop(SIGTERM, kStopMs);
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
      struct stat after;
      ASSERT_EQ(::lstat(socket_.c_str(), &after), 0) << "the socket file is still there";
      EXPECT_EQ(after.st_ino, before.st_ino);
      // A live stream socket must still accept connections after the refused start.
      if (row.live && row.type == SOCK_STREAM) {
        int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_.c_str(), sizeof(address.sun_path) - 1);
        EXPECT_EQ(::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << "it still answers";
        ::close(probe);
      }
    }
    if (held >= 0) ::close(held);
  }
  ::unlink(socket_.c_str());
}

TEST_P(KshostEndToEnd, AdmitsItsOwnUserAndRootOnlyUnlessAGroupIsNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // An arbitrary group id. The host admits its members, and `kGroup + 1` serves as a stranger.
  constexpr gid_t kGroup = 47011;
  LaunchHost({"--group", std::to_string(kGroup)});
  Connect();
  std::vector<user::InterfaceEntry> entries;
  EXPECT_EQ(user::EnumerateInterfaces(*connection_, KSCATEGORY_CAPTURE, &entries), STATUS_SUCCESS);

  // A refusal may come at `Open` or at the first request, so either point may give the expected
  // status.
  auto open = [&](NTSTATUS expected) {
    return [this, expected] {
      std::shared_ptr<Connection> connection;
      NTSTATUS status = Connection::Open(socket_, &connection);
      if (status != STATUS_SUCCESS) return status == expected;
      std::vector<user::InterfaceEntry> found;
      return user::EnumerateInterfaces(*connection, KSCATEGORY_CAPTURE, &found) == expected;
    };
  };
  EXPECT_TRUE(AsOtherUser(kGroup + 1, open(STATUS_ACCESS_DENIED))) << "a stranger is refused";
  EXPECT_TRUE(AsOtherUser(kGroup, open(STATUS_SUCCESS))) << "a member of the group is admitted";
  // ... as an unprivileged requester: the board and the device are not theirs to change.
  EXPECT_TRUE(AsOtherUser(kGroup, [this] {
    std::shared_ptr<Connection> connection;
    if (Connection::Open(socket_, &connection) != STATUS_SUCCESS) return false;
    // The call itself succeeds as a transport. The refusal is the reply's status.
    wire::DeviceControlRequest power{1, static_cast<uint32_t>(wire::DeviceAction::PowerD0)};
    user::Reply reply;
    return connection->Call(wire::Code::DeviceControl, {{&power, sizeof(power)}}, &reply) == STATUS_SUCCESS &&
           reply.status == STATUS_ACCESS_DENIED;
  }));
}

TEST_P(KshostEndToEnd, AUsersIdleConnectionsLockNobodyOutAndAreDropped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  constexpr gid_t kGroup = 47012;
  LaunchHost({"--group", std::to_string(kGroup)});
  Connect();
  std::vector<user::InterfaceEntry> entries;
  ASSERT_EQ(user::EnumerateInterfaces(*connection_, KSCATEGORY_CAPTURE, &entries), STATUS_SUCCESS);

  // A member of the group opens as many connections as the host would ever take and
  // sends nothing on them: each is refused or, in time, dropped.
  ChildProcess hog(kNobody, kGroup, [this](const std::function<void()>& ready, const std::function<void()>&) {
    std::vector<int> fds;
    for (int i = 0; i < 32; ++i) {
      int fd = ConnectRaw(socket_);
      if (fd >= 0) fds.push_back(fd);
    }
    ready();
    bool ended = fds.size() == 32;
    for (int fd : fds) ended = Ends(fd, 60'000) && ended;
    return ended;
  });
  ASSERT_TRUE(hog.WaitReady(kStartMs));

  // Opens a fresh connection and lists the capture interfaces, which fails if the idle connections
  // have locked this identity out.
  auto enumerates = [this] {
    std::shared_ptr<Connection> connection;
    std::vector<user::InterfaceEntry> found;
    return Connection::Open(socket_, &connection) == STATUS_SUCCESS &&
           user::EnumerateInterfaces(*connection, KSCATEGORY_CAPTURE, &found) == STATUS_SUCCESS;
  };
  EXPECT_TRUE(enumerates()) << "root still gets in";
  EXPECT_TRUE(AsOtherUser(kGroup, enumerates, kNobody - 1)) << "another member of the group still gets in";
  EXPECT_TRUE(hog.Finish(90'000)) << "the connections that sent nothing were dropped\n" << host_.output();
  // A client that waits between requests (this one since its first) is not dropped.
  EXPECT_EQ(user::EnumerateInterfaces(*connection_, KSCATEGORY_CAPTURE, &entries), STATUS_SUCCESS);
}

TEST_P(KshostEndToEnd, AFifoGivenAsTheReplayFileIsRefusedAndHoldsNothing) {
  LaunchHost();
  Connect();
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO is refused as not found. The enumeration after it shows the host still answers.
  EXPECT_EQ(user::ReplayOnBoard(*connection_, 1, fifo), STATUS_OBJECT_NAME_NOT_FOUND);
  std::vector<user::InterfaceEntry> entries;
  EXPECT_EQ(user::EnumerateInterfaces(*connection_, KSCATEGORY_CAPTURE, &entries), STATUS_SUCCESS);
}

TEST_P(KshostEndToEnd, ASignalWhileTheHostStartsEndsIt) {
  // The driver's binary is a FIFO nobody writes to: loading it waits for ever.
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string error;
  ASSERT_TRUE(host_.Launch(build_.kshost, {"--driver", fifo, "--socket", socket_}, &error)) << error;
  int writer = -1;
  for (int waited = 0; writer < 0 && waited < kStartMs; waited += 10) {
    // Opening a FIFO for writing with O_NONBLOCK fails until a reader has it open. Success
    // therefore shows that the host is reading the driver.
    writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // once the host has it open
    if (writer < 0) ::usleep(10'000);
  }
  ASSERT_GE(writer, 0) << "the host never opened the driver";
  // The writer stays open until after the signal, so the host's read keeps waiting instead of
  // seeing end of file.
  int status = host_.Stop(SIGTERM, kStopMs);
  ::close(writer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << host_.output();
  EXPECT_NE(host_.output().find("SIGTERM while starting"), std::string::npos) << host_.output();
}

TEST_P(KshostEndToEnd, ANamedFileThatCannotBeTakenStopsTheHostWithAMessage) {
  const std::string big = dir_ + "/big.conf", sub = dir_ + "/sub";
  // 1 MiB of '#' plus a newline is 1048577 bytes, one byte over the limit named in the message.
  std::ofstream(big) << std::string(1u << 20, '#') << "\n";
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  struct Row {
    const char* option;
    std::string path;
    int exitCode;
    const char* message;
  } rows[] = {
      {"--config", sub, 2, "is not a regular file"},
      {"--config", "/dev/zero", 2, "is not a regular file"},
      {"--config", big, 2, "is larger than 1048576 bytes"},
      {"--config", dir_ + "/missing.conf", 2, "cannot open"},
      {"--registry", sub, 1, "is not a regular file"},
      {"--registry", "/dev/zero", 1, "is not a regular file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.option) + " " + row.path);
    int status = -1;
    bool started = TryLaunchHost({row.option, row.path}, &status);
    EXPECT_FALSE(started);
    if (started) {
      host_.Stop(SIGTERM, kStopMs);
      continue;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == row.exitCode) << status;
    EXPECT_NE(host_.output().find(row.message), std::string::npos) << host_.output();
    EXPECT_NE(host_.output().find(row.path), std::string::npos) << host_.output();
  }
  ::unlink(big.c_str());
  ::rmdir(sub.c_str());
}

TEST_P(KshostEndToEnd, ShutsDownOnSigintStoppingRemovingAndSaving) {
  LaunchHost();
  // One line per PnP event (its wording is the host core's).
  EXPECT_NE(host_.output().find("device 1: start"), std::string::npos) << host_.output();
  Connect(kOptionalHost);
  std::unique_ptr<Filter> filter;
  OpenTestFilter(&filter);
  // A property set through the open filter, so the host is serving this client when the signal
  // comes.
  ULONG counter = 3;
  ASSERT_EQ(filter->Property(KSPROPERTY_TYPE_SET, TESTPROPSETID_Test, TESTPROP_COUNTER, nullptr, 0, &counter,
                             sizeof(counter), nullptr),
            STATUS_SUCCESS);

  // A client still holding a filter does not keep the host from ending.
  int status = host_.Stop(SIGINT, kStopMs);
  ASSERT_TRUE(WIFEXITED(status)) << host_.output();
  EXPECT_EQ(WEXITSTATUS(status), 0) << host_.output();
  const std::string& out = host_.output();
  // The stop line must come before the remove line. The registry file must hold the test name
  // afterwards, and the socket file must be gone.
  size_t stopped = out.find("device 1: stop");
  size_t removed = out.find("device 1: remove");
  EXPECT_NE(stopped, std::string::npos) << out;
  EXPECT_NE(removed, std::string::npos) << out;
  EXPECT_LT(stopped, removed);
  EXPECT_NE(out.find("kshost: stopped"), std::string::npos) << out;
  std::ifstream registry(dir_ + "/registry.txt");
  std::string saved((std::istreambuf_iterator<char>(registry)), std::istreambuf_iterator<char>());
  EXPECT_NE(saved.find(kTestName), std::string::npos) << "the registry was saved";
  EXPECT_NE(::access(socket_.c_str(), F_OK), 0) << "the socket file is gone";
  uint32_t pins = 0;
  // The filter outlives the host, and its next call answers DEVICE_NOT_CONNECTED.
  EXPECT_EQ(filter->PinCount(&pins), STATUS_DEVICE_NOT_CONNECTED) << "the host has gone";
  filter.reset();
}

// The log carries what a client sent escaped: an image name or a replay file's name
// with a line break and a terminal command neither forges the host's last line nor
// reaches its output raw.
TEST_P(KshostEndToEnd, TheLogEscapesWhatTheClientSent) {
  // A short recording of the board's stream, under a name a client could give.
  sim::StreamConfig config;
  config.width = 64;
  config.height = 48;
  config.input_present = true;
  sim::StreamGenerator generator;
  ASSERT_TRUE(generator.Configure(config, 0));
  generator.Start(0);
  std::vector<uint8_t> recording(1 << 20);
  recording.resize(generator.Read(recording.data(), recording.size(), 10'000'000 / 10));
  // The replay file's name holds a line break, a forged stop line and an escape byte, like the
  // image name given to `Connect` below.
  const std::string file = dir_ + "/b\nkshost: stopped\x1B[2J";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(recording.data()), recording.size());

  LaunchHost({"--verbose"});
  Connect("a\nkshost: stopped\x1B[2J");
  std::vector<user::InterfaceEntry> entries;
  ASSERT_EQ(user::EnumerateInterfaces(*connection_, KSCATEGORY_CAPTURE, &entries), STATUS_SUCCESS);
  const NTSTATUS replayed = user::ReplayOnBoard(*connection_, 1, file);
  ::unlink(file.c_str());
  ASSERT_EQ(replayed, STATUS_SUCCESS);
  // The connection is dropped before the host is stopped, so the exit status reflects a normal
  // shutdown.
  connection_.reset();
  user::SetDefaultConnection(nullptr);
  int status = host_.Stop(SIGTERM, kStopMs);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << host_.output();
  const std::string& out = host_.output();
  // The line break and the escape byte appear as the text "\x0A" and "\x1B" inside the logged
  // names.
  EXPECT_NE(out.find("[a\\x0Akshost: stopped\\x1B[2J] EnumInterfaces -> 0x00000000\n"), std::string::npos) << out;
  EXPECT_NE(out.find("board 1: replaying " + dir_ + "/b\\x0Akshost: stopped\\x1B[2J\n"), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1B'), std::string::npos) << "an escape sequence reached the output";
  size_t stopped = 0;
  // Advancing past each match counts every occurrence. Only the host's own final line may start
  // "\nkshost: stopped", and it must end the output.
  for (size_t at = 0; (at = out.find("\nkshost: stopped", at)) != std::string::npos; ++at) ++stopped;
  EXPECT_EQ(stopped, 1u) << out;
  EXPECT_TRUE(out.ends_with("\nkshost: stopped\n")) << out;
}

// An environment variable set (or unset) for one test.
class ScopedEnv {
 public:
  // `name` must outlive the object, since only the pointer is kept. A null `value` unsets the
  // variable. The destructor restores the old value, or unsets the variable if there was none.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    if (old) old_ = old;
    had_ = old != nullptr;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { had_ ? ::setenv(name_, old_.c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

TEST(KshostSocket, TheDefaultIsInADirectoryOnlyItsOwnerCanCreate) {
  ScopedEnv noSocket("KSHOST_SOCKET", nullptr);
  ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/65534");
  // As root the default is under /run/kshost. For any other user it is
  // $XDG_RUNTIME_DIR/kshost.sock, or empty without that variable. KSHOST_SOCKET overrides both.
  if (::geteuid() == 0) {
    EXPECT_EQ(wire::DefaultSocketPath(), "/run/kshost/kshost.sock");
    EXPECT_TRUE(AsOtherUser(kNobody, [] {
      if (wire::DefaultSocketPath() != "/run/user/65534/kshost.sock") return false;
      ::unsetenv("XDG_RUNTIME_DIR");
      return wire::DefaultSocketPath().empty();
    })) << "a user's own runtime directory, and none without one";
  } else {
    EXPECT_EQ(wire::DefaultSocketPath(), "/run/user/65534/kshost.sock");
  }
  ScopedEnv named("KSHOST_SOCKET", "/somewhere/else.sock");
  EXPECT_EQ(wire::DefaultSocketPath(), "/somewhere/else.sock");
}

TEST(KshostSocket, TheClientSendsNothingToAnotherUsersSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  char dir[] = "/tmp/kshost-spoof-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  ::chmod(dir, 0777);
  const std::string path = std::string(dir) + "/kshost.sock";
  // Another user serves the path first and records whether anything reaches it.
  ChildProcess spoof(kNobody, kNobody, [&](const std::function<void()>& ready, const std::function<void()>&) {
    int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::chmod(path.c_str(), 0777) != 0 || ::listen(listener, 4) != 0) {
      return false;
    }
    ready();
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 60'000) != 1) return false;
    int fd = ::accept(listener, nullptr, nullptr);
    char byte;
    p = {fd, POLLIN, 0};
    return fd >= 0 && ::poll(&p, 1, 60'000) == 1 && ::recv(fd, &byte, 1, 0) == 0;
  });
  ASSERT_TRUE(spoof.WaitReady(kStartMs));
  std::shared_ptr<Connection> connection;
  NTSTATUS status = Connection::Open(path, &connection);
  EXPECT_EQ(status, STATUS_ACCESS_DENIED);
  // If a connection came back anyway, a request is tried on it, so that any bytes it sends would
  // reach the other user's socket and fail the check.
  if (connection) {
    std::vector<user::InterfaceEntry> entries;
    user::EnumerateInterfaces(*connection, KSCATEGORY_CAPTURE, &entries);
    connection.reset();
  }
  EXPECT_TRUE(spoof.Finish(90'000)) << "not a byte reached the other user's socket";
  ::unlink(path.c_str());
  ::rmdir(dir);
}

// Every fixture test runs against the native host build and the 32-bit one, named by `BuildName`.
INSTANTIATE_TEST_SUITE_P(Bitness, KshostEndToEnd, ::testing::Values(HostBuild::Native, HostBuild::X86), BuildName);

}  // namespace
}  // namespace kx::test
