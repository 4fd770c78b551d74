// CUsbDevice: descriptors, configuration, the synchronous request path and the
// asynchronous bulk and isochronous transfers.

#include "usb_device.h"

#include <new>

#include "device_settings.h"

namespace {

// Pool tag for every buffer this file allocates and frees itself. Configuration-request URBs are
// not among them: USBD allocates those, so they are freed with plain ExFreePool.
constexpr ULONG kTag = KX_TAG('K', 'r', 'e', 'l');
// First buffer size for a configuration descriptor; a longer one is read again.
constexpr ULONG kConfigReadSize = 265;
// Minus 50,000,000 units of 100 ns. When it runs out, SubmitUrbSync cancels the IRP but still
// waits for its return before it reports STATUS_IO_TIMEOUT.
constexpr LONGLONG kSyncTimeout = -50000000LL;  // 5 s, relative
// Written into each pipe's MaximumTransferSize before the configuration is selected. Interface 0's
// pipes get 0xFFFF bytes and every other interface's pipes get 0x20000 (128 KiB).
constexpr ULONG kInterface0TransferSize = 0xFFFF;
constexpr ULONG kOtherTransferSize = 0x20000;
// The fixed length of BulkRead64KAsync: 65,536 bytes.
constexpr ULONG kBulk64K = 0x10000;
// Largest isochronous URB the USHORT header length can describe.
constexpr ULONG kMaxIsochPackets = (0xFFFF - sizeof(struct _URB_ISOCH_TRANSFER)) / sizeof(USBD_ISO_PACKET_DESCRIPTOR);

// The isochronous URB as the stream receiver sizes its buffers: the record with one
// packet, plus one descriptor per packet.
constexpr USHORT IsochUrbSize(ULONG packets) {
  // The USHORT cast cannot truncate for counts IsochReadAsync accepts, since kMaxIsochPackets
  // keeps the total at or below 0xFFFF. On 64-bit, 48 packets give 152 + 12 × 48 = 728 bytes.
  return (USHORT)(sizeof(struct _URB_ISOCH_TRANSFER) + sizeof(USBD_ISO_PACKET_DESCRIPTOR) * packets);
}

#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
// These pin the 64-bit layouts the size arithmetic relies on. With two endpoints, for example, a
// select-interface URB is 24 × 2 + 56 = 104 bytes.
static_assert(GET_SELECT_INTERFACE_REQUEST_SIZE(1) == 24 * 1 + 56, "select-interface URB is 24 x endpoints + 56");
static_assert(IsochUrbSize(1) == 152 + 12, "isochronous URB is 152 + 12 x packets");
#endif

// KSCATEGORY_BDA_RECEIVER_COMPONENT: the interface whose key carries the serial value.
const GUID kBdaReceiverComponent = {0xFD0A5AF4, 0xB41D, 0x11D2, {0x9C, 0x95, 0x00, 0xC0, 0x4F, 0x79, 0x71, 0xE0}};

// Non-paged pool can only be allocated at or below DISPATCH_LEVEL, so higher IRQLs get null
// instead. The block is zero-filled, so URB fields the builders leave alone are 0.
PURB AllocateUrb(SIZE_T bytes) {
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) return nullptr;
  return static_cast<PURB>(ExAllocatePoolZero(NonPagedPool, bytes, kTag));
}

// These three statuses from a synchronous request make SubmitUrbSync latch DeviceRemoved and
// DeviceError. From then on every request and transfer is refused.
BOOLEAN IsDeviceGone(NTSTATUS status) {
  return status == STATUS_DEVICE_NOT_CONNECTED || status == STATUS_NO_SUCH_DEVICE || status == STATUS_DEVICE_REMOVED;
}

// The pipe a transfer URB names, or null for requests without one.
USBD_PIPE_HANDLE TransferPipe(PURB urb) {
  // Control and other pipe-less requests yield null. TransferRefused then compares null against
  // ErrorPipe.
  switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
      return urb->UrbBulkOrInterruptTransfer.PipeHandle;
    case URB_FUNCTION_ISOCH_TRANSFER:
      return urb->UrbIsochronousTransfer.PipeHandle;
    default:
      return nullptr;
  }
}

// Writes exactly four uppercase hex digits, most significant first, with no terminator. For
// example, 0x1A2B becomes "1A2B".
void PutHex4(WCHAR* out, USHORT value) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (int i = 0; i < 4; ++i) out[i] = (WCHAR)kDigits[(value >> (12 - 4 * i)) & 0xF];
}

}  // namespace

// Runs the destructor explicitly and frees only when bit 0 is set. A caller can therefore tear
// down an object without releasing its storage.
void CUsbDeviceBase::Destroy(ULONG flags) {
  this->~CUsbDeviceBase();
  if (flags & 1) ExFreePoolWithTag(this, kTag);
}

// One IRP, sized to the target's stack, serves every synchronous request. Configure runs only when
// that IRP exists, and its status is dropped here. A failed configuration shows up later as Open's
// failure, and a missing IRP as STATUS_INSUFFICIENT_RESOURCES.
CUsbDevice::CUsbDevice(PKSDEVICE ksDevice) {
  KeInitializeMutex(&RequestMutex, 0);
  KeInitializeEvent(&CompletionEvent, NotificationEvent, FALSE);
  KsDevice = ksDevice;
  TargetDevice = ksDevice ? ksDevice->PhysicalDeviceObject : nullptr;
  if (!TargetDevice) return;
  StackSize = (UCHAR)TargetDevice->StackSize;
  Irp = IoAllocateIrp((CCHAR)StackSize, FALSE);
  if (Irp) Configure();
}

