// Filter factories and their device interfaces, the cached "FilterData" of their
// interface keys, and filters that stream nothing in kernel mode.

#include "platform/kernel/kx_text.h"
#include "platform/ks/ks_private.h"

using namespace kx::ks::detail;

namespace {

// Guards every device's factory list and each factory's open count and deleted flag.
std::mutex g_factoryLock;

// AppendBytes copies the bytes in host order with no padding or alignment, so AppendUlong always
// adds exactly four bytes and the blob readers must walk the fields in the same order they were
// written.
void AppendBytes(std::vector<uint8_t>* out, const void* bytes, size_t count) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  out->insert(out->end(), p, p + count);
}
void AppendUlong(std::vector<uint8_t>* out, ULONG value) { AppendBytes(out, &value, sizeof(value)); }

// Opens the registry key of the device interface named by `link` and stores `blob` there as the
// REG_BINARY value "FilterData". The key is closed whether or not the write succeeds; the result
// is the open failure or the status of ZwSetValueKey.
NTSTATUS WriteBinary(const std::u16string& link, const std::vector<uint8_t>& blob) {
  UNICODE_STRING text;
  RtlInitUnicodeString(&text, reinterpret_cast<PCWSTR>(link.c_str()));
  HANDLE key = nullptr;
  NTSTATUS status = IoOpenDeviceInterfaceRegistryKey(&text, KEY_WRITE, &key);
  if (!NT_SUCCESS(status)) return status;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"FilterData");
  // The size is narrowed to ULONG, so the blob must stay under 4 GB.
  status = ZwSetValueKey(key, &name, 0, REG_BINARY, const_cast<uint8_t*>(blob.data()), (ULONG)blob.size());
  ZwClose(key);
  return status;
}

NTSTATUS SetLinkState(const std::u16string& link, bool enable) {
  UNICODE_STRING text;
  RtlInitUnicodeString(&text, reinterpret_cast<PCWSTR>(link.c_str()));
  return IoSetDeviceInterfaceState(&text, enable ? TRUE : FALSE);
}

// The bag is freed first because its pointer lives in the factory object that DeleteObject
// releases.
void FreeFactory(FactoryObject* factory) {
  FreeBag(factory->header.bag);
  DeleteObject(factory, kFactoryTag);
}

// With g_factoryLock held: takes the factory off its device; frees it unless a filter is open.
bool UnlinkLocked(FactoryObject* factory) {
  // Only the first matching entry is erased; the `deleted` check in KsDeleteFilterFactory keeps a
  // factory from reaching here twice.
  auto& list = factory->device->factories;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (*it == factory) {
      list.erase(it);
      break;
    }
  }
  // `deleted` hides the factory from FindFactory from now on. A true result means the caller must
  // call FreeFactory after dropping the lock; a false one leaves the freeing to the last
  // ReleaseFactory.
  factory->deleted = true;
  return factory->openFilters == 0;
}

// The FilterData of a factory: the pins with their flags, instance counts, category,
// mediums and the major and sub formats of their data ranges.
std::vector<uint8_t> FilterData(const KSFILTER_DESCRIPTOR* descriptor) {
  // Layout: version 2, pin count, then for each pin its flow, possible and necessary instance
  // counts, the category GUID, the medium and range counts, each KSPIN_MEDIUM, and 32 bytes (two
  // GUIDs) for each range. For example, one pin with no mediums and one range gives 8 + 12 + 16 +
  // 8 + 32 = 76 bytes.
  std::vector<uint8_t> blob;
  AppendUlong(&blob, 2);  // version of this layout
  AppendUlong(&blob, descriptor->PinDescriptorsCount);
  for (ULONG i = 0; i < descriptor->PinDescriptorsCount; ++i) {
    const KSPIN_DESCRIPTOR_EX* pin = PinDescriptor(descriptor, i);
    const KSPIN_DESCRIPTOR& d = pin->PinDescriptor;
    AppendUlong(&blob, (ULONG)d.DataFlow);
    AppendUlong(&blob, pin->InstancesPossible);
    AppendUlong(&blob, pin->InstancesNecessary);
    // A missing category is written as GUID_NULL so every pin record keeps its fixed-size head.
    AppendBytes(&blob, d.Category ? d.Category : &GUID_NULL, sizeof(GUID));
    // A count whose array is null is written as 0, so the blob never announces entries it does not
    // hold.
    ULONG mediums = d.Mediums ? d.MediumsCount : 0;
    ULONG ranges = d.DataRanges ? d.DataRangesCount : 0;
    AppendUlong(&blob, mediums);
    AppendUlong(&blob, ranges);
    for (ULONG m = 0; m < mediums; ++m) AppendBytes(&blob, &d.Mediums[m], sizeof(KSPIN_MEDIUM));
    for (ULONG r = 0; r < ranges; ++r) {
      // A null range slot still takes its 32 bytes, as two GUID_NULLs, so it still matches the
      // range count written above.
      const KSDATARANGE* range = d.DataRanges[r];
      AppendBytes(&blob, range ? &range->MajorFormat : &GUID_NULL, sizeof(GUID));
      AppendBytes(&blob, range ? &range->SubFormat : &GUID_NULL, sizeof(GUID));
    }
  }
  return blob;
}

}  // namespace

