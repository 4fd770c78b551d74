// Helpers a USB client driver builds its requests with: descriptor parsing, the
// select-configuration request, and the URB builders for the requests the driver
// sends as they stand.
//
// Descriptors come from the device, so every walk is bounded: a parser never reads
// past wTotalLength (or the length it is given), stops at a descriptor whose bLength
// is below 2 or would cross the end, and ignores interface and endpoint descriptors
// shorter than their standard size. wTotalLength itself is checked against the bytes
// a request actually returned only by USBD_ValidateConfigurationDescriptor: call it
// on a configuration descriptor before the parsers see it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/usb/usbdi.h"

// One interface for USBD_CreateConfigurationRequestEx: the driver names the
// descriptor (from its configuration descriptor), the helper fills Interface with
// the entry it made in the request. A list ends with an entry whose
// InterfaceDescriptor is null.
typedef struct _USBD_INTERFACE_LIST_ENTRY {
  PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;
  PUSBD_INTERFACE_INFORMATION Interface;
} USBD_INTERFACE_LIST_ENTRY, *PUSBD_INTERFACE_LIST_ENTRY;

typedef struct _USBD_VERSION_INFORMATION {
  ULONG USBDI_Version;           // 0x600: this layer's interface level
  ULONG Supported_USB_Version;   // bcd, 0x300
} USBD_VERSION_INFORMATION, *PUSBD_VERSION_INFORMATION;

// ---- sizes ----------------------------------------------------------------------
#define GET_USBD_INTERFACE_SIZE(numEndpoints)                                   \
  ((USHORT)(sizeof(USBD_INTERFACE_INFORMATION) - sizeof(USBD_PIPE_INFORMATION) + \
            sizeof(USBD_PIPE_INFORMATION) * (size_t)(numEndpoints)))
#define GET_SELECT_INTERFACE_REQUEST_SIZE(totalPipes) \
  ((USHORT)(offsetof(struct _URB_SELECT_INTERFACE, Interface) + GET_USBD_INTERFACE_SIZE(totalPipes)))
#define GET_ISO_URB_SIZE(packets)                                     \
  ((USHORT)(offsetof(struct _URB_ISOCH_TRANSFER, IsoPacket) + \
            sizeof(USBD_ISO_PACKET_DESCRIPTOR) * (size_t)(packets)))

// ---- parsing ------------------------------------------------------------------------

// Any IRQL. The first descriptor of `descriptorType` (-1: any) at or after
// `startPosition` inside buffer[0, totalLength), or null. A start outside the
// buffer, or a descriptor with bLength below 2 or crossing the end before a match,
// gives null.
KX_API PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID descriptorBuffer, ULONG totalLength, PVOID startPosition,
                                                    LONG descriptorType);

// Any IRQL. The first interface descriptor at or after `startPosition` (inside the
// configuration's wTotalLength) that matches every argument that is not -1, or null.
// A configuration header that is not one (type, bLength below 9, wTotalLength below 9)
// gives null.
KX_API PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR configuration,
                                                                     PVOID startPosition, LONG interfaceNumber,
                                                                     LONG alternateSetting, LONG interfaceClass,
                                                                     LONG interfaceSubClass, LONG interfaceProtocol);

// Any IRQL. Checks a configuration descriptor against the `bufferLength` bytes the
// request returned: header type and size, 9 <= wTotalLength <= bufferLength, every
// descriptor inside wTotalLength with bLength >= 2, interface descriptors of at least
// 9 bytes and endpoint descriptors of at least 7. `level` is accepted for every
// value and checks all of this. Returns USBD_STATUS_SUCCESS, or
// USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR (not a configuration header),
// USBD_STATUS_BAD_CONFIG_DESC_LENGTH (wTotalLength) or USBD_STATUS_BAD_DESCRIPTOR (a
// descriptor inside), with *offset (optional) set to the offending byte. `tag` is
// unused: nothing is allocated.
KX_API USBD_STATUS USBD_ValidateConfigurationDescriptor(PUSB_CONFIGURATION_DESCRIPTOR configuration,
                                                        ULONG bufferLength, USHORT level, PUCHAR* offset, ULONG tag);

