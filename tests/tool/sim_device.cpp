/*
 * Runs a simulated board behind the real capture driver, in process, and exposes its capture
 * filter as a COM object with the property-set and picture-control interfaces. SimDevice owns a
 * Rig, a driver-test board rig whose SetUp and TearDown are called by hand through Up and Down.
 * Start boots the board, opens the capture filter and hands out a SimFilter over it. Each call on
 * that object goes to the host core as a property request on the rig's filter handle, then passes
 * through SimDevice::after before it is appended to the rig's request list, which TakeRequests
 * drains. The destructor releases the handed-out reference, closes the filter handle and only then
 * tears the rig down.
 */
#include "tests/tool/sim_device.h"

#include <cstring>

#include "driver/source/avs_capture/chips/rx_adv7604.h"
#include "platform/user/com.h"
#include "platform/user/com_object.h"
#include "tests/driver/filter_rig.h"

namespace kx::test {

// The driver tests' board rig, driven by hand from inside the page test.
struct SimDevice::Rig : drivertest::FilterRig {
  // Empty, so the rig can be constructed; it never runs as a test of its own.
  void TestBody() override {}
  // Up and Down expose the rig's protected SetUp and TearDown, so SimDevice can call them from its
  // constructor-to-destructor lifetime.
  void Up() { SetUp(); }
  void Down() { TearDown(); }
  using FilterRig::device;
  using FilterRig::host;
  using FilterRig::OpenCapture;
  using FilterRig::requester;
  using FilterRig::Run;
  using FilterRig::StartBoard;
  // Zero until Start opens the capture filter; the destructor closes it only when it is non-zero.
  drivertest::Handle filter = 0;
  // Appended to by SimFilter::Finish in call order and emptied by TakeRequests.
  std::vector<SimRequest> requests;
};

namespace {

using user::ComObject;
using user::HandOut;

// Holds plain pointers to the rig and its SimDevice, with no reference counting of either.
class SimFilter final : public ComObject<IKsPropertySet, IAMVideoProcAmp> {
 public:
  SimFilter(SimDevice::Rig* rig, SimDevice* owner) : rig_(rig), owner_(owner) {}

  // ---- IKsPropertySet ----
  HRESULT Set(REFGUID set, DWORD id, void* instance, DWORD instanceLength, void* data, DWORD dataLength) override {
    return Property(SimRequest::Kind::Set, set, id, instance, instanceLength, data, dataLength, nullptr);
  }
  HRESULT Get(REFGUID set, DWORD id, void* instance, DWORD instanceLength, void* data, DWORD dataLength,
              DWORD* returned) override {
    return Property(SimRequest::Kind::Get, set, id, instance, instanceLength, data, dataLength, returned);
  }
  HRESULT QuerySupported(REFGUID, DWORD, DWORD*) override { return E_NOTIMPL; }

  // ---- IAMVideoProcAmp ----
  HRESULT Set(LONG property, LONG value, LONG flags) override {
    // The record carries the header, the value and the flags; the driver gets it as both input and
    // output, and no data buffer is kept, so answer stays empty.
    KSPROPERTY_VIDEOPROCAMP_S record = Record(property, KSPROPERTY_TYPE_SET);
    record.Value = value;
    record.Flags = static_cast<ULONG>(flags);
    SimRequest request{SimRequest::Kind::ProcAmpSet};
    request.id = static_cast<DWORD>(property);
    request.value = value;
    request.flags = flags;
    // The result is stored before Finish, so an after hook can replace it.
    request.result = ProcAmpCall(&record);
    return Finish(request, nullptr, 0);
  }
  HRESULT Get(LONG property, LONG* value, LONG* flags) override {
    // Null outputs are refused before any request reaches the driver, and nothing is recorded for
    // them.
    if (!value || !flags) return E_POINTER;
    KSPROPERTY_VIDEOPROCAMP_S record = Record(property, KSPROPERTY_TYPE_GET);
    SimRequest request{SimRequest::Kind::ProcAmpGet};
    request.id = static_cast<DWORD>(property);
    request.result = ProcAmpCall(&record);
    // Value and flags come from the record as the driver rewrote it; a hook in Finish may still
    // change them, and they reach the caller only when the final result is S_OK.
    request.value = static_cast<LONG>(record.Value);
    request.flags = static_cast<LONG>(record.Flags);
    HRESULT hr = Finish(request, nullptr, 0);
    if (hr == S_OK) {
      *value = request.value;
      *flags = request.flags;
    }
    return hr;
  }
  HRESULT GetRange(LONG, LONG*, LONG*, LONG*, LONG*, LONG*) override { return E_NOTIMPL; }

 private:
  // Zero-initialised, so value and flags stay 0 unless the caller sets them; flags is
  // KSPROPERTY_TYPE_SET or KSPROPERTY_TYPE_GET.
  static KSPROPERTY_VIDEOPROCAMP_S Record(LONG property, ULONG flags) {
    KSPROPERTY_VIDEOPROCAMP_S record{};
    record.Property.Set = PROPSETID_VIDCAP_VIDEOPROCAMP;
    record.Property.Id = static_cast<ULONG>(property);
    record.Property.Flags = flags;
    return record;
  }
  // A copy of the record is the request and the record itself is the output buffer, so the
  // driver's answer cannot change the request it is reading; the returned byte count is dropped.
  HRESULT ProcAmpCall(KSPROPERTY_VIDEOPROCAMP_S* record) {
    KSPROPERTY_VIDEOPROCAMP_S property = *record;
    uint32_t returned = 0;
    return HResultFromStatus(rig_->host->Property(rig_->filter, &property, sizeof(property), record,
                                                        sizeof(*record), &returned, rig_->requester));
  }

