// Device settings and the registry: accessor, value tables, models and per-model keys.

#include "driver/source/avs_capture/device_settings.h"

namespace {

// Root of the maker's Services key. MakerServicesPath appends sub-paths to it, and settings read
// in fixed-position mode live below it.
const WCHAR kMakerServicesKey[] = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Kestrano";
// Base of the per-model parameter keys. ReadServiceParameters appends "\<model code>" from
// KrelServiceModelCode to it.
const WCHAR kServiceParametersKey[] = u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\SERVICES\\KXCAP\\Parameters";
const WCHAR kMediaCenterKey[] = u"\\REGISTRY\\MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Media Center";
#if KXCAP_BUILD_32BIT
const WCHAR kRateKey[] = u"\\REGISTRY\\Machine\\Software\\Kestrano\\USB3.0";
#else
// In a 64-bit build the key is taken from the 32-bit registry view's node. ReadUsbRate reads the
// value "Rate" in "\<model string>" below it.
const WCHAR kRateKey[] = u"\\REGISTRY\\Machine\\Software\\Wow6432Node\\Kestrano\\USB3.0";
#endif
const WCHAR kCapabilitiesSubkey[] = u"Capabilities";
// Name of the single REG_SZ value that WriteCapabilitiesValue stores in the "Capabilities" subkey.
const WCHAR kCapabilitiesValue[] = u"{2d7e9965-d630-4b0c-a98e-66dc47b6399a}";

// Longest value name the accessors convert (the registry's own limit is 255).
constexpr size_t kValueNameChars = 256;
// "Ident" is read into a 10-character buffer.
constexpr ULONG kIdentBytes = 10 * sizeof(WCHAR);

// Device-key values with their defaults, in KREL_DEVICE_VALUE order.
const KREL_SETTING kDeviceValues[] = {
    {"StandardDetectEnable", 0, KrelKeyDevice, KrelMapRaw},
    {"AnalogVidInputPinSelection", 1, KrelKeyDevice, KrelMapRaw},
    {"VideoInputPin", 0, KrelKeyDevice, KrelMapRaw},
    {"DeviceSupportedMode", 0, KrelKeyDeviceOnly, KrelMapRaw},
    {"SSEnable", 0, KrelKeyDevice, KrelMapRaw},
    {"DrvProcType", 0xFFFFFFFFu, KrelKeyDeviceOnly, KrelMapRaw},
    {"DisableVBI", 0, KrelKeyDevice, KrelMapRaw},
    {"DisableAudioOutPin", 0, KrelKeyDevice, KrelMapRaw},
    {"BoardIndex", 0, KrelKeyDevice, KrelMapRaw},
    {"DelayPowerDownSec", 20, KrelKeyDevice, KrelMapRaw},
    {"TVol", KREL_VOLUME_NOT_SET, KrelKeyDevice, KrelMapRaw},
    {"FVol", KREL_VOLUME_NOT_SET, KrelKeyDevice, KrelMapRaw},
    {"LVol", KREL_VOLUME_NOT_SET, KrelKeyDevice, KrelMapRaw},
    {"Mute", 0, KrelKeyDevice, KrelMapRaw},
    {"HDMI_Brightness", 0, KrelKeyDevice, KrelMapRaw},
    {"HDMI_Contrast", 128, KrelKeyDevice, KrelMapRaw},
    {"HDMI_Hue", 0, KrelKeyDevice, KrelMapRaw},
    {"HDMI_Saturation", 128, KrelKeyDevice, KrelMapRaw},
    {"CMP_Brightness", 0, KrelKeyDevice, KrelMapRaw},
    {"CMP_Contrast", 128, KrelKeyDevice, KrelMapRaw},
    {"CMP_Hue", 0, KrelKeyDevice, KrelMapRaw},
    {"CMP_Saturation", 128, KrelKeyDevice, KrelMapRaw},
    {"VGA_Brightness", 0, KrelKeyDevice, KrelMapRaw},
    {"VGA_Contrast", 128, KrelKeyDevice, KrelMapRaw},
    {"VGA_Hue", 0, KrelKeyDevice, KrelMapRaw},
    {"VGA_Saturation", 128, KrelKeyDevice, KrelMapRaw},
    {"ColorRange", 2, KrelKeyDevice, KrelMapColorRange},
    {"FactoryMode", 0, KrelKeyDevice, KrelMapOnlyOne},
    {"GpioI2CEnable", 1, KrelKeyDevice, KrelMapRaw},
    {"DecoderGpioI2c", 1, KrelKeyDevice, KrelMapRaw},
    {"ForceAudioWithVideo", 1, KrelKeyDevice, KrelMapRaw},
    {"DecoderVideoStandardCaps", 0xFFFFFFFFu, KrelKeyDevice, KrelMapRaw},
};
// Lookups index this table directly by KREL_DEVICE_VALUE. Adding a row or an enum member without
// the other stops the build, but the order of rows must still match the enum by hand.
static_assert(RTL_NUMBER_OF(kDeviceValues) == KrelDeviceValueCount, "one row per device value");

// The service parameters in the order they are read; ColorRange and FactoryMode come
// from the device settings.
struct ServiceRow {
  KREL_SETTING Setting;
  // Pointer to member: ReadServiceParameters stores each mapped result through it, so a row's
  // position in the table need not match the field order of the struct.
  ULONG KREL_SERVICE_PARAMETERS::*Field;
};
// The rows are read in this order and the status of the last one is returned. The ColorRange and
// FactoryMode rows copy device rows whose Key is KrelKeyDevice. That sends them through
// CDeviceSettings::ReadDword, so they honour the fixed-position flag.
const ServiceRow kServiceRows[] = {
    {{"LTCS", 0, KrelKeyService, KrelMapRaw}, &KREL_SERVICE_PARAMETERS::LTCS},
    {{"ENABLE_SCALER", 0, KrelKeyService, KrelMapNonzeroIsOne}, &KREL_SERVICE_PARAMETERS::ENABLE_SCALER},
    {{"GPIO_RESET_FPGA", 0, KrelKeyService, KrelMapRaw}, &KREL_SERVICE_PARAMETERS::GPIO_RESET_FPGA},
    {{"AVIDecompFilter", 1, KrelKeyService, KrelMapOnlyOne}, &KREL_SERVICE_PARAMETERS::AVIDecompFilter},
    {{"AUDIO_ENDIAN", 1, KrelKeyService, KrelMapOnlyOne}, &KREL_SERVICE_PARAMETERS::AUDIO_ENDIAN},
    {{"SCALER_OP_MODE", 0, KrelKeyService, KrelMapScalerMode}, &KREL_SERVICE_PARAMETERS::SCALER_OP_MODE},
    {{"ENABLE_PS", 0, KrelKeyService, KrelMapNonzeroIsOne}, &KREL_SERVICE_PARAMETERS::ENABLE_PS},
    {{"VIDEO_IN_QUEUE", 10, KrelKeyService, KrelMapZeroIsDefault}, &KREL_SERVICE_PARAMETERS::VIDEO_IN_QUEUE},
    {{"AUDIO_IN_QUEUE", 25, KrelKeyService, KrelMapZeroIsDefault}, &KREL_SERVICE_PARAMETERS::AUDIO_IN_QUEUE},
    {{"STREAMINGMODE", 0, KrelKeyService, KrelMapRaw}, &KREL_SERVICE_PARAMETERS::STREAMINGMODE},
    {{"COLOR_ADJ_EN", 0, KrelKeyService, KrelMapNonzeroIsOne}, &KREL_SERVICE_PARAMETERS::COLOR_ADJ_EN},
    {{"POWER_DOWN_LEVEL", 2, KrelKeyService, KrelMapRaw}, &KREL_SERVICE_PARAMETERS::POWER_DOWN_LEVEL},
    {{"ENABLE_AUDIO_CAP", 0, KrelKeyService, KrelMapNonzeroIsOne}, &KREL_SERVICE_PARAMETERS::ENABLE_AUDIO_CAP},
    {{"STRHEADER_FLAG", 0, KrelKeyService, KrelMapRaw}, &KREL_SERVICE_PARAMETERS::STRHEADER_FLAG},
    {{"LATENCY", 0, KrelKeyService, KrelMapRaw}, &KREL_SERVICE_PARAMETERS::LATENCY},
    {{"ENABLE_SMART_VIDEO_CAP", 0, KrelKeyService, KrelMapNonzeroIsOne},
     &KREL_SERVICE_PARAMETERS::ENABLE_SMART_VIDEO_CAP},
    {kDeviceValues[KrelColorRange], &KREL_SERVICE_PARAMETERS::ColorRange},
    {{"ENABLE_U2", 0, KrelKeyService, KrelMapNonzeroIsOne}, &KREL_SERVICE_PARAMETERS::ENABLE_U2},
    {kDeviceValues[KrelFactoryMode], &KREL_SERVICE_PARAMETERS::FactoryMode},
    {{"PKC", 64, KrelKeyService, KrelMapRaw}, &KREL_SERVICE_PARAMETERS::PKC},
    {{"ENABLE_FILTER_NAME_MODIFIER", 0, KrelKeyService, KrelMapNonzeroIsOne},
     &KREL_SERVICE_PARAMETERS::ENABLE_FILTER_NAME_MODIFIER},
};

// The model table of the device start (every row gets the same bridge factory).
struct ModelRow {
  USHORT ProductId;
  PCWSTR ModelString;
};
// KrelChooseModel scans these rows linearly and the first matching ProductId wins.
const ModelRow kModels[] = {
    {0x0d4e, u"vid_3e1d&pid_0d4e"},
    {0x1d4e, u"vid_3e1d&pid_1d4e"},
    {0x2e5f, u"vid_3e1d&pid_2e5f"},
    {0x3d4e, u"vid_3e1d&pid_3d4e"},
    {0xb5e2, u"vid_3e1d&pid_b5e2"},
    {0x6b3c, u"vid_3e1d&pid_b5e2"},
};

// One byte per character, bounded; a name that does not fit is refused.
NTSTATUS WidenName(PCSTR name, WCHAR* buffer, size_t chars) {
  // A zero-length buffer is refused because it could not even hold the terminator.
  if (!name || !buffer || chars == 0) return STATUS_INVALID_PARAMETER;
  size_t i = 0;
  for (; name[i]; ++i) {
    // This keeps one slot for the terminator. With chars 4, "abc" fits (the checks at i = 0..2
    // pass) and "abcd" fails at i = 3, since 4 >= 4.
    if (i + 1 >= chars) return STATUS_BUFFER_OVERFLOW;
    // Going through UCHAR maps bytes 0x80..0xFF to U+0080..U+00FF instead of sign-extending them
    // into large WCHAR values.
    buffer[i] = static_cast<WCHAR>(static_cast<UCHAR>(name[i]));
  }
  // On the loop's exit, i is the name's length, always below chars.
  buffer[i] = 0;
  return STATUS_SUCCESS;
}

// Takes a value only when it is a REG_DWORD of exactly 4 bytes; anything else fails the
// query, so the caller's default stays.
NTSTATUS StoreDword(PWSTR, ULONG type, PVOID data, ULONG length, PVOID, PVOID entryContext) {
  // Returning an error from a query routine ends RtlQueryRegistryValues with that status.
  // QueryDword then leaves *value untouched.
  if (type != REG_DWORD || length != sizeof(ULONG)) return STATUS_OBJECT_TYPE_MISMATCH;
  // entryContext is the ULONG that QueryDword points the table entry at.
  memcpy(entryContext, data, sizeof(ULONG));
  return STATUS_SUCCESS;
}

// *value keeps its preset when the value is absent; changes only on success.
NTSTATUS QueryDword(ULONG relativeTo, PCWSTR path, PCWSTR name, PULONG value) {
  // The preset is copied first, so a failed or aborted query can never leave *value half-written.
  ULONG result = *value;
  RTL_QUERY_REGISTRY_TABLE table[2];
  // The zeroed second entry ends the query table.
  RtlZeroMemory(table, sizeof(table));
  table[0].QueryRoutine = StoreDword;
  table[0].Name = const_cast<PWSTR>(name);
  table[0].EntryContext = &result;
  // With REG_NONE as DefaultType, no default is supplied for an absent value. The routine is then
  // not called and result keeps the preset.
  table[0].DefaultType = REG_NONE;
  NTSTATUS status = RtlQueryRegistryValues(relativeTo, path, table, nullptr, nullptr);
  // A successful query that found no value writes back the unchanged preset.
  if (NT_SUCCESS(status)) *value = result;
  return status;
}

NTSTATUS MakerServicesPath(PCWSTR subPath, PWSTR buffer, size_t chars) {
  // A null or empty subPath yields the bare maker key. A result too long for the buffer returns a
  // failing status, which every caller treats as failure.
  if (subPath && subPath[0]) return RtlStringCchPrintfW(buffer, chars, u"%s\\%s", kMakerServicesKey, subPath);
  return RtlStringCchPrintfW(buffer, chars, u"%s", kMakerServicesKey);
}

// "Ident" text: its first character, when it is a digit 1..9.
NTSTATUS StoreIdentDigit(PWSTR, ULONG type, PVOID data, ULONG length, PVOID, PVOID entryContext) {
  // Anything other than REG_SZ, or longer than kIdentBytes (20 bytes), aborts the whole query, so
  // GetMediaCenterVersion returns 0.
  if (type != REG_SZ || length > kIdentBytes) return STATUS_BUFFER_TOO_SMALL;
  // An empty string is accepted and the version stays 0.
  if (length < sizeof(WCHAR)) return STATUS_SUCCESS;
  WCHAR first;
  memcpy(&first, data, sizeof(first));
  // Only '1'..'9' change the result. For example "7..." stores 7, while "0" or a letter leaves 0.
  if (first >= u'1' && first <= u'9') *static_cast<UCHAR*>(entryContext) = static_cast<UCHAR>(first - u'0');
  return STATUS_SUCCESS;
}

HANDLE OpenSubkey(HANDLE parent, PCWSTR subkey, ACCESS_MASK access, BOOLEAN create) {
  // A null parent gives a null handle without calling the registry. Callers see every failure only
  // as null, because the NTSTATUS is dropped.
  if (!parent) return nullptr;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, subkey);
  OBJECT_ATTRIBUTES attributes;
  // The name is resolved relative to the parent through RootDirectory. OBJ_KERNEL_HANDLE keeps the
  // handle out of the current process's handle table.
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, parent, nullptr);
  HANDLE key = nullptr;
  // ZwCreateKey also opens an existing key, so create TRUE means open or create.
  NTSTATUS status = create ? ZwCreateKey(&key, access, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr)
                           : ZwOpenKey(&key, access, &attributes);
  return NT_SUCCESS(status) ? key : nullptr;
}

}  // namespace

