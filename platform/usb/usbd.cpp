// Descriptor parsing and the select-configuration request a client driver builds.

#include <cstring>

#include "platform/kernel/ke.h"
#include "platform/usb/usbdlib.h"

namespace {

const ULONG kUsbdTag = KX_TAG('U', 's', 'b', 'd');
// Interface numbers are 8-bit, so a list longer than this has lost its terminator.
const size_t kMaxListEntries = 256;

const uint8_t* Bytes(const void* p) { return static_cast<const uint8_t*>(p); }

// Offset of `p` inside [base, base + length), or -1 when it lies outside.
ptrdiff_t OffsetIn(const void* base, size_t length, const void* p) {
  uintptr_t b = reinterpret_cast<uintptr_t>(base);
  uintptr_t q = reinterpret_cast<uintptr_t>(p);
  if (q < b || q - b >= length) return -1;
  return static_cast<ptrdiff_t>(q - b);
}

bool ConfigurationHeaderOk(const USB_CONFIGURATION_DESCRIPTOR* c) {
  return c && c->bDescriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE &&
         c->bLength >= sizeof(USB_CONFIGURATION_DESCRIPTOR) && c->wTotalLength >= sizeof(USB_CONFIGURATION_DESCRIPTOR);
}

bool Matches(LONG wanted, UCHAR value) { return wanted == -1 || wanted == value; }

}  // namespace

KX_API PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID descriptorBuffer, ULONG totalLength, PVOID startPosition,
                                                    LONG descriptorType) {
  if (!descriptorBuffer || !startPosition) return nullptr;
  // The start must lie inside the buffer; a start exactly at the end gives -1 and so null, even
  // though such a walk would have found nothing anyway.
  ptrdiff_t at = OffsetIn(descriptorBuffer, totalLength, startPosition);
  if (at < 0) return nullptr;
  const uint8_t* base = Bytes(descriptorBuffer);
  // Each step checks that bLength fits in the bytes left, so pos never passes totalLength. For
  // example, with totalLength 32 and pos 30, the 2-byte header is still read; a bLength of 2 moves
  // pos to 32 and the loop ends.
  for (size_t pos = static_cast<size_t>(at); totalLength - pos >= sizeof(USB_COMMON_DESCRIPTOR);) {
    auto* d = reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(const_cast<uint8_t*>(base + pos));
    // A zero length would never move on; a length past the end is not all there.
    if (d->bLength < sizeof(USB_COMMON_DESCRIPTOR) || d->bLength > totalLength - pos) return nullptr;
    // The byte type is promoted and compared with the LONG argument. A descriptorType outside
    // 0..255 (other than -1) therefore never matches, and the walk runs to the end.
    if (descriptorType == -1 || d->bDescriptorType == descriptorType) return d;
    pos += d->bLength;
  }
  return nullptr;
}

KX_API PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR configuration,
                                                                     PVOID startPosition, LONG interfaceNumber,
                                                                     LONG alternateSetting, LONG interfaceClass,
                                                                     LONG interfaceSubClass, LONG interfaceProtocol) {
  if (!ConfigurationHeaderOk(configuration)) return nullptr;
  const ULONG total = configuration->wTotalLength;
  // A null start searches from the configuration header itself. The header's type is not
  // interface, so the first call steps past it.
  PVOID from = startPosition ? startPosition : configuration;
  while (PUSB_COMMON_DESCRIPTOR d = USBD_ParseDescriptors(configuration, total, from, USB_INTERFACE_DESCRIPTOR_TYPE)) {
    // Moving past the found descriptor before any test means the next search can never return it
    // again. This holds even when it is skipped as short or does not match.
    from = const_cast<uint8_t*>(Bytes(d) + d->bLength);
    // A descriptor typed as interface but shorter than 9 bytes would have its fields read past its
    // own bLength, so it is skipped rather than matched.
    if (d->bLength < sizeof(USB_INTERFACE_DESCRIPTOR)) continue;
    auto* i = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(d);
    if (Matches(interfaceNumber, i->bInterfaceNumber) && Matches(alternateSetting, i->bAlternateSetting) &&
        Matches(interfaceClass, i->bInterfaceClass) && Matches(interfaceSubClass, i->bInterfaceSubClass) &&
        Matches(interfaceProtocol, i->bInterfaceProtocol)) {
      return i;
    }
  }
  return nullptr;
}

