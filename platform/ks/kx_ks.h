// Control of the kernel-streaming layer for the host and tests (not for the driver):
// what a client's requests do once the host has checked them: open a filter through a
// device interface, create and close pins, walk pin states, property requests, frame
// buffers and their completion, and the layer's reference clock.
//
// PnP and power reach the layer as IRPs sent to the top of the device stack
// (IRP_MJ_PNP, IRP_MJ_POWER); the layer's dispatch calls the KSDEVICE dispatch.
// Every call below runs at PASSIVE_LEVEL on a thread the layer counts (the host runs
// them through kx::Call) unless it says otherwise; the caller serialises calls on one
// object against its close.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/kernel/kx.h"
#include "platform/ks/ks.h"

namespace kx::ks {

// A frame the pin has completed, as the host hands it back to its client.
struct CompletedFrame {
  uint64_t cookie = 0;
  NTSTATUS status = STATUS_SUCCESS;
  std::vector<uint8_t> header;  // StreamHeaderSize bytes, the Data slot zeroed
  void* buffer = nullptr;
  ULONG bytes = 0;
};

// Any thread. The KS device attached above a PDO, or nullptr.
PKSDEVICE DeviceOfPdo(PDEVICE_OBJECT pdo);

// Between two tests in one process (before kx::ResetLayer): forgets the drivers that
// KsInitializeDriver registered. Returns what the last test left, one line each (KS
// devices still added); empty when nothing.
std::string ResetLayer();

// Opens a filter through the enabled interface `symbolicLink` (compared without regard
// to case): finds the device on the interface's PDO and its factory with the
// interface's reference string, builds the filter and runs its Create dispatch.
// STATUS_OBJECT_NAME_NOT_FOUND when no enabled interface or factory matches.
NTSTATUS OpenFilter(const std::u16string& symbolicLink, PKSFILTER* filter);
// Closes every pin of the filter (see ClosePin), runs Close and frees the filter and
// its bag.
NTSTATUS CloseFilter(PKSFILTER filter, std::vector<CompletedFrame>* leftovers = nullptr);
// The pins of a filter, oldest first.
std::vector<PKSPIN> PinsOf(PKSFILTER filter);

// Creates a pin: `request` is a KSPIN_CONNECT followed by a KSDATAFORMAT (and what the
// format carries), `bytes` long. Checks the pin id, the instance count, the format's
// size and that it matches one of the pin's data ranges, then runs SetDataFormat (no
// old format) and Create. `clock` (optional) becomes the pin's reference clock (the pin
// takes its own reference).
NTSTATUS CreatePin(PKSFILTER filter, const void* request, ULONG bytes, PIKSREFERENCECLOCK clock, PKSPIN* pin);
// Steps the pin to STOP, flushes its queue, runs Close, deletes the clones the
// minidriver still holds (their cancel callbacks first) and frees the pin. Frames
// completed and not yet taken go to `leftovers` (optional).
NTSTATUS ClosePin(PKSPIN pin, std::vector<CompletedFrame>* leftovers = nullptr);
// Walks the pin one state at a time towards `target` under the filter's control mutex:
// each step is (to, from) for SetDeviceState; a refused step ends the walk with its
// status and the pin stays in the last accepted state. Leaving STOP needs every pin
// type of the filter to have its necessary instances (else STATUS_DEVICE_NOT_CONNECTED).
NTSTATUS SetPinState(PKSPIN pin, KSSTATE target);

// A property request on a filter or pin. `property` (header and instance) is copied
// before the handler runs; `data` is copied in and written back whole after it (so one
// buffer may serve as both). *returned gets the byte count. Any IRQL <= PASSIVE only.
NTSTATUS Property(PVOID object, const void* property, ULONG propertyBytes, void* data, ULONG dataBytes,
                  ULONG* returned);

// ---- frames ----
// Appends an empty frame of `bytes` bytes at `buffer` (which stays valid until the
// frame is taken back) to the pin's queue and, as the pin's flags allow, starts
// processing. STATUS_INVALID_DEVICE_STATE in STOP; STATUS_INVALID_PARAMETER for an
// empty buffer; STATUS_INSUFFICIENT_RESOURCES when pool refuses.
NTSTATUS QueueFrame(PKSPIN pin, void* buffer, ULONG bytes, uint64_t cookie);

// Any thread. Takes up to `max` completed frames, oldest first.
std::vector<CompletedFrame> TakeCompletedFrames(PKSPIN pin, size_t max = SIZE_MAX);
size_t CompletedFrameCount(PKSPIN pin);
// Any thread. `notify` runs at up to DISPATCH_LEVEL after each completion.
void SetFrameNotify(PKSPIN pin, std::function<void()> notify);
// Any thread. The pin's framing: frames and frame size of its (possibly edited)
// allocator framing; 0 and 0 without one.
void FramingOf(PKSPIN pin, ULONG* frames, ULONG* frameBytes);

// ---- clock ----
// A reference clock following the layer's clock: its time is the interrupt time minus
// `origin`, the correlated system time the interrupt time. Returned with one reference.
PIKSREFERENCECLOCK CreateLayerClock(kx::Ticks origin);

}  // namespace kx::ks
