/*
 * Gives a client kernel-streaming objects that live in a host process: every operation packs a
 * wire request, sends it through Connection::Call and checks the reply's sizes before copying any
 * record out. EnumerateInterfaces lists devices, Filter opens one by path or friendly name and
 * queries its pins with KSPROPERTY requests carried by KsObject::Property, and Pin is created on a
 * filter. A pin is moved through KSSTATE values and given frames in memory the host passes as a
 * file descriptor, mapped read only. Frames go back to the host through QueueFrame and reach the
 * client through WaitFrame, or through FrameExchange, which batches returns and waits on several
 * pins in one request.
 */
#include "platform/user/capture.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace kx::user {
namespace {

// Runs one request whose reply payload starts with a fixed record `R` (when `record`
// is given), which a fully successful reply must carry. The host's status is
// returned; a transport failure or a malformed reply becomes the transport's status.
template <typename R>
NTSTATUS CallFor(Connection& connection, wire::Code code, std::initializer_list<Bytes> payload, R* record,
                 Reply* reply) {
  NTSTATUS status = connection.Call(code, payload, reply);
  if (!NT_SUCCESS(status)) return status;
  if (record) {
    // Only a successful reply must carry the record. A failing reply may come without one, and
    // then *record keeps whatever the caller put in it.
    if (reply->status == STATUS_SUCCESS && reply->payload.size() < sizeof(R)) return STATUS_DEVICE_DATA_ERROR;
    // A failing reply that does carry the record still has it copied, so callers such as SetState
    // can read what the host reported alongside the error.
    if (reply->payload.size() >= sizeof(R)) std::memcpy(record, reply->payload.data(), sizeof(R));
  }
  return reply->status;
}

// For requests whose reply payload is never read: the record pointer is null, so the char type is
// never used and only the statuses count.
NTSTATUS CallPlain(Connection& connection, wire::Code code, std::initializer_list<Bytes> payload) {
  Reply reply;
  return CallFor<char>(connection, code, payload, nullptr, &reply);
}

// Ranges in a KSMULTIPLE_ITEM start on 8-byte boundaries.
constexpr size_t kRangeAlignment = 8;

// Rounds up to the next multiple of 8 by adding 7 and clearing the low three bits: 13 becomes 16,
// 16 stays 16, 0 stays 0.
size_t AlignUp(size_t n) { return (n + kRangeAlignment - 1) & ~(kRangeAlignment - 1); }

// Splits a KSMULTIPLE_ITEM of data ranges; a count or size that does not fit the
// bytes is a malformed answer.
NTSTATUS SplitRanges(const std::vector<uint8_t>& bytes, size_t length, std::vector<std::vector<uint8_t>>* out) {
  // length is the byte count the host reported and may be less than bytes.size(). item.Size then
  // bounds every read, and bytes past it are ignored.
  out->clear();
  KSMULTIPLE_ITEM item;
  if (length < sizeof(item) || length > bytes.size()) return STATUS_DEVICE_DATA_ERROR;
  std::memcpy(&item, bytes.data(), sizeof(item));
  if (item.Size < sizeof(item) || item.Size > length) return STATUS_DEVICE_DATA_ERROR;
  size_t at = sizeof(item);
  // Each range begins with its FormatSize, and each must fit what is left of item.Size. A Count
  // larger than the ranges present therefore fails instead of reading past them. A Count of 0
  // gives an empty list.
  for (uint32_t i = 0; i < item.Count; ++i) {
    uint32_t formatSize;
    if (at > item.Size || item.Size - at < sizeof(KSDATARANGE)) return STATUS_DEVICE_DATA_ERROR;
    std::memcpy(&formatSize, bytes.data() + at, sizeof(formatSize));
    if (formatSize < sizeof(KSDATARANGE) || formatSize > item.Size - at) return STATUS_DEVICE_DATA_ERROR;
    out->emplace_back(bytes.begin() + at, bytes.begin() + at + formatSize);
    // The next range starts on the next 8-byte boundary: a 68-byte range at offset 8 puts the next
    // one at 8 + 72 = 80. The at > item.Size test above catches padding that runs past the end.
    at += AlignUp(formatSize);
  }
  return STATUS_SUCCESS;
}

KSPROPERTY MakeProperty(const GUID& set, uint32_t id, uint32_t flags) {
  KSPROPERTY property{};
  property.Set = set;
  property.Id = id;
  property.Flags = flags;
  return property;
}

KSP_PIN MakePinProperty(uint32_t id, uint32_t pinId) {
  KSP_PIN pin{};
  pin.Property = MakeProperty(KSPROPSETID_Pin, id, KSPROPERTY_TYPE_GET);
  pin.PinId = pinId;
  return pin;
}

}  // namespace

