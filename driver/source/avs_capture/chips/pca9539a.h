// CPCA9539A: the second board's 16-bit GPIO expander (I2C bus 0, address 0xE8). Its
// pins hold that board's chips in reset, route the input, switch the frame-rate
// converter's path, pulse the HDMI hot-plug line, power the receivers down and route
// the SPI flash bus; every chip driver changes a pin through SetGPIO.
//
// Pins of one port are changed from several threads (power paths, the receiver, the
// crossbar): every read-modify-write holds the device's I2C access mutex from the
// read to the write, so a concurrent change of another pin is never written back
// stale. All methods run at PASSIVE_LEVEL and block on the bus.
#pragma once

#include "platform/kernel/kernel.h"

class COsServices;
class CBusAdapter;

#define PCA9539A_I2C_ADDRESS 0xE8
// Register numbers (bit n = pin n of the port).
#define PCA9539A_OUTPUT_P0 2  // output levels
#define PCA9539A_OUTPUT_P1 3
#define PCA9539A_CFG_P0 6     // directions: 1 input, 0 output
#define PCA9539A_CFG_P1 7

// SetGPIO arguments.
enum : ULONG { kPca9539aOutput = 0, kPca9539aInput = 1 };
enum : ULONG { kPca9539aLow = 0, kPca9539aHigh = 1 };
#define PCA9539A_PINS_PER_PORT 8

class CPCA9539A {
 public:
  // Allocate with `new (NonPagedPool, KREL_POOL_TAG)`; free with Destroy(1). No bus
  // access: the shadows start as given (0xFF at device start).
  CPCA9539A(COsServices* services, CBusAdapter* bus, UCHAR address, UCHAR cfg0, UCHAR cfg1, UCHAR out0,
            UCHAR out1);

  // Bit 0 of `flags` frees the object.
  virtual void Destroy(ULONG flags);
  // Writes the output levels of both ports, then their directions (levels first, so
  // a pin turning into an output drives the wanted level at once). A shadow takes
  // its value when its register was written; the first failure ends it.
  virtual NTSTATUS HardwareInit(UCHAR cfg0, UCHAR cfg1, UCHAR out0, UCHAR out1);
  // Reads OUTPUT_P0, OUTPUT_P1, CFG_P0, CFG_P1 back into the shadows; the first
  // failing read ends it and leaves the remaining shadows as they were.
  virtual NTSTATUS HardwareInit();
  // One pin: port 0 or any other port (port 1); pin 0..7; direction kPca9539aInput or
  // any other value (output); value kPca9539aHigh or any other value (low). The
  // direction is written before the level. A pin of 8 or more: STATUS_INVALID_PARAMETER
  // without bus access. A bus failure ends it at that step (the pin may then have
  // its new direction with its old level).
  virtual NTSTATUS SetGPIO(ULONG port, ULONG number, ULONG direction, ULONG value);
  // Reads nothing; 0.
  virtual ULONG GetGPIOInputValue();

  // One write of {reg, value}; 0 or the bus adapter's failure.
  NTSTATUS WriteRegister(UCHAR reg, UCHAR value);
  // Writes {reg}, reads one byte; `value` is written only on success.
  NTSTATUS ReadRegister(UCHAR reg, PUCHAR value);
  // Read-modify-write of one register under the I2C access mutex: clears `clearBits`,
  // then sets `setBits`. A failed read writes nothing. The shadows are not touched.
  // `caller` names the operation in the failure traces.
  NTSTATUS UpdateRegister(UCHAR reg, UCHAR clearBits, UCHAR setBits,
                          const char* caller = "CPCA9539A::UpdateRegister");

  COsServices* Services;  // not owning; trace sink
  CBusAdapter* Bus;       // not owning
  UCHAR Address;          // 8-bit I2C address
  // Shadows of the last value read or written by an initialisation operation.
  UCHAR CfgP0;
  UCHAR CfgP1;
  UCHAR OutputP0;
  UCHAR OutputP1;

 private:
  ~CPCA9539A() = default;
};
