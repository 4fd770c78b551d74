// Property requests on filters and pins: the automation tables of the minidriver and
// its nodes, the minimum lengths checked before a handler runs, basic support, and the
// pin set the layer answers itself (counts, ranges, mediums, intersection).

#include "platform/kernel/kx_registry.h"
#include "platform/ks/ks_private.h"

using namespace kx::ks::detail;

namespace {

// The three verb bits a request's Flags may carry. Dispatch masks Flags with these plus
// SETSUPPORT, so other bits such as TOPOLOGY never change the verb.
constexpr ULONG kAccessAll = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;

// Rounds up to the next multiple of 8, for example 13 to 16, while 16 stays 16.
ULONG Align8(ULONG value) { return (value + 7) & ~7u; }

// One property request. `property` and `data` are pool copies made by Property, so handlers write
// into the copy and Property copies the data back. `returned` is the byte count reported to the
// caller.
struct Request {
  Header* header = nullptr;
  FilterObject* filter = nullptr;  // the filter, or the pin's filter
  PinObject* pin = nullptr;
  FILE_OBJECT* file = nullptr;
  uint8_t* property = nullptr;  // the layer's copies
  ULONG propertyBytes = 0;
  uint8_t* data = nullptr;
  ULONG dataBytes = 0;
  ULONG verb = 0;
  ULONG returned = 0;

