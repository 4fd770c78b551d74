// A client's session with the host, in process and in virtual time: what each
// request does, what it is refused, and what the session leaves behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host/server_session.h"
#include "platform/kernel/kx.h"
#include "tests/host/host_rig.h"
#include "tests/ks/testdriver/testdriver.h"

namespace kx::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies the object bytes of `record`, padding included, into a vector exactly sizeof(T) long;
// every wire payload the tests send is built from these copies, one record after another.
template <typename T>
Bytes Of(const T& record) {
  Bytes out(sizeof(T));
  std::memcpy(out.data(), &record, sizeof(T));
  return out;
}

// Reads a T from `bytes` starting at offset `at`. When fewer than sizeof(T) bytes remain there, it
// returns a zero-filled T instead of reading past the end. For example, a 4-byte reply read as an
// 8-byte record gives all zero fields, so a short or empty reply shows up as zeros in the checks.
template <typename T>
T As(const Bytes& bytes, size_t at = 0) {
  T record{};
  if (bytes.size() >= at + sizeof(T)) std::memcpy(&record, bytes.data() + at, sizeof(T));
  return record;
}

// One reply as the tests see it. The status stays STATUS_UNSUCCESSFUL until a reply header is
// read, and fd stays -1 unless the session handed over a descriptor with the reply.
struct Answer {
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  Bytes payload;
  int fd = -1;
};

// One client: its session and the requests it sends.
class Client {
 public:
  // Builds the session options from `privileged` and `trace` through Options and delegates to the
  // constructor below; the image name defaults to "capture.exe", which is not the test driver's
  // optional-input host.
  Client(kshost::Host& host, bool privileged, std::string image = "capture.exe",
         std::function<void(const std::string&)> trace = nullptr)
      : Client(host, Options(privileged, std::move(trace)), std::move(image)) {}
  // Whatever options the caller passes, the session is made with maxWaitMs set to 0.
  Client(kshost::Host& host, host::SessionOptions options, std::string image) : image_(std::move(image)) {
    options.maxWaitMs = 0;
    session_ = std::make_unique<host::Session>(host, options);
  }
  // The peer text "connection 1" is what the session's trace and log lines begin with; the trace
  // test expects exactly that prefix.
  static host::SessionOptions Options(bool privileged, std::function<void(const std::string&)> trace = nullptr) {
    host::SessionOptions options;
    options.privileged = privileged;
    options.trace = std::move(trace);
    options.peer = "connection 1";
    return options;
  }
  // Runs before the members are destroyed, so every mapping from Allocate is unmapped and every
  // descriptor a reply carried is closed while the session still exists; when End was called
  // earlier, the session has already gone by then.
  ~Client() {
    for (auto [mapping, size] : mappings_) ::munmap(mapping, size);
    for (int fd : fds_) ::close(fd);
  }

  // Sends one request under the next sequence number; the first request of a client is 1, because
  // sequence_ starts at 0. The reply header must echo the request's code and sequence, and its
  // payloadLength must equal the bytes after the header. The answer's payload is exactly those
  // bytes.
  Answer Call(wire::Code code, const Bytes& payload) {
    Answer answer;
    Bytes reply = session_->Handle(RequestMessage(code, payload, image_, ++sequence_), &answer.fd);
    // The client keeps every descriptor it receives so the destructor can close it; tests still
    // read answer.fd freely until then.
    if (answer.fd >= 0) fds_.push_back(answer.fd);
    auto header = As<wire::ReplyHeader>(reply);
    EXPECT_EQ(header.code, static_cast<uint16_t>(code));
    EXPECT_EQ(header.sequence, sequence_);
    EXPECT_EQ(header.payloadLength, reply.size() - sizeof(header));
    answer.status = header.status;
    answer.payload.assign(reply.begin() + sizeof(header), reply.end());
    return answer;
  }

  // Copies path.size() * 2 bytes, one UTF-16 code unit each, into the zeroed request, so the rest
  // of devicePath stays zero. Returns the handle from the reply, which is 0 when the reply is too
  // short to hold one.
  uint32_t Open(const std::u16string& path) {
    wire::OpenFilterRequest request{};
    std::memcpy(request.devicePath, path.data(), path.size() * 2);
    Answer answer = Call(wire::Code::OpenFilter, Of(request));
    EXPECT_EQ(answer.status, STATUS_SUCCESS);
    return As<wire::HandleReply>(answer.payload).handle;
  }

  // The payload is a PropertyRequest carrying the handle, the property's length, the data's length
  // and 0, then the property bytes, then the data bytes. The reply payload starts with a
  // PropertyReply, followed by whatever the property returned.
  Answer Property(uint32_t handle, const Bytes& property, const Bytes& data) {
    Bytes payload = Of(wire::PropertyRequest{handle, static_cast<uint32_t>(property.size()),
                                             static_cast<uint32_t>(data.size()), 0});
    payload.insert(payload.end(), property.begin(), property.end());
    payload.insert(payload.end(), data.begin(), data.end());
    return Call(wire::Code::Property, payload);
  }

