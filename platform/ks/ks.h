// The kernel-streaming class driver as a minidriver sees it: device, filter-factory,
// filter and pin objects with their descriptors and dispatch tables, property
// automation, stream pointers, the reference clock, object bags, and the standard
// records and GUIDs of the video, audio and crossbar property sets.
//
// Records a client also sees (property records, data formats and ranges, stream
// headers and their extensions) have one layout in the 32- and 64-bit builds: no
// pointers, 64-bit fields 8-byte aligned; their sizes are asserted below. Descriptors
// and objects stay inside the driver and the layer; their sizes follow the build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "platform/kernel/kernel.h"

#ifndef STATUS_NO_MATCH
#define STATUS_NO_MATCH KX_STATUS(0xC0000272)
#endif

#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFull
#define KX_KS_64BIT 1
#else
#define KX_KS_64BIT 0
#endif

typedef int32_t BOOL;
typedef BOOL* PBOOL;
typedef LONGLONG REFERENCE_TIME;

// ---- identifiers, property requests, multiple items -----------------------------
typedef struct {
  union {
    struct {
      GUID Set;
      ULONG Id;
      ULONG Flags;
    };
    LONGLONG Alignment;
  };
} KSIDENTIFIER, *PKSIDENTIFIER;
typedef KSIDENTIFIER KSPROPERTY, *PKSPROPERTY, KSMETHOD, *PKSMETHOD, KSEVENT, *PKSEVENT;
typedef KSIDENTIFIER KSPIN_INTERFACE, *PKSPIN_INTERFACE, KSPIN_MEDIUM, *PKSPIN_MEDIUM;
static_assert(sizeof(KSIDENTIFIER) == 24, "KSPROPERTY header is 24 bytes");

#define KSPROPERTY_TYPE_GET 0x00000001u
#define KSPROPERTY_TYPE_SET 0x00000002u
#define KSPROPERTY_TYPE_SETSUPPORT 0x00000100u
#define KSPROPERTY_TYPE_BASICSUPPORT 0x00000200u
#define KSPROPERTY_TYPE_RELATIONS 0x00000400u
#define KSPROPERTY_TYPE_TOPOLOGY 0x10000000u

// The I/O control a property request travels in (the IRP a handler gets carries it).
#define IOCTL_KS_PROPERTY CTL_CODE(FILE_DEVICE_KS, 0x000, METHOD_NEITHER, FILE_ANY_ACCESS)

// A property addressed to a node of the filter (KSPROPERTY_TYPE_TOPOLOGY).
typedef struct {
  KSPROPERTY Property;
  ULONG NodeId;
  ULONG Reserved;
} KSP_NODE, *PKSP_NODE, KSNODEPROPERTY, *PKSNODEPROPERTY;
static_assert(sizeof(KSP_NODE) == 32, "KSP_NODE is 32 bytes");

// A property of one pin type of a filter (the pin set).
typedef struct {
  KSPROPERTY Property;
  ULONG PinId;
  ULONG Reserved;
} KSP_PIN, *PKSP_PIN;
static_assert(sizeof(KSP_PIN) == 32, "KSP_PIN is 32 bytes");

typedef struct {
  ULONG Size;   // bytes, this header included
  ULONG Count;
} KSMULTIPLE_ITEM, *PKSMULTIPLE_ITEM;
static_assert(sizeof(KSMULTIPLE_ITEM) == 8, "KSMULTIPLE_ITEM is 8 bytes");

typedef struct {
  KSMULTIPLE_ITEM Header;  // placeholder for attribute lists; the layer passes none
} KSATTRIBUTE_LIST, *PKSATTRIBUTE_LIST;

// ---- data formats and ranges ---------------------------------------------------
typedef struct {
  union {
    struct {
      ULONG FormatSize;  // bytes of the whole format or range, this header included
      ULONG Flags;
      ULONG SampleSize;
      ULONG Reserved;
      GUID MajorFormat;
      GUID SubFormat;
      GUID Specifier;
    };
    LONGLONG Alignment;
  };
} KSDATAFORMAT, *PKSDATAFORMAT, KSDATARANGE, *PKSDATARANGE;
static_assert(sizeof(KSDATAFORMAT) == 64, "KSDATAFORMAT is 64 bytes");

// These enums carry any 32-bit value a client may send (a fixed underlying type), so a
// bad one is refused by a check, never misread.
typedef enum : LONG { KSSTATE_STOP = 0, KSSTATE_ACQUIRE = 1, KSSTATE_PAUSE = 2, KSSTATE_RUN = 3 } KSSTATE, *PKSSTATE;
typedef enum : LONG { KSPIN_DATAFLOW_IN = 1, KSPIN_DATAFLOW_OUT = 2 } KSPIN_DATAFLOW, *PKSPIN_DATAFLOW;
typedef enum : LONG {
  KSPIN_COMMUNICATION_NONE = 0,
  KSPIN_COMMUNICATION_SINK = 1,
  KSPIN_COMMUNICATION_SOURCE = 2,
  KSPIN_COMMUNICATION_BOTH = 3,
  KSPIN_COMMUNICATION_BRIDGE = 4,
} KSPIN_COMMUNICATION, *PKSPIN_COMMUNICATION;
typedef enum : LONG { KSRESET_BEGIN = 0, KSRESET_END = 1 } KSRESET;

typedef struct {
  ULONG PossibleCount;
  ULONG CurrentCount;
} KSPIN_CINSTANCES, *PKSPIN_CINSTANCES;

typedef struct {
  ULONG PriorityClass;
  ULONG PrioritySubClass;
} KSPRIORITY, *PKSPRIORITY;
#define KSPRIORITY_NORMAL 0x40000000u

// The request that creates a pin; the data format follows it. The handle of the pin
// to connect to is carried as a 64-bit value so the record has one layout.
typedef struct {
  KSPIN_INTERFACE Interface;
  KSPIN_MEDIUM Medium;
  ULONG PinId;
  ULONG Reserved;
  ULONGLONG PinToHandle;  // 0: the connection is external (to the client)
  KSPRIORITY Priority;
} KSPIN_CONNECT, *PKSPIN_CONNECT;
static_assert(sizeof(KSPIN_CONNECT) == 72, "KSPIN_CONNECT is 72 bytes");

#define KSINTERFACE_STANDARD_STREAMING 0
#define KSMEDIUM_TYPE_ANYINSTANCE 0

// ---- stream headers -------------------------------------------------------------
typedef struct {
  LONGLONG Time;
  ULONG Numerator;
  ULONG Denominator;
} KSTIME, *PKSTIME;

// The frame's data pointer sits in an 8-byte slot, so the header has the same layout
// in both builds and the host can pass it to a client as it stands.
typedef struct {
  ULONG Size;  // bytes of this header and its extension (the pin's StreamHeaderSize)
  ULONG TypeSpecificFlags;
  KSTIME PresentationTime;
  LONGLONG Duration;
  ULONG FrameExtent;  // bytes of the frame buffer
  ULONG DataUsed;
  union {
    PVOID Data;
    ULONGLONG DataSlot;
  };
  ULONG OptionsFlags;
  ULONG Reserved;
} KSSTREAM_HEADER, *PKSSTREAM_HEADER;
static_assert(sizeof(KSSTREAM_HEADER) == 56, "KSSTREAM_HEADER is 56 bytes in both builds");

#define KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT 0x00000001u
#define KSSTREAM_HEADER_OPTIONSF_PREROLL 0x00000002u
#define KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY 0x00000004u
#define KSSTREAM_HEADER_OPTIONSF_TYPECHANGED 0x00000008u
#define KSSTREAM_HEADER_OPTIONSF_TIMEVALID 0x00000010u
#define KSSTREAM_HEADER_OPTIONSF_TIMEDISCONTINUITY 0x00000040u
#define KSSTREAM_HEADER_OPTIONSF_FLUSHONPAUSE 0x00000080u
#define KSSTREAM_HEADER_OPTIONSF_DURATIONVALID 0x00000100u
#define KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM 0x00000200u

typedef struct {
  LONGLONG Granularity;
  LONGLONG Error;
} KSRESOLUTION, *PKSRESOLUTION;

// ---- allocator framing ----------------------------------------------------------
typedef struct {
  union {
    ULONG OptionsFlags;
    ULONG RequirementsFlags;
  };
  POOL_TYPE PoolType;
  ULONG Frames;
  ULONG FrameSize;
  ULONG FileAlignment;
  ULONG Reserved;
} KSALLOCATOR_FRAMING, *PKSALLOCATOR_FRAMING;
static_assert(sizeof(KSALLOCATOR_FRAMING) == 24, "KSALLOCATOR_FRAMING is 24 bytes");

typedef struct {
  ULONG MinFrameSize;
  ULONG MaxFrameSize;
  ULONG Stepping;
} KS_FRAMING_RANGE, *PKS_FRAMING_RANGE;

typedef struct {
  KS_FRAMING_RANGE Range;
  ULONG InPlaceWeight;
  ULONG NotInPlaceWeight;
} KS_FRAMING_RANGE_WEIGHTED, *PKS_FRAMING_RANGE_WEIGHTED;

typedef struct {
  ULONG RatioNumerator;
  ULONG RatioDenominator;
  ULONG RatioConstantMargin;
} KS_COMPRESSION, *PKS_COMPRESSION;