// Undoes the constructor: it clears the started state, frees descriptors, the interface list and
// the interface copies, then the shared IRP.
CUsbDevice::~CUsbDevice() {
  if (Started) SetStopped();
  ReleaseConfiguration();
  if (Irp) IoFreeIrp(Irp);
  Irp = nullptr;
}

void CUsbDevice::Destroy(ULONG flags) {
  this->~CUsbDevice();
  if (flags & 1) ExFreePoolWithTag(this, kTag);
}

void CUsbDevice::SetStarted() { Started = 1; }
void CUsbDevice::SetStopped() { Started = 0; }

// A second call while started does nothing. Otherwise it needs a configuration already selected.
// It clears any latched device error, publishes the serial and only then marks the device started.
NTSTATUS CUsbDevice::Open() {
  if (Started) return STATUS_SUCCESS;
  if (!Irp) return STATUS_INSUFFICIENT_RESOURCES;
  if (!ConfigDescriptors || !InterfaceCopies) return STATUS_UNSUCCESSFUL;
  InterlockedExchange(&DeviceError, 0);
  PublishSerialNumber();
  SetStarted();
  return STATUS_SUCCESS;
}

// The device descriptor comes first because its bNumConfigurations sizes the descriptor array. The
// stored ConfigurationIndex is then selected; an out-of-range index falls back to 0.
NTSTATUS CUsbDevice::Configure() {
  InterlockedExchange(&DeviceError, 0);
  if (!Irp) return STATUS_INSUFFICIENT_RESOURCES;
  USB_DEVICE_DESCRIPTOR descriptor;
  ULONG returned = 0;
  NTSTATUS status = GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, &descriptor, sizeof(descriptor), &returned);
  if (!NT_SUCCESS(status)) return status;
  // Only a whole device descriptor is believed.
  if (returned < sizeof(descriptor) || descriptor.bDescriptorType != USB_DEVICE_DESCRIPTOR_TYPE)
    return STATUS_UNSUCCESSFUL;
  DeviceDescriptor = descriptor;
  status = ReadConfigDescriptors();
  if (!NT_SUCCESS(status)) return status;
  return SelectConfiguration(ConfigurationIndex);
}

// *returned is the byte count the bus driver reports, clamped to `length`, and stays 0 on any
// failure. An IRP that succeeded but carries a failing USBD status in the URB still counts as
// STATUS_UNSUCCESSFUL.
NTSTATUS CUsbDevice::GetDescriptor(UCHAR type, UCHAR index, USHORT languageId, PVOID buffer, ULONG length,
                                   PULONG returned) {
  *returned = 0;
  const USHORT size = sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST);
  PURB urb = AllocateUrb(size);
  if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
  UsbBuildGetDescriptorRequest(urb, size, type, index, languageId, buffer, nullptr, length, nullptr);
  NTSTATUS status = SubmitUrbSync(urb);
  if (NT_SUCCESS(status) && !USBD_SUCCESS(urb->UrbHeader.Status)) status = STATUS_UNSUCCESSFUL;
  if (NT_SUCCESS(status)) {
    ULONG moved = urb->UrbControlDescriptorRequest.TransferBufferLength;
    *returned = moved < length ? moved : length;
  }
  ExFreePoolWithTag(urb, kTag);
  return status;
}

// Discards any previous configuration first, including the interface copies and handle. Each index
// is read into `size` bytes; a larger wTotalLength triggers an exact re-read. For example,
// wTotalLength 400 frees the 265-byte buffer and reads 400 bytes, and later indexes start at 400.
// The status returned is the last index's. A failed earlier index leaves only a null slot, which
// SelectConfiguration rejects.
NTSTATUS CUsbDevice::ReadConfigDescriptors() {
  ReleaseConfiguration();
  const ULONG count = DeviceDescriptor.bNumConfigurations;
  if (count == 0) return STATUS_UNSUCCESSFUL;
  ConfigDescriptors = static_cast<PUSB_CONFIGURATION_DESCRIPTOR*>(
      ExAllocatePoolZero(NonPagedPool, count * sizeof(PUSB_CONFIGURATION_DESCRIPTOR), kTag));
  if (!ConfigDescriptors) return STATUS_INSUFFICIENT_RESOURCES;
  ConfigDescriptorCount = count;

  NTSTATUS status = STATUS_UNSUCCESSFUL;
  ULONG size = kConfigReadSize;
  for (ULONG i = 0; i < count; ++i) {
    auto* buffer = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(ExAllocatePoolZero(NonPagedPool, size, kTag));
    if (!buffer) {
      status = STATUS_INSUFFICIENT_RESOURCES;
      continue;
    }
    ULONG returned = 0;
    status = GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, (UCHAR)i, 0, buffer, size, &returned);
    // wTotalLength is read only when the device returned it.
    if (NT_SUCCESS(status) && returned >= 4 && buffer->wTotalLength > size) {
      size = buffer->wTotalLength;
      ExFreePoolWithTag(buffer, kTag);
      buffer = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(ExAllocatePoolZero(NonPagedPool, size, kTag));
      if (!buffer) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        continue;
      }
      status = GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, (UCHAR)i, 0, buffer, size, &returned);
    }
    // Every later parse trusts wTotalLength: it must lie within the bytes returned.
    if (NT_SUCCESS(status) &&
        USBD_ValidateConfigurationDescriptor(buffer, returned, 0, nullptr, kTag) != USBD_STATUS_SUCCESS)
      status = STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(status)) {
      ExFreePoolWithTag(buffer, kTag);
      continue;
    }
    ConfigDescriptors[i] = buffer;
  }
  return status;
}

