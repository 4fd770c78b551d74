// Friendly names with the board serial: two models carry the serial number from the
// bridge flash in the names of their capture and crossbar interfaces, so that
// several boards in one computer can be told apart.

#include <cstring>

#include "driver/source/avs_capture/capture_device.h"
#include "driver/source/avs_capture/filter_descriptors.h"
#include "driver/source/avs_capture/fx3_bridge.h"

namespace {

constexpr LONGLONG kNamesMutexWait = -10000000;  // 1 s, relative
constexpr ULONG kSerialPageBytes = 512;
// An installation writes at least this many values into an interface key; a key with
// fewer is not yet populated and keeps what it has.
constexpr ULONG kPopulatedKeyValues = 3;

const WCHAR kCaptureName[] = u"Kestrano HD Capture";
const WCHAR kCrossbarName[] = u"Kestrano HD Xbar";
const WCHAR kFriendlyNameValue[] = u"FriendlyName";

// "<base> <serial>": the serial in decimal without leading zeros (0 as one digit).
constexpr size_t kNameChars = 64;
void BuildName(WCHAR (&name)[kNameChars], const WCHAR* base, ULONGLONG serial) {
  size_t at = 0;
  for (; base[at] && at + 1 < kNameChars; ++at) name[at] = base[at];
  WCHAR digits[20];
  size_t count = 0;
  do {
    digits[count++] = static_cast<WCHAR>(u'0' + serial % 10);
    serial /= 10;
  } while (serial && count < sizeof(digits) / sizeof(digits[0]));
  // Room for the space, every digit and the terminator: 19 + 1 + 20 + 1 < 64.
  name[at++] = u' ';
  while (count) name[at++] = digits[--count];
  name[at] = 0;
}

}  // namespace

void CCaptureDevice::SetFriendlyNames() {
  LARGE_INTEGER timeout;
  timeout.QuadPart = kNamesMutexWait;
  if (KeWaitForSingleObject(&m_FriendlyNamesMutex, Executive, KernelMode, FALSE, &timeout) != STATUS_SUCCESS) return;
  PDEVICE_OBJECT pdo = m_pKsDevice ? m_pKsDevice->PhysicalDeviceObject : nullptr;
  if (pdo) {
    // A serial that cannot be read is written as 0.
    ULONGLONG serial = 0;
    ReadBoardSerial(&serial);
    WCHAR name[kNameChars];
    BuildName(name, kCaptureName, serial);
    RegisterInterfaceName(pdo, &KSCATEGORY_CAPTURE, &KrelCaptureFilterReference, name);
    RegisterInterfaceName(pdo, &KSCATEGORY_VIDEO, &KrelCaptureFilterReference, name);
    BuildName(name, kCrossbarName, serial);
    RegisterInterfaceName(pdo, &KSCATEGORY_CROSSBAR, &KrelCrossbarFilterReference, name);
  }
  KeReleaseMutex(&m_FriendlyNamesMutex, FALSE);
}

NTSTATUS CCaptureDevice::ReadBoardSerial(PULONGLONG serial) {
  if (!serial || !m_pBridge) return STATUS_UNSUCCESSFUL;
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) return STATUS_INSUFFICIENT_RESOURCES;
  auto* page = static_cast<PUCHAR>(ExAllocatePoolZero(NonPagedPool, kSerialPageBytes, KREL_POOL_TAG));
  if (!page) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = m_pBridge->ReadFlash(FX3_BOARD_FLASH_SELECTOR, FX3_BOARD_SERIAL_PAGE_HIGH,
                                         FX3_BOARD_SERIAL_PAGE_LOW, kSerialPageBytes >> 8, kSerialPageBytes & 0xFF,
                                         page, FX3_FLASH_MODE_ARRAY);
  ULONGLONG value = 0;
  if (NT_SUCCESS(status)) {
    // Twelve ASCII digits, the most significant first. Anything else, erased flash
    // (0xFF) included, is no serial at all.
    for (ULONG i = 0; i < FX3_BOARD_SERIAL_DIGITS; ++i) {
      const UCHAR digit = page[FX3_BOARD_SERIAL_OFFSET + i];
      if (digit < '0' || digit > '9') {
        status = STATUS_UNSUCCESSFUL;
        break;
      }
      value = value * 10 + (digit - '0');
    }
  } else {
    status = STATUS_UNSUCCESSFUL;
  }
  ExFreePoolWithTag(page, KREL_POOL_TAG);
  if (!NT_SUCCESS(status)) return status;
  *serial += value;
  return STATUS_SUCCESS;
}

NTSTATUS CCaptureDevice::RegisterInterfaceName(PDEVICE_OBJECT pdo, const GUID* category, const GUID* reference,
                                               PCWSTR name) {
  if (!pdo || !category || !reference || !name) return STATUS_INVALID_PARAMETER;
  UNICODE_STRING referenceText{};
  NTSTATUS status = RtlStringFromGUID(*reference, &referenceText);
  if (!NT_SUCCESS(status)) return status;
  UNICODE_STRING link{};
  status = IoRegisterDeviceInterface(pdo, category, &referenceText, &link);
  RtlFreeUnicodeString(&referenceText);
  if (!NT_SUCCESS(status)) return status;
  HANDLE key = nullptr;
  status = IoOpenDeviceInterfaceRegistryKey(&link, KEY_WRITE | KEY_QUERY_VALUE, &key);
  RtlFreeUnicodeString(&link);
  if (!NT_SUCCESS(status)) return status;
  KEY_FULL_INFORMATION info{};
  ULONG returned = 0;
  status = ZwQueryKey(key, KeyFullInformation, &info, sizeof(info), &returned);
  if (NT_SUCCESS(status) && info.Values >= kPopulatedKeyValues) {
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, kFriendlyNameValue);
    size_t chars = 0;
    while (name[chars]) ++chars;
    status = ZwSetValueKey(key, &valueName, 0, REG_SZ, const_cast<PWSTR>(name),
                           static_cast<ULONG>((chars + 1) * sizeof(WCHAR)));
  } else if (NT_SUCCESS(status)) {
    status = STATUS_SUCCESS;  // not populated yet: left as it is
  }
  ZwClose(key);
  return status;
}
