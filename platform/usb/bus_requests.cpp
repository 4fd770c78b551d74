// Requests on the default pipe: descriptors, configuration and interface selection,
// pipe abort, vendor and class requests. They never wait: each runs to its end on the
// bus thread when it reaches the front of the device's queue.

#include <algorithm>
#include <cstring>

#include "platform/usb/bus_private.h"

namespace kx::usb::detail {

// The setting and its endpoint descriptors (those between it and the next interface
// descriptor); false when absent or when fewer endpoints follow than it announces.
bool FindSetting(std::vector<uint8_t>& configuration, uint8_t number, uint8_t alternate, Setting* out) {
  // The three -1s leave class, subclass and protocol unmatched, so only the interface number and
  // alternate setting pick the descriptor, searched from the start of the configuration.
  PUSB_CONFIGURATION_DESCRIPTOR c = AsConfiguration(configuration);
  PUSB_INTERFACE_DESCRIPTOR i = USBD_ParseConfigurationDescriptorEx(c, c, number, alternate, -1, -1, -1);
  if (!i) return false;
  out->interface = i;
  out->endpoints.clear();
  // The scan starts just past the interface descriptor so that it does not find that descriptor
  // itself and stop at once.
  PVOID from = reinterpret_cast<uint8_t*>(i) + i->bLength;
  // Each round resumes after the previous descriptor's bLength and stops at the next interface
  // descriptor or when nothing more lies within wTotalLength; endpoint descriptors shorter than
  // their struct are skipped and so do not count.
  while (PUSB_COMMON_DESCRIPTOR d = USBD_ParseDescriptors(c, c->wTotalLength, from, -1)) {
    if (d->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE) break;
    if (d->bDescriptorType == USB_ENDPOINT_DESCRIPTOR_TYPE && d->bLength >= sizeof(USB_ENDPOINT_DESCRIPTOR)) {
      out->endpoints.push_back(reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(d));
    }
    from = reinterpret_cast<uint8_t*>(d) + d->bLength;
  }
  // Surplus endpoints pass; Install reads only the first bNumEndpoints. With bNumEndpoints 2,
  // three endpoint descriptors succeed and one fails.
  return out->endpoints.size() >= i->bNumEndpoints;
}

USBD_STATUS Bus::RunControl(Device& dev, Transfer& t, Ticks now) {
  // Every function not listed here is taken as a vendor or class request.
  switch (t.urb->UrbHeader.Function) {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: return GetDescriptor(dev, t);
    case URB_FUNCTION_SELECT_CONFIGURATION: return SelectConfiguration(dev, t.urb, now);
    case URB_FUNCTION_SELECT_INTERFACE: return SelectInterface(dev, t.urb, now);
    case URB_FUNCTION_ABORT_PIPE: return AbortPipe(dev, t.urb, now);
    default: return VendorOrClass(dev, t, now);
  }
}

USBD_STATUS Bus::GetDescriptor(Device& dev, Transfer& t) {
  struct _URB_CONTROL_DESCRIPTOR_REQUEST& r = t.urb->UrbControlDescriptorRequest;
  const ULONG asked = r.TransferBufferLength;
  // A zero-length request may come without a buffer.
  if (asked && !r.TransferBuffer) return USBD_STATUS_INVALID_PARAMETER;
  std::vector<uint8_t> bytes;
  switch (r.DescriptorType) {
    case USB_DEVICE_DESCRIPTOR_TYPE: bytes = dev.backend->DeviceDescriptor(); break;
    case USB_CONFIGURATION_DESCRIPTOR_TYPE: bytes = dev.backend->ConfigurationDescriptor(r.Index); break;
    case USB_STRING_DESCRIPTOR_TYPE: bytes = dev.backend->StringDescriptor(r.Index, r.LanguageId); break;
    default: break;
  }
  // A descriptor type not served above also leaves the bytes empty and stalls, unless the backend
  // reports the device removed.
  if (bytes.empty()) {
    if (dev.backend->Removed()) dev.gone = true;
    return dev.gone ? USBD_STATUS_DEVICE_GONE : USBD_STATUS_STALL_PID;
  }
  // The copy is cut to what was asked: 9 bytes asked of a 32-byte configuration descriptor copy 9
  // and report 9.
  t.done = std::min<size_t>(bytes.size(), asked);
  if (t.done) memcpy(r.TransferBuffer, bytes.data(), t.done);
  return USBD_STATUS_SUCCESS;
}

USBD_STATUS Bus::SelectConfiguration(Device& dev, PURB urb, Ticks now) {
  struct _URB_SELECT_CONFIGURATION& r = urb->UrbSelectConfiguration;
  // No descriptor means unconfigure; busChanges is bumped even when the backend fails, since the
  // call may still have changed the device.
  if (!r.ConfigurationDescriptor) {
    Result result = dev.backend->SetConfiguration(0, now);
    dev.busChanges++;
    if (result != Result::Ok) return UsbdOf(result);
    RetirePipes(dev, -1);
    dev.configuration.clear();
    dev.configurationHandle = nullptr;
    r.ConfigurationHandle = nullptr;
    return USBD_STATUS_SUCCESS;
  }
  // The bus trusts only the device's own copy of the configuration the driver names.
  const uint8_t value = r.ConfigurationDescriptor->bConfigurationValue;
  std::vector<uint8_t> configuration;
  std::vector<uint8_t> d = dev.backend->DeviceDescriptor();
  // bNumConfigurations bounds the search; without a whole device descriptor only index 0 is tried.
  // The first copy that validates and carries the requested value wins.
  const size_t count = d.size() >= sizeof(USB_DEVICE_DESCRIPTOR) ? d[offsetof(USB_DEVICE_DESCRIPTOR, bNumConfigurations)] : 1;
  for (size_t index = 0; index < count && configuration.empty(); ++index) {
    std::vector<uint8_t> c = dev.backend->ConfigurationDescriptor(static_cast<uint8_t>(index));
    if (USBD_SUCCESS(USBD_ValidateConfigurationDescriptor(AsConfiguration(c), static_cast<ULONG>(c.size()), 1,
                                                          nullptr, 0)) &&
        AsConfiguration(c)->bConfigurationValue == value) {
      configuration.swap(c);
    }
  }
  if (configuration.empty()) return USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR;

  // Check every interface entry of the request before anything changes.
  const size_t interfaces = AsConfiguration(configuration)->bNumInterfaces;
  std::vector<std::pair<PUSBD_INTERFACE_INFORMATION, Setting>> entries;
  // The interface entries follow the URB's fixed part back to back, each as long as its own Length
  // field says.
  size_t offset = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
  for (size_t k = 0; k < interfaces; ++k) {
    // The entry's header must lie inside the URB before any of its fields are read.
    if (offset + offsetof(USBD_INTERFACE_INFORMATION, Pipes) > urb->UrbHeader.Length) {
      return USBD_STATUS_INVALID_PARAMETER;
    }
    auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<uint8_t*>(urb) + offset);
    Setting setting;
    // An entry must cover its header, end inside the URB, name a setting the device's copy has,
    // and leave room for one pipe record per endpoint.
    if (info->Length < offsetof(USBD_INTERFACE_INFORMATION, Pipes) || offset + info->Length > urb->UrbHeader.Length ||
        !FindSetting(configuration, info->InterfaceNumber, info->AlternateSetting, &setting) ||
        info->Length < GET_USBD_INTERFACE_SIZE(setting.interface->bNumEndpoints)) {
      return USBD_STATUS_INVALID_PARAMETER;
    }
    // Two entries for one interface are refused.
    for (const auto& entry : entries) {
      if (entry.first->InterfaceNumber == info->InterfaceNumber) return USBD_STATUS_INVALID_PARAMETER;
    }
    entries.emplace_back(info, std::move(setting));
    offset += info->Length;
  }

