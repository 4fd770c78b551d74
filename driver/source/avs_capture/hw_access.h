// The hardware-access property set of the capture filter (PROPSETID_HwAccess): raw
// access to the board for an engineering client (I2C on both buses, bridge GPIO, both
// SPI flashes, the throughput test, the FPGA's LED programs and scaler bit, the board
// descriptor, GPIF reset) and a few stored values and status words.
//
// Transport: the client passes one record as instance data and as property data.
// Requests are read from the instance copy behind the 24-byte KSPROPERTY header,
// results are written into the data buffer at the record's own offsets. Each item's
// minimum property size is the header plus its record, and every handler checks again
// that the instance and the data hold the whole record before it reads or writes.
//
// Check order of every handler (the first that fails answers):
//   1. a missing IRP or property buffer, or a missing data buffer where the item
//      needs one: STATUS_INVALID_PARAMETER; a record that does not lie whole in the
//      instance or the data: STATUS_INVALID_BUFFER_SIZE;
//   2. a hardware-changing request from a requester without the privilege:
//      STATUS_PRIVILEGE_NOT_HELD (before the device is looked at, so that such a
//      requester learns nothing of its state and nothing reaches the board);
//   3. no device context: STATUS_INSUFFICIENT_RESOURCES;
//   4. items that need the bridge factory (and its bridge) without it:
//      STATUS_INSUFFICIENT_RESOURCES;
//   5. items that need D0 while the device is not in D0: STATUS_UNSUCCESSFUL;
//   6. the item's own range checks (counts, modes): STATUS_INVALID_PARAMETER;
//   7. a failed hardware operation: STATUS_UNSUCCESSFUL unless the item says otherwise.
//
// Who may ask (the privilege is the one SeSinglePrivilegeCheck tests with the IRP's
// RequestorMode; a kernel-mode requester always has it):
//
//   item                  get          set
//   STORE_OPTION          -            open
//   I2C                   open (*)     privileged
//   FX3_GPIO              open         privileged
//   SPI_FLASH             open         privileged
//   SPI_ERASE             -            privileged
//   USB_XFER_TEST         open         privileged
//   DRIVER_VERSION        open         -
//   NOP                   -            open
//   IDLE_HOLD             -            privileged
//   STANDARD_DETECT       open         open
//   VIDEO_STANDARD        open         -
//   INPUT_VOLUME          open         -
//   CHECK_SUBID           open         open
//   BRIDGE_OPTION         open         privileged
//   LED_MODE              -            privileged
//   AUDIO_SAMPLE_RATE     open         -
//   USER_SCALER           open         open (**)
//   LTCS                  open         open (**)
//   SCALER_MODE           open         privileged (FPGA scaler register or converter mode)
//   SCALER_NEEDED         open         -
//   USB3_STATUS           open         -
//   HW_INFO               open         -
//   GPIF_RESET            -            privileged
//   U3_HOST_INFO          open         privileged
//   XFER_SIZE             open         -
//   PICTURE_POSITION      open         privileged
//
//   (*) an I2C get writes its write part before it reads: a get whose write part is
//   more than the one register-address byte writes registers, and a get with read
//   count 0 is a plain write; both are privileged.
//   (**) a stream follows these: from a requester without the privilege while a pin of
//   another filter holds the device, the value is kept (and its get answers it) until
//   that pin lets the device go, and only then taken.
//
// The handlers run at PASSIVE_LEVEL in the requester's thread and take no device lock:
// register and flash access is serialised by the I2C access object and the bridge.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ks/ks.h"

class CCaptureDevice;

// Items of the set, in the order of the automation table.
enum : ULONG {
  HWACCESS_STORE_OPTION = 1,
  HWACCESS_I2C = 2,
  HWACCESS_FX3_GPIO = 3,
  HWACCESS_SPI_FLASH = 32,
  HWACCESS_SPI_ERASE = 33,
  HWACCESS_USB_XFER_TEST = 35,
  HWACCESS_DRIVER_VERSION = 4,
  HWACCESS_NOP = 8,
  HWACCESS_IDLE_HOLD = 19,
  HWACCESS_STANDARD_DETECT = 20,
  HWACCESS_VIDEO_STANDARD = 21,
  HWACCESS_INPUT_VOLUME = 24,
  HWACCESS_CHECK_SUBID = 25,
  HWACCESS_BRIDGE_OPTION = 30,
  HWACCESS_LED_MODE = 31,
  HWACCESS_AUDIO_SAMPLE_RATE = 34,
  HWACCESS_USER_SCALER = 36,
  HWACCESS_LTCS = 37,
  HWACCESS_SCALER_MODE = 38,
  HWACCESS_SCALER_NEEDED = 39,
  HWACCESS_USB3_STATUS = 40,
  HWACCESS_HW_INFO = 41,
  HWACCESS_GPIF_RESET = 42,
  HWACCESS_U3_HOST_INFO = 43,
  HWACCESS_XFER_SIZE = 44,
  HWACCESS_PICTURE_POSITION = 45,
};