// ---- the value table ---------------------------------------------------------------

ULONG KrelMapSetting(const KREL_SETTING& setting, NTSTATUS readStatus, ULONG stored) {
  // A failed read ignores stored entirely and gives the row's default, whatever the mapping.
  if (!NT_SUCCESS(readStatus)) return setting.Default;
  switch (setting.Map) {
    case KrelMapNonzeroIsOne:
      return stored != 0 ? 1 : 0;
    case KrelMapOnlyOne:
      return stored == 1 ? 1 : 0;
    case KrelMapZeroIsDefault:
      // For example, VIDEO_IN_QUEUE stored as 0 gives 10, while a stored 7 stays 7.
      return stored == 0 ? setting.Default : stored;
    case KrelMapScalerMode:
      return stored == 1 || stored == 2 ? stored : 0;
    case KrelMapColorRange:
      // For example, ColorRange stored as 5 gives 2.
      return stored == 0 || stored == 1 ? stored : 2;
    case KrelMapRaw:
    default:
      return stored;
  }
}

const KREL_SETTING& KrelDeviceValue(KREL_DEVICE_VALUE id) {
  // Out-of-range ids are not rejected here. They silently return row 0 ("StandardDetectEnable").
  return kDeviceValues[id < KrelDeviceValueCount ? static_cast<ULONG>(id) : 0u];
}

