/*
 * Builds one-byte register writes and reads as I2C requests of the hardware-access set, and lets a
 * page refuse work when no capture filter is bound.
 */
#include "Tools/QM540_Tool/hw_access_records.h"

#include <cstring>

HRESULT WriteChipRegister(IKsPropertySet* set, uint8_t bus, uint8_t address, uint8_t reg, uint8_t value) {
  if (!set) return E_POINTER;
  ToolI2cRequest request;
  // Zeroing first means unused write and read bytes reach the driver as zero.
  std::memset(&request, 0, sizeof(request));
  request.bus = bus;
  request.address = address;
  // Register then value; readCount stays 0 from the memset, so nothing is read back.
  request.writeCount = 2;
  request.writeBytes[0] = reg;
  request.writeBytes[1] = value;
  return set->Set(PROPSETID_HwAccess, HWACCESS_I2C, &request, sizeof(request), &request, sizeof(request));
}

HRESULT ReadChipRegister(IKsPropertySet* set, uint8_t bus, uint8_t address, uint8_t reg, uint8_t* value) {
  if (!set || !value) return E_POINTER;
  ToolI2cRequest request;
  std::memset(&request, 0, sizeof(request));
  request.bus = bus;
  request.address = address;
  request.writeCount = 1;
  request.writeBytes[0] = reg;
  request.readCount = 1;
  HRESULT hr = set->Get(PROPSETID_HwAccess, HWACCESS_I2C, &request, sizeof(request), &request, sizeof(request),
                        nullptr);
  // Only S_OK counts: any other success code leaves *value untouched.
  if (hr == S_OK) *value = request.readBytes[0];
  return hr;
}

bool ServiceInterfaceBound(CWnd* page, IKsPropertySet* set) {
  if (set) return true;
  if (page) page->MessageBox(kNoDeviceBound, nullptr, MB_OK | MB_ICONERROR);
  return false;
}
