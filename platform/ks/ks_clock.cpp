// The reference clock a pin gets from the host: it follows the layer's clock, so in
// virtual time its readings are exact and the same every run.

#include <atomic>

#include "platform/ks/ks_private.h"

namespace {

class LayerClock final : public IKsReferenceClock {
 public:
  explicit LayerClock(kx::Ticks origin) : origin_(origin) {}

  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  LONGLONG GetTime() override { return (LONGLONG)KeQueryInterruptTime() - origin_; }
  LONGLONG GetPhysicalTime() override { return GetTime(); }
  LONGLONG GetCorrelatedTime(PLONGLONG systemTime) override {
    auto now = (LONGLONG)KeQueryInterruptTime();
    if (systemTime) *systemTime = now;
    return now - origin_;
  }
  LONGLONG GetCorrelatedPhysicalTime(PLONGLONG systemTime) override { return GetCorrelatedTime(systemTime); }
  NTSTATUS GetResolution(PKSRESOLUTION resolution) override {
    if (!resolution) return STATUS_INVALID_PARAMETER;
    resolution->Granularity = 1;
    resolution->Error = 0;
    return STATUS_SUCCESS;
  }
  NTSTATUS GetState(PKSSTATE state) override {
    if (!state) return STATUS_INVALID_PARAMETER;
    *state = KSSTATE_RUN;
    return STATUS_SUCCESS;
  }

 private:
  ~LayerClock() = default;
  std::atomic<ULONG> refs_{1};
  kx::Ticks origin_;
};

}  // namespace

namespace kx::ks {

PIKSREFERENCECLOCK CreateLayerClock(kx::Ticks origin) { return new LayerClock(origin); }

}  // namespace kx::ks
