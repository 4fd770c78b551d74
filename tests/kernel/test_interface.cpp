// Device interfaces: the symbolic links a PDO gets, enabling and listing them, and the
// per-interface registry key where the installer puts "FriendlyName".

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/kernel/kx_registry.h"
#include "platform/kernel/kx_text.h"
#include "tests/kernel/io_stack.h"

using namespace kxtest;

namespace {

const GUID kCapture = {0x65E8773D, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
const GUID kVideo = {0x6994AD05, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
const GUID kBdaReceiver = {0xFD0A5AF4, 0xB41D, 0x11D2, {0x9C, 0x95, 0x00, 0xC0, 0x4F, 0x79, 0x71, 0xE0}};
const char16_t kCaptureFilter[] = u"{55F1B730-0079-47C5-A10E-BBF3F294B9EF}";

// Registers as the driver does: a reference string (or none) and a link to free.
NTSTATUS Register(PDEVICE_OBJECT pdo, const GUID& category, const char16_t* reference, std::u16string* link) {
  // out starts zeroed so a failed registration leaves its Buffer null and nothing is freed; ref is
  // only set up when a reference is given, and otherwise a null pointer goes to the call instead.
  UNICODE_STRING ref, out = {};
  if (reference) RtlInitUnicodeString(&ref, reference);
  NTSTATUS status = IoRegisterDeviceInterface(pdo, &category, reference ? &ref : nullptr, &out);
  if (NT_SUCCESS(status)) {
    *link = std::u16string(out.Buffer, out.Length / sizeof(WCHAR));
    // Reads the character just past the counted ones, so the returned buffer must have room for it
    // beyond Length.
    EXPECT_EQ(out.Buffer[out.Length / sizeof(WCHAR)], 0);  // terminated too
    // *link already holds its own copy, so the returned buffer can be released here; it is
    // released only on success.
    RtlFreeUnicodeString(&out);
  }
  return status;
}

// The UNICODE_STRING points into link's own storage, so link must outlive the call; MaximumLength
// equals Length, so no room for a terminator is claimed, and the USHORT cast wraps for links over
// 32767 characters.
NTSTATUS SetState(const std::u16string& link, bool enable) {
  UNICODE_STRING s;
  s.Buffer = const_cast<PWSTR>(link.data());
  s.Length = s.MaximumLength = (USHORT)(link.size() * sizeof(WCHAR));
  return IoSetDeviceInterfaceState(&s, enable);
}

// The returned list holds the links back to back, each ended by a zero, with one more zero at the
// end; the caller frees the whole block with ExFreePool.
std::vector<std::u16string> List(const GUID& category, PDEVICE_OBJECT pdo, ULONG flags) {
  PWSTR list = nullptr;
  EXPECT_EQ(IoGetDeviceInterfaces(&category, pdo, flags, &list), STATUS_SUCCESS);
  std::vector<std::u16string> links;
  // Each step moves past a link and its zero: for "ab\0c\0\0" p moves 3 to "c", then 2 to the
  // final zero, which ends the loop.
  for (PWSTR p = list; *p; p += links.back().size() + 1) links.emplace_back(p);
  ExFreePool(list);
  return links;
}

// Keeps only the links from EnabledInterfaces; a null category is passed through, and the tests
// use it to list every category.
std::vector<std::u16string> Enabled(const GUID* category) {
  std::vector<std::u16string> links;
  for (const auto& info : kx::io::EnabledInterfaces(category)) links.push_back(info.symbolicLink);
  return links;
}

TEST(DeviceInterfaces, LinksHaveTheWindowsFormInLowerCase) {
  // The second stack differs in product id, interface number and instance id, and the third
  // expected link shows all three, with the instance id in lower case.
  kx::io::PdoIdentity other;
  other.productId = 0x2E5F;
  other.interfaceNumber = 2;
  other.instanceId = u"8&ABC&0&0002";
  // Each stack has a single level, so its PDO is also its only device.
  DeviceStack first(1), second(1, other);
  const struct {
    const DeviceStack* stack;
    const GUID* category;
    const char16_t* reference;
    std::u16string link;
  } cases[] = {
      {&first, &kCapture, kCaptureFilter,
       u"\\\\?\\usb#vid_3e1d&pid_b5e2&mi_00#6&1a2b3c&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}"
       u"\\{55f1b730-0079-47c5-a10e-bbf3f294b9ef}"},
      {&first, &kVideo, u"GLOBAL",
       u"\\\\?\\usb#vid_3e1d&pid_b5e2&mi_00#6&1a2b3c&0&0000#{6994ad05-93ef-11d0-a3cc-00a0c9223196}\\global"},
      {&second, &kBdaReceiver, nullptr,
       u"\\\\?\\usb#vid_3e1d&pid_2e5f&mi_02#8&abc&0&0002#{fd0a5af4-b41d-11d2-9c95-00c04f7971e0}"},
  };
  for (const auto& c : cases) {
    // Names each case in failure output by its expected link, converted to UTF-8 for gtest.
    SCOPED_TRACE(kx::Utf16ToUtf8(c.link));
    std::u16string link;
    ASSERT_EQ(Register(c.stack->pdo(), *c.category, c.reference, &link), STATUS_SUCCESS);
    EXPECT_EQ(link, c.link);
    // InterfaceLink builds the same string without registering; it takes no null, so a missing
    // reference is passed as u"".
    EXPECT_EQ(kx::io::InterfaceLink(c.stack->pdo(), *c.category, c.reference ? c.reference : u""), c.link);
    // The tool's rule for the maker's USB devices: "USB" at 4, the vendor id 8 later.
    std::u16string upper = kx::internal::Upcase(link);
    // "\\?\" is 4 characters, so "USB" starts at index 4; "USB#VID_" is 8 characters, so the
    // vendor id starts at 12. Upcase lets both searches use upper case.
    EXPECT_EQ(upper.find(u"USB"), 4u);
    EXPECT_EQ(upper.find(u"3E1D", 4 + 8), 12u);
    std::u16string again;
    // Registering the same PDO, category and reference again succeeds and returns the same link.
    EXPECT_EQ(Register(c.stack->pdo(), *c.category, c.reference, &again), STATUS_SUCCESS);
    EXPECT_EQ(again, link);
  }
  // Only the first case uses kCapture and it was registered twice, yet one entry is listed; the
  // flag is needed because nothing was enabled.
  EXPECT_EQ(List(kCapture, nullptr, DEVICE_INTERFACE_INCLUDE_NONACTIVE).size(), 1u);  // registered once
}

TEST(DeviceInterfaces, OnlyEnabledOnesAreListedAndADeletedPdoTakesItsOwnAlong) {
  // Same identity as the default except the instance id, so its links differ from the first
  // stack's only in the instance part.
  kx::io::PdoIdentity other = DeviceStack::DefaultIdentity();
  other.instanceId = u"6&1A2B3C&0&0001";
  // Held by a unique_ptr so the stack can be destroyed partway through, at reset below.
  auto second = std::make_unique<DeviceStack>(2, other);
  DeviceStack first(2);
  std::u16string a, b, c, d;
  // a is registered before b, which fixes the order the listings return them in.
  ASSERT_EQ(Register(second->pdo(), kCapture, kCaptureFilter, &a), STATUS_SUCCESS);
  ASSERT_EQ(Register(first.pdo(), kCapture, kCaptureFilter, &b), STATUS_SUCCESS);
  ASSERT_EQ(Register(first.pdo(), kVideo, kCaptureFilter, &c), STATUS_SUCCESS);
  ASSERT_EQ(Register(first.pdo(), kBdaReceiver, nullptr, &d), STATUS_SUCCESS);

  // Registration alone does not enable: without DEVICE_INTERFACE_INCLUDE_NONACTIVE nothing is
  // listed yet.
  EXPECT_TRUE(List(kCapture, nullptr, 0).empty());
  EXPECT_TRUE(Enabled(nullptr).empty());
  EXPECT_EQ(SetState(b, true), STATUS_SUCCESS);
  EXPECT_EQ(SetState(kx::internal::Upcase(c), true), STATUS_SUCCESS);  // names compare without case
  // a is enabled after b yet listed before it below, so listings follow registration order rather
  // than enabling order.
  EXPECT_EQ(SetState(a, true), STATUS_SUCCESS);

  EXPECT_EQ(List(kCapture, nullptr, 0), (std::vector<std::u16string>{a, b}));  // registration order
  // Passing a PDO narrows the listing to that device's interfaces, dropping a.
  EXPECT_EQ(List(kCapture, first.pdo(), 0), (std::vector<std::u16string>{b}));
  EXPECT_TRUE(List(kBdaReceiver, first.pdo(), 0).empty());
  // d was never enabled, so it appears only when inactive ones are included.
  EXPECT_EQ(List(kBdaReceiver, first.pdo(), DEVICE_INTERFACE_INCLUDE_NONACTIVE), (std::vector<std::u16string>{d}));
  EXPECT_EQ(Enabled(&kCapture), (std::vector<std::u16string>{a, b}));
  // A null category lists every enabled interface of every category; d stays out as it is not
  // enabled.
  EXPECT_EQ(Enabled(nullptr), (std::vector<std::u16string>{a, b, c}));

  auto infos = kx::io::EnabledInterfaces(&kVideo);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].pdo, first.pdo());
  EXPECT_EQ(infos[0].reference, kCaptureFilter);  // as the driver gave it
  EXPECT_TRUE(infos[0].category == kVideo);
  // The entry's keyPath agrees with InterfaceKeyPath for the same PDO, category and reference.
  EXPECT_EQ(infos[0].keyPath, kx::io::InterfaceKeyPath(first.pdo(), kVideo, kCaptureFilter));

  EXPECT_EQ(SetState(b, false), STATUS_SUCCESS);
  EXPECT_EQ(Enabled(&kCapture), (std::vector<std::u16string>{a}));
  // Destroying the stack removes the interfaces of its PDO: a drops out of the listing, can no
  // longer be enabled, and c of the other PDO stays.
  second.reset();
  EXPECT_TRUE(Enabled(&kCapture).empty());
  EXPECT_EQ(SetState(a, true), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(Enabled(nullptr), (std::vector<std::u16string>{c}));
}

TEST(DeviceInterfaces, BadRequestsGetAClearStatus) {
  DeviceStack stack(2);
  // text holds 5 characters, 10 bytes without its terminator and 12 with it; each string below is
  // given as Length, MaximumLength, Buffer.
  WCHAR text[] = u"ab\\cd";
  // The full 10 bytes include the backslash, which a reference string may not contain.
  UNICODE_STRING separator = {10, 12, text};
  // 3 bytes is not a whole number of WCHARs.
  UNICODE_STRING odd = {3, 12, text};
  // Length 14 exceeds MaximumLength 12.
  UNICODE_STRING tooLong = {14, 12, text};
  // A nonzero length with no buffer.
  UNICODE_STRING noBuffer = {4, 4, nullptr};
  const struct {
    const char* name;
    PDEVICE_OBJECT device;
    const GUID* category;
    PUNICODE_STRING reference;
    NTSTATUS status;
  } cases[] = {
      {"function device", stack.top(), &kCapture, nullptr, STATUS_INVALID_DEVICE_REQUEST},
      {"no category", stack.pdo(), nullptr, nullptr, STATUS_INVALID_PARAMETER},
      {"path separator", stack.pdo(), &kCapture, &separator, STATUS_INVALID_PARAMETER},
      {"odd length", stack.pdo(), &kCapture, &odd, STATUS_INVALID_PARAMETER},
      {"length beyond maximum", stack.pdo(), &kCapture, &tooLong, STATUS_INVALID_PARAMETER},
      {"no buffer", stack.pdo(), &kCapture, &noBuffer, STATUS_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Zeroed per case so each failure can be checked to leave Buffer null.
    UNICODE_STRING link = {};
    EXPECT_EQ(IoRegisterDeviceInterface(c.device, c.category, c.reference, &link), c.status);
    EXPECT_EQ(link.Buffer, nullptr);
  }
  EXPECT_EQ(SetState(u"\\\\?\\usb#nothing", true), STATUS_OBJECT_NAME_NOT_FOUND);
  // An odd byte length is reported as a bad parameter, not as an unknown name.
  EXPECT_EQ(IoSetDeviceInterfaceState(&odd, TRUE), STATUS_INVALID_PARAMETER);
  HANDLE key = nullptr;
  UNICODE_STRING unknown;
  RtlInitUnicodeString(&unknown, u"\\\\?\\usb#nothing");
  EXPECT_EQ(IoOpenDeviceInterfaceRegistryKey(&unknown, KEY_READ, &key), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(IoOpenDeviceInterfaceRegistryKey(nullptr, KEY_READ, &key), STATUS_INVALID_PARAMETER);
  PWSTR list = nullptr;
  EXPECT_EQ(IoGetDeviceInterfaces(nullptr, nullptr, 0, &list), STATUS_INVALID_PARAMETER);
  // On failure list stays null, so there is nothing to free.
  EXPECT_EQ(list, nullptr);
}

TEST(DeviceInterfaces, InterfaceKeyHoldsWhatTheInstallerPresetAndWhatTheDriverWrites) {
  DeviceStack stack(2);
  // The path is computed before registering, so the value can be preset the way the installer
  // does.
  const std::u16string path = kx::io::InterfaceKeyPath(stack.pdo(), kCapture, kCaptureFilter);
  // Under the category, the link's leading "\\?\" becomes "##?#", the reference follows in its own
  // subkey after "#", and "Device Parameters" ends the path.
  EXPECT_EQ(path,
            u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\DeviceClasses\\"
            u"{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\"
            u"##?#usb#vid_3e1d&pid_b5e2&mi_00#6&1a2b3c&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\"
            u"#{55f1b730-0079-47c5-a10e-bbf3f294b9ef}\\Device Parameters");
  ASSERT_EQ(kx::registry::SetString(path, u"FriendlyName", u"Kestrano HD Capture"), STATUS_SUCCESS);

  std::u16string link;
  ASSERT_EQ(Register(stack.pdo(), kCapture, kCaptureFilter, &link), STATUS_SUCCESS);
  UNICODE_STRING name;
  // name points into link's storage, so link must stay alive while name is used.
  name.Buffer = link.data();
  name.Length = name.MaximumLength = (USHORT)(link.size() * sizeof(WCHAR));
  HANDLE key = nullptr;
  ASSERT_EQ(IoOpenDeviceInterfaceRegistryKey(&name, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
  UNICODE_STRING valueName;
  RtlInitUnicodeString(&valueName, u"FriendlyName");
  // Aligned so the cast to PKEY_VALUE_PARTIAL_INFORMATION below is valid; 256 bytes holds the
  // header and the preset string.
  alignas(8) UCHAR buffer[256];
  ULONG length = 0;
  ASSERT_EQ(ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, buffer, sizeof(buffer), &length),
            STATUS_SUCCESS);
  auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
  EXPECT_EQ(info->Type, (ULONG)REG_SZ);
  // Building the string from Data reads up to the first zero, so the stored value must carry its
  // terminator.
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(info->Data)), u"Kestrano HD Capture");

  const char16_t renamed[] = u"Kestrano HD Capture 123456789012";
  // sizeof(renamed) counts the terminator, so the stored value keeps it.
  ASSERT_EQ(ZwSetValueKey(key, &valueName, 0, REG_SZ, const_cast<char16_t*>(renamed), sizeof(renamed)),
            STATUS_SUCCESS);
  ZwClose(key);
  // A value written through the opened handle reads back through the path, so both reach the same
  // key.
  EXPECT_EQ(kx::registry::GetString(path, u"FriendlyName"), renamed);

  // A key the installer never wrote is made on first open, as registration makes it.
  std::u16string video;
  // Same PDO and reference under another category, so it gets a separate key.
  ASSERT_EQ(Register(stack.pdo(), kVideo, kCaptureFilter, &video), STATUS_SUCCESS);
  name.Buffer = video.data();
  name.Length = name.MaximumLength = (USHORT)(video.size() * sizeof(WCHAR));
  ASSERT_EQ(IoOpenDeviceInterfaceRegistryKey(&name, KEY_READ, &key), STATUS_SUCCESS);
  ZwClose(key);
  // The key remains after the handle is closed.
  EXPECT_TRUE(kx::registry::KeyExists(kx::io::InterfaceKeyPath(stack.pdo(), kVideo, kCaptureFilter)));
}

}  // namespace
