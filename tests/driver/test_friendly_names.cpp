// Friendly names with the board serial in the capture, video and crossbar interface
// keys, on the simulated board in virtual time.

#include <ostream>
#include <string>
#include <vector>

#include "platform/kernel/kx_io.h"
#include "platform/kernel/kx_registry.h"
#include "tests/driver/filter_rig.h"

namespace drivertest {
namespace {

// Starts a simulated board through FilterRig with a chosen product id and flash serial, and reads
// back the friendly names written under the capture, video and crossbar interface keys. StartNamed
// builds the board config, adds the service's name-modifier parameter and runs an optional
// registry edit before StartDevice, so the names written during start see that edit; Name and
// KeyPath then look up the first registered interface of a category or its key path. The tests
// cover how each flash serial is shown, which products and modifier settings get the serial, a
// crossbar key with too few values, pool balance and a failed flash buffer, and a names mutex held
// by another thread.
constexpr USHORT kQm540 = 0x2E5F;
constexpr USHORT kQm540B = 0x3D4E;
constexpr ULONG kRtlStrings = KX_RTL_STRING_TAG;

class FriendlyNames : public FilterRig {
 protected:
  // A board of the product with the serial digits in its flash, started with or
  // without the service's name modifier; `beforeStart` may change the registry.
  void StartNamed(USHORT product, const std::string& serial, bool modifier = true,
                  const std::function<void()>& beforeStart = {}) {
    sim::BoardConfig config;
    config.usb.productId = product;
    config.serial = serial;
    // The third argument of ServiceParameter is true only for the two product ids declared above.
    const bool qm540 = product == kQm540 || product == kQm540B;
    rig = AddBoard(config, {}, {ServiceParameter(u"ENABLE_FILTER_NAME_MODIFIER", modifier ? 1 : 0, qm540)});
    // The hook runs after the board is added but before StartDevice, so values it deletes are
    // already gone when the start writes the names.
    if (beforeStart) beforeStart();
    ASSERT_EQ(host->StartDevice(rig.id), STATUS_SUCCESS);
    // Each test reads and drives the device through this context, so the assert stops a test that
    // would otherwise dereference null.
    device = Context(rig.id);
    ASSERT_NE(device, nullptr);
  }
  std::u16string Name(const GUID& category, const char16_t* reference) const {
    auto entries = Interfaces(category, reference);
    // An empty result gives a marker text instead of indexing an empty vector, so a missing
    // interface fails the comparison with a readable value.
    return entries.empty() ? u"(no interface)" : entries[0].friendlyName;
  }
  std::u16string KeyPath(const GUID& category, const char16_t* reference) const {
    return kx::io::InterfaceKeyPath(host->Pdo(rig.id), category, reference);
  }
};

// Widens each byte to one char16_t, which is enough for the ASCII digits in the serial table.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

struct SerialRow {
  const char* what;
  std::string flash;   // the twelve serial bytes (a shorter text leaves the rest erased)
  std::string shown;   // the serial the names carry
};
// Leading zeros are dropped ("000123456789" shows as "123456789"). An all-zero serial, an erased
// flash, a non-digit byte or digits followed by erased bytes all show as "0". Inner zeros are
// kept.
const SerialRow kSerials[] = {
    {"valid", "123456789012", "123456789012"},
    {"leading zeros", "000123456789", "123456789"},
    {"inner zeros", "100000000005", "100000000005"},
    {"all zeros", "000000000000", "0"},
    {"erased", "", "0"},
    {"non-digit", "12345678901A", "0"},
    {"digit then erased", "1234", "0"},
};

// Lets gtest print a row by its label rather than by its raw bytes.
void PrintTo(const SerialRow& row, std::ostream* os) { *os << row.what; }

class SerialTable : public FriendlyNames, public ::testing::WithParamInterface<SerialRow> {};

// One parameterised case per row: all three interface names must end in the row's shown serial.
TEST_P(SerialTable, NamesCarryTheSerialOrZeroWhenTheFlashHoldsNone) {
  const SerialRow& row = GetParam();
  StartNamed(kQm540, row.flash);
  const std::u16string serial = Wide(row.shown);
  EXPECT_EQ(Name(KSCATEGORY_CAPTURE, kCaptureReference), u"Kestrano HD Capture " + serial) << row.what;
  EXPECT_EQ(Name(KSCATEGORY_VIDEO, kCaptureReference), u"Kestrano HD Capture " + serial) << row.what;
  EXPECT_EQ(Name(KSCATEGORY_CROSSBAR, kCrossbarReference), u"Kestrano HD Xbar " + serial) << row.what;
}
INSTANTIATE_TEST_SUITE_P(Flash, SerialTable, ::testing::ValuesIn(kSerials),
                         [](const auto& info) {
                           // gtest names allow only letters, digits and underscores, so "leading
                           // zeros" becomes "leading_zeros" and "non-digit" becomes "non_digit".
                           std::string name = info.param.what;
                           for (char& c : name)
                             if (c == ' ' || c == '-') c = '_';
                           return name;
                         });

struct NamedModelRow {
  USHORT product;
  bool modifier;
  bool named;
};
// Only the two named products with the modifier on get the serial. The other two product ids, and
// the first product with the modifier off, keep the plain names.
const NamedModelRow kNamedModels[] = {
    {kQm540, true, true},
    {kQm540B, true, true},
    {0x0D4E, true, false},
    {0xB5E2, true, false},
    {kQm540, false, false},
};

TEST_F(FriendlyNames, OnlyTheTwoModelsWithTheModifierGetTheSerial) {
  for (const NamedModelRow& row : kNamedModels) {
    // The product id is printed in hex so that a failing row is easy to find in the table.
    SCOPED_TRACE(testing::Message() << std::hex << row.product << " modifier " << row.modifier);
    // The flash "000000004711" shows as 4711 once its leading zeros are dropped.
    StartNamed(row.product, "000000004711", row.modifier);
    EXPECT_EQ(Name(KSCATEGORY_CAPTURE, kCaptureReference),
              row.named ? u"Kestrano HD Capture 4711" : u"Kestrano HD Capture");
    EXPECT_EQ(Name(KSCATEGORY_CROSSBAR, kCrossbarReference), row.named ? u"Kestrano HD Xbar 4711" : u"Kestrano HD Xbar");
    // Each row adds a new board in StartNamed and overwrites rig, so the previous board is removed
    // first.
    ASSERT_EQ(host->RemoveDevice(rig.id), STATUS_SUCCESS);
  }
}

TEST_F(FriendlyNames, AKeyWithFewerThanThreeValuesIsLeftAlone) {
  // The installation's three values less two; the filter factory adds its FilterData.
  StartNamed(kQm540, "123456789012", true, [&] {
    // Both deletions happen before StartDevice. They leave the crossbar key with one installed
    // value, to which the factory adds FilterData.
    ASSERT_TRUE(kx::registry::DeleteValue(KeyPath(KSCATEGORY_CROSSBAR, kCrossbarReference), u"Description"));
    ASSERT_TRUE(kx::registry::DeleteValue(KeyPath(KSCATEGORY_CROSSBAR, kCrossbarReference), u"CLSID"));
  });
  EXPECT_EQ(Name(KSCATEGORY_CAPTURE, kCaptureReference), u"Kestrano HD Capture 123456789012");
  // With fewer than three values the crossbar name stays as installed, while the capture key still
  // gets the serial.
  EXPECT_EQ(Name(KSCATEGORY_CROSSBAR, kCrossbarReference), u"Kestrano HD Xbar");
  // Two is the one installed value that is left plus FilterData: the routine did not add a
  // FriendlyName value to this key.
  EXPECT_EQ(kx::registry::Values(KeyPath(KSCATEGORY_CROSSBAR, kCrossbarReference)).size(), 2u);
}

TEST_F(FriendlyNames, EveryBufferAndStringIsFreedAndAFailedBufferGivesSerialZero) {
  StartNamed(kQm540, "123456789012");
  // Live counts per pool tag are taken after start. Equal counts after another SetFriendlyNames
  // show that it freed everything it allocated.
  const int64_t strings = kx::pool::Stats(kRtlStrings).live;
  const int64_t krel = kx::pool::Stats(KREL_POOL_TAG).live;
  Run([&] { device->SetFriendlyNames(); });
  EXPECT_EQ(kx::pool::Stats(kRtlStrings).live, strings);
  EXPECT_EQ(kx::pool::Stats(KREL_POOL_TAG).live, krel);
  EXPECT_EQ(Name(KSCATEGORY_CAPTURE, kCaptureReference), u"Kestrano HD Capture 123456789012");

  // The first Krel allocation of the routine is the flash buffer.
  kx::pool::FailAllocation(1, KREL_POOL_TAG);
  Run([&] { device->SetFriendlyNames(); });
  // Passing 0 turns the failure injection off again, so later allocations in teardown succeed.
  kx::pool::FailAllocation(0);
  // Without its flash buffer the routine cannot read the serial, so it writes the name with serial
  // 0 and still frees its other buffers.
  EXPECT_EQ(Name(KSCATEGORY_CAPTURE, kCaptureReference), u"Kestrano HD Capture 0");
  EXPECT_EQ(kx::pool::Stats(KREL_POOL_TAG).live, krel);
}

TEST_F(FriendlyNames, ANameIsNotWrittenWhileTheMutexIsHeldElsewhere) {
  StartNamed(kQm540, "123456789012");
  // A known value in the capture key shows whether SetFriendlyNames wrote anything.
  kx::registry::SetString(KeyPath(KSCATEGORY_CAPTURE, kCaptureReference), u"FriendlyName", u"unchanged");
  KEVENT release;
  KeInitializeEvent(&release, NotificationEvent, FALSE);
  // The helper thread takes the names mutex and keeps it until release is signalled.
  kx::StartThread("names-holder", [&] {
    KeWaitForSingleObject(&device->m_FriendlyNamesMutex, Executive, KernelMode, FALSE, nullptr);
    KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr);
    KeReleaseMutex(&device->m_FriendlyNamesMutex, FALSE);
  });
  // Quiesce lets the helper thread run until it blocks on release, so it holds the mutex before
  // SetFriendlyNames starts.
  kx::clock::Quiesce();
  const kx::Ticks before = kx::clock::Now();
  // SetFriendlyNames waits for the mutex, gives up after at least one second of virtual time, and
  // returns without writing a name.
  Run([&] { device->SetFriendlyNames(); });
  EXPECT_GE(kx::clock::Now() - before, kx::sec(1));
  EXPECT_EQ(Name(KSCATEGORY_CAPTURE, kCaptureReference), u"unchanged");
  // Signalling release lets the holder give up the mutex. The second Quiesce lets that thread
  // finish before the fixture tears down.
  KeSetEvent(&release, 0, FALSE);
  kx::clock::Quiesce();
}

}  // namespace
}  // namespace drivertest
