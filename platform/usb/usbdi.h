// The USB stack's request interface: URBs, their status codes, the pipe and interface
// information a configuration request returns, and the internal device-control
// codes a driver sends to its physical device object.
//
// Every URB goes down as IRP_MJ_INTERNAL_DEVICE_CONTROL with
// IOCTL_INTERNAL_USB_SUBMIT_URB and the URB in Parameters.Others.Argument1, at
// IRQL <= DISPATCH_LEVEL. The bus always returns STATUS_PENDING and completes the
// IRP later on its own thread at DISPATCH_LEVEL, with the URB's Status set and the
// IRP's IoStatus.Status the matching NTSTATUS (table in the bus's source).
//
// Record sizes follow the 64-bit layout that the driver's fixed URB sizes assume
// (asserted below for the 64-bit build); the 32-bit build uses the same records with
// 4-byte pointers, so they are smaller there and the driver's sizes still hold them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/kernel/io.h"
#include "platform/usb/usb.h"

// Memory descriptor lists are not mapped by this layer: a transfer names its buffer
// through TransferBuffer.
typedef struct _MDL MDL, *PMDL;

// ---- status --------------------------------------------------------------------
// The top two bits: 00 success, 01 pending, 1x error.
typedef LONG USBD_STATUS;
#define KX_USBD_STATUS(v) ((USBD_STATUS)(uint32_t)(v))
#define USBD_SUCCESS(s) ((USBD_STATUS)(s) >= 0)
#define USBD_PENDING(s) ((ULONG)(s) >> 30 == 1)
#define USBD_ERROR(s) ((USBD_STATUS)(s) < 0)

#define USBD_STATUS_SUCCESS KX_USBD_STATUS(0x00000000)
#define USBD_STATUS_PENDING KX_USBD_STATUS(0x40000000)
#define USBD_STATUS_STALL_PID KX_USBD_STATUS(0xC0000004)
#define USBD_STATUS_BUFFER_OVERRUN KX_USBD_STATUS(0xC000000C)
#define USBD_STATUS_XACT_ERROR KX_USBD_STATUS(0xC0000011)
#define USBD_STATUS_BAD_DESCRIPTOR KX_USBD_STATUS(0xC0000100)
#define USBD_STATUS_BAD_CONFIG_DESC_LENGTH KX_USBD_STATUS(0xC0000400)
#define USBD_STATUS_BAD_START_FRAME KX_USBD_STATUS(0xC0000A00)
#define USBD_STATUS_ISOCH_REQUEST_FAILED KX_USBD_STATUS(0xC0000B00)
#define USBD_STATUS_NOT_SUPPORTED KX_USBD_STATUS(0xC0000E00)
#define USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR KX_USBD_STATUS(0xC0000F00)
#define USBD_STATUS_DEVICE_GONE KX_USBD_STATUS(0xC0007000)
#define USBD_STATUS_CANCELED KX_USBD_STATUS(0xC0010000)
#define USBD_STATUS_INVALID_URB_FUNCTION KX_USBD_STATUS(0x80000200)
#define USBD_STATUS_INVALID_PARAMETER KX_USBD_STATUS(0x80000300)
#define USBD_STATUS_INVALID_PIPE_HANDLE KX_USBD_STATUS(0x80000600)

// ---- handles, pipes and interfaces -----------------------------------------------
typedef PVOID USBD_PIPE_HANDLE;
typedef PVOID USBD_CONFIGURATION_HANDLE;
typedef PVOID USBD_INTERFACE_HANDLE;

// Numbered as the endpoint descriptor's transfer type bits.
typedef enum _USBD_PIPE_TYPE {
  UsbdPipeTypeControl = 0,
  UsbdPipeTypeIsochronous = 1,
  UsbdPipeTypeBulk = 2,
  UsbdPipeTypeInterrupt = 3,
} USBD_PIPE_TYPE;

// Transfer size a configuration request starts every pipe with. The bus does not
// enforce MaximumTransferSize: it is kept only as the driver set it.
#define USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE 4096

// One pipe of a selected interface. The bus fills everything but
// MaximumTransferSize and PipeFlags, which the driver sets before the request.
typedef struct _USBD_PIPE_INFORMATION {
  USHORT MaximumPacketSize;
  UCHAR EndpointAddress;
  UCHAR Interval;
  USBD_PIPE_TYPE PipeType;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG MaximumTransferSize;
  ULONG PipeFlags;
} USBD_PIPE_INFORMATION, *PUSBD_PIPE_INFORMATION;

