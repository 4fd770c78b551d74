// Device settings and the registry: every value's default and mapping, the fixed
// position, the write-backs, the service parameters, the model table, "Rate", "Ident"
// and the "Capabilities" value.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/source/avs_capture/device_settings.h"
#include "platform/kernel/kx_io.h"
#include "platform/kernel/kx_registry.h"

namespace {

namespace reg = kx::registry;

// Fixed-position reads and writes go under this key: the board path from dwBoard is appended and
// then "\DriverData", or "\DriverData" is appended directly when there is no board number.
const std::u16string kMaker = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Kestrano";
// Service parameters are read from this key plus "\" plus a model code, such as "\B5E2".
const std::u16string kParameters = u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\SERVICES\\KXCAP\\Parameters";
// GetMediaCenterVersion reads the "Ident" string under this key.
const std::u16string kMediaCenter = u"\\REGISTRY\\MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Media Center";

// Each byte becomes one char16_t, so the result is right only for ASCII text. That is enough for
// the registry names in the tables below.
std::u16string Widen(const char* text) { return std::u16string(text, text + strlen(text)); }

// Turns a brace list into a vector so it can be passed where the registry helpers take a byte
// vector.
std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> bytes) { return bytes; }

// How a test stores a value.
enum class Stored { Absent, Dword, Short, Long, Binary, String };

// Stores value in one of six shapes. Only Dword is a well-formed 4-byte REG_DWORD; the other
// shapes are ones the readers are expected to refuse. The bytes are copied in host order, so on a
// little-endian host Short keeps the low two bytes (77 gives {77, 0}). Long repeats the four bytes
// to make eight. String ignores value and always stores "12".
void Store(const std::u16string& key, const std::u16string& name, Stored how, uint32_t value) {
  std::vector<uint8_t> four(4);
  memcpy(four.data(), &value, 4);
  switch (how) {
    case Stored::Absent:
      // The key is created first so that Absent means a missing value under an existing key, not a
      // missing key.
      reg::CreateKey(key);
      reg::DeleteValue(key, name);
      break;
    case Stored::Dword:
      // A failed ASSERT here returns only from Store. The calling test goes on running, with the
      // fatal failure recorded.
      ASSERT_EQ(reg::SetDword(key, name, value), STATUS_SUCCESS);
      break;
    case Stored::Short:  // a REG_DWORD of 2 bytes
      ASSERT_EQ(reg::SetValue(key, name, REG_DWORD, {four[0], four[1]}), STATUS_SUCCESS);
      break;
    case Stored::Long: {  // a REG_DWORD of 8 bytes
      std::vector<uint8_t> eight = four;
      eight.insert(eight.end(), four.begin(), four.end());
      ASSERT_EQ(reg::SetValue(key, name, REG_DWORD, eight), STATUS_SUCCESS);
      break;
    }
    case Stored::Binary:  // 4 bytes of another type
      ASSERT_EQ(reg::SetValue(key, name, REG_BINARY, four), STATUS_SUCCESS);
      break;
    case Stored::String:
      ASSERT_EQ(reg::SetString(key, name, u"12"), STATUS_SUCCESS);
      break;
  }
}

// Each test gets a fresh bus driver object and a PDO with product id 0xb5e2. SetUp also creates
// the PDO's DriverData key, which is where CDeviceSettings reads and writes unless fixed position
// sends it elsewhere.
class DeviceSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = kx::io::CreateDriverObject(u"\\Driver\\testbus");
    ASSERT_NE(bus_, nullptr);
    kx::io::PdoIdentity identity;
    identity.productId = 0xb5e2;
    identity.instanceId = u"settings1";
    identity.driverKeyIndex = 7;
    ASSERT_EQ(kx::io::CreatePdo(bus_, identity, 0, &pdo_), STATUS_SUCCESS);
    // deviceKey_ is the PDO's driver key plus "\DriverData". Every test that stores device values
    // writes here.
    deviceKey_ = kx::io::DriverKeyPath(pdo_) + u"\\DriverData";
    ASSERT_EQ(reg::CreateKey(deviceKey_), STATUS_SUCCESS);
  }
  void TearDown() override {
    // The PDO is deleted before the bus driver object it was created on.
    if (pdo_) IoDeleteDevice(pdo_);
    if (bus_) kx::io::DeleteDriverObject(bus_);
  }

  PDRIVER_OBJECT bus_ = nullptr;
  PDEVICE_OBJECT pdo_ = nullptr;
  std::u16string deviceKey_;
};

// ---- the device-key table ----------------------------------------------------------

struct DeviceRow {
  KREL_DEVICE_VALUE id;
  const char* name;
  uint32_t defaultValue;
  // Written as a 4-byte REG_DWORD. The fields after it hold what Read returns for that value.
  uint32_t stored;    // a present value ...
  uint32_t expected;  // ... and what the setting makes of it
};

