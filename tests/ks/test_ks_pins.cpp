// Pins: creation with a format, instance counts possible and necessary, the state
// walk one step at a time, private descriptor copies, framing and child walking.

#include "platform/kernel/kx.h"
#include "tests/ks/ks_fixture.h"

namespace kstest {
namespace {

class KsPinTest : public KsTest {
 protected:
  // Every test in this class starts with the device started and one filter open through `filter_`.
  void SetUp() override {
    KsTest::SetUp();
    StartDevice();
    filter_ = OpenFilter();
  }
  // Returns the status without expecting success, so tests can assert on refusals.
  NTSTATUS TryCreate(const std::vector<uint8_t>& connect, Handle* pin) {
    return host_->CreatePin(filter_, connect.data(), (uint32_t)connect.size(), requester_, pin);
  }
  // The (to, from) steps the driver saw for a pin type since `since` events.
  std::vector<std::pair<ULONG, ULONG>> Steps(ULONG pinId, size_t since = 0) {
    // `since` indexes the list of state events, not the whole log. Each event's `c` holds the pin
    // id.
    std::vector<std::pair<ULONG, ULONG>> steps;
    auto events = Events(TE_STATE);
    for (size_t i = since; i < events.size(); ++i) {
      if (events[i].c == pinId) steps.push_back({events[i].a, events[i].b});
    }
    return steps;
  }
  Handle filter_ = 0;
};

TEST_F(KsPinTest, CreationChecksTheRequestBeforeTheDriverSeesIt) {
  std::vector<uint8_t> good = VideoFormat(filter_);
  ASSERT_EQ(good.size(), sizeof(KS_DATAFORMAT_VIDEOINFOHEADER));
  KS_DATAFORMAT_VIDEOINFOHEADER format;
  memcpy(&format, good.data(), sizeof(format));
  struct Case {
    const char* what;
    std::vector<uint8_t> connect;
    NTSTATUS status;
  };
  auto with = [&](std::function<void(KS_DATAFORMAT_VIDEOINFOHEADER&)> change, ULONG pinId = TESTPIN_VIDEO) {
    KS_DATAFORMAT_VIDEOINFOHEADER copy = format;
    change(copy);
    return Connect(pinId, &copy, sizeof(copy));
  };
  std::vector<uint8_t> cut = Connect(TESTPIN_VIDEO, &format, sizeof(format));
  // Cuts the request one byte short of a connect header plus a format header.
  cut.resize(sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT) - 1);
  std::vector<Case> cases = {
      {"request shorter than connect and format headers", cut, STATUS_INVALID_BUFFER_SIZE},
      {"format larger than the request", with([](auto& f) { f.DataFormat.FormatSize += 1; }), STATUS_INVALID_BUFFER_SIZE},
      {"format smaller than its header", with([](auto& f) { f.DataFormat.FormatSize = 63; }), STATUS_INVALID_BUFFER_SIZE},
      {"pin id past the filter's pins", with([](auto&) {}, 9), STATUS_INVALID_PARAMETER},
      {"format of another type", with([](auto& f) { f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO; }),
       STATUS_NO_MATCH},
      {"format the driver refuses", with([](auto& f) { f.VideoInfoHeader.bmiHeader.biSizeImage = 1; }),
       STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Handle pin = 0;
    EXPECT_EQ(TryCreate(c.connect, &pin), c.status);
    // Every refused create leaves the handle at 0.
    EXPECT_EQ(pin, 0u);
  }
  // Only the refused format reached the driver, and no pin was created.
  EXPECT_EQ(Events(TE_SETFORMAT).size(), 1u);
  EXPECT_TRUE(Events(TE_PINCREATE).empty());
  EXPECT_EQ(kx::pool::Stats(KX_TAG('K', 's', 'P', 'i')).live, 0);
}

TEST_F(KsPinTest, ConnectionMustNameAMediumThePinOffers) {
  KS_DATARANGE_ANALOGVIDEO format{};
  format.DataRange.FormatSize = sizeof(format);
  format.DataRange.MajorFormat = KSDATAFORMAT_TYPE_ANALOGVIDEO;
  format.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_NONE;
  format.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_ANALOGVIDEO;
  struct Case {
    GUID set;
    ULONG id;
    NTSTATUS status;
  };
  // Only the driver's input medium with id 7 is accepted. A wrong set or a wrong id with the right
  // set both give no match.
  for (Case c : {Case{KSMEDIUMSETID_Standard, 0, STATUS_NO_MATCH}, Case{TESTDRV_INPUT_MEDIUM, 8, STATUS_NO_MATCH},
                 Case{TESTDRV_INPUT_MEDIUM, 7, STATUS_SUCCESS}}) {
    std::vector<uint8_t> connect = Connect(TESTPIN_INPUT, &format, sizeof(format));
    KSPIN_CONNECT header;
    memcpy(&header, connect.data(), sizeof(header));
    header.Medium.Set = c.set;
    header.Medium.Id = c.id;
    memcpy(connect.data(), &header, sizeof(header));
    Handle pin = 0;
    EXPECT_EQ(TryCreate(connect, &pin), c.status);
  }
}

TEST_F(KsPinTest, NoMoreInstancesThanPossible) {
  Handle first = CreateInputPin(filter_);
  EXPECT_NE(first, 0u);
  KS_DATARANGE_ANALOGVIDEO format{};
  format.DataRange.FormatSize = sizeof(format);
  format.DataRange.MajorFormat = KSDATAFORMAT_TYPE_ANALOGVIDEO;
  format.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_NONE;
  format.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_ANALOGVIDEO;
  std::vector<uint8_t> connect = Connect(TESTPIN_INPUT, &format, sizeof(format));
  Handle second = 0;
  // The input pin allows one instance, so a second connect is refused while the first is open.
  EXPECT_EQ(TryCreate(connect, &second), STATUS_INSUFFICIENT_RESOURCES);
  ASSERT_EQ(host_->Close(first, requester_), STATUS_SUCCESS);
  EXPECT_EQ(TryCreate(connect, &second), STATUS_SUCCESS) << "the closed instance no longer counts";
}

// A filter's pins leave STOP only when every pin type has its necessary instances;
// the driver makes the input pin optional for one host, so the two differ.
TEST_F(KsPinTest, NecessaryInstancesGateLeavingStopPerHost) {
  struct Case {
    const char* image;
    NTSTATUS withoutInput;
  };
  for (Case c : {Case{"capture.exe", STATUS_DEVICE_NOT_CONNECTED}, Case{TESTDRV_OPTIONAL_INPUT_HOST ".exe", STATUS_SUCCESS}}) {
    SCOPED_TRACE(c.image);
    Handle filter = OpenFilter(c.image);
    size_t before = Events(TE_STATE).size();
    Handle video = CreateVideoPin(filter);
    // `reached` starts at `RUN` so the test can tell that the call overwrote it.
    KSSTATE reached = KSSTATE_RUN;
    EXPECT_EQ(SetState(video, KSSTATE_ACQUIRE, &reached), c.withoutInput);
    EXPECT_EQ(reached, NT_SUCCESS(c.withoutInput) ? KSSTATE_ACQUIRE : KSSTATE_STOP);
    if (!NT_SUCCESS(c.withoutInput)) {
      EXPECT_EQ(Events(TE_STATE).size(), before) << "the driver never saw the refused step";
      // Adding the input pin supplies the necessary instance, after which the same step is
      // allowed.
      CreateInputPin(filter);
      EXPECT_EQ(SetState(video, KSSTATE_ACQUIRE), STATUS_SUCCESS);
    }
    // Closing the filter also closes its pins before the next case opens a new filter.
    ASSERT_EQ(host_->Close(filter, requester_), STATUS_SUCCESS);
  }
}

TEST_F(KsPinTest, StatesAreWalkedOneStepAtATime) {
  // The input pin is created first so the necessary-instance rule lets the queue pin leave STOP.
  CreateInputPin(filter_);
  Handle queue = CreateQueuePin(filter_);
  struct Case {
    KSSTATE target;
    std::vector<std::pair<ULONG, ULONG>> steps;
  };
  std::vector<Case> cases = {
      {KSSTATE_RUN, {{1, 0}, {2, 1}, {3, 2}}},
      {KSSTATE_ACQUIRE, {{2, 3}, {1, 2}}},
      {KSSTATE_PAUSE, {{2, 1}}},
      {KSSTATE_STOP, {{1, 2}, {0, 1}}},
      {KSSTATE_STOP, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "to state " << c.target);
    size_t before = Events(TE_STATE).size();
    ASSERT_EQ(SetState(queue, c.target), STATUS_SUCCESS);
    EXPECT_EQ(Steps(TESTPIN_QUEUE, before), c.steps);
    KSSTATE state;
    ASSERT_EQ(host_->GetPinState(queue, &state), STATUS_SUCCESS);
    EXPECT_EQ(state, c.target);
  }
  // 4 lies past `RUN`, the highest state, so it is rejected.
  EXPECT_EQ(SetState(queue, static_cast<KSSTATE>(4)), STATUS_INVALID_PARAMETER);
}

TEST_F(KsPinTest, RefusedStepLeavesThePinInTheStateBefore) {
  TestDriverGetConfig()->refuseState = true;
  // The driver refuses the `PAUSE`→`RUN` step only. The walk stops at `PAUSE` while `ClientState`
  // still holds the requested `RUN`.
  TestDriverGetConfig()->refuseTo = KSSTATE_RUN;
  TestDriverGetConfig()->refuseFrom = KSSTATE_PAUSE;
  TestDriverGetConfig()->refuseStatus = STATUS_DEVICE_NOT_READY;
  CreateInputPin(filter_);
  Handle queue = CreateQueuePin(filter_);
  KSSTATE reached = KSSTATE_STOP;
  EXPECT_EQ(SetState(queue, KSSTATE_RUN, &reached), STATUS_DEVICE_NOT_READY);
  EXPECT_EQ(reached, KSSTATE_PAUSE);
  EXPECT_EQ(static_cast<PKSPIN>(host_->ObjectOf(queue))->ClientState, KSSTATE_RUN);
  size_t before = Events(TE_STATE).size();
  ASSERT_EQ(SetState(queue, KSSTATE_STOP), STATUS_SUCCESS);
  // Stopping then walks down from `PAUSE`, where the pin really is, not from `RUN`.
  EXPECT_EQ(Steps(TESTPIN_QUEUE, before), (std::vector<std::pair<ULONG, ULONG>>{{1, 2}, {0, 1}}));
}

TEST_F(KsPinTest, PrivateDescriptorCopiesGoWithTheirObject) {
  auto edits = [] { return kx::pool::Stats(kTestTagEdit).live; };
  // The filter copied its descriptor and pin table; each video pin its descriptor and framing.
  EXPECT_EQ(edits(), 2);
  CreateInputPin(filter_);
  Handle video = CreateVideoPin(filter_);
  EXPECT_EQ(edits(), 4);
  Handle other = OpenFilter(TESTDRV_OPTIONAL_INPUT_HOST ".exe");
  EXPECT_EQ(edits(), 6);
  // Each filter answers from its own copy.
  auto necessary = [&](Handle filter) {
    KSP_PIN request{};
    // The braces initialise the property's set, id and flags inside the nested `KSP_PIN` header.
    request.Property = {{{KSPROPSETID_Pin, KSPROPERTY_PIN_NECESSARYINSTANCES, KSPROPERTY_TYPE_GET}}};
    request.PinId = TESTPIN_INPUT;
    ULONG count = 99;
    uint32_t returned = 0;
    EXPECT_EQ(host_->Property(filter, &request, sizeof(request), &count, 4, &returned, requester_), STATUS_SUCCESS);
    return count;
  };
  EXPECT_EQ(necessary(filter_), 1u);
  // The filter opened for the optional-input host reports 0 necessary input pins from its own
  // copy, while the default host's filter reports 1.
  EXPECT_EQ(necessary(other), 0u);
  ASSERT_EQ(host_->Close(video, requester_), STATUS_SUCCESS);
  EXPECT_EQ(edits(), 4);
  ASSERT_EQ(host_->Close(other, requester_), STATUS_SUCCESS);
  ASSERT_EQ(host_->Close(filter_, requester_), STATUS_SUCCESS);
  // Closing `filter_` also frees the copies of the pins it still owns, bringing the count to 0.
  EXPECT_EQ(edits(), 0);
  ShutDownClean();
}

TEST_F(KsPinTest, FramingFollowsThePinsOwnCopy) {
  CreateInputPin(filter_);
  Handle video = CreateVideoPin(filter_);
  Handle queue = CreateQueuePin(filter_);
  kshost::Framing framing;
  ASSERT_EQ(host_->PinFraming(video, &framing), STATUS_SUCCESS);
  EXPECT_EQ(framing.frames, kTestVideoFrames);
  EXPECT_EQ(framing.frameBytes, kTestFrameBytes);
  // Video frame headers carry a `KS_FRAME_INFO` after the stream header; the queue pin's headers
  // below do not.
  EXPECT_EQ(framing.headerBytes, sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO));
  ASSERT_EQ(host_->PinFraming(queue, &framing), STATUS_SUCCESS);
  EXPECT_EQ(framing.frames, 2u);
  EXPECT_EQ(framing.frameBytes, kTestQueueFrameBytes);
  EXPECT_EQ(framing.headerBytes, sizeof(KSSTREAM_HEADER));
}

TEST_F(KsPinTest, ObjectsLeadToTheirParentsAndSiblings) {
  Handle input = CreateInputPin(filter_);
  Handle queue = CreateQueuePin(filter_);
  auto* filter = static_cast<PKSFILTER>(host_->ObjectOf(filter_));
  auto* inputPin = static_cast<PKSPIN>(host_->ObjectOf(input));
  auto* queuePin = static_cast<PKSPIN>(host_->ObjectOf(queue));
  // The child-pin queries are made while holding the filter's control, which is released before
  // the parent and device queries.
  KsFilterAcquireControl(filter);
  EXPECT_EQ(KsFilterGetFirstChildPin(filter, TESTPIN_INPUT), inputPin);
  EXPECT_EQ(KsFilterGetFirstChildPin(filter, TESTPIN_QUEUE), queuePin);
  EXPECT_EQ(KsFilterGetFirstChildPin(filter, TESTPIN_VIDEO), nullptr);
  // Only one input pin instance exists, so it has no sibling.
  EXPECT_EQ(KsPinGetNextSiblingPin(inputPin), nullptr);
  EXPECT_EQ(KsFilterGetChildPinCount(filter, TESTPIN_QUEUE), 1u);
  KsFilterReleaseControl(filter);
  EXPECT_EQ(KsPinGetParentFilter(queuePin), filter);
  EXPECT_EQ(KsPinGetDevice(queuePin), host_->KsDevice(device_));
  EXPECT_EQ(KsFilterGetDevice(filter), host_->KsDevice(device_));
  PKSFILTERFACTORY factory = KsFilterGetParentFilterFactory(filter);
  ASSERT_NE(factory, nullptr);
  EXPECT_EQ(KsFilterFactoryGetDevice(factory), host_->KsDevice(device_));
  EXPECT_TRUE(IsEqualGUID(*factory->FilterDescriptor->ReferenceGuid, TESTDRV_REFERENCE));
  // The filter's descriptor pointer differs from the factory's, showing it uses its own copy.
  EXPECT_NE(filter->Descriptor, factory->FilterDescriptor) << "the filter works on its own copy";
  EXPECT_EQ(KsGetDeviceForDeviceObject(host_->KsDevice(device_)->FunctionalDeviceObject), host_->KsDevice(device_));
}

TEST_F(KsPinTest, ClosingAFilterClosesItsPinsFirst) {
  Handle input = CreateInputPin(filter_);
  Handle queue = CreateQueuePin(filter_);
  ASSERT_EQ(SetState(queue, KSSTATE_PAUSE), STATUS_SUCCESS);
  ASSERT_EQ(host_->Close(filter_, requester_), STATUS_SUCCESS);
  std::vector<ULONG> kinds = EventKinds();
  // The last four events: the queue pin's two steps down from `PAUSE` to `STOP`, its close, then
  // the filter's close.
  std::vector<ULONG> tail(kinds.end() - 4, kinds.end());
  // The queue pin steps down to STOP and closes (the input pin has no dispatch), then the filter.
  EXPECT_EQ(tail, (std::vector<ULONG>{TE_STATE, TE_STATE, TE_PINCLOSE, TE_FILTERCLOSE}));
  KSSTATE state;
  // Both pin handles became invalid when their filter closed.
  EXPECT_EQ(host_->GetPinState(queue, &state), STATUS_INVALID_HANDLE);
  EXPECT_EQ(host_->Close(input, requester_), STATUS_INVALID_HANDLE);
  ShutDownClean();
}

}  // namespace
}  // namespace kstest
