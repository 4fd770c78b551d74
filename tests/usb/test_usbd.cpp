// The descriptor helpers: device-supplied lengths checked against the bytes returned,
// parsers bounded by them, and the select-configuration request they build.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/kernel/kx.h"
#include "platform/usb/usbdlib.h"
#include "tests/usb/fake_device.h"

namespace usbtest {
namespace {

// Views the vector's bytes as a configuration descriptor without copying. The pointer is good only
// while the vector is neither resized nor destroyed, so every test calls this after any damage
// that may push_back.
PUSB_CONFIGURATION_DESCRIPTOR AsConfig(std::vector<uint8_t>& bytes) {
  return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
}

// The default configuration: header 0..8, interface 0 alt 0 at 9 with endpoints at
// 18, 25, 32, 39; interface 0 alt 1 at 46 (endpoints 55..81); interface 1 at 83.
std::vector<uint8_t> Good() { return ConfigurationBytes(DefaultSettings()); }
// Byte offsets into Good(). 9 is the first interface and 18 its first endpoint. 76 is the fourth
// and last endpoint of alternate setting 1 (55, 62, 69, 76, seven bytes each). 83 is interface 1,
// whose nine bytes end the 92-byte configuration.
constexpr size_t kFirstInterface = 9;
constexpr size_t kFirstEndpoint = 18;
constexpr size_t kLastEndpoint = 76;
constexpr size_t kSecondInterface = 83;

// Stores wTotalLength little-endian in bytes 2 and 3. For Good() minus 3, the value 89 gives c[2]
// = 89 and c[3] = 0. Values above 0xFFFF lose their high bits.
void SetTotal(std::vector<uint8_t>& c, size_t total) {
  c[2] = static_cast<uint8_t>(total);
  c[3] = static_cast<uint8_t>(total >> 8);
}

// One malformed configuration: the damage applied to a fresh copy of Good(), and the USBD status
// and position the validator must report for it.
struct MalformedRow {
  const char* name;
  std::function<void(std::vector<uint8_t>&)> damage;
  size_t returned;  // bytes the request returned; 0: all of them
  USBD_STATUS status;
  // Byte offset from the buffer start that the validator must report: 0 for a bad header, 2
  // (wTotalLength) for a total that disagrees with the bytes, otherwise the descriptor whose
  // bLength breaks the walk.
  size_t offset;
};

// Traced against the 92-byte Good(): wTotalLength 92 with 60 bytes returned fails at offset 2.
// Setting wTotalLength to 89 leaves interface 1 (83..91) three bytes over. bLength 200 at 83 runs
// far past 92.
const MalformedRow kMalformed[] = {
    {"wrong header type", [](std::vector<uint8_t>& c) { c[1] = USB_INTERFACE_DESCRIPTOR_TYPE; }, 0,
     USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR, 0},
    {"header bLength 8", [](std::vector<uint8_t>& c) { c[0] = 8; }, 0, USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR,
     0},
    {"fewer bytes than a header", [](std::vector<uint8_t>&) {}, 5, USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR, 0},
    {"wTotalLength larger than returned", [](std::vector<uint8_t>&) {}, 60, USBD_STATUS_BAD_CONFIG_DESC_LENGTH, 2},
    {"wTotalLength below the header", [](std::vector<uint8_t>& c) { SetTotal(c, 4); }, 0,
     USBD_STATUS_BAD_CONFIG_DESC_LENGTH, 2},
    {"bLength 0 in the middle", [](std::vector<uint8_t>& c) { c[kFirstEndpoint] = 0; }, 0, USBD_STATUS_BAD_DESCRIPTOR,
     kFirstEndpoint},
    {"bLength 1", [](std::vector<uint8_t>& c) { c[kFirstInterface] = 1; }, 0, USBD_STATUS_BAD_DESCRIPTOR,
     kFirstInterface},
    {"descriptor past wTotalLength", [](std::vector<uint8_t>& c) { SetTotal(c, c.size() - 3); }, 0,
     USBD_STATUS_BAD_DESCRIPTOR, kSecondInterface},
    {"last descriptor longer than the rest", [](std::vector<uint8_t>& c) { c[kSecondInterface] = 200; }, 0,
     USBD_STATUS_BAD_DESCRIPTOR, kSecondInterface},
    {"short interface descriptor", [](std::vector<uint8_t>& c) { c[kFirstInterface] = 5; }, 0,
     USBD_STATUS_BAD_DESCRIPTOR, kFirstInterface},
    {"short endpoint descriptor", [](std::vector<uint8_t>& c) { c[kLastEndpoint] = 4; }, 0,
     USBD_STATUS_BAD_DESCRIPTOR, kLastEndpoint},
    {"one stray byte at the end",
     [](std::vector<uint8_t>& c) {
       // A lone byte 9 at offset 92 claims a nine-byte descriptor when only one byte remains.
       c.push_back(9);
       // wTotalLength becomes 93, so the totals agree and only the descriptor walk can fail.
       SetTotal(c, c.size());
     },
     0, USBD_STATUS_BAD_DESCRIPTOR, kSecondInterface + 9},
};

// The intact copy must pass with its full size. Every damaged row must fail with its own status
// and set the out-offset to a pointer into the caller's buffer.
TEST(UsbDescriptors, ValidationChecksEveryLengthAgainstTheBytesReturned) {
  std::vector<uint8_t> good = Good();
  PUCHAR offset = nullptr;
  EXPECT_EQ(USBD_ValidateConfigurationDescriptor(AsConfig(good), static_cast<ULONG>(good.size()), 1, &offset, 0),
            USBD_STATUS_SUCCESS);
  for (const MalformedRow& row : kMalformed) {
    std::vector<uint8_t> c = Good();
    row.damage(c);
    // A returned of 0 stands for the whole, possibly damaged, vector. The values 5 and 60 act as a
    // device that sent fewer bytes than its header or its wTotalLength.
    ULONG returned = static_cast<ULONG>(row.returned ? row.returned : c.size());
    // Cleared on every row, so an offset left by the previous row cannot satisfy the check below.
    offset = nullptr;
    EXPECT_EQ(USBD_ValidateConfigurationDescriptor(AsConfig(c), returned, 1, &offset, 0), row.status) << row.name;
    EXPECT_EQ(offset, c.data() + row.offset) << row.name;
  }
}

// The parsers see only wTotalLength; whatever the damage they must stay inside it and
// never return a descriptor that is not all there. Each copy is exactly wTotalLength
// long, so a read past it shows under the address sanitizer.
TEST(UsbDescriptors, ParsersStayInsideMalformedDescriptors) {
  for (const MalformedRow& row : kMalformed) {
    std::vector<uint8_t> c = Good();
    row.damage(c);
    // wTotalLength as it reads after the damage, assembled little-endian; it is the only length
    // the parsers are given.
    size_t total = c[2] | c[3] << 8;
    // This drops the 5- and 60-byte rows; every other row's total fits inside its vector.
    if (total > c.size() || row.returned) continue;  // the parsers' precondition: wTotalLength bytes are there
    std::vector<uint8_t> exact(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(total));
    PUSB_CONFIGURATION_DESCRIPTOR d = AsConfig(exact);
    // Covers both interface numbers and both alternate settings that Good() contains; -1 leaves a
    // criterion open, as the search test below shows.
    for (LONG number = 0; number < 2; ++number) {
      for (LONG alternate = 0; alternate < 2; ++alternate) {
        PUSB_INTERFACE_DESCRIPTOR i = USBD_ParseConfigurationDescriptorEx(d, d, number, alternate, -1, -1, -1);
        // Damage may hide an interface. Finding none is allowed; returning a partial one is not.
        if (!i) continue;
        size_t at = reinterpret_cast<uint8_t*>(i) - exact.data();
        // The interface must lie wholly inside wTotalLength and be at least a full interface
        // descriptor, so a caller can read every field.
        EXPECT_LE(at + i->bLength, total) << row.name;
        EXPECT_GE(i->bLength, sizeof(USB_INTERFACE_DESCRIPTOR)) << row.name;
      }
    }
    // Walks every descriptor by restarting each search just past the previous hit. The loop ends
    // when the parser returns null.
    for (PUSB_COMMON_DESCRIPTOR p = USBD_ParseDescriptors(d, static_cast<ULONG>(total), d, -1); p;
         p = USBD_ParseDescriptors(d, static_cast<ULONG>(total), reinterpret_cast<uint8_t*>(p) + p->bLength, -1)) {
      size_t at = reinterpret_cast<uint8_t*>(p) - exact.data();
      // ASSERT rather than EXPECT: with a bLength of 0 the next search would start at the same
      // descriptor and loop forever, and with 1 it would start inside it.
      ASSERT_GE(p->bLength, 2) << row.name;
      ASSERT_LE(at + p->bLength, total) << row.name;
    }
  }
}

TEST(UsbDescriptors, ParseFindsInterfacesByEveryCriterion) {
  std::vector<uint8_t> c = Good();
  PUSB_CONFIGURATION_DESCRIPTOR d = AsConfig(c);
  // Offset of a found interface from the start of c, or -1 for null, so expected values match the
  // offsets listed above.
  auto at = [&](PUSB_INTERFACE_DESCRIPTOR i) -> long { return i ? reinterpret_cast<uint8_t*>(i) - c.data() : -1; };
  struct Row {
    LONG number, alternate, cls, subclass;
    long expected;
  } rows[] = {
      {0, 0, -1, -1, 9},    {0, 1, -1, -1, 46},   {1, 0, -1, -1, 83}, {-1, -1, -1, 1, 83},
      {0, -1, 0xFF, -1, 9}, {0, 2, -1, -1, -1},   {2, 0, -1, -1, -1}, {0, 0, 0x0E, -1, -1},
  };
  // Traced: {-1, -1, -1, 1} matches on subclass alone and lands on interface 1 at 83. {0, -1,
  // 0xFF} takes interface 0's first setting with class 0xFF, at 9. {0, 0, 0x0E} finds interface 0
  // but rejects its class.
  for (const Row& r : rows) {
    EXPECT_EQ(at(USBD_ParseConfigurationDescriptorEx(d, d, r.number, r.alternate, r.cls, r.subclass, -1)), r.expected)
        << "interface " << r.number << " alternate " << r.alternate;
  }
  // A start position after the first match finds the next; one outside finds nothing.
  EXPECT_EQ(at(USBD_ParseConfigurationDescriptorEx(d, c.data() + kFirstEndpoint, 0, -1, -1, -1, -1)), 46);
  // c.data() + c.size() is one past the last byte, the end of the configuration.
  EXPECT_EQ(at(USBD_ParseConfigurationDescriptorEx(d, c.data() + c.size(), -1, -1, -1, -1, -1)), -1);
  // A start one byte before the descriptor is also outside it, so the walk gives null.
  EXPECT_EQ(USBD_ParseDescriptors(d, static_cast<ULONG>(c.size()), c.data() - 1, -1), nullptr);
}

TEST(UsbDescriptors, ConfigurationRequestHasOneEntryPerListedInterface) {
  std::vector<uint8_t> c = Good();
  PUSB_CONFIGURATION_DESCRIPTOR d = AsConfig(c);
  // The list ends with a null entry. Each Interface field starts null and is filled in by the
  // helper.
  USBD_INTERFACE_LIST_ENTRY list[] = {{USBD_ParseConfigurationDescriptorEx(d, d, 0, 0, -1, -1, -1), nullptr},
                                      {USBD_ParseConfigurationDescriptorEx(d, d, 1, 0, -1, -1, -1), nullptr},
                                      {nullptr, nullptr}};
  // The helper's allocation is counted under this tag. A live count of 1 here and 0 after
  // ExFreePool shows a single allocation that the caller owns and frees.
  const ULONG tag = KX_TAG('U', 's', 'b', 'd');
  PURB urb = USBD_CreateConfigurationRequestEx(d, list);
  ASSERT_NE(urb, nullptr);
  EXPECT_EQ(kx::pool::Stats(tag).live, 1);
  EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
  // Interface 0 alternate 0 has four endpoints (18, 25, 32, 39) and interface 1 has none. The URB
  // is therefore the fixed part plus one four-pipe entry and one empty entry.
  EXPECT_EQ(urb->UrbHeader.Length, offsetof(struct _URB_SELECT_CONFIGURATION, Interface) +
                                       GET_USBD_INTERFACE_SIZE(4) + GET_USBD_INTERFACE_SIZE(0));
  EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, d);
  // The helper writes back where each interface's information sits inside the URB; the first entry
  // starts at the URB's own Interface field.
  ASSERT_EQ(list[0].Interface, &urb->UrbSelectConfiguration.Interface);
  EXPECT_EQ(list[0].Interface->Length, GET_USBD_INTERFACE_SIZE(4));
  EXPECT_EQ(list[0].Interface->NumberOfPipes, 4u);
  for (ULONG p = 0; p < 4; ++p) EXPECT_EQ(list[0].Interface->Pipes[p].MaximumTransferSize, USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
  // Entries follow each other by Length.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(list[1].Interface),
            reinterpret_cast<uint8_t*>(list[0].Interface) + list[0].Interface->Length);
  EXPECT_EQ(list[1].Interface->InterfaceNumber, 1);
  EXPECT_EQ(list[1].Interface->NumberOfPipes, 0u);
  ExFreePool(urb);
  EXPECT_EQ(kx::pool::Stats(tag).live, 0);
}

TEST(UsbDescriptors, ConfigurationRequestRefusesWhatItCannotBuild) {
  std::vector<uint8_t> c = Good();
  PUSB_CONFIGURATION_DESCRIPTOR d = AsConfig(c);
  std::vector<uint8_t> other = Good();
  // Same bytes as interface 0 but at a stack address, so rejecting it depends on where it lies,
  // not on what it holds.
  USB_INTERFACE_DESCRIPTOR stray = *USBD_ParseConfigurationDescriptorEx(d, d, 0, 0, -1, -1, -1);
  struct Row {
    const char* name;
    PUSB_INTERFACE_DESCRIPTOR descriptor;
    // When set, the pool refuses the helper's allocation for that row.
    bool failAllocation;
  } rows[] = {
      {"empty list", nullptr, false},
      {"descriptor outside the configuration", &stray, false},
      {"descriptor of another configuration", USBD_ParseConfigurationDescriptorEx(AsConfig(other), AsConfig(other), 0, 0, -1, -1, -1), false},
      {"not an interface descriptor", reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(c.data() + kFirstEndpoint), false},
      {"pool refuses", USBD_ParseConfigurationDescriptorEx(d, d, 0, 0, -1, -1, -1), true},
  };
  for (const Row& row : rows) {
    USBD_INTERFACE_LIST_ENTRY list[] = {{row.descriptor, nullptr}, {nullptr, nullptr}};
    // Armed just before the call, so only this row's allocation is refused.
    if (row.failAllocation) kx::pool::FailAllocation(1);
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(d, list), nullptr) << row.name;
    // Disarmed after every row, so later rows and tests allocate normally.
    kx::pool::FailAllocation(0);
  }
  // Nothing the helper allocated may remain after any rejected or refused build; the report lists
  // whatever leaked.
  EXPECT_EQ(kx::pool::LiveTotal(), 0) << kx::pool::LiveReport();
}