KREL_DEVICE_VALUE KrelColorValue(ULONG input, ULONG control) {
  if (input > 2 || control > 3) return KrelDeviceValueCount;
  // Example: input 1 with control 3 gives 14 + 4 + 3 = 21, which is KrelCmpSaturation. The guard
  // above keeps the sum within 14..25.
  return static_cast<KREL_DEVICE_VALUE>(KrelHdmiBrightness + 4 * input + control);
}

// ---- CDeviceSettings ---------------------------------------------------------------------

CDeviceSettings::CDeviceSettings(PDEVICE_OBJECT physicalDeviceObject)
    : FixedPosition(0), PhysicalDeviceObject(physicalDeviceObject), KeyHandle(nullptr) {
  // Empty means no board number, and FixedPositionSubPath then uses "DriverData" alone.
  BoardPath[0] = 0;
  // Both reads go to the device key: the flag is still 0 here.
  ULONG board = 0xFFFFFFFFu;
  // 0xFFFFFFFF acts as "not read", so a stored 0xFFFFFFFF cannot be told from an absent value.
  // Board 3 gives "D1F6\3".
  ReadDword("dwBoard", &board);
  if (board != 0xFFFFFFFFu) RtlStringCchPrintfW(BoardPath, KREL_BOARD_PATH_CHARS, u"D1F6\\%d", (LONG)board);
  ULONG fixed = 0xFFFFFFFFu;
  ReadDword("bFixPos", &fixed);
  // Set last, so both reads above go to the device key and BoardPath is ready before any
  // fixed-position access.
  if (fixed != 0xFFFFFFFFu) FixedPosition = fixed;
}

