// Shared by the kernel-streaming layer's own files: the records behind the public
// KSDEVICE, KSFILTERFACTORY, KSFILTER, KSPIN and KSSTREAM_POINTER objects.
//
// Every public object sits right after a Header in one pool allocation, so any public
// pointer leads back to its kind, device and parent. Waits inside the layer are layer
// waits (KMUTEX, KEVENT), so the clock's quiescence sees them; std::mutex guards only
// short bookkeeping that never waits on anything else.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/internal.h"
#include "platform/ks/kx_ks.h"

namespace kx::ks::detail {

constexpr ULONG kDeviceTag = KX_TAG('K', 's', 'D', 'v');
constexpr ULONG kFactoryTag = KX_TAG('K', 's', 'F', 'f');
constexpr ULONG kFilterTag = KX_TAG('K', 's', 'F', 'i');
constexpr ULONG kPinTag = KX_TAG('K', 's', 'P', 'i');
constexpr ULONG kPointerTag = KX_TAG('K', 's', 'S', 'p');
constexpr ULONG kFrameTag = KX_TAG('K', 's', 'F', 'r');
constexpr ULONG kRequestTag = KX_TAG('K', 's', 'R', 'q');
constexpr ULONG kFormatTag = KX_TAG('K', 's', 'F', 'm');

enum class Kind : ULONG { Device = 0x4B534431, Factory, Filter, Pin };

struct Bag;

struct alignas(8) Header {
  Kind kind;
  PKSDEVICE device;
  PVOID parent;  // public pointer of the parent object
  Bag* bag;
};

// Items handed to an object's bag: freed with the object.
struct Bag {
  struct Item {
    PVOID item;
    ULONG size;  // bytes allocated by an edit; 0 for an item added as it is
    PFREE_FUNCTION free;
  };
  std::mutex lock;
  std::vector<Item> items;
};
Bag* NewBag();
void FreeBag(Bag* bag);

// Allocates a zeroed pool block of `T` behind a Header and constructs it.
template <class T>
T* NewObject(ULONG tag) {
  void* memory = ExAllocatePoolZero(NonPagedPool, sizeof(T), tag);
  if (!memory) return nullptr;
  return new (memory) T();
}
template <class T>
void DeleteObject(T* object, ULONG tag) {
  if (!object) return;
  object->~T();
  ExFreePoolWithTag(object, tag);
}

struct FactoryObject;
struct FilterObject;
struct PinObject;

struct DeviceObject {
  Header header;
  KSDEVICE pub;
  KMUTEX pnpMutex;  // one PnP or power dispatch at a time
  PDRIVER_OBJECT driver = nullptr;
  std::vector<FactoryObject*> factories;  // guarded by the factory lock of ks_factory.cpp
  bool surpriseRemoved = false;
};

struct FactoryObject {
  Header header;
  KSFILTERFACTORY pub;
  DeviceObject* device = nullptr;
  ULONG createFlags = 0;
  PFNKSFILTERFACTORYPOWER sleep = nullptr;
  PFNKSFILTERFACTORYPOWER wake = nullptr;
  std::u16string reference;
  std::vector<std::u16string> links;  // one per category, in the descriptor's order
  std::u16string firstLinkText;
  UNICODE_STRING firstLink{};
  // Guarded by the factory lock.
  bool deleted = false;  // unlinked from the device; freed with its last filter
  LONG openFilters = 0;
  // The factory's filters once created, until they close (the pin set's global counts).
  std::mutex filtersLock;
  std::vector<FilterObject*> filters;
};

struct FilterObject {
  Header header;
  KSFILTER pub;
  FactoryObject* factory = nullptr;
  KMUTEX control;
  FILE_OBJECT file{};
  std::vector<PinObject*> pins;  // creation order; changed under the control mutex and pinsLock
  std::mutex pinsLock;
};

struct PointerObject;

// One queued frame (a client's read buffer) and its header.
struct Frame {
  LIST_ENTRY link;  // in the pin's queue, arrival order
  LONG refs = 0;    // the leading edge's and every clone's
  bool reached = false;  // the leading edge has come to it
  bool touched = false;  // a clone referenced it
  bool cancelled = false;  // flushed before the minidriver touched it
  PKSSTREAM_HEADER header = nullptr;  // StreamHeaderSize bytes (pool)
  ULONG headerBytes = 0;
  void* buffer = nullptr;
  ULONG bytes = 0;
  uint64_t cookie = 0;
};

struct PointerObject {
  KSSTREAM_POINTER pub;
  PinObject* pin = nullptr;
  Frame* frame = nullptr;
  bool locked = false;
  bool clone = false;
  LIST_ENTRY cloneLink;
  PFNKSSTREAMPOINTER cancel = nullptr;
  ULONG allocation = 0;  // bytes of this clone's allocation (with its context)
};

struct PinObject {
  Header header;
  KSPIN pub;
  FilterObject* filter = nullptr;
  FILE_OBJECT file{};
  PIKSREFERENCECLOCK clock = nullptr;
  // The queue, the leading edge and the clones, under `lock`.
  KSPIN_LOCK lock = 0;
  LIST_ENTRY queue;
  Frame* leadingFrame = nullptr;
  PointerObject leading;
  LIST_ENTRY clones;
  bool stopped = true;       // in STOP: no frame is queued
  ULONG advances = 0;        // leading-edge moves, to see whether a Process call made progress
  volatile LONG state = KSSTATE_STOP;  // DeviceState for readers outside the control mutex
  // Processing: one Process call at a time; `again` asks the running one for another.
  volatile LONG processing = 0;
  volatile LONG again = 0;
  volatile LONG workQueued = 0;
  LONG outstanding = 0;         // DPC or work item queued and not finished
  KEVENT idle;                    // signalled while `outstanding` is 0
  KDPC processDpc;
  PIO_WORKITEM processWork = nullptr;
  // Completed frames for the host.
  std::mutex completedLock;
  std::deque<CompletedFrame> completed;
  std::function<void()> notify;
};

inline Header* HeaderOf(PVOID object) { return reinterpret_cast<Header*>(object) - 1; }
// Each object record starts with its Header and then its public part, so the record
// lies one Header before the public pointer (checked on a plain mirror of that prefix).
template <class Pub>
struct Prefix {
  Header header;
  Pub pub;
};
static_assert(offsetof(Prefix<KSDEVICE>, pub) == sizeof(Header), "public part follows the header");
static_assert(offsetof(Prefix<KSFILTERFACTORY>, pub) == sizeof(Header), "public part follows the header");
static_assert(offsetof(Prefix<KSFILTER>, pub) == sizeof(Header), "public part follows the header");
static_assert(offsetof(Prefix<KSPIN>, pub) == sizeof(Header), "public part follows the header");

inline DeviceObject* AsDevice(PKSDEVICE device) { return reinterpret_cast<DeviceObject*>(HeaderOf(device)); }
inline FactoryObject* AsFactory(PKSFILTERFACTORY factory) { return reinterpret_cast<FactoryObject*>(HeaderOf(factory)); }
inline FilterObject* AsFilter(PKSFILTER filter) { return reinterpret_cast<FilterObject*>(HeaderOf(filter)); }
inline PinObject* AsPin(PKSPIN pin) { return reinterpret_cast<PinObject*>(HeaderOf(pin)); }
inline PointerObject* AsPointer(PKSSTREAM_POINTER pointer) { return CONTAINING_RECORD(pointer, PointerObject, pub); }

// The filter's pin descriptor `id` (the descriptor's stride), or nullptr.
inline const KSPIN_DESCRIPTOR_EX* PinDescriptor(const KSFILTER_DESCRIPTOR* descriptor, ULONG id) {
  if (!descriptor || id >= descriptor->PinDescriptorsCount || !descriptor->PinDescriptors) return nullptr;
  return reinterpret_cast<const KSPIN_DESCRIPTOR_EX*>(reinterpret_cast<const char*>(descriptor->PinDescriptors) +
                                                      static_cast<size_t>(id) * descriptor->PinDescriptorSize);
}
inline const KSNODE_DESCRIPTOR* NodeDescriptor(const KSFILTER_DESCRIPTOR* descriptor, ULONG id) {
  if (!descriptor || id >= descriptor->NodeDescriptorsCount || !descriptor->NodeDescriptors) return nullptr;
  return reinterpret_cast<const KSNODE_DESCRIPTOR*>(reinterpret_cast<const char*>(descriptor->NodeDescriptors) +
                                                    static_cast<size_t>(id) * descriptor->NodeDescriptorSize);
}
// A descriptor the layer can walk: strides at least the record sizes.
bool DescriptorUsable(const KSFILTER_DESCRIPTOR* descriptor);

// The file object requests on a filter or pin carry (FsContext: its Header).
void InitFile(FILE_OBJECT* file, PDEVICE_OBJECT device, Header* header);
// An IRP with one stack location aimed at `file`, for a dispatch or handler call.
PIRP BuildIrp(FILE_OBJECT* file, UCHAR major);

// Mutex helpers (PASSIVE_LEVEL).
inline void Acquire(KMUTEX* mutex) { KeWaitForSingleObject(mutex, Executive, KernelMode, FALSE, nullptr); }
inline void Release(KMUTEX* mutex) { KeReleaseMutex(mutex, FALSE); }

// Factories (ks_factory.cpp).
void EnableFactories(DeviceObject* device, bool enable);
void DropFactories(DeviceObject* device, bool freeOnStopOnly);
void CallFactoryPower(DeviceObject* device, DEVICE_POWER_STATE state, bool wake);
FactoryObject* FindFactory(DeviceObject* device, const std::u16string& reference);  // takes an open count
void ReleaseFactory(FactoryObject* factory);  // drops an open count
std::u16string ReferenceText(const KSFILTER_DESCRIPTOR* descriptor, PCWSTR refString);

// Devices (ks_device.cpp).
DeviceObject* DeviceForPdo(PDEVICE_OBJECT pdo);

// Filters (ks_filter.cpp). The pins of type `pinId` on every open filter of the
// factory (the pin set's global instance count).
ULONG CountFactoryPins(FactoryObject* factory, ULONG pinId);

// Streams (ks_stream.cpp).
void InitPinStream(PinObject* pin);
void FlushQueue(PinObject* pin);        // at STOP: the leading edge leaves, untouched frames cancel
void SetStreamState(PinObject* pin, KSSTATE state);  // after each accepted step
void DeleteAllClones(PinObject* pin);   // at close: cancel callbacks, then delete
void WaitProcessingIdle(PinObject* pin);
bool CanProcess(PinObject* pin);
void StartProcessing(PinObject* pin, bool asynchronous);
void FreeQueue(PinObject* pin);         // at close: every remaining frame completes cancelled

}  // namespace kx::ks::detail