typedef struct {
  GUID MemoryType;
  GUID BusType;
  ULONG MemoryFlags;
  ULONG BusFlags;
  ULONG Flags;
  ULONG Frames;
  ULONG FileAlignment;
  ULONG MemoryTypeWeight;
  KS_FRAMING_RANGE PhysicalRange;
  KS_FRAMING_RANGE_WEIGHTED FramingRange;
} KS_FRAMING_ITEM, *PKS_FRAMING_ITEM;
static_assert(sizeof(KS_FRAMING_ITEM) == 88, "KS_FRAMING_ITEM is 88 bytes");

typedef struct {
  ULONG CountItems;
  ULONG PinFlags;
  KS_COMPRESSION OutputCompression;
  ULONG PinWeight;
  KS_FRAMING_ITEM FramingItem[1];
} KSALLOCATOR_FRAMING_EX, *PKSALLOCATOR_FRAMING_EX;
static_assert(sizeof(KSALLOCATOR_FRAMING_EX) == 112, "KSALLOCATOR_FRAMING_EX with one item is 112 bytes");

#define KSALLOCATOR_REQUIREMENTF_INPLACE_MODIFIER 0x00000001u
#define KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY 0x00000002u
#define KSALLOCATOR_REQUIREMENTF_FRAME_INTEGRITY 0x00000004u
#define KSALLOCATOR_REQUIREMENTF_MUST_ALLOCATE 0x00000008u
#define KSALLOCATOR_REQUIREMENTF_PREFERENCES_ONLY 0x80000000u
#define FILE_BYTE_ALIGNMENT 0x00000000u
#define FILE_WORD_ALIGNMENT 0x00000001u
#define FILE_LONG_ALIGNMENT 0x00000003u
#define FILE_QUAD_ALIGNMENT 0x00000007u

// One framing item: `frames` frames of minSize..maxSize bytes of `memoryType`.
#define DECLARE_SIMPLE_FRAMING_EX(name, memoryType, flags, frames, alignment, minSize, maxSize) \
  const KSALLOCATOR_FRAMING_EX name = {                                                          \
      1, 0, {1, 1, 0}, 0,                                                                        \
      {{memoryType, {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}}, 0, 0, (flags), (frames), (alignment), 0, \
        {0, 0xFFFFFFFFu, 1}, {{(minSize), (maxSize), 1}, 0, 0}}}}

// ---- property automation ----------------------------------------------------------
// A property handler: PASSIVE_LEVEL, in the requester's thread. `request` is the
// layer's copy of the property buffer (header and instance data); `data` the layer's
// copy of the caller's data buffer, written back to the caller afterwards. The
// handler reports the bytes it produced in irp->IoStatus.Information (preset to the
// item's MinData, bounded by the data buffer).
typedef NTSTATUS (*PFNKSHANDLER)(PIRP irp, PKSIDENTIFIER request, PVOID data);

#define VT_I4 3
#define VT_BOOL 11
#define VT_UI4 19

#define KSPROPERTY_MEMBER_RANGES 0x00000001u
#define KSPROPERTY_MEMBER_STEPPEDRANGES 0x00000002u
#define KSPROPERTY_MEMBER_VALUES 0x00000003u
#define KSPROPERTY_MEMBER_FLAG_DEFAULT 0x00000001u

typedef struct {
  ULONG MembersFlags;  // KSPROPERTY_MEMBER_*
  ULONG MembersSize;   // bytes of the members
  ULONG MembersCount;
  ULONG Flags;         // KSPROPERTY_MEMBER_FLAG_DEFAULT: the members are the default
} KSPROPERTY_MEMBERSHEADER, *PKSPROPERTY_MEMBERSHEADER;

typedef struct {
  KSPROPERTY_MEMBERSHEADER MembersHeader;
  const VOID* Members;
} KSPROPERTY_MEMBERSLIST, *PKSPROPERTY_MEMBERSLIST;

typedef struct {
  KSIDENTIFIER PropTypeSet;  // {KSPROPTYPESETID_General, VT_xx, 0}
  ULONG MembersListCount;
  const KSPROPERTY_MEMBERSLIST* MembersList;
} KSPROPERTY_VALUES, *PKSPROPERTY_VALUES;

typedef struct {
  union {
    struct {
      LONG SignedMinimum;
      LONG SignedMaximum;
    };
    struct {
      ULONG UnsignedMinimum;
      ULONG UnsignedMaximum;
    };
  };
} KSPROPERTY_BOUNDS_LONG, *PKSPROPERTY_BOUNDS_LONG;

typedef struct {
  ULONG SteppingDelta;
  ULONG Reserved;
  KSPROPERTY_BOUNDS_LONG Bounds;
} KSPROPERTY_STEPPING_LONG, *PKSPROPERTY_STEPPING_LONG;

// The answer to KSPROPERTY_TYPE_BASICSUPPORT: this record, then for each members list
// its KSPROPERTY_MEMBERSHEADER and members. A 4-byte data buffer gets AccessFlags only.
typedef struct {
  ULONG AccessFlags;      // KSPROPERTY_TYPE_GET / SET / BASICSUPPORT
  ULONG DescriptionSize;  // bytes of the whole answer
  KSIDENTIFIER PropTypeSet;
  ULONG MembersListCount;
  ULONG Reserved;
} KSPROPERTY_DESCRIPTION, *PKSPROPERTY_DESCRIPTION;
static_assert(sizeof(KSPROPERTY_DESCRIPTION) == 40, "KSPROPERTY_DESCRIPTION is 40 bytes");

typedef struct {
  ULONG PropertyId;
  PFNKSHANDLER GetPropertyHandler;  // NULL: the item cannot be read
  ULONG MinProperty;                // bytes of header + instance the request must carry
  ULONG MinData;                    // bytes of data buffer the request must carry
  PFNKSHANDLER SetPropertyHandler;  // NULL: the item cannot be written
  const KSPROPERTY_VALUES* Values;  // for BASICSUPPORT; may be NULL
  ULONG RelationsCount;
  const KSPROPERTY* Relations;
  PFNKSHANDLER SupportHandler;      // answers BASICSUPPORT itself when given
  ULONG SerializedSize;
} KSPROPERTY_ITEM, *PKSPROPERTY_ITEM;

typedef struct {
  const GUID* Set;
  ULONG PropertiesCount;
  const KSPROPERTY_ITEM* PropertyItem;
  ULONG FastIoCount;
  const VOID* FastIoTable;  // not used by this layer
} KSPROPERTY_SET, *PKSPROPERTY_SET;

// Methods and events are carried in the tables for their shape; this layer answers
// no method or event request.
typedef struct {
  const GUID* Set;
  ULONG ItemsCount;
  const VOID* Items;
  ULONG FastIoCount;
  const VOID* FastIoTable;
} KSMETHOD_SET, *PKSMETHOD_SET, KSEVENT_SET, *PKSEVENT_SET;

typedef struct {
  ULONG PropertySetsCount;
  ULONG PropertyItemSize;  // stride of each set's item table (sizeof(KSPROPERTY_ITEM) or more)
  const KSPROPERTY_SET* PropertySets;
  ULONG MethodSetsCount;
  ULONG MethodItemSize;
  const KSMETHOD_SET* MethodSets;
  ULONG EventSetsCount;
  ULONG EventItemSize;
  const KSEVENT_SET* EventSets;
  PVOID Alignment;
} KSAUTOMATION_TABLE, *PKSAUTOMATION_TABLE;

#define DEFINE_KSPROPERTY_ITEM(id, getHandler, minProperty, minData, setHandler, values, relCount, \
                               relations, supportHandler, serializedSize)                         \
  {(id), (PFNKSHANDLER)(getHandler), (minProperty), (minData), (PFNKSHANDLER)(setHandler), (values),  \
   (relCount), (relations), (PFNKSHANDLER)(supportHandler), (serializedSize)}
#define DEFINE_KSPROPERTY_SET(set, count, items, fastCount, fastTable) {(set), (count), (items), (fastCount), (fastTable)}
#define DEFINE_KSPROPERTY_TABLE(name) const KSPROPERTY_ITEM name[] =
#define DEFINE_KSPROPERTY_SET_TABLE(name) const KSPROPERTY_SET name[] =
#define DEFINE_KSAUTOMATION_TABLE(name) const KSAUTOMATION_TABLE name =
#define DEFINE_KSAUTOMATION_PROPERTIES(table) RTL_NUMBER_OF(table), sizeof(KSPROPERTY_ITEM), (table)
#define DEFINE_KSAUTOMATION_PROPERTIES_NULL 0, sizeof(KSPROPERTY_ITEM), nullptr
#define DEFINE_KSAUTOMATION_METHODS_NULL 0, 0, nullptr
#define DEFINE_KSAUTOMATION_EVENTS_NULL 0, 0, nullptr, nullptr

// ---- objects ----------------------------------------------------------------------
typedef PVOID KSOBJECT_BAG;