CDeviceSettings::~CDeviceSettings() {
  // KeyHandle is normally null here, because each accessor closes it and resets it before
  // returning.
  if (KeyHandle) ZwClose(KeyHandle);
}

HANDLE CDeviceSettings::OpenDriverDataKey() {
  if (!PhysicalDeviceObject) return nullptr;
  HANDLE driverKey = nullptr;
  // The driver key is only a stepping stone: it is closed below whether or not DriverData opens.
  if (!NT_SUCCESS(IoOpenDeviceRegistryKey(PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, STANDARD_RIGHTS_ALL,
                                          &driverKey)))
    return nullptr;
  // Opened, never created. A device without the subkey makes every device-key read and write fail
  // with STATUS_UNSUCCESSFUL.
  HANDLE key = OpenSubkey(driverKey, u"DriverData",
                          KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY,
                          FALSE);
  ZwClose(driverKey);
  return key;
}

NTSTATUS CDeviceSettings::QueryDwordValue(PCUNICODE_STRING name, PVOID buffer, ULONG size) {
  // Only 4-byte requests on an open KeyHandle are served. Callers must open KeyHandle first, as
  // ReadDeviceKeyDword does.
  if (!KeyHandle || !name || !buffer || size != sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
  // Room for the record with a 4-byte value; longer data shows in DataLength.
  union {
    KEY_VALUE_PARTIAL_INFORMATION info;
    // KEY_VALUE_PARTIAL_INFORMATION already contains a one-byte Data array. The extra ULONG
    // therefore gives room for 4 data bytes with slack.
    UCHAR bytes[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)];
  } record;
  ULONG resultLength = 0;
  NTSTATUS status = ZwQueryValueKey(KeyHandle, const_cast<PUNICODE_STRING>(name), KeyValuePartialInformation,
                                    &record, sizeof(record), &resultLength);
  // Data longer than the record's room shows up as STATUS_BUFFER_OVERFLOW. It is reported as too
  // small, so callers need not treat an NT warning status specially.
  if (status == STATUS_BUFFER_OVERFLOW) return STATUS_BUFFER_TOO_SMALL;
  if (!NT_SUCCESS(status)) return status;
  if (record.info.DataLength > size) return STATUS_BUFFER_TOO_SMALL;
  // A REG_DWORD must be exactly 4 bytes, and a 4-byte value of another type is also refused.
  if (record.info.Type != REG_DWORD || record.info.DataLength != size) return STATUS_OBJECT_TYPE_MISMATCH;
  memcpy(buffer, record.info.Data, size);
  return STATUS_SUCCESS;
}