NTSTATUS EnumerateInterfaces(Connection& connection, const GUID& category, std::vector<InterfaceEntry>* out) {
  out->clear();
  wire::EnumInterfacesRequest request{wire::ToWire(category)};
  Reply reply;
  wire::EnumInterfacesReply head{};
  NTSTATUS status =
      CallFor(connection, wire::Code::EnumInterfaces, {{&request, sizeof(request)}}, &head, &reply);
  if (!NT_SUCCESS(status)) return status;
  // The count is bounded before it is multiplied. The payload must be exactly the header plus
  // count records, so extra or missing bytes reject the whole list.
  if (head.count > wire::kMaxInterfaces ||
      reply.payload.size() != sizeof(head) + head.count * sizeof(wire::InterfaceRecord)) {
    return STATUS_DEVICE_DATA_ERROR;
  }
  for (uint32_t i = 0; i < head.count; ++i) {
    wire::InterfaceRecord record;
    std::memcpy(&record, reply.payload.data() + sizeof(head) + i * sizeof(record), sizeof(record));
    InterfaceEntry entry;
    entry.category = wire::FromWire<GUID>(record.category);
    // Each text field is taken only up to the length wire::FieldLength reports within that field's
    // maximum.
    entry.devicePath.assign(record.devicePath, wire::FieldLength(record.devicePath, wire::kMaxPathChars));
    entry.friendlyName.assign(record.friendlyName, wire::FieldLength(record.friendlyName, wire::kMaxNameChars));
    out->push_back(std::move(entry));
  }
  return STATUS_SUCCESS;
}

// ---- KsObject ------------------------------------------------------------------

KsObject::~KsObject() {
  // Closes the host handle. The result is ignored, as a destructor has no way to report it.
  wire::HandleRequest request{handle_, 0};
  CallPlain(*connection_, wire::Code::Close, {{&request, sizeof(request)}});
}

NTSTATUS KsObject::Property(const void* property, size_t propertyLength, void* data, size_t dataLength,
                            uint32_t* bytesReturned) {
  if (bytesReturned) *bytesReturned = 0;
  // A null pointer is allowed only with length 0. A null data buffer of length 0 is how callers
  // ask only for the size, which arrives in *bytesReturned.
  if ((!property && propertyLength) || (!data && dataLength)) return STATUS_INVALID_PARAMETER;
  // Checked before both lengths are narrowed to uint32_t in the request.
  if (propertyLength > wire::kMaxPropertyBytes || dataLength > wire::kMaxDataBytes) {
    return STATUS_INVALID_BUFFER_SIZE;
  }
  wire::PropertyRequest request{handle_, static_cast<uint32_t>(propertyLength), static_cast<uint32_t>(dataLength), 0};
  Reply reply;
  wire::PropertyReply head{};
  // Both buffers are sent: the property, and the data buffer's current contents, which act as
  // input for set requests. The reply brings the data buffer back at the same size.
  NTSTATUS status = CallFor(*connection_, wire::Code::Property,
                            {{&request, sizeof(request)}, {property, propertyLength}, {data, dataLength}}, &head, &reply);
  // The data buffer comes back whatever the status: a handler may write results on
  // failure (zeroed read bytes) that the caller reads.
  if (reply.payload.size() >= sizeof(head)) {
    // The host must echo the exact data length. A buffer of any other size would not fit the
    // caller's, so the reply is rejected whatever the status.
    if (head.dataLength != dataLength || reply.payload.size() != sizeof(head) + dataLength) {
      return STATUS_DEVICE_DATA_ERROR;
    }
    if (dataLength) std::memcpy(data, reply.payload.data() + sizeof(head), dataLength);
    if (bytesReturned) *bytesReturned = head.bytesReturned;
  }
  // This is the host's status, so a size probe's STATUS_BUFFER_OVERFLOW reaches the caller with
  // *bytesReturned already filled.
  return status;
}