  // The video pin with the format the filter's intersection picks.
  uint32_t VideoPin(uint32_t filter) {
    // A range asking for YUY2 at the test size with a VIDEOINFO specifier; FormatSize counts the
    // whole KS_DATARANGE_VIDEO, header included.
    KS_DATARANGE_VIDEO range{};
    range.DataRange.FormatSize = sizeof(range);
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_VIDEO;
    range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_YUY2;
    range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
    range.VideoInfoHeader.bmiHeader.biWidth = kTestWidth;
    range.VideoInfoHeader.bmiHeader.biHeight = kTestHeight;
    // A data-intersection GET on the test driver's video pin; the driver answers with the one
    // format it picks from the ranges that follow.
    KSP_PIN pin{};
    pin.Property.Set = KSPROPSETID_Pin;
    pin.Property.Id = KSPROPERTY_PIN_DATAINTERSECTION;
    pin.Property.Flags = KSPROPERTY_TYPE_GET;
    pin.PinId = TESTPIN_VIDEO;
    Bytes property = Of(pin);
    // The list header's size counts itself plus the single range, with a count of 1. The property
    // bytes end up as the KSP_PIN, then this header, then the range.
    Bytes list = Of(KSMULTIPLE_ITEM{sizeof(KSMULTIPLE_ITEM) + sizeof(range), 1});
    property.insert(property.end(), list.begin(), list.end());
    Bytes rangeBytes = Of(range);
    property.insert(property.end(), rangeBytes.begin(), rangeBytes.end());
    // The data buffer is sized for one KS_DATAFORMAT_VIDEOINFOHEADER, which is where the chosen
    // format comes back.
    Answer format = Property(filter, property, Bytes(sizeof(KS_DATAFORMAT_VIDEOINFOHEADER)));
    EXPECT_EQ(format.status, STATUS_SUCCESS);
    // The pin is created with the format bytes that follow the PropertyReply in the intersection
    // reply, so the pin gets exactly the format the filter picked.
    Bytes payload = Of(wire::CreatePinRequest{filter, TESTPIN_VIDEO, sizeof(KS_DATAFORMAT_VIDEOINFOHEADER), 0});
    payload.insert(payload.end(), format.payload.begin() + sizeof(wire::PropertyReply), format.payload.end());
    Answer created = Call(wire::Code::CreatePin, payload);
    EXPECT_EQ(created.status, STATUS_SUCCESS);
    return As<wire::HandleReply>(created.payload).handle;
  }

  // The state the pin actually reached comes from the reply's StateReply. A reply too short to
  // hold one reads as state 0, and the status is returned either way.
  NTSTATUS SetState(uint32_t pin, KSSTATE state, KSSTATE* reached = nullptr) {
    Answer answer = Call(wire::Code::SetState, Of(wire::StateRequest{pin, static_cast<uint32_t>(state)}));
    if (reached) *reached = static_cast<KSSTATE>(As<wire::StateReply>(answer.payload).state);
    return answer.status;
  }

  // Frames of a pin's pool, returned as they came, and the pool's mapping for its bytes.
  struct Pool {
    // The reply holds count, frameSize, frameStride and mappingSize. The tests find frame i's
    // bytes at base + i * frameStride.
    wire::AllocateFramesReply reply{};
    const uint8_t* base = nullptr;
  };
  // Allocates `count` frames on `pin` and maps the descriptor from the reply read-only and shared
  // over mappingSize bytes. The mapping is kept so the destructor can unmap it, which lets tests
  // go on reading frames after later requests.
  Pool Allocate(uint32_t pin, uint32_t count) {
    Pool pool;
    Answer frames = Call(wire::Code::AllocateFrames, Of(wire::AllocateFramesRequest{pin, count, 0, 0}));
    EXPECT_EQ(frames.status, STATUS_SUCCESS);
    pool.reply = As<wire::AllocateFramesReply>(frames.payload);
    void* mapping = ::mmap(nullptr, pool.reply.mappingSize, PROT_READ, MAP_SHARED, frames.fd, 0);
    EXPECT_NE(mapping, MAP_FAILED);
    mappings_.push_back({mapping, pool.reply.mappingSize});
    pool.base = static_cast<const uint8_t*>(mapping);
    return pool;
  }

