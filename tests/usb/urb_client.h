// What the USB tests use to talk to a PDO with URBs alone: an IRP per request with a
// completion that records what happened, URB builders, and configuration selection
// done the way a client driver does it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/kernel/io.h"
#include "platform/kernel/kx.h"
#include "platform/usb/kx_usb.h"
#include "platform/usb/usbdlib.h"

namespace usbtest {

// Completion order across requests, by request id.
class CompletionLog {
 public:
  void Add(int id) {
    std::lock_guard<std::mutex> guard(lock_);
    ids_.push_back(id);
  }
  std::vector<int> Ids() const {
    std::lock_guard<std::mutex> guard(lock_);
    return ids_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<int> ids_;
};

// One IRP and one URB buffer, reusable. The completion keeps the IRP (it returns
// STATUS_MORE_PROCESSING_REQUIRED), so the request can be sent again.
class Request {
 public:
  explicit Request(size_t urbBytes = sizeof(URB), int id = 0, CompletionLog* log = nullptr)
      : urb_((urbBytes + 7) / 8, 0), bytes_(urbBytes), id_(id), log_(log) {}
  // A request still with the bus is cancelled first, so the bus never holds a freed IRP.
  ~Request() {
    if (!irp_) return;
    if (sent_ && !done()) {
      IoCancelIrp(irp_);
      kx::clock::Quiesce();
    }
    IoFreeIrp(irp_);
  }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  PURB urb() { return reinterpret_cast<PURB>(urb_.data()); }
  size_t bytes() const { return bytes_; }
  PIRP irp() const { return irp_; }

  // Sends this request's URB.
  NTSTATUS Send(PDEVICE_OBJECT pdo) { return SendControl(pdo, IOCTL_INTERNAL_USB_SUBMIT_URB, urb()); }
  // Sends an internal device control with Argument1 = `argument`.
  NTSTATUS SendControl(PDEVICE_OBJECT pdo, ULONG code, PVOID argument) {
    PIO_STACK_LOCATION next = Prepare(pdo, code);
    next->Parameters.Others.Argument1 = argument;
    return IoCallDriver(pdo, irp_);
  }
  // The idle notification: the callback information as METHOD_NEITHER input.
  NTSTATUS SendIdle(PDEVICE_OBJECT pdo, USB_IDLE_CALLBACK_INFO* info, ULONG length = sizeof(USB_IDLE_CALLBACK_INFO)) {
    PIO_STACK_LOCATION next = Prepare(pdo, IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION);
    next->Parameters.DeviceIoControl.InputBufferLength = length;
    next->Parameters.DeviceIoControl.Type3InputBuffer = info;
    return IoCallDriver(pdo, irp_);
  }

  int completions() const { return completions_.load(); }
  bool done() const { return completions_.load() > 0; }
  NTSTATUS status() const { return status_; }
  USBD_STATUS usbd() { return urb()->UrbHeader.Status; }
  KIRQL completionIrql() const { return irql_; }
  std::thread::id completionThread() const { return thread_; }

 private:
  // A fresh IRP (or the old one re-initialised) with the next stack location set up
  // for an internal device control and this request's completion routine.
  PIO_STACK_LOCATION Prepare(PDEVICE_OBJECT pdo, ULONG code) {
    if (!irp_) irp_ = IoAllocateIrp(pdo->StackSize, FALSE);
    else IoReuseIrp(irp_, STATUS_SUCCESS);
    completions_ = 0;
    sent_ = true;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp_);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    IoSetCompletionRoutine(irp_, &Request::Completed, this, TRUE, TRUE, TRUE);
    return next;
  }

  static NTSTATUS Completed(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* self = static_cast<Request*>(context);
    self->status_ = irp->IoStatus.Status;
    self->irql_ = KeGetCurrentIrql();
    self->thread_ = std::this_thread::get_id();
    if (self->log_) self->log_->Add(self->id_);
    self->completions_.fetch_add(1);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }

  std::vector<uint64_t> urb_;  // 8-byte aligned, as pool memory is
  size_t bytes_;
  int id_;
  CompletionLog* log_;
  PIRP irp_ = nullptr;
  bool sent_ = false;
  std::atomic<int> completions_{0};
  NTSTATUS status_ = STATUS_PENDING;
  KIRQL irql_ = 0xFF;
  std::thread::id thread_;
};

// ---- URB builders --------------------------------------------------------------------

inline void BuildDescriptor(Request& r, UCHAR type, UCHAR index, USHORT language, void* buffer, ULONG length) {
  memset(r.urb(), 0, r.bytes());
  UsbBuildGetDescriptorRequest(r.urb(), sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), type, index, language, buffer,
                               nullptr, length, nullptr);
}

