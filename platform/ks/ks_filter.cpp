// Filters and pins: opening a filter through its interface, pin creation with a
// format, the state walk, close, the control mutex and child-pin walking.

#include "platform/kernel/kx_io.h"
#include "platform/kernel/kx_text.h"
#include "platform/ks/ks_private.h"

using namespace kx::ks::detail;

namespace {

// A pin resolves to its parent filter. Any other kind gives nullptr, so KsAcquireControl and
// KsReleaseControl do nothing for it.
FilterObject* FilterOf(PVOID object) {
  Header* header = HeaderOf(object);
  if (header->kind == Kind::Filter) return reinterpret_cast<FilterObject*>(header);
  if (header->kind == Kind::Pin) return AsFilter(static_cast<PKSFILTER>(header->parent));
  return nullptr;
}

// The match is one-sided: only a GUID_NULL in the offered range acts as a wildcard. A GUID_NULL in
// the wanted format matches only a GUID_NULL range.
bool GuidMatches(const GUID& wanted, const GUID& offered) {
  return IsEqualGUID(offered, GUID_NULL) || IsEqualGUID(wanted, offered);
}

// The pin's range that `format` falls in (major format, subformat and specifier; a
// wildcard in the range matches anything), or nullptr.
// The next range from `*index` on whose GUIDs the format matches; `*index` moves past
// it, so a caller can try each matching range in turn.
const KSDATARANGE* MatchingRange(const KSPIN_DESCRIPTOR& pin, const KSDATAFORMAT& format, ULONG* index) {
  if (!pin.DataRanges) return nullptr;
  // `i` is an alias of `*index`, so the caller's cursor moves even when nothing matches and ends
  // at the range count. For example, with ranges A, B and C where A and C match, the calls return
  // A (cursor 1), then C (cursor 3), then nullptr.
  for (ULONG& i = *index; i < pin.DataRangesCount; ++i) {
    const KSDATARANGE* range = pin.DataRanges[i];
    if (range && GuidMatches(format.MajorFormat, range->MajorFormat) && GuidMatches(format.SubFormat, range->SubFormat) &&
        GuidMatches(format.Specifier, range->Specifier)) {
      ++i;
      return range;
    }
  }
  return nullptr;
}

// A connection's interface or medium: all zero stands for the pin's first (or the
// standard one); otherwise it must be one the pin lists.
bool IdentifierOffered(const KSIDENTIFIER& wanted, ULONG count, const KSIDENTIFIER* list, const GUID& standardSet,
                       KSIDENTIFIER* chosen) {
  // A wanted Set of GUID_NULL accepts the pin's first entry, or the standard set with Id 0 when
  // the pin lists none.
  if (IsEqualGUID(wanted.Set, GUID_NULL)) {
    if (list && count) {
      *chosen = list[0];
    } else {
      memset(chosen, 0, sizeof(*chosen));
      chosen->Set = standardSet;
    }
    return true;
  }
  // A pin that lists nothing accepts only the standard set with Id 0; `chosen` is filled even when
  // the result is false.
  if (!list || !count) {
    *chosen = wanted;
    return IsEqualGUID(wanted.Set, standardSet) && wanted.Id == 0;
  }
  for (ULONG i = 0; i < count; ++i) {
    if (IsEqualGUID(list[i].Set, wanted.Set) && list[i].Id == wanted.Id) {
      *chosen = list[i];
      return true;
    }
  }
  return false;
}

// Counts the live pins with this Id under pinsLock; pins already removed by ClosePin are not
// counted.
ULONG CountPins(FilterObject* filter, ULONG id) {
  std::lock_guard<std::mutex> guard(filter->pinsLock);
  ULONG count = 0;
  for (PinObject* pin : filter->pins) count += pin->pub.Id == id;
  return count;
}

// Every pin type of the filter has its necessary instances.
NTSTATUS CheckNecessaryInstances(FilterObject* filter) {
  // A filter without a descriptor always passes. Walk checks this only on the STOP to ACQUIRE
  // step.
  const KSFILTER_DESCRIPTOR* descriptor = filter->pub.Descriptor;
  for (ULONG id = 0; descriptor && id < descriptor->PinDescriptorsCount; ++id) {
    const KSPIN_DESCRIPTOR_EX* pin = PinDescriptor(descriptor, id);
    if (pin && CountPins(filter, id) < pin->InstancesNecessary) return STATUS_DEVICE_NOT_CONNECTED;
  }
  return STATUS_SUCCESS;
}

// With the control mutex held. Steps towards `target`; `force` goes on past a refusal
// (a closing pin always reaches STOP).
NTSTATUS Walk(PinObject* pin, KSSTATE target, bool force) {
  PKSPIN ks = &pin->pub;
  const KSPIN_DISPATCH* dispatch = ks->Descriptor ? ks->Descriptor->Dispatch : nullptr;
  // ClientState records the target even when the walk then fails partway.
  ks->ClientState = target;
  NTSTATUS result = STATUS_SUCCESS;
  // Moves one state at a time, relying on the order STOP < ACQUIRE < PAUSE < RUN. For example,
  // STOP to RUN calls SetDeviceState with (ACQUIRE, STOP), then (PAUSE, ACQUIRE), then (RUN,
  // PAUSE).
  while (ks->DeviceState != target) {
    KSSTATE from = ks->DeviceState;
    auto to = static_cast<KSSTATE>(target > from ? from + 1 : from - 1);
    if (from == KSSTATE_STOP && to == KSSTATE_ACQUIRE) {
      NTSTATUS status = CheckNecessaryInstances(pin->filter);
      // This return leaves DeviceState at STOP. Walks towards STOP never take this step, so forced
      // closes are not stopped by it.
      if (!NT_SUCCESS(status)) return status;
    }
    if (dispatch && dispatch->SetDeviceState) {
      NTSTATUS status = dispatch->SetDeviceState(ks, to, from);
      if (!NT_SUCCESS(status)) {
        // Without `force`, DeviceState stays at the last state the minidriver accepted. With it,
        // the state still advances and the last failure is returned.
        if (!force) return status;
        result = status;
      }
    }
    ks->DeviceState = to;
    SetStreamState(pin, to);
  }
  return result;
}

// Drops the clock reference taken in CreatePin, the work item, and the bag, which owns the copy of
// the connection format.
void FreePin(PinObject* pin) {
  if (pin->clock) pin->clock->Release();
  if (pin->processWork) IoFreeWorkItem(pin->processWork);
  FreeBag(pin->header.bag);
  DeleteObject(pin, kPinTag);
}

// A null routine counts as success. The IRP is built for this call alone and freed as soon as the
// routine returns.
NTSTATUS CallPinIrp(PinObject* pin, PFNKSPINIRP routine, UCHAR major) {
  if (!routine) return STATUS_SUCCESS;
  PIRP irp = BuildIrp(&pin->file, major);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = routine(&pin->pub, irp);
  IoFreeIrp(irp);
  return status;
}

}  // namespace

