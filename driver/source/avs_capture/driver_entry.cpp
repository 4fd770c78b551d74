// Driver entry: the driver is a kernel-streaming minidriver with no static filters;
// the filter factories come with each device's start.

#include "driver/source/avs_capture/capture_device.h"

#if KXCAP_BUILD_32BIT
const char g_DriverVersionText[] = "1.0.0.49";
#else
const char g_DriverVersionText[] = "1.0.64.49";
#endif

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject,
                                                                      PUNICODE_STRING registryPath) {
  return KsInitializeDriver(driverObject, registryPath, &KsDeviceDescriptor);
}