// Any IRQL. UTF-16 units a string descriptor holds given that the request returned
// `bytesReturned` bytes: (min(bLength, bytesReturned) - 2) / 2, or 0 when it is not a
// string descriptor (fewer than 2 bytes, bLength below 2, another type).
KX_API ULONG KxUsbStringCharacters(const USB_STRING_DESCRIPTOR* descriptor, ULONG bytesReturned);

// ---- the select-configuration request ------------------------------------------------

// IRQL <= DISPATCH_LEVEL. A URB_FUNCTION_SELECT_CONFIGURATION request from non-paged
// pool (free with ExFreePool) with one interface entry per list entry, in list order:
// Length, InterfaceNumber and AlternateSetting from the descriptor, NumberOfPipes
// its bNumEndpoints, every pipe's MaximumTransferSize
// USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE; each list entry's Interface points at its entry.
// Null when pool refuses, the list is empty, or a descriptor pointer does not lie
// inside the configuration's wTotalLength.
KX_API PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR configuration,
                                              PUSBD_INTERFACE_LIST_ENTRY interfaceList);

// Any IRQL.
KX_API void USBD_GetUSBDIVersion(PUSBD_VERSION_INFORMATION versionInformation);

// ---- URB builders ------------------------------------------------------------------
// Any IRQL. Each fills the header (Length, Function) and the fields it names; the
// rest of the URB is left as the caller had it (callers zero it first).

inline void UsbBuildGetDescriptorRequest(PURB urb, USHORT length, UCHAR descriptorType, UCHAR descriptorIndex,
                                         USHORT languageId, PVOID transferBuffer, PMDL transferBufferMdl,
                                         ULONG transferBufferLength, PURB link) {
  struct _URB_CONTROL_DESCRIPTOR_REQUEST& r = urb->UrbControlDescriptorRequest;
  r.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
  r.Hdr.Length = length;
  r.TransferBufferLength = transferBufferLength;
  r.TransferBuffer = transferBuffer;
  r.TransferBufferMDL = transferBufferMdl;
  r.DescriptorType = descriptorType;
  r.Index = descriptorIndex;
  r.LanguageId = languageId;
  r.UrbLink = link;
}

inline void UsbBuildSelectInterfaceRequest(PURB urb, USHORT length, USBD_CONFIGURATION_HANDLE configurationHandle,
                                           UCHAR interfaceNumber, UCHAR alternateSetting) {
  struct _URB_SELECT_INTERFACE& r = urb->UrbSelectInterface;
  r.Hdr.Function = URB_FUNCTION_SELECT_INTERFACE;
  r.Hdr.Length = length;
  r.ConfigurationHandle = configurationHandle;
  r.Interface.Length = (USHORT)(length - offsetof(struct _URB_SELECT_INTERFACE, Interface));
  r.Interface.InterfaceNumber = interfaceNumber;
  r.Interface.AlternateSetting = alternateSetting;
}

inline void UsbBuildInterruptOrBulkTransferRequest(PURB urb, USHORT length, USBD_PIPE_HANDLE pipeHandle,
                                                   PVOID transferBuffer, PMDL transferBufferMdl,
                                                   ULONG transferBufferLength, ULONG transferFlags, PURB link) {
  struct _URB_BULK_OR_INTERRUPT_TRANSFER& r = urb->UrbBulkOrInterruptTransfer;
  r.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  r.Hdr.Length = length;
  r.PipeHandle = pipeHandle;
  r.TransferBufferLength = transferBufferLength;
  r.TransferBufferMDL = transferBufferMdl;
  r.TransferBuffer = transferBuffer;
  r.TransferFlags = transferFlags;
  r.UrbLink = link;
}