namespace kx::ks {

NTSTATUS OpenFilter(const std::u16string& symbolicLink, PKSFILTER* result) {
  kx::internal::RequirePassive("OpenFilter");
  if (!result) return STATUS_INVALID_PARAMETER;
  *result = nullptr;
  PDEVICE_OBJECT pdo = nullptr;
  std::u16string reference;
  // The link is matched without regard to case among enabled interfaces only; an empty reference
  // maps to "GLOBAL", the same default that ReferenceText gives.
  for (const auto& info : kx::io::EnabledInterfaces()) {
    if (kx::internal::EqualNoCase(info.symbolicLink, symbolicLink)) {
      pdo = info.pdo;
      reference = info.reference;
      break;
    }
  }
  DeviceObject* device = pdo ? DeviceForPdo(pdo) : nullptr;
  if (!device) return STATUS_OBJECT_NAME_NOT_FOUND;
  // FindFactory raises the factory's open count, so every failure after this point calls
  // ReleaseFactory.
  FactoryObject* factory = FindFactory(device, reference.empty() ? std::u16string(u"GLOBAL") : reference);
  if (!factory) return STATUS_OBJECT_NAME_NOT_FOUND;

  FilterObject* filter = NewObject<FilterObject>(kFilterTag);
  Bag* bag = filter ? NewBag() : nullptr;
  if (!bag) {
    DeleteObject(filter, kFilterTag);
    ReleaseFactory(factory);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  filter->header.kind = Kind::Filter;
  filter->header.device = &device->pub;
  filter->header.parent = &factory->pub;
  filter->header.bag = bag;
  filter->factory = factory;
  filter->pub.Descriptor = factory->pub.FilterDescriptor;
  filter->pub.Bag = bag;
  // The control mutex is ready before the Create dispatch runs, so Create can already take the
  // filter's control.
  KeInitializeMutex(&filter->control, 0);
  InitFile(&filter->file, device->pub.FunctionalDeviceObject, &filter->header);

  const KSFILTER_DISPATCH* dispatch = filter->pub.Descriptor->Dispatch;
  NTSTATUS status = STATUS_SUCCESS;
  if (dispatch && dispatch->Create) {
    PIRP irp = BuildIrp(&filter->file, IRP_MJ_CREATE);
    status = irp ? dispatch->Create(&filter->pub, irp) : STATUS_INSUFFICIENT_RESOURCES;
    if (irp) IoFreeIrp(irp);
  }
  if (!NT_SUCCESS(status)) {
    FreeBag(bag);
    DeleteObject(filter, kFilterTag);
    ReleaseFactory(factory);
    return status;
  }
  {
    // The filter joins the factory's list only after Create succeeds, so CountFactoryPins never
    // counts a filter that failed to open.
    std::lock_guard<std::mutex> guard(factory->filtersLock);
    factory->filters.push_back(filter);
  }
  *result = &filter->pub;
  return STATUS_SUCCESS;
}

// Returns a snapshot, so callers such as CloseFilter can close pins without holding pinsLock.
std::vector<PKSPIN> PinsOf(PKSFILTER pub) {
  FilterObject* filter = AsFilter(pub);
  std::lock_guard<std::mutex> guard(filter->pinsLock);
  std::vector<PKSPIN> pins;
  for (PinObject* pin : filter->pins) pins.push_back(&pin->pub);
  return pins;
}

NTSTATUS CloseFilter(PKSFILTER pub, std::vector<CompletedFrame>* leftovers) {
  kx::internal::RequirePassive("CloseFilter");
  if (!pub) return STATUS_INVALID_PARAMETER;
  FilterObject* filter = AsFilter(pub);
  {
    // The filter leaves the factory's list first, so CountFactoryPins no longer counts its pins
    // while they close.
    FactoryObject* factory = filter->factory;
    std::lock_guard<std::mutex> guard(factory->filtersLock);
    auto& filters = factory->filters;
    for (auto it = filters.begin(); it != filters.end(); ++it) {
      if (*it == filter) {
        filters.erase(it);
        break;
      }
    }
  }
  // The pins are closed before the filter's Close dispatch runs.
  for (PKSPIN pin : PinsOf(pub)) ClosePin(pin, leftovers);
  const KSFILTER_DISPATCH* dispatch = pub->Descriptor ? pub->Descriptor->Dispatch : nullptr;
  NTSTATUS status = STATUS_SUCCESS;
  if (dispatch && dispatch->Close) {
    PIRP irp = BuildIrp(&filter->file, IRP_MJ_CLOSE);
    status = irp ? dispatch->Close(pub, irp) : STATUS_INSUFFICIENT_RESOURCES;
    if (irp) IoFreeIrp(irp);
  }
  // The factory is saved before the filter is deleted; the filter is freed whatever Close
  // returned, and ReleaseFactory may free the factory itself.
  FactoryObject* factory = filter->factory;
  FreeBag(filter->header.bag);
  DeleteObject(filter, kFilterTag);
  ReleaseFactory(factory);
  return status;
}

NTSTATUS CreatePin(PKSFILTER pub, const void* request, ULONG bytes, PIKSREFERENCECLOCK clock, PKSPIN* result) {
  kx::internal::RequirePassive("CreatePin");
  if (!pub || !request || !result) return STATUS_INVALID_PARAMETER;
  *result = nullptr;
  // The request is a KSPIN_CONNECT followed directly by a KSDATAFORMAT. Both are copied into
  // locals, so the buffer needs no particular alignment.
  if (bytes < sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT)) return STATUS_INVALID_BUFFER_SIZE;
  KSPIN_CONNECT connect;
  memcpy(&connect, request, sizeof(connect));
  KSDATAFORMAT format;
  const auto* formatBytes = static_cast<const uint8_t*>(request) + sizeof(KSPIN_CONNECT);
  memcpy(&format, formatBytes, sizeof(format));
  // FormatSize must fit in what follows the connect. For example, with bytes =
  // sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT) + 16, FormatSize may be at most
  // sizeof(KSDATAFORMAT) + 16.
  if (format.FormatSize < sizeof(KSDATAFORMAT) || format.FormatSize > bytes - sizeof(KSPIN_CONNECT)) {
    return STATUS_INVALID_BUFFER_SIZE;
  }

  FilterObject* filter = AsFilter(pub);
  Acquire(&filter->control);
  // The guard releases the control mutex on every return below.
  struct Unlock {
    FilterObject* filter;
    ~Unlock() { Release(&filter->control); }
  } unlock{filter};

  const KSPIN_DESCRIPTOR_EX* descriptor = PinDescriptor(pub->Descriptor, connect.PinId);
  if (!descriptor) return STATUS_INVALID_PARAMETER;
  // The instance count is checked while the control mutex is held, so two CreatePin calls on one
  // filter cannot both pass the limit.
  if (CountPins(filter, connect.PinId) >= descriptor->InstancesPossible) return STATUS_INSUFFICIENT_RESOURCES;
  const KSPIN_DESCRIPTOR& d = descriptor->PinDescriptor;
  KSPIN_INTERFACE interface;
  KSPIN_MEDIUM medium;
  if (!IdentifierOffered(connect.Interface, d.InterfacesCount, d.Interfaces, KSINTERFACESETID_Standard, &interface) ||
      !IdentifierOffered(connect.Medium, d.MediumsCount, d.Mediums, KSMEDIUMSETID_Standard, &medium)) {
    return STATUS_NO_MATCH;
  }
  ULONG nextRange = 0;
  const KSDATARANGE* range = MatchingRange(d, format, &nextRange);
  if (!range) return STATUS_NO_MATCH;

  // Each allocation is tried only if the one before it succeeded, so a non-null `work` means all
  // four succeeded.
  PinObject* pin = NewObject<PinObject>(kPinTag);
  Bag* bag = pin ? NewBag() : nullptr;
  auto* copy = bag ? static_cast<PKSDATAFORMAT>(ExAllocatePoolWithTag(NonPagedPool, format.FormatSize, kFormatTag))
                   : nullptr;
  PDEVICE_OBJECT fdo = filter->header.device->FunctionalDeviceObject;
  PIO_WORKITEM work = copy ? IoAllocateWorkItem(fdo) : nullptr;
  if (!work) {
    if (copy) ExFreePoolWithTag(copy, kFormatTag);
    FreeBag(bag);
    DeleteObject(pin, kPinTag);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  memcpy(copy, formatBytes, format.FormatSize);
  // The format copy belongs to the bag from here on and is freed with it in FreePin.
  KsAddItemToObjectBag(bag, copy, nullptr);
  pin->header.kind = Kind::Pin;
  pin->header.device = filter->header.device;
  pin->header.parent = pub;
  pin->header.bag = bag;
  pin->filter = filter;
  pin->processWork = work;
  PKSPIN ks = &pin->pub;
  ks->Descriptor = descriptor;
  ks->Bag = bag;
  ks->Id = connect.PinId;
  // A pin that can be either source or sink becomes a sink when it connects to no other pin
  // handle.
  ks->Communication = (d.Communication == KSPIN_COMMUNICATION_BOTH && connect.PinToHandle == 0)
                          ? KSPIN_COMMUNICATION_SINK
                          : d.Communication;
  ks->ConnectionIsExternal = connect.PinToHandle == 0;
  ks->ConnectionInterface = interface;
  ks->ConnectionMedium = medium;
  ks->ConnectionPriority = connect.Priority;
  ks->ConnectionFormat = copy;
  ks->StreamHeaderSize = sizeof(KSSTREAM_HEADER);
  ks->DataFlow = d.DataFlow;
  ks->DeviceState = KSSTATE_STOP;
  ks->ResetState = KSRESET_END;
  ks->ClientState = KSSTATE_STOP;
  InitFile(&pin->file, fdo, &pin->header);
  InitPinStream(pin);
  if (clock) {
    clock->AddRef();
    pin->clock = clock;
  }

  const KSPIN_DISPATCH* dispatch = descriptor->Dispatch;
  NTSTATUS status = STATUS_SUCCESS;
  // The format is offered to the minidriver with each range its GUIDs match until one
  // does not answer STATUS_NO_MATCH: several ranges of one type differ in size or rate.
  if (dispatch && dispatch->SetDataFormat) {
    do {
      // When every matching range answers STATUS_NO_MATCH, that status is kept and the pin is
      // freed below.
      status = dispatch->SetDataFormat(ks, nullptr, nullptr, range, nullptr);
    } while (status == STATUS_NO_MATCH && (range = MatchingRange(d, format, &nextRange)) != nullptr);
  }
  // Create runs only after a format has been accepted. A failed pin is not yet in `pins`, so no
  // caller could have seen it.
  if (NT_SUCCESS(status) && dispatch) status = CallPinIrp(pin, dispatch->Create, IRP_MJ_CREATE);
  if (!NT_SUCCESS(status)) {
    FreePin(pin);
    return status;
  }
  // Its framing and header size are the minidriver's from Create on.
  if (ks->StreamHeaderSize < sizeof(KSSTREAM_HEADER)) ks->StreamHeaderSize = sizeof(KSSTREAM_HEADER);
  {
    // The pin is published last, once it is fully set up.
    std::lock_guard<std::mutex> guard(filter->pinsLock);
    filter->pins.push_back(pin);
  }
  *result = ks;
  return STATUS_SUCCESS;
}

NTSTATUS ClosePin(PKSPIN ks, std::vector<CompletedFrame>* leftovers) {
  kx::internal::RequirePassive("ClosePin");
  if (!ks) return STATUS_INVALID_PARAMETER;
  PinObject* pin = AsPin(ks);
  FilterObject* filter = pin->filter;
  Acquire(&filter->control);
  // A forced walk always ends in STOP, with refusals ignored.
  Walk(pin, KSSTATE_STOP, true);
  {
    // Removing the pin here hides it from CountPins and from the sibling walks before its Close
    // runs.
    std::lock_guard<std::mutex> guard(filter->pinsLock);
    for (auto it = filter->pins.begin(); it != filter->pins.end(); ++it) {
      if (*it == pin) {
        filter->pins.erase(it);
        break;
      }
    }
  }
  Release(&filter->control);
  // A Process call queued before the stop may still run; it may take the control mutex.
  WaitProcessingIdle(pin);
  Acquire(&filter->control);
  const KSPIN_DISPATCH* dispatch = ks->Descriptor ? ks->Descriptor->Dispatch : nullptr;
  // Close runs while the control mutex is held; its status is what ClosePin returns.
  NTSTATUS status = dispatch ? CallPinIrp(pin, dispatch->Close, IRP_MJ_CLOSE) : STATUS_SUCCESS;
  Release(&filter->control);
  DeleteAllClones(pin);
  FreeQueue(pin);
  // Completed frames are moved out to the caller before FreePin frees the pin.
  if (leftovers) {
    std::lock_guard<std::mutex> guard(pin->completedLock);
    for (auto& frame : pin->completed) leftovers->push_back(std::move(frame));
  }
  FreePin(pin);
  return status;
}

NTSTATUS SetPinState(PKSPIN ks, KSSTATE target) {
  kx::internal::RequirePassive("SetPinState");
  // Only states from STOP to RUN are accepted.
  if (!ks || target < KSSTATE_STOP || target > KSSTATE_RUN) return STATUS_INVALID_PARAMETER;
  PinObject* pin = AsPin(ks);
  Acquire(&pin->filter->control);
  NTSTATUS status = Walk(pin, target, false);
  Release(&pin->filter->control);
  // Processing is started after the mutex is released, even when the walk failed, unless the pin's
  // descriptor asks not to initiate processing.
  if (!(ks->Descriptor->Flags & KSPIN_FLAG_DO_NOT_INITIATE_PROCESSING)) StartProcessing(pin, false);
  return status;
}

}  // namespace kx::ks

// A pin takes its parent filter's mutex, so all pins of one filter share one control mutex.
KX_API void KsAcquireControl(PVOID object) {
  kx::internal::RequirePassive("KsAcquireControl");
  FilterObject* filter = object ? FilterOf(object) : nullptr;
  if (filter) Acquire(&filter->control);
}

KX_API void KsReleaseControl(PVOID object) {
  FilterObject* filter = object ? FilterOf(object) : nullptr;
  if (filter) Release(&filter->control);
}

// Returns the first pin with this Id in creation order.
KX_API PKSPIN KsFilterGetFirstChildPin(PKSFILTER pub, ULONG pinId) {
  if (!pub) return nullptr;
  FilterObject* filter = AsFilter(pub);
  std::lock_guard<std::mutex> guard(filter->pinsLock);
  for (PinObject* pin : filter->pins) {
    if (pin->pub.Id == pinId) return &pin->pub;
  }
  return nullptr;
}

// Returns the next pin after `ks` with the same Id, or null when `ks` is the last one or is no
// longer in the list.
KX_API PKSPIN KsPinGetNextSiblingPin(PKSPIN ks) {
  if (!ks) return nullptr;
  PinObject* pin = AsPin(ks);
  FilterObject* filter = pin->filter;
  std::lock_guard<std::mutex> guard(filter->pinsLock);
  bool seen = false;
  for (PinObject* other : filter->pins) {
    if (seen && other->pub.Id == ks->Id) return &other->pub;
    if (other == pin) seen = true;
  }
  return nullptr;
}

KX_API ULONG KsFilterGetChildPinCount(PKSFILTER pub, ULONG pinId) { return pub ? CountPins(AsFilter(pub), pinId) : 0; }

namespace kx::ks::detail {

// filtersLock is held while each filter's pinsLock is taken, so these locks are taken in that
// order.
ULONG CountFactoryPins(FactoryObject* factory, ULONG pinId) {
  std::lock_guard<std::mutex> guard(factory->filtersLock);
  ULONG count = 0;
  for (FilterObject* filter : factory->filters) count += CountPins(filter, pinId);
  return count;
}

}  // namespace kx::ks::detail
