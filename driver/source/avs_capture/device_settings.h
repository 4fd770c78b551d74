// Device settings and the registry: the per-device settings accessor
// (CDeviceSettings, normally the "DriverData" subkey of the device's driver key), the
// per-model service parameters, the model table, the USB-rate value, the Media Center
// version and the "Capabilities" value of the USB device.
// Every value is a REG_DWORD of exactly 4 bytes unless said otherwise; a value that is
// absent, of another type or size, or cannot be read leaves the caller's default.
// All of it runs at PASSIVE_LEVEL (registry calls) and keeps no state between calls.
#pragma once

#include "platform/kernel/kernel.h"

// Bounds of the path buffers the accessors format into.
#define KREL_BOARD_PATH_CHARS 260
#define KREL_REGISTRY_PATH_CHARS 256

// Saved volume that was never set (TVol, FVol, LVol).
#define KREL_VOLUME_NOT_SET 0xFF00FFFFu

// ---- the value table --------------------------------------------------------------
// Where a value lives.
enum KREL_SETTING_KEY : UCHAR {
  KrelKeyDevice = 0,      // the device key, or the fixed-position key when "bFixPos" is set
  KrelKeyDeviceOnly = 1,  // always the device key (signed values)
  KrelKeyService = 2,     // the service Parameters key of the model code
};

// How a stored value becomes the setting.
enum KREL_SETTING_MAP : UCHAR {
  KrelMapRaw = 0,        // as stored
  KrelMapNonzeroIsOne,   // nonzero counts as 1
  KrelMapOnlyOne,        // 1 only for the value 1, else 0
  KrelMapZeroIsDefault,  // 0 gives the default
  KrelMapScalerMode,     // 1 and 2 kept, any other value 0
  KrelMapColorRange,     // 0 and 1 kept, any other value 2
};

struct KREL_SETTING {
  PCSTR Name;
  ULONG Default;
  KREL_SETTING_KEY Key;
  KREL_SETTING_MAP Map;
};

// The value as the setting sees it (the default stands in for a failed read).
ULONG KrelMapSetting(const KREL_SETTING& setting, NTSTATUS readStatus, ULONG stored);

// Values of the device key with a default, in the order of KrelDeviceValue(). Values
// without a default ("UserEnableScaler", "DecoderVideoStandard") and write-only ones
// ("MCE") go through ReadDword / WriteDword by name.
enum KREL_DEVICE_VALUE : ULONG {
  KrelStandardDetectEnable = 0,
  KrelAnalogVidInputPinSelection,
  KrelVideoInputPin,
  KrelDeviceSupportedMode,  // signed, device key only
  KrelSSEnable,
  KrelDrvProcType,          // signed, device key only, default -1
  KrelDisableVBI,
  KrelDisableAudioOutPin,
  KrelBoardIndex,
  KrelDelayPowerDownSec,
  KrelTVol,
  KrelFVol,
  KrelLVol,
  KrelMute,
  // Picture controls: KrelHdmiBrightness + 4 * input (0 "HDMI_", 1 "CMP_", 2 "VGA_")
  // + control (0 brightness, 1 contrast, 2 hue, 3 saturation); see KrelColorValue.
  KrelHdmiBrightness,
  KrelHdmiContrast,
  KrelHdmiHue,
  KrelHdmiSaturation,
  KrelCmpBrightness,
  KrelCmpContrast,
  KrelCmpHue,
  KrelCmpSaturation,
  KrelVgaBrightness,
  KrelVgaContrast,
  KrelVgaHue,
  KrelVgaSaturation,
  KrelColorRange,           // 0 limited, 1 full, anything else 2
  KrelFactoryMode,          // 1 only for the value 1
  KrelGpioI2CEnable,
  KrelDecoderGpioI2c,
  KrelForceAudioWithVideo,
  KrelDecoderVideoStandardCaps,  // 0xFFFFFFFF when absent
  KrelDeviceValueCount
};

// Row of the device-key table (the id must be below KrelDeviceValueCount).
const KREL_SETTING& KrelDeviceValue(KREL_DEVICE_VALUE id);
// Picture-control value of an input (0..2) and a control (0..3); out of range gives
// KrelDeviceValueCount, which the accessors refuse.
KREL_DEVICE_VALUE KrelColorValue(ULONG input, ULONG control);

// ---- the per-device accessor -----------------------------------------------------------
// Short-lived, built on the stack wherever a setting is read or written.
class CDeviceSettings {
 public:
  // PASSIVE_LEVEL. Reads "dwBoard" (board path "D1F6\<n>") and "bFixPos" (the
  // fixed-position flag) from the device key. A null PDO gives an accessor whose
  // device-key reads and writes all fail.
  explicit CDeviceSettings(PDEVICE_OBJECT physicalDeviceObject);
  ~CDeviceSettings();

  // The caller presets *value with its default; it changes only on success.
  // Fixed position: from "...\Services\Kestrano\<board path>\DriverData". Else the
  // device key: no key STATUS_UNSUCCESSFUL, absent value STATUS_OBJECT_NAME_NOT_FOUND,
  // another type or size STATUS_OBJECT_TYPE_MISMATCH.
  NTSTATUS ReadDword(PCSTR name, PULONG value);
  // Fixed position: creates the key when missing. Else the device key (never
  // created: none gives STATUS_UNSUCCESSFUL).
  NTSTATUS WriteDword(PCSTR name, ULONG value);
  // Always the device key.
  NTSTATUS ReadInt(PCSTR name, PLONG value);