// Returns null unless the record's header fits `room`, its Length lies between the header size and
// `room`, and its NumberOfPipes fit inside Length. Only then are exactly Length bytes copied into
// pool the caller owns.
PUSBD_INTERFACE_INFORMATION CUsbDevice::CopyInterface(const USBD_INTERFACE_INFORMATION* source, ULONG room) {
  const ULONG header = offsetof(USBD_INTERFACE_INFORMATION, Pipes);
  if (room < header || source->Length < header || source->Length > room) return nullptr;
  if (source->NumberOfPipes > (source->Length - header) / sizeof(USBD_PIPE_INFORMATION)) return nullptr;
  auto* copy = static_cast<PUSBD_INTERFACE_INFORMATION>(ExAllocatePoolZero(NonPagedPool, source->Length, kTag));
  if (copy) memcpy(copy, source, source->Length);
  return copy;
}

// Skips null slots, which a copy loop that stopped early leaves behind.
void CUsbDevice::FreeInterfaceCopies() {
  if (!InterfaceCopies) return;
  for (ULONG i = 0; i < InterfaceCopyCount; ++i)
    if (InterfaceCopies[i]) ExFreePoolWithTag(InterfaceCopies[i], kTag);
  ExFreePoolWithTag(InterfaceCopies, kTag);
  InterfaceCopies = nullptr;
  InterfaceCopyCount = 0;
}

