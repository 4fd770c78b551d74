// The capture client API: what a capture program (and the COM binding) uses to reach
// the driver's filters through kshost. Enumerate device interfaces, open a filter by
// path or friendly name, send property requests, list pins and their data ranges,
// connect a pin with a format, walk its states and read completed frames, whose
// bytes stay in memory shared with the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/wire/protocol.h"
#include "platform/kernel/types.h"
#include "platform/ks/ks.h"
#include "platform/user/connection.h"

namespace kx::user {

struct InterfaceEntry {
  GUID category;
  std::u16string devicePath;
  std::u16string friendlyName;
};

// The enabled interfaces of one category, in the host's registration order.
NTSTATUS EnumerateInterfaces(Connection& connection, const GUID& category, std::vector<InterfaceEntry>* out);

// A filter or pin the host holds open for this connection.
class KsObject {
 public:
  KsObject(const KsObject&) = delete;
  KsObject& operator=(const KsObject&) = delete;
  virtual ~KsObject();

  // One property request. `property` starts with a KSPROPERTY header, instance data
  // behind it; `data` is sent as it is and receives the buffer as the handler left
  // it (on failure too). `bytesReturned` (optional) gets the handler's byte count, or
  // the size needed on a size query.
  NTSTATUS Property(const void* property, size_t propertyLength, void* data, size_t dataLength,
                    uint32_t* bytesReturned);
  // The same with the header built from its parts.
  NTSTATUS Property(uint32_t flags, const GUID& set, uint32_t id, const void* instance, size_t instanceLength,
                    void* data, size_t dataLength, uint32_t* bytesReturned);

  // The stepped range and default value of a LONG property, from its basic support
  // (as a picture control declares them). STATUS_NOT_SUPPORTED when the item
  // declares no range or no default.
  struct Range {
    LONG minimum = 0;
    LONG maximum = 0;
    LONG step = 0;
    LONG defaultValue = 0;
  };
  NTSTATUS PropertyRange(const GUID& set, uint32_t id, const void* instance, size_t instanceLength, Range* range);

  uint32_t handle() const { return handle_; }
  Connection& connection() const { return *connection_; }
  const std::shared_ptr<Connection>& sharedConnection() const { return connection_; }

 protected:
  KsObject(std::shared_ptr<Connection> connection, uint32_t handle)
      : connection_(std::move(connection)), handle_(handle) {}

  std::shared_ptr<Connection> connection_;
  uint32_t handle_;
};

struct PinInfo {
  uint32_t id = 0;
  uint32_t dataFlow = 0;  // 1 in, 2 out (0 when the filter does not say)
  uint32_t possibleInstances = 0;
  uint32_t currentInstances = 0;
  uint32_t globalInstances = 0;  // on every open filter of the device's factory, this one's too
  uint32_t necessaryInstances = 0;
  GUID category{};
  std::u16string name;
  // Each range as the filter reports it: a KSDATARANGE and its format-specific tail.
  std::vector<std::vector<uint8_t>> ranges;
};

// A pin another open of the device holds (on any of the device's filters), as the
// host tells it: its type, state and who made it.
struct DevicePin {
  uint32_t pinId = 0;
  KSSTATE state = KSSTATE_STOP;
  GUID category{};
  GUID name{};
  uint32_t uid = 0;
  int32_t pid = 0;  // 0: the host does not know it
  std::string imageName;
};

class Filter : public KsObject {
 public:
  static NTSTATUS Open(std::shared_ptr<Connection> connection, const std::u16string& devicePath,
                       std::unique_ptr<Filter>* out);
  // The first interface of `category` whose FriendlyName is exactly `friendlyName`.
  // STATUS_OBJECT_NAME_NOT_FOUND when none has it.
  static NTSTATUS OpenByName(std::shared_ptr<Connection> connection, const GUID& category,
                             const std::u16string& friendlyName, std::unique_ptr<Filter>* out);
  ~Filter() override;

  NTSTATUS PinCount(uint32_t* count);
  // Instances, category, flow and data ranges of one pin type. Items the filter does
  // not answer are left at their defaults; the pin count and ranges must answer.
  NTSTATUS DescribePin(uint32_t pinId, PinInfo* info);
  // The format the filter's intersection handler picks for `range` on a pin: asks
  // for the size first, then for the format.
  NTSTATUS Intersect(uint32_t pinId, const std::vector<uint8_t>& range, std::vector<uint8_t>* format);
  // The pins other opens hold on this filter's device, oldest first. A host that does not
  // know the request answers STATUS_INVALID_PARAMETER.
  NTSTATUS DevicePins(std::vector<DevicePin>* pins);