// Rows that share an id check a range rule. ColorRange keeps 0 and 1, and 5 falls back to its
// default 2. FactoryMode keeps 1, and 2 reads as 0.
const DeviceRow kDeviceRows[] = {
    {KrelStandardDetectEnable, "StandardDetectEnable", 0, 1, 1},
    {KrelAnalogVidInputPinSelection, "AnalogVidInputPinSelection", 1, 3, 3},
    {KrelVideoInputPin, "VideoInputPin", 0, 2, 2},
    {KrelDeviceSupportedMode, "DeviceSupportedMode", 0, 3, 3},
    {KrelSSEnable, "SSEnable", 0, 1, 1},
    {KrelDrvProcType, "DrvProcType", 0xFFFFFFFFu, 0, 0},
    {KrelDisableVBI, "DisableVBI", 0, 1, 1},
    {KrelDisableAudioOutPin, "DisableAudioOutPin", 0, 1, 1},
    {KrelBoardIndex, "BoardIndex", 0, 1, 1},
    {KrelDelayPowerDownSec, "DelayPowerDownSec", 20, 5, 5},
    {KrelTVol, "TVol", 0xFF00FFFFu, 0x00400040, 0x00400040},
    {KrelFVol, "FVol", 0xFF00FFFFu, 0x10, 0x10},
    {KrelLVol, "LVol", 0xFF00FFFFu, 0x20, 0x20},
    {KrelMute, "Mute", 0, 1, 1},
    {KrelHdmiBrightness, "HDMI_Brightness", 0, 10, 10},
    {KrelHdmiContrast, "HDMI_Contrast", 128, 100, 100},
    {KrelHdmiHue, "HDMI_Hue", 0, 3, 3},
    {KrelHdmiSaturation, "HDMI_Saturation", 128, 90, 90},
    {KrelCmpBrightness, "CMP_Brightness", 0, 11, 11},
    {KrelCmpContrast, "CMP_Contrast", 128, 101, 101},
    {KrelCmpHue, "CMP_Hue", 0, 4, 4},
    {KrelCmpSaturation, "CMP_Saturation", 128, 91, 91},
    {KrelVgaBrightness, "VGA_Brightness", 0, 12, 12},
    {KrelVgaContrast, "VGA_Contrast", 128, 102, 102},
    {KrelVgaHue, "VGA_Hue", 0, 5, 5},
    {KrelVgaSaturation, "VGA_Saturation", 128, 92, 92},
    {KrelColorRange, "ColorRange", 2, 1, 1},
    {KrelColorRange, "ColorRange", 2, 0, 0},
    {KrelColorRange, "ColorRange", 2, 5, 2},
    {KrelFactoryMode, "FactoryMode", 0, 1, 1},
    {KrelFactoryMode, "FactoryMode", 0, 2, 0},
    {KrelGpioI2CEnable, "GpioI2CEnable", 1, 0, 0},
    {KrelDecoderGpioI2c, "DecoderGpioI2c", 1, 0, 0},
    {KrelForceAudioWithVideo, "ForceAudioWithVideo", 1, 0, 0},
    {KrelDecoderVideoStandardCaps, "DecoderVideoStandardCaps", 0xFFFFFFFFu, 0x1F, 0x1F},
};

// Each row is stored in all six shapes, and a new CDeviceSettings reads each one. Only the
// well-formed DWORD yields the mapped value. Absent, 2-byte, 8-byte, REG_BINARY and string all
// give the row's default.
TEST_F(DeviceSettingsTest, EveryDeviceValueHasItsDefaultAndMapping) {
  // Every id of the table is covered, under the name the registry carries.
  std::vector<bool> seen(KrelDeviceValueCount);
  for (const DeviceRow& row : kDeviceRows) {
    SCOPED_TRACE(row.name);
    seen[row.id] = true;
    // The id's Name must match the registry name exactly, for example KrelHdmiBrightness gives
    // "HDMI_Brightness".
    EXPECT_STREQ(KrelDeviceValue(row.id).Name, row.name);
    const std::u16string name = Widen(row.name);
    const struct {
      Stored how;
      uint32_t expected;
    } cases[] = {
        {Stored::Absent, row.defaultValue}, {Stored::Dword, row.expected},   {Stored::Short, row.defaultValue},
        {Stored::Long, row.defaultValue},   {Stored::Binary, row.defaultValue}, {Stored::String, row.defaultValue},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(static_cast<int>(c.how));
      Store(deviceKey_, name, c.how, row.stored);
      CDeviceSettings settings(pdo_);
      EXPECT_EQ(settings.Read(row.id), c.expected);
    }
    // Removes the value so none of this row's values are left in the key once the row is done.
    reg::DeleteValue(deviceKey_, name);
  }
  // An id added to the enumeration without a row here fails this check.
  for (ULONG id = 0; id < KrelDeviceValueCount; ++id) EXPECT_TRUE(seen[id]) << "no row for id " << id;
}