  // The result of one Exchange: the reply's status, its ExchangeReply head, and one Taken entry
  // for each frame record the reply carried.
  struct Exchanged {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    wire::ExchangeReply head{};
    // One frame handed back: its wire record, its stream header, and its frame info. The info
    // stays zero when the record's header is too short to contain it.
    struct Taken {
      wire::ExchangeFrame record;
      KSSTREAM_HEADER header;
      KS_FRAME_INFO info;
    };
    std::vector<Taken> frames;
  };
  // The payload is an ExchangeRequest carrying 0, the number of returns, the number of pins and 0,
  // then every FrameRequest in order, then every ExchangePin. The reply is an ExchangeReply
  // followed by head.count records, each an ExchangeFrame followed by headerLength bytes of
  // headers.
  Exchanged Exchange(const std::vector<wire::FrameRequest>& returns, const std::vector<wire::ExchangePin>& pins) {
    Bytes payload = Of(wire::ExchangeRequest{0, static_cast<uint32_t>(returns.size()),
                                             static_cast<uint32_t>(pins.size()), 0});
    auto put = [&](const Bytes& record) { payload.insert(payload.end(), record.begin(), record.end()); };
    for (const auto& r : returns) put(Of(r));
    for (const auto& p : pins) put(Of(p));
    Answer answer = Call(wire::Code::Exchange, payload);
    Exchanged out;
    out.status = answer.status;
    out.head = As<wire::ExchangeReply>(answer.payload);
    size_t at = sizeof(wire::ExchangeReply);
    for (uint32_t n = 0; n < out.head.count; ++n) {
      Exchanged::Taken taken{};
      taken.record = As<wire::ExchangeFrame>(answer.payload, at);
      at += sizeof(taken.record);
      taken.header = As<KSSTREAM_HEADER>(answer.payload, at);
      // Frame info is read only when the reported header length covers a KSSTREAM_HEADER plus a
      // KS_FRAME_INFO.
      if (taken.record.headerLength >= sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO)) {
        taken.info = As<KS_FRAME_INFO>(answer.payload, at + sizeof(KSSTREAM_HEADER));
      }
      // The read position advances by the length the record reports, not by a fixed size, so the
      // next record is read from where it actually starts.
      at += taken.record.headerLength;
      out.frames.push_back(taken);
    }
    // With two frames whose headers each hold a KSSTREAM_HEADER plus a KS_FRAME_INFO, `at` ends at
    // sizeof(ExchangeReply) + 2 * (sizeof(ExchangeFrame) + headerLength); anything left over or
    // missing fails this check.
    EXPECT_EQ(at, answer.payload.size()) << "the reply holds its records and nothing else";
    return out;
  }

  // Destroys the session while the client still holds its descriptors and mappings, so tests can
  // see what the session's end leaves in them. session_ is null afterwards, so neither Call nor
  // Interrupt may follow.
  void End() { session_.reset(); }
  void Interrupt() { session_->Interrupt(); }

 private:
  // The image name sent with every request; the session passes it on to the driver and shows it in
  // trace lines.
  std::string image_;
  std::unique_ptr<host::Session> session_;
  // The last sequence number used. Call increments it before sending, so replies are checked
  // against 1, 2, 3 and so on.
  uint32_t sequence_ = 0;
  std::vector<int> fds_;
  // Pairs of address and length from Allocate, unmapped in the destructor.
  std::vector<std::pair<void*, size_t>> mappings_;
};

// Each test starts a fresh rig on virtual time, with at least one device path; the tests open
// paths()[0].
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Virtual time is switched on before the rig starts, so frame timing moves only when a test
    // calls kx::clock::Advance.
    kx::clock::UseVirtualTime();
    std::string error;
    ASSERT_TRUE(rig_.Start(&error)) << error;
    ASSERT_FALSE(rig_.paths().empty());
  }

  // A GET of the test set's counter property; the tests send it with 4 bytes of data.
  Bytes CounterGet() {
    KSPROPERTY property{};
    property.Set = TESTPROPSETID_Test;
    property.Id = TESTPROP_COUNTER;
    property.Flags = KSPROPERTY_TYPE_GET;
    return Of(property);
  }

  HostRig rig_;
};

TEST_F(SessionTest, HandlesBelongToTheSessionThatOpenedThem) {
  Client a(rig_.host(), true);
  Client b(rig_.host(), true);
  uint32_t filter = a.Open(rig_.paths()[0]);
  // The handle number is valid in a's session but not in b's, so b's request is refused.
  EXPECT_EQ(b.Property(filter, CounterGet(), Bytes(4)).status, STATUS_INVALID_HANDLE);
  // Because b's close is refused, a's filter is still open for the property check on the next
  // line.
  EXPECT_EQ(b.Call(wire::Code::Close, Of(wire::HandleRequest{filter, 0})).status, STATUS_INVALID_HANDLE);
  EXPECT_EQ(a.Property(filter, CounterGet(), Bytes(4)).status, STATUS_SUCCESS);
  // A filter handle is not a pin handle.
  EXPECT_EQ(a.SetState(filter, KSSTATE_RUN), STATUS_INVALID_HANDLE);
}

TEST_F(SessionTest, BoardAndDeviceControlNeedAPrivilegedRequester) {
  Bytes seen;
  // The handler records the request bytes it receives and answers with three bytes, so the test
  // can check what crosses in each direction.
  rig_.host().SetBoardControl([&](kshost::DeviceId, const void* request, uint32_t bytes, std::vector<uint8_t>* reply) {
    seen.assign(static_cast<const uint8_t*>(request), static_cast<const uint8_t*>(request) + bytes);
    *reply = {9, 8, 7};
    return STATUS_SUCCESS;
  });
  // The 3 is the length of the bytes that follow the request header; those three bytes are written
  // in right after it.
  Bytes board = Of(wire::BoardControlRequest{rig_.device(), 3});
  board.resize(board.size() + 3);
  std::memcpy(board.data() + sizeof(wire::BoardControlRequest), "\x01\x02\x03", 3);
  Bytes power = Of(wire::DeviceControlRequest{rig_.device(), static_cast<uint32_t>(wire::DeviceAction::PowerD0)});

  Client stranger(rig_.host(), false);
  EXPECT_EQ(stranger.Call(wire::Code::BoardControl, board).status, STATUS_ACCESS_DENIED);
  EXPECT_EQ(stranger.Call(wire::Code::DeviceControl, power).status, STATUS_ACCESS_DENIED);
  // The unprivileged requests were refused before the handler was reached, so it saw nothing.
  EXPECT_TRUE(seen.empty());

  Client owner(rig_.host(), true);
  Answer answer = owner.Call(wire::Code::BoardControl, board);
  EXPECT_EQ(answer.status, STATUS_SUCCESS);
  EXPECT_EQ(seen, (Bytes{1, 2, 3}));
  // The reply gives the handler's reply length, 3, and the same three bytes follow the
  // BoardControlReply.
  EXPECT_EQ(As<wire::BoardControlReply>(answer.payload).length, 3u);
  EXPECT_EQ(Bytes(answer.payload.begin() + sizeof(wire::BoardControlReply), answer.payload.end()), (Bytes{9, 8, 7}));
  EXPECT_EQ(owner.Call(wire::Code::DeviceControl, power).status, STATUS_SUCCESS);
}