NTSTATUS CDeviceSettings::ReadDeviceKeyDword(PCSTR name, PULONG value) {
  WCHAR wideName[kValueNameChars];
  if (!value || !NT_SUCCESS(WidenName(name, wideName, kValueNameChars))) return STATUS_INVALID_PARAMETER;
  // The key lives in the member because QueryDwordValue reads KeyHandle rather than taking a
  // handle argument.
  KeyHandle = OpenDriverDataKey();
  if (!KeyHandle) return STATUS_UNSUCCESSFUL;
  UNICODE_STRING valueName;
  RtlInitUnicodeString(&valueName, wideName);
  ULONG data = 0;
  NTSTATUS status = QueryDwordValue(&valueName, &data, sizeof(data));
  // The handle is closed and nulled right away, so the destructor never closes it a second time.
  ZwClose(KeyHandle);
  KeyHandle = nullptr;
  if (NT_SUCCESS(status)) *value = data;
  return status;
}

NTSTATUS CDeviceSettings::FixedPositionSubPath(PWSTR buffer, size_t chars) {
  // Without a board number the settings sit straight under the maker's key.
  if (!BoardPath[0]) return RtlStringCchPrintfW(buffer, chars, u"DriverData");
  return RtlStringCchPrintfW(buffer, chars, u"%s\\DriverData", BoardPath);
}

