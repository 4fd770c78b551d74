#include "host/host_controller_report.h"

#include <cstring>

namespace kshost {
namespace {

// The capture filter's hardware-access set and its host-controller item.
KX_GUID(kHwAccessSet, 0x0093B5C3, 0xA92B, 0x4DCE, 0xB4, 0x5A, 0x50, 0xA1, 0x60, 0x05, 0xA7, 0xF1);
constexpr uint32_t kHostInfoItem = 43;

// The item's record: vendor id, product id, system-driver flag, pad.
#pragma pack(push, 1)
struct HostInfoRecord {
  uint16_t vendorId;
  uint16_t productId;
  uint8_t systemDriver;
  uint8_t pad;
};
#pragma pack(pop)
static_assert(sizeof(HostInfoRecord) == 6, "the host-controller record is 6 bytes");

}  // namespace

NTSTATUS ReportHostController(Host& host, DeviceId device, const HostController& controller) {
  const Requester system{"System", true};
  NTSTATUS result = STATUS_NOT_FOUND;
  for (const InterfaceEntry& entry : host.EnumerateInterfaces(KSCATEGORY_CAPTURE)) {
    if (entry.device != device) continue;
    Handle filter = 0;
    if (!NT_SUCCESS(host.OpenFilter(entry.devicePath, system, &filter))) continue;
    // One record, passed as the instance and as the data, as every client of the set does.
    HostInfoRecord record{controller.vendorId, controller.productId,
                          static_cast<uint8_t>(controller.systemDriver ? 1 : 0), 0};
    HostInfoRecord data = record;
    uint32_t returned = 0;
    const NTSTATUS status = host.Property(filter, kHwAccessSet, kHostInfoItem, KSPROPERTY_TYPE_SET, &record,
                                          sizeof(record), &data, sizeof(data), &returned, system);
    host.Close(filter, system);
    if (NT_SUCCESS(status)) return status;
    result = status;
  }
  return result;
}

}  // namespace kshost