  // The backend is only called once every entry has passed, so a refused request leaves the device
  // as it was.
  Result result = dev.backend->SetConfiguration(value, now);
  dev.busChanges++;
  if (result != Result::Ok) return UsbdOf(result);
  RetirePipes(dev, -1);
  dev.configuration.swap(configuration);
  // A fresh handle each time, so a handle from an earlier selection no longer matches in
  // SelectInterface.
  dev.configurationHandle = NewHandle();
  r.ConfigurationHandle = dev.configurationHandle;
  for (auto& [info, setting] : entries) {
    // Alternate 0 is what SetConfiguration leaves in place, so only other alternates need a
    // SetInterface.
    if (info->AlternateSetting != 0) {
      result = dev.backend->SetInterface(info->InterfaceNumber, info->AlternateSetting, now);
      if (result != Result::Ok) return UsbdOf(result);
    }
    Install(dev, setting, info);
  }
  return USBD_STATUS_SUCCESS;
}

USBD_STATUS Bus::SelectInterface(Device& dev, PURB urb, Ticks now) {
  struct _URB_SELECT_INTERFACE& r = urb->UrbSelectInterface;
  // Without a configuration there is no handle, so every selection is refused until one is chosen.
  if (!dev.configurationHandle || r.ConfigurationHandle != dev.configurationHandle) {
    return USBD_STATUS_INVALID_PARAMETER;
  }
  PUSBD_INTERFACE_INFORMATION info = &r.Interface;
  const size_t offset = offsetof(struct _URB_SELECT_INTERFACE, Interface);
  Setting setting;
  // The same checks as for a SelectConfiguration entry, against the configuration stored at
  // selection.
  if (info->Length < offsetof(USBD_INTERFACE_INFORMATION, Pipes) || offset + info->Length > urb->UrbHeader.Length ||
      !FindSetting(dev.configuration, info->InterfaceNumber, info->AlternateSetting, &setting) ||
      info->Length < GET_USBD_INTERFACE_SIZE(setting.interface->bNumEndpoints)) {
    return USBD_STATUS_INVALID_PARAMETER;
  }
  Result result = dev.backend->SetInterface(info->InterfaceNumber, info->AlternateSetting, now);
  dev.busChanges++;
  if (result != Result::Ok) return UsbdOf(result);
  Install(dev, setting, info);
  return USBD_STATUS_SUCCESS;
}