NTSTATUS CDeviceSettings::ReadDword(PCSTR name, PULONG value) {
  // Without the flag, the device key is used, and null checks are left to ReadDeviceKeyDword.
  if (!FixedPosition) return ReadDeviceKeyDword(name, value);
  WCHAR wideName[kValueNameChars];
  WCHAR subPath[KREL_BOARD_PATH_CHARS];
  if (!value || !NT_SUCCESS(WidenName(name, wideName, kValueNameChars))) return STATUS_INVALID_PARAMETER;
  if (!NT_SUCCESS(FixedPositionSubPath(subPath, KREL_BOARD_PATH_CHARS))) return STATUS_UNSUCCESSFUL;
  // The full path becomes "<maker key>\D1F6\<n>\DriverData", or "<maker key>\DriverData" when
  // there is no board.
  return ReadMakerServicesDword(subPath, wideName, value);
}

NTSTATUS CDeviceSettings::WriteDword(PCSTR name, ULONG value) {
  WCHAR wideName[kValueNameChars];
  if (!NT_SUCCESS(WidenName(name, wideName, kValueNameChars))) return STATUS_INVALID_PARAMETER;
  // In fixed-position mode, writes may create the keys through WriteMakerServicesDword, unlike the
  // device-key branch below.
  if (FixedPosition) {
    WCHAR subPath[KREL_BOARD_PATH_CHARS];
    if (!NT_SUCCESS(FixedPositionSubPath(subPath, KREL_BOARD_PATH_CHARS))) return STATUS_UNSUCCESSFUL;
    return WriteMakerServicesDword(subPath, wideName, value);
  }
  // The same open-use-close pattern as ReadDeviceKeyDword, so KeyHandle is null again on every
  // return.
  KeyHandle = OpenDriverDataKey();
  if (!KeyHandle) return STATUS_UNSUCCESSFUL;
  UNICODE_STRING valueName;
  RtlInitUnicodeString(&valueName, wideName);
  NTSTATUS status = ZwSetValueKey(KeyHandle, &valueName, 0, REG_DWORD, &value, sizeof(value));
  ZwClose(KeyHandle);
  KeyHandle = nullptr;
  return status;
}

NTSTATUS CDeviceSettings::ReadInt(PCSTR name, PLONG value) {
  if (!value) return STATUS_INVALID_PARAMETER;
  // The signed preset travels as its bit pattern. A failed read leaves *value as it was.
  ULONG data = static_cast<ULONG>(*value);
  NTSTATUS status = ReadDeviceKeyDword(name, &data);
  if (NT_SUCCESS(status)) *value = static_cast<LONG>(data);
  return status;
}

ULONG CDeviceSettings::Read(KREL_DEVICE_VALUE id) {
  if (id >= KrelDeviceValueCount) return 0;
  const KREL_SETTING& setting = kDeviceValues[id];
  ULONG stored = setting.Default;
  NTSTATUS status;
  // Device-only rows ignore the fixed-position flag, because ReadInt always reads the device key.
  if (setting.Key == KrelKeyDeviceOnly) {
    LONG signedValue = static_cast<LONG>(stored);
    status = ReadInt(setting.Name, &signedValue);
    // The casts round-trip the bit pattern. DrvProcType's default 0xFFFFFFFF goes in as -1 and
    // comes back as 0xFFFFFFFF.
    stored = static_cast<ULONG>(signedValue);
  } else {
    status = ReadDword(setting.Name, &stored);
  }
  // The mapping runs after the read, so an invalid stored ColorRange or FactoryMode is corrected
  // on every read.
  return KrelMapSetting(setting, status, stored);
}

NTSTATUS CDeviceSettings::Write(KREL_DEVICE_VALUE id, ULONG value) {
  if (id >= KrelDeviceValueCount) return STATUS_INVALID_PARAMETER;
  // Values are written raw, without the row's mapping, so a later Read may normalise them. For
  // example, ColorRange 7 reads back as 2.
  return WriteDword(kDeviceValues[id].Name, value);
}

// ---- registry routines ---------------------------------------------------------------