// ReadDword and ReadInt write the out value only on STATUS_SUCCESS, so the preset 5 survives every
// failure. Data over 4 bytes gives BUFFER_TOO_SMALL whatever its type: an 8-byte DWORD, or the
// 6-byte string. Four bytes or fewer of the wrong type or size give OBJECT_TYPE_MISMATCH: a 2-byte
// DWORD, or REG_BINARY.
TEST_F(DeviceSettingsTest, ReadDwordChangesTheValueOnlyOnSuccess) {
  const struct {
    Stored how;
    NTSTATUS status;
    uint32_t result;
  } cases[] = {
      {Stored::Dword, STATUS_SUCCESS, 77},
      {Stored::Absent, STATUS_OBJECT_NAME_NOT_FOUND, 5},
      {Stored::Long, STATUS_BUFFER_TOO_SMALL, 5},
      {Stored::Short, STATUS_OBJECT_TYPE_MISMATCH, 5},
      {Stored::Binary, STATUS_OBJECT_TYPE_MISMATCH, 5},
      {Stored::String, STATUS_BUFFER_TOO_SMALL, 5},  // "12" with its terminator: 6 bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.how));
    Store(deviceKey_, u"UserEnableScaler", c.how, 77);
    CDeviceSettings settings(pdo_);
    ULONG value = 5;
    EXPECT_EQ(settings.ReadDword("UserEnableScaler", &value), c.status);
    EXPECT_EQ(value, c.result);
    LONG signedValue = 5;
    EXPECT_EQ(settings.ReadInt("UserEnableScaler", &signedValue), c.status);
    // The signed result is compared as unsigned, so the same 77 and 5 expectations hold for both
    // reads.
    EXPECT_EQ(static_cast<uint32_t>(signedValue), c.result);
  }
}