// The list has one extra zeroed entry, which ends it for USBD_CreateConfigurationRequestEx. The
// previous interface copies are replaced only after the device accepted the new configuration; on
// any earlier failure the old copies stay.
NTSTATUS CUsbDevice::SelectConfiguration(ULONG configurationIndex) {
  if (configurationIndex >= ConfigDescriptorCount) configurationIndex = 0;
  if (!ConfigDescriptors || !ConfigDescriptors[configurationIndex]) return STATUS_UNSUCCESSFUL;
  PUSB_CONFIGURATION_DESCRIPTOR configuration = ConfigDescriptors[configurationIndex];
  const ULONG interfaces = configuration->bNumInterfaces;
  if (interfaces == 0) return STATUS_UNSUCCESSFUL;

  if (InterfaceList) ExFreePoolWithTag(InterfaceList, kTag);
  InterfaceList = static_cast<PUSBD_INTERFACE_LIST_ENTRY>(
      ExAllocatePoolZero(NonPagedPool, (interfaces + 1) * sizeof(USBD_INTERFACE_LIST_ENTRY), kTag));
  if (!InterfaceList) return STATUS_INSUFFICIENT_RESOURCES;
  for (ULONG i = 0; i < interfaces; ++i) {
    InterfaceList[i].InterfaceDescriptor =
        USBD_ParseConfigurationDescriptorEx(configuration, configuration, (LONG)i, 0, -1, -1, -1);
    // A gap would end the list early and shift every later interface's index.
    if (!InterfaceList[i].InterfaceDescriptor) return STATUS_UNSUCCESSFUL;
  }

  PURB urb = USBD_CreateConfigurationRequestEx(configuration, InterfaceList);
  if (!urb) return STATUS_UNSUCCESSFUL;
  // Every walk through the URB's interface records is bounded by the length USBD wrote into the
  // header.
  const PUCHAR end = (PUCHAR)urb + urb->UrbHeader.Length;
  PUCHAR walk = (PUCHAR)&urb->UrbSelectConfiguration.Interface;
  for (ULONG i = 0; i < interfaces; ++i) {
    auto* info = (PUSBD_INTERFACE_INFORMATION)walk;
    // A zero Length would leave `walk` where it is and repeat the same record, so the walk stops
    // there.
    if (walk + offsetof(USBD_INTERFACE_INFORMATION, Pipes) > end || info->Length == 0) break;
    // A pipe entry is changed only when all of it lies inside the URB.
    for (ULONG p = 0; p < info->NumberOfPipes && (PUCHAR)&info->Pipes[p + 1] <= end; ++p)
      info->Pipes[p].MaximumTransferSize = i == 0 ? kInterface0TransferSize : kOtherTransferSize;
    walk += info->Length;
  }

  NTSTATUS status = SubmitUrbSync(urb);
  if (!NT_SUCCESS(status) || !USBD_SUCCESS(urb->UrbHeader.Status)) {
    ExFreePool(urb);
    return STATUS_UNSUCCESSFUL;
  }

  FreeInterfaceCopies();
  InterfaceCopies = static_cast<PUSBD_INTERFACE_INFORMATION*>(
      ExAllocatePoolZero(NonPagedPool, interfaces * sizeof(PUSBD_INTERFACE_INFORMATION), kTag));
  if (!InterfaceCopies) {
    ExFreePool(urb);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  InterfaceCopyCount = interfaces;
  walk = (PUCHAR)&urb->UrbSelectConfiguration.Interface;
  // Stops at the first record CopyInterface rejects. The zero-filled array leaves the later slots
  // null, and InterfaceCopy then returns null for them.
  for (ULONG i = 0; i < interfaces && walk < end; ++i) {
    auto* info = (PUSBD_INTERFACE_INFORMATION)walk;
    InterfaceCopies[i] = CopyInterface(info, (ULONG)(end - walk));
    if (!InterfaceCopies[i]) break;
    walk += info->Length;
  }
  ConfigurationIndex = configurationIndex;
  // SelectAltSetting needs this handle to build its select-interface request.
  ConfigurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
  ExFreePool(urb);
  return STATUS_SUCCESS;
}

// Null when no descriptors are read or the stored index is out of range.
PUSB_CONFIGURATION_DESCRIPTOR CUsbDevice::SelectedConfiguration() const {
  if (!ConfigDescriptors || ConfigurationIndex >= ConfigDescriptorCount) return nullptr;
  return ConfigDescriptors[ConfigurationIndex];
}

PUSBD_INTERFACE_INFORMATION CUsbDevice::InterfaceCopy(ULONG interfaceIndex) const {
  if (!InterfaceCopies || interfaceIndex >= InterfaceCopyCount) return nullptr;
  return InterfaceCopies[interfaceIndex];
}

// The result points into the interface copy. It stays valid only until SelectAltSetting replaces
// that copy or the configuration is released.
PUSBD_PIPE_INFORMATION CUsbDevice::Pipe(ULONG pipeIndex, ULONG interfaceIndex) const {
  PUSBD_INTERFACE_INFORMATION info = InterfaceCopy(interfaceIndex);
  if (!info || pipeIndex >= info->NumberOfPipes) return nullptr;
  return &info->Pipes[pipeIndex];
}

// Interface 0 must report pipes in its copy, and the descriptor of its current alternate setting
// must list endpoints.
BOOLEAN CUsbDevice::SelectedInterfaceHasPipes() const {
  PUSB_CONFIGURATION_DESCRIPTOR configuration = SelectedConfiguration();
  PUSBD_INTERFACE_INFORMATION info = InterfaceCopy(0);
  if (!configuration || !info || info->NumberOfPipes == 0) return FALSE;
  PUSB_INTERFACE_DESCRIPTOR descriptor =
      USBD_ParseConfigurationDescriptorEx(configuration, configuration, 0, info->AlternateSetting, -1, -1, -1);
  return descriptor && descriptor->bNumEndpoints != 0;
}

// RequestMutex is held for the whole exchange, so the swap of the interface copy is serialised
// with other synchronous requests. SubmitUrbSync takes the same mutex again; a kernel mutex may be
// reacquired by the thread that owns it.
NTSTATUS CUsbDevice::SelectAltSetting(ULONG interfaceIndex, ULONG alternateSetting) {
  KeWaitForSingleObject(&RequestMutex, Executive, KernelMode, FALSE, nullptr);
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  PUSB_CONFIGURATION_DESCRIPTOR configuration = SelectedConfiguration();
  if (InterfaceCopy(interfaceIndex) && configuration && alternateSetting <= 0xFF) {
    // An interface without alternate setting 1 is treated as single-setting, so only setting 0 is
    // accepted for it.
    if (!USBD_ParseConfigurationDescriptorEx(configuration, configuration, (LONG)interfaceIndex, 1, -1, -1, -1)) {
      // A single-setting interface is always at setting 0.
      status = alternateSetting == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    } else {
      PUSB_INTERFACE_DESCRIPTOR descriptor = USBD_ParseConfigurationDescriptorEx(
          configuration, configuration, (LONG)interfaceIndex, (LONG)alternateSetting, -1, -1, -1);
      // A setting the descriptor does not list is reported as STATUS_INSUFFICIENT_RESOURCES.
      if (!descriptor) {
        status = STATUS_INSUFFICIENT_RESOURCES;
      } else {
        const USHORT size = GET_SELECT_INTERFACE_REQUEST_SIZE(descriptor->bNumEndpoints);
        PURB urb = AllocateUrb(size);
        if (!urb) {
          status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
          UsbBuildSelectInterfaceRequest(urb, size, ConfigurationHandle, descriptor->bInterfaceNumber,
                                         descriptor->bAlternateSetting);
          status = SubmitUrbSync(urb);
          if (!NT_SUCCESS(status) || !USBD_SUCCESS(urb->UrbHeader.Status)) {
            status = STATUS_UNSUCCESSFUL;
          } else {
            // Only the bytes after the Interface field of this URB are offered to CopyInterface,
            // so the copy cannot read past the URB.
            const ULONG room = size - offsetof(struct _URB_SELECT_INTERFACE, Interface);
            PUSBD_INTERFACE_INFORMATION copy = CopyInterface(&urb->UrbSelectInterface.Interface, room);
            if (!copy) {
              status = STATUS_INSUFFICIENT_RESOURCES;
            } else {
              // The old copy is freed only once its replacement exists, so a failure keeps the
              // previous setting's pipes. Pointers Pipe handed out earlier refer to the freed
              // copy.
              ExFreePoolWithTag(InterfaceCopies[interfaceIndex], kTag);
              InterfaceCopies[interfaceIndex] = copy;
            }
          }
          ExFreePoolWithTag(urb, kTag);
        }
      }
    }
  }
  KeReleaseMutex(&RequestMutex, FALSE);
  return status;
}

// No latched error allows everything, and removal refuses everything. Other pipes pass. On the
// error pipe the first transfer after a successful AbortPipe clears the latch and passes; every
// other one is refused. Trace: LatchDataError(P) refuses P, AbortPipe(P) sets ErrorPipeAborted,
// and the next transfer on P clears both flags and goes out.
BOOLEAN CUsbDevice::TransferRefused(USBD_PIPE_HANDLE pipe) {
  if (!DeviceError) return FALSE;
  if (DeviceRemoved) return TRUE;
  if (pipe != ErrorPipe) return FALSE;
  // The pipe was aborted after its error: this transfer restarts streaming on it.
  if (InterlockedExchange(&ErrorPipeAborted, 0)) {
    InterlockedExchange(&DeviceError, 0);
    return FALSE;
  }
  return TRUE;
}

// DeviceError is set last, so a reader that sees it set finds ErrorPipe already stored and the
// abort flag already cleared. Interlocked operations are full barriers.
void CUsbDevice::LatchDataError(USBD_PIPE_HANDLE pipe) {
  InterlockedExchangePointer(&ErrorPipe, pipe);
  InterlockedExchange(&ErrorPipeAborted, 0);
  InterlockedExchange(&DeviceError, 1);
}

// Requests other than the three transfer kinds pass even with an error latched, as long as the
// device is not removed. This lets AbortPipe clear the latch. The wait below needs an IRQL under
// DISPATCH_LEVEL.
NTSTATUS CUsbDevice::SubmitUrbSync(PURB urb) {
  if (DeviceRemoved) return STATUS_DEVICE_NOT_CONNECTED;
  const USHORT function = urb->UrbHeader.Function;
  if ((function == URB_FUNCTION_CONTROL_TRANSFER || function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER ||
       function == URB_FUNCTION_ISOCH_TRANSFER) &&
      TransferRefused(TransferPipe(urb)))
    return STATUS_DEVICE_DATA_ERROR;
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL) return STATUS_UNSUCCESSFUL;
  if (!Irp || !TargetDevice) return STATUS_INSUFFICIENT_RESOURCES;

  KeWaitForSingleObject(&RequestMutex, Executive, KernelMode, FALSE, nullptr);
  // The shared IRP is reinitialised under the mutex for each request, so nothing from the last use
  // carries over.
  IoInitializeIrp(Irp, IoSizeOfIrp((CCHAR)StackSize), (CCHAR)StackSize);
  KeClearEvent(&CompletionEvent);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = urb;
  // The routine is asked for on success, error and cancel alike, so CompletionEvent is always set
  // before the IRP comes back.
  IoSetCompletionRoutine(Irp, OnSyncComplete, this, TRUE, TRUE, TRUE);

  NTSTATUS status = IoCallDriver(TargetDevice, Irp);
  if (status == STATUS_PENDING) {
    LARGE_INTEGER timeout;
    timeout.QuadPart = kSyncTimeout;
    if (KeWaitForSingleObject(&CompletionEvent, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
      IoCancelIrp(Irp);
      // The IRP is reused by the next request: it must be back from the stack first,
      // whether or not the cancel found a routine to call.
      KeWaitForSingleObject(&CompletionEvent, Executive, KernelMode, FALSE, nullptr);
      KeReleaseMutex(&RequestMutex, FALSE);
      return STATUS_IO_TIMEOUT;
    }
    // Only a pending request reads the final status from the IRP; otherwise IoCallDriver's return
    // is the status.
    status = Irp->IoStatus.Status;
  }
  if (!NT_SUCCESS(status) && IsDeviceGone(status)) {
    InterlockedExchange(&DeviceRemoved, 1);
    InterlockedExchange(&DeviceError, 1);
  }
  KeReleaseMutex(&RequestMutex, FALSE);
  return status;
}

// Returning STATUS_MORE_PROCESSING_REQUIRED keeps the I/O manager from completing the IRP, which
// this object owns and reuses.
NTSTATUS CUsbDevice::OnSyncComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  auto* self = static_cast<CUsbDevice*>(context);
  KeSetEvent(&self->CompletionEvent, IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS CUsbDevice::PipeFor(ULONG pipeIndex, ULONG interfaceIndex, PUSBD_PIPE_INFORMATION* pipe) const {
  *pipe = Pipe(pipeIndex, interfaceIndex);
  return *pipe ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Bulk or interrupt pipes only. The direction follows the endpoint address, short transfers are
// allowed, and *transferred is clamped to `length`. SubmitUrbSync refuses at DISPATCH_LEVEL or
// above, so callers must stay below it.
NTSTATUS CUsbDevice::BulkTransferSync(ULONG pipeIndex, ULONG interfaceIndex, PVOID buffer, ULONG length,
                                      PULONG transferred) {
  if (transferred) *transferred = 0;
  PUSBD_PIPE_INFORMATION pipe;
  if (!NT_SUCCESS(PipeFor(pipeIndex, interfaceIndex, &pipe))) return STATUS_UNSUCCESSFUL;
  if ((pipe->PipeType != UsbdPipeTypeBulk && pipe->PipeType != UsbdPipeTypeInterrupt) || !pipe->PipeHandle)
    return STATUS_UNSUCCESSFUL;
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) return STATUS_INSUFFICIENT_RESOURCES;
  const USHORT size = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
  PURB urb = AllocateUrb(size);
  if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
  ULONG flags = USBD_SHORT_TRANSFER_OK;
  if (USB_ENDPOINT_DIRECTION_IN(pipe->EndpointAddress)) flags |= USBD_TRANSFER_DIRECTION_IN;
  UsbBuildInterruptOrBulkTransferRequest(urb, size, pipe->PipeHandle, buffer, nullptr, length, flags, nullptr);
  NTSTATUS status = SubmitUrbSync(urb);
  if (NT_SUCCESS(status) && transferred) {
    ULONG moved = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    *transferred = moved < length ? moved : length;
  }
  ExFreePoolWithTag(urb, kTag);
  return status;
}

// Stores the device, pipe indices and requested length for the completion routines, then
// reinitialises the context's own IRP so one context can be submitted again and again. It returns
// IoCallDriver's status, usually STATUS_PENDING.
NTSTATUS CUsbDevice::SendAsync(UsbTransferContext* context, ULONG pipeIndex, ULONG interfaceIndex, ULONG length,
                               PIO_COMPLETION_ROUTINE routine) {
  context->Device = this;
  context->PipeIndex = pipeIndex;
  context->InterfaceIndex = interfaceIndex;
  context->RequestedLength = length;
  PIRP irp = context->Irp;
  IoInitializeIrp(irp, IoSizeOfIrp((CCHAR)StackSize), (CCHAR)StackSize);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = context->Urb;
  IoSetCompletionRoutine(irp, routine, context, TRUE, TRUE, TRUE);
  return IoCallDriver(TargetDevice, irp);
}

// The latched-error check comes first, so a refused pipe yields STATUS_DEVICE_DATA_ERROR even when
// it is missing. Removal also sets DeviceError, so asynchronous transfers stop after it too. Only
// `size` bytes of the caller's URB buffer are zeroed.
NTSTATUS CUsbDevice::BulkTransferAsync(ULONG pipeIndex, ULONG interfaceIndex, PVOID buffer, ULONG length,
                                       UsbTransferContext* context) {
  PUSBD_PIPE_INFORMATION pipe = Pipe(pipeIndex, interfaceIndex);
  if (DeviceError && (!pipe || TransferRefused(pipe->PipeHandle))) return STATUS_DEVICE_DATA_ERROR;
  if (!pipe || (pipe->PipeType != UsbdPipeTypeBulk && pipe->PipeType != UsbdPipeTypeInterrupt) ||
      !pipe->PipeHandle)
    return STATUS_UNSUCCESSFUL;
  if (!context || !context->Irp || !context->Urb || !TargetDevice) return STATUS_INVALID_PARAMETER;
  const USHORT size = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
  if (context->UrbLength < size) return STATUS_INVALID_PARAMETER;
  PURB urb = context->Urb;
  memset(urb, 0, size);
  ULONG flags = USBD_SHORT_TRANSFER_OK;
  if (USB_ENDPOINT_DIRECTION_IN(pipe->EndpointAddress)) flags |= USBD_TRANSFER_DIRECTION_IN;
  UsbBuildInterruptOrBulkTransferRequest(urb, size, pipe->PipeHandle, buffer, nullptr, length, flags, nullptr);
  return SendAsync(context, pipeIndex, interfaceIndex, length, OnBulkComplete);
}

NTSTATUS CUsbDevice::BulkRead64KAsync(ULONG pipeIndex, ULONG interfaceIndex, PVOID buffer,
                                      UsbTransferContext* context) {
  return BulkTransferAsync(pipeIndex, interfaceIndex, buffer, kBulk64K, context);
}

// Reports STATUS_UNSUCCESSFUL with a count of 0, so the callback still sees a completion and can
// release its transfer.
NTSTATUS CUsbDevice::CompleteWithoutUrb(UsbTransferContext* transfer) {
  transfer->Callback(transfer->CallbackContext, STATUS_UNSUCCESSFUL, 0, transfer);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// The byte count is clamped to the requested length. A data error is latched before the callback
// runs, so a resubmission made from the callback is already refused until the pipe is aborted.
NTSTATUS CUsbDevice::OnBulkComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  auto* transfer = static_cast<UsbTransferContext*>(context);
  PURB urb = transfer->Urb;
  if (!urb) return CompleteWithoutUrb(transfer);
  ULONG moved = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
  if (moved > transfer->RequestedLength) moved = transfer->RequestedLength;
  irp->IoStatus.Information = moved;
  if (irp->IoStatus.Status == STATUS_DEVICE_DATA_ERROR && transfer->Device)
    transfer->Device->LatchDataError(urb->UrbBulkOrInterruptTransfer.PipeHandle);
  transfer->Callback(transfer->CallbackContext, irp->IoStatus.Status, moved, transfer);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// The packet count is `length` divided by the maximum packet size, with the remainder dropped. For
// example, 50,000 bytes on 1024-byte packets give 48 packets covering 49,152 bytes, and packet i
// starts at i × 1024.
NTSTATUS CUsbDevice::IsochReadAsync(ULONG pipeIndex, ULONG interfaceIndex, PVOID buffer, ULONG length,
                                    UsbTransferContext* context) {
  PUSBD_PIPE_INFORMATION pipe = Pipe(pipeIndex, interfaceIndex);
  if (DeviceError && (!pipe || TransferRefused(pipe->PipeHandle))) return STATUS_DEVICE_DATA_ERROR;
  if (!pipe || pipe->PipeType != UsbdPipeTypeIsochronous || !pipe->PipeHandle || pipe->MaximumPacketSize == 0)
    return STATUS_UNSUCCESSFUL;
  const ULONG packetSize = pipe->MaximumPacketSize;
  const ULONG packets = length / packetSize;
  if (packets == 0 || packets > kMaxIsochPackets) return STATUS_UNSUCCESSFUL;
  if (!context || !context->Irp || !context->Urb || !TargetDevice) return STATUS_INVALID_PARAMETER;
  // The packet count follows the pipe; the caller sized its URB buffer itself.
  const USHORT size = IsochUrbSize(packets);
  if (context->UrbLength < size) return STATUS_INVALID_PARAMETER;
  PURB urb = context->Urb;
  memset(urb, 0, size);
  struct _URB_ISOCH_TRANSFER& r = urb->UrbIsochronousTransfer;
  r.Hdr.Length = size;
  r.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
  r.PipeHandle = pipe->PipeHandle;
  r.TransferFlags = USBD_SHORT_TRANSFER_OK | USBD_START_ISO_TRANSFER_ASAP;
  if (USB_ENDPOINT_DIRECTION_IN(pipe->EndpointAddress)) r.TransferFlags |= USBD_TRANSFER_DIRECTION_IN;
  r.TransferBuffer = buffer;
  r.TransferBufferLength = packets * packetSize;
  r.NumberOfPackets = packets;
  for (ULONG i = 0; i < packets; ++i) {
    r.IsoPacket[i].Offset = i * packetSize;
    r.IsoPacket[i].Length = packetSize;
  }
  return SendAsync(context, pipeIndex, interfaceIndex, length, OnIsochComplete);
}

// The count handed on is 0 or 1: whether any packet returned bytes, not how many. The status is
// the URB's USBD status, not the IRP's.
NTSTATUS CUsbDevice::OnIsochComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  auto* transfer = static_cast<UsbTransferContext*>(context);
  PURB urb = transfer->Urb;
  if (!urb) return CompleteWithoutUrb(transfer);
  const struct _URB_ISOCH_TRANSFER& r = urb->UrbIsochronousTransfer;
  ULONG data = 0;
  for (ULONG i = 0; i < r.NumberOfPackets && !data; ++i)
    if (r.IsoPacket[i].Length != 0) data = 1;
  irp->IoStatus.Information = data;
  transfer->Callback(transfer->CallbackContext, r.Hdr.Status, data, transfer);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Goes through SubmitUrbSync, which lets aborts pass while an error is latched. A successful abort
// of the error pipe arms ErrorPipeAborted, so the next transfer on that pipe clears the latch.
NTSTATUS CUsbDevice::AbortPipe(ULONG pipeIndex, ULONG interfaceIndex) {
  PUSBD_PIPE_INFORMATION pipe;
  if (!NT_SUCCESS(PipeFor(pipeIndex, interfaceIndex, &pipe))) return STATUS_UNSUCCESSFUL;
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) return STATUS_INSUFFICIENT_RESOURCES;
  const USHORT size = sizeof(struct _URB_PIPE_REQUEST);
  PURB urb = AllocateUrb(size);
  if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
  urb->UrbPipeRequest.Hdr.Length = size;
  urb->UrbPipeRequest.Hdr.Function = URB_FUNCTION_ABORT_PIPE;
  urb->UrbPipeRequest.PipeHandle = pipe->PipeHandle;
  NTSTATUS status = SubmitUrbSync(urb);
  if (NT_SUCCESS(status) && DeviceError && pipe->PipeHandle == ErrorPipe)
    InterlockedExchange(&ErrorPipeAborted, 1);
  ExFreePoolWithTag(urb, kTag);
  return status;
}

// A 4-byte read learns bLength, then a buffer of exactly that size is read; bLength 26, for
// example, gives a 26-byte buffer. *bytes is the second read's count, and the caller frees the
// result with kTag.
PUSB_STRING_DESCRIPTOR CUsbDevice::GetStringDescriptor(USHORT languageId, UCHAR index, PULONG bytes) {
  *bytes = 0;
  UCHAR head[4] = {};
  ULONG returned = 0;
  if (!NT_SUCCESS(GetDescriptor(USB_STRING_DESCRIPTOR_TYPE, index, languageId, head, sizeof(head), &returned)))
    return nullptr;
  if (returned < 2 || head[0] < 2 || head[1] != USB_STRING_DESCRIPTOR_TYPE) return nullptr;
  const ULONG length = head[0];
  auto* descriptor = static_cast<PUSB_STRING_DESCRIPTOR>(ExAllocatePoolZero(NonPagedPool, length, kTag));
  if (!descriptor) return nullptr;
  if (!NT_SUCCESS(GetDescriptor(USB_STRING_DESCRIPTOR_TYPE, index, languageId, descriptor, length, &returned)) ||
      returned < 2) {
    ExFreePoolWithTag(descriptor, kTag);
    return nullptr;
  }
  *bytes = returned;
  return descriptor;
}

// Uses the first language in string 0's table. The 16 bytes are idVendor, idProduct and then the
// low bytes of the first 12 serial characters. Characters past the string's end stay 0. For
// example, "AB" becomes bytes 0x42, 0x41, which read as 0x4142.
NTSTATUS CUsbDevice::ReadSerialString(UCHAR serial[16]) {
  if (DeviceDescriptor.iSerialNumber == 0) return STATUS_UNSUCCESSFUL;
  ULONG bytes = 0;
  PUSB_STRING_DESCRIPTOR languages = GetStringDescriptor(0, 0, &bytes);
  if (!languages) return STATUS_UNSUCCESSFUL;
  // The table needs its header and one whole language id.
  if (bytes < 4 || languages->bLength < 4) {
    ExFreePoolWithTag(languages, kTag);
    return STATUS_UNSUCCESSFUL;
  }
  USHORT language;
  memcpy(&language, (PUCHAR)languages + 2, sizeof(language));
  ExFreePoolWithTag(languages, kTag);

  PUSB_STRING_DESCRIPTOR text = GetStringDescriptor(language, DeviceDescriptor.iSerialNumber, &bytes);
  if (!text) return STATUS_UNSUCCESSFUL;
  ULONG characters = KxUsbStringCharacters(text, bytes);
  if (characters > 12) characters = 12;
  UCHAR low[12] = {};
  for (ULONG i = 0; i < characters; ++i) {
    WCHAR c;
    memcpy(&c, (PUCHAR)text + 2 + 2 * i, sizeof(c));
    low[i] = (UCHAR)(c & 0xFF);
  }
  ExFreePoolWithTag(text, kTag);
  memcpy(serial, &DeviceDescriptor.idVendor, 2);
  memcpy(serial + 2, &DeviceDescriptor.idProduct, 2);
  // Swapped pairs: read as little-endian 16-bit numbers, the earlier character is high.
  for (ULONG i = 0; i < 12; ++i) serial[4 + i] = low[i ^ 1];
  return STATUS_SUCCESS;
}

// Registry access requires PASSIVE_LEVEL. Only the first link of the returned multi-string is
// used, and an empty list writes nothing. The eight numbers are the vendor id, the product id and
// six from the serial characters.
void CUsbDevice::PublishSerialNumber() {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL || !TargetDevice) return;
  UCHAR serial[16];
  if (!NT_SUCCESS(ReadSerialString(serial))) return;
  PWSTR links = nullptr;
  if (!NT_SUCCESS(IoGetDeviceInterfaces(&kBdaReceiverComponent, TargetDevice, DEVICE_INTERFACE_INCLUDE_NONACTIVE,
                                        &links)) ||
      !links)
    return;
  if (links[0] != 0) {
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, links);
    HANDLE interfaceKey = nullptr;
    if (NT_SUCCESS(IoOpenDeviceInterfaceRegistryKey(&link, KEY_ALL_ACCESS, &interfaceKey))) {
      // "{%04X%04X-%04X-%04X-%04X-%04X%04X%04X}" of the eight 16-bit numbers.
      WCHAR text[39];
      USHORT numbers[8];
      memcpy(numbers, serial, sizeof(numbers));
      static const UCHAR kPositions[8] = {1, 5, 10, 15, 20, 25, 29, 33};
      for (int i = 0; i < 38; ++i) text[i] = u'-';
      text[0] = u'{';
      text[37] = u'}';
      text[38] = 0;
      for (int i = 0; i < 8; ++i) PutHex4(text + kPositions[i], numbers[i]);
      // The settings own the key and the value's name; the text is written with its
      // terminator.
      if (CreateCapabilitiesKey(interfaceKey)) WriteCapabilitiesValue(text, 38 * sizeof(WCHAR), interfaceKey);
      ZwClose(interfaceKey);
    }
  }
  ExFreePool(links);
}

// Counts and handle are reset as well, so later lookups return null until a new configuration is
// read and selected.
void CUsbDevice::ReleaseConfiguration() {
  FreeInterfaceCopies();
  if (InterfaceList) ExFreePoolWithTag(InterfaceList, kTag);
  InterfaceList = nullptr;
  if (ConfigDescriptors) {
    for (ULONG i = 0; i < ConfigDescriptorCount; ++i)
      if (ConfigDescriptors[i]) ExFreePoolWithTag(ConfigDescriptors[i], kTag);
    ExFreePoolWithTag(ConfigDescriptors, kTag);
  }
  ConfigDescriptors = nullptr;
  ConfigDescriptorCount = 0;
  ConfigurationHandle = nullptr;
}