  // As the user library sends it: the instance copied behind the header first, so one
  // buffer may serve as both.
  HRESULT Property(SimRequest::Kind kind, REFGUID set, DWORD id, void* instance, DWORD instanceLength, void* data,
                   DWORD dataLength, DWORD* returned) {
    // Zeroed first, so an early E_POINTER return leaves it at 0.
    if (returned) *returned = 0;
    // A null pointer is allowed only with length 0; null and 0 for both buffers also count as
    // shared below.
    if ((!instance && instanceLength) || (!data && dataLength)) return E_POINTER;
    SimRequest request{kind};
    request.set = set;
    request.id = id;
    request.shared = instance == data && instanceLength == dataLength;
    const auto* in = static_cast<const uint8_t*>(instance);
    // The instance is copied before the call, so sent keeps the bytes as they went even when a
    // shared buffer is overwritten by the answer.
    request.sent.assign(in, in + instanceLength);
    // The request is a KSPROPERTY header followed by the instance: an 8-byte instance gives
    // sizeof(KSPROPERTY) + 8 bytes. Because it is a separate copy, the caller's instance buffer
    // may also be the data buffer.
    std::vector<uint8_t> property(sizeof(KSPROPERTY) + instanceLength);
    KSPROPERTY header{};
    header.Set = set;
    header.Id = id;
    header.Flags = kind == SimRequest::Kind::Set ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET;
    std::memcpy(property.data(), &header, sizeof(header));
    if (instanceLength) std::memcpy(property.data() + sizeof(header), instance, instanceLength);
    uint32_t got = 0;
    NTSTATUS status = rig_->host->Property(rig_->filter, property.data(), static_cast<uint32_t>(property.size()),
                                           data, dataLength, &got, rig_->requester);
    // The driver's byte count is passed on even when the status is a failure.
    if (returned) *returned = got;
    request.result = HResultFromStatus(status);
    return Finish(request, data, dataLength);
  }

  // The hook runs first and may change the result, the value and the caller's data; answer is
  // copied afterwards, so it shows what the caller finally sees. A copy of the request goes into
  // the list, and the possibly replaced result is returned.
  HRESULT Finish(SimRequest& request, void* data, DWORD length) {
    if (owner_->after) owner_->after(request, data, length);
    const auto* out = static_cast<const uint8_t*>(data);
    if (out) request.answer.assign(out, out + length);
    rig_->requests.push_back(request);
    return request.result;
  }

  SimDevice::Rig* rig_;
  SimDevice* owner_;
};

}  // namespace

SimDevice::SimDevice() : rig_(std::make_unique<Rig>()) {}

SimDevice::~SimDevice() {
  filter_.Release();
  if (rig_->filter) rig_->host->Close(rig_->filter, {});
  rig_->Down();
}

// An ASSERT here returns only from Start, so a caller should check HasFatalFailure afterwards;
// PropertySet and ProcAmp give null if binding never happened.
void SimDevice::Start(bool powerSaving) {
  rig_->Up();
  // Colour adjustment on, so that hue and saturation reach the receiver too.
  std::vector<kshost::RegistryPreset> extra = {drivertest::ServiceParameter(u"COLOR_ADJ_EN", 1)};
  // Power saving is added only when asked for; colour adjustment is always on.
  if (powerSaving) extra.push_back(drivertest::ServiceParameter(u"ENABLE_PS", 1));
  rig_->StartBoard({}, extra);
  // A failed board start leaves the filter handle at 0 and filter_ null.
  if (::testing::Test::HasFatalFailure()) return;
  rig_->filter = rig_->OpenCapture();
  ASSERT_NE(rig_->filter, 0u);
  // Only when the second receiver exists; the stop runs through Rig::Run.
  if (CRXADV7604* rx = rig_->device->m_pHdmiReceiver2) Rig::Run([rx] { rx->StopTimer(); });
  // filter_ keeps this reference until the destructor releases it.
  ASSERT_EQ(HandOut(new SimFilter(rig_.get(), this), IID_IKsPropertySet, reinterpret_cast<void**>(&filter_)), S_OK);
}

// Copying a CComPtr adds a reference, so the caller holds its own.
CComPtr<IKsPropertySet> SimDevice::PropertySet() { return filter_; }

// Same object queried for its second interface; null when Start did not bind it.
CComPtr<IAMVideoProcAmp> SimDevice::ProcAmp() {
  CComPtr<IAMVideoProcAmp> procAmp;
  if (filter_) filter_.QueryInterface(IID_IAMVideoProcAmp, &procAmp);
  return procAmp;
}

// Arguments are captured by value, since the work runs inside Rig::Run; the operating mode is set
// to HDMI after the resolution update.
void SimDevice::Detect(uint32_t width, uint32_t height, bool interlaced, uint32_t refresh) {
  CCaptureDevice* device = rig_->device;
  Rig::Run([=] {
    device->UpdateInputResolution(width, height, interlaced ? 1 : 0, refresh);
    device->m_pHdmiReceiver2->m_OperatingMode = kRxOpModeHdmi;
  });
}

// Swapping leaves the rig's list empty, so the next call returns only later requests.
std::vector<SimRequest> SimDevice::TakeRequests() {
  std::vector<SimRequest> taken;
  taken.swap(rig_->requests);
  return taken;
}

}  // namespace kx::test