inline void BuildBulk(Request& r, USBD_PIPE_HANDLE pipe, void* buffer, ULONG length, bool in) {
  memset(r.urb(), 0, r.bytes());
  UsbBuildInterruptOrBulkTransferRequest(r.urb(), sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe, buffer,
                                         nullptr, length,
                                         USBD_SHORT_TRANSFER_OK | (in ? USBD_TRANSFER_DIRECTION_IN : 0), nullptr);
}

inline void BuildAbort(Request& r, USBD_PIPE_HANDLE pipe) {
  memset(r.urb(), 0, r.bytes());
  r.urb()->UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
  r.urb()->UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
  r.urb()->UrbPipeRequest.PipeHandle = pipe;
}

// An isochronous IN read of `packets` packets of `packetSize` bytes, laid out as the
// driver lays them out. The Request needs GET_ISO_URB_SIZE(packets) bytes.
inline void BuildIsoch(Request& r, USBD_PIPE_HANDLE pipe, void* buffer, ULONG packets, ULONG packetSize) {
  memset(r.urb(), 0, r.bytes());
  struct _URB_ISOCH_TRANSFER& u = r.urb()->UrbIsochronousTransfer;
  u.Hdr.Length = static_cast<USHORT>(r.bytes());
  u.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
  u.PipeHandle = pipe;
  u.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK | USBD_START_ISO_TRANSFER_ASAP;
  u.TransferBuffer = buffer;
  u.TransferBufferLength = packets * packetSize;
  u.NumberOfPackets = packets;
  for (ULONG i = 0; i < packets; ++i) {
    u.IsoPacket[i].Offset = i * packetSize;
    u.IsoPacket[i].Length = packetSize;
  }
}

// Sends and lets the bus settle; the request must have completed exactly once.
inline NTSTATUS SendAndSettle(Request& r, PDEVICE_OBJECT pdo) {
  NTSTATUS returned = r.Send(pdo);
  kx::clock::Quiesce();
  EXPECT_EQ(returned, STATUS_PENDING) << "the bus completes every URB later, on its own thread";
  EXPECT_EQ(r.completions(), 1);
  return r.status();
}

// ---- configuration ------------------------------------------------------------------

// A device read and configured as a client driver does it: device descriptor,
// configuration descriptor (265 bytes first, the whole wTotalLength when longer),
// interface 0..n-1 at alternate setting 0, the returned interface information kept.
struct Configured {
  USB_DEVICE_DESCRIPTOR device = {};
  std::vector<uint8_t> configuration;
  int configurationReads = 0;
  USBD_CONFIGURATION_HANDLE handle = nullptr;
  std::vector<std::vector<uint8_t>> interfaces;  // USBD_INTERFACE_INFORMATION copies

  PUSB_CONFIGURATION_DESCRIPTOR Descriptor() {
    return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration.data());
  }
  PUSBD_INTERFACE_INFORMATION Interface(size_t i) {
    return reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(interfaces.at(i).data());
  }
  USBD_PIPE_INFORMATION& PipeInfo(size_t interfaceIndex, size_t pipe) {
    PUSBD_INTERFACE_INFORMATION info = Interface(interfaceIndex);
    EXPECT_LT(pipe, info->NumberOfPipes);
    return info->Pipes[pipe];
  }
  USBD_PIPE_HANDLE Pipe(size_t pipe, size_t interfaceIndex = 0) { return PipeInfo(interfaceIndex, pipe).PipeHandle; }
};