 private:
  using KsObject::KsObject;
};

// A completed frame: its header, what the pin wrote behind the header, and its bytes
// in the shared frame memory (valid until the frame is queued again or the pin goes).
class Pin;
struct Frame {
  const Pin* pin = nullptr;  // the pin it came from
  uint32_t index = 0;
  NTSTATUS status = STATUS_SUCCESS;  // STATUS_CANCELLED for a frame flushed unfilled
  KSSTREAM_HEADER header{};          // its data slot is zero: the bytes are at `data`
  std::vector<uint8_t> extension;    // what follows the header (KS_FRAME_INFO, ...)
  const uint8_t* data = nullptr;     // header.FrameExtent bytes, header.DataUsed of them filled
};

class Pin : public KsObject {
 public:
  // Creates a pin instance on the filter with a format (a KSDATAFORMAT and its tail).
  static NTSTATUS Create(Filter& filter, uint32_t pinId, const std::vector<uint8_t>& format,
                         std::unique_ptr<Pin>* out);
  ~Pin() override;

  // Asks for a state; the host's class driver walks the steps in between. The state
  // the pin reached (the last accepted one when a step was refused) is in `reached`.
  NTSTATUS SetState(KSSTATE state, KSSTATE* reached = nullptr);
  NTSTATUS GetState(KSSTATE* state);

  // Gets `count` frames of shared memory from the host (`frameSize` 0: the size of
  // the pin's allocator framing) and maps them. Once per pin.
  NTSTATUS AllocateFrames(uint32_t count, uint32_t frameSize = 0);
  uint32_t frameCount() const { return frameCount_; }
  uint32_t frameSize() const { return frameSize_; }
  // Hands an empty frame to the pin (a stream read).
  NTSTATUS QueueFrame(uint32_t index);
  NTSTATUS QueueAllFrames();
  // The next completed frame; STATUS_TIMEOUT when none completed within `timeoutMs`.
  NTSTATUS WaitFrame(uint32_t timeoutMs, Frame* frame);

 private:
  friend class FrameExchange;
  using KsObject::KsObject;
  // Checks a completed frame's record from the host and fills `frame` from it.
  NTSTATUS ReadFrame(uint32_t index, int32_t frameStatus, const uint8_t* header, size_t headerLength,
                     Frame* frame) const;

  uint8_t* mapping_ = nullptr;
  size_t mappingSize_ = 0;
  uint64_t frameStride_ = 0;
  uint32_t frameCount_ = 0;
  uint32_t frameSize_ = 0;
};

// Trades frames with the host for several pins of one connection, one request each
// time: gives back the frames handed to Return since the last Run, then waits until a
// pin that wakes has a completed frame (or the time-out passes) and takes every
// completed frame of the pins, as many as one reply carries (the rest come with the
// next Run, at once). Frames and buffers are kept from one Run to the next.
class FrameExchange {
 public:
  explicit FrameExchange(Connection& connection);

  // Takes the pin's frames from the next Run on; `wakes`: its completion ends the
  // wait (the other pins' frames are taken along). Called again, changes `wakes`.
  void Take(const Pin& pin, bool wakes);
  // Takes no more frames of the pin; what it was given back still goes.
  void Leave(const Pin& pin);
  // Gives the frame back to its pin with the next Run.
  void Return(const Pin& pin, uint32_t index);

  // STATUS_SUCCESS with frames, STATUS_TIMEOUT with none; else the transport's or the
  // host's failure, and nothing was taken. When the host refused a frame given back,
  // refusal() names it: the frames before it went back, it is dropped, and those after
  // it go with the next Run.
  NTSTATUS Run(uint32_t timeoutMs);
  // The frames the last Run took, oldest first per pin, the pins in Take's order.
  std::span<const Frame> frames() const { return {frames_.data(), frameCount_}; }
  struct Refusal {
    const Pin* pin = nullptr;  // nullptr when the host refused no frame given back
    uint32_t index = 0;
  };
  const Refusal& refusal() const { return refusal_; }

 private:
  struct Taken {
    const Pin* pin;
    bool wakes;
  };
  struct Returned {
    const Pin* pin;
    uint32_t index;
  };

  Connection& connection_;
  std::vector<Taken> pins_;
  std::vector<Returned> returns_;
  std::vector<wire::FrameRequest> returnRecords_;
  std::vector<wire::ExchangePin> pinRecords_;
  Reply reply_;
  std::vector<Frame> frames_;  // frameCount_ of them taken; the rest keep their buffers
  size_t frameCount_ = 0;
  Refusal refusal_;
};

}  // namespace kx::user