USBD_STATUS Bus::AbortPipe(Device& dev, PURB urb, Ticks now) {
  Pipe* pipe = FindPipe(dev, urb->UrbPipeRequest.PipeHandle);
  if (!pipe) return USBD_STATUS_INVALID_PIPE_HANDLE;
  // The cancelled transfers complete ahead of the abort request itself.
  CancelQueue(pipe->queue, USBD_STATUS_CANCELED);
  // The pipe's isochronous schedule restarts from now instead of after the cancelled transfers'
  // intervals.
  pipe->nextFree = now;
  dev.backend->Abort(pipe->address, now);
  dev.busChanges++;
  return USBD_STATUS_SUCCESS;
}

USBD_STATUS Bus::VendorOrClass(Device& dev, Transfer& t, Ticks now) {
  PURB urb = t.urb;
  struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& r = urb->UrbControlVendorClassRequest;
  const ULONG length = r.TransferBufferLength;
  // wLength is 16 bits, so a longer buffer cannot be described in the setup packet.
  if (length > 0xFFFF || (length && !r.TransferBuffer)) return USBD_STATUS_INVALID_PARAMETER;
  const USHORT function = urb->UrbHeader.Function;
  // The device, interface and endpoint codes of each kind are consecutive, so the distance from
  // the kind's DEVICE code is the recipient: CLASS_INTERFACE minus CLASS_DEVICE gives 1, the
  // interface.
  const bool vendor = function <= URB_FUNCTION_VENDOR_ENDPOINT;
  const uint8_t recipient =
      static_cast<uint8_t>(function - (vendor ? URB_FUNCTION_VENDOR_DEVICE : URB_FUNCTION_CLASS_DEVICE));
  SetupPacket setup;
  // Direction in bit 7, type in bits 5-6, recipient in the low bits: a vendor IN request to an
  // interface gives 0x80|0x40|1 = 0xC1, plus any reserved bits the driver set.
  setup.requestType = static_cast<uint8_t>(((r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) ? 0x80 : 0x00) |
                                           (vendor ? 0x40 : 0x20) | recipient | r.RequestTypeReservedBits);
  setup.request = r.Request;
  setup.value = r.Value;
  setup.index = r.Index;
  setup.length = static_cast<uint16_t>(length);
  size_t moved = 0;
  Result result = dev.backend->Control(setup, static_cast<uint8_t*>(r.TransferBuffer), &moved, now);
  dev.busChanges++;
  // Capped at the buffer's length in case the backend reports more than it was given.
  t.done = std::min<size_t>(moved, length);
  return UsbdOf(result);
}

