// CFx3Bridge: the command channel to the USB bridge's firmware. Each operation is one
// command packet on the command pipe and at most one reply on the response pipe,
// under the bridge mutex (inside every driver lock but the USB request mutex).
#pragma once

#include "platform/kernel/kernel.h"
#include "usb_device.h"

// Every operation of the bridge with a do-nothing default; only CFx3Bridge is created.
class CFx3BridgeBase {
 public:
  // Bit 0 of `flags` frees the object.
  virtual void Destroy(ULONG flags);
  virtual NTSTATUS SelectPipes() { return 0; }
  virtual NTSTATUS Close() { return 0; }
  virtual NTSTATUS Reserved3() { return 0; }
  virtual NTSTATUS Reserved4() { return 0; }
  virtual NTSTATUS Reserved5() { return 0; }
  virtual NTSTATUS SetGpio(UCHAR gpio, UCHAR direction, UCHAR value) { return 0; }
  // Always 0 and writes nothing: the firmware has no GPIO read.
  virtual NTSTATUS GetGpio(UCHAR gpio, PUCHAR value) { return 0; }
  virtual NTSTATUS WriteRegisterTable(ULONG count, const UCHAR* entries) { return 0; }
  virtual NTSTATUS GetStreamCaps(PUCHAR caps) { return 0; }
  virtual NTSTATUS GetStreamPipe(PUCHAR interfaceIndex, PULONG pipeIndex) { return 0; }
  virtual NTSTATUS SelectAltSetting(ULONG interfaceIndex, ULONG setting) { return 0; }
  virtual NTSTATUS Command52(UCHAR value) { return 0; }
  virtual NTSTATUS Command53(PUCHAR value) { return 0; }
  virtual NTSTATUS I2CRead(UCHAR address, UCHAR writeLength, const UCHAR* writeData, UCHAR readLength,
                           PUCHAR readBuffer, ULONG bus) { return 0; }
  virtual NTSTATUS I2CWrite(UCHAR address, UCHAR length, const UCHAR* data, ULONG bus) { return 0; }
  virtual NTSTATUS WriteFlash(UCHAR selector, UCHAR pageHigh, UCHAR pageLow, UCHAR countHigh, UCHAR countLow,
                              const UCHAR* data, ULONG mode) { return 0; }
  virtual NTSTATUS ReadFlash(UCHAR selector, UCHAR pageHigh, UCHAR pageLow, UCHAR countHigh, UCHAR countLow,
                             PUCHAR output, ULONG mode) { return 0; }
  virtual NTSTATUS EraseFlash(UCHAR selector, UCHAR sector, ULONG mode) { return 0; }
  virtual NTSTATUS ResetGpif() { return 0; }
  virtual NTSTATUS RunSpeedTest(ULONG run) { return 0; }
  virtual NTSTATUS GetSpeedTestResult(PULONG packetSize, PULONG good, PULONG bad, PUCHAR running) { return 0; }
  virtual BOOLEAN IsSpeedTestRunning() { return FALSE; }

 protected:
  ~CFx3BridgeBase() = default;
};

// Flash modes of WriteFlash / ReadFlash / EraseFlash.
#define FX3_FLASH_MODE_ARRAY 0     // array (erase: sector)
#define FX3_FLASH_MODE_STATUS 1    // status register (erase: chip)
#define FX3_FLASH_MAX_COUNT 512    // bytes of one flash read or write
#define FX3_I2C_MODE_EEPROM 2      // I2C write mode byte for 0xA0 on bus 0
#define FX3_REGISTER_TABLE_MAX 12
#define FX3_REGISTER_TABLE_REVISION 0x0102

