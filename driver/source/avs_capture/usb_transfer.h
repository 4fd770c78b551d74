// The records of an asynchronous USB transfer: the context every CUsbDevice
// asynchronous call takes, and the IN-transfer record of the stream receiver and the
// throughput test.
#pragma once

#include "platform/kernel/kernel.h"
#include "platform/usb/usbdi.h"

class CUsbDevice;
struct UsbTransferContext;

// Runs at DISPATCH_LEVEL from the transfer's completion. Bulk: status is the IRP's
// NTSTATUS and count the bytes moved; isochronous: status is the URB's USBD status
// and count is 1 when any packet carried data, else 0.
typedef void (*UsbTransferCallback)(PVOID context, NTSTATUS status, ULONG count, UsbTransferContext* transfer);

// Supplied by the caller for each asynchronous transfer; the caller owns the IRP
// (IoAllocateIrp with the target's stack size) and the URB buffer, CUsbDevice fills
// them and the device, pipe, interface and length fields. UrbLength is the caller's:
// the bytes of its URB buffer, which an isochronous read must fit in.
struct UsbTransferContext {
  CUsbDevice* Device;
  ULONG PipeIndex;
  ULONG InterfaceIndex;
  UsbTransferCallback Callback;
  PVOID CallbackContext;
  PIRP Irp;
  PURB Urb;
  ULONG RequestedLength;
  ULONG UrbLength;
};

// One IN transfer, reused for every resubmission (non-paged, "Krel", zeroed). The
// owner is the stream receiver or, for the throughput test, the bridge.
struct StreamTransfer {
  PUCHAR Data;
  PIRP Irp;
  PURB Urb;
  ULONG Status;
  UsbTransferContext Context;
  PVOID Owner;
  ULONG Index;
};
