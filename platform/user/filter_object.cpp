// The COM face of an open capture filter.
#include <cstring>

#include "platform/user/com_object.h"
#include "platform/user/internal.h"

namespace kx::user {
namespace {

// One object serves all three interfaces over the filter it owns. The two Set and two Get
// overloads are told apart only by their signatures, and every request reaches the driver through
// filter_.
class FilterObject final : public ComObject<IBaseFilter, IKsPropertySet, IAMVideoProcAmp> {
 public:
  explicit FilterObject(std::unique_ptr<Filter> filter) : filter_(std::move(filter)) {}

  // ---- IKsPropertySet ----
  HRESULT Set(REFGUID set, DWORD id, void* instance, DWORD instanceLength, void* data, DWORD dataLength) override {
    // Set and Get differ only in the request flag they pass to Request.
    return Request(KSPROPERTY_TYPE_SET, set, id, instance, instanceLength, data, dataLength, nullptr);
  }
  HRESULT Get(REFGUID set, DWORD id, void* instance, DWORD instanceLength, void* data, DWORD dataLength,
              DWORD* returned) override {
    return Request(KSPROPERTY_TYPE_GET, set, id, instance, instanceLength, data, dataLength, returned);
  }
  HRESULT QuerySupported(REFGUID set, DWORD id, DWORD* support) override {
    if (!support) return E_POINTER;
    *support = 0;
    // A 4-byte basic-support answer is the item's access flags.
    ULONG access = 0;
    // No instance; the answer goes into one ULONG.
    HRESULT hr = Request(KSPROPERTY_TYPE_BASICSUPPORT, set, id, nullptr, 0, &access, sizeof(access), nullptr);
    // Only the get and set bits are kept. For any result other than S_OK, *support stays 0 and the
    // result is still returned.
    if (hr == S_OK) *support = access & (KSPROPERTY_SUPPORT_GET | KSPROPERTY_SUPPORT_SET);
    return hr;
  }

  // ---- IAMVideoProcAmp ----
  HRESULT Set(LONG property, LONG value, LONG flags) override {
    // The value and flags to set travel inside the record itself; ProcAmp sends it as both
    // property and data.
    KSPROPERTY_VIDEOPROCAMP_S record = MakeRecord(property, KSPROPERTY_TYPE_SET);
    record.Value = value;
    record.Flags = static_cast<ULONG>(flags);
    return ProcAmp(&record);
  }
  HRESULT Get(LONG property, LONG* value, LONG* flags) override {
    if (!value || !flags) return E_POINTER;
    KSPROPERTY_VIDEOPROCAMP_S record = MakeRecord(property, KSPROPERTY_TYPE_GET);
    HRESULT hr = ProcAmp(&record);
    // The outputs are written only on S_OK; otherwise they keep what the caller had.
    if (hr == S_OK) {
      *value = record.Value;
      *flags = static_cast<LONG>(record.Flags);
    }
    return hr;
  }
  HRESULT GetRange(LONG property, LONG* minimum, LONG* maximum, LONG* step, LONG* defaultValue,
                   LONG* capsFlags) override {
    if (!minimum || !maximum || !step || !defaultValue || !capsFlags) return E_POINTER;
    // The instance is what follows the header in the picture-control record.
    KSPROPERTY_VIDEOPROCAMP_S record = MakeRecord(property, KSPROPERTY_TYPE_BASICSUPPORT);
    KsObject::Range range;
    // The instance starts at Value and runs to the record's end, which is the record minus its
    // KSPROPERTY header.
    NTSTATUS status = filter_->PropertyRange(PROPSETID_VIDCAP_VIDEOPROCAMP, static_cast<uint32_t>(property),
                                             &record.Value, sizeof(record) - sizeof(KSPROPERTY), &range);
    if (!NT_SUCCESS(status)) return HRESULT_FROM_NT(status);
    *minimum = range.minimum;
    *maximum = range.maximum;
    *step = range.step;
    *defaultValue = range.defaultValue;
    // The capabilities are what a get reports.
    KSPROPERTY_VIDEOPROCAMP_S current = MakeRecord(property, KSPROPERTY_TYPE_GET);
    // A second round trip. If it fails, the four range outputs are already written while capsFlags
    // is not.
    HRESULT hr = ProcAmp(&current);
    if (hr != S_OK) return hr;
    *capsFlags = static_cast<LONG>(current.Capabilities);
    return S_OK;
  }

 private:
  HRESULT Request(ULONG flags, REFGUID set, DWORD id, void* instance, DWORD instanceLength, void* data,
                  DWORD dataLength, DWORD* returned) {
    if (returned) *returned = 0;
    // A null pointer is accepted only together with a zero length.
    if ((!instance && instanceLength) || (!data && dataLength)) return E_POINTER;
    // The instance bound subtracts the header because the property buffer sent carries the
    // KSPROPERTY followed by the instance.
    if (instanceLength > wire::kMaxPropertyBytes - sizeof(KSPROPERTY) || dataLength > wire::kMaxDataBytes) {
      return E_INVALIDARG;
    }
    uint32_t got = 0;
    NTSTATUS status = filter_->Property(flags, set, id, instance, instanceLength, data, dataLength, &got);
    // The byte count is passed back even when the status is a failure.
    if (returned) *returned = got;
    return HResultFromStatus(status);
  }

  static KSPROPERTY_VIDEOPROCAMP_S MakeRecord(LONG property, ULONG flags) {
    // Zero-initialised, so Value, Flags and Capabilities start at 0 for a get or basic-support
    // request.
    KSPROPERTY_VIDEOPROCAMP_S record{};
    record.Property.Set = PROPSETID_VIDCAP_VIDEOPROCAMP;
    record.Property.Id = static_cast<ULONG>(property);
    record.Property.Flags = flags;
    return record;
  }

  // One record serves as property and data, as the picture-control handlers expect:
  // the request is read from the property, the answer lands in the data.
  HRESULT ProcAmp(KSPROPERTY_VIDEOPROCAMP_S* record) {
    // The property is a separate copy, so the answer written into `record` cannot change the
    // request the handler is still reading.
    KSPROPERTY_VIDEOPROCAMP_S property = *record;
    return HResultFromStatus(filter_->Property(&property, sizeof(property), record, sizeof(*record), nullptr));
  }

  // Owned alone by this object; it lives exactly as long as the object does.
  std::unique_ptr<Filter> filter_;
};

}  // namespace

HRESULT CreateFilterObject(std::unique_ptr<Filter> filter, REFIID riid, void** object) {
  return HandOut(new FilterObject(std::move(filter)), riid, object);
}

}  // namespace kx::user