// Gives the interface its setting: new handles, the old pipes' transfers cancelled.
void Bus::Install(Device& dev, const Setting& setting, PUSBD_INTERFACE_INFORMATION info) {
  const USB_INTERFACE_DESCRIPTOR* i = setting.interface;
  RetirePipes(dev, i->bInterfaceNumber);
  info->Class = i->bInterfaceClass;
  info->SubClass = i->bInterfaceSubClass;
  info->Protocol = i->bInterfaceProtocol;
  info->Reserved = 0;
  // Each installation hands out new interface and pipe handles; those of the retired pipes no
  // longer resolve.
  info->InterfaceHandle = NewHandle();
  info->NumberOfPipes = i->bNumEndpoints;
  // FindSetting guaranteed at least this many endpoint pointers, and the length check guaranteed
  // room for this many Pipes entries.
  for (ULONG k = 0; k < info->NumberOfPipes; ++k) {
    const USB_ENDPOINT_DESCRIPTOR* e = setting.endpoints[k];
    auto pipe = std::make_unique<Pipe>();
    pipe->handle = NewHandle();
    pipe->interfaceNumber = i->bInterfaceNumber;
    pipe->address = e->bEndpointAddress;
    // The low two bits of bmAttributes are the transfer type, numbered as USBD_PIPE_TYPE: 0
    // control, 1 isochronous, 2 bulk, 3 interrupt.
    pipe->type = static_cast<USBD_PIPE_TYPE>(e->bmAttributes & USB_ENDPOINT_TYPE_MASK);
    // Bits 11-12 of wMaxPacketSize count extra high-speed transactions, not bytes.
    pipe->maxPacket = static_cast<uint16_t>(e->wMaxPacketSize & 0x7FF);
    pipe->interval = e->bInterval;
    USBD_PIPE_INFORMATION& p = info->Pipes[k];
    p.MaximumPacketSize = pipe->maxPacket;
    p.EndpointAddress = pipe->address;
    p.Interval = pipe->interval;
    p.PipeType = pipe->type;
    p.PipeHandle = pipe->handle;
    dev.pipes.push_back(std::move(pipe));
  }
}

// Drops the pipes of one interface (-1: all), cancelling what they still hold.
void Bus::RetirePipes(Device& dev, int interfaceNumber) {
  for (auto it = dev.pipes.begin(); it != dev.pipes.end();) {
    Pipe& pipe = **it;
    // With -1 the first test fails, so every pipe is retired.
    if (interfaceNumber >= 0 && pipe.interfaceNumber != interfaceNumber) {
      ++it;
      continue;
    }
    CancelQueue(pipe.queue, USBD_STATUS_CANCELED);
    if (!pipe.queue.empty()) {
      // IoCancelIrp is completing these already; keep the pipe until its routine ran,
      // without a handle so nothing new reaches it.
      pipe.handle = nullptr;
      ++it;
      continue;
    }
    // Only a pipe whose queue is empty is destroyed here; its unique_ptr frees it.
    it = dev.pipes.erase(it);
  }
}

}  // namespace kx::usb::detail
