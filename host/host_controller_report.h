// What the system's USB host-controller driver tells a capture device once it has
// started: the controller's vendor and product id, through the driver's own
// hardware-access property (the device sizes its stream transfers by them, and its
// first capture waits up to 3 s for this report).
#pragma once

#include <cstdint>

#include "host/kshost_core.h"

namespace kshost {

struct HostController {
  // A plain xHCI controller by default (Intel 7 Series); 0x1B21 and 0x1106 are the
  // vendors the driver gives short transfers.
  uint16_t vendorId = 0x8086;
  uint16_t productId = 0x1E31;
  // The system's own controller driver (not the vendor's) reports.
  bool systemDriver = true;
};

// Sends the report to the device's capture filter as a privileged requester: opens
// each of the device's capture interfaces until one takes it, and closes it again.
// STATUS_NOT_FOUND when no interface of the device takes the report.
NTSTATUS ReportHostController(Host& host, DeviceId device, const HostController& controller);

}  // namespace kshost