  // A table value with its default and mapping.
  ULONG Read(KREL_DEVICE_VALUE id);
  NTSTATUS Write(KREL_DEVICE_VALUE id, ULONG value);

  // The "DriverData" subkey of the driver key, or null. The caller closes it.
  HANDLE OpenDriverDataKey();
  // On KeyHandle: a REG_DWORD of exactly `size` (4) bytes into `buffer`.
  NTSTATUS QueryDwordValue(PCUNICODE_STRING name, PVOID buffer, ULONG size);

  ULONG FixedPosition;                      // nonzero: settings under the maker's Services key
  WCHAR BoardPath[KREL_BOARD_PATH_CHARS];   // "D1F6\<n>" or empty
  PDEVICE_OBJECT PhysicalDeviceObject;      // not owning
  HANDLE KeyHandle;                         // open only during one read or write

 private:
  NTSTATUS ReadDeviceKeyDword(PCSTR name, PULONG value);
  NTSTATUS FixedPositionSubPath(PWSTR buffer, size_t chars);
};

// ---- registry routines ---------------------------------------------------------------
// Absolute path (at most KREL_REGISTRY_PATH_CHARS - 1 characters): *value keeps its
// preset when the key or value is absent. Any failure (a path too long, a value of
// another type or size): *value := 0 and STATUS_UNSUCCESSFUL.
NTSTATUS ReadServiceValue(PCWSTR path, PCWSTR name, PULONG value);
// Below "\Registry\Machine\SYSTEM\CurrentControlSet\Services\Kestrano" (sub-path may
// be null). *value changes only on success; a missing key fails.
NTSTATUS ReadMakerServicesDword(PCWSTR subPath, PCWSTR name, PULONG value);
// Creates the maker key and the sub-path when missing.
NTSTATUS WriteMakerServicesDword(PCWSTR subPath, PCWSTR name, ULONG value);

// "Capabilities" subkey of a device-interface key and its one REG_SZ value.
BOOLEAN CreateCapabilitiesKey(HANDLE parent);
ULONG OpenCapabilitiesKey(HANDLE parent, PHANDLE key);
// `text` of `lengthBytes` bytes (without the terminator, which is written too).
// Returns the characters written, or 0.
ULONG WriteCapabilitiesValue(PCWSTR text, ULONG lengthBytes, HANDLE parent);

// 0..9: the leading digit '1'..'9' of "Ident" (REG_SZ of at most 10 characters) under
// the Media Center key; 0 whenever the key, the value or the digit is missing.
UCHAR GetMediaCenterVersion();

// ---- models and the per-model keys ---------------------------------------------------------
#define KREL_UNKNOWN_MODEL u"unknown"

struct KREL_MODEL_CHOICE {
  PCWSTR ModelString;      // "vid_3e1d&pid_...", or KREL_UNKNOWN_MODEL
  BOOLEAN CreateFactory;   // a bridge factory is wanted
};
// The model table: a known product id gets its model string and a factory; any other
// id "unknown" and a factory only when "DrvProcType" is 0.
KREL_MODEL_CHOICE KrelChooseModel(USHORT productId, LONG drvProcType);
// Model code of the service Parameters subkey: "QM540" for 2e5f and 3d4e, else "B5E2"
// (pass haveDevice FALSE when there is no USB device).
PCWSTR KrelServiceModelCode(BOOLEAN haveDevice, USHORT productId);

// The service parameters as the device context keeps them (each mapped as the table
// says; 8-bit device fields take the low byte).
struct KREL_SERVICE_PARAMETERS {
  ULONG LTCS;
  ULONG ENABLE_SCALER;
  ULONG GPIO_RESET_FPGA;
  ULONG AVIDecompFilter;
  ULONG AUDIO_ENDIAN;
  ULONG SCALER_OP_MODE;
  ULONG ENABLE_PS;
  ULONG VIDEO_IN_QUEUE;
  ULONG AUDIO_IN_QUEUE;
  ULONG STREAMINGMODE;
  ULONG COLOR_ADJ_EN;
  ULONG POWER_DOWN_LEVEL;
  ULONG ENABLE_AUDIO_CAP;
  ULONG STRHEADER_FLAG;
  ULONG LATENCY;  // signed, 100 ns: the device field takes it as LONG
  ULONG ENABLE_SMART_VIDEO_CAP;
  ULONG ColorRange;
  ULONG ENABLE_U2;
  ULONG FactoryMode;
  ULONG PKC;
  ULONG ENABLE_FILTER_NAME_MODIFIER;
};
// Reads, in order, the service key of the model code and the two device values
// (ColorRange, FactoryMode through `settings`; null settings give their defaults).
// Returns the status of the last read.
NTSTATUS ReadServiceParameters(CDeviceSettings* settings, PCWSTR modelCode, KREL_SERVICE_PARAMETERS* out);

// The measured USB transfer rate (KB/s) of a model, 0 when absent or unreadable:
// "\REGISTRY\Machine\Software\Wow6432Node\Kestrano\USB3.0\<model>" in the 64-bit
// build, without "Wow6432Node" in the 32-bit one.
ULONG ReadUsbRate(PCWSTR modelString);
// The rate key's path for a model into `buffer`; STATUS_BUFFER_OVERFLOW when cut.
NTSTATUS KrelRateKeyPath(PCWSTR modelString, PWSTR buffer, size_t chars);
