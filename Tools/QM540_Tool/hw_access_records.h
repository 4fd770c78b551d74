// The driver's hardware-access property set as the service pages send it: the set,
// the items they use and their records, and the one-byte register requests built on
// the I2C record. One buffer serves as instance and property data; the driver writes
// the answer into the property data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/user/dshow.h"
#include "platform/user/mfc/afxwin.h"

inline constexpr GUID PROPSETID_HwAccess = {0x0093B5C3, 0xA92B, 0x4DCE,
                                            {0xB4, 0x5A, 0x50, 0xA1, 0x60, 0x05, 0xA7, 0xF1}};
inline constexpr DWORD HWACCESS_I2C = 2;
inline constexpr DWORD HWACCESS_FX3_GPIO = 3;
inline constexpr DWORD HWACCESS_LED_MODE = 31;
inline constexpr DWORD HWACCESS_SPI_FLASH = 32;
inline constexpr DWORD HWACCESS_SPI_ERASE = 33;
inline constexpr DWORD HWACCESS_USB_XFER_TEST = 35;
inline constexpr DWORD HWACCESS_USB3_STATUS = 40;
inline constexpr DWORD HWACCESS_HW_INFO = 41;
inline constexpr DWORD HWACCESS_GPIF_RESET = 42;
inline constexpr DWORD HWACCESS_U3_HOST_INFO = 43;

// One I2C transfer: the write part (register address first), then for a get the
// read part, which the driver returns in ReadBytes.
struct ToolI2cRequest {
  uint8_t bus;
  uint8_t address;  // 8-bit, write form
  uint8_t writeCount;
  uint8_t writeBytes[32];
  uint8_t readCount;
  uint8_t readBytes[64];
};
static_assert(sizeof(ToolI2cRequest) == 100);
static_assert(offsetof(ToolI2cRequest, readCount) == 35 && offsetof(ToolI2cRequest, readBytes) == 36);

// One GPIO line of the USB bridge.
struct Fx3GpioRequest {
  uint8_t gpio;
  uint8_t direction;  // 0 input, 1 output
  uint8_t value;
};
static_assert(sizeof(Fx3GpioRequest) == 3);

// One SPI flash request: program (set) or read (get) up to 512 bytes from a 256-byte
// page, a status-register read or write (register mode 1, the value in data[0]), or
// an erase. Page and count are big-endian.
struct ToolSpiFlashRequest {
  uint8_t selector;
  uint8_t pageHigh;
  uint8_t pageLow;
  uint8_t countHigh;
  uint8_t countLow;
  uint8_t data[512];
  uint8_t eraseMode;     // 0 one 64 KB sector, 1 whole chip
  uint8_t sector;        // 64 KB sector number
  uint8_t registerMode;  // 0 memory array, 1 status register
};
static_assert(sizeof(ToolSpiFlashRequest) == 520);
static_assert(offsetof(ToolSpiFlashRequest, data) == 5 && offsetof(ToolSpiFlashRequest, eraseMode) == 517 &&
              offsetof(ToolSpiFlashRequest, sector) == 518 && offsetof(ToolSpiFlashRequest, registerMode) == 519);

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

// Writes `value` to `reg` of the chip at `address` on `bus` (a two-byte set); the
// request's result.
HRESULT WriteChipRegister(IKsPropertySet* set, uint8_t bus, uint8_t address, uint8_t reg, uint8_t value);
// Reads `reg` (a one-byte get); *value is written only when the read succeeded.
HRESULT ReadChipRegister(IKsPropertySet* set, uint8_t bus, uint8_t address, uint8_t reg, uint8_t* value);

// The text every service page shows when no capture filter is bound.
inline constexpr wchar_t kNoDeviceBound[] = L"no device bound";
// True when `set` is bound; otherwise `page` says "no device bound" and it is false.
bool ServiceInterfaceBound(CWnd* page, IKsPropertySet* set);