// Where the driver's board data sits in the bridge flash (selector 2, array mode).
#define FX3_BOARD_FLASH_SELECTOR 2
#define FX3_BOARD_DESCRIPTOR_PAGE_HIGH 0x07
#define FX3_BOARD_DESCRIPTOR_PAGE_LOW 0xFE
#define FX3_BOARD_DESCRIPTOR_OFFSET 480   // of the 512-byte read
#define FX3_BOARD_DESCRIPTOR_BYTES 32
#define FX3_BOARD_SERIAL_PAGE_HIGH 0x07
#define FX3_BOARD_SERIAL_PAGE_LOW 0xFF
#define FX3_BOARD_SERIAL_OFFSET 224       // of the 512-byte read
#define FX3_BOARD_SERIAL_DIGITS 12

class CFx3Bridge : public CFx3BridgeBase {
 public:
  explicit CFx3Bridge(CUsbDevice* usbDevice);

  void Destroy(ULONG flags) override;
  NTSTATUS SelectPipes() override;
  NTSTATUS Close() override;
  NTSTATUS SetGpio(UCHAR gpio, UCHAR direction, UCHAR value) override;
  NTSTATUS WriteRegisterTable(ULONG count, const UCHAR* entries) override;
  NTSTATUS GetStreamCaps(PUCHAR caps) override;
  NTSTATUS GetStreamPipe(PUCHAR interfaceIndex, PULONG pipeIndex) override;
  NTSTATUS SelectAltSetting(ULONG interfaceIndex, ULONG setting) override;
  NTSTATUS Command52(UCHAR value) override;
  NTSTATUS Command53(PUCHAR value) override;
  // On any failure the read buffer (readLength bytes) is zero-filled.
  NTSTATUS I2CRead(UCHAR address, UCHAR writeLength, const UCHAR* writeData, UCHAR readLength,
                   PUCHAR readBuffer, ULONG bus) override;
  NTSTATUS I2CWrite(UCHAR address, UCHAR length, const UCHAR* data, ULONG bus) override;
  // Counts outside 1..512 and modes other than 0 and 1: STATUS_INVALID_PARAMETER,
  // nothing sent.
  NTSTATUS WriteFlash(UCHAR selector, UCHAR pageHigh, UCHAR pageLow, UCHAR countHigh, UCHAR countLow,
                      const UCHAR* data, ULONG mode) override;
  // As WriteFlash; on failure the output (count bytes, 1 in mode 1) is zero-filled.
  NTSTATUS ReadFlash(UCHAR selector, UCHAR pageHigh, UCHAR pageLow, UCHAR countHigh, UCHAR countLow,
                     PUCHAR output, ULONG mode) override;
  NTSTATUS EraseFlash(UCHAR selector, UCHAR sector, ULONG mode) override;
  NTSTATUS ResetGpif() override;
  NTSTATUS RunSpeedTest(ULONG run) override;
  // The stream pipe's maximum packet size (512 without the pipe), the counts, and 1 in
  // `running` while the test runs.
  NTSTATUS GetSpeedTestResult(PULONG packetSize, PULONG good, PULONG bad, PUCHAR running) override;
  BOOLEAN IsSpeedTestRunning() override;

  // PASSIVE_LEVEL. The transport of every command: an unknown code returns 0
  // untouched; a reply shorter than replyLength is zero-filled and fails; above
  // PASSIVE_LEVEL nothing is sent, the reply is zero-filled, STATUS_UNSUCCESSFUL.
  NTSTATUS SendCommand(const UCHAR* packet, ULONG packetLength, PUCHAR reply, ULONG replyLength);

  CUsbDevice* UsbDevice;
  UCHAR Opened;
  KMUTEX BridgeMutex;
  UCHAR CommandInterface;
  ULONG ResponsePipe;
  ULONG CommandPipe;
  UCHAR StreamInterface;
  ULONG StreamPipe;
  UCHAR TestState;  // 1 idle or stopping, 0 running
  ULONG TestGoodCount;
  ULONG TestBadCount;
  KEVENT TestIdleEvent;
  ULONG SavedPowerLevel;

 private:
  ~CFx3Bridge();
  // Builds the packet in pool and sends it.
  NTSTATUS Send(const UCHAR* head, ULONG headLength, const UCHAR* tail, ULONG tailLength, PUCHAR reply,
                ULONG replyLength);
};