NTSTATUS ReadServiceValue(PCWSTR path, PCWSTR name, PULONG value) {
  if (!value) return STATUS_UNSUCCESSFUL;
  WCHAR buffer[KREL_REGISTRY_PATH_CHARS];
  // Copying into the local buffer bounds the path to KREL_REGISTRY_PATH_CHARS - 1 characters, and
  // a longer path fails. RTL_REGISTRY_OPTIONAL makes an absent key succeed with the preset kept.
  if (!path || !name || !NT_SUCCESS(RtlStringCbCopyW(buffer, sizeof(buffer), path)) ||
      !NT_SUCCESS(QueryDword(RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL, buffer, name, value))) {
    *value = 0;
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

NTSTATUS ReadMakerServicesDword(PCWSTR subPath, PCWSTR name, PULONG value) {
  if (!name || !value) return STATUS_INVALID_PARAMETER;
  WCHAR path[KREL_REGISTRY_PATH_CHARS];
  // A truncated path is refused rather than read from a shorter, different key.
  if (!NT_SUCCESS(MakerServicesPath(subPath, path, KREL_REGISTRY_PATH_CHARS))) return STATUS_UNSUCCESSFUL;
  // Not optional, so a missing key fails here, unlike ReadServiceValue.
  return QueryDword(RTL_REGISTRY_ABSOLUTE, path, name, value);
}

NTSTATUS WriteMakerServicesDword(PCWSTR subPath, PCWSTR name, ULONG value) {
  if (!name) return STATUS_INVALID_PARAMETER;
  WCHAR makerKey[KREL_REGISTRY_PATH_CHARS];
  WCHAR path[KREL_REGISTRY_PATH_CHARS];
  if (!NT_SUCCESS(MakerServicesPath(nullptr, makerKey, KREL_REGISTRY_PATH_CHARS)) ||
      !NT_SUCCESS(MakerServicesPath(subPath, path, KREL_REGISTRY_PATH_CHARS)))
    return STATUS_UNSUCCESSFUL;
  NTSTATUS status;
  // The maker key is ensured first, then the full path. Each is created only when
  // RtlCheckRegistryKey reports it missing.
  if (!NT_SUCCESS(RtlCheckRegistryKey(RTL_REGISTRY_ABSOLUTE, makerKey)) &&
      !NT_SUCCESS(status = RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, makerKey)))
    return status;
  if (!NT_SUCCESS(RtlCheckRegistryKey(RTL_REGISTRY_ABSOLUTE, path)) &&
      !NT_SUCCESS(status = RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, path)))
    return status;
  // The value is written only after both keys exist or were created.
  return RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, path, name, REG_DWORD, &value, sizeof(value));
}

BOOLEAN CreateCapabilitiesKey(HANDLE parent) {
  // Only the key's existence matters: the handle is closed at once, and an existing key also
  // counts as success.
  HANDLE key = OpenSubkey(parent, kCapabilitiesSubkey, KEY_ALL_ACCESS, TRUE);
  if (!key) return FALSE;
  ZwClose(key);
  return TRUE;
}

ULONG OpenCapabilitiesKey(HANDLE parent, PHANDLE key) {
  if (!key) return 0;
  *key = OpenSubkey(parent, kCapabilitiesSubkey, KEY_ALL_ACCESS, FALSE);
  return *key ? 1 : 0;
}

ULONG WriteCapabilitiesValue(PCWSTR text, ULONG lengthBytes, HANDLE parent) {
  // Whole characters, and the terminator must still fit a registry string.
  if (!text || (lengthBytes & 1) || lengthBytes / sizeof(WCHAR) >= NTSTRSAFE_UNICODE_STRING_MAX_CCH) return 0;
  // The caller's buffer must really hold lengthBytes + 2 bytes ending in 0, since the terminator
  // is written from text itself.
  if (text[lengthBytes / sizeof(WCHAR)] != 0) return 0;
  HANDLE key = nullptr;
  if (!OpenCapabilitiesKey(parent, &key)) return 0;
  // With RTL_REGISTRY_HANDLE the path argument carries the open key handle. The size includes the
  // terminator.
  NTSTATUS status = RtlWriteRegistryValue(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(key), kCapabilitiesValue,
                                          REG_SZ, const_cast<PWSTR>(text), lengthBytes + sizeof(WCHAR));
  ZwClose(key);
  // Example: lengthBytes 10 writes 12 bytes and returns 5. An empty string also returns 0, the
  // same as a failure.
  return NT_SUCCESS(status) ? lengthBytes / sizeof(WCHAR) : 0;
}