// One interface with its pipes. The driver sets Length, InterfaceNumber and
// AlternateSetting; the bus fills the rest. Length covers the pipe array and must
// hold NumberOfPipes entries for the setting (GET_USBD_INTERFACE_SIZE).
typedef struct _USBD_INTERFACE_INFORMATION {
  USHORT Length;
  UCHAR InterfaceNumber;
  UCHAR AlternateSetting;
  UCHAR Class;
  UCHAR SubClass;
  UCHAR Protocol;
  UCHAR Reserved;
  USBD_INTERFACE_HANDLE InterfaceHandle;
  ULONG NumberOfPipes;
  USBD_PIPE_INFORMATION Pipes[1];
} USBD_INTERFACE_INFORMATION, *PUSBD_INTERFACE_INFORMATION;

// ---- URB functions and transfer flags ----------------------------------------------
#define URB_FUNCTION_SELECT_CONFIGURATION 0x0000
#define URB_FUNCTION_SELECT_INTERFACE 0x0001
#define URB_FUNCTION_ABORT_PIPE 0x0002
#define URB_FUNCTION_CONTROL_TRANSFER 0x0008
#define URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER 0x0009
#define URB_FUNCTION_ISOCH_TRANSFER 0x000A
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE 0x000B
#define URB_FUNCTION_VENDOR_DEVICE 0x0017
#define URB_FUNCTION_VENDOR_INTERFACE 0x0018
#define URB_FUNCTION_VENDOR_ENDPOINT 0x0019
#define URB_FUNCTION_CLASS_DEVICE 0x001A
#define URB_FUNCTION_CLASS_INTERFACE 0x001B
#define URB_FUNCTION_CLASS_ENDPOINT 0x001C

#define USBD_TRANSFER_DIRECTION_OUT 0x0
#define USBD_TRANSFER_DIRECTION_IN 0x1
// Accepted and ignored: a short IN transfer always completes successfully.
#define USBD_SHORT_TRANSFER_OK 0x2
#define USBD_START_ISO_TRANSFER_ASAP 0x4

// ---- URB records -----------------------------------------------------------------
typedef struct _URB URB, *PURB;

struct _URB_HEADER {
  USHORT Length;    // bytes of the whole URB as the driver allocated it
  USHORT Function;  // URB_FUNCTION_*
  USBD_STATUS Status;
  PVOID UsbdDeviceHandle;
  ULONG UsbdFlags;
};

// Scratch space of the host controller; the bus leaves it alone.
struct _URB_HCD_AREA {
  PVOID Reserved8[8];
};

// ConfigurationDescriptor null unconfigures the device. Otherwise Interface starts
// an array of bNumInterfaces entries, each Length bytes long.
struct _URB_SELECT_CONFIGURATION {
  struct _URB_HEADER Hdr;
  PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;
  USBD_CONFIGURATION_HANDLE ConfigurationHandle;  // out
  USBD_INTERFACE_INFORMATION Interface;
};

struct _URB_SELECT_INTERFACE {
  struct _URB_HEADER Hdr;
  USBD_CONFIGURATION_HANDLE ConfigurationHandle;  // from the select-configuration request
  USBD_INTERFACE_INFORMATION Interface;
};

// ABORT_PIPE.
struct _URB_PIPE_REQUEST {
  struct _URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG Reserved;
};

// GET_DESCRIPTOR_FROM_DEVICE. TransferBufferLength: in, the bytes asked for; out,
// the bytes returned (fewer when the descriptor is shorter).
struct _URB_CONTROL_DESCRIPTOR_REQUEST {
  struct _URB_HEADER Hdr;
  PVOID Reserved;
  ULONG Reserved0;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  PMDL TransferBufferMDL;
  PURB UrbLink;
  struct _URB_HCD_AREA hca;
  USHORT Reserved1;
  UCHAR Index;
  UCHAR DescriptorType;
  USHORT LanguageId;
  USHORT Reserved2;
};

// VENDOR_* and CLASS_*: the recipient and request type come from the function, the
// direction from TransferFlags; RequestTypeReservedBits are or-ed into bmRequestType.
struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
  struct _URB_HEADER Hdr;
  PVOID Reserved;
  ULONG TransferFlags;
  ULONG TransferBufferLength;  // in: wLength (at most 0xFFFF); out: bytes moved
  PVOID TransferBuffer;
  PMDL TransferBufferMDL;
  PURB UrbLink;
  struct _URB_HCD_AREA hca;
  UCHAR RequestTypeReservedBits;
  UCHAR Request;
  USHORT Value;
  USHORT Index;
  USHORT Reserved1;
};

// The direction is the pipe's. TransferBufferLength: in, the buffer's size; out, the
// bytes moved.
struct _URB_BULK_OR_INTERRUPT_TRANSFER {
  struct _URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG TransferFlags;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  PMDL TransferBufferMDL;
  PURB UrbLink;
  struct _URB_HCD_AREA hca;
};