NTSTATUS KsObject::Property(uint32_t flags, const GUID& set, uint32_t id, const void* instance, size_t instanceLength,
                            void* data, size_t dataLength, uint32_t* bytesReturned) {
  if (!instance && instanceLength) return STATUS_INVALID_PARAMETER;
  // The bound keeps KSPROPERTY plus instance within wire::kMaxPropertyBytes. For example, a
  // 24-byte KSPROPERTY and an 8-byte instance make a 32-byte property.
  if (instanceLength > wire::kMaxPropertyBytes - sizeof(KSPROPERTY)) return STATUS_INVALID_BUFFER_SIZE;
  // The instance is copied here, before anything is sent, so a caller may pass one
  // buffer as both instance and data.
  std::vector<uint8_t> property(sizeof(KSPROPERTY) + instanceLength);
  KSPROPERTY header = MakeProperty(set, id, flags);
  std::memcpy(property.data(), &header, sizeof(header));
  if (instanceLength) std::memcpy(property.data() + sizeof(header), instance, instanceLength);
  return Property(property.data(), property.size(), data, dataLength, bytesReturned);
}

NTSTATUS KsObject::PropertyRange(const GUID& set, uint32_t id, const void* instance, size_t instanceLength,
                                 Range* range) {
  *range = Range{};
  // The description's size first, then the whole description.
  KSPROPERTY_DESCRIPTION head{};
  uint32_t got = 0;
  NTSTATUS status =
      Property(KSPROPERTY_TYPE_BASICSUPPORT, set, id, instance, instanceLength, &head, sizeof(head), &got);
  if (!NT_SUCCESS(status)) return status;
  // A description whose size is too small or too large means no usable basic support, so the
  // result is STATUS_NOT_SUPPORTED.
  if (got < sizeof(head) || head.DescriptionSize < sizeof(head) || head.DescriptionSize > wire::kMaxDataBytes) {
    return STATUS_NOT_SUPPORTED;
  }
  std::vector<uint8_t> description(head.DescriptionSize);
  status = Property(KSPROPERTY_TYPE_BASICSUPPORT, set, id, instance, instanceLength, description.data(),
                    description.size(), &got);
  if (!NT_SUCCESS(status)) return status;
  // got is the host's count of bytes written, and every read below stays within it.
  if (got < sizeof(head) || got > description.size()) return STATUS_DEVICE_DATA_ERROR;
  std::memcpy(&head, description.data(), sizeof(head));

  bool haveRange = false;
  bool haveDefault = false;
  size_t at = sizeof(head);
  // Each list is a KSPROPERTY_MEMBERSHEADER followed by MembersSize bytes. at never passes got, so
  // got - at cannot wrap.
  for (ULONG list = 0; list < head.MembersListCount; ++list) {
    KSPROPERTY_MEMBERSHEADER members;
    if (got - at < sizeof(members)) return STATUS_DEVICE_DATA_ERROR;
    std::memcpy(&members, description.data() + at, sizeof(members));
    at += sizeof(members);
    // MembersSize is the bytes of all the members of the list.
    if (members.MembersSize > got - at) return STATUS_DEVICE_DATA_ERROR;
    bool ranges = members.MembersFlags == KSPROPERTY_MEMBER_STEPPEDRANGES ||
                  members.MembersFlags == KSPROPERTY_MEMBER_RANGES;
    // Only the first ranges list counts, and only its first bounds. Plain ranges get a step of 1.
    // Requiring a MembersSize of at least one KSPROPERTY_STEPPING_LONG keeps the read inside the
    // list.
    if (ranges && !haveRange && members.MembersCount >= 1 && members.MembersSize >= sizeof(KSPROPERTY_STEPPING_LONG)) {
      KSPROPERTY_STEPPING_LONG stepping;
      std::memcpy(&stepping, description.data() + at, sizeof(stepping));
      range->minimum = stepping.Bounds.SignedMinimum;
      range->maximum = stepping.Bounds.SignedMaximum;
      range->step = members.MembersFlags == KSPROPERTY_MEMBER_STEPPEDRANGES ? static_cast<LONG>(stepping.SteppingDelta) : 1;
      haveRange = true;
    } else if (members.MembersFlags == KSPROPERTY_MEMBER_VALUES && (members.Flags & KSPROPERTY_MEMBER_FLAG_DEFAULT) &&
               !haveDefault && members.MembersCount >= 1 && members.MembersSize >= sizeof(LONG)) {
      std::memcpy(&range->defaultValue, description.data() + at, sizeof(LONG));
      haveDefault = true;
    }
    at += members.MembersSize;
  }
  // Both a range and a default are required. A property with only one of them is reported as
  // unsupported, and *range has already been reset.
  return haveRange && haveDefault ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
}

// ---- Filter --------------------------------------------------------------------

