// CLFE3: the board FPGA's control registers (I2C bus 0, address 0x20): version,
// video input format, audio byte order, work/idle mode, test pattern, frame-rate
// halving and the LED programs. No lock of its own: each register access is one
// bus transaction, serialised by the device's I2C access mutex; callers must not
// run two read-modify-writes of one register at once. Every method runs at
// PASSIVE_LEVEL and blocks on the bus.
#pragma once

#include "platform/kernel/kernel.h"

class COsServices;
class CBusAdapter;
class CCaptureDevice;

// Register numbers.
#define LFE3_I2C_ADDRESS 0x20
#define REG_LFE_VERSION 0x00
#define LFE_VI_RES 0x01
#define LFE_VI_FR 0x02
#define REG_LFE_SYS_CTL 0x05
#define REG_LFE_VI_CLR_FMT 0x06
#define REG_LFE_AI_FMT2 0x07
#define REG_LFE_INTER_PATTERN 0x08
#define REG_LFE_FPGA_SCALER 0x22
#define REG_LFE_LED_SELECT 0x80  // 0x80..0x85: one LED slot
#define REG_LFE_LED_COMMIT 0x86
#define REG_LFE_PWM_MODE_1 0x87
#define REG_LFE_PWM_MODE_2 0x89

#define LFE_SYS_CTL_WORK 0x02       // REG_LFE_SYS_CTL bit 1: the FPGA streams
#define LFE_VI_CLR_FMT_RGB_FLAG 0x04  // REG_LFE_VI_CLR_FMT bit 2

// Colour-format argument of SetVideoInputFormat.
enum : ULONG { kLfeColorRgb24 = 0, kLfeColorYuv444 = 1, kLfeColorYuy2 = 2, kLfeColorUyvy = 3 };
// GetMode results.
enum : ULONG { kLfeModeIdle = 0, kLfeModeWork = 1, kLfeModeUnknown = 2 };

class CLFE3 {
 public:
  // Allocate with `new (NonPagedPool, KREL_POOL_TAG)`; free with Destroy(1).
  CLFE3(COsServices* services, CBusAdapter* bus, CCaptureDevice* device);

  // Bit 0 of `flags` frees the object.
  virtual void Destroy(ULONG flags);
  // Reads the version, then 1920x1080 60p UYVY, PWM mode 3 and the default LED
  // (steady on SuperSpeed, blinking otherwise). A failed version read stops at once.
  virtual NTSTATUS HardwareInit();
  // resolution: LFE_VI_RES index; rate: LFE_VI_FR code; colour: kLfeColor*; a nonzero
  // flag sets bit 2 of the colour register (RGB capture). Out-of-range indexes and
  // codes are written as given.
  virtual NTSTATUS SetVideoInputFormat(ULONG resolution, ULONG rate, ULONG colour, LONG flag);
  // Only `endianness` reaches the FPGA (1: little-endian); the rest is traced.
  virtual NTSTATUS SetAudioInputFormat(ULONG mode, ULONG sampleRate, ULONG sampleSize, ULONG channels,
                                       ULONG justification, ULONG endianness);

  NTSTATUS SetWorkMode();
  NTSTATUS SetIdleMode();
  // kLfeModeWork, kLfeModeIdle, or kLfeModeUnknown when the read fails.
  ULONG GetMode();
  NTSTATUS SetInterPattern(UCHAR on);
  // Bit 0 of the scaler register; 0 when the read fails.
  UCHAR getEnableFPGAScaler();
  // Writes the low byte as the whole register; a failure is only traced.
  void setEnableFPGAScaler(ULONG value);
  // The fixed LED programs; each returns the status of its last write.
  NTSTATUS SetLedPattern13();
  NTSTATUS SetLedPattern16();
  NTSTATUS SetLedPattern17();
  NTSTATUS SetLedPattern18();
  // PWM mode 3 on both PWM registers; the status of the second write.
  NTSTATUS SetPWMMode();

  // One write of {reg, value}; 0 or the bus adapter's failure.
  NTSTATUS WriteRegister(UCHAR reg, UCHAR value);
  // Writes {reg}, reads one byte; `value` is written only on success.
  NTSTATUS ReadRegister(UCHAR reg, PUCHAR value);

  COsServices* Services;    // not owning
  CBusAdapter* Bus;         // not owning
  CCaptureDevice* Device;   // not owning; read for its SuperSpeed flag only
  UCHAR Address;            // 0x20
  UCHAR Version;            // BCD; 0 until the FPGA answers, kept when a later read fails

 private:
  ~CLFE3() = default;
};