// ---- records (byte layouts, the same in both builds) ----------------------------------

constexpr ULONG kI2cMaxWrite = 32;
constexpr ULONG kI2cMaxRead = 64;
struct I2cRequest {
  UCHAR Bus;         // 0 the main bus, 1 the audio codec's
  UCHAR Address;     // 8-bit, write form
  UCHAR WriteCount;  // at most 32
  UCHAR WriteBytes[kI2cMaxWrite];  // register address first
  UCHAR ReadCount;   // at most 64 (get only)
  UCHAR ReadBytes[kI2cMaxRead];    // get result
};
static_assert(sizeof(I2cRequest) == 100, "I2cRequest is 100 bytes");
static_assert(offsetof(I2cRequest, WriteBytes) == 3 && offsetof(I2cRequest, ReadCount) == 35 &&
                  offsetof(I2cRequest, ReadBytes) == 36,
              "I2cRequest's fields lie at their record offsets");

struct Fx3GpioRequest {
  UCHAR Gpio;
  UCHAR Direction;  // 0 input, 1 output
  UCHAR Value;
};
static_assert(sizeof(Fx3GpioRequest) == 3, "Fx3GpioRequest is 3 bytes");

constexpr ULONG kSpiMaxCount = 512;
struct SpiFlashRequest {
  UCHAR Selector;
  UCHAR PageHigh;
  UCHAR PageLow;
  UCHAR CountHigh;
  UCHAR CountLow;
  UCHAR Data[kSpiMaxCount];  // program (set) or read (get); the status byte at offset 5
  UCHAR EraseMode;     // 0 one 64 KB sector, 1 whole chip
  UCHAR Sector;        // 64 KB sector number
  UCHAR RegisterMode;  // 0 memory array, 1 status register
};
static_assert(sizeof(SpiFlashRequest) == 520, "SpiFlashRequest is 520 bytes");
static_assert(offsetof(SpiFlashRequest, Data) == 5 && offsetof(SpiFlashRequest, EraseMode) == 517 &&
                  offsetof(SpiFlashRequest, Sector) == 518 && offsetof(SpiFlashRequest, RegisterMode) == 519,
              "SpiFlashRequest's fields lie at their record offsets");

struct UsbXferTest {
  ULONG Good;
  ULONG Bad;
  ULONG PacketSize;
  UCHAR Run;  // set: 1 start, else stop; get: 1 while running
  UCHAR Pad[3];
  ULONG Seconds;  // test time; 0 means 60
};
static_assert(sizeof(UsbXferTest) == 20, "UsbXferTest is 20 bytes");
static_assert(offsetof(UsbXferTest, Bad) == 4 && offsetof(UsbXferTest, PacketSize) == 8 &&
                  offsetof(UsbXferTest, Run) == 12 && offsetof(UsbXferTest, Seconds) == 16,
              "UsbXferTest's fields lie at their record offsets");

struct U3HostInfo {
  USHORT VendorId;
  USHORT ProductId;
  UCHAR SystemDriver;
  UCHAR Pad;
};
static_assert(sizeof(U3HostInfo) == 6, "U3HostInfo is 6 bytes");
static_assert(offsetof(U3HostInfo, ProductId) == 2 && offsetof(U3HostInfo, SystemDriver) == 4,
              "U3HostInfo's fields lie at their record offsets");

struct InputVolumeInfo {
  ULONG InputType;
  ULONG SubId;  // 1 or 2
  ULONG Zero[2];
  ULONG Volume;
};
static_assert(sizeof(InputVolumeInfo) == 20, "InputVolumeInfo is 20 bytes");
static_assert(offsetof(InputVolumeInfo, SubId) == 4 && offsetof(InputVolumeInfo, Volume) == 16,
              "InputVolumeInfo's fields lie at their record offsets");

// PICTURE_POSITION's instance; its data is one 32-bit value.
struct PicturePositionRequest {
  ULONG Axis;  // 0 horizontal, 1 vertical
  ULONG Item;  // 0 minimum, 1 maximum, 3 current offset (get)
};
static_assert(sizeof(PicturePositionRequest) == 8, "PicturePositionRequest is 8 bytes");