NTSTATUS Filter::Open(std::shared_ptr<Connection> connection, const std::u16string& devicePath,
                      std::unique_ptr<Filter>* out) {
  // out is cleared first, so on any failure the caller holds no filter.
  out->reset();
  // The path must be shorter than wire::kMaxPathChars before wire::CopyText puts it in the fixed
  // request field.
  if (devicePath.size() >= wire::kMaxPathChars) return STATUS_OBJECT_NAME_INVALID;
  wire::OpenFilterRequest request{};
  wire::CopyText(request.devicePath, devicePath);
  Reply reply;
  wire::HandleReply head{};
  NTSTATUS status = CallFor(*connection, wire::Code::OpenFilter, {{&request, sizeof(request)}}, &head, &reply);
  if (!NT_SUCCESS(status)) return status;
  out->reset(new Filter(std::move(connection), head.handle));
  return STATUS_SUCCESS;
}

// Matches the friendly name exactly. When several interfaces share a name, the first in the host's
// enumeration order is opened. Enumeration and open errors pass through, and no match gives
// STATUS_OBJECT_NAME_NOT_FOUND.
NTSTATUS Filter::OpenByName(std::shared_ptr<Connection> connection, const GUID& category,
                            const std::u16string& friendlyName, std::unique_ptr<Filter>* out) {
  out->reset();
  std::vector<InterfaceEntry> entries;
  NTSTATUS status = EnumerateInterfaces(*connection, category, &entries);
  if (!NT_SUCCESS(status)) return status;
  for (const InterfaceEntry& entry : entries) {
    if (entry.friendlyName == friendlyName) return Open(std::move(connection), entry.devicePath, out);
  }
  return STATUS_OBJECT_NAME_NOT_FOUND;
}

Filter::~Filter() = default;

NTSTATUS Filter::PinCount(uint32_t* count) {
  *count = 0;
  KSPROPERTY property = MakeProperty(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET);
  // Reads KSPROPERTY_PIN_CTYPES as one 32-bit value into *count, which was zeroed first and stays
  // 0 when no data comes back.
  return Property(&property, sizeof(property), count, sizeof(*count), nullptr);
}

// Only the data ranges are required. The instance counts, data flow, category and name are asked
// for afterwards and their failures are ignored, so the call succeeds once the ranges are read.
NTSTATUS Filter::DescribePin(uint32_t pinId, PinInfo* info) {
  *info = PinInfo{};
  info->id = pinId;
  KSP_PIN property = MakePinProperty(KSPROPERTY_PIN_DATARANGES, pinId);
  // Ranges: the size first, then the list.
  uint32_t needed = 0;
  NTSTATUS status = Property(&property, sizeof(property), nullptr, 0, &needed);
  // A size probe with no data buffer normally answers STATUS_BUFFER_OVERFLOW with the size in
  // needed. A success code is accepted as well.
  if (status != STATUS_BUFFER_OVERFLOW && !NT_SUCCESS(status)) return status;
  // needed must hold at least the KSMULTIPLE_ITEM header and stay within what one reply can carry.
  if (needed < sizeof(KSMULTIPLE_ITEM) || needed > wire::kMaxDataBytes) return STATUS_DEVICE_DATA_ERROR;
  std::vector<uint8_t> list(needed);
  uint32_t got = 0;
  status = Property(&property, sizeof(property), list.data(), list.size(), &got);
  if (!NT_SUCCESS(status)) return status;
  // got, not the buffer size, bounds the split, in case the host wrote less the second time.
  status = SplitRanges(list, got, &info->ranges);
  if (!NT_SUCCESS(status)) return status;

  KSPIN_CINSTANCES instances{};
  property = MakePinProperty(KSPROPERTY_PIN_CINSTANCES, pinId);
  // Counts are read into a local and copied only on success, so a failed query leaves the
  // PinInfo{} values.
  if (NT_SUCCESS(Property(&property, sizeof(property), &instances, sizeof(instances), nullptr))) {
    info->possibleInstances = instances.PossibleCount;
    info->currentInstances = instances.CurrentCount;
  }
  property = MakePinProperty(KSPROPERTY_PIN_GLOBALCINSTANCES, pinId);
  instances = {};
  if (NT_SUCCESS(Property(&property, sizeof(property), &instances, sizeof(instances), nullptr))) {
    info->globalInstances = instances.CurrentCount;
  }
  property = MakePinProperty(KSPROPERTY_PIN_NECESSARYINSTANCES, pinId);
  // These three write straight into info. On failure the field holds whatever data the reply
  // brought back, or its PinInfo{} value when none came back.
  Property(&property, sizeof(property), &info->necessaryInstances, sizeof(uint32_t), nullptr);
  property = MakePinProperty(KSPROPERTY_PIN_DATAFLOW, pinId);
  Property(&property, sizeof(property), &info->dataFlow, sizeof(uint32_t), nullptr);
  property = MakePinProperty(KSPROPERTY_PIN_CATEGORY, pinId);
  Property(&property, sizeof(property), &info->category, sizeof(GUID), nullptr);
  char16_t name[wire::kMaxNameChars] = {};
  property = MakePinProperty(KSPROPERTY_PIN_NAME, pinId);
  uint32_t nameBytes = 0;
  // One char16_t less than the buffer is requested, so the zeroed last element is never written
  // and the name always ends within the array.
  if (NT_SUCCESS(Property(&property, sizeof(property), name, sizeof(name) - sizeof(char16_t), &nameBytes))) {
    info->name.assign(name, wire::FieldLength(name, wire::kMaxNameChars));
  }
  return STATUS_SUCCESS;
}