KX_API USBD_STATUS USBD_ValidateConfigurationDescriptor(PUSB_CONFIGURATION_DESCRIPTOR configuration,
                                                        ULONG bufferLength, USHORT, PUCHAR* offset, ULONG) {
  // Every failure offset is counted from the start of the configuration descriptor. The lambda is
  // only used once configuration is known to be non-null.
  auto fail = [&](USBD_STATUS status, size_t at) {
    if (offset) *offset = const_cast<PUCHAR>(Bytes(configuration)) + at;
    return status;
  };
  if (!configuration || bufferLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
      configuration->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE ||
      configuration->bLength < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
    return configuration ? fail(USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR, 0)
                         : USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR;
  }
  const size_t total = configuration->wTotalLength;
  // wTotalLength must cover the header itself and no more than the request returned. The reported
  // offset is 2, where the wTotalLength field sits.
  if (total < configuration->bLength || total > bufferLength) {
    return fail(USBD_STATUS_BAD_CONFIG_DESC_LENGTH, offsetof(USB_CONFIGURATION_DESCRIPTOR, wTotalLength));
  }
  const uint8_t* base = Bytes(configuration);
  // Because each length is checked against total - pos, pos lands exactly on total when the walk
  // succeeds, never past it.
  for (size_t pos = 0; pos < total;) {
    // A single trailing byte cannot hold a descriptor header, so it is reported at its own
    // position.
    if (total - pos < sizeof(USB_COMMON_DESCRIPTOR)) return fail(USBD_STATUS_BAD_DESCRIPTOR, pos);
    const UCHAR length = base[pos];
    const UCHAR type = base[pos + 1];
    if (length < sizeof(USB_COMMON_DESCRIPTOR) || length > total - pos ||
        (type == USB_INTERFACE_DESCRIPTOR_TYPE && length < sizeof(USB_INTERFACE_DESCRIPTOR)) ||
        (type == USB_ENDPOINT_DESCRIPTOR_TYPE && length < sizeof(USB_ENDPOINT_DESCRIPTOR))) {
      return fail(USBD_STATUS_BAD_DESCRIPTOR, pos);
    }
    pos += length;
  }
  return USBD_STATUS_SUCCESS;
}

KX_API ULONG KxUsbStringCharacters(const USB_STRING_DESCRIPTOR* descriptor, ULONG bytesReturned) {
  if (!descriptor || bytesReturned < sizeof(USB_COMMON_DESCRIPTOR) || descriptor->bLength < 2 ||
      descriptor->bDescriptorType != USB_STRING_DESCRIPTOR_TYPE) {
    return 0;
  }
  // The request may return fewer bytes than bLength claims, so the smaller of the two counts. For
  // example, bLength 10 with 8 bytes returned gives (8 - 2) / 2 = 3; an odd 7 bytes gives 2.
  ULONG bytes = descriptor->bLength < bytesReturned ? descriptor->bLength : bytesReturned;
  return (bytes - 2) / 2;
}

KX_API PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR configuration,
                                              PUSBD_INTERFACE_LIST_ENTRY interfaceList) {
  if (!ConfigurationHeaderOk(configuration) || !interfaceList) return nullptr;
  const size_t total = configuration->wTotalLength;
  // The size starts with everything before the Interface array. The first pass adds each entry's
  // size so the URB can be allocated once, and the second pass fills it.
  size_t bytes = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
  size_t count = 0;
  for (; interfaceList[count].InterfaceDescriptor; ++count) {
    PUSB_INTERFACE_DESCRIPTOR i = interfaceList[count].InterfaceDescriptor;
    ptrdiff_t at = OffsetIn(configuration, total, i);
    // The count test fires on a 257th non-null entry. total - at >= 9 keeps the whole 9-byte
    // descriptor inside wTotalLength before bLength and the other fields are trusted.
    if (count == kMaxListEntries || at < 0 || total - at < sizeof(USB_INTERFACE_DESCRIPTOR) ||
        i->bLength < sizeof(USB_INTERFACE_DESCRIPTOR) || i->bDescriptorType != USB_INTERFACE_DESCRIPTOR_TYPE) {
      return nullptr;
    }
    // In the 64-bit layout an entry is 24 bytes plus 24 per pipe. Two endpoints give 72 bytes, and
    // zero endpoints give 24.
    bytes += GET_USBD_INTERFACE_SIZE(i->bNumEndpoints);
  }
  // The header's Length is 16 bits.
  if (count == 0 || bytes > 0xFFFF) return nullptr;
  // Zeroed pool leaves every field the bus fills later (handles, class, pipe details) at 0 until
  // the request completes.
  auto* urb = static_cast<PURB>(ExAllocatePoolZero(NonPagedPool, bytes, kUsbdTag));
  if (!urb) return nullptr;
  urb->UrbHeader.Length = static_cast<USHORT>(bytes);
  urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
  urb->UrbSelectConfiguration.ConfigurationDescriptor = configuration;
  // Entries are packed back to back, each starting where the previous entry's Length ends.
  auto* entry = reinterpret_cast<uint8_t*>(&urb->UrbSelectConfiguration.Interface);
  for (size_t k = 0; k < count; ++k) {
    PUSB_INTERFACE_DESCRIPTOR i = interfaceList[k].InterfaceDescriptor;
    auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(entry);
    info->Length = GET_USBD_INTERFACE_SIZE(i->bNumEndpoints);
    info->InterfaceNumber = i->bInterfaceNumber;
    info->AlternateSetting = i->bAlternateSetting;
    info->NumberOfPipes = i->bNumEndpoints;
    for (ULONG p = 0; p < info->NumberOfPipes; ++p) {
      info->Pipes[p].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
    }
    // The list entry points into the URB, so it is valid only until the URB is freed.
    interfaceList[k].Interface = info;
    entry += info->Length;
  }
  return urb;
}

KX_API void USBD_GetUSBDIVersion(PUSBD_VERSION_INFORMATION versionInformation) {
  if (!versionInformation) return;
  versionInformation->USBDI_Version = 0x600;
  versionInformation->Supported_USB_Version = 0x300;
}
