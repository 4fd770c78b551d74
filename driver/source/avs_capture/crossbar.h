// The crossbar: its filter descriptor (fixed KS pins, created with the other filter
// factories) and CCrossbarModel, the model of the device's physical inputs built at
// device start, whose inputs are also registered as physical connectors.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ks/ks.h"

class CCaptureDevice;

extern const KSFILTER_DESCRIPTOR CrossbarFilterDescriptor;

enum : ULONG { kCrossbarOutputVideo = 0, kCrossbarOutputAudio = 1, kCrossbarOutputCount = 2 };
// No related pin, and the audio input "none".
constexpr LONG kCrossbarNoPin = -1;

// What an entry stands for.
enum : ULONG {
  kCrossbarKindHdmiVideo = 0,
  kCrossbarKindComponentVideo = 1,
  kCrossbarKindVgaVideo = 2,
  kCrossbarKindHdmiAudio = 3,
  kCrossbarKindLineAudio = 4,
};

// One input of the model (pool tag "Krel", zeroed).
struct CrossbarEntry {
  LIST_ENTRY Link;
  ULONG ConnectorType;  // KS_PhysConn_*
  LONG RelatedPinIndex;  // kCrossbarNoPin for none
  KSPIN_MEDIUM Medium;   // all zero
  ULONG Kind;            // kCrossbarKind*
  LONG Reserved;         // -1
};

// The answer of CCrossbarModel::GetPinInfo (32 bytes).
struct CrossbarPinInfo {
  ULONG PinType;
  LONG RelatedPinIndex;
  KSPIN_MEDIUM Medium;
};
static_assert(sizeof(CrossbarPinInfo) == 32, "the pin information is 32 bytes");

// The crossbar's fixed outputs: 0 the video decoder (related pin 1), 1 the audio
// decoder (related pin 0); their mediums are the capture filter's input mediums.
// Null for any other output.
const CrossbarPinInfo* CrossbarOutputInfo(ULONG output);

class CCrossbarModel {
 public:
  // PASSIVE_LEVEL (the connector registration). Builds the model of `device` for the
  // physical device object: ForceAudioWithVideo (default 1), the entries (an entry
  // that cannot be allocated ends the list there) and the connector registration,
  // whose failure does not matter. Null when the model cannot be allocated.
  static CCrossbarModel* Create(CCaptureDevice* device, PDEVICE_OBJECT physicalDeviceObject);

  // Bit 0 of `flags` frees the object; the entries always go.
  virtual void Destroy(ULONG flags);
  virtual ULONG GetPinCount();
  // True for kCrossbarNoPin and the audio entries.
  virtual BOOLEAN IsAudioPin(LONG index);
  // True for an entry that is not audio.
  virtual BOOLEAN IsVideoPin(LONG index);
  // The entry's connector type, related pin and medium; STATUS_INVALID_PARAMETER for
  // an index without an entry.
  virtual NTSTATUS GetPinInfo(LONG index, CrossbarPinInfo* info);
  // Whether the model takes the route (input kCrossbarNoPin only to the audio output).
  virtual NTSTATUS Route(LONG input, ULONG output);
  virtual BOOLEAN IsAudioForcedWithVideo();
  // The entry at `index`, or null.
  virtual CrossbarEntry* GetEntry(LONG index);

  // The entries from the device's video input count and the board's codec bit.
  void BuildEntries();
  // Registers the inputs and the two outputs as physical connectors of the PDO, each
  // medium's Id the instance number. STATUS_INSUFFICIENT_RESOURCES without memory.
  NTSTATUS RegisterConnectors(PDEVICE_OBJECT physicalDeviceObject, ULONG instanceNumber);

  PDEVICE_OBJECT PhysicalDeviceObject;
  CCaptureDevice* Device;
  LIST_ENTRY Entries;
  ULONG EntryCount;
  ULONG ForceAudioWithVideo;

 private:
  CCrossbarModel(CCaptureDevice* device, PDEVICE_OBJECT physicalDeviceObject);
  ~CCrossbarModel();
  BOOLEAN AppendEntry(ULONG kind, ULONG connectorType, LONG relatedPin);
};

// Whether the crossbar routes `input` to `output`: an audio input (or kCrossbarNoPin)
// to the audio output, a video input to the video output.
BOOLEAN CrossbarRouteAllowed(CCrossbarModel* model, LONG input, ULONG output);

// The PROPSETID_VIDCAP_CROSSBAR handlers (crossbar_routes.cpp). PASSIVE_LEVEL. Each
// answers STATUS_UNSUCCESSFUL when the IRP has no filter or the device no model; the
// gets read their selectors from the request, the route set its pins from the data.
NTSTATUS CrossbarGetCaps(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS CrossbarGetPinInfo(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS CrossbarCanRoute(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS CrossbarGetRoute(PIRP irp, PKSIDENTIFIER request, PVOID data);
// Routes under the device lock: a video input switches the receiver (board variant 1)
// or the bridge's input-select line (variant 0) and restores that input's picture
// settings; an audio input sets the input type; then the expander's input-type pins
// follow the input type, and the video input is saved as VideoInputPin. While a pin
// of the device holds its slot, and while another crossbar filter whose route stands
// is open, a requester without the privilege is refused with STATUS_DEVICE_BUSY before
// anything changes: the route would switch the input under that capture, or under one
// that routed and has yet to start. A route that succeeds stands for its filter.
NTSTATUS CrossbarSetRoute(PIRP irp, PKSIDENTIFIER request, PVOID data);
// The crossbar filter's close: the route it set no longer holds against others.
NTSTATUS CrossbarFilterClose(PKSFILTER filter, PIRP irp);