NTSTATUS Filter::DevicePins(std::vector<DevicePin>* pins) {
  pins->clear();
  wire::HandleRequest request{handle_, 0};
  Reply reply;
  wire::DevicePinsReply head{};
  NTSTATUS status = CallFor(*connection_, wire::Code::DevicePins, {{&request, sizeof(request)}}, &head, &reply);
  if (!NT_SUCCESS(status)) return status;
  if (head.count > wire::kMaxDevicePins ||
      reply.payload.size() != sizeof(head) + size_t{head.count} * sizeof(wire::DevicePinRecord)) {
    return STATUS_DEVICE_DATA_ERROR;
  }
  for (uint32_t i = 0; i < head.count; ++i) {
    wire::DevicePinRecord record;
    std::memcpy(&record, reply.payload.data() + sizeof(head) + i * sizeof(record), sizeof(record));
    // States above KSSTATE_RUN, the highest KSSTATE, are rejected before the cast. A bad record
    // ends the call with the records before it already in *pins.
    if (record.state > static_cast<uint32_t>(KSSTATE_RUN)) return STATUS_DEVICE_DATA_ERROR;
    DevicePin pin;
    pin.pinId = record.pinId;
    pin.state = static_cast<KSSTATE>(record.state);
    pin.category = wire::FromWire<GUID>(record.category);
    pin.name = wire::FromWire<GUID>(record.name);
    pin.uid = record.uid;
    pin.pid = record.pid;
    // strnlen bounds the name by its field, so an unterminated name ends at the field's end.
    pin.imageName.assign(record.imageName, strnlen(record.imageName, sizeof(record.imageName)));
    pins->push_back(std::move(pin));
  }
  return STATUS_SUCCESS;
}

NTSTATUS Filter::Intersect(uint32_t pinId, const std::vector<uint8_t>& range, std::vector<uint8_t>* format) {
  format->clear();
  // The range must hold at least a KSDATARANGE, since the host reads it as one.
  if (range.size() < sizeof(KSDATARANGE)) return STATUS_INVALID_PARAMETER;
  // KSP_PIN, then a KSMULTIPLE_ITEM holding the one range.
  KSP_PIN pin = MakePinProperty(KSPROPERTY_PIN_DATAINTERSECTION, pinId);
  // item.Size covers the header and the range padded to 8 bytes: a 68-byte range gives 8 + 72 =
  // 80. The vector is zero-filled, so the padding after the range is zeros.
  KSMULTIPLE_ITEM item{static_cast<ULONG>(sizeof(KSMULTIPLE_ITEM) + AlignUp(range.size())), 1};
  std::vector<uint8_t> property(sizeof(pin) + item.Size);
  std::memcpy(property.data(), &pin, sizeof(pin));
  std::memcpy(property.data() + sizeof(pin), &item, sizeof(item));
  std::memcpy(property.data() + sizeof(pin) + sizeof(item), range.data(), range.size());

  uint32_t needed = 0;
  // The size is probed first and the format fetched second, as DescribePin does for ranges.
  NTSTATUS status = Property(property.data(), property.size(), nullptr, 0, &needed);
  if (status != STATUS_BUFFER_OVERFLOW && !NT_SUCCESS(status)) return status;
  // The format must hold at least a KSDATARANGE and fit wire::kMaxFormatBytes, the same bound
  // Pin::Create applies to formats it sends.
  if (needed < sizeof(KSDATARANGE) || needed > wire::kMaxFormatBytes) return STATUS_DEVICE_DATA_ERROR;
  format->resize(needed);
  uint32_t got = 0;
  status = Property(property.data(), property.size(), format->data(), format->size(), &got);
  if (!NT_SUCCESS(status)) {
    format->clear();
    return status;
  }
  // The format is trimmed to what the host wrote and never grown past needed. On failure above it
  // was left empty.
  format->resize(got < needed ? got : needed);
  return STATUS_SUCCESS;
}