TEST_F(SessionTest, TheRequestersImageNameReachesTheDriver) {
  // The test filter's input pin is necessary except for one host; without it the
  // video pin cannot leave STOP.
  struct Row {
    // A row's image name, the status SetState to RUN should get, and the state the reply should
    // report.
    const char* image;
    NTSTATUS status;
    KSSTATE reached;
  } rows[] = {{"capture.exe", STATUS_DEVICE_NOT_CONNECTED, KSSTATE_STOP},
              {TESTDRV_OPTIONAL_INPUT_HOST ".exe", STATUS_SUCCESS, KSSTATE_RUN}};
  for (const Row& row : rows) {
    // A fresh client per row, so each session carries its own image name in every request it
    // makes.
    Client client(rig_.host(), true, row.image);
    uint32_t pin = client.VideoPin(client.Open(rig_.paths()[0]));
    // Starting from PAUSE shows that the reply itself set `reached`, including to STOP in the
    // refused row.
    KSSTATE reached = KSSTATE_PAUSE;
    EXPECT_EQ(client.SetState(pin, KSSTATE_RUN, &reached), row.status) << row.image;
    EXPECT_EQ(reached, row.reached) << row.image;
  }
}

// The image name is the client's own text: the trace line carries it escaped, so that
// no name ends the line, forges another or sends the terminal a command.
TEST_F(SessionTest, TheTraceCarriesTheClientsImageNameEscaped) {
  // Each row gives a raw image name and how the trace line must show it. Control bytes and bytes
  // from 0x7F up become \xHH in upper-case hex, and a backslash is doubled. For example, "\r"
  // appears as \x0D.
  const struct {
    const char* image;
    const char* shown;
  } rows[] = {
      {"capture.exe", "capture.exe"},
      {"a\nkshost: stopped", "a\\x0Akshost: stopped"},
      {"\x1B[2J\x1B]0;t\x07", "\\x1B[2J\\x1B]0;t\\x07"},
      {"back\\slash\r\x7F\xC3\xA9", "back\\\\slash\\x0D\\x7F\\xC3\\xA9"},
  };
  for (const auto& row : rows) {
    std::vector<std::string> lines;
    // Each row has its own client and its own line collector, so the lines are counted per
    // session.
    Client client(rig_.host(), true, row.image, [&](const std::string& line) { lines.push_back(line); });
    client.Open(rig_.paths()[0]);
    // Open is the only request sent, so exactly one trace line is expected.
    ASSERT_EQ(lines.size(), 1u) << row.shown;
    // The line is the peer, the escaped image in brackets, the request's name, then the status as
    // 0x followed by eight hex digits.
    EXPECT_EQ(lines[0], std::string("connection 1 [") + row.shown + "] OpenFilter -> 0x00000000");
    // Every byte of the line must be printable ASCII, from 0x20 to 0x7E.
    for (char c : lines[0]) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << row.shown << ": byte " << int(c);
  }
}

