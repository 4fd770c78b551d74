// A started simulated board with its filter factories, and the client requests the
// filter tests make through the host core: opening the capture filter, the pin set's
// lists, intersection and pin creation.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "driver/source/avs_capture/capture_device.h"
#include "tests/driver/driver_fixture.h"

namespace drivertest {

using kshost::Handle;

// Reference strings of the capture, audio and crossbar filters' interfaces.
inline const char16_t kCaptureReference[] = u"{55F1B730-0079-47C5-A10E-BBF3F294B9EF}";
inline const char16_t kAudioReference[] = u"{5895269A-67DE-4111-8868-FF6F78367FA9}";
inline const char16_t kCrossbarReference[] = u"{FEB5C989-C7BD-46E6-ACF8-927C245BD623}";

// A service parameter of the model code's key (QM540 for product ids 2e5f and 3d4e).
inline kshost::RegistryPreset ServiceParameter(const std::u16string& name, uint32_t value, bool qm540 = false) {
  return kshost::RegistryPreset::Dword(
      kshost::RegistryPreset::Base::Absolute,
      std::u16string(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\kxcap\\Parameters\\") +
          (qm540 ? u"QM540" : u"B5E2"),
      name, value);
}

// Reference strings compared without regard to case, as the layer does.
// A property handler as an automation table holds it, for tables of expected items.
inline PFNKSHANDLER H(NTSTATUS (*handler)(PIRP, PKSIDENTIFIER, PVOID)) { return handler; }

inline bool SameText(const std::u16string& a, const std::u16string& b) {
  auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A request of the audio filter's node property `id` on `node`, for both channels.
inline KSNODEPROPERTY_AUDIO_CHANNEL AudioNodeProperty(ULONG node, ULONG id, ULONG flags) {
  KSNODEPROPERTY_AUDIO_CHANNEL property{};
  property.NodeProperty.Property.Set = KSPROPSETID_Audio;
  property.NodeProperty.Property.Id = id;
  property.NodeProperty.Property.Flags = flags | KSPROPERTY_TYPE_TOPOLOGY;
  property.NodeProperty.NodeId = node;
  property.Channel = -1;
  return property;
}

template <class T>
std::vector<uint8_t> BytesOf(const T& value) {
  const auto* p = reinterpret_cast<const uint8_t*>(&value);
  return std::vector<uint8_t>(p, p + sizeof(T));
}

class FilterRig : public DriverTest {
 protected:
  void StartBoard(const sim::BoardConfig& config = {}, const std::vector<kshost::RegistryPreset>& extra = {}) {
    rig = AddBoard(config, {}, extra);
    ASSERT_EQ(host->StartDevice(rig.id), STATUS_SUCCESS);
    device = Context(rig.id);
    ASSERT_NE(device, nullptr);
    // The start creates the factories; a start that does not yet gets them here.
    if (!device->m_pCrossbarFilterFactory) {
      NTSTATUS status = STATUS_UNSUCCESSFUL;
      ASSERT_TRUE(kx::Call([&] { status = device->CreateFilterFactories(); }));
      ASSERT_EQ(status, STATUS_SUCCESS);
    }
  }

  // Driver code that waits on the clock runs on a layer thread; then everything settles.
  static void Run(const std::function<void()>& fn) {
    ASSERT_TRUE(kx::Call(fn));
    kx::clock::Quiesce();
  }

  std::vector<kshost::InterfaceEntry> Interfaces(const GUID& category, const char16_t* reference) const {
    std::vector<kshost::InterfaceEntry> found;
    for (auto& entry : host->EnumerateInterfaces(category)) {
      if (entry.device == rig.id && SameText(entry.reference, reference)) found.push_back(entry);
    }
    return found;
  }

  NTSTATUS OpenCapture(Handle* filter, const std::string& image = "capture.exe") {
    auto entries = Interfaces(KSCATEGORY_CAPTURE, kCaptureReference);
    if (entries.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
    return host->OpenFilter(entries[0].devicePath, {image, true}, filter);
  }
  Handle OpenCapture(const std::string& image = "capture.exe") {
    Handle filter = 0;
    EXPECT_EQ(OpenCapture(&filter, image), STATUS_SUCCESS);
    return filter;
  }
  // The device's filter of this interface (the crossbar's, the audio filter's).
  Handle OpenFilterOf(const GUID& category, const char16_t* reference) {
    auto entries = Interfaces(category, reference);
    Handle filter = 0;
    EXPECT_FALSE(entries.empty());
    if (!entries.empty()) {
      EXPECT_EQ(host->OpenFilter(entries[0].devicePath, {"capture.exe", true}, &filter), STATUS_SUCCESS);
    }
    return filter;
  }
  void Close(Handle object) { EXPECT_EQ(host->Close(object, {}), STATUS_SUCCESS); }

  // A pin-set get with a reply of any size.
  NTSTATUS PinGet(Handle filter, ULONG pinId, ULONG id, std::vector<uint8_t>* reply) {
    KSP_PIN pin{};
    pin.Property.Set = KSPROPSETID_Pin;
    pin.Property.Id = id;
    pin.Property.Flags = KSPROPERTY_TYPE_GET;
    pin.PinId = pinId;
    uint32_t needed = 0;
    NTSTATUS status = host->Property(filter, &pin, sizeof(pin), nullptr, 0, &needed, requester);
    if (status != STATUS_BUFFER_OVERFLOW) needed = 64;
    reply->assign(needed, 0);
    uint32_t returned = 0;
    status = host->Property(filter, &pin, sizeof(pin), reply->data(), needed, &returned, requester);
    reply->resize(returned);
    return status;
  }

  // The pin's data ranges, each as its FormatSize bytes.
  std::vector<std::vector<uint8_t>> Ranges(Handle filter, ULONG pinId) {
    std::vector<uint8_t> list;
    EXPECT_EQ(PinGet(filter, pinId, KSPROPERTY_PIN_DATARANGES, &list), STATUS_SUCCESS);
    std::vector<std::vector<uint8_t>> ranges;
    if (list.size() < sizeof(KSMULTIPLE_ITEM)) return ranges;
    KSMULTIPLE_ITEM header;
    memcpy(&header, list.data(), sizeof(header));
    size_t at = sizeof(KSMULTIPLE_ITEM);
    for (ULONG i = 0; i < header.Count && at + sizeof(KSDATARANGE) <= list.size(); ++i) {
      KSDATARANGE range;
      memcpy(&range, list.data() + at, sizeof(range));
      if (at + range.FormatSize > list.size()) break;
      ranges.emplace_back(list.begin() + at, list.begin() + at + range.FormatSize);
      at = (at + range.FormatSize + 7) & ~size_t(7);
    }
    return ranges;
  }

  ULONG NecessaryInstances(Handle filter, ULONG pinId) {
    std::vector<uint8_t> reply;
    EXPECT_EQ(PinGet(filter, pinId, KSPROPERTY_PIN_NECESSARYINSTANCES, &reply), STATUS_SUCCESS);
    ULONG count = ~0u;
    if (reply.size() >= sizeof(count)) memcpy(&count, reply.data(), sizeof(count));
    return count;
  }

  std::vector<KSPIN_MEDIUM> Mediums(Handle filter, ULONG pinId) {
    std::vector<uint8_t> reply;
    EXPECT_EQ(PinGet(filter, pinId, KSPROPERTY_PIN_MEDIUMS, &reply), STATUS_SUCCESS);
    std::vector<KSPIN_MEDIUM> mediums;
    KSMULTIPLE_ITEM header{};
    if (reply.size() >= sizeof(header)) memcpy(&header, reply.data(), sizeof(header));
    for (ULONG i = 0; i < header.Count && sizeof(header) + (i + 1) * sizeof(KSPIN_MEDIUM) <= reply.size(); ++i) {
      KSPIN_MEDIUM medium;
      memcpy(&medium, reply.data() + sizeof(header) + i * sizeof(KSPIN_MEDIUM), sizeof(medium));
      mediums.push_back(medium);
    }
    return mediums;
  }

  // The intersection of one caller range with the pin's ranges; *format gets the result.
  NTSTATUS Intersect(Handle filter, ULONG pinId, const void* range, size_t bytes, std::vector<uint8_t>* format) {
    KSP_PIN pin{};
    pin.Property.Set = KSPROPSETID_Pin;
    pin.Property.Id = KSPROPERTY_PIN_DATAINTERSECTION;
    pin.Property.Flags = KSPROPERTY_TYPE_GET;
    pin.PinId = pinId;
    std::vector<uint8_t> request = BytesOf(pin);
    KSMULTIPLE_ITEM header = {static_cast<ULONG>(sizeof(KSMULTIPLE_ITEM) + ((bytes + 7) & ~size_t(7))), 1};
    const std::vector<uint8_t> headerBytes = BytesOf(header);
    request.insert(request.end(), headerBytes.begin(), headerBytes.end());
    const auto* p = static_cast<const uint8_t*>(range);
    request.insert(request.end(), p, p + bytes);
    request.resize((request.size() + 7) & ~size_t(7));
    format->assign(1024, 0);
    uint32_t returned = 0;
    NTSTATUS status = host->Property(filter, request.data(), static_cast<uint32_t>(request.size()), format->data(),
                                     static_cast<uint32_t>(format->size()), &returned, requester);
    format->resize(NT_SUCCESS(status) ? returned : 0);
    return status;
  }

  // The video format a client gets for a stored row (the row as its caller range).
  std::vector<uint8_t> RowFormat(Handle filter, const KS_DATARANGE_VIDEO& row, NTSTATUS* status) {
    std::vector<uint8_t> format;
    *status = Intersect(filter, 2, &row, sizeof(row), &format);
    return format;
  }

  // A pin created with `format` (a KSPIN_CONNECT for `pinId` in front of it).
  NTSTATUS CreatePin(Handle filter, ULONG pinId, const std::vector<uint8_t>& format, Handle* pin) {
    KSPIN_CONNECT connect{};
    connect.PinId = pinId;
    connect.Priority = {KSPRIORITY_NORMAL, 1};
    std::vector<uint8_t> request = BytesOf(connect);
    request.insert(request.end(), format.begin(), format.end());
    return host->CreatePin(filter, request.data(), static_cast<uint32_t>(request.size()), requester, pin);
  }

  Rig rig;
  CCaptureDevice* device = nullptr;
  kshost::Requester requester{"capture.exe", true};
};

// Whether a range the layer listed is the stored range, byte for byte.
template <class Range>
bool SameRange(const std::vector<uint8_t>& listed, const Range& stored) {
  return listed.size() == sizeof(Range) && memcmp(listed.data(), &stored, sizeof(Range)) == 0;
}

}  // namespace drivertest
