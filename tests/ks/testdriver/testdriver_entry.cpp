// The test minidriver as a loadable binary: DriverEntry is its only export.

#include "tests/ks/testdriver/testdriver.h"

KX_API NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  return TestDriverEntry(driver, registryPath);
}