TEST_F(SessionTest, FrameMemoryIsSealedAndEachFrameHandedOverOnce) {
  Client client(rig_.host(), true, TESTDRV_OPTIONAL_INPUT_HOST ".exe");
  uint32_t pin = client.VideoPin(client.Open(rig_.paths()[0]));
  // Queues frame `index` of the pin and returns only the status.
  auto queue = [&](uint32_t index) { return client.Call(wire::Code::QueueFrame, Of(wire::FrameRequest{pin, index})).status; };
  EXPECT_EQ(queue(0), STATUS_INVALID_DEVICE_STATE) << "no frame memory yet";

  Answer frames = client.Call(wire::Code::AllocateFrames, Of(wire::AllocateFramesRequest{pin, 3, 0, 0}));
  ASSERT_EQ(frames.status, STATUS_SUCCESS);
  ASSERT_GE(frames.fd, 0);
  auto reply = As<wire::AllocateFramesReply>(frames.payload);
  EXPECT_EQ(reply.count, 3u);
  EXPECT_EQ(reply.frameSize, kTestFrameBytes) << "the pin's framing decides the size";
  // The memory must be sealed so it cannot grow, cannot be mapped writable from now on, and cannot
  // have its seals changed.
  constexpr int kSeals = F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL;
  EXPECT_EQ(::fcntl(frames.fd, F_GET_SEALS) & kSeals, kSeals) << "nothing writes or grows it but the host's mapping";
  EXPECT_EQ(::fcntl(frames.fd, F_GETFL) & O_ACCMODE, O_RDONLY) << "the client's descriptor reads only";
  // Shrinking the memory is refused.
  EXPECT_NE(::ftruncate(frames.fd, 0), 0) << "a client cannot pull the memory from under the driver";
  EXPECT_EQ(::mmap(nullptr, reply.mappingSize, PROT_READ | PROT_WRITE, MAP_SHARED, frames.fd, 0), MAP_FAILED)
      << "nor write into it";
  struct stat info;
  ASSERT_EQ(::fstat(frames.fd, &info), 0);
  // The file's mode bits are owner-read only, which stops it being opened again for writing
  // through its path.
  EXPECT_EQ(info.st_mode & 07777, 0400u) << "nor may another user open it again to write";
  // A pin gets its frame memory once; a second allocation is refused.
  EXPECT_EQ(client.Call(wire::Code::AllocateFrames, Of(wire::AllocateFramesRequest{pin, 3, 0, 0})).status,
            STATUS_INVALID_DEVICE_STATE);

  EXPECT_EQ(queue(0), STATUS_INVALID_DEVICE_STATE) << "no reads in STOP";
  ASSERT_EQ(client.SetState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  EXPECT_EQ(queue(0), STATUS_SUCCESS);
  // Frame 0 is queued already, so queuing it again is refused.
  EXPECT_EQ(queue(0), STATUS_INVALID_DEVICE_STATE) << "the driver holds frame 0 already";
  // The pool holds indices 0 to 2, so 3 is a bad parameter rather than a state problem.
  EXPECT_EQ(queue(3), STATUS_INVALID_PARAMETER);
  // In PAUSE no frame completes, so the wait ends in STATUS_TIMEOUT.
  EXPECT_EQ(client.Call(wire::Code::WaitFrame, Of(wire::WaitFrameRequest{pin, 1000})).status, STATUS_TIMEOUT);
}

TEST_F(SessionTest, CompletedFramesCrossInSharedMemoryInOrder) {
  Client client(rig_.host(), true, TESTDRV_OPTIONAL_INPUT_HOST ".exe");
  uint32_t pin = client.VideoPin(client.Open(rig_.paths()[0]));
  Answer frames = client.Call(wire::Code::AllocateFrames, Of(wire::AllocateFramesRequest{pin, 4, 0, 0}));
  ASSERT_EQ(frames.status, STATUS_SUCCESS);
  auto pool = As<wire::AllocateFramesReply>(frames.payload);
  void* mapping = ::mmap(nullptr, pool.mappingSize, PROT_READ, MAP_SHARED, frames.fd, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  const auto* base = static_cast<const uint8_t*>(mapping);

  ASSERT_EQ(client.SetState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  for (uint32_t i = 0; i < pool.count; ++i) {
    ASSERT_EQ(client.Call(wire::Code::QueueFrame, Of(wire::FrameRequest{pin, i})).status, STATUS_SUCCESS);
  }
  ASSERT_EQ(client.SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  // All four frames are queued in PAUSE and the pin is set to RUN. Advancing four frame intervals
  // plus 1 ms lets each queued frame complete.
  kx::clock::Advance(kTestFrameInterval * pool.count + kx::ms(1));

  // Starts at -1 so that any first presentation time passes, and each later time must be greater
  // than the one before it.
  LONGLONG lastTime = -1;
  for (uint32_t n = 1; n <= pool.count; ++n) {
    Answer answer = client.Call(wire::Code::WaitFrame, Of(wire::WaitFrameRequest{pin, 0}));
    ASSERT_EQ(answer.status, STATUS_SUCCESS) << "frame " << n;
    auto reply = As<wire::FrameReply>(answer.payload);
    ASSERT_EQ(reply.headerLength, sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO));
    auto header = As<KSSTREAM_HEADER>(answer.payload, sizeof(reply));
    auto info = As<KS_FRAME_INFO>(answer.payload, sizeof(reply) + sizeof(KSSTREAM_HEADER));
    EXPECT_EQ(reply.frameIndex, n - 1) << "frames complete in the order they were queued";
    EXPECT_EQ(info.PictureNumber, static_cast<LONGLONG>(n));
    EXPECT_EQ(header.DataUsed, kTestFrameBytes);
    EXPECT_EQ(header.DataSlot, 0u) << "no host address crosses";
    EXPECT_TRUE(header.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_TIMEVALID);
    EXPECT_GT(header.PresentationTime.Time, lastTime);
    lastTime = header.PresentationTime.Time;
    // What the driver wrote is in the client's own mapping.
    LONGLONG written;
    // The driver writes the picture number into a frame's first eight bytes, so reading the
    // frame's slot in the client's mapping must give n.
    std::memcpy(&written, base + reply.frameIndex * pool.frameStride, sizeof(written));
    EXPECT_EQ(written, static_cast<LONGLONG>(n));
  }
  // All four frames have been taken, so a fifth wait times out.
  EXPECT_EQ(client.Call(wire::Code::WaitFrame, Of(wire::WaitFrameRequest{pin, 0})).status, STATUS_TIMEOUT);
  ::munmap(mapping, pool.mappingSize);
}

// Two filters of the device, each with its video pin: one request gives back the
// frames of both and takes what both completed.
TEST_F(SessionTest, OneExchangeQueuesAndTakesTheFramesOfTwoPins) {
  Client client(rig_.host(), true, TESTDRV_OPTIONAL_INPUT_HOST ".exe");
  const uint32_t a = client.VideoPin(client.Open(rig_.paths()[0]));
  const uint32_t b = client.VideoPin(client.Open(rig_.paths()[0]));
  Client::Pool poolA = client.Allocate(a, 2);
  Client::Pool poolB = client.Allocate(b, 3);
  ASSERT_EQ(client.SetState(a, KSSTATE_PAUSE), STATUS_SUCCESS);
  ASSERT_EQ(client.SetState(b, KSSTATE_PAUSE), STATUS_SUCCESS);

  // B wakes no wait, yet its frames are taken along with A's.
  const std::vector<wire::ExchangePin> both = {{a, wire::kExchangeWakes}, {b, 0}};
  // A's frames 0 and 1 and B's frames 2 and 0 are returned interleaved. All four are queued, none
  // is refused (kNoRecord), and nothing has completed because neither pin is running.
  Client::Exchanged first = client.Exchange({{a, 0}, {b, 2}, {a, 1}, {b, 0}}, both);
  EXPECT_EQ(first.status, STATUS_TIMEOUT) << "nothing runs yet";
  EXPECT_EQ(first.head.returned, 4u);
  EXPECT_EQ(first.head.refused, wire::kNoRecord);
  EXPECT_EQ(first.head.count, 0u);

  ASSERT_EQ(client.SetState(a, KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_EQ(client.SetState(b, KSSTATE_RUN), STATUS_SUCCESS);
  // Two intervals plus 1 ms completes two frames on each pin. B queued only two frames, so its
  // frame 1 has stayed the client's.
  kx::clock::Advance(kTestFrameInterval * 2 + kx::ms(1));
  Client::Exchanged taken = client.Exchange({}, both);
  ASSERT_EQ(taken.status, STATUS_SUCCESS);
  EXPECT_EQ(taken.head.returned, 0u);
  // A's frames first, in the order they were queued, then B's.
  struct Want {
    uint32_t pin, index;
    LONGLONG picture;
    const Client::Pool* pool;
  } want[] = {{a, 0, 1, &poolA}, {a, 1, 2, &poolA}, {b, 2, 1, &poolB}, {b, 0, 2, &poolB}};
  ASSERT_EQ(taken.frames.size(), std::size(want));
  for (size_t n = 0; n < std::size(want); ++n) {
    const auto& frame = taken.frames[n];
    SCOPED_TRACE("frame " + std::to_string(n));
    EXPECT_EQ(frame.record.pin, want[n].pin);
    EXPECT_EQ(frame.record.frameIndex, want[n].index);
    EXPECT_EQ(frame.record.frameStatus, STATUS_SUCCESS);
    EXPECT_EQ(frame.record.headerLength, sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO));
    EXPECT_EQ(frame.header.DataUsed, kTestFrameBytes);
    EXPECT_EQ(frame.header.DataSlot, 0u) << "no host address crosses";
    EXPECT_EQ(frame.info.PictureNumber, want[n].picture);
    LONGLONG written;
    std::memcpy(&written, want[n].pool->base + want[n].index * want[n].pool->reply.frameStride, sizeof(written));
    EXPECT_EQ(written, want[n].picture) << "the driver's bytes are in the client's mapping";
  }
  // What was taken is the client's again: it goes back once, and B's third frame is
  // still free to go.
  Client::Exchanged again = client.Exchange({{a, 1}, {b, 0}, {b, 1}}, both);
  EXPECT_EQ(again.status, STATUS_TIMEOUT);
  EXPECT_EQ(again.head.returned, 3u);
  // A's frame 1 was queued by the previous exchange, so returning it again is refused.
  EXPECT_EQ(client.Exchange({{a, 1}}, both).status, STATUS_INVALID_DEVICE_STATE);
}

TEST_F(SessionTest, AnExchangeReplyCarriesItsBoundAndTheRestComeWithTheNext) {
  Client client(rig_.host(), true, TESTDRV_OPTIONAL_INPUT_HOST ".exe");
  const uint32_t a = client.VideoPin(client.Open(rig_.paths()[0]));
  const uint32_t b = client.VideoPin(client.Open(rig_.paths()[0]));
  // Each pin gets half the bound plus four frames, so together they exceed the bound by eight. If
  // kMaxExchangeFrames were 64, count would be 36 and the total 72: the first reply carries A's 36
  // frames and B's indices 0 to 27, and the next reply carries B's remaining 8.
  const uint32_t count = wire::kMaxExchangeFrames / 2 + 4;
  client.Allocate(a, count);
  client.Allocate(b, count);
  std::vector<wire::FrameRequest> returns;
  for (uint32_t pin : {a, b}) {
    ASSERT_EQ(client.SetState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
    for (uint32_t i = 0; i < count; ++i) returns.push_back({pin, i});
  }
  // An exchange with returns only, naming no pins, queues every frame of both pins.
  ASSERT_EQ(client.Exchange(returns, {}).head.returned, 2 * count);
  ASSERT_EQ(client.SetState(a, KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_EQ(client.SetState(b, KSSTATE_RUN), STATUS_SUCCESS);
  kx::clock::Advance(kTestFrameInterval * count + kx::ms(1));

  const std::vector<wire::ExchangePin> both = {{a, wire::kExchangeWakes}, {b, wire::kExchangeWakes}};
  Client::Exchanged full = client.Exchange({}, both);
  ASSERT_EQ(full.status, STATUS_SUCCESS);
  EXPECT_EQ(full.frames.size(), wire::kMaxExchangeFrames);
  Client::Exchanged rest = client.Exchange({}, both);
  ASSERT_EQ(rest.status, STATUS_SUCCESS);
  EXPECT_EQ(rest.frames.size(), 2 * count - wire::kMaxExchangeFrames);
  // B's frames, oldest first, continue where the full reply stopped.
  EXPECT_EQ(rest.frames.front().record.pin, b);
  // A's frames fill `count` places in the full reply, so B's first frame in the rest sits at index
  // kMaxExchangeFrames - count.
  EXPECT_EQ(rest.frames.front().record.frameIndex, wire::kMaxExchangeFrames - count);
  EXPECT_EQ(client.Exchange({}, both).status, STATUS_TIMEOUT);
}

// Every record of a request is checked before anything is queued: a refused request
// names the record and leaves every frame where it was.
TEST_F(SessionTest, AnExchangeIsRefusedWholeWithTheRecordItNames) {
  Client client(rig_.host(), true, TESTDRV_OPTIONAL_INPUT_HOST ".exe");
  const uint32_t filter = client.Open(rig_.paths()[0]);
  const uint32_t pin = client.VideoPin(filter);
  // No frame memory is allocated on this pin.
  const uint32_t bare = client.VideoPin(client.Open(rig_.paths()[0]));  // no frame memory
  // This pin has frame memory but never leaves STOP.
  const uint32_t stopped = client.VideoPin(client.Open(rig_.paths()[0]));
  client.Allocate(pin, 3);
  client.Allocate(stopped, 2);
  ASSERT_EQ(client.SetState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  // Frame 2 is queued on the paused pin, so the rows below can return a frame the pin holds.
  ASSERT_EQ(client.Exchange({{pin, 2}}, {}).head.returned, 1u) << "frame 2 is the pin's now";

  const std::vector<wire::ExchangePin> none;
  const struct Row {
    const char* name;
    std::vector<wire::FrameRequest> returns;
    std::vector<wire::ExchangePin> pins;
    NTSTATUS status;
    // The index of the refused record, counting the returns first and then the pins. For "a filter
    // to take from", one return plus pin index 1 gives 2; for "a pin named twice", one return plus
    // pin index 2 gives 3.
    uint32_t refused;
  } rows[] = {
      {"a filter's handle", {{pin, 0}, {filter, 0}}, none, STATUS_INVALID_HANDLE, 1},
      {"a handle the session does not have", {{pin, 0}, {99, 0}}, none, STATUS_INVALID_HANDLE, 1},
      {"a pin without frame memory", {{bare, 0}}, none, STATUS_INVALID_DEVICE_STATE, 0},
      {"an index past the pool", {{pin, 0}, {pin, 3}}, none, STATUS_INVALID_PARAMETER, 1},
      {"an index near 4 G", {{pin, 0xFFFFFFFF}}, none, STATUS_INVALID_PARAMETER, 0},
      {"a frame the pin holds", {{pin, 0}, {pin, 2}}, none, STATUS_INVALID_DEVICE_STATE, 1},
      {"a frame returned twice", {{pin, 0}, {pin, 1}, {pin, 0}}, none, STATUS_INVALID_PARAMETER, 2},
      {"a filter to take from", {{pin, 0}}, {{pin, 0}, {filter, 0}}, STATUS_INVALID_HANDLE, 2},
      {"a pin without frame memory to take from", {}, {{bare, wire::kExchangeWakes}}, STATUS_INVALID_DEVICE_STATE, 0},
      {"a pin named twice", {{pin, 1}}, {{pin, 0}, {stopped, 0}, {pin, wire::kExchangeWakes}},
       STATUS_INVALID_PARAMETER, 3},
  };
  for (const Row& row : rows) {
    Client::Exchanged refused = client.Exchange(row.returns, row.pins);
    EXPECT_EQ(refused.status, row.status) << row.name;
    EXPECT_EQ(refused.head.refused, row.refused) << row.name;
    // Nothing is queued from a refused request, so every row starts with the frames where the
    // setup left them.
    EXPECT_EQ(refused.head.returned, 0u) << row.name;
    EXPECT_EQ(refused.head.count, 0u) << row.name;
  }
  // The pin refuses a read in STOP: the frames before go, the one after stays the client's.
  Client::Exchanged partial = client.Exchange({{pin, 0}, {stopped, 0}, {pin, 1}}, {{pin, 0}});
  EXPECT_EQ(partial.status, STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(partial.head.returned, 1u);
  EXPECT_EQ(partial.head.refused, 1u);
  Client::Exchanged rest = client.Exchange({{pin, 1}}, {{pin, 0}});
  EXPECT_EQ(rest.status, STATUS_TIMEOUT);
  EXPECT_EQ(rest.head.returned, 1u) << "frame 1 was still the client's";
  // Frame 0 went with the partial exchange, so returning it now is refused.
  EXPECT_EQ(client.Exchange({{pin, 0}}, {}).status, STATUS_INVALID_DEVICE_STATE) << "frame 0 went";
}

// A user's frame memory is bounded across all of their sessions and counted until it
// is gone: the host cuts a pool to nothing when its pin or its session goes, however
// long the client keeps the descriptor, and only then is it the user's no more.
TEST_F(SessionTest, FrameMemoryIsBoundedPerUserAcrossSessionsAndCutWhenItGoes) {
  // One frame's memory, rounded up to a multiple of 64 bytes; for example, 100 bytes round up to
  // 128.
  constexpr uint64_t kFrame = (kTestFrameBytes + 63) / 64 * 64;
  // One ledger shared by every session in this test, so each user's frame memory is counted across
  // all of their sessions.
  auto ledger = std::make_shared<host::FrameMemoryLedger>();
  std::vector<std::string> log;
  // Options for an unprivileged session of `uid` with a bound of four frames, the shared ledger,
  // and a log that collects lines.
  auto member = [&](uid_t uid) {
    host::SessionOptions options = Client::Options(false);
    options.uid = uid;
    options.userFrameMemory = 4 * kFrame;
    options.ledger = ledger;
    options.log = [&](const std::string& line) { log.push_back(line); };
    return options;
  };
  auto size = [](int fd) {
    struct stat info{};
    ::fstat(fd, &info);
    return static_cast<uint64_t>(info.st_size);
  };
  auto allocate = [](Client& client, uint32_t pin, uint32_t count) {
    return client.Call(wire::Code::AllocateFrames, Of(wire::AllocateFramesRequest{pin, count, 0, 0}));
  };
  Client a(rig_.host(), member(1000), "capture.exe");
  Client b(rig_.host(), member(1000), "capture.exe");
  const uint32_t pinA = a.VideoPin(a.Open(rig_.paths()[0]));
  const uint32_t pinB = b.VideoPin(b.Open(rig_.paths()[0]));
  Answer first = allocate(a, pinA, 3);
  ASSERT_EQ(first.status, STATUS_SUCCESS);
  // A holds 3 frames and B asks for 2 more under the same uid; 5 frames exceed the bound of 4, so
  // B is refused.
  EXPECT_EQ(allocate(b, pinB, 2).status, STATUS_QUOTA_EXCEEDED) << "5 frames' worth across the user's sessions";
  ASSERT_EQ(log.size(), 1u);
  // Both clients use the peer "connection 1", so the log line starts with that, followed by the
  // uid.
  EXPECT_NE(log[0].find("connection 1: frame memory refused: uid 1000 holds "), std::string::npos) << log[0];
  {
    // Another user, and a privileged one, are not held to this user's memory.
    Client other(rig_.host(), member(1001), "capture.exe");
    EXPECT_EQ(allocate(other, other.VideoPin(other.Open(rig_.paths()[0])), 3).status, STATUS_SUCCESS);
    host::SessionOptions root = Client::Options(true);
    // The privileged session has a bound of 0 and still gets 8 frames.
    root.userFrameMemory = 0;
    root.ledger = ledger;
    Client owner(rig_.host(), root, "capture.exe");
    EXPECT_EQ(allocate(owner, owner.VideoPin(owner.Open(rig_.paths()[0])), 8).status, STATUS_SUCCESS);
  }
  // The block's sessions have ended, so uid 1001 holds nothing any more.
  EXPECT_EQ(ledger->Held(1001), 0u);

  // The pin goes while the client keeps the descriptor: the memory goes with it.
  EXPECT_EQ(size(first.fd), 3 * kFrame);
  ASSERT_EQ(a.Call(wire::Code::Close, Of(wire::HandleRequest{pinA, 0})).status, STATUS_SUCCESS);
  // Closing the pin shrinks the memory to zero bytes even though the client still holds the
  // descriptor.
  EXPECT_EQ(size(first.fd), 0u);
  EXPECT_EQ(ledger->Held(1000), 0u);
  Answer second = allocate(b, pinB, 4);
  ASSERT_EQ(second.status, STATUS_SUCCESS) << "the user holds nothing now";
  EXPECT_EQ(ledger->Held(1000), 4 * kFrame);
  // And the session's end cuts what it left.
  b.End();
  EXPECT_EQ(size(second.fd), 0u);
  EXPECT_EQ(ledger->Held(1000), 0u);

  // A host that stops leaves the memory whole to the clients that still read it.
  const uint32_t again = a.VideoPin(a.Open(rig_.paths()[0]));
  Answer last = allocate(a, again, 2);
  ASSERT_EQ(last.status, STATUS_SUCCESS);
  a.Interrupt();
  a.End();
  // After Interrupt, the session's end leaves the memory at its full size, yet the ledger no
  // longer counts it.
  EXPECT_EQ(size(last.fd), 2 * kFrame);
  EXPECT_EQ(ledger->Held(1000), 0u);
}

TEST_F(SessionTest, AnEndedSessionLeavesNothingOpen) {
  // The count of live pool allocations before the session starts; after End it must be the same
  // again.
  int64_t before = kx::pool::LiveTotal();
  Client client(rig_.host(), true, TESTDRV_OPTIONAL_INPUT_HOST ".exe");
  uint32_t pin = client.VideoPin(client.Open(rig_.paths()[0]));
  ASSERT_EQ(client.Call(wire::Code::AllocateFrames, Of(wire::AllocateFramesRequest{pin, 2, 0, 0})).status,
            STATUS_SUCCESS);
  ASSERT_EQ(client.SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_EQ(client.Call(wire::Code::QueueFrame, Of(wire::FrameRequest{pin, 0})).status, STATUS_SUCCESS);
  // The session ends with the pin in RUN and one frame queued, so its end must close the pin and
  // the filter itself.
  client.End();
  EXPECT_EQ(kx::pool::LiveTotal(), before) << kx::pool::LiveReport();
  TestDriverLog* log = TestDriverGetLog();
  int pinCloses = 0, filterCloses = 0;
  // Counts close events in the test driver's log; exactly one pin close and one filter close are
  // expected.
  for (LONG i = 0; i < log->count; ++i) {
    pinCloses += log->events[i].event == TE_PINCLOSE;
    filterCloses += log->events[i].event == TE_FILTERCLOSE;
  }
  EXPECT_EQ(pinCloses, 1);
  EXPECT_EQ(filterCloses, 1);
}

}  // namespace
}  // namespace kx::test
