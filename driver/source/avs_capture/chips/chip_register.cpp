// Single-register access of the chip drivers.

#include "driver/source/avs_capture/chips/chip_register.h"

#include "driver/source/avs_capture/bus_adapter.h"
#include "driver/source/avs_capture/os_services.h"

NTSTATUS ChipWriteRegister(CBusAdapter* bus, COsServices* services, UCHAR address, ULONG busNumber, UCHAR reg,
                           UCHAR value, const char* caller) {
  // The register number leads the payload, so the pair goes out as two data bytes with no separate
  // sub-address.
  const UCHAR data[2] = {reg, value};
  // Without a bus the call returns STATUS_UNSUCCESSFUL, and that failure is still traced when
  // services are given.
  const NTSTATUS status = bus ? bus->I2CSubSend(address, nullptr, 0, data, 2, busNumber) : STATUS_UNSUCCESSFUL;
  if (status != STATUS_SUCCESS && services) services->Trace("%s  I2CSubSend fail!", caller);
  return status;
}

NTSTATUS ChipReadRegister(CBusAdapter* bus, COsServices* services, UCHAR address, ULONG busNumber, UCHAR reg,
                          PUCHAR value, const char* caller) {
  // Zeroed, and copied out only on success: a failed read never hands back stale bytes.
  UCHAR byte = 0;
  // In one transaction the register number is written as the sub-address, then one byte is read
  // back.
  const NTSTATUS status = bus ? bus->I2CSubRecv(address, &reg, 1, &byte, 1, busNumber) : STATUS_UNSUCCESSFUL;
  if (status != STATUS_SUCCESS) {
    if (services) services->Trace("%s  I2CSubRecv fail!", caller);
    return status;
  }
  // A null `value` still performs the read; only its result is dropped.
  if (value) *value = byte;
  return status;
}