  const KSPROPERTY& Prop() const { return *reinterpret_cast<const KSPROPERTY*>(property); }
};

// Returns the first item with `id` in any set entry whose GUID matches. Item i lies at i times
// PropertyItemSize, so a minidriver may use items larger than KSPROPERTY_ITEM, but never smaller.
// *setFound becomes true once a matching set is seen, even when no item matches.
const KSPROPERTY_ITEM* FindItem(const KSAUTOMATION_TABLE* table, const GUID& set, ULONG id, bool* setFound) {
  if (!table || !table->PropertySets || table->PropertyItemSize < sizeof(KSPROPERTY_ITEM)) return nullptr;
  for (ULONG s = 0; s < table->PropertySetsCount; ++s) {
    const KSPROPERTY_SET& entry = table->PropertySets[s];
    if (!entry.Set || !IsEqualGUID(*entry.Set, set)) continue;
    *setFound = true;
    const auto* items = reinterpret_cast<const uint8_t*>(entry.PropertyItem);
    for (ULONG i = 0; items && i < entry.PropertiesCount; ++i) {
      // Stride example: with PropertyItemSize 48, item 2 starts 96 bytes into the set's item
      // array.
      const auto* item = reinterpret_cast<const KSPROPERTY_ITEM*>(items + static_cast<size_t>(i) * table->PropertyItemSize);
      if (item->PropertyId == id) return item;
    }
  }
  return nullptr;
}

// A reply of `size` bytes that must fit whole.
NTSTATUS FixedReply(Request& r, const void* bytes, ULONG size) {
  // `returned` is set even on failure, so a caller whose buffer is too short learns the size to
  // ask for.
  r.returned = size;
  // An empty buffer is a size query (BUFFER_OVERFLOW). A non-empty short buffer gets
  // BUFFER_TOO_SMALL.
  if (r.dataBytes < size) return r.dataBytes == 0 ? STATUS_BUFFER_OVERFLOW : STATUS_BUFFER_TOO_SMALL;
  memcpy(r.data, bytes, size);
  return STATUS_SUCCESS;
}

// A KSMULTIPLE_ITEM list: an empty buffer asks the size, a 4-byte one gets the size, an
// 8-byte one the header alone.
NTSTATUS ListReply(Request& r, const std::vector<uint8_t>& list) {
  // The list's first ULONG already holds this same total, written by the builder.
  auto size = (ULONG)list.size();
  if (r.dataBytes == 0) {
    r.returned = size;
    return STATUS_BUFFER_OVERFLOW;
  }
  // A ULONG-sized buffer gets only the total byte count.
  if (r.dataBytes == sizeof(ULONG)) {
    memcpy(r.data, &size, sizeof(ULONG));
    r.returned = sizeof(ULONG);
    return STATUS_SUCCESS;
  }
  // A buffer exactly KSMULTIPLE_ITEM long gets the Size and Count header, without the items.
  if (r.dataBytes == sizeof(KSMULTIPLE_ITEM)) {
    memcpy(r.data, list.data(), sizeof(KSMULTIPLE_ITEM));
    r.returned = sizeof(KSMULTIPLE_ITEM);
    return STATUS_SUCCESS;
  }
  // Any other length gets the whole list, or BUFFER_TOO_SMALL with the needed size.
  return FixedReply(r, list.data(), size);
}

// Header and items lie back to back, and Size counts the header. For example, 2 items of 24 bytes
// give a 56-byte list with Size 56 and Count 2.
std::vector<uint8_t> MultipleItem(ULONG count, const void* items, ULONG itemBytes) {
  std::vector<uint8_t> list(sizeof(KSMULTIPLE_ITEM) + static_cast<size_t>(count) * itemBytes);
  KSMULTIPLE_ITEM header = {(ULONG)list.size(), count};
  memcpy(list.data(), &header, sizeof(header));
  if (count) memcpy(list.data() + sizeof(header), items, static_cast<size_t>(count) * itemBytes);
  return list;
}

// A range is treated as at least a KSDATARANGE long, even when its FormatSize claims less.
ULONG RangeBytes(const KSDATARANGE* range) { return range->FormatSize < sizeof(KSDATARANGE) ? sizeof(KSDATARANGE) : range->FormatSize; }

// GUID_NULL on either side acts as a wildcard; otherwise the GUIDs must be equal.
bool Matches(const GUID& a, const GUID& b) {
  return IsEqualGUID(a, GUID_NULL) || IsEqualGUID(b, GUID_NULL) || IsEqualGUID(a, b);
}

// Builds a device-control IRP shaped like IOCTL_KS_PROPERTY, with the property copy as
// Type3InputBuffer and the data copy as UserBuffer. The caller frees it with IoFreeIrp after the
// handler returns.
PIRP HandlerIrp(Request& r) {
  PIRP irp = BuildIrp(r.file, IRP_MJ_DEVICE_CONTROL);
  if (!irp) return nullptr;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  stack->Parameters.DeviceIoControl.IoControlCode = IOCTL_KS_PROPERTY;
  stack->Parameters.DeviceIoControl.InputBufferLength = r.propertyBytes;
  stack->Parameters.DeviceIoControl.OutputBufferLength = r.dataBytes;
  stack->Parameters.DeviceIoControl.Type3InputBuffer = r.property;
  irp->UserBuffer = r.data;
  return irp;
}

// KSPROPERTY_PIN_DATAINTERSECTION: the caller's ranges, in order, against the pin's.
NTSTATUS Intersect(Request& r, const KSPIN_DESCRIPTOR_EX* pin) {
  // PinSet has already checked that propertyBytes covers both the KSP_PIN and this header.
  KSMULTIPLE_ITEM list;
  memcpy(&list, r.property + sizeof(KSP_PIN), sizeof(list));
  // `room` is the bytes after the KSP_PIN; the list's declared Size must fit in them.
  ULONG room = r.propertyBytes - sizeof(KSP_PIN);
  if (list.Size < sizeof(KSMULTIPLE_ITEM) || list.Size > room) return STATUS_INVALID_BUFFER_SIZE;
  // Every caller range must lie whole inside the list before any is looked at.
  std::vector<PKSDATARANGE> ranges;
  ULONG offset = sizeof(KSMULTIPLE_ITEM);
  for (ULONG i = 0; i < list.Count; ++i) {
    // Cannot underflow: offset starts at 8, which is at most Size, and it is clamped to Size after
    // each range.
    if (list.Size - offset < sizeof(KSDATARANGE)) return STATUS_INVALID_BUFFER_SIZE;
    auto* range = reinterpret_cast<PKSDATARANGE>(r.property + sizeof(KSP_PIN) + offset);
    if (range->FormatSize < sizeof(KSDATARANGE) || range->FormatSize > list.Size - offset) {
      return STATUS_INVALID_BUFFER_SIZE;
    }
    ranges.push_back(range);
    // Each range starts on an 8-byte boundary: offset 8 with FormatSize 68 gives 76, rounded to
    // 80. The sum is done in 64 bits and clamped to Size, so a further count past the end fails at
    // the check above.
    uint64_t next = (static_cast<uint64_t>(offset) + range->FormatSize + 7) & ~uint64_t(7);
    offset = next > list.Size ? list.Size : static_cast<ULONG>(next);
  }
  const KSPIN_DESCRIPTOR& d = pin->PinDescriptor;
  // Caller ranges form the outer loop, so the caller's order is its preference. The first caller
  // range that matches any pin range decides the reply.
  for (PKSDATARANGE caller : ranges) {
    for (ULONG j = 0; d.DataRanges && j < d.DataRangesCount; ++j) {
      PKSDATARANGE offered = d.DataRanges[j];
      if (!offered || !Matches(caller->MajorFormat, offered->MajorFormat) ||
          !Matches(caller->SubFormat, offered->SubFormat) || !Matches(caller->Specifier, offered->Specifier)) {
        continue;
      }
      // The reply is the pin's own range copied out, sized as RangeBytes gives.
      if (!pin->IntersectHandler) {
        // Without a handler the pin's range is the format.
        return FixedReply(r, offered, RangeBytes(offered));
      }
      PIRP irp = HandlerIrp(r);
      if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
      ULONG size = 0;
      // A zero-length buffer is passed as nullptr, so the handler can answer a size query through
      // `size`.
      NTSTATUS status = pin->IntersectHandler(&r.filter->pub, irp, reinterpret_cast<PKSP_PIN>(r.property), caller,
                                              offered, r.dataBytes, r.dataBytes ? r.data : nullptr, &size);
      IoFreeIrp(irp);
      // STATUS_NO_MATCH from the handler moves on to the pin's next range.
      if (status == STATUS_NO_MATCH) continue;
      r.returned = size;
      // On success the count is clamped to the buffer. A failure such as BUFFER_OVERFLOW passes
      // the handler's size through as the size needed.
      if (NT_SUCCESS(status) && size > r.dataBytes) r.returned = r.dataBytes;
      return status;
    }
  }
  return STATUS_NO_MATCH;
}

// The pin set on a filter. STATUS_NOT_FOUND for an id it does not know.
NTSTATUS PinSet(Request& r) {
  // Only ids from 0 through KSPROPERTY_PIN_NAME are answered here.
  ULONG id = r.Prop().Id;
  if (id > KSPROPERTY_PIN_NAME) return STATUS_NOT_FOUND;
  // The layer's pin set is read-only, so basic support reports GET and BASICSUPPORT without SET.
  if (r.verb == KSPROPERTY_TYPE_BASICSUPPORT) {
    ULONG access = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT;
    return FixedReply(r, &access, sizeof(access));
  }
  if (r.verb != KSPROPERTY_TYPE_GET) return STATUS_INVALID_DEVICE_REQUEST;
  const KSFILTER_DESCRIPTOR* descriptor = r.filter->pub.Descriptor;
  // CTYPES needs only a KSPROPERTY; every later id needs a KSP_PIN to name the pin.
  if (id == KSPROPERTY_PIN_CTYPES) {
    ULONG count = descriptor->PinDescriptorsCount;
    return FixedReply(r, &count, sizeof(count));
  }
  if (r.propertyBytes < sizeof(KSP_PIN)) return STATUS_INVALID_BUFFER_SIZE;
  ULONG pinId = reinterpret_cast<const KSP_PIN*>(r.property)->PinId;
  const KSPIN_DESCRIPTOR_EX* pin = PinDescriptor(descriptor, pinId);
  // The pin id is past the descriptor's pin count, or the descriptor has no pin array.
  if (!pin) return STATUS_INVALID_PARAMETER;
  const KSPIN_DESCRIPTOR& d = pin->PinDescriptor;
  switch (id) {
    case KSPROPERTY_PIN_CINSTANCES: {
      // The first field is InstancesPossible; the second is the pins of this id currently on this
      // filter.
      KSPIN_CINSTANCES counts = {pin->InstancesPossible, KsFilterGetChildPinCount(&r.filter->pub, pinId)};
      return FixedReply(r, &counts, sizeof(counts));
    }
    case KSPROPERTY_PIN_DATAFLOW: {
      ULONG flow = d.DataFlow;
      return FixedReply(r, &flow, sizeof(flow));
    }
    case KSPROPERTY_PIN_COMMUNICATION: {
      ULONG communication = d.Communication;
      return FixedReply(r, &communication, sizeof(communication));
    }
    case KSPROPERTY_PIN_NECESSARYINSTANCES:
      return FixedReply(r, &pin->InstancesNecessary, sizeof(ULONG));
    case KSPROPERTY_PIN_GLOBALCINSTANCES: {
      // Across every open filter of the factory: what the other clients of the device hold.
      KSPIN_CINSTANCES counts = {pin->InstancesPossible, CountFactoryPins(r.filter->factory, pinId)};
      return FixedReply(r, &counts, sizeof(counts));
    }
    // A pin whose descriptor has no category answers NOT_FOUND.
    case KSPROPERTY_PIN_CATEGORY:
      if (!d.Category) return STATUS_NOT_FOUND;
      return FixedReply(r, d.Category, sizeof(GUID));
    // Each non-null range is copied into an 8-byte-aligned slot after the header. The header is
    // filled in last, once the total size is known.
    case KSPROPERTY_PIN_DATARANGES: {
      std::vector<uint8_t> list(sizeof(KSMULTIPLE_ITEM));
      ULONG count = d.DataRanges ? d.DataRangesCount : 0;
      for (ULONG i = 0; i < count; ++i) {
        const KSDATARANGE* range = d.DataRanges[i];
        if (!range) continue;
        size_t at = list.size();
        // For example, FormatSize 68 takes a 72-byte slot, and resize zero-fills the 4 padding
        // bytes.
        list.resize(at + Align8(RangeBytes(range)));
        memcpy(list.data() + at, range, range->FormatSize < sizeof(KSDATARANGE) ? sizeof(KSDATARANGE) : range->FormatSize);
      }
      KSMULTIPLE_ITEM header = {(ULONG)list.size(), count};
      memcpy(list.data(), &header, sizeof(header));
      return ListReply(r, list);
    }
    case KSPROPERTY_PIN_INTERFACES: {
      KSPIN_INTERFACE standard{};
      standard.Set = KSINTERFACESETID_Standard;
      // The descriptor's list is used only when both its pointer and its count are non-zero.
      // Otherwise one standard-set entry is reported.
      bool own = d.Interfaces && d.InterfacesCount;
      return ListReply(r, MultipleItem(own ? d.InterfacesCount : 1, own ? d.Interfaces : &standard, sizeof(KSPIN_INTERFACE)));
    }
    case KSPROPERTY_PIN_MEDIUMS: {
      KSPIN_MEDIUM standard{};
      standard.Set = KSMEDIUMSETID_Standard;
      bool own = d.Mediums && d.MediumsCount;
      return ListReply(r, MultipleItem(own ? d.MediumsCount : 1, own ? d.Mediums : &standard, sizeof(KSPIN_MEDIUM)));
    }
    case KSPROPERTY_PIN_DATAINTERSECTION:
      if (r.propertyBytes < sizeof(KSP_PIN) + sizeof(KSMULTIPLE_ITEM)) return STATUS_INVALID_BUFFER_SIZE;
      return Intersect(r, pin);
    case KSPROPERTY_PIN_NAME: {
      // The name installed for the pin's name (or category) GUID.
      const GUID* guid = d.Name ? d.Name : d.Category;
      if (!guid) return STATUS_NOT_FOUND;
      UNICODE_STRING text{};
      if (!NT_SUCCESS(RtlStringFromGUID(*guid, &text))) return STATUS_INSUFFICIENT_RESOURCES;
      // The key name is the GUID's text form from RtlStringFromGUID. Length is in bytes, hence the
      // division by sizeof(WCHAR).
      std::u16string key = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\MediaCategories\\" +
                           std::u16string(reinterpret_cast<const char16_t*>(text.Buffer), text.Length / sizeof(WCHAR));
      RtlFreeUnicodeString(&text);
      auto name = kx::registry::GetString(key, u"Name");
      if (!name) return STATUS_NOT_FOUND;
      // The reply includes the terminating null, so a 5-character name takes 12 bytes.
      return FixedReply(r, name->c_str(), (ULONG)((name->size() + 1) * sizeof(char16_t)));
    }
    // Ids at or below PIN_NAME that have no case here.
    default:
      return STATUS_NOT_FOUND;
  }
}

// BASICSUPPORT without a support handler: access flags, then the item's value lists.
NTSTATUS BasicSupport(Request& r, const KSPROPERTY_ITEM* item) {
  // Access flags follow which handlers the item has: a get handler adds GET and a set handler adds
  // SET.
  ULONG access = KSPROPERTY_TYPE_BASICSUPPORT;
  if (item->GetPropertyHandler) access |= KSPROPERTY_TYPE_GET;
  if (item->SetPropertyHandler) access |= KSPROPERTY_TYPE_SET;
  const KSPROPERTY_VALUES* values = item->Values;
  ULONG lists = values && values->MembersList ? values->MembersListCount : 0;
  // `needed` is the description, plus each list's members header and its MembersSize bytes.
  ULONG needed = sizeof(KSPROPERTY_DESCRIPTION);
  for (ULONG i = 0; i < lists; ++i) needed += sizeof(KSPROPERTY_MEMBERSHEADER) + values->MembersList[i].MembersHeader.MembersSize;
  // An empty buffer is a size query and gets the full size with BUFFER_OVERFLOW.
  if (r.dataBytes == 0) {
    r.returned = needed;
    return STATUS_BUFFER_OVERFLOW;
  }
  // A buffer shorter than the description gets only the ULONG access flags. One shorter than a
  // ULONG gets BUFFER_TOO_SMALL from FixedReply.
  if (r.dataBytes < sizeof(KSPROPERTY_DESCRIPTION)) return FixedReply(r, &access, sizeof(access));
  KSPROPERTY_DESCRIPTION description{};
  description.AccessFlags = access;
  description.DescriptionSize = needed;
  // An item without values reports the general property type set.
  if (values) description.PropTypeSet = values->PropTypeSet;
  else description.PropTypeSet.Set = KSPROPTYPESETID_General;
  description.MembersListCount = lists;
  memcpy(r.data, &description, sizeof(description));
  r.returned = sizeof(description);
  // A buffer that holds the description but not the lists gets only the description. Its
  // DescriptionSize tells the caller how much to ask for.
  if (r.dataBytes < needed) return STATUS_SUCCESS;
  ULONG offset = sizeof(description);
  for (ULONG i = 0; i < lists; ++i) {
    const KSPROPERTY_MEMBERSLIST& list = values->MembersList[i];
    memcpy(r.data + offset, &list.MembersHeader, sizeof(list.MembersHeader));
    offset += sizeof(list.MembersHeader);
    // A list with null Members still has its MembersSize bytes skipped, so later lists keep the
    // offsets that `needed` assumed.
    if (list.MembersHeader.MembersSize && list.Members) memcpy(r.data + offset, list.Members, list.MembersHeader.MembersSize);
    offset += list.MembersHeader.MembersSize;
  }
  r.returned = needed;
  return STATUS_SUCCESS;
}

NTSTATUS CallItem(Request& r, const KSPROPERTY_ITEM* item) {
  // For SETSUPPORT, finding the item is the whole answer.
  if (r.verb == KSPROPERTY_TYPE_SETSUPPORT) return STATUS_SUCCESS;
  // GET and SET pick their own handlers; BASICSUPPORT uses the item's SupportHandler.
  PFNKSHANDLER handler = r.verb == KSPROPERTY_TYPE_GET   ? item->GetPropertyHandler
                         : r.verb == KSPROPERTY_TYPE_SET ? item->SetPropertyHandler
                                                         : item->SupportHandler;
  // Without a support handler, the layer builds the basic-support reply from the item itself.
  if (r.verb == KSPROPERTY_TYPE_BASICSUPPORT && !handler) return BasicSupport(r, item);
  if (!handler) return STATUS_INVALID_DEVICE_REQUEST;
  if (r.propertyBytes < item->MinProperty) return STATUS_INVALID_BUFFER_SIZE;
  // MinData is not enforced for basic support. For other verbs `returned` tells the caller the
  // minimum, for example MinData 8 with a 4-byte buffer reports 8.
  if (r.verb != KSPROPERTY_TYPE_BASICSUPPORT && r.dataBytes < item->MinData) {
    r.returned = item->MinData;
    return r.dataBytes == 0 ? STATUS_BUFFER_OVERFLOW : STATUS_BUFFER_TOO_SMALL;
  }
  PIRP irp = HandlerIrp(r);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  // Information is preset so that a GET handler that does not set it reports the minimum data. For
  // example, MinData 4 with a 16-byte buffer gives 4. SET starts at 0.
  ULONG preset = item->MinData < r.dataBytes ? item->MinData : r.dataBytes;
  irp->IoStatus.Information = r.verb == KSPROPERTY_TYPE_SET ? 0 : preset;
  NTSTATUS status = handler(irp, reinterpret_cast<PKSIDENTIFIER>(r.property), r.dataBytes ? r.data : nullptr);
  ULONG_PTR information = irp->IoStatus.Information;
  IoFreeIrp(irp);
  // A buffer-size status keeps the handler's count unclamped, as the size needed; any other status
  // is clamped to the buffer.
  if (status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL) {
    r.returned = (ULONG)information;
  } else {
    r.returned = information > r.dataBytes ? r.dataBytes : (ULONG)information;
  }
  return status;
}

NTSTATUS Dispatch(Request& r) {
  const KSPROPERTY& header = r.Prop();
  ULONG flags = header.Flags;
  // Exactly one verb bit must be set; GET|SET together fail the check below.
  r.verb = flags & (kAccessAll | KSPROPERTY_TYPE_SETSUPPORT);
  if (r.verb != KSPROPERTY_TYPE_GET && r.verb != KSPROPERTY_TYPE_SET && r.verb != KSPROPERTY_TYPE_BASICSUPPORT &&
      r.verb != KSPROPERTY_TYPE_SETSUPPORT) {
    return STATUS_INVALID_PARAMETER;
  }
  const KSFILTER_DESCRIPTOR* filterDescriptor = r.filter->pub.Descriptor;
  const KSAUTOMATION_TABLE* table;
  // Topology requests use the automation table of the node named in KSP_NODE.
  if (flags & KSPROPERTY_TYPE_TOPOLOGY) {
    if (r.propertyBytes < sizeof(KSP_NODE)) return STATUS_INVALID_BUFFER_SIZE;
    const KSNODE_DESCRIPTOR* node = NodeDescriptor(filterDescriptor, reinterpret_cast<const KSP_NODE*>(r.property)->NodeId);
    if (!node) return STATUS_INVALID_PARAMETER;
    table = node->AutomationTable;
  } else if (r.pin) {
    table = r.pin->pub.Descriptor->AutomationTable;
  } else {
    table = filterDescriptor->AutomationTable;
  }
  bool setFound = false;
  const KSPROPERTY_ITEM* item = FindItem(table, header.Set, header.Id, &setFound);
  // A minidriver item takes precedence, including one in KSPROPSETID_Pin.
  if (item) return CallItem(r, item);
  // The layer answers the pin set itself only for filter requests that are not topology requests.
  if (!r.pin && !(flags & KSPROPERTY_TYPE_TOPOLOGY) && IsEqualGUID(header.Set, KSPROPSETID_Pin)) {
    // The minidriver edits a pin's ranges under the filter's control mutex; the pin
    // set reads them (and calls the intersect handler) under it too.
    Acquire(&r.filter->control);
    NTSTATUS status = PinSet(r);
    Release(&r.filter->control);
    return status;
  }
  return STATUS_NOT_FOUND;
}

}  // namespace