constexpr ULONG kHwInfoBytes = 32;          // the board descriptor
constexpr ULONG kDriverVersionBytes = 20;   // NUL included
constexpr ULONG kHwValueBytes = 4;          // the items of one 32-bit value
constexpr ULONG kCheckSubIdBytes = 8;
constexpr ULONG kLedModeBytes = 1;

// Whether the IRP's requester has the privilege that changing the board for every
// user takes (see "Who may ask" above).
BOOLEAN RequesterPrivileged(PIRP irp);
// PASSIVE_LEVEL. Whether a change the IRP asks for would reach another open's capture
// that its requester may not touch: a pin of another filter holds the device and the
// requester has no privilege.
BOOLEAN HeldAgainstRequester(PIRP irp, CCaptureDevice* device);

// Minimum property sizes: the KSPROPERTY header plus the instance record.
constexpr ULONG HwMinProperty(ULONG record) { return static_cast<ULONG>(sizeof(KSPROPERTY)) + record; }

// ---- the handlers (PASSIVE_LEVEL) -----------------------------------------------------

NTSTATUS HwStoreOptionSet(PIRP irp, PKSIDENTIFIER request, PVOID data);
// Get: write then read (read count 0: a plain write); set: write, after the receivers'
// power follows an expander port-1 write.
NTSTATUS HwI2cGet(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS HwI2cSet(PIRP irp, PKSIDENTIFIER request, PVOID data);
// Get: the bridge has no GPIO read, STATUS_NOT_SUPPORTED and nothing written.
NTSTATUS HwFx3GpioGet(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS HwFx3GpioSet(PIRP irp, PKSIDENTIFIER request, PVOID data);
// Counts outside 1..512, a status-register count other than 1 and modes other than 0
// and 1 are refused before any traffic.
NTSTATUS HwSpiFlashGet(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS HwSpiFlashSet(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS HwSpiEraseSet(PIRP irp, PKSIDENTIFIER request, PVOID data);
// Set: refused while a capture pin streams; run 1 arms the test time-out, any other
// value cancels it; both under the pin-slot mutex with the bridge's start or stop.
NTSTATUS HwUsbXferTestGet(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS HwUsbXferTestSet(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS HwDriverVersionGet(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS HwNopSet(PIRP irp, PKSIDENTIFIER request, PVOID data);
// Value 1 releases a hold (the count never goes below 0), any other takes one.
NTSTATUS HwIdleHoldSet(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS HwStandardDetectGet(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS HwStandardDetectSet(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS HwVideoStandardGet(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS HwInputVolumeGet(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS HwCheckSubIdGet(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS HwCheckSubIdSet(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS HwBridgeOptionGet(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS HwBridgeOptionSet(PIRP irp, PKSIDENTIFIER request, PVOID data);
// Every write of the mode's program is tried; the first failure is the result.
NTSTATUS HwLedModeSet(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS HwAudioSampleRateGet(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS HwUserScalerGet(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS HwUserScalerSet(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS HwLtcsGet(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS HwLtcsSet(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS HwScalerModeGet(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS HwScalerModeSet(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS HwScalerNeededGet(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS HwUsb3StatusGet(PIRP irp, PKSIDENTIFIER request, PVOID data);
// The board descriptor; a failed flash read answers STATUS_UNSUCCESSFUL with zeros.
NTSTATUS HwHwInfoGet(PIRP irp, PKSIDENTIFIER request, PVOID data);
// Every step runs (GPIF reset, idle, work, 100 ms apart); the first failure is the result.
NTSTATUS HwGpifResetSet(PIRP irp, PKSIDENTIFIER request, PVOID data);
// Set: the host controller's identity; it ends the first capture's wait for it.
NTSTATUS HwU3HostInfoGet(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS HwU3HostInfoSet(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS HwXferSizeGet(PIRP irp, PKSIDENTIFIER request, PVOID data);
// Set: the value comes from the data buffer.
NTSTATUS HwPicturePositionGet(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS HwPicturePositionSet(PIRP irp, PKSIDENTIFIER request, PVOID data);

// The input audio rate in Hz of the second board's receiver for its sample-rate code
// (1 32000, 2 44100, 3 48000, 4 88200, 5 96000, 6 176400, 7 192000, other 0).
ULONG AudioRateHzFromReceiverCode(USHORT code);
// The same for the first board's receiver, from the channel status's sampling code (0
// 44100, 2 48000, 3 32000, 8 88200, 10 96000, 12 176400, 14 192000, other 0).
ULONG AudioRateHzFromChannelStatus(UCHAR code);