typedef struct _KSDEVICE KSDEVICE, *PKSDEVICE;
typedef struct _KSFILTERFACTORY KSFILTERFACTORY, *PKSFILTERFACTORY;
typedef struct _KSFILTER KSFILTER, *PKSFILTER;
typedef struct _KSPIN KSPIN, *PKSPIN;
typedef struct _KSSTREAM_POINTER KSSTREAM_POINTER, *PKSSTREAM_POINTER;
typedef struct _KSDEVICE_DESCRIPTOR KSDEVICE_DESCRIPTOR, *PKSDEVICE_DESCRIPTOR;
typedef struct _KSFILTER_DESCRIPTOR KSFILTER_DESCRIPTOR, *PKSFILTER_DESCRIPTOR;
typedef struct _KSPIN_DESCRIPTOR_EX KSPIN_DESCRIPTOR_EX, *PKSPIN_DESCRIPTOR_EX;

// ---- device dispatch ----------------------------------------------------------------
// Every entry runs at PASSIVE_LEVEL, one at a time per device (PnP and power requests
// of a device are serialised by the layer). Any entry may be NULL.
typedef NTSTATUS (*PFNKSDEVICECREATE)(PKSDEVICE device);
typedef NTSTATUS (*PFNKSDEVICEPNPSTART)(PKSDEVICE device, PIRP irp, PCM_RESOURCE_LIST translatedResources,
                                        PCM_RESOURCE_LIST untranslatedResources);
typedef NTSTATUS (*PFNKSDEVICE)(PKSDEVICE device);
typedef NTSTATUS (*PFNKSDEVICEIRP)(PKSDEVICE device, PIRP irp);
typedef void (*PFNKSDEVICEIRPVOID)(PKSDEVICE device, PIRP irp);
typedef NTSTATUS (*PFNKSDEVICEQUERYCAPABILITIES)(PKSDEVICE device, PIRP irp, PDEVICE_CAPABILITIES capabilities);
typedef NTSTATUS (*PFNKSDEVICEQUERYPOWER)(PKSDEVICE device, PIRP irp, DEVICE_POWER_STATE deviceTo,
                                          DEVICE_POWER_STATE deviceFrom, SYSTEM_POWER_STATE systemTo,
                                          SYSTEM_POWER_STATE systemFrom, POWER_ACTION action);
typedef void (*PFNKSDEVICESETPOWER)(PKSDEVICE device, PIRP irp, DEVICE_POWER_STATE to, DEVICE_POWER_STATE from);

typedef struct {
  PFNKSDEVICECREATE Add;           // after the FDO exists and is attached
  PFNKSDEVICEPNPSTART Start;       // after the devices below have started
  PFNKSDEVICE PostStart;           // after a successful Start
  PFNKSDEVICEIRP QueryStop;        // a failure refuses the stop
  PFNKSDEVICEIRPVOID CancelStop;
  PFNKSDEVICEIRPVOID Stop;         // then the free-on-stop filter factories go
  PFNKSDEVICEIRP QueryRemove;
  PFNKSDEVICEIRPVOID CancelRemove;
  PFNKSDEVICEIRPVOID Remove;       // Stop runs first when the device is still started
  PFNKSDEVICEQUERYCAPABILITIES QueryCapabilities;  // after the devices below filled them
  PFNKSDEVICEIRPVOID SurpriseRemoval;
  PFNKSDEVICEQUERYPOWER QueryPower;  // a failure refuses the power change
  PFNKSDEVICESETPOWER SetPower;      // before the change goes down when leaving D0, after when entering it
  PFNKSDEVICEIRP QueryInterface;
} KSDEVICE_DISPATCH, *PKSDEVICE_DISPATCH;

struct _KSDEVICE_DESCRIPTOR {
  const KSDEVICE_DISPATCH* Dispatch;
  ULONG FilterDescriptorsCount;  // factories made for these at add time (they live until removal)
  const KSFILTER_DESCRIPTOR* const* FilterDescriptors;
  ULONG Version;
  ULONG Flags;
};
#define KSDEVICE_DESCRIPTOR_VERSION 0x100u

struct _KSDEVICE {
  const KSDEVICE_DESCRIPTOR* Descriptor;
  KSOBJECT_BAG Bag;
  PVOID Context;                        // the minidriver's
  PDEVICE_OBJECT FunctionalDeviceObject;  // the layer's FDO
  PDEVICE_OBJECT PhysicalDeviceObject;
  PDEVICE_OBJECT NextDeviceObject;        // where IRPs below the FDO go
  BOOLEAN Started;
  SYSTEM_POWER_STATE SystemPowerState;
  DEVICE_POWER_STATE DevicePowerState;
};

// PASSIVE_LEVEL, from DriverEntry. Makes the driver a kernel-streaming minidriver:
// the layer serves its add-device, PnP and power requests through `descriptor`.
// STATUS_INVALID_PARAMETER for a missing driver or descriptor.
KX_API NTSTATUS KsInitializeDriver(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath,
                                   const KSDEVICE_DESCRIPTOR* descriptor);

// ---- filter factories -----------------------------------------------------------------
typedef void (*PFNKSFILTERFACTORYPOWER)(PKSFILTERFACTORY factory, DEVICE_POWER_STATE state);

struct _KSFILTERFACTORY {
  const KSFILTER_DESCRIPTOR* FilterDescriptor;
  KSOBJECT_BAG Bag;
  PVOID Context;
};

#define KSCREATE_ITEM_SECURITYCHANGED 0x00000001u
#define KSCREATE_ITEM_WILDCARD 0x00000002u
#define KSCREATE_ITEM_NOPARAMETERS 0x00000004u
#define KSCREATE_ITEM_FREEONSTOP 0x00000008u  // the factory and its interfaces go at device stop

// PASSIVE_LEVEL. A factory for `descriptor` on the device of the FDO `deviceObject`,
// with one device interface per category of the descriptor, all with the reference
// string `refString` (NULL: the descriptor's ReferenceGuid in braces, or "GLOBAL"
// without one). The interfaces are enabled at once on a started device, else when the
// start completes. `factory` (optional) receives it. STATUS_INVALID_PARAMETER for a
// device the layer does not serve or a malformed descriptor; a failed interface
// registration or allocation is returned and leaves nothing behind.
KX_API NTSTATUS KsCreateFilterFactory(PDEVICE_OBJECT deviceObject, const KSFILTER_DESCRIPTOR* descriptor,
                                      PWSTR refString, PVOID securityDescriptor, ULONG createItemFlags,
                                      PFNKSFILTERFACTORYPOWER sleepCallback,
                                      PFNKSFILTERFACTORYPOWER wakeCallback, PKSFILTERFACTORY* factory);
// PASSIVE_LEVEL. Disables the factory's interfaces and frees it (at once, or when its
// last open filter closes).
KX_API NTSTATUS KsDeleteFilterFactory(PKSFILTERFACTORY factory);
// PASSIVE_LEVEL. Writes the "FilterData" value (pins, their mediums and data range
// types) of `descriptor` (NULL: the factory's) into each interface key of the factory.
KX_API NTSTATUS KsFilterFactoryUpdateCacheData(PKSFILTERFACTORY factory, const KSFILTER_DESCRIPTOR* descriptor);
// PASSIVE_LEVEL. Enables or disables every interface of the factory.
KX_API NTSTATUS KsFilterFactorySetDeviceClassesState(PKSFILTERFACTORY factory, BOOLEAN newState);
// Any IRQL. The symbolic link of the factory's first interface (valid while it lives).
KX_API PUNICODE_STRING KsFilterFactoryGetSymbolicLink(PKSFILTERFACTORY factory);

// PASSIVE_LEVEL. Registers and enables an interface of `interfaceClass` on the PDO
// for a filter that streams nothing in kernel mode (physical connectors), and writes
// its "FilterData": the pin count, then per pin its direction (0 in, 1 out), its
// medium and its category (GUID_NULL without `categoryList`).
KX_API NTSTATUS KsRegisterFilterWithNoKSPins(PDEVICE_OBJECT physicalDevice, const GUID* interfaceClass,
                                             ULONG pinCount, PBOOL pinDirection, PKSPIN_MEDIUM mediumList,
                                             GUID* categoryList);

// ---- descriptors --------------------------------------------------------------------
typedef NTSTATUS (*PFNKSFILTERIRP)(PKSFILTER filter, PIRP irp);
typedef NTSTATUS (*PFNKSFILTERPROCESS)(PKSFILTER filter, PVOID processPinsIndex);
typedef void (*PFNKSFILTERVOID)(PKSFILTER filter);

// Create and Close run at PASSIVE_LEVEL in the requester's thread. Filter-centric
// processing (Process) is not offered by this layer.
typedef struct {
  PFNKSFILTERIRP Create;
  PFNKSFILTERIRP Close;
  PFNKSFILTERPROCESS Process;
  PFNKSFILTERVOID Reset;
} KSFILTER_DISPATCH, *PKSFILTER_DISPATCH;

typedef NTSTATUS (*PFNKSPINIRP)(PKSPIN pin, PIRP irp);
typedef NTSTATUS (*PFNKSPIN)(PKSPIN pin);
typedef void (*PFNKSPINVOID)(PKSPIN pin);
typedef NTSTATUS (*PFNKSPINSETDATAFORMAT)(PKSPIN pin, PKSDATAFORMAT oldFormat, PKSMULTIPLE_ITEM oldAttributeList,
                                          const KSDATARANGE* dataRange, const KSATTRIBUTE_LIST* attributeRange);
typedef NTSTATUS (*PFNKSPINSETDEVICESTATE)(PKSPIN pin, KSSTATE toState, KSSTATE fromState);