inline NTSTATUS ReadConfiguration(PDEVICE_OBJECT pdo, Configured* c) {
  Request r;
  BuildDescriptor(r, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, &c->device, sizeof(c->device));
  NTSTATUS status = SendAndSettle(r, pdo);
  if (!NT_SUCCESS(status)) return status;
  EXPECT_EQ(r.urb()->UrbControlDescriptorRequest.TransferBufferLength, sizeof(USB_DEVICE_DESCRIPTOR));
  size_t size = 265;
  for (;;) {
    std::vector<uint8_t> buffer(size, 0);
    BuildDescriptor(r, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, buffer.data(), static_cast<ULONG>(size));
    status = SendAndSettle(r, pdo);
    c->configurationReads++;
    if (!NT_SUCCESS(status)) return status;
    ULONG got = r.urb()->UrbControlDescriptorRequest.TransferBufferLength;
    auto* d = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(buffer.data());
    if (got >= sizeof(USB_CONFIGURATION_DESCRIPTOR) && d->wTotalLength > size) {
      size = d->wTotalLength;
      continue;
    }
    buffer.resize(got);
    c->configuration = buffer;
    break;
  }
  if (!USBD_SUCCESS(USBD_ValidateConfigurationDescriptor(c->Descriptor(), static_cast<ULONG>(c->configuration.size()),
                                                         1, nullptr, 0))) {
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

// Selects the configuration read by ReadConfiguration; `maximumTransfer` goes into
// every pipe of interface 0 (the others get 0x20000).
inline NTSTATUS SelectConfiguration(PDEVICE_OBJECT pdo, Configured* c, ULONG maximumTransfer = 0xFFFF) {
  PUSB_CONFIGURATION_DESCRIPTOR d = c->Descriptor();
  std::vector<USBD_INTERFACE_LIST_ENTRY> list;
  for (LONG i = 0; i < d->bNumInterfaces; ++i) {
    PUSB_INTERFACE_DESCRIPTOR id = USBD_ParseConfigurationDescriptorEx(d, d, i, 0, -1, -1, -1);
    if (!id) return STATUS_UNSUCCESSFUL;
    list.push_back({id, nullptr});
  }
  list.push_back({nullptr, nullptr});
  PURB urb = USBD_CreateConfigurationRequestEx(d, list.data());
  if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
  for (size_t i = 0; i + 1 < list.size(); ++i) {
    for (ULONG p = 0; p < list[i].Interface->NumberOfPipes; ++p) {
      list[i].Interface->Pipes[p].MaximumTransferSize = i == 0 ? maximumTransfer : 0x20000;
    }
  }
  // Sent from a request whose URB is the helper's allocation.
  Request r(0);
  NTSTATUS returned = r.SendControl(pdo, IOCTL_INTERNAL_USB_SUBMIT_URB, urb);
  kx::clock::Quiesce();
  EXPECT_EQ(returned, STATUS_PENDING);
  EXPECT_EQ(r.completions(), 1);
  NTSTATUS status = r.status();
  if (NT_SUCCESS(status)) {
    c->handle = urb->UrbSelectConfiguration.ConfigurationHandle;
    c->interfaces.clear();
    for (size_t i = 0; i + 1 < list.size(); ++i) {
      auto* bytes = reinterpret_cast<uint8_t*>(list[i].Interface);
      c->interfaces.emplace_back(bytes, bytes + list[i].Interface->Length);
    }
  }
  ExFreePool(urb);
  return status;
}

// SELECT_INTERFACE as the driver builds it: 24 x endpoints + 56 bytes, the interface
// information's Length the URB's minus 32 (both read as the 64-bit layout's). On
// success the interface copy is replaced.
inline NTSTATUS SelectAlternate(PDEVICE_OBJECT pdo, Configured* c, UCHAR interfaceNumber, UCHAR setting) {
  PUSB_CONFIGURATION_DESCRIPTOR d = c->Descriptor();
  PUSB_INTERFACE_DESCRIPTOR id = USBD_ParseConfigurationDescriptorEx(d, d, interfaceNumber, setting, -1, -1, -1);
  if (!id) return STATUS_INSUFFICIENT_RESOURCES;
  const USHORT length = static_cast<USHORT>(24 * id->bNumEndpoints + 56);
  Request r(length);
  memset(r.urb(), 0, r.bytes());
  UsbBuildSelectInterfaceRequest(r.urb(), length, c->handle, interfaceNumber, setting);
  r.urb()->UrbSelectInterface.Interface.Length = static_cast<USHORT>(length - 32);
  NTSTATUS status = SendAndSettle(r, pdo);
  if (NT_SUCCESS(status)) {
    auto* bytes = reinterpret_cast<uint8_t*>(&r.urb()->UrbSelectInterface.Interface);
    c->interfaces.at(interfaceNumber).assign(bytes, bytes + GET_USBD_INTERFACE_SIZE(id->bNumEndpoints));
  }
  return status;
}

// A virtual-time test: the bus thread and its timers follow the test's clock.
class UsbTest : public ::testing::Test {
 protected:
  void SetUp() override { kx::clock::UseVirtualTime(); }
};

}  // namespace usbtest