// ---- Pin -----------------------------------------------------------------------

NTSTATUS Pin::Create(Filter& filter, uint32_t pinId, const std::vector<uint8_t>& format, std::unique_ptr<Pin>* out) {
  out->reset();
  if (format.size() > wire::kMaxFormatBytes) return STATUS_INVALID_BUFFER_SIZE;
  // The format follows the request, which carries the filter's handle, the pin id and the format's
  // length.
  wire::CreatePinRequest request{filter.handle(), pinId, static_cast<uint32_t>(format.size()), 0};
  Reply reply;
  wire::HandleReply head{};
  NTSTATUS status = CallFor(filter.connection(), wire::Code::CreatePin,
                            {{&request, sizeof(request)}, {format.data(), format.size()}}, &head, &reply);
  if (!NT_SUCCESS(status)) return status;
  // The pin gets the filter's connection through sharedConnection() and the handle the host
  // returned.
  out->reset(new Pin(filter.sharedConnection(), head.handle));
  return STATUS_SUCCESS;
}

Pin::~Pin() {
  // Unmaps only what AllocateFrames mapped. mappingSize_ is the length that was passed to mmap.
  if (mapping_) ::munmap(mapping_, mappingSize_);
}

NTSTATUS Pin::SetState(KSSTATE state, KSSTATE* reached) {
  wire::StateRequest request{handle_, static_cast<uint32_t>(state)};
  Reply reply;
  wire::StateReply head{};
  NTSTATUS status = CallFor(*connection_, wire::Code::SetState, {{&request, sizeof(request)}}, &head, &reply);
  // reached is filled whenever the reply carries a StateReply, failures included, so a caller can
  // see where a refused transition left the pin.
  if (reached && reply.payload.size() >= sizeof(head)) *reached = static_cast<KSSTATE>(head.state);
  return status;
}

NTSTATUS Pin::GetState(KSSTATE* state) {
  wire::HandleRequest request{handle_, 0};
  Reply reply;
  wire::StateReply head{};
  NTSTATUS status = CallFor(*connection_, wire::Code::GetState, {{&request, sizeof(request)}}, &head, &reply);
  // Only a success writes *state. On failure it keeps the caller's value.
  if (NT_SUCCESS(status)) *state = static_cast<KSSTATE>(head.state);
  return status;
}

NTSTATUS Pin::AllocateFrames(uint32_t count, uint32_t frameSize) {
  // Frames are allocated once per pin, and a second call after a success is refused. The mapping
  // fields are set only at the end, so a failed call can be tried again.
  if (mapping_) return STATUS_INVALID_DEVICE_STATE;
  wire::AllocateFramesRequest request{handle_, count, frameSize, 0};
  Reply reply;
  wire::AllocateFramesReply head{};
  NTSTATUS status = CallFor(*connection_, wire::Code::AllocateFrames, {{&request, sizeof(request)}}, &head, &reply);
  if (!NT_SUCCESS(status)) return status;
  // Check the host's figures against the memory it passed before trusting them:
  // every frame [i * stride, i * stride + frameSize) lies in the mapping, which lies
  // in the memory. Divided, not multiplied, so no figure can wrap the check.
  struct stat info;
  // For example, mappingSize 1000 and count 3 allow a stride of up to 333. With stride 333 and
  // frameSize 300, the last frame spans [666, 966), inside 1000. A mappingSize of 0 passes only
  // with stride and frame size 0, and then mmap fails on the zero length.
  if (!reply.fd || ::fstat(reply.fd.get(), &info) != 0 || info.st_size < 0 || head.count == 0 ||
      head.count > wire::kMaxFramesPerPin || head.frameStride < head.frameSize ||
      head.mappingSize > static_cast<uint64_t>(info.st_size) || head.mappingSize > SIZE_MAX ||
      head.frameStride > head.mappingSize / head.count) {
    return STATUS_DEVICE_DATA_ERROR;
  }
  // Read only (the host passes it so): the client reads frames, only the host writes
  // them. Populated at once: a stream's first frames find their memory there, instead
  // of each page faulting in while the frames come.
  void* p = ::mmap(nullptr, head.mappingSize, PROT_READ, MAP_SHARED | MAP_POPULATE, reply.fd.get(), 0);
  if (p == MAP_FAILED) return STATUS_INSUFFICIENT_RESOURCES;
  // And read through once: on a virtual machine a page's first access through a new
  // mapping can cost far more than the copy, which the first frames must not wait for.
  {
    const auto* bytes = static_cast<const volatile uint8_t*>(p);
    const long page = ::sysconf(_SC_PAGESIZE);
    // One volatile read per page keeps the compiler from dropping any access. The step falls back
    // to 4096 if sysconf reports no page size.
    for (uint64_t at = 0; at < head.mappingSize; at += page > 0 ? static_cast<uint64_t>(page) : 4096) (void)bytes[at];
  }
  mapping_ = static_cast<uint8_t*>(p);
  mappingSize_ = head.mappingSize;
  frameStride_ = head.frameStride;
  frameCount_ = head.count;
  frameSize_ = head.frameSize;
  return STATUS_SUCCESS;
}