// Create, Close, SetDataFormat and SetDeviceState run at PASSIVE_LEVEL under the
// filter's control mutex. Process runs at PASSIVE_LEVEL, or at DISPATCH_LEVEL with
// KSPIN_FLAG_DISPATCH_LEVEL_PROCESSING, never twice at once for one pin; returning
// STATUS_SUCCESS after taking frames asks for another call while frames remain,
// STATUS_PENDING waits for the next trigger. Connect, Disconnect, Clock and Allocator
// are not used by this layer (leave them NULL).
typedef struct {
  PFNKSPINIRP Create;
  PFNKSPINIRP Close;
  PFNKSPIN Process;
  PFNKSPINVOID Reset;
  PFNKSPINSETDATAFORMAT SetDataFormat;
  PFNKSPINSETDEVICESTATE SetDeviceState;
  PFNKSPIN Connect;
  PFNKSPINVOID Disconnect;
  const VOID* Clock;
  const VOID* Allocator;
} KSPIN_DISPATCH, *PKSPIN_DISPATCH;

// Called on a clone whose frame is cancelled (its pin closes while the clone lives);
// the layer deletes the clone afterwards if the callback did not.
typedef void (*PFNKSSTREAMPOINTER)(PKSSTREAM_POINTER streamPointer);

// The data intersection of one caller range with one of the pin's ranges (whose
// major format, subformat and specifier matched, wildcards included). `dataRange` is
// the caller's range (FormatSize bytes readable), `matchingDataRange` the pin's. With
// `dataBufferSize` 0 the handler sets *dataSize and returns STATUS_BUFFER_OVERFLOW;
// STATUS_NO_MATCH lets the layer try the next pair.
typedef NTSTATUS (*PFNKSINTERSECTHANDLEREX)(PVOID context, PIRP irp, PKSP_PIN pin, PKSDATARANGE dataRange,
                                            PKSDATARANGE matchingDataRange, ULONG dataBufferSize, PVOID data,
                                            PULONG dataSize);

typedef struct {
  ULONG InterfacesCount;
  const KSPIN_INTERFACE* Interfaces;  // NULL: standard streaming
  ULONG MediumsCount;
  const KSPIN_MEDIUM* Mediums;        // NULL: the standard medium
  ULONG DataRangesCount;
  const PKSDATARANGE* DataRanges;
  KSPIN_DATAFLOW DataFlow;
  KSPIN_COMMUNICATION Communication;
  const GUID* Category;
  const GUID* Name;
  union {
    LONGLONG Reserved;
    struct {
      ULONG ConstrainedDataRangesCount;
      PKSDATARANGE* ConstrainedDataRanges;
    };
  };
} KSPIN_DESCRIPTOR, *PKSPIN_DESCRIPTOR;

struct _KSPIN_DESCRIPTOR_EX {
  const KSPIN_DISPATCH* Dispatch;
  const KSAUTOMATION_TABLE* AutomationTable;
  KSPIN_DESCRIPTOR PinDescriptor;
  ULONG Flags;               // KSPIN_FLAG_*
  ULONG InstancesPossible;
  ULONG InstancesNecessary;  // the filter's pins cannot leave STOP while fewer exist
  const KSALLOCATOR_FRAMING_EX* AllocatorFraming;
  PFNKSINTERSECTHANDLEREX IntersectHandler;  // NULL: a matching range is the format as it stands
};
#if KX_KS_64BIT
static_assert(sizeof(KSPIN_DESCRIPTOR_EX) == 136, "KSPIN_DESCRIPTOR_EX is 136 bytes in the 64-bit build");
#endif

#define KSPIN_FLAG_DISPATCH_LEVEL_PROCESSING 0x00000001u
#define KSPIN_FLAG_CRITICAL_PROCESSING 0x00000002u
#define KSPIN_FLAG_HYPERCRITICAL_PROCESSING 0x00000004u
#define KSPIN_FLAG_ASYNCHRONOUS_PROCESSING 0x00000008u
#define KSPIN_FLAG_DO_NOT_INITIATE_PROCESSING 0x00000010u  // only KsPinAttemptProcessing calls Process
#define KSPIN_FLAG_INITIATE_PROCESSING_ON_EVERY_ARRIVAL 0x00000020u
#define KSPIN_FLAG_FRAMES_NOT_REQUIRED_FOR_PROCESSING 0x00000040u
#define KSPIN_FLAG_ENFORCE_FIFO 0x00000080u
#define KSPIN_FLAG_GENERATE_MAPPINGS 0x00000100u
#define KSPIN_FLAG_DISTINCT_TRAILING_EDGE 0x00000200u
#define KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY 0x00010000u
#define KSPIN_FLAG_SPLITTER 0x00020000u
#define KSPIN_FLAG_USE_STANDARD_TRANSPORT 0x00040000u
#define KSPIN_FLAG_DO_NOT_USE_STANDARD_TRANSPORT 0x00080000u
#define KSPIN_FLAG_FIXED_FORMAT 0x00100000u
#define KSPIN_FLAG_GENERATE_EOS_EVENTS 0x00200000u

typedef struct {
  const KSAUTOMATION_TABLE* AutomationTable;
  const GUID* Type;
  const GUID* Name;
} KSNODE_DESCRIPTOR, *PKSNODE_DESCRIPTOR;

#define KSFILTER_NODE ((ULONG)-1)
typedef struct {
  ULONG FromNode;
  ULONG FromNodePin;
  ULONG ToNode;
  ULONG ToNodePin;
} KSTOPOLOGY_CONNECTION, *PKSTOPOLOGY_CONNECTION;

typedef struct {
  GUID Manufacturer;
  GUID Product;
  GUID Component;
  GUID Name;
  ULONG Version;
  ULONG Revision;
} KSCOMPONENTID, *PKSCOMPONENTID;

struct _KSFILTER_DESCRIPTOR {
  const KSFILTER_DISPATCH* Dispatch;
  const KSAUTOMATION_TABLE* AutomationTable;
  ULONG Version;
  ULONG Flags;
  const GUID* ReferenceGuid;
  ULONG PinDescriptorsCount;
  ULONG PinDescriptorSize;  // stride of PinDescriptors (sizeof(KSPIN_DESCRIPTOR_EX) or more)
  const KSPIN_DESCRIPTOR_EX* PinDescriptors;
  ULONG CategoriesCount;
  const GUID* Categories;
  ULONG NodeDescriptorsCount;
  ULONG NodeDescriptorSize;  // stride of NodeDescriptors
  const KSNODE_DESCRIPTOR* NodeDescriptors;
  ULONG ConnectionsCount;
  const KSTOPOLOGY_CONNECTION* Connections;
  const KSCOMPONENTID* ComponentId;
};
#if KX_KS_64BIT
static_assert(sizeof(KSFILTER_DESCRIPTOR) == 104, "KSFILTER_DESCRIPTOR is 104 bytes in the 64-bit build");
#endif
#define KSFILTER_DESCRIPTOR_VERSION ((ULONG)-1)

#define DEFINE_KSFILTER_PIN_DESCRIPTORS(table) RTL_NUMBER_OF(table), sizeof((table)[0]), (table)
#define DEFINE_KSFILTER_CATEGORIES(table) RTL_NUMBER_OF(table), (table)
#define DEFINE_KSFILTER_CATEGORIES_NULL 0, nullptr
#define DEFINE_KSFILTER_NODE_DESCRIPTORS(table) RTL_NUMBER_OF(table), sizeof((table)[0]), (table)
#define DEFINE_KSFILTER_NODE_DESCRIPTORS_NULL 0, sizeof(KSNODE_DESCRIPTOR), nullptr
#define DEFINE_KSFILTER_CONNECTIONS(table) RTL_NUMBER_OF(table), (table)
#define DEFINE_KSFILTER_DEFAULT_CONNECTIONS 0, nullptr

struct _KSFILTER {
  const KSFILTER_DESCRIPTOR* Descriptor;  // the factory's, or a private copy (KsEdit)
  KSOBJECT_BAG Bag;
  PVOID Context;
};

struct _KSPIN {
  const KSPIN_DESCRIPTOR_EX* Descriptor;  // the filter's entry at creation, or a private copy
  KSOBJECT_BAG Bag;
  PVOID Context;
  ULONG Id;  // pin type: index in the filter's pin descriptors
  KSPIN_COMMUNICATION Communication;
  BOOLEAN ConnectionIsExternal;
  KSPIN_INTERFACE ConnectionInterface;
  KSPIN_MEDIUM ConnectionMedium;
  KSPRIORITY ConnectionPriority;
  PKSDATAFORMAT ConnectionFormat;  // the layer's copy of the format the pin was created with
  PKSMULTIPLE_ITEM AttributeList;
  ULONG StreamHeaderSize;          // bytes of each frame's header and extension; the minidriver may raise it at Create
  KSPIN_DATAFLOW DataFlow;
  KSSTATE DeviceState;             // the state the minidriver last accepted
  KSRESET ResetState;
  KSSTATE ClientState;             // the state the client asked for
};