namespace kx::ks::detail {

// A nonzero count needs its array, and for pins and nodes an element size at least that of the
// structure. A zero count passes even with a null array.
bool DescriptorUsable(const KSFILTER_DESCRIPTOR* d) {
  if (!d) return false;
  if (d->PinDescriptorsCount && (!d->PinDescriptors || d->PinDescriptorSize < sizeof(KSPIN_DESCRIPTOR_EX))) return false;
  if (d->NodeDescriptorsCount && (!d->NodeDescriptors || d->NodeDescriptorSize < sizeof(KSNODE_DESCRIPTOR))) return false;
  if (d->CategoriesCount && !d->Categories) return false;
  return true;
}

// Picks the factory's reference string. A readable, nonempty `refString` of up to 255 characters
// comes first; then the string form of ReferenceGuid; then "GLOBAL". A failed read or a failed
// conversion falls through to the next choice.
std::u16string ReferenceText(const KSFILTER_DESCRIPTOR* descriptor, PCWSTR refString) {
  std::u16string text;
  if (refString && NT_SUCCESS(kx::internal::ReadTerminatedString(refString, &text, 255)) && !text.empty()) return text;
  if (descriptor && descriptor->ReferenceGuid) {
    UNICODE_STRING guid{};
    if (NT_SUCCESS(RtlStringFromGUID(*descriptor->ReferenceGuid, &guid))) {
      // Length is in bytes, so it is divided by sizeof(WCHAR) to get the character count.
      text.assign(reinterpret_cast<const char16_t*>(guid.Buffer), guid.Length / sizeof(WCHAR));
      RtlFreeUnicodeString(&guid);
      return text;
    }
  }
  return u"GLOBAL";
}

// The links are copied under the lock and switched after it is released, so
// IoSetDeviceInterfaceState never runs while g_factoryLock is held. Each call's status is ignored.
void EnableFactories(DeviceObject* device, bool enable) {
  std::vector<std::u16string> links;
  {
    std::lock_guard<std::mutex> guard(g_factoryLock);
    for (FactoryObject* factory : device->factories) links.insert(links.end(), factory->links.begin(), factory->links.end());
  }
  for (const auto& link : links) SetLinkState(link, enable);
}

// The factories are collected first because KsDeleteFilterFactory takes g_factoryLock itself and
// erases from this same list. When `freeOnStopOnly` is set, only factories created with
// KSCREATE_ITEM_FREEONSTOP are dropped.
void DropFactories(DeviceObject* device, bool freeOnStopOnly) {
  std::vector<FactoryObject*> dropped;
  {
    std::lock_guard<std::mutex> guard(g_factoryLock);
    for (FactoryObject* factory : device->factories) {
      if (!freeOnStopOnly || (factory->createFlags & KSCREATE_ITEM_FREEONSTOP)) dropped.push_back(factory);
    }
  }
  for (FactoryObject* factory : dropped) KsDeleteFilterFactory(&factory->pub);
}

// Works on a copy of the list so the sleep or wake callbacks run without the lock. A factory with
// no callback for this direction is skipped.
void CallFactoryPower(DeviceObject* device, DEVICE_POWER_STATE state, bool wake) {
  std::vector<FactoryObject*> factories;
  {
    std::lock_guard<std::mutex> guard(g_factoryLock);
    factories = device->factories;
  }
  for (FactoryObject* factory : factories) {
    PFNKSFILTERFACTORYPOWER callback = wake ? factory->wake : factory->sleep;
    if (callback) callback(&factory->pub, state);
  }
}

// The reference is matched without regard to case, deleted factories are skipped, and the first
// match wins. The open count is raised under the same lock, so a deletion cannot free the factory
// before the caller has it; each success must be paired with a ReleaseFactory.
FactoryObject* FindFactory(DeviceObject* device, const std::u16string& reference) {
  std::lock_guard<std::mutex> guard(g_factoryLock);
  for (FactoryObject* factory : device->factories) {
    if (!factory->deleted && kx::internal::EqualNoCase(factory->reference, reference)) {
      ++factory->openFilters;
      return factory;
    }
  }
  return nullptr;
}

// The factory is freed only when its last filter goes away after KsDeleteFilterFactory has already
// marked it deleted.
void ReleaseFactory(FactoryObject* factory) {
  bool free;
  {
    std::lock_guard<std::mutex> guard(g_factoryLock);
    free = --factory->openFilters == 0 && factory->deleted;
  }
  if (free) FreeFactory(factory);
}

}  // namespace kx::ks::detail