typedef struct _USBD_ISO_PACKET_DESCRIPTOR {
  ULONG Offset;  // in: where the packet starts in the transfer buffer
  ULONG Length;  // out: bytes received
  USBD_STATUS Status;  // out
} USBD_ISO_PACKET_DESCRIPTOR, *PUSBD_ISO_PACKET_DESCRIPTOR;

// One packet per service interval. Packet i may take the bytes from its Offset up to
// the next packet's Offset (the last one up to TransferBufferLength), and at most the
// pipe's MaximumPacketSize. Out: StartFrame (1 ms frame number of the first packet),
// ErrorCount, each packet's Length and Status, TransferBufferLength the sum of the
// packet lengths.
struct _URB_ISOCH_TRANSFER {
  struct _URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG TransferFlags;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  PMDL TransferBufferMDL;
  PURB UrbLink;
  struct _URB_HCD_AREA hca;
  ULONG StartFrame;
  ULONG NumberOfPackets;
  ULONG ErrorCount;
  USBD_ISO_PACKET_DESCRIPTOR IsoPacket[1];
};

struct _URB {
  union {
    struct _URB_HEADER UrbHeader;
    struct _URB_SELECT_INTERFACE UrbSelectInterface;
    struct _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
    struct _URB_PIPE_REQUEST UrbPipeRequest;
    struct _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
    struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
    struct _URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
    struct _URB_ISOCH_TRANSFER UrbIsochronousTransfer;
  };
};

// ---- internal device-control codes --------------------------------------------------
#define FILE_DEVICE_USB FILE_DEVICE_UNKNOWN
#define USB_SUBMIT_URB 0
#define USB_GET_PORT_STATUS 4
#define USB_IDLE_NOTIFICATION 9

// Argument1: the URB.
#define IOCTL_INTERNAL_USB_SUBMIT_URB CTL_CODE(FILE_DEVICE_USB, USB_SUBMIT_URB, METHOD_NEITHER, FILE_ANY_ACCESS)
// Argument1: a ULONG that receives USBD_PORT_* bits.
#define IOCTL_INTERNAL_USB_GET_PORT_STATUS CTL_CODE(FILE_DEVICE_USB, USB_GET_PORT_STATUS, METHOD_NEITHER, FILE_ANY_ACCESS)
// Parameters.DeviceIoControl.Type3InputBuffer: a USB_IDLE_CALLBACK_INFO, with
// InputBufferLength at least its size. The IRP pends until it is cancelled or the
// device goes; while it pends the stack may call the callback (PASSIVE_LEVEL) to say
// the device may now be suspended. One such IRP per device at a time.
#define IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION \
  CTL_CODE(FILE_DEVICE_USB, USB_IDLE_NOTIFICATION, METHOD_NEITHER, FILE_ANY_ACCESS)

static_assert(IOCTL_INTERNAL_USB_SUBMIT_URB == 0x220003, "submit-URB code as the driver sends it");

#define USBD_PORT_ENABLED 0x00000001
#define USBD_PORT_CONNECTED 0x00000002

typedef void (*USB_IDLE_CALLBACK)(PVOID context);
typedef struct _USB_IDLE_CALLBACK_INFO {
  USB_IDLE_CALLBACK IdleCallback;
  PVOID IdleContext;
} USB_IDLE_CALLBACK_INFO, *PUSB_IDLE_CALLBACK_INFO;

// ---- sizes the driver's fixed URB lengths rely on ------------------------------------
static_assert(sizeof(USBD_ISO_PACKET_DESCRIPTOR) == 12, "an isochronous packet descriptor is 12 bytes");
#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
static_assert(sizeof(struct _URB_HEADER) == 24, "URB header is 24 bytes");
static_assert(sizeof(USBD_PIPE_INFORMATION) == 24, "pipe information is 24 bytes");
static_assert(offsetof(USBD_INTERFACE_INFORMATION, Pipes) == 24, "pipes follow a 24-byte interface header");
static_assert(offsetof(struct _URB_SELECT_INTERFACE, Interface) == 32,
              "select-interface: interface information Length = URB length - 32");
static_assert(sizeof(struct _URB_PIPE_REQUEST) == 40, "abort-pipe URB is 40 bytes");
static_assert(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER) == 128, "bulk URB is 128 bytes");
static_assert(sizeof(struct _URB_ISOCH_TRANSFER) == 152, "isochronous URB with one packet is 152 bytes");
static_assert(sizeof(USB_IDLE_CALLBACK_INFO) == 16, "idle callback information is 16 bytes");
#endif