// ---- object bags and descriptor editing ------------------------------------------------
// PASSIVE_LEVEL. Makes *item a private copy of `newSize` bytes (the first `oldSize`
// bytes copied, the rest zeroed) that lives in the bag and is freed with its object;
// *item then points to it. An item already in the bag and at least `newSize` bytes long
// is left as it is. STATUS_INSUFFICIENT_RESOURCES when pool refuses (nothing changes).
KX_API NTSTATUS KsEditObjectBagItem(KSOBJECT_BAG bag, PVOID* item, ULONG newSize, ULONG oldSize, ULONG tag);
#define KsEdit(object, pointerToPointer, tag)                                              \
  KsEditObjectBagItem((object)->Bag, (PVOID*)(pointerToPointer), sizeof(**(pointerToPointer)), \
                      sizeof(**(pointerToPointer)), (tag))
#define KsEditSized(object, pointerToPointer, newSize, oldSize, tag) \
  KsEditObjectBagItem((object)->Bag, (PVOID*)(pointerToPointer), (newSize), (oldSize), (tag))
// PASSIVE_LEVEL. Hands `item` to the bag: `free` (NULL: ExFreePool) runs when the
// object goes. STATUS_INVALID_PARAMETER without a bag or an item.
KX_API NTSTATUS KsAddItemToObjectBag(KSOBJECT_BAG bag, PVOID item, PFREE_FUNCTION free);

// ---- object relations and the control mutex ----------------------------------------------
// Any IRQL. The device of a device, factory, filter or pin object.
KX_API PKSDEVICE KsGetDevice(PVOID object);
// Any IRQL. The factory of a filter, the filter of a pin, the device of a factory.
KX_API PVOID KsGetParent(PVOID object);
// Any IRQL. The KSDEVICE of the layer's FDO, or NULL.
KX_API PKSDEVICE KsGetDeviceForDeviceObject(PDEVICE_OBJECT functionalDeviceObject);
// Any IRQL. The filter an IRP was sent to (or the parent filter of the pin it was sent
// to); NULL for any other IRP.
KX_API PKSFILTER KsGetFilterFromIrp(PIRP irp);
// Any IRQL. The pin an IRP was sent to, or NULL.
KX_API PKSPIN KsGetPinFromIrp(PIRP irp);

inline PKSFILTER KsPinGetParentFilter(PKSPIN pin) { return (PKSFILTER)KsGetParent(pin); }
inline PKSFILTERFACTORY KsFilterGetParentFilterFactory(PKSFILTER filter) { return (PKSFILTERFACTORY)KsGetParent(filter); }
inline PKSDEVICE KsFilterFactoryGetDevice(PKSFILTERFACTORY factory) { return KsGetDevice(factory); }
inline PKSDEVICE KsFilterGetDevice(PKSFILTER filter) { return KsGetDevice(filter); }
inline PKSDEVICE KsPinGetDevice(PKSPIN pin) { return KsGetDevice(pin); }

// PASSIVE_LEVEL. The control mutex of a filter (a pin uses its filter's): recursive,
// held by the layer around pin creation, close, format and state changes.
KX_API void KsAcquireControl(PVOID object);
KX_API void KsReleaseControl(PVOID object);
inline void KsFilterAcquireControl(PKSFILTER filter) { KsAcquireControl(filter); }
inline void KsFilterReleaseControl(PKSFILTER filter) { KsReleaseControl(filter); }
inline void KsPinAcquireControl(PKSPIN pin) { KsAcquireControl(pin); }
inline void KsPinReleaseControl(PKSPIN pin) { KsReleaseControl(pin); }

// With the filter's control mutex held. The pins of one type in creation order.
KX_API PKSPIN KsFilterGetFirstChildPin(PKSFILTER filter, ULONG pinId);
KX_API PKSPIN KsPinGetNextSiblingPin(PKSPIN pin);
KX_API ULONG KsFilterGetChildPinCount(PKSFILTER filter, ULONG pinId);

// ---- stream pointers ------------------------------------------------------------------
typedef struct {
  PUCHAR Data;
  ULONG Count;
  ULONG Remaining;
} KSSTREAM_POINTER_OFFSET, *PKSSTREAM_POINTER_OFFSET;

typedef enum { KSSTREAM_POINTER_STATE_UNLOCKED = 0, KSSTREAM_POINTER_STATE_LOCKED = 1 } KSSTREAM_POINTER_STATE;

// A reference to one frame of a pin's queue: the leading edge (the next frame to fill)
// or a clone of it. A frame completes when the leading edge has passed it and its
// last clone is deleted.
struct _KSSTREAM_POINTER {
  PVOID Context;  // a clone's context area (ContextSize bytes, zeroed), else NULL
  PKSPIN Pin;
  PKSSTREAM_HEADER StreamHeader;
  PKSSTREAM_POINTER_OFFSET Offset;  // &OffsetOut for an output pin, else &OffsetIn
  KSSTREAM_POINTER_OFFSET OffsetIn;
  KSSTREAM_POINTER_OFFSET OffsetOut;
};

// IRQL <= DISPATCH_LEVEL. The leading edge, or NULL when no frame is queued there.
// LOCKED locks it (it stays locked until unlocked).
KX_API PKSSTREAM_POINTER KsPinGetLeadingEdgeStreamPointer(PKSPIN pin, KSSTREAM_POINTER_STATE state);
// IRQL <= DISPATCH_LEVEL. A new reference to the same frame, in the source's lock
// state, with a zeroed context of `contextSize` bytes. STATUS_INSUFFICIENT_RESOURCES
// when pool refuses; STATUS_INVALID_PARAMETER for a pointer without a frame.
KX_API NTSTATUS KsStreamPointerClone(PKSSTREAM_POINTER streamPointer, PFNKSSTREAMPOINTER cancelCallback,
                                     ULONG contextSize, PKSSTREAM_POINTER* clone);
// IRQL <= DISPATCH_LEVEL.
KX_API NTSTATUS KsStreamPointerLock(PKSSTREAM_POINTER streamPointer);
// IRQL <= DISPATCH_LEVEL. With `eject` the leading edge also advances.
KX_API void KsStreamPointerUnlock(PKSSTREAM_POINTER streamPointer, BOOLEAN eject);
// IRQL <= DISPATCH_LEVEL. Moves to the next queued frame, dropping this pointer's
// reference to the current one. STATUS_DEVICE_NOT_READY when none is queued (the
// leading edge then waits at the end of the queue for the next arrival).
KX_API NTSTATUS KsStreamPointerAdvance(PKSSTREAM_POINTER streamPointer);
// IRQL <= DISPATCH_LEVEL. Deletes a clone (the leading edge cannot be deleted).
KX_API void KsStreamPointerDelete(PKSSTREAM_POINTER streamPointer);
// IRQL <= DISPATCH_LEVEL. The pin's clones, oldest first.
KX_API PKSSTREAM_POINTER KsPinGetFirstCloneStreamPointer(PKSPIN pin);
KX_API PKSSTREAM_POINTER KsStreamPointerGetNextClone(PKSSTREAM_POINTER streamPointer);
// IRQL <= DISPATCH_LEVEL. Asks for a Process call: now on this thread when the IRQL
// allows and `asynchronous` is FALSE, else from a DPC (dispatch-level processing) or a
// work item. Nothing happens outside the states the pin processes in (PAUSE and RUN,
// RUN only with KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY) or without a queued frame.
KX_API void KsPinAttemptProcessing(PKSPIN pin, BOOLEAN asynchronous);

// ---- reference clock ----------------------------------------------------------------
// The graph's clock as a pin sees it. Any IRQL. Times are in 100 ns units.
struct IKsReferenceClock {
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
  // The clock's time now.
  virtual LONGLONG GetTime() = 0;
  virtual LONGLONG GetPhysicalTime() = 0;
  // The clock's time, and in *systemTime the system time at the same instant.
  virtual LONGLONG GetCorrelatedTime(PLONGLONG systemTime) = 0;
  virtual LONGLONG GetCorrelatedPhysicalTime(PLONGLONG systemTime) = 0;
  virtual NTSTATUS GetResolution(PKSRESOLUTION resolution) = 0;
  virtual NTSTATUS GetState(PKSSTATE state) = 0;

 protected:
  ~IKsReferenceClock() = default;
};
typedef IKsReferenceClock* PIKSREFERENCECLOCK;

// IRQL <= DISPATCH_LEVEL. The pin's clock with a reference the caller releases, or
// STATUS_DEVICE_NOT_READY when the client gave the pin none.
KX_API NTSTATUS KsPinGetReferenceClockInterface(PKSPIN pin, PIKSREFERENCECLOCK* clock);

// ---- standard GUIDs -----------------------------------------------------------------------
#define KX_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
  inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

KX_GUID(GUID_NULL, 0x00000000, 0x0000, 0x0000, 0, 0, 0, 0, 0, 0, 0, 0);
KX_GUID(KSDATAFORMAT_TYPE_WILDCARD, 0x00000000, 0x0000, 0x0000, 0, 0, 0, 0, 0, 0, 0, 0);
KX_GUID(KSDATAFORMAT_SUBTYPE_WILDCARD, 0x00000000, 0x0000, 0x0000, 0, 0, 0, 0, 0, 0, 0, 0);
KX_GUID(KSDATAFORMAT_SPECIFIER_WILDCARD, 0x00000000, 0x0000, 0x0000, 0, 0, 0, 0, 0, 0, 0, 0);