KX_API NTSTATUS KsCreateFilterFactory(PDEVICE_OBJECT deviceObject, const KSFILTER_DESCRIPTOR* descriptor,
                                      PWSTR refString, PVOID, ULONG createItemFlags,
                                      PFNKSFILTERFACTORYPOWER sleepCallback, PFNKSFILTERFACTORYPOWER wakeCallback,
                                      PKSFILTERFACTORY* result) {
  kx::internal::RequirePassive("KsCreateFilterFactory");
  // `*result` is cleared first so every failure leaves it null.
  if (result) *result = nullptr;
  PKSDEVICE ks = KsGetDeviceForDeviceObject(deviceObject);
  if (!ks || !DescriptorUsable(descriptor)) return STATUS_INVALID_PARAMETER;
  DeviceObject* device = AsDevice(ks);
  FactoryObject* factory = NewObject<FactoryObject>(kFactoryTag);
  // The bag is allocated only if the factory was. If either fails, whatever was allocated is
  // released and STATUS_INSUFFICIENT_RESOURCES is returned.
  Bag* bag = factory ? NewBag() : nullptr;
  if (!bag) {
    DeleteObject(factory, kFactoryTag);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  factory->header.kind = Kind::Factory;
  factory->header.device = ks;
  factory->header.parent = ks;
  factory->header.bag = bag;
  factory->pub.FilterDescriptor = descriptor;
  factory->pub.Bag = bag;
  factory->device = device;
  factory->createFlags = createItemFlags;
  factory->sleep = sleepCallback;
  factory->wake = wakeCallback;
  factory->reference = ReferenceText(descriptor, refString);

  UNICODE_STRING reference;
  // `reference` points into factory->reference's buffer, which must not change while the
  // interfaces are registered.
  RtlInitUnicodeString(&reference, reinterpret_cast<PCWSTR>(factory->reference.c_str()));
  // Registers one interface per category. On the first failure the factory, not yet on the device
  // list, is freed and that status is returned.
  for (ULONG i = 0; i < descriptor->CategoriesCount; ++i) {
    UNICODE_STRING link{};
    NTSTATUS status = IoRegisterDeviceInterface(ks->PhysicalDeviceObject, &descriptor->Categories[i], &reference, &link);
    if (!NT_SUCCESS(status)) {
      FreeFactory(factory);
      return status;
    }
    // The link is copied into the factory before its buffer is freed.
    factory->links.emplace_back(reinterpret_cast<const char16_t*>(link.Buffer), link.Length / sizeof(WCHAR));
    RtlFreeUnicodeString(&link);
  }
  // firstLink points into firstLinkText, a string that is not changed afterwards, so the pointer
  // handed out by KsFilterFactoryGetSymbolicLink stays valid. It is left untouched when there are
  // no categories.
  if (!factory->links.empty()) {
    factory->firstLinkText = factory->links.front();
    factory->firstLink.Buffer = reinterpret_cast<PWSTR>(factory->firstLinkText.data());
    factory->firstLink.Length = (USHORT)(factory->firstLinkText.size() * sizeof(WCHAR));
    factory->firstLink.MaximumLength = factory->firstLink.Length;
  }
  {
    std::lock_guard<std::mutex> guard(g_factoryLock);
    device->factories.push_back(factory);
  }
  // Interfaces are enabled here only when the device has already started; EnableFactories handles
  // a start or stop that comes later.
  if (ks->Started) {
    for (const auto& link : factory->links) SetLinkState(link, true);
  }
  if (result) *result = &factory->pub;
  return STATUS_SUCCESS;
}

KX_API NTSTATUS KsDeleteFilterFactory(PKSFILTERFACTORY pub) {
  kx::internal::RequirePassive("KsDeleteFilterFactory");
  if (!pub) return STATUS_INVALID_PARAMETER;
  FactoryObject* factory = AsFactory(pub);
  // The interfaces are disabled before the lock is taken, so a repeated delete disables them again
  // but then returns at the `deleted` check.
  for (const auto& link : factory->links) SetLinkState(link, false);
  bool free;
  {
    std::lock_guard<std::mutex> guard(g_factoryLock);
    if (factory->deleted) return STATUS_SUCCESS;
    free = UnlinkLocked(factory);
  }
  // While filters are still open, the factory stays allocated until the last ReleaseFactory.
  if (free) FreeFactory(factory);
  return STATUS_SUCCESS;
}

KX_API NTSTATUS KsFilterFactoryUpdateCacheData(PKSFILTERFACTORY pub, const KSFILTER_DESCRIPTOR* descriptor) {
  kx::internal::RequirePassive("KsFilterFactoryUpdateCacheData");
  if (!pub) return STATUS_INVALID_PARAMETER;
  FactoryObject* factory = AsFactory(pub);
  // A null descriptor means the factory's own. The same blob goes to every link; the other links
  // are still written after a failure, and the last failing status is returned. With no links
  // nothing is written and the result is success.
  if (!descriptor) descriptor = pub->FilterDescriptor;
  if (!DescriptorUsable(descriptor)) return STATUS_INVALID_PARAMETER;
  std::vector<uint8_t> blob = FilterData(descriptor);
  NTSTATUS result = STATUS_SUCCESS;
  for (const auto& link : factory->links) {
    NTSTATUS status = WriteBinary(link, blob);
    if (!NT_SUCCESS(status)) result = status;
  }
  return result;
}

KX_API NTSTATUS KsFilterFactorySetDeviceClassesState(PKSFILTERFACTORY pub, BOOLEAN newState) {
  kx::internal::RequirePassive("KsFilterFactorySetDeviceClassesState");
  if (!pub) return STATUS_INVALID_PARAMETER;
  NTSTATUS result = STATUS_SUCCESS;
  // Every link is switched even after a failure; the last failing status is returned.
  for (const auto& link : AsFactory(pub)->links) {
    NTSTATUS status = SetLinkState(link, newState != FALSE);
    if (!NT_SUCCESS(status)) result = status;
  }
  return result;
}

KX_API PUNICODE_STRING KsFilterFactoryGetSymbolicLink(PKSFILTERFACTORY pub) {
  if (!pub) return nullptr;
  FactoryObject* factory = AsFactory(pub);
  // Returns a pointer into the factory, valid only while the factory exists; null when it has no
  // links.
  return factory->links.empty() ? nullptr : &factory->firstLink;
}

KX_API NTSTATUS KsRegisterFilterWithNoKSPins(PDEVICE_OBJECT physicalDevice, const GUID* interfaceClass,
                                             ULONG pinCount, PBOOL pinDirection, PKSPIN_MEDIUM mediumList,
                                             GUID* categoryList) {
  kx::internal::RequirePassive("KsRegisterFilterWithNoKSPins");
  // The pin arrays may be null only when pinCount is 0; categoryList is optional. The interface is
  // registered with no reference string.
  if (!physicalDevice || !interfaceClass || (pinCount && (!pinDirection || !mediumList))) {
    return STATUS_INVALID_PARAMETER;
  }
  UNICODE_STRING link{};
  NTSTATUS status = IoRegisterDeviceInterface(physicalDevice, interfaceClass, nullptr, &link);
  if (!NT_SUCCESS(status)) return status;
  std::u16string text(reinterpret_cast<const char16_t*>(link.Buffer), link.Length / sizeof(WCHAR));
  RtlFreeUnicodeString(&link);

  // Uses a layout of its own, unlike FilterData: version 2, pin count, then for each pin a
  // direction ULONG of 1 or 0, its KSPIN_MEDIUM and a category GUID (GUID_NULL when there is no
  // list).
  std::vector<uint8_t> blob;
  AppendUlong(&blob, 2);
  AppendUlong(&blob, pinCount);
  for (ULONG i = 0; i < pinCount; ++i) {
    AppendUlong(&blob, pinDirection[i] ? 1 : 0);
    AppendBytes(&blob, &mediumList[i], sizeof(KSPIN_MEDIUM));
    AppendBytes(&blob, categoryList ? &categoryList[i] : &GUID_NULL, sizeof(GUID));
  }
  status = WriteBinary(text, blob);
  if (!NT_SUCCESS(status)) return status;
  // The interface is enabled only after its FilterData has been written.
  return SetLinkState(text, true);
}
