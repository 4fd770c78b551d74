// CUsbDevice: the driver's only path to the USB stack. Descriptors and configuration,
// the synchronous request path (one request at a time on one reusable IRP, 5 s
// time-out), synchronous and asynchronous bulk transfers, asynchronous isochronous
// reads, pipe abort and alternate settings. Pipes are addressed by (pipe index,
// interface index) into the copies of the selected configuration's interfaces.
#pragma once

#include "platform/kernel/kernel.h"
#include "platform/ks/ks.h"
#include "platform/usb/usbdlib.h"
#include "usb_transfer.h"

class CUsbDeviceBase {
 public:
  // Bit 0 of `flags` frees the object.
  virtual void Destroy(ULONG flags);
  virtual void SetStarted() {}
  virtual void SetStopped() {}

 protected:
  ~CUsbDeviceBase() = default;
};

class CUsbDevice : public CUsbDeviceBase {
 public:
  // PASSIVE_LEVEL. Allocates the IRP and selects the configuration; a failure shows
  // in Open.
  explicit CUsbDevice(PKSDEVICE ksDevice);

  void Destroy(ULONG flags) override;
  void SetStarted() override;
  void SetStopped() override;

  // PASSIVE_LEVEL. 0 when started already; STATUS_INSUFFICIENT_RESOURCES without an
  // IRP; STATUS_UNSUCCESSFUL without a selected configuration. Publishes the
  // serial-number value once.
  NTSTATUS Open();
  NTSTATUS Configure();
  NTSTATUS ReadConfigDescriptors();
  NTSTATUS SelectConfiguration(ULONG configurationIndex);
  NTSTATUS SelectAltSetting(ULONG interfaceIndex, ULONG alternateSetting);

  // Below DISPATCH_LEVEL. The request's NTSTATUS; STATUS_IO_TIMEOUT after 5 s.
  NTSTATUS SubmitUrbSync(PURB urb);
  // Below DISPATCH_LEVEL. *transferred (optional) gets the bytes moved.
  NTSTATUS BulkTransferSync(ULONG pipeIndex, ULONG interfaceIndex, PVOID buffer, ULONG length,
                            PULONG transferred = nullptr);
  // IRQL <= DISPATCH_LEVEL. The callback runs at DISPATCH_LEVEL once IoCallDriver
  // accepted the IRP; a validation failure returns before any IRP is sent. A context
  // whose UrbLength cannot hold the bulk URB: STATUS_INVALID_PARAMETER, nothing written.
  NTSTATUS BulkTransferAsync(ULONG pipeIndex, ULONG interfaceIndex, PVOID buffer, ULONG length,
                             UsbTransferContext* context);
  NTSTATUS BulkRead64KAsync(ULONG pipeIndex, ULONG interfaceIndex, PVOID buffer, UsbTransferContext* context);
  // The URB takes 152 + 12 x (length / maximum packet size) bytes (64-bit sizes); a
  // context whose UrbLength is smaller: STATUS_INVALID_PARAMETER, nothing written.
  NTSTATUS IsochReadAsync(ULONG pipeIndex, ULONG interfaceIndex, PVOID buffer, ULONG length,
                          UsbTransferContext* context);
  NTSTATUS AbortPipe(ULONG pipeIndex, ULONG interfaceIndex);

  // idVendor, idProduct, then 12 serial bytes with each adjacent pair swapped.
  NTSTATUS ReadSerialString(UCHAR serial[16]);
  // A pool buffer ("Krel", caller frees) with the string descriptor; *bytes gets the
  // bytes the device returned (the descriptor is valid only within them). Null when
  // the device has none.
  PUSB_STRING_DESCRIPTOR GetStringDescriptor(USHORT languageId, UCHAR index, PULONG bytes);
  void ReleaseConfiguration();

  // The selected configuration's descriptor, or null.
  PUSB_CONFIGURATION_DESCRIPTOR SelectedConfiguration() const;
  // Interface copy and pipe of the selected configuration, or null when out of range.
  PUSBD_INTERFACE_INFORMATION InterfaceCopy(ULONG interfaceIndex) const;
  PUSBD_PIPE_INFORMATION Pipe(ULONG pipeIndex, ULONG interfaceIndex) const;
  // Whether interface 0 of the selected configuration has an endpoint and its copy
  // reports a pipe (a start without them cannot talk to the bridge).
  BOOLEAN SelectedInterfaceHasPipes() const;

  // Fields, in the order the device context's readers know them.
  ULONG Started;
  KMUTEX RequestMutex;
  volatile LONG TestTransfersOutstanding;
  PKSDEVICE KsDevice;
  PDEVICE_OBJECT TargetDevice;
  UCHAR StackSize;
  USB_DEVICE_DESCRIPTOR DeviceDescriptor;
  PUSB_CONFIGURATION_DESCRIPTOR* ConfigDescriptors;  // bNumConfigurations entries
  ULONG ConfigurationIndex;
  PUSBD_INTERFACE_INFORMATION* InterfaceCopies;      // InterfaceCopyCount entries
  USBD_CONFIGURATION_HANDLE ConfigurationHandle;
  PUSBD_INTERFACE_LIST_ENTRY InterfaceList;
  // Set by a data error of an asynchronous bulk transfer (on ErrorPipe) or with
  // DeviceRemoved (every pipe); refuses transfers on that pipe until it has been
  // aborted and streaming restarts, or Configure / Open.
  volatile LONG DeviceError;
  PIRP Irp;
  KEVENT CompletionEvent;
  volatile LONG DeviceRemoved;
  ULONG ConfigDescriptorCount;
  ULONG InterfaceCopyCount;
  PVOID volatile ErrorPipe;
  volatile LONG ErrorPipeAborted;

 private:
  ~CUsbDevice();
  NTSTATUS GetDescriptor(UCHAR type, UCHAR index, USHORT languageId, PVOID buffer, ULONG length,
                         PULONG returned);
  NTSTATUS PipeFor(ULONG pipeIndex, ULONG interfaceIndex, PUSBD_PIPE_INFORMATION* pipe) const;
  // Whether DeviceError refuses a transfer on this pipe now; a pipe that was aborted
  // after its error is released by this call (streaming restarts on it).
  BOOLEAN TransferRefused(USBD_PIPE_HANDLE pipe);
  void LatchDataError(USBD_PIPE_HANDLE pipe);
  // Fills the context and sends the caller's IRP with its URB.
  NTSTATUS SendAsync(UsbTransferContext* context, ULONG pipeIndex, ULONG interfaceIndex, ULONG length,
                     PIO_COMPLETION_ROUTINE routine);
  static NTSTATUS CompleteWithoutUrb(UsbTransferContext* transfer);
  void PublishSerialNumber();
  void FreeInterfaceCopies();
  static PUSBD_INTERFACE_INFORMATION CopyInterface(const USBD_INTERFACE_INFORMATION* source, ULONG room);

  static NTSTATUS OnSyncComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context);
  static NTSTATUS OnBulkComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context);
  static NTSTATUS OnIsochComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context);
};