// Device interface categories.
KX_GUID(KSCATEGORY_CAPTURE, 0x65E8773D, 0x8F56, 0x11D0, 0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
KX_GUID(KSCATEGORY_VIDEO, 0x6994AD05, 0x93EF, 0x11D0, 0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
KX_GUID(KSCATEGORY_AUDIO, 0x6994AD04, 0x93EF, 0x11D0, 0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
KX_GUID(KSCATEGORY_CROSSBAR, 0xA799A801, 0xA46D, 0x11D0, 0xA1, 0x8C, 0x00, 0xA0, 0x24, 0x01, 0xDC, 0xD4);
KX_GUID(KSCATEGORY_BDA_RECEIVER_COMPONENT, 0xFD0A5AF4, 0xB41D, 0x11D2, 0x9C, 0x95, 0x00, 0xC0, 0x4F, 0x79, 0x71, 0xE0);
// The video input device category that client enumeration lists capture filters in.
KX_GUID(CLSID_VideoInputDeviceCategory, 0x860BB310, 0x5D01, 0x11D0, 0xBD, 0x3B, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86);
// The proxy that client binding uses for every kernel-streaming filter.
KX_GUID(CLSID_Proxy, 0x17CCA71B, 0xECD7, 0x11D0, 0xB9, 0x08, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);

// Pin categories.
KX_GUID(PINNAME_VIDEO_CAPTURE, 0xFB6C4281, 0x0353, 0x11D1, 0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA);
KX_GUID(PINNAME_VIDEO_PREVIEW, 0xFB6C4282, 0x0353, 0x11D1, 0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA);
KX_GUID(PINNAME_VIDEO_ANALOGVIDEOIN, 0xFB6C4283, 0x0353, 0x11D1, 0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA);
KX_GUID(PINNAME_VIDEO_VBI, 0xFB6C4284, 0x0353, 0x11D1, 0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA);

// Node types.
KX_GUID(KSNODETYPE_VOLUME, 0x3A5ACC00, 0xC557, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
KX_GUID(KSNODETYPE_MUTE, 0x02B223C0, 0xC557, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);

// Formats.
KX_GUID(KSDATAFORMAT_TYPE_VIDEO, 0x73646976, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);
KX_GUID(KSDATAFORMAT_TYPE_AUDIO, 0x73647561, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);
KX_GUID(KSDATAFORMAT_TYPE_VBI, 0xF72A76E1, 0xEB0A, 0x11D0, 0xAC, 0xE4, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA);
KX_GUID(KSDATAFORMAT_TYPE_ANALOGVIDEO, 0x0482DDE1, 0x7817, 0x11CF, 0x8A, 0x03, 0x00, 0xAA, 0x00, 0x6E, 0xCB, 0x65);
KX_GUID(KSDATAFORMAT_TYPE_ANALOGAUDIO, 0x0482DEE1, 0x7817, 0x11CF, 0x8A, 0x03, 0x00, 0xAA, 0x00, 0x6E, 0xCB, 0x65);
KX_GUID(KSDATAFORMAT_SUBTYPE_YUY2, 0x32595559, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);
KX_GUID(KSDATAFORMAT_SUBTYPE_PCM, 0x00000001, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);
KX_GUID(KSDATAFORMAT_SUBTYPE_RAW8, 0xCA20D9A0, 0x3E3E, 0x11D1, 0x9B, 0xF9, 0x00, 0xC0, 0x4F, 0xBB, 0xDE, 0xBF);
KX_GUID(KSDATAFORMAT_SUBTYPE_NONE, 0xE436EB8E, 0x524F, 0x11CE, 0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
KX_GUID(KSDATAFORMAT_SPECIFIER_VIDEOINFO, 0x05589F80, 0xC356, 0x11CE, 0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A);
KX_GUID(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 0x05589F81, 0xC356, 0x11CE, 0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A);
KX_GUID(KSDATAFORMAT_SPECIFIER_VBI, 0xF72A76E0, 0xEB0A, 0x11D0, 0xAC, 0xE4, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA);
KX_GUID(KSDATAFORMAT_SPECIFIER_ANALOGVIDEO, 0x0482DDE0, 0x7817, 0x11CF, 0x8A, 0x03, 0x00, 0xAA, 0x00, 0x6E, 0xCB, 0x65);
KX_GUID(KSDATAFORMAT_SPECIFIER_NONE, 0x0F6417D6, 0xC318, 0x11D0, 0xA4, 0x3F, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
#define MEDIATYPE_Video KSDATAFORMAT_TYPE_VIDEO
#define MEDIASUBTYPE_YUY2 KSDATAFORMAT_SUBTYPE_YUY2
#define FORMAT_VideoInfo KSDATAFORMAT_SPECIFIER_VIDEOINFO

KX_GUID(KSMEMORY_TYPE_KERNEL_NONPAGED, 0x4A6D5FC4, 0x7895, 0x11D1, 0xB0, 0x69, 0x00, 0xA0, 0xC9, 0x06, 0x31, 0x96);
KX_GUID(KSINTERFACESETID_Standard, 0x1A8766A0, 0x62CE, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00);
KX_GUID(KSMEDIUMSETID_Standard, 0x4747B320, 0x62CE, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00);
KX_GUID(KSPROPTYPESETID_General, 0x97E99BA0, 0xBDEA, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00);

// Property sets.
KX_GUID(KSPROPSETID_Pin, 0x8C134960, 0x51AD, 0x11CF, 0x87, 0x8A, 0x94, 0xF8, 0x01, 0xC1, 0x00, 0x00);
KX_GUID(PROPSETID_VIDCAP_VIDEOPROCAMP, 0xC6E13360, 0x30AC, 0x11D0, 0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56);
KX_GUID(PROPSETID_VIDCAP_VIDEODECODER, 0xC6E13350, 0x30AC, 0x11D0, 0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56);
KX_GUID(PROPSETID_VIDCAP_CROSSBAR, 0x6A2E0640, 0x28E4, 0x11D0, 0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56);
KX_GUID(PROPSETID_VIDCAP_DROPPEDFRAMES, 0xC6E13344, 0x30AC, 0x11D0, 0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56);
KX_GUID(KSPROPSETID_CopyProt, 0x0E8A0A40, 0x6AEF, 0x11D0, 0x9E, 0xD0, 0x00, 0xA0, 0x24, 0xCA, 0x19, 0xB3);
KX_GUID(KSPROPSETID_Audio, 0x45FFAAA0, 0x6E1B, 0x11D0, 0xBC, 0xF2, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00);

// ---- the pin property set (answered by the layer on every filter) ----------------------
typedef enum {
  KSPROPERTY_PIN_CINSTANCES = 0,           // KSP_PIN -> KSPIN_CINSTANCES
  KSPROPERTY_PIN_CTYPES = 1,               // KSPROPERTY -> ULONG
  KSPROPERTY_PIN_DATAFLOW = 2,             // KSP_PIN -> KSPIN_DATAFLOW
  KSPROPERTY_PIN_DATARANGES = 3,           // KSP_PIN -> KSMULTIPLE_ITEM + ranges (8-byte aligned)
  KSPROPERTY_PIN_DATAINTERSECTION = 4,     // KSP_PIN + KSMULTIPLE_ITEM + ranges -> KSDATAFORMAT...
  KSPROPERTY_PIN_INTERFACES = 5,           // KSP_PIN -> KSMULTIPLE_ITEM + KSPIN_INTERFACE
  KSPROPERTY_PIN_MEDIUMS = 6,              // KSP_PIN -> KSMULTIPLE_ITEM + KSPIN_MEDIUM
  KSPROPERTY_PIN_COMMUNICATION = 7,        // KSP_PIN -> KSPIN_COMMUNICATION
  KSPROPERTY_PIN_GLOBALCINSTANCES = 8,     // KSP_PIN -> KSPIN_CINSTANCES, over every filter of the factory
  KSPROPERTY_PIN_NECESSARYINSTANCES = 9,   // KSP_PIN -> ULONG
  KSPROPERTY_PIN_PHYSICALCONNECTION = 10,
  KSPROPERTY_PIN_CATEGORY = 11,            // KSP_PIN -> GUID
  KSPROPERTY_PIN_NAME = 12,                // KSP_PIN -> terminated UTF-16 text
} KSPROPERTY_PIN;

// ---- video formats ---------------------------------------------------------------------
typedef struct {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
} RECT, *PRECT;

typedef struct {
  LONG cx;
  LONG cy;
} SIZE, *PSIZE;

typedef struct {
  DWORD biSize;
  LONG biWidth;
  LONG biHeight;  // negative: top-down
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;  // 0 RGB, else the FourCC
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
} KS_BITMAPINFOHEADER, *PKS_BITMAPINFOHEADER, BITMAPINFOHEADER, *PBITMAPINFOHEADER;
static_assert(sizeof(KS_BITMAPINFOHEADER) == 40, "BITMAPINFOHEADER is 40 bytes");

#define KS_BI_RGB 0u
#define KX_FOURCC(a, b, c, d) ((DWORD)(UCHAR)(a) | (DWORD)(UCHAR)(b) << 8 | (DWORD)(UCHAR)(c) << 16 | (DWORD)(UCHAR)(d) << 24)
#define FOURCC_YUY2 KX_FOURCC('Y', 'U', 'Y', '2')

typedef struct {
  RECT rcSource;
  RECT rcTarget;
  DWORD dwBitRate;
  DWORD dwBitErrorRate;
  REFERENCE_TIME AvgTimePerFrame;
  KS_BITMAPINFOHEADER bmiHeader;
} KS_VIDEOINFOHEADER, *PKS_VIDEOINFOHEADER, VIDEOINFOHEADER, *PVIDEOINFOHEADER;
static_assert(sizeof(KS_VIDEOINFOHEADER) == 88, "VIDEOINFOHEADER is 88 bytes");

typedef struct {
  GUID guid;
  ULONG VideoStandard;
  SIZE InputSize;
  SIZE MinCroppingSize;
  SIZE MaxCroppingSize;
  int CropGranularityX;
  int CropGranularityY;
  int CropAlignX;
  int CropAlignY;
  SIZE MinOutputSize;
  SIZE MaxOutputSize;
  int OutputGranularityX;
  int OutputGranularityY;
  int StretchTapsX;
  int StretchTapsY;
  int ShrinkTapsX;
  int ShrinkTapsY;
  LONGLONG MinFrameInterval;
  LONGLONG MaxFrameInterval;
  LONG MinBitsPerSecond;
  LONG MaxBitsPerSecond;
} KS_VIDEO_STREAM_CONFIG_CAPS, *PKS_VIDEO_STREAM_CONFIG_CAPS;
static_assert(sizeof(KS_VIDEO_STREAM_CONFIG_CAPS) == 128, "KS_VIDEO_STREAM_CONFIG_CAPS is 128 bytes");

typedef struct {
  KSDATARANGE DataRange;
  BOOL bFixedSizeSamples;
  BOOL bTemporalCompression;
  DWORD StreamDescriptionFlags;
  DWORD MemoryAllocationFlags;
  KS_VIDEO_STREAM_CONFIG_CAPS ConfigCaps;
  KS_VIDEOINFOHEADER VideoInfoHeader;
} KS_DATARANGE_VIDEO, *PKS_DATARANGE_VIDEO;
static_assert(sizeof(KS_DATARANGE_VIDEO) == 296, "KS_DATARANGE_VIDEO is 296 bytes");

typedef struct {
  KSDATAFORMAT DataFormat;
  KS_VIDEOINFOHEADER VideoInfoHeader;
} KS_DATAFORMAT_VIDEOINFOHEADER, *PKS_DATAFORMAT_VIDEOINFOHEADER;
static_assert(sizeof(KS_DATAFORMAT_VIDEOINFOHEADER) == 152, "KS_DATAFORMAT_VIDEOINFOHEADER is 152 bytes");

typedef struct {
  ULONG StartLine;
  ULONG EndLine;
  ULONG SamplingFrequency;
  ULONG MinLineStartTime;
  ULONG MaxLineStartTime;
  ULONG ActualLineStartTime;
  ULONG ActualLineEndTime;
  ULONG VideoStandard;
  ULONG SamplesPerLine;
  ULONG StrideInBytes;
  ULONG BufferSize;
} KS_VBIINFOHEADER, *PKS_VBIINFOHEADER;
static_assert(sizeof(KS_VBIINFOHEADER) == 44, "KS_VBIINFOHEADER is 44 bytes");

typedef struct {
  KSDATARANGE DataRange;
  BOOL bFixedSizeSamples;
  BOOL bTemporalCompression;
  DWORD StreamDescriptionFlags;
  DWORD MemoryAllocationFlags;
  KS_VIDEO_STREAM_CONFIG_CAPS ConfigCaps;
  KS_VBIINFOHEADER VBIInfoHeader;
} KS_DATARANGE_VIDEO_VBI, *PKS_DATARANGE_VIDEO_VBI;
static_assert(sizeof(KS_DATARANGE_VIDEO_VBI) == 256, "KS_DATARANGE_VIDEO_VBI is 256 bytes");

typedef struct {
  KSDATAFORMAT DataFormat;
  KS_VBIINFOHEADER VBIInfoHeader;
} KS_DATAFORMAT_VBIINFOHEADER, *PKS_DATAFORMAT_VBIINFOHEADER;
static_assert(sizeof(KS_DATAFORMAT_VBIINFOHEADER) == 112, "KS_DATAFORMAT_VBIINFOHEADER is 112 bytes");

typedef struct {
  RECT rcSource;
  RECT rcTarget;
  DWORD dwActiveWidth;
  DWORD dwActiveHeight;
  REFERENCE_TIME AvgTimePerFrame;
} KS_ANALOGVIDEOINFO, *PKS_ANALOGVIDEOINFO;

typedef struct {
  KSDATARANGE DataRange;
  KS_ANALOGVIDEOINFO AnalogVideoInfo;
} KS_DATARANGE_ANALOGVIDEO, *PKS_DATARANGE_ANALOGVIDEO;
static_assert(sizeof(KS_DATARANGE_ANALOGVIDEO) == 112, "KS_DATARANGE_ANALOGVIDEO is 112 bytes");

// Analog video standards (KS_AnalogVideoStandard bits).
#define KS_AnalogVideo_None 0x00000000u
#define KS_AnalogVideo_NTSC_M 0x00000001u
#define KS_AnalogVideo_NTSC_M_J 0x00000002u
#define KS_AnalogVideo_NTSC_433 0x00000004u
#define KS_AnalogVideo_PAL_B 0x00000010u
#define KS_AnalogVideo_PAL_D 0x00000020u
#define KS_AnalogVideo_PAL_G 0x00000040u
#define KS_AnalogVideo_PAL_H 0x00000080u
#define KS_AnalogVideo_PAL_I 0x00000100u
#define KS_AnalogVideo_PAL_M 0x00000200u
#define KS_AnalogVideo_PAL_N 0x00000400u
#define KS_AnalogVideo_PAL_60 0x00000800u
#define KS_AnalogVideo_SECAM_B 0x00001000u

// ---- frame extensions of the stream header ------------------------------------------------
// The surface handles are carried as 64-bit values so the record has one layout.
typedef struct {
  ULONG ExtendedHeaderSize;
  DWORD dwFrameFlags;
  LONGLONG PictureNumber;
  LONGLONG DropCount;
  ULONGLONG hDirectDraw;
  ULONGLONG hSurfaceHandle;
  RECT DirectDrawRect;
  DWORD Reserved1;
  // This system's: the stream's periods (frames, or fields of an interlaced source)
  // the device lost before they reached the driver, since the pin began to run.
  DWORD Reserved2;
  ULONGLONG FrameCompletionNumber;
} KS_FRAME_INFO, *PKS_FRAME_INFO;
static_assert(sizeof(KS_FRAME_INFO) == 72, "KS_FRAME_INFO is 72 bytes");

// KS_FRAME_INFO.dwFrameFlags: a whole frame, one field, or two woven fields and which
// of them comes first.
#define KS_VIDEO_FLAG_FRAME 0x00000000u
#define KS_VIDEO_FLAG_FIELD1 0x00000001u
#define KS_VIDEO_FLAG_FIELD2 0x00000002u
#define KS_VIDEO_FLAG_FIELD1FIRST 0x00000004u
#define KS_VIDEO_FLAG_WEAVE 0x00000008u
// This system's own dwFrameFlags bits: the status picture the driver drew in place of
// the source, as its code + 1 (0: the source's own picture).
#define KX_FRAME_STATUS_SHIFT 16
#define KX_FRAME_STATUS_MASK 0x000F0000u

typedef struct {
  DWORD dwFlags;
  DWORD dwCountryCode;
  DWORD dwAnalogVideoStandard;
  DWORD dwChannel;
} KS_TVTUNER_CHANGE_INFO, *PKS_TVTUNER_CHANGE_INFO;
static_assert(sizeof(KS_TVTUNER_CHANGE_INFO) == 16, "KS_TVTUNER_CHANGE_INFO is 16 bytes");

typedef struct {
  ULONG ExtendedHeaderSize;
  DWORD dwFrameFlags;
  LONGLONG PictureNumber;
  LONGLONG DropCount;
  DWORD dwSamplingFrequency;
  KS_TVTUNER_CHANGE_INFO TvTunerChangeInfo;
  KS_VBIINFOHEADER VBIInfoHeader;
} KS_VBI_FRAME_INFO, *PKS_VBI_FRAME_INFO;
static_assert(sizeof(KS_VBI_FRAME_INFO) == 88, "KS_VBI_FRAME_INFO is 88 bytes");

#define KS_VBI_FLAG_FIELD1 0x00000001u
#define KS_VBI_FLAG_FIELD2 0x00000002u
#define KS_VBI_FLAG_TVTUNER_CHANGE 0x00000010u
#define KS_VBI_FLAG_VBIINFOHEADER_CHANGE 0x00000020u

// ---- audio formats ----------------------------------------------------------------------
#pragma pack(push, 1)
typedef struct {
  WORD wFormatTag;  // 1: PCM
  WORD nChannels;
  DWORD nSamplesPerSec;
  DWORD nAvgBytesPerSec;
  WORD nBlockAlign;
  WORD wBitsPerSample;
  WORD cbSize;
} WAVEFORMATEX, *PWAVEFORMATEX;
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18, "WAVEFORMATEX is 18 bytes");
#define WAVE_FORMAT_PCM 1

// 82 bytes of format (the KSDATAFORMAT header and the WAVEFORMATEX) in an 88-byte record.
typedef struct {
  KSDATAFORMAT DataFormat;
  WAVEFORMATEX WaveFormatEx;
} KSDATAFORMAT_WAVEFORMATEX, *PKSDATAFORMAT_WAVEFORMATEX;
static_assert(offsetof(KSDATAFORMAT_WAVEFORMATEX, WaveFormatEx) + sizeof(WAVEFORMATEX) == 82,
              "KSDATAFORMAT_WAVEFORMATEX carries 82 bytes of format");

typedef struct {
  KSDATARANGE DataRange;
  ULONG MaximumChannels;
  ULONG MinimumBitsPerSample;
  ULONG MaximumBitsPerSample;
  ULONG MinimumSampleFrequency;
  ULONG MaximumSampleFrequency;
} KSDATARANGE_AUDIO, *PKSDATARANGE_AUDIO;
static_assert(sizeof(KSDATARANGE_AUDIO) == 88, "KSDATARANGE_AUDIO is 88 bytes");

// ---- standard property records ----------------------------------------------------------
typedef enum {
  KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS = 0,
  KSPROPERTY_VIDEOPROCAMP_CONTRAST = 1,
  KSPROPERTY_VIDEOPROCAMP_HUE = 2,
  KSPROPERTY_VIDEOPROCAMP_SATURATION = 3,
  KSPROPERTY_VIDEOPROCAMP_SHARPNESS = 4,
  KSPROPERTY_VIDEOPROCAMP_GAMMA = 5,
  KSPROPERTY_VIDEOPROCAMP_COLORENABLE = 6,
  KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE = 7,
  KSPROPERTY_VIDEOPROCAMP_BACKLIGHT_COMPENSATION = 8,
  KSPROPERTY_VIDEOPROCAMP_GAIN = 9,
} KSPROPERTY_VIDCAP_VIDEOPROCAMP;
#define KSPROPERTY_VIDEOPROCAMP_FLAGS_AUTO 0x0001u
#define KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL 0x0002u

typedef struct {
  KSPROPERTY Property;
  LONG Value;
  ULONG Flags;
  ULONG Capabilities;
} KSPROPERTY_VIDEOPROCAMP_S, *PKSPROPERTY_VIDEOPROCAMP_S;
static_assert(sizeof(KSPROPERTY_VIDEOPROCAMP_S) == 40, "KSPROPERTY_VIDEOPROCAMP_S is 40 bytes");

typedef enum {
  KSPROPERTY_VIDEODECODER_CAPS = 0,
  KSPROPERTY_VIDEODECODER_STANDARD = 1,
  KSPROPERTY_VIDEODECODER_STATUS = 2,
  KSPROPERTY_VIDEODECODER_OUTPUT_ENABLE = 3,
  KSPROPERTY_VIDEODECODER_VCR_TIMING = 4,
} KSPROPERTY_VIDCAP_VIDEODECODER;
#define KS_VIDEODECODER_FLAGS_CAN_DISABLE_OUTPUT 0x0001u
#define KS_VIDEODECODER_FLAGS_CAN_USE_VCR_LOCKING 0x0002u
#define KS_VIDEODECODER_FLAGS_CAN_INDICATE_LOCKED 0x0004u

typedef struct {
  KSPROPERTY Property;
  ULONG StandardsSupported;
  ULONG Capabilities;
  ULONG SettlingTime;
  ULONG HSyncPerVSync;
} KSPROPERTY_VIDEODECODER_CAPS_S, *PKSPROPERTY_VIDEODECODER_CAPS_S;
static_assert(sizeof(KSPROPERTY_VIDEODECODER_CAPS_S) == 40, "KSPROPERTY_VIDEODECODER_CAPS_S is 40 bytes");

typedef struct {
  KSPROPERTY Property;
  ULONG Value;
} KSPROPERTY_VIDEODECODER_S, *PKSPROPERTY_VIDEODECODER_S;
static_assert(sizeof(KSPROPERTY_VIDEODECODER_S) == 32, "KSPROPERTY_VIDEODECODER_S is 32 bytes");

typedef struct {
  KSPROPERTY Property;
  ULONG NumberOfLines;
  ULONG SignalLocked;
} KSPROPERTY_VIDEODECODER_STATUS_S, *PKSPROPERTY_VIDEODECODER_STATUS_S;
static_assert(sizeof(KSPROPERTY_VIDEODECODER_STATUS_S) == 32, "KSPROPERTY_VIDEODECODER_STATUS_S is 32 bytes");

typedef enum {
  KSPROPERTY_CROSSBAR_CAPS = 0,
  KSPROPERTY_CROSSBAR_PININFO = 1,
  KSPROPERTY_CROSSBAR_CAN_ROUTE = 2,
  KSPROPERTY_CROSSBAR_ROUTE = 3,
} KSPROPERTY_VIDCAP_CROSSBAR;

typedef enum {
  KS_PhysConn_Video_Tuner = 1,
  KS_PhysConn_Video_Composite = 2,
  KS_PhysConn_Video_SVideo = 3,
  KS_PhysConn_Video_RGB = 4,
  KS_PhysConn_Video_YRYBY = 5,
  KS_PhysConn_Video_SerialDigital = 6,
  KS_PhysConn_Video_ParallelDigital = 7,
  KS_PhysConn_Video_SCSI = 8,
  KS_PhysConn_Video_AUX = 9,
  KS_PhysConn_Video_1394 = 10,
  KS_PhysConn_Video_USB = 11,
  KS_PhysConn_Video_VideoDecoder = 12,
  KS_PhysConn_Video_VideoEncoder = 13,
  KS_PhysConn_Video_SCART = 14,
  KS_PhysConn_Audio_Tuner = 0x1000,
  KS_PhysConn_Audio_Line = 0x1001,
  KS_PhysConn_Audio_Mic = 0x1002,
  KS_PhysConn_Audio_AESDigital = 0x1003,
  KS_PhysConn_Audio_SPDIFDigital = 0x1004,
  KS_PhysConn_Audio_SCSI = 0x1005,
  KS_PhysConn_Audio_AUX = 0x1006,
  KS_PhysConn_Audio_1394 = 0x1007,
  KS_PhysConn_Audio_USB = 0x1008,
  KS_PhysConn_Audio_AudioDecoder = 0x1009,
} KS_PhysicalConnectorType;

typedef struct {
  KSPROPERTY Property;
  ULONG NumberOfInputs;
  ULONG NumberOfOutputs;
} KSPROPERTY_CROSSBAR_CAPS_S, *PKSPROPERTY_CROSSBAR_CAPS_S;
static_assert(sizeof(KSPROPERTY_CROSSBAR_CAPS_S) == 32, "KSPROPERTY_CROSSBAR_CAPS_S is 32 bytes");

typedef struct {
  KSPROPERTY Property;
  KSPIN_DATAFLOW Direction;
  ULONG Index;
  ULONG PinType;
  ULONG RelatedPinIndex;
  KSPIN_MEDIUM Medium;
} KSPROPERTY_CROSSBAR_PININFO_S, *PKSPROPERTY_CROSSBAR_PININFO_S;
static_assert(sizeof(KSPROPERTY_CROSSBAR_PININFO_S) == 64, "KSPROPERTY_CROSSBAR_PININFO_S is 64 bytes");

typedef struct {
  KSPROPERTY Property;
  ULONG IndexInputPin;
  ULONG IndexOutputPin;
  ULONG CanRoute;
} KSPROPERTY_CROSSBAR_ROUTE_S, *PKSPROPERTY_CROSSBAR_ROUTE_S;
static_assert(sizeof(KSPROPERTY_CROSSBAR_ROUTE_S) == 40, "KSPROPERTY_CROSSBAR_ROUTE_S is 40 bytes");

typedef enum { KSPROPERTY_DROPPEDFRAMES_CURRENT = 0 } KSPROPERTY_VIDCAP_DROPPEDFRAMES;

typedef struct {
  KSPROPERTY Property;
  LONGLONG PictureNumber;
  LONGLONG DropCount;
  ULONG AverageFrameSize;
} KSPROPERTY_DROPPEDFRAMES_CURRENT_S, *PKSPROPERTY_DROPPEDFRAMES_CURRENT_S;
static_assert(sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S) == 48, "KSPROPERTY_DROPPEDFRAMES_CURRENT_S is 48 bytes");

#define KSPROPERTY_COPY_MACROVISION 5
typedef struct {
  ULONG MACROVISIONLevel;
} KS_COPY_MACROVISION, *PKS_COPY_MACROVISION;
static_assert(sizeof(KS_COPY_MACROVISION) == 4, "KS_COPY_MACROVISION is 4 bytes");

#define KSPROPERTY_AUDIO_VOLUMELEVEL 4
#define KSPROPERTY_AUDIO_MUTE 13
typedef struct {
  KSNODEPROPERTY NodeProperty;
  LONG Channel;  // -1: all channels
  ULONG Reserved;
} KSNODEPROPERTY_AUDIO_CHANNEL, *PKSNODEPROPERTY_AUDIO_CHANNEL;
static_assert(sizeof(KSNODEPROPERTY_AUDIO_CHANNEL) == 40, "KSNODEPROPERTY_AUDIO_CHANNEL is 40 bytes");