UCHAR GetMediaCenterVersion() {
  UCHAR version = 0;
  RTL_QUERY_REGISTRY_TABLE table[2];
  RtlZeroMemory(table, sizeof(table));
  table[0].QueryRoutine = StoreIdentDigit;
  table[0].Name = const_cast<PWSTR>(u"Ident");
  table[0].EntryContext = &version;
  table[0].DefaultType = REG_NONE;
  // A missing key fails the query and gives 0. A missing value succeeds with version still 0.
  if (!NT_SUCCESS(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kMediaCenterKey, table, nullptr, nullptr))) return 0;
  return version;
}

// ---- models and the per-model keys -----------------------------------------------------

KREL_MODEL_CHOICE KrelChooseModel(USHORT productId, LONG drvProcType) {
  // The first matching product id decides, and a known id always gets a factory.
  for (const ModelRow& row : kModels)
    if (row.ProductId == productId) return {row.ModelString, TRUE};
  // An unknown board still starts when the installation asked for it explicitly.
  return {KREL_UNKNOWN_MODEL, drvProcType == 0 ? (BOOLEAN)TRUE : (BOOLEAN)FALSE};
}

PCWSTR KrelServiceModelCode(BOOLEAN haveDevice, USHORT productId) {
  // When haveDevice is FALSE the product id is ignored and "B5E2" is returned.
  if (haveDevice && (productId == 0x2e5f || productId == 0x3d4e)) return u"QM540";
  return u"B5E2";
}

NTSTATUS ReadServiceParameters(CDeviceSettings* settings, PCWSTR modelCode, KREL_SERVICE_PARAMETERS* out) {
  if (!modelCode || !out) return STATUS_INVALID_PARAMETER;
  WCHAR path[KREL_REGISTRY_PATH_CHARS];
  // A truncated path is not returned here; pathStatus makes every service row fall back to its
  // default.
  NTSTATUS pathStatus = RtlStringCchPrintfW(path, KREL_REGISTRY_PATH_CHARS, u"%s\\%s", kServiceParametersKey, modelCode);
  NTSTATUS status = STATUS_SUCCESS;
  for (const ServiceRow& row : kServiceRows) {
    const KREL_SETTING& setting = row.Setting;
    ULONG stored = setting.Default;
    // For service rows, ReadServiceValue zeroes stored on failure, but KrelMapSetting then
    // substitutes the default because the status failed.
    if (setting.Key == KrelKeyService) {
      WCHAR name[kValueNameChars];
      status = NT_SUCCESS(pathStatus) && NT_SUCCESS(WidenName(setting.Name, name, kValueNameChars))
                   ? ReadServiceValue(path, name, &stored)
                   : STATUS_UNSUCCESSFUL;
    } else {
      // Without settings, both device rows take their defaults: ColorRange 2 and FactoryMode 0.
      status = settings ? settings->ReadDword(setting.Name, &stored) : STATUS_UNSUCCESSFUL;
    }
    // Every field is written, even on failure, so *out is fully initialised on return.
    out->*row.Field = KrelMapSetting(setting, status, stored);
  }
  // status is overwritten on each row, so this is only the ENABLE_FILTER_NAME_MODIFIER read.
  // Earlier failures are not reported.
  return status;
}

NTSTATUS KrelRateKeyPath(PCWSTR modelString, PWSTR buffer, size_t chars) {
  if (!modelString || !buffer) return STATUS_INVALID_PARAMETER;
  // RtlStringCchPrintfW still terminates a cut path and returns STATUS_BUFFER_OVERFLOW, which
  // ReadUsbRate treats as failure.
  return RtlStringCchPrintfW(buffer, chars, u"%s\\%s", kRateKey, modelString);
}

ULONG ReadUsbRate(PCWSTR modelString) {
  WCHAR path[KREL_REGISTRY_PATH_CHARS];
  if (!NT_SUCCESS(KrelRateKeyPath(modelString, path, KREL_REGISTRY_PATH_CHARS))) return 0;
  ULONG rate = 0;
  // An absent key or value keeps the preset 0 through RTL_REGISTRY_OPTIONAL, so "absent" and
  // "failed" both give 0.
  return NT_SUCCESS(ReadServiceValue(path, u"Rate", &rate)) ? rate : 0;
}
