// Property requests: the header, instance data and data buffer as the layer checks
// them, node properties, basic support, the pin set and data intersection.

#include "tests/ks/ks_fixture.h"

namespace kstest {
namespace {

// Builds the raw property request as bytes, a serialized KSPROPERTY resized to totalBytes, so
// callers can cut the header short (23 gives one byte less than the 24-byte header) or leave
// zeroed room after it for instance data, which the tests write at offset 24.
std::vector<uint8_t> Header(const GUID& set, ULONG id, ULONG flags, size_t totalBytes = sizeof(KSPROPERTY)) {
  KSPROPERTY property{};
  property.Set = set;
  property.Id = id;
  property.Flags = flags;
  std::vector<uint8_t> bytes = Bytes(property);
  bytes.resize(totalBytes);
  return bytes;
}

// Each test starts with the device started and one filter open, which is the default target of
// every request made through Raw.
class KsPropertyTest : public KsTest {
 protected:
  // The base SetUp runs first, and the filter is opened only after StartDevice, so every test
  // talks to a running device.
  void SetUp() override {
    KsTest::SetUp();
    StartDevice();
    filter_ = OpenFilter();
  }
  // Sends one property request to object, or to the fixture's filter when object is 0, and returns
  // the layer's status. The data buffer is dataBytes long and pre-filled with 0x5C. A zero length
  // passes a null data pointer, which is how the size query is made. When asked, the byte count
  // the host reports is copied to returned.
  NTSTATUS Raw(const std::vector<uint8_t>& property, ULONG dataBytes, std::vector<uint8_t>* data = nullptr,
               uint32_t* returned = nullptr, Handle object = 0) {
    std::vector<uint8_t> local;
    std::vector<uint8_t>& buffer = data ? *data : local;
    // The 0x5C fill lets tests tell the bytes the layer wrote from the ones it left alone. As a
    // SET value it is also the 0x5C5C5C5C that the ranged item refuses.
    buffer.assign(dataBytes, 0x5C);
    uint32_t bytes = 0;
    // bytes starts at 0 and is always copied out, so a failing call that reports nothing shows up
    // as 0 in returned.
    NTSTATUS status = host_->Property(object ? object : filter_, property.data(), (uint32_t)property.size(),
                                      buffer.empty() ? nullptr : buffer.data(), dataBytes, &bytes, requester_);
    if (returned) *returned = bytes;
    return status;
  }
  Handle filter_ = 0;
};

// Requests that must be refused before (or by) the handler, with the status and the
// byte count the caller gets back.
TEST_F(KsPropertyTest, MalformedRequestsGetTheirStatusAndNeededSize) {
  // One refused request: the bytes sent as the property, the data length, and the status and byte
  // count the caller must see.
  struct Case {
    const char* what;
    std::vector<uint8_t> property;
    ULONG dataBytes;
    NTSTATUS status;
    uint32_t returned;
  };
  const ULONG get = KSPROPERTY_TYPE_GET, set = KSPROPERTY_TYPE_SET;
  // Sizes in use: 32 is the header plus 8 bytes of instance for the echo item, and 31 is one short
  // of that. 28 is the header plus a ULONG giving the size the sized item should ask for. 24 is a
  // bare header, which is too short for a node request. Cases are patched below by their index, so
  // keep this order.
  std::vector<Case> cases = {
      {"header cut short", Header(TESTPROPSETID_Test, TESTPROP_COUNTER, get, 23), 4, STATUS_INVALID_BUFFER_SIZE, 0},
      {"unknown set", Header(KSPROPSETID_Audio, TESTPROP_COUNTER, get), 4, STATUS_NOT_FOUND, 0},
      {"unknown item", Header(TESTPROPSETID_Test, 99, get), 4, STATUS_NOT_FOUND, 0},
      {"no verb", Header(TESTPROPSETID_Test, TESTPROP_COUNTER, 0), 4, STATUS_INVALID_PARAMETER, 0},
      {"two verbs", Header(TESTPROPSETID_Test, TESTPROP_COUNTER, get | set), 4, STATUS_INVALID_PARAMETER, 0},
      {"set on a read-only item", Header(TESTPROPSETID_Test, TESTPROP_ECHO, set, 32), 8, STATUS_INVALID_DEVICE_REQUEST, 0},
      {"instance shorter than the item's minimum", Header(TESTPROPSETID_Test, TESTPROP_ECHO, get, 31), 8,
       STATUS_INVALID_BUFFER_SIZE, 0},
      {"no data buffer: size query", Header(TESTPROPSETID_Test, TESTPROP_COUNTER, get), 0, STATUS_BUFFER_OVERFLOW, 4},
      {"data buffer short", Header(TESTPROPSETID_Test, TESTPROP_COUNTER, get), 3, STATUS_BUFFER_TOO_SMALL, 4},
      {"handler refuses the value", Header(TESTPROPSETID_Test, TESTPROP_RANGED, set), 4, STATUS_INVALID_PARAMETER, 0},
      {"handler reports the size it needs", Header(TESTPROPSETID_Test, TESTPROP_SIZED, get, 28), 8,
       STATUS_BUFFER_OVERFLOW, 64},
      {"node property without a node", Header(TESTPROPSETID_Node, TESTNODE_LEVEL, get | KSPROPERTY_TYPE_TOPOLOGY, 24),
       4, STATUS_INVALID_BUFFER_SIZE, 0},
      {"pin set: pin id out of range", Header(KSPROPSETID_Pin, KSPROPERTY_PIN_CINSTANCES, get, sizeof(KSP_PIN)), 8,
       STATUS_INVALID_PARAMETER, 0},
      {"pin set: no pin id", Header(KSPROPSETID_Pin, KSPROPERTY_PIN_CINSTANCES, get), 8, STATUS_INVALID_BUFFER_SIZE, 0},
      {"pin set is read-only", Header(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, set), 4, STATUS_INVALID_DEVICE_REQUEST, 0},
  };
  // The ranged item refuses 0x5C5C5C5C; the sized item is asked for 64 bytes; the pin id is 77.
  cases[9].property.resize(24);
  // Case 10 carries 64 as its instance, so the handler asks for 64 bytes against the 8 offered and
  // the caller gets BUFFER_OVERFLOW with 64.
  ULONG sized = 64;
  memcpy(cases[10].property.data() + 24, &sized, 4);
  // Case 12 puts 77 in the KSP_PIN pin id right after the header, far beyond the filter's pins, so
  // the pin set answers INVALID_PARAMETER.
  ULONG pinId = 77;
  memcpy(cases[12].property.data() + 24, &pinId, 4);
  // Each case checks both the status and the byte count. SCOPED_TRACE names the failing case in
  // the test output.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t returned = 0xDEAD;
    EXPECT_EQ(Raw(c.property, c.dataBytes, nullptr, &returned), c.status);
    EXPECT_EQ(returned, c.returned);
  }
}

// Every length from 0 to past the records, on every item: a status, never a crash.
TEST_F(KsPropertyTest, EveryShortLengthOnEveryItemIsAnswered) {
  struct Item {
    GUID set;
    ULONG id;
    ULONG flags;
  };
  std::vector<Item> items;
  for (ULONG id = 0; id <= 5; ++id) {
    // Node-set items carry the TOPOLOGY flag so they are routed as node requests.
    for (ULONG flags : {KSPROPERTY_TYPE_GET, KSPROPERTY_TYPE_SET, KSPROPERTY_TYPE_BASICSUPPORT}) {
      items.push_back({TESTPROPSETID_Test, id, flags});
      items.push_back({TESTPROPSETID_Node, id, flags | KSPROPERTY_TYPE_TOPOLOGY});
    }
  }
  for (ULONG id = 0; id <= 14; ++id) items.push_back({KSPROPSETID_Pin, id, KSPROPERTY_TYPE_GET});
  for (const Item& item : items) {
    for (ULONG propertyBytes = 0; propertyBytes <= 48; propertyBytes += 4) {
      for (ULONG dataBytes : {0u, 1u, 3u, 4u, 7u, 8u, 39u, 40u, 64u}) {
        // The header is built at full size and then cut, so short lengths truncate the KSPROPERTY
        // itself and longer ones add zeroed instance bytes.
        std::vector<uint8_t> property = Header(item.set, item.id, item.flags, std::max<ULONG>(propertyBytes, 24));
        property.resize(propertyBytes);
        NTSTATUS status = Raw(property, dataBytes);
        if (propertyBytes < sizeof(KSPROPERTY)) EXPECT_EQ(status, STATUS_INVALID_BUFFER_SIZE);
      }
    }
  }
}

TEST_F(KsPropertyTest, InstanceIsReadFromItsOwnCopyWhenOneBufferIsBoth) {
  // The tool's convention: one buffer as instance and as data, of the record's size.
  std::vector<uint8_t> request = Header(TESTPROPSETID_Test, TESTPROP_ECHO, KSPROPERTY_TYPE_GET, 32);
  // The instance is two ULONGs, 41 and 21, placed right after the 24-byte header.
  ULONG instance[2] = {41, 21};
  memcpy(request.data() + 24, instance, sizeof(instance));
  // The data pointer aims at the instance bytes, so the handler's output overwrites its own input.
  // The expected 42s hold only if the layer reads the instance before the handler writes.
  uint8_t* shared = request.data() + 24;
  uint32_t returned = 0;
  // The whole 32-byte request is the property, and the last 8 of those bytes are also the data
  // buffer.
  ASSERT_EQ(host_->Property(filter_, request.data(), 32, shared, 8, &returned, requester_), STATUS_SUCCESS);
  ULONG result[2];
  memcpy(result, shared, sizeof(result));
  EXPECT_EQ(result[0], 42u);
  EXPECT_EQ(result[1], 42u);
  EXPECT_EQ(returned, 8u);
}

TEST_F(KsPropertyTest, HandlerByteCountIsWhatTheCallerGets) {
  // The sized item's instance asks for 12 bytes, and the 40-byte data buffer is larger than that.
  std::vector<uint8_t> request = Header(TESTPROPSETID_Test, TESTPROP_SIZED, KSPROPERTY_TYPE_GET, 28);
  ULONG wanted = 12;
  memcpy(request.data() + 24, &wanted, 4);
  std::vector<uint8_t> data;
  uint32_t returned = 0;
  ASSERT_EQ(Raw(request, 40, &data, &returned), STATUS_SUCCESS);
  EXPECT_EQ(returned, 12u);
  // Byte 11 is the last one the handler wrote. Byte 12 still holds Raw's 0x5C fill, so nothing
  // past the reported 12 bytes was touched.
  EXPECT_EQ(data[11], 0xA5);
  EXPECT_EQ(data[12], 0x5C) << "bytes past the handler's count are the caller's own";
}

TEST_F(KsPropertyTest, SetThenGetRoundTripsThroughTheFilterContext) {
  ULONG value = 1234;
  // Request is the fixture's helper, here with no instance bytes. The SET writes 1234 into the
  // context of filter_.
  ASSERT_EQ(Request(filter_, TESTPROPSETID_Test, TESTPROP_COUNTER, KSPROPERTY_TYPE_SET, {}, &value, 4), STATUS_SUCCESS);
  // A second filter opened after the SET reads back 0, while filter_ still reads 1234.
  Handle other = OpenFilter();
  ULONG seen = 0;
  ASSERT_EQ(Request(other, TESTPROPSETID_Test, TESTPROP_COUNTER, KSPROPERTY_TYPE_GET, {}, &seen, 4), STATUS_SUCCESS);
  EXPECT_EQ(seen, 0u) << "each filter instance has its own context";
  ASSERT_EQ(Request(filter_, TESTPROPSETID_Test, TESTPROP_COUNTER, KSPROPERTY_TYPE_GET, {}, &seen, 4), STATUS_SUCCESS);
  EXPECT_EQ(seen, 1234u);
}

TEST_F(KsPropertyTest, NodePropertiesReachTheNodesTable) {
  KSP_NODE node{};
  // Node requests need the TOPOLOGY flag and a KSP_NODE, whose NodeId follows the header.
  node.Property = {{{TESTPROPSETID_Node, TESTNODE_LEVEL, KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY}}};
  node.NodeId = 0;
  LONG level = -7;
  uint32_t returned = 0;
  // Stores -7 in node 0. The GET that follows, with level cleared to 0, must read it back with a
  // 4-byte count.
  ASSERT_EQ(host_->Property(filter_, &node, sizeof(node), &level, 4, &returned, requester_), STATUS_SUCCESS);
  node.Property.Flags = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY;
  level = 0;
  ASSERT_EQ(host_->Property(filter_, &node, sizeof(node), &level, 4, &returned, requester_), STATUS_SUCCESS);
  EXPECT_EQ(level, -7);
  EXPECT_EQ(returned, 4u);
  // A node that does not exist, and the node's set addressed to the filter itself.
  node.NodeId = 1;
  // Only node 0 is accepted; node 1 is refused as INVALID_PARAMETER.
  EXPECT_EQ(host_->Property(filter_, &node, sizeof(node), &level, 4, &returned, requester_), STATUS_INVALID_PARAMETER);
  node.NodeId = 0;
  node.Property.Flags = KSPROPERTY_TYPE_GET;
  // Without TOPOLOGY the node set is looked up among the filter's own sets, where it is not found.
  EXPECT_EQ(host_->Property(filter_, &node, sizeof(node), &level, 4, &returned, requester_), STATUS_NOT_FOUND);
}

TEST_F(KsPropertyTest, BasicSupportDescribesAccessAndValues) {
  // The ranged item is read and written with LONG values, checked against a stepped range of 0 to
  // 100 with a default of 50.
  std::vector<uint8_t> request = Header(TESTPROPSETID_Test, TESTPROP_RANGED, KSPROPERTY_TYPE_BASICSUPPORT);
  // The full answer is the description, then a members header with one stepping range, then a
  // second members header with the default LONG. That default therefore sits in the last 4 bytes.
  const ULONG full = sizeof(KSPROPERTY_DESCRIPTION) + 2 * sizeof(KSPROPERTY_MEMBERSHEADER) +
                     sizeof(KSPROPERTY_STEPPING_LONG) + sizeof(LONG);
  std::vector<uint8_t> data;
  uint32_t returned = 0;
  // An empty buffer is a size query: OVERFLOW and the full size.
  EXPECT_EQ(Raw(request, 0, &data, &returned), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(returned, full);
  // Exactly 4 bytes is enough for the access flags alone, the first field of the description.
  ASSERT_EQ(Raw(request, 4, &data, &returned), STATUS_SUCCESS);
  ULONG access;
  memcpy(&access, data.data(), 4);
  EXPECT_EQ(access, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT);
  ASSERT_EQ(Raw(request, full, &data, &returned), STATUS_SUCCESS);
  EXPECT_EQ(returned, full);
  KSPROPERTY_DESCRIPTION description;
  memcpy(&description, data.data(), sizeof(description));
  EXPECT_EQ(description.DescriptionSize, full);
  // VT_I4 is the variant type of a 32-bit signed integer, matching the LONG values.
  EXPECT_EQ(description.PropTypeSet.Id, (ULONG)VT_I4);
  EXPECT_EQ(description.MembersListCount, 2u);
  KSPROPERTY_MEMBERSHEADER members;
  KSPROPERTY_STEPPING_LONG steps;
  // The first members header follows the description directly, and its stepping range follows that
  // header.
  memcpy(&members, data.data() + sizeof(description), sizeof(members));
  memcpy(&steps, data.data() + sizeof(description) + sizeof(members), sizeof(steps));
  EXPECT_EQ(members.MembersFlags, KSPROPERTY_MEMBER_STEPPEDRANGES);
  EXPECT_EQ(steps.Bounds.SignedMinimum, 0);
  EXPECT_EQ(steps.Bounds.SignedMaximum, 100);
  LONG defaultValue;
  // Read from the end, past the second members header.
  memcpy(&defaultValue, data.data() + full - 4, 4);
  EXPECT_EQ(defaultValue, 50);
}

TEST_F(KsPropertyTest, PinSetListsPinsInstancesAndRanges) {
  // Builds a KSP_PIN request, which is the header followed by the pin id, for a GET of pin-set
  // item id on pin pin.
  auto pinRequest = [](ULONG id, ULONG pin) {
    KSP_PIN request{};
    request.Property = {{{KSPROPSETID_Pin, id, KSPROPERTY_TYPE_GET}}};
    request.PinId = pin;
    return Bytes(request);
  };
  std::vector<uint8_t> data;
  // CTYPES takes no pin id, so a bare header is enough. Only the low byte of the count is
  // compared.
  ASSERT_EQ(Raw(Header(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET), 4, &data), STATUS_SUCCESS);
  EXPECT_EQ(data[0], TESTPIN_COUNT);

  struct Scalar {
    ULONG id, pin, expected;
  };
  // Four-byte answers, each checked per pin: data flow, necessary instances and communication.
  for (Scalar s : {Scalar{KSPROPERTY_PIN_DATAFLOW, TESTPIN_INPUT, KSPIN_DATAFLOW_IN},
                   Scalar{KSPROPERTY_PIN_DATAFLOW, TESTPIN_VIDEO, KSPIN_DATAFLOW_OUT},
                   Scalar{KSPROPERTY_PIN_NECESSARYINSTANCES, TESTPIN_INPUT, 1},
                   Scalar{KSPROPERTY_PIN_NECESSARYINSTANCES, TESTPIN_VIDEO, 0},
                   Scalar{KSPROPERTY_PIN_COMMUNICATION, TESTPIN_VIDEO, KSPIN_COMMUNICATION_BOTH}}) {
    SCOPED_TRACE(testing::Message() << "item " << s.id << " pin " << s.pin);
    ASSERT_EQ(Raw(pinRequest(s.id, s.pin), 4, &data), STATUS_SUCCESS);
    ULONG value;
    memcpy(&value, data.data(), 4);
    EXPECT_EQ(value, s.expected);
  }

  // The category is a 16-byte GUID, compared byte for byte.
  ASSERT_EQ(Raw(pinRequest(KSPROPERTY_PIN_CATEGORY, TESTPIN_VIDEO), 16, &data), STATUS_SUCCESS);
  EXPECT_EQ(memcmp(data.data(), &PINNAME_VIDEO_CAPTURE, 16), 0);

  KSPIN_CINSTANCES instances;
  // KSPIN_CINSTANCES is two ULONGs, PossibleCount then CurrentCount. The input pin allows one
  // instance and has none yet.
  ASSERT_EQ(Raw(pinRequest(KSPROPERTY_PIN_CINSTANCES, TESTPIN_INPUT), 8, &data), STATUS_SUCCESS);
  memcpy(&instances, data.data(), 8);
  EXPECT_EQ(instances.PossibleCount, 1u);
  EXPECT_EQ(instances.CurrentCount, 0u);
  // Opening one input pin on filter_ raises its current count to 1.
  CreateInputPin(filter_);
  ASSERT_EQ(Raw(pinRequest(KSPROPERTY_PIN_CINSTANCES, TESTPIN_INPUT), 8, &data), STATUS_SUCCESS);
  memcpy(&instances, data.data(), 8);
  EXPECT_EQ(instances.CurrentCount, 1u);
  // The global count takes in the pins of every open filter of the factory; the
  // filter's own count only its own. A closed filter's pins leave both.
  const Handle other = OpenFilter();
  // Reads CurrentCount for pin-set item id on the input pin, sent to the given filter through
  // Raw's object argument.
  auto counts = [&](ULONG id, Handle filter) {
    KSPIN_CINSTANCES got{};
    EXPECT_EQ(Raw(pinRequest(id, TESTPIN_INPUT), 8, &data, nullptr, filter), STATUS_SUCCESS);
    memcpy(&got, data.data(), 8);
    return got.CurrentCount;
  };
  // The new filter has no pin of its own, but the global count already includes filter_'s pin.
  EXPECT_EQ(counts(KSPROPERTY_PIN_CINSTANCES, other), 0u);
  EXPECT_EQ(counts(KSPROPERTY_PIN_GLOBALCINSTANCES, other), 1u);
  CreateInputPin(other);
  // Global is now 2, one pin on each filter. After the second filter closes, both counts on
  // filter_ fall back to 1.
  EXPECT_EQ(counts(KSPROPERTY_PIN_GLOBALCINSTANCES, filter_), 2u);
  EXPECT_EQ(host_->Close(other, requester_), STATUS_SUCCESS);
  EXPECT_EQ(counts(KSPROPERTY_PIN_GLOBALCINSTANCES, filter_), 1u);
  EXPECT_EQ(counts(KSPROPERTY_PIN_CINSTANCES, filter_), 1u);

  // The ranges: the size first, then the list with the video range whole.
  uint32_t returned = 0;
  // One KSMULTIPLE_ITEM header followed by the single video range.
  const uint32_t listBytes = sizeof(KSMULTIPLE_ITEM) + sizeof(KS_DATARANGE_VIDEO);
  // A zero-length buffer gets OVERFLOW with the size needed. A non-empty buffer that is too short,
  // here 100 bytes, gets BUFFER_TOO_SMALL instead.
  EXPECT_EQ(Raw(pinRequest(KSPROPERTY_PIN_DATARANGES, TESTPIN_VIDEO), 0, &data, &returned), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(returned, listBytes);
  EXPECT_EQ(Raw(pinRequest(KSPROPERTY_PIN_DATARANGES, TESTPIN_VIDEO), 100, &data, &returned), STATUS_BUFFER_TOO_SMALL);
  ASSERT_EQ(Raw(pinRequest(KSPROPERTY_PIN_DATARANGES, TESTPIN_VIDEO), listBytes, &data, &returned), STATUS_SUCCESS);
  KSMULTIPLE_ITEM list;
  memcpy(&list, data.data(), sizeof(list));
  EXPECT_EQ(list.Size, listBytes);
  EXPECT_EQ(list.Count, 1u);
  KS_DATARANGE_VIDEO range;
  memcpy(&range, data.data() + sizeof(list), sizeof(range));
  EXPECT_EQ(range.VideoInfoHeader.bmiHeader.biWidth, kTestWidth);

  // 32 bytes is the 8-byte KSMULTIPLE_ITEM plus one 24-byte KSPIN_MEDIUM, which is read just past
  // that header.
  ASSERT_EQ(Raw(pinRequest(KSPROPERTY_PIN_MEDIUMS, TESTPIN_INPUT), 32, &data, &returned), STATUS_SUCCESS);
  KSPIN_MEDIUM medium;
  memcpy(&medium, data.data() + sizeof(KSMULTIPLE_ITEM), sizeof(medium));
  EXPECT_TRUE(IsEqualGUID(medium.Set, TESTDRV_INPUT_MEDIUM));
  EXPECT_EQ(medium.Id, 7u);
}

TEST_F(KsPropertyTest, IntersectionAnswersTheSizeQueryThenTheFormat) {
  KS_DATARANGE_VIDEO wanted = VideoRange();
  // IntersectionRequest is the fixture's builder of a pin-addressed request that carries the given
  // ranges.
  std::vector<uint8_t> request = IntersectionRequest(TESTPIN_VIDEO, {Bytes(wanted)});
  std::vector<uint8_t> data;
  uint32_t returned = 0;
  // The same size-query rule as the range list: zero length gives OVERFLOW with the format's size,
  // and a short non-empty buffer gives BUFFER_TOO_SMALL.
  EXPECT_EQ(Raw(request, 0, &data, &returned), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(returned, sizeof(KS_DATAFORMAT_VIDEOINFOHEADER));
  EXPECT_EQ(Raw(request, 100, &data, &returned), STATUS_BUFFER_TOO_SMALL);
  // The size just reported is passed back as the buffer length.
  ASSERT_EQ(Raw(request, returned, &data, &returned), STATUS_SUCCESS);
  EXPECT_EQ(returned, sizeof(KS_DATAFORMAT_VIDEOINFOHEADER));
  KS_DATAFORMAT_VIDEOINFOHEADER format;
  memcpy(&format, data.data(), sizeof(format));
  EXPECT_EQ(format.DataFormat.FormatSize, sizeof(format));
  EXPECT_TRUE(IsEqualGUID(format.DataFormat.Specifier, KSDATAFORMAT_SPECIFIER_VIDEOINFO));
  EXPECT_EQ(format.VideoInfoHeader.bmiHeader.biSizeImage, kTestFrameBytes);
}

TEST_F(KsPropertyTest, IntersectionTriesEachCallerRangeInTurn) {
  // The video pin rejects a 320 by 240 range and an audio range, so a request holding only those
  // two gets NO_MATCH.
  KS_DATARANGE_VIDEO wrongSize = VideoRange(320, 240);
  KS_DATARANGE_VIDEO right = VideoRange();
  KSDATARANGE audio{};
  audio.FormatSize = sizeof(audio);
  audio.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  std::vector<uint8_t> data;
  uint32_t returned = 0;
  EXPECT_EQ(Raw(IntersectionRequest(TESTPIN_VIDEO, {Bytes(audio), Bytes(wrongSize)}), 200, &data, &returned),
            STATUS_NO_MATCH);
  // With the matching range second, the first range's failure does not end the search.
  ASSERT_EQ(Raw(IntersectionRequest(TESTPIN_VIDEO, {Bytes(wrongSize), Bytes(right)}), 200, &data, &returned),
            STATUS_SUCCESS);
  EXPECT_EQ(returned, sizeof(KS_DATAFORMAT_VIDEOINFOHEADER));
  // A pin without a handler answers with its own range.
  KSDATARANGE any{};
  // A bare KSDATARANGE whose FormatSize is its own size. The queue pin answers with its own range,
  // which is sizeof(KSDATARANGE_AUDIO) bytes.
  any.FormatSize = sizeof(any);
  ASSERT_EQ(Raw(IntersectionRequest(TESTPIN_QUEUE, {Bytes(any)}), 200, &data, &returned), STATUS_SUCCESS);
  EXPECT_EQ(returned, sizeof(KSDATARANGE_AUDIO));
}

// Each case edits one size or count field in an otherwise valid request, and must get
// INVALID_BUFFER_SIZE.
TEST_F(KsPropertyTest, IntersectionWithLyingSizesIsRefusedBeforeAnyHandler) {
  KS_DATARANGE_VIDEO wanted = VideoRange();
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> spoil;
  };
  // The KSMULTIPLE_ITEM sits after the KSP_PIN, with its Size at list and its Count at list + 4.
  // The first range's FormatSize sits at first.
  const size_t list = sizeof(KSP_PIN);
  const size_t first = list + sizeof(KSMULTIPLE_ITEM);
  // The byte writes set the low bytes of those ULONG fields. Writing 0x40 to byte 1 of FormatSize
  // adds 0x4000, far past the list. A Count of 9 claims nine ranges where the list holds one.
  std::vector<Case> cases = {
      {"list larger than the request", [&](auto& r) { r[list] = 0xFF; r[list + 1] = 0xFF; }},
      {"list smaller than its header", [&](auto& r) { r[list] = 4; r[list + 1] = 0; }},
      {"range larger than the list", [&](auto& r) { r[first + 1] = 0x40; }},
      {"range smaller than a range header", [&](auto& r) { r[first] = 8; r[first + 1] = 0; }},
      {"more ranges than the list holds", [&](auto& r) { r[list + 4] = 9; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> request = IntersectionRequest(TESTPIN_VIDEO, {Bytes(wanted)});
    // Each case spoils a freshly built request, so only one field is wrong at a time.
    c.spoil(request);
    std::vector<uint8_t> data;
    EXPECT_EQ(Raw(request, 200, &data), STATUS_INVALID_BUFFER_SIZE);
  }
}

TEST_F(KsPropertyTest, PinPropertiesFindTheirPin) {
  CreateInputPin(filter_);
  Handle video = CreateVideoPin(filter_);
  // The dropped-frames struct begins with a KSPROPERTY. The header is padded to the struct's size
  // so the request is a full record.
  KSPROPERTY_DROPPEDFRAMES_CURRENT_S dropped{};
  std::vector<uint8_t> request = Header(PROPSETID_VIDCAP_DROPPEDFRAMES, KSPROPERTY_DROPPEDFRAMES_CURRENT,
                                        KSPROPERTY_TYPE_GET, sizeof(dropped));
  uint32_t returned = 0;
  // Sent to the video pin's handle, the request reaches the pin's own property set.
  ASSERT_EQ(host_->Property(video, request.data(), (uint32_t)request.size(), &dropped, sizeof(dropped), &returned,
                            requester_),
            STATUS_SUCCESS);
  EXPECT_EQ(dropped.AverageFrameSize, kTestFrameBytes);
  EXPECT_EQ(returned, sizeof(dropped));
  // The filter's own set is not the pin's.
  ULONG value = 0;
  // A pin handle does not expose the filter's test set.
  EXPECT_EQ(Request(video, TESTPROPSETID_Test, TESTPROP_COUNTER, KSPROPERTY_TYPE_GET, {}, &value, 4), STATUS_NOT_FOUND);
  // 999 is not a handle the host gave out in this test.
  EXPECT_EQ(host_->Property(999, request.data(), (uint32_t)request.size(), &dropped, sizeof(dropped), &returned,
                            requester_),
            STATUS_INVALID_HANDLE);
}

}  // namespace
}  // namespace kstest
