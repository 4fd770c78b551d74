// The driver's hardware-access property set as the tool sends it: the set, the items
// the service pages use and their records. One buffer serves as instance and property
// data; the driver writes the answer into the property data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/user/dshow.h"

inline constexpr GUID PROPSETID_HwAccess = {0x0093B5C3, 0xA92B, 0x4DCE,
                                            {0xB4, 0x5A, 0x50, 0xA1, 0x60, 0x05, 0xA7, 0xF1}};
inline constexpr DWORD HWACCESS_I2C = 2;
inline constexpr DWORD HWACCESS_FX3_GPIO = 3;
inline constexpr DWORD HWACCESS_USB_XFER_TEST = 35;
inline constexpr DWORD HWACCESS_GPIF_RESET = 42;

// One I2C transfer: the write part first (register address first), then the read.
struct I2cRequest {
  uint8_t bus;  // 0 the main bus, 1 the audio codec's
  uint8_t address;  // 8-bit, write form
  uint8_t writeCount;  // at most 32
  uint8_t writeBytes[32];
  uint8_t readCount;  // at most 64 (get only)
  uint8_t readBytes[64];
};
static_assert(sizeof(I2cRequest) == 100);
static_assert(offsetof(I2cRequest, readCount) == 35 && offsetof(I2cRequest, readBytes) == 36);

// One GPIO line of the USB bridge.
struct Fx3GpioRequest {
  uint8_t gpio;
  uint8_t direction;  // 0 input, 1 output
  uint8_t value;
};
static_assert(sizeof(Fx3GpioRequest) == 3);

// The USB throughput test: set starts (run 1) or stops it, get reads the counts.
struct UsbXferTest {
  uint32_t good;
  uint32_t bad;
  uint32_t endpointSize;
  uint8_t run;  // set: 1 start, else stop; get: 1 while running
  uint8_t pad[3];
  uint32_t seconds;  // test time; 0 lets the driver run 60 s
};
static_assert(sizeof(UsbXferTest) == 20);
static_assert(offsetof(UsbXferTest, run) == 12 && offsetof(UsbXferTest, seconds) == 16);