// With no DriverData key, ReadDword fails and leaves the value alone, and Read gives the table
// default (20 for DelayPowerDownSec). WriteDword fails without creating the key. A null PDO
// behaves the same, giving the TVol default.
TEST_F(DeviceSettingsTest, WithoutADriverDataKeyReadsKeepTheDefaultAndWritesCreateNothing) {
  ASSERT_TRUE(reg::DeleteKey(deviceKey_));
  CDeviceSettings settings(pdo_);
  ULONG value = 9;
  EXPECT_EQ(settings.ReadDword("BoardIndex", &value), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(value, 9u);
  EXPECT_EQ(settings.Read(KrelDelayPowerDownSec), 20u);
  EXPECT_EQ(settings.WriteDword("TVol", 1), STATUS_UNSUCCESSFUL);
  EXPECT_FALSE(reg::KeyExists(deviceKey_));

  CDeviceSettings noDevice(nullptr);
  EXPECT_EQ(noDevice.Read(KrelTVol), KREL_VOLUME_NOT_SET);
  EXPECT_EQ(noDevice.WriteDword("TVol", 1), STATUS_UNSUCCESSFUL);
}

TEST_F(DeviceSettingsTest, RefusesNamesAndIdsOutOfRange) {
  CDeviceSettings settings(pdo_);
  // A name of 300 characters is refused before any registry access, for both read and write.
  std::string longName(300, 'a');
  ULONG value = 4;
  EXPECT_EQ(settings.ReadDword(longName.c_str(), &value), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(settings.WriteDword(longName.c_str(), 1), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(settings.ReadDword(nullptr, &value), STATUS_INVALID_PARAMETER);
  // A refused name or a null name leaves the out value untouched.
  EXPECT_EQ(value, 4u);
  // KrelColorValue maps input 0..2 and component 0..3 onto the table's colour ids. Inputs run
  // HDMI, CMP, VGA, and components run Brightness, Contrast, Hue, Saturation. So (1,3) gives
  // CMP_Saturation and (2,0) gives VGA_Brightness. Anything out of range returns
  // KrelDeviceValueCount, which Write refuses.
  EXPECT_EQ(settings.Write(KrelDeviceValueCount, 1), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(KrelColorValue(3, 0), KrelDeviceValueCount);
  EXPECT_EQ(KrelColorValue(0, 4), KrelDeviceValueCount);
  EXPECT_EQ(KrelColorValue(1, 3), KrelCmpSaturation);
  EXPECT_EQ(KrelColorValue(2, 0), KrelVgaBrightness);
}

// ---- write-backs -------------------------------------------------------------------------

TEST_F(DeviceSettingsTest, WriteBacksLandInTheDriverDataKeyAsDwords) {
  // Some of these names are not in the device table (UserEnableScaler, DecoderVideoStandard, MCE),
  // so WriteDword accepts any name. Each write must come back as a 4-byte REG_DWORD that a fresh
  // object reads back.
  const struct {
    const char* name;
    uint32_t value;
  } writes[] = {
      {"TVol", 0x00300030}, {"Mute", 1}, {"VideoInputPin", 2}, {"HDMI_Contrast", 140},
      {"UserEnableScaler", 1}, {"ColorRange", 0}, {"DecoderVideoStandard", 0x10}, {"MCE", 6},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.name);
    CDeviceSettings settings(pdo_);
    ASSERT_EQ(settings.WriteDword(w.name, w.value), STATUS_SUCCESS);
    auto stored = reg::GetValue(deviceKey_, Widen(w.name));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->type, static_cast<ULONG>(REG_DWORD));
    EXPECT_EQ(stored->data.size(), 4u);
    EXPECT_EQ(reg::GetDword(deviceKey_, Widen(w.name)), w.value);
    ULONG back = 0;
    EXPECT_EQ(CDeviceSettings(pdo_).ReadDword(w.name, &back), STATUS_SUCCESS);
    EXPECT_EQ(back, w.value);
  }
  CDeviceSettings settings(pdo_);
  // Writing by id uses the table's name: KrelColorValue(2, 3) is VGA_Saturation.
  ASSERT_EQ(settings.Write(KrelColorValue(2, 3), 77), STATUS_SUCCESS);
  EXPECT_EQ(reg::GetDword(deviceKey_, u"VGA_Saturation"), 77u);
}

// ---- fixed position -----------------------------------------------------------------------

TEST_F(DeviceSettingsTest, FixedPositionMovesEverythingButTheSignedValuesToTheBoardKey) {
  // The board key is kMaker, then BoardPath, then "\DriverData". The trailing "3" of BoardPath
  // comes from dwBoard.
  const std::u16string boardKey = kMaker + u"\\D1F6\\3\\DriverData";
  // bFixPos set to 1 on the device key turns fixed position on, and dwBoard selects the board
  // subkey.
  reg::SetDword(deviceKey_, u"bFixPos", 1);
  reg::SetDword(deviceKey_, u"dwBoard", 3);
  reg::SetDword(deviceKey_, u"BoardIndex", 1);
  reg::SetDword(deviceKey_, u"DeviceSupportedMode", 3);
  reg::SetDword(deviceKey_, u"DrvProcType", 0);
  // The board key starts out absent, so the first read below has to fall back to the default.
  ASSERT_FALSE(reg::KeyExists(boardKey));

  CDeviceSettings settings(pdo_);
  EXPECT_EQ(settings.FixedPosition, 1u);
  EXPECT_EQ(std::u16string(settings.BoardPath), u"D1F6\\3");
  // Before the board key exists a read fails and keeps the default.
  EXPECT_EQ(settings.Read(KrelBoardIndex), 0u);
  // The signed values stay on the device key.
  EXPECT_EQ(settings.Read(KrelDeviceSupportedMode), 3u);
  // The default for DrvProcType is 0xFFFFFFFF, so reading 0 shows that the device key was used.
  EXPECT_EQ(settings.Read(KrelDrvProcType), 0u);

  // A write creates the board key; the device key keeps its own value.
  ASSERT_EQ(settings.Write(KrelBoardIndex, 2), STATUS_SUCCESS);
  // The write goes to the board key only. The device key still holds 1, and later reads see 2 now
  // that the board key exists.
  EXPECT_EQ(reg::GetDword(boardKey, u"BoardIndex"), 2u);
  EXPECT_EQ(reg::GetDword(deviceKey_, u"BoardIndex"), 1u);
  EXPECT_EQ(settings.Read(KrelBoardIndex), 2u);

  // The board key takes the same checks: another type keeps the default.
  reg::SetString(boardKey, u"DelayPowerDownSec", u"7");
  // A string value in the board key is refused just as it is on the device key, so the default 20
  // comes back.
  EXPECT_EQ(settings.Read(KrelDelayPowerDownSec), 20u);
  reg::SetDword(boardKey, u"DelayPowerDownSec", 7);
  EXPECT_EQ(settings.Read(KrelDelayPowerDownSec), 7u);
}

// With bFixPos and no dwBoard, BoardPath is empty and values go straight under kMaker plus
// "\DriverData". The device key gets nothing.
TEST_F(DeviceSettingsTest, FixedPositionWithoutABoardNumberUsesTheMakerKey) {
  reg::SetDword(deviceKey_, u"bFixPos", 1);
  CDeviceSettings settings(pdo_);
  EXPECT_EQ(settings.BoardPath[0], 0);
  ASSERT_EQ(settings.WriteDword("Mute", 1), STATUS_SUCCESS);
  EXPECT_EQ(reg::GetDword(kMaker + u"\\DriverData", u"Mute"), 1u);
  EXPECT_FALSE(reg::GetDword(deviceKey_, u"Mute").has_value());
}

// bFixPos as a string and dwBoard as a 2-byte DWORD are both ignored, so fixed position stays off
// and BoardPath stays empty.
TEST_F(DeviceSettingsTest, BoardValuesOfAnotherTypeLeaveThePositionAlone) {
  reg::SetString(deviceKey_, u"bFixPos", u"1");
  reg::SetValue(deviceKey_, u"dwBoard", REG_DWORD, {3, 0});
  CDeviceSettings settings(pdo_);
  EXPECT_EQ(settings.FixedPosition, 0u);
  EXPECT_EQ(settings.BoardPath[0], 0);
}

// ---- service parameters --------------------------------------------------------------------

struct ServiceRow {
  const char* name;
  // A pointer to member, so one loop can check every field of KREL_SERVICE_PARAMETERS.
  ULONG KREL_SERVICE_PARAMETERS::*field;
  uint32_t defaultValue;
  // The first pair's stored value is also reused for the malformed shapes, so a wrongly accepted
  // value would show.
  std::vector<std::pair<uint32_t, uint32_t>> mapped;  // stored -> setting
};

// Built once, on the first call, as a function-local static. The pairs show the normalising done.
// Flags such as ENABLE_SCALER turn any nonzero value into 1 (5 and 9 give 1). AVIDecompFilter and
// AUDIO_ENDIAN turn 2 into 0. SCALER_OP_MODE turns 7 into 0 but keeps 1 and 2. A stored 0 for
// either queue gives its default (10 or 25). LATENCY passes through unchanged even with the top
// bit set.
const std::vector<ServiceRow>& ServiceRows() {
  static const std::vector<ServiceRow> rows = {
      {"LTCS", &KREL_SERVICE_PARAMETERS::LTCS, 0, {{3, 3}}},
      {"ENABLE_SCALER", &KREL_SERVICE_PARAMETERS::ENABLE_SCALER, 0, {{5, 1}, {1, 1}}},
      {"GPIO_RESET_FPGA", &KREL_SERVICE_PARAMETERS::GPIO_RESET_FPGA, 0, {{5, 5}}},
      {"AVIDecompFilter", &KREL_SERVICE_PARAMETERS::AVIDecompFilter, 1, {{2, 0}, {0, 0}, {1, 1}}},
      {"AUDIO_ENDIAN", &KREL_SERVICE_PARAMETERS::AUDIO_ENDIAN, 1, {{2, 0}, {0, 0}}},
      {"SCALER_OP_MODE", &KREL_SERVICE_PARAMETERS::SCALER_OP_MODE, 0, {{7, 0}, {1, 1}, {2, 2}}},
      {"ENABLE_PS", &KREL_SERVICE_PARAMETERS::ENABLE_PS, 0, {{3, 1}}},
      {"VIDEO_IN_QUEUE", &KREL_SERVICE_PARAMETERS::VIDEO_IN_QUEUE, 10, {{0, 10}, {4, 4}}},
      {"AUDIO_IN_QUEUE", &KREL_SERVICE_PARAMETERS::AUDIO_IN_QUEUE, 25, {{0, 25}, {8, 8}}},
      {"STREAMINGMODE", &KREL_SERVICE_PARAMETERS::STREAMINGMODE, 0, {{1, 1}}},
      {"COLOR_ADJ_EN", &KREL_SERVICE_PARAMETERS::COLOR_ADJ_EN, 0, {{9, 1}}},
      {"POWER_DOWN_LEVEL", &KREL_SERVICE_PARAMETERS::POWER_DOWN_LEVEL, 2, {{1, 1}}},
      {"ENABLE_AUDIO_CAP", &KREL_SERVICE_PARAMETERS::ENABLE_AUDIO_CAP, 0, {{2, 1}}},
      {"STRHEADER_FLAG", &KREL_SERVICE_PARAMETERS::STRHEADER_FLAG, 0, {{1, 1}}},
      {"LATENCY", &KREL_SERVICE_PARAMETERS::LATENCY, 0, {{0xFFFFD8F0u, 0xFFFFD8F0u}}},
      {"ENABLE_SMART_VIDEO_CAP", &KREL_SERVICE_PARAMETERS::ENABLE_SMART_VIDEO_CAP, 0, {{4, 1}}},
      {"ENABLE_U2", &KREL_SERVICE_PARAMETERS::ENABLE_U2, 0, {{6, 1}}},
      {"PKC", &KREL_SERVICE_PARAMETERS::PKC, 64, {{32, 32}}},
      {"ENABLE_FILTER_NAME_MODIFIER", &KREL_SERVICE_PARAMETERS::ENABLE_FILTER_NAME_MODIFIER, 0, {{9, 1}}},
  };
  return rows;
}

TEST_F(DeviceSettingsTest, EveryServiceParameterHasItsDefaultAndMapping) {
  const std::u16string key = kParameters + u"\\B5E2";
  CDeviceSettings settings(pdo_);
  KREL_SERVICE_PARAMETERS p;
  // Nothing installed at all (not even the Parameters key): every default.
  memset(&p, 0xA5, sizeof(p));
  // It succeeds even with no Parameters key at all. ColorRange and FactoryMode are checked
  // separately because they come from the device settings.
  EXPECT_EQ(ReadServiceParameters(&settings, u"B5E2", &p), STATUS_SUCCESS);
  for (const ServiceRow& row : ServiceRows()) EXPECT_EQ(p.*row.field, row.defaultValue) << row.name;
  EXPECT_EQ(p.ColorRange, 2u);
  EXPECT_EQ(p.FactoryMode, 0u);

  for (const ServiceRow& row : ServiceRows()) {
    SCOPED_TRACE(row.name);
    const std::u16string name = Widen(row.name);
    for (auto [stored, expected] : row.mapped) {
      // Each pair is stored as a well-formed DWORD under the "B5E2" model subkey.
      Store(key, name, Stored::Dword, stored);
      memset(&p, 0xA5, sizeof(p));
      ReadServiceParameters(&settings, u"B5E2", &p);
      EXPECT_EQ(p.*row.field, expected) << "stored " << stored;
    }
    // Every malformed shape falls back to the row's default.
    for (Stored how : {Stored::Short, Stored::Long, Stored::Binary, Stored::String}) {
      Store(key, name, how, row.mapped.front().first);
      memset(&p, 0xA5, sizeof(p));
      ReadServiceParameters(&settings, u"B5E2", &p);
      EXPECT_EQ(p.*row.field, row.defaultValue) << "stored as " << static_cast<int>(how);
    }
    // Removes the value so the key is left as it was for later rows.
    reg::DeleteValue(key, name);
  }
}

// ColorRange and FactoryMode follow the device table's rules: ColorRange 5 gives 2, and
// FactoryMode 2 gives 0. With null settings ColorRange is 2.
TEST_F(DeviceSettingsTest, ServiceParametersTakeColorRangeAndFactoryModeFromTheDevice) {
  const struct {
    uint32_t colorRange, colorExpected, factory, factoryExpected;
  } rows[] = {{0, 0, 1, 1}, {1, 1, 2, 0}, {5, 2, 0, 0}};
  for (const auto& r : rows) {
    reg::SetDword(deviceKey_, u"ColorRange", r.colorRange);
    reg::SetDword(deviceKey_, u"FactoryMode", r.factory);
    CDeviceSettings settings(pdo_);
    KREL_SERVICE_PARAMETERS p;
    ReadServiceParameters(&settings, u"B5E2", &p);
    EXPECT_EQ(p.ColorRange, r.colorExpected) << r.colorRange;
    EXPECT_EQ(p.FactoryMode, r.factoryExpected) << r.factory;
  }
  KREL_SERVICE_PARAMETERS p;
  ReadServiceParameters(nullptr, u"B5E2", &p);
  EXPECT_EQ(p.ColorRange, 2u);
}

// KrelServiceModelCode picks the subkey: 0x2e5f and 0x3d4e give "QM540", the other ids give
// "B5E2", and no device gives "B5E2" whatever the id. Each code sees only its own subkey, so QM540
// keeps the PKC default 64 and B5E2 keeps ENABLE_U2 at 0.
TEST_F(DeviceSettingsTest, ServiceParametersComeFromTheModelCodesSubkey) {
  reg::SetDword(kParameters + u"\\QM540", u"ENABLE_U2", 1);
  reg::SetDword(kParameters + u"\\B5E2", u"PKC", 16);
  const struct {
    BOOLEAN haveDevice;
    USHORT productId;
    const char16_t* code;
    uint32_t u2, pkc;
  } rows[] = {
      {TRUE, 0x2e5f, u"QM540", 1, 64}, {TRUE, 0x3d4e, u"QM540", 1, 64}, {TRUE, 0xb5e2, u"B5E2", 0, 16},
      {TRUE, 0x6b3c, u"B5E2", 0, 16},  {TRUE, 0x0d4e, u"B5E2", 0, 16},  {FALSE, 0x2e5f, u"B5E2", 0, 16},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.productId);
    PCWSTR code = KrelServiceModelCode(r.haveDevice, r.productId);
    EXPECT_EQ(std::u16string(code), std::u16string(r.code));
    CDeviceSettings settings(pdo_);
    KREL_SERVICE_PARAMETERS p;
    ReadServiceParameters(&settings, code, &p);
    EXPECT_EQ(p.ENABLE_U2, r.u2);
    EXPECT_EQ(p.PKC, r.pkc);
  }
}

// A 300-character model code makes the path too long. ReadServiceParameters then fails but still
// fills the defaults (PKC 64, VIDEO_IN_QUEUE 10).
TEST_F(DeviceSettingsTest, ServicePathsAreBounded) {
  std::u16string longCode(300, u'x');
  CDeviceSettings settings(pdo_);
  KREL_SERVICE_PARAMETERS p;
  EXPECT_EQ(ReadServiceParameters(&settings, longCode.c_str(), &p), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(p.PKC, 64u);
  EXPECT_EQ(p.VIDEO_IN_QUEUE, 10u);

  std::u16string longPath = kParameters + u"\\" + std::u16string(260, u'y');
  reg::SetDword(kParameters + u"\\B5E2", u"PKC", 16);
  ULONG value = 3;
  // An overlong path sets the value to 0 and fails. A missing key succeeds and keeps the preset.
  EXPECT_EQ(ReadServiceValue(longPath.c_str(), u"PKC", &value), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(value, 0u);
  value = 3;
  EXPECT_EQ(ReadServiceValue((kParameters + u"\\B5E2").c_str(), u"PKC", &value), STATUS_SUCCESS);
  EXPECT_EQ(value, 16u);
  value = 3;
  EXPECT_EQ(ReadServiceValue((kParameters + u"\\Missing").c_str(), u"PKC", &value), STATUS_SUCCESS);
  EXPECT_EQ(value, 3u);  // an absent key keeps the preset
}

// ---- models ---------------------------------------------------------------------------------

TEST(ModelTable, ProductIdsGiveTheirModelStringAndFactory) {
  // Known ids give their own model string, except that 0x6b3c gives the b5e2 string. All known ids
  // create the factory. Unknown ids, 0x0000 included, give "unknown" and create the factory only
  // when drvProcType is 0.
  const struct {
    USHORT productId;
    LONG drvProcType;
    const char16_t* model;
    BOOLEAN factory;
  } rows[] = {
      {0x0d4e, -1, u"vid_3e1d&pid_0d4e", TRUE}, {0x1d4e, -1, u"vid_3e1d&pid_1d4e", TRUE},
      {0x2e5f, -1, u"vid_3e1d&pid_2e5f", TRUE}, {0x3d4e, -1, u"vid_3e1d&pid_3d4e", TRUE},
      {0xb5e2, -1, u"vid_3e1d&pid_b5e2", TRUE}, {0x6b3c, -1, u"vid_3e1d&pid_b5e2", TRUE},
      {0xb5e2, 1, u"vid_3e1d&pid_b5e2", TRUE},  {0x1234, -1, u"unknown", FALSE},
      {0x1234, 0, u"unknown", TRUE},            {0x1234, 1, u"unknown", FALSE},
      {0x0000, 0, u"unknown", TRUE},
  };
  for (const auto& r : rows) {
    KREL_MODEL_CHOICE choice = KrelChooseModel(r.productId, r.drvProcType);
    EXPECT_EQ(std::u16string(choice.ModelString), std::u16string(r.model)) << std::hex << r.productId;
    EXPECT_EQ(choice.CreateFactory, r.factory) << std::hex << r.productId << " " << r.drvProcType;
  }
}

// ---- "Rate" ------------------------------------------------------------------------------------

TEST(UsbRate, ReadFromThePerModelKeyOfThisBuild) {
#if KXCAP_BUILD_32BIT
  // Which key is this build's depends on KXCAP_BUILD_32BIT: a 32-bit build uses the plain Software
  // path, and any other build uses the Wow6432Node path.
  const std::u16string mine = u"\\REGISTRY\\Machine\\Software\\Kestrano\\USB3.0\\vid_3e1d&pid_b5e2";
  const std::u16string other = u"\\REGISTRY\\Machine\\Software\\Wow6432Node\\Kestrano\\USB3.0\\vid_3e1d&pid_b5e2";
#else
  const std::u16string mine = u"\\REGISTRY\\Machine\\Software\\Wow6432Node\\Kestrano\\USB3.0\\vid_3e1d&pid_b5e2";
  const std::u16string other = u"\\REGISTRY\\Machine\\Software\\Kestrano\\USB3.0\\vid_3e1d&pid_b5e2";
#endif
  WCHAR path[KREL_REGISTRY_PATH_CHARS];
  // The path is built into a caller buffer of KREL_REGISTRY_PATH_CHARS characters.
  ASSERT_EQ(KrelRateKeyPath(u"vid_3e1d&pid_b5e2", path, KREL_REGISTRY_PATH_CHARS), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(path), mine);

  // ReadUsbRate gives 0 in each of these cases: the value is absent, only the other build's key
  // holds it, another model is asked for, the value is malformed, or the model name overflows the
  // path buffer.
  EXPECT_EQ(ReadUsbRate(u"vid_3e1d&pid_b5e2"), 0u);  // absent
  reg::SetDword(other, u"Rate", 1234);
  EXPECT_EQ(ReadUsbRate(u"vid_3e1d&pid_b5e2"), 0u);  // the other build's key
  reg::SetDword(mine, u"Rate", 350000);
  EXPECT_EQ(ReadUsbRate(u"vid_3e1d&pid_b5e2"), 350000u);
  EXPECT_EQ(ReadUsbRate(u"vid_3e1d&pid_2e5f"), 0u);  // per model
  for (Stored how : {Stored::Short, Stored::Long, Stored::Binary, Stored::String}) {
    Store(mine, u"Rate", how, 350000);
    EXPECT_EQ(ReadUsbRate(u"vid_3e1d&pid_b5e2"), 0u) << static_cast<int>(how);
  }
  std::u16string longModel(300, u'm');
  EXPECT_EQ(ReadUsbRate(longModel.c_str()), 0u);
  EXPECT_EQ(KrelRateKeyPath(longModel.c_str(), path, KREL_REGISTRY_PATH_CHARS), STATUS_BUFFER_OVERFLOW);
}

// ---- Media Center version -----------------------------------------------------------------------

TEST(MediaCenter, VersionIsTheLeadingDigitOfIdent) {
  // The version is the digit value of the first character of "Ident". "6.1" gives 6, while "abc"
  // and " 6" give 0. Nine characters plus the terminator still fit the read, and a tenth character
  // makes it give 0.
  EXPECT_EQ(GetMediaCenterVersion(), 0);  // no key
  reg::CreateKey(kMediaCenter);
  EXPECT_EQ(GetMediaCenterVersion(), 0);  // no value
  const struct {
    const char16_t* text;
    UCHAR version;
  } rows[] = {
      {u"10.0", 1}, {u"6.1", 6}, {u"5", 5}, {u"9.9", 9}, {u"0", 0}, {u"", 0}, {u"abc", 0}, {u" 6", 0},
      {u"123456789", 1},    // nine characters and the terminator fill the buffer
      {u"1234567890", 0},   // one too many
  };
  for (const auto& r : rows) {
    reg::SetString(kMediaCenter, u"Ident", r.text);
    // The trace message narrows each char16_t to char, which is enough for these ASCII rows.
    EXPECT_EQ(GetMediaCenterVersion(), r.version) << std::string(r.text, r.text + std::char_traits<char16_t>::length(r.text));
  }
  // Only a string type is accepted: a DWORD 6 and REG_BINARY data both give 0.
  reg::SetDword(kMediaCenter, u"Ident", 6);
  EXPECT_EQ(GetMediaCenterVersion(), 0);
  reg::SetBinary(kMediaCenter, u"Ident", Bytes({'6', 0}));
  EXPECT_EQ(GetMediaCenterVersion(), 0);
}

// ---- the "Capabilities" value --------------------------------------------------------------------

TEST(Capabilities, WrittenUnderTheInterfaceKey) {
  const std::u16string parentPath = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\DeviceClasses\\x";
  HANDLE parent = reg::OpenKeyHandle(parentPath, true, nullptr);
  ASSERT_NE(parent, nullptr);
  const char16_t text[] = u"USB3 SN 0042";
  // The byte count leaves out the terminator: 12 characters give 24 bytes.
  const ULONG bytes = (sizeof(text) - sizeof(char16_t));

  // WriteCapabilitiesValue returns the number of characters written, and 0 while the Capabilities
  // subkey is missing. It does not create the subkey. OpenCapabilitiesKey sets the handle to null
  // on failure, which the preset of 1 lets the test see.
  EXPECT_EQ(WriteCapabilitiesValue(text, bytes, parent), 0u);  // no subkey yet
  HANDLE key = reinterpret_cast<HANDLE>(1);
  EXPECT_EQ(OpenCapabilitiesKey(parent, &key), 0u);
  EXPECT_EQ(key, nullptr);

  // The subkey must be created first. After that the write returns bytes / 2, that is 12.
  EXPECT_TRUE(CreateCapabilitiesKey(parent));
  EXPECT_EQ(WriteCapabilitiesValue(text, bytes, parent), bytes / 2);
  // The value goes under the Capabilities subkey, named by this fixed GUID string. It reads back
  // equal to the whole text even though the byte count left out the terminator.
  auto value = reg::GetString(parentPath + u"\\Capabilities", u"{2d7e9965-d630-4b0c-a98e-66dc47b6399a}");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, std::u16string(text));

  // An odd byte count, null text and a null parent are all refused.
  EXPECT_EQ(WriteCapabilitiesValue(text, bytes - 1, parent), 0u);  // half a character
  EXPECT_EQ(WriteCapabilitiesValue(nullptr, 0, parent), 0u);
  EXPECT_FALSE(CreateCapabilitiesKey(nullptr));
  // The test owns the handle opened at the start and closes it here.
  ZwClose(parent);
}

}  // namespace
