// CVX8897: the frame-rate converter between the input receiver and the FPGA (I2C bus
// 0, address 0x30), fitted when the board descriptor says so. It either passes the
// video through or halves a progressive input's frame rate at the same size, by one
// of fourteen fixed register programs. The GPIO expander holds it in reset (P0.4,
// active low) and switches the video path past it or through it (P0.3); on the first
// board variant there is no expander, so it can be programmed but neither reset nor
// switched.
//
// No thread, timer or lock of its own: the device's scaler-mode mutex and the power
// paths serialise the callers; each register access is one bus transaction under the
// I2C access mutex. Every method runs at PASSIVE_LEVEL and blocks on the bus.
#pragma once

#include "platform/kernel/kernel.h"

class COsServices;
class CBusAdapter;
class CCaptureDevice;
class CPCA9539A;

#define VX8897_I2C_ADDRESS 0x30
#define VX8897_REG_COMMIT 0x01       // 0x00 opens a program, 0xA5 commits it
#define VX8897_COMMIT_OPEN 0x00
#define VX8897_COMMIT_DONE 0xA5
#define VX8897_REG_OUTPUT_A 0x0D     // bit 7: all outputs driven
#define VX8897_REG_OUTPUT_B 0x8A     // bit 1: all outputs driven
#define VX8897_OUTPUT_A_BIT 0x80
#define VX8897_OUTPUT_B_BIT 0x02

// Expander pins (port 0) wired to the converter.
#define VX8897_PIN_PATH 3   // 0 past the converter, 1 through it
#define VX8897_PIN_RESET 4  // low holds the converter in reset

// Modes of SetMode.
enum : ULONG { kVx8897PowerDown = 0, kVx8897PassThrough = 1, kVx8897Convert = 2 };
// Register programs 1..14 (SetParam); 0 and anything above 14 are unknown.
#define VX8897_PROGRAMS 14
// Writes of one program: 0x01 := 0x00, 249 configuration registers, 0x01 := 0xA5.
#define VX8897_PROGRAM_CONFIG_WRITES 249
#define VX8897_PROGRAM_SETTLE_MS 50

class CVX8897 {
 public:
  // Allocate with `new (NonPagedPool, KREL_POOL_TAG)`; free with Destroy(1). No bus
  // access; mode and param start at 0. `expander` may be null (first board variant).
  CVX8897(COsServices* services, CBusAdapter* bus, CCaptureDevice* device, UCHAR address, CPCA9539A* expander);

  // Bit 0 of `flags` frees the object.
  virtual void Destroy(ULONG flags);
  // Does nothing; 0. Nothing calls it: the programs set the chip up.
  virtual NTSTATUS HardwareInit();
  // Read-modify-write of 0x8A bit 1, then of 0x0D bit 7: set when `flag` is nonzero,
  // cleared otherwise. The first failing access ends it with its status.
  virtual NTSTATUS SetAllOutputMode(ULONG flag);

  // Skip rule of both: with the device's ENABLE_SCALER at 0 nothing reaches the bus
  // and the access reports success (a read then gives 0). Otherwise one write of
  // {reg, value}, or {reg} followed by a one-byte read; `value` is written only on
  // success. 0 or the bus adapter's failure.
  NTSTATUS WriteRegister(UCHAR reg, UCHAR value);
  NTSTATUS ReadRegister(UCHAR reg, PUCHAR value);
  // TRUE when register accesses reach the chip (the skip rule does not hold), so a
  // program can take; the reset and path pins work either way.
  BOOLEAN Programmable() const;

  // With an expander, the reset pulse on P0.4 (high, low, high, 1 ms each); the pin
  // results are ignored. Always 0.
  NTSTATUS HWReset();
  // kVx8897PowerDown: P0.4 low (held in reset), then P0.3 high; both are tried and the
  // first failure is returned, mode becomes 0 only when both succeed.
  // kVx8897PassThrough / kVx8897Convert: reset, all-output mode on / off, P0.3 low /
  // high; the first failure ends it with that status and the mode kept.
  // Any other value is stored without access. Without an expander nothing is done
  // and nothing stored; 0.
  NTSTATUS SetMode(ULONG mode);
  // The video past a converter that will not be programmed: P0.3 low only, so the chip
  // is neither reset nor written and keeps what it holds. Mode becomes
  // kVx8897PassThrough when the pin write succeeds, else its failure is returned and
  // the mode kept. Without an expander nothing is done; 0.
  NTSTATUS PassBy();
  // 1..14 runs that register program; 1 when all of its writes succeeded, else 0. Any
  // other number writes nothing and gives 0. Param takes the number either way.
  UCHAR SetParam(LONG program);
  // Register program 1..14: 0x01 := 0x00, registers 0x02..0xFF (five left out) in
  // ascending order, 50 ms, 0x01 := 0xA5. Every write is tried; the first failure is
  // the result (0 when all succeeded). STATUS_INVALID_PARAMETER for another number.
  NTSTATUS RunProgram(LONG program);

  COsServices* Services;   // not owning; traces and delays
  CBusAdapter* Bus;        // not owning
  CCaptureDevice* Device;  // not owning; its ENABLE_SCALER gates every register access
  UCHAR Address;           // 0x30
  CPCA9539A* Expander;     // not owning; null on the first board variant
  ULONG Mode;              // last mode set: kVx8897*, or a value stored as given
  LONG Param;              // last number given to SetParam, also when unknown

 private:
  ~CVX8897() = default;
  BOOLEAN Skipped(const char* caller) const;
};