TEST(UsbDescriptors, StringLengthIsBoundedByWhatCameBack) {
  // 12 UTF-16 characters plus the 2-byte header give bLength 26.
  std::vector<uint8_t> s = StringBytes(u"123456789012");  // bLength 26
  struct Row {
    uint8_t bLength;
    uint8_t type;
    ULONG returned;
    // Expected count: the smaller of bLength and returned, minus the 2-byte header, halved. It is
    // 0 when that smaller value is under 2 or the type is not a string. For bLength 7, (7 - 2) / 2
    // = 2; for returned 4, (4 - 2) / 2 = 1.
    ULONG characters;
  } rows[] = {
      {26, USB_STRING_DESCRIPTOR_TYPE, 26, 12}, {26, USB_STRING_DESCRIPTOR_TYPE, 4, 1},
      {26, USB_STRING_DESCRIPTOR_TYPE, 255, 12}, {7, USB_STRING_DESCRIPTOR_TYPE, 26, 2},
      {0, USB_STRING_DESCRIPTOR_TYPE, 26, 0},  {1, USB_STRING_DESCRIPTOR_TYPE, 26, 0},
      {26, USB_STRING_DESCRIPTOR_TYPE, 1, 0},  {26, USB_DEVICE_DESCRIPTOR_TYPE, 26, 0},
  };
  for (const Row& r : rows) {
    // Both header bytes are rewritten on every row, so no row depends on the previous one; the
    // text after them never changes.
    s[0] = r.bLength;
    s[1] = r.type;
    EXPECT_EQ(KxUsbStringCharacters(reinterpret_cast<PUSB_STRING_DESCRIPTOR>(s.data()), r.returned), r.characters)
        << "bLength " << int(r.bLength) << " returned " << r.returned;
  }
}

}  // namespace
}  // namespace usbtest
