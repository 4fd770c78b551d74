// CFx3Bridge: the command channel to the USB bridge's firmware. Each operation is one
// command packet on the command pipe and at most one reply on the response pipe,
// under the bridge mutex (inside every driver lock but the USB request mutex).
#pragma once

#include "platform/kernel/kernel.h"
#include "usb_device.h"

class CCaptureDevice;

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

struct SpeedTestRead;

// Bytes of one throughput-test read and the reads kept in flight.
#define FX3_SPEED_TEST_READ_BYTES 65536
#define FX3_SPEED_TEST_READS 8
// Reported as the stream pipe's packet size when the pipe is not found.
#define FX3_SPEED_TEST_DEFAULT_PACKET 512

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
  // PASSIVE_LEVEL. The USB throughput test: 1 starts it (the FPGA's test pattern and
  // eight 64 KB bulk reads cycling on the stream pipe; a start while it runs changes
  // nothing), 0 stops it (the reads aborted and waited for, the pattern off, the
  // power level saved at the start restored), other values do nothing. Without a
  // USB device, its KSDEVICE or the device context: STATUS_INSUFFICIENT_RESOURCES.
  NTSTATUS RunSpeedTest(ULONG run) override;
  // The stream pipe's maximum packet size (512 when it has none), the reads that
  // carried data and those that did not (reads aborted by a stop are not counted),
  // and whether the test runs. Any IRQL <= DISPATCH_LEVEL.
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
  volatile LONG TestGoodCount;  // interlocked: completions run on the bus thread
  volatile LONG TestBadCount;
  KEVENT TestIdleEvent;         // notification; set when the last test read is freed
  ULONG SavedPowerLevel;
  // Serialises starts and stops (the property, the time-out, surprise removal).
  KMUTEX TestMutex;
  // Guards the reads-in-flight counter together with the idle event.
  KSPIN_LOCK TestLock;
  // A start has saved the power level that the next stop restores.
  UCHAR TestStarted;

 private:
  ~CFx3Bridge();
  // Builds the packet in pool and sends it.
  NTSTATUS Send(const UCHAR* head, ULONG headLength, const UCHAR* tail, ULONG tailLength, PUCHAR reply,
                ULONG replyLength);

  // The throughput test's steps; the test mutex held.
  NTSTATUS StartSpeedTest(CCaptureDevice* device);
  NTSTATUS StopSpeedTest(CCaptureDevice* device);
  NTSTATUS StartSpeedTestTransfers();
  // Aborts the stream pipe and waits until every test read is freed.
  void StopSpeedTestTransfers();
  SpeedTestRead* AllocateSpeedTestRead();
  // Consumes the caller's reference on the read; the refusal status when the read
  // never left (then freed), else 0.
  NTSTATUS SubmitSpeedTestTransfer(SpeedTestRead* read);
  void ReleaseSpeedTestRead(SpeedTestRead* read);
  void FreeSpeedTestTransfer(SpeedTestRead* read);
  LONG SpeedTestReadsInFlight();
  static void OnSpeedTestTransferComplete(PVOID context, NTSTATUS status, ULONG count, UsbTransferContext* transfer);
};