namespace kx::ks {

NTSTATUS Property(PVOID object, const void* property, ULONG propertyBytes, void* data, ULONG dataBytes,
                  ULONG* returned) {
  // Every step below may wait, including the filter's control mutex and the registry read for
  // PIN_NAME.
  kx::internal::RequirePassive("property request");
  // Zeroed first, so every early failure reports 0 bytes.
  if (returned) *returned = 0;
  // Data may be null only when dataBytes is 0.
  if (!object || !property || (dataBytes && !data)) return STATUS_INVALID_PARAMETER;
  if (propertyBytes < sizeof(KSPROPERTY)) return STATUS_INVALID_BUFFER_SIZE;
  Request r;
  r.header = HeaderOf(object);
  // The kind is read through the Header before the public pointer. Devices and factories get
  // INVALID_HANDLE.
  if (r.header->kind == Kind::Filter) {
    r.filter = reinterpret_cast<FilterObject*>(r.header);
    r.file = &r.filter->file;
  } else if (r.header->kind == Kind::Pin) {
    r.pin = reinterpret_cast<PinObject*>(r.header);
    r.filter = r.pin->filter;
    r.file = &r.pin->file;
  } else {
    return STATUS_INVALID_HANDLE;
  }
  // The copies come first: the caller may pass one buffer as instance and data.
  r.propertyBytes = propertyBytes;
  // `r` holds the byte counts before the allocations, so a failed allocation leaves only a null
  // pointer to check.
  r.property = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, propertyBytes, kRequestTag));
  r.dataBytes = dataBytes;
  r.data = dataBytes ? static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, dataBytes, kRequestTag)) : nullptr;
  NTSTATUS status;
  if (!r.property || (dataBytes && !r.data)) {
    status = STATUS_INSUFFICIENT_RESOURCES;
  } else {
    memcpy(r.property, property, propertyBytes);
    if (dataBytes) memcpy(r.data, data, dataBytes);
    status = Dispatch(r);
    // The whole data copy goes back on failure too, so bytes a failing handler wrote do reach the
    // caller.
    if (dataBytes) memcpy(data, r.data, dataBytes);
    if (returned) *returned = r.returned;
  }
  // Both copies are freed on every path after the allocations.
  if (r.property) ExFreePoolWithTag(r.property, kRequestTag);
  if (r.data) ExFreePoolWithTag(r.data, kRequestTag);
  return status;
}

}  // namespace kx::ks