NTSTATUS Pin::QueueFrame(uint32_t index) {
  wire::FrameRequest request{handle_, index};
  // Hands the frame back to the host to be filled. The result is the host's status.
  return CallPlain(*connection_, wire::Code::QueueFrame, {{&request, sizeof(request)}});
}

NTSTATUS Pin::QueueAllFrames() {
  // Queues frames in index order and stops at the first failure, leaving the frames before it
  // queued.
  for (uint32_t i = 0; i < frameCount_; ++i) {
    NTSTATUS status = QueueFrame(i);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

NTSTATUS Pin::ReadFrame(uint32_t index, int32_t frameStatus, const uint8_t* header, size_t headerLength,
                        Frame* frame) const {
  KSSTREAM_HEADER head;
  // These checks keep every frame inside the mapping: the index is below frameCount_, and DataUsed
  // lies within FrameExtent, which lies within frameSize_. The frame is written only once they
  // pass.
  if (index >= frameCount_ || headerLength < sizeof(head) || headerLength > wire::kMaxHeaderBytes) {
    return STATUS_DEVICE_DATA_ERROR;
  }
  std::memcpy(&head, header, sizeof(head));
  if (head.FrameExtent > frameSize_ || head.DataUsed > head.FrameExtent) return STATUS_DEVICE_DATA_ERROR;
  frame->pin = this;
  frame->index = index;
  frame->status = frameStatus;
  frame->header = head;
  // The bytes after the KSSTREAM_HEADER are copied as the extension.
  frame->extension.assign(header + sizeof(head), header + headerLength);
  // data points into the shared mapping, so it is valid only while this pin keeps its mapping.
  // With stride 333, frame 2 starts at byte 666.
  frame->data = mapping_ + index * frameStride_;
  return STATUS_SUCCESS;
}

NTSTATUS Pin::WaitFrame(uint32_t timeoutMs, Frame* frame) {
  wire::WaitFrameRequest request{handle_, timeoutMs};
  Reply reply;
  wire::FrameReply head{};
  NTSTATUS status = CallFor(*connection_, wire::Code::WaitFrame, {{&request, sizeof(request)}}, &head, &reply);
  // STATUS_TIMEOUT counts as success under NT_SUCCESS, so it is tested separately. A timeout
  // returns with *frame untouched.
  if (!NT_SUCCESS(status) || status == STATUS_TIMEOUT) return status;
  // The payload must be exactly the FrameReply followed by its header bytes.
  if (head.headerLength > wire::kMaxHeaderBytes || reply.payload.size() != sizeof(head) + head.headerLength) {
    return STATUS_DEVICE_DATA_ERROR;
  }
  return ReadFrame(head.frameIndex, head.frameStatus, reply.payload.data() + sizeof(head), head.headerLength, frame);
}

// ---- FrameExchange -------------------------------------------------------------

FrameExchange::FrameExchange(Connection& connection) : connection_(connection) {}

// Pins are kept by address, one entry each, and taking a pin again only updates its wakes flag. A
// pin must be left before it is destroyed, since Run reads its handle through that address.
void FrameExchange::Take(const Pin& pin, bool wakes) {
  for (Taken& taken : pins_) {
    if (taken.pin == &pin) {
      taken.wakes = wakes;
      return;
    }
  }
  pins_.push_back({&pin, wakes});
}

// Removes the pin's entry, if any. Returns already queued for it by Return stay in returns_.
void FrameExchange::Leave(const Pin& pin) {
  for (auto it = pins_.begin(); it != pins_.end(); ++it) {
    if (it->pin == &pin) {
      pins_.erase(it);
      return;
    }
  }
}

// Queues a frame to go back to the host on the next Run. Duplicates are not filtered out.
void FrameExchange::Return(const Pin& pin, uint32_t index) { returns_.push_back({&pin, index}); }

NTSTATUS FrameExchange::Run(uint32_t timeoutMs) {
  // frameCount_ and refusal_ are reset first, so after any failure no frames and no refusal are
  // reported.
  frameCount_ = 0;
  refusal_ = Refusal{};
  // Checked before anything is sent or changed, so on this failure returns_ is kept for a later
  // run.
  if (returns_.size() > wire::kMaxExchangeReturns || pins_.size() > wire::kMaxExchangePins) {
    return STATUS_INVALID_PARAMETER;
  }
  returnRecords_.clear();
  for (const Returned& r : returns_) returnRecords_.push_back({r.pin->handle(), r.index});
  pinRecords_.clear();
  for (const Taken& t : pins_) pinRecords_.push_back({t.pin->handle(), t.wakes ? wire::kExchangeWakes : 0});
  const wire::ExchangeRequest request{timeoutMs, static_cast<uint32_t>(returnRecords_.size()),
                                      static_cast<uint32_t>(pinRecords_.size()), 0};
  NTSTATUS status = connection_.Call(
      wire::Code::Exchange,
      {{&request, sizeof(request)},
       {returnRecords_.data(), returnRecords_.size() * sizeof(wire::FrameRequest)},
       {pinRecords_.data(), pinRecords_.size() * sizeof(wire::ExchangePin)}},
      &reply_);
  if (!NT_SUCCESS(status)) return status;
  const std::vector<uint8_t>& payload = reply_.payload;
  wire::ExchangeReply head;
  if (payload.size() < sizeof(head)) {
    // Only a refusal of the request as a whole (a malformed one) comes without a record.
    return NT_SUCCESS(reply_.status) ? STATUS_DEVICE_DATA_ERROR : reply_.status;
  }
  std::memcpy(&head, payload.data(), sizeof(head));
  const size_t sent = returns_.size();
  // refused is either wire::kNoRecord or an index into the returns followed by the pins. When it
  // names a return, that return cannot be among the ones already accepted.
  if (head.returned > sent || head.count > wire::kMaxExchangeFrames ||
      (head.refused != wire::kNoRecord && head.refused >= sent + pins_.size()) ||
      (head.refused < sent && head.refused < head.returned)) {
    return STATUS_DEVICE_DATA_ERROR;
  }
  // What went back is the pins' now; a refused frame is dropped, the rest go again.
  if (head.refused < sent) refusal_ = {returns_[head.refused].pin, returns_[head.refused].index};
  size_t kept = 0;
  for (size_t i = head.returned; i < sent; ++i) {
    if (i != head.refused) returns_[kept++] = returns_[i];
  }
  returns_.resize(kept);
  // The return bookkeeping above also holds for a failing or timed-out run. Such a reply must
  // carry the bare header and no frames.
  if (!NT_SUCCESS(reply_.status) || reply_.status == STATUS_TIMEOUT) {
    return head.count == 0 && payload.size() == sizeof(head) ? reply_.status : STATUS_DEVICE_DATA_ERROR;
  }

  // frames_ only grows, and frameCount_ tells how many entries belong to this run.
  if (frames_.size() < head.count) frames_.resize(head.count);
  size_t at = sizeof(head);
  for (uint32_t n = 0; n < head.count; ++n) {
    wire::ExchangeFrame record;
    if (payload.size() - at < sizeof(record)) return STATUS_DEVICE_DATA_ERROR;
    std::memcpy(&record, payload.data() + at, sizeof(record));
    at += sizeof(record);
    if (payload.size() - at < record.headerLength) return STATUS_DEVICE_DATA_ERROR;
    const Pin* pin = nullptr;
    // The host names frames by pin handle. A frame for a pin not taken here is a data error.
    for (const Taken& t : pins_) {
      if (t.pin->handle() == record.pin) pin = t.pin;
    }
    if (!pin) return STATUS_DEVICE_DATA_ERROR;
    status = pin->ReadFrame(record.frameIndex, record.frameStatus, payload.data() + at, record.headerLength,
                            &frames_[n]);
    if (!NT_SUCCESS(status)) return status;
    at += record.headerLength;
  }
  // Leftover bytes after the last frame reject the reply. frameCount_ is set only once every frame
  // has been read.
  if (at != payload.size()) return STATUS_DEVICE_DATA_ERROR;
  frameCount_ = head.count;
  return reply_.status;
}

}  // namespace kx::user
