// Device discovery: the path rule, the maker-word filter and sorted listing,
// CreateDevice's results and the global binders.
#include <gtest/gtest.h>

#include "Tools/QM540_Tool/device_discovery.h"
#include "tests/tool/page_rig.h"

namespace kx::test {
namespace {

// Each path is checked against its expected verdict; the cases cover the USB rule, the SUBSYS
// rule, a path holding both words, and paths too short to reach the vendor position.
TEST(IsMakerDevicePath, JudgesByTheFirstUsbOrElseTheFirstSubsys) {
  const struct {
    const wchar_t* path;
    bool accepted;
  } kCases[] = {
      // USB rule: the vendor identifier 8 characters after "USB".
      {L"\\\\?\\USB#VID_3E1D&PID_B5E2&MI_00#6&1A2B#{65E8773D-8F56-11D0-A3B9-00A0C9223196}\\GLOBAL", true},
      {L"\\\\?\\USB#VID_3E1D", true},
      {L"\\\\?\\USB#VID_046D&PID_0825#5&2C3D", false},
      {L"\\\\?\\USB#VID_046D&PID_3E1D#5&2C3D", false},  // the vendor later, not at USB+8
      {L"\\\\?\\USBSTOR#DISK&VEN_3E1D&PROD_X#1", false},
      // PCI rule: the subsystem vendor 11 characters after "SUBSYS".
      {L"\\\\?\\PCI#VEN_1131&DEV_7160&SUBSYS_00012C9E&REV_03#4&1F2E", true},
      {L"\\\\?\\PCI#VEN_1131&DEV_7160&SUBSYS_00011131&REV_03#4&1F2E", false},
      // A path with "USB" anywhere is judged by the USB rule alone.
      {L"\\\\?\\PCI#VEN_1131&DEV_7160&SUBSYS_00012C9E&REV_03#USB0", false},
      // Short paths.
      {L"USB", false},
      {L"\\\\?\\USB#VID_3E1", false},
      {L"SUBSYS_0001", false},
      {L"SUBSYS_00012C9", false},
      {L"", false},
  };
  // The failure message narrows each wide character one by one, which keeps these ASCII paths
  // readable.
  for (const auto& c : kCases) {
    EXPECT_EQ(IsMakerDevicePath(c.path), c.accepted) << std::string(c.path, c.path + std::wcslen(c.path));
  }
}

// An empty subclass of PageRig, so this group of tests gets its own fixture name.
class Listing : public PageRig {};

// Each case replaces the fake system's devices and reopens the page, then checks the combo's
// items, selection and text, the message boxes, and that the page's m_devices is empty.
TEST_F(Listing, ListsTheMakersDevicesByNameInSortedOrder) {
  // 9 characters of prefix plus 200 gives 209, which the listing must cut to kMaxFriendlyName.
  const std::wstring kLong = L"Kestrano " + std::wstring(200, L'x');
  const struct {
    const char* what;
    std::vector<FakeDevice> devices;
    std::vector<std::wstring> listed;
    std::vector<std::wstring> boxes;
  } kCases[] = {
      {"two of the maker's devices, sorted, the first selected",
       {{MakerUsbPath(1), L"Kestrano U3 Video Capture"}, {MakerUsbPath(2), L"Kestrano HD Capture"}},
       {L"Kestrano HD Capture", L"Kestrano U3 Video Capture"},
       {}},
      {"a path that passes but a name without the maker word",
       {{MakerUsbPath(1), L"Generic Capture"}, {MakerUsbPath(2), L"kestrano lower case"}},
       {},
       {L"Cannot Find QM540 Device"}},
      {"the maker's name on another vendor's path",
       {{L"\\\\?\\usb#vid_046d&pid_0825#1", L"Kestrano HD Capture"}},
       {},
       {L"Cannot Find QM540 Device"}},
      {"no FriendlyName, no DevicePath",
       {{MakerUsbPath(1), std::nullopt}, {L"", L"Kestrano HD Capture"}},
       {},
       {L"Cannot Find QM540 Device"}},
      {"a PCI device of the maker and a non-ASCII name",
       {{L"\\\\?\\pci#ven_1131&dev_7160&subsys_00012c9e&rev_03#1", L"Kestrano Caméra 捕获"},
        {MakerUsbPath(2), L"Kestrano HD Capture"}},
       {L"Kestrano Caméra 捕获", L"Kestrano HD Capture"},
       {}},
      {"names are kept to 127 characters",
       {{MakerUsbPath(1), kLong}},
       {kLong.substr(0, kMaxFriendlyName)},
       {}},
      {"no device at all", {}, {}, {L"Cannot Find QM540 Device"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Set before Open, since the list is filled when the page opens.
    system_.devices = c.devices;
    ASSERT_NO_FATAL_FAILURE(Open());
    HWND combo = Control(IDC_DEVICE_COMBO);
    EXPECT_EQ(combo->items, c.listed);
    // Selection is -1 with nothing listed, else the first item, whose text shows in the combo.
    EXPECT_EQ(combo->selection, c.listed.empty() ? -1 : 0);
    EXPECT_EQ(combo->text, c.listed.empty() ? L"" : c.listed[0]);
    EXPECT_EQ(Boxes(), c.boxes);
    EXPECT_TRUE(page_->m_devices.empty());
  }
}

// The second listed item, after sorting, is picked and started; success means no message box and a
// bound property set, for names whose wide form and cutting must agree.
TEST_F(Listing, AListedNameBindsItsDevice) {
  // Non-ASCII and over-long names stay wide and cut alike end to end, so each listed
  // name finds its own device again.
  const std::wstring kNames[] = {L"Kestrano Caméra 捕获", L"Kestrano " + std::wstring(200, L'y')};
  for (const std::wstring& name : kNames) {
    system_.devices = {{MakerUsbPath(1), L"Kestrano Other"}, {MakerUsbPath(2), name}};
    ASSERT_NO_FATAL_FAILURE(Open());
    afx::PickItem(Control(IDC_DEVICE_COMBO), 1);
    Press(IDC_START);
    EXPECT_EQ(Boxes(), std::vector<std::wstring>{});
    EXPECT_TRUE(page_->m_spKsPropertySet);
  }
}

class CreateDevice : public PageRig {};

// Each case injects the enumerator's and the enumeration's results, and makes the second device
// bindable or not, then checks CreateDevice's HRESULT and whether a video device got bound.
TEST_F(CreateDevice, FindsTheExactNameOrSaysWhyNot) {
  const struct {
    const char* what;
    const wchar_t* name;
    HRESULT createResult, enumResult;
    bool bindable;
    HRESULT expected;
    bool bound;
  } kCases[] = {
      {"exact name", L"Kestrano HD Capture", S_OK, S_OK, true, S_OK, true},
      {"exact name, filter not bindable", L"Kestrano HD Capture", S_OK, S_OK, false, S_OK, false},
      {"another case", L"kestrano hd capture", S_OK, S_OK, true, E_FAIL, false},
      {"a prefix only", L"Kestrano HD", S_OK, S_OK, true, E_FAIL, false},
      {"empty name", L"", S_OK, S_OK, true, E_FAIL, false},
      {"null name", nullptr, S_OK, S_OK, true, E_POINTER, false},
      {"no device enumerator", L"Kestrano HD Capture", E_OUTOFMEMORY, S_OK, true, E_OUTOFMEMORY, false},
      {"the category enumeration fails", L"Kestrano HD Capture", S_OK, HRESULT_FROM_NT(STATUS_DEVICE_NOT_CONNECTED),
       true, HRESULT_FROM_NT(STATUS_DEVICE_NOT_CONNECTED), false},
      {"an empty category", L"Kestrano HD Capture", S_OK, S_FALSE, true, E_FAIL, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    system_.devices = {{MakerUsbPath(1), L"Kestrano U3 Video Capture"},
                       {MakerUsbPath(2), L"Kestrano HD Capture", c.bindable}};
    ASSERT_NO_FATAL_FAILURE(Open());
    // Injected only after Open, so the page's own listing on open runs with good results.
    system_.createResult = c.createResult;
    system_.enumResult = c.enumResult;
    // Matching is exact and case-sensitive: another case, a prefix or an empty name give E_FAIL, a
    // null name E_POINTER, and an empty category (S_FALSE) E_FAIL.
    EXPECT_EQ(page_->CreateDevice(c.name), c.expected);
    EXPECT_EQ(page_->m_spVideoDevice.get() != nullptr, c.bound);
    // Both reset, so the next case's Open lists normally.
    system_.createResult = system_.enumResult = S_OK;
  }
}

// The narrow overload decodes UTF-8: the two-byte sequence after "Cam" matches the wide é, while
// the lone byte in the last call is invalid UTF-8 and so fails to match.
TEST_F(CreateDevice, TheNarrowNameIsDecodedFirst) {
  system_.devices = {{MakerUsbPath(1), L"Kestrano Caméra"}};
  ASSERT_NO_FATAL_FAILURE(Open());
  EXPECT_EQ(page_->CreateDevice(static_cast<const char*>(nullptr)), E_POINTER);
  EXPECT_EQ(page_->CreateDevice("Kestrano Cam\xC3\xA9ra"), S_OK);
  EXPECT_TRUE(page_->m_spVideoDevice);
  EXPECT_EQ(page_->CreateDevice("Kestrano Cam\xE9ra"), E_FAIL);  // not UTF-8: U+FFFD
}

class GlobalBinders : public PageRig {};

// Of the three devices, the request reaching path 2 shows the binder held the second device's
// filter, not the first's or the Xbar's, and the single live filter shows the earlier match was
// let go.
TEST_F(GlobalBinders, BindTheLastMatchingDevice) {
  system_.devices = {{MakerUsbPath(1), L"Kestrano U3 Video Capture"},
                     {MakerUsbPath(2), L"Kestrano HD Capture"},
                     {MakerUsbPath(3), L"Kestrano HD Xbar"}};
  EXPECT_EQ(BindCaptureDeviceByName(), 0);  // the fake filters have no picture controls
  ASSERT_TRUE(g_pKsPropertySet);
  EXPECT_EQ(FakeSystem::liveFilters, 1);  // only the later one is held
  VideoInfo info{};
  // A shared-buffer Get whose result goes unchecked; it serves only to learn which device path
  // answers.
  g_pKsPropertySet->Get(PROPSETID_KrelParameter, PARAM_VIDEO_INFO, &info, sizeof(info), &info, sizeof(info), nullptr);
  EXPECT_EQ(system_.lastRequestPath, MakerUsbPath(2));
  // None matching: 0 and the globals stay.
  IKsPropertySet* before = g_pKsPropertySet.get();
  system_.devices = {{MakerUsbPath(4), L"Kestrano HD Audio"}};
  EXPECT_EQ(BindCaptureDeviceByName(), 0);
  EXPECT_EQ(g_pKsPropertySet.get(), before);
  // A matching device that does not bind ends the walk with 0.
  system_.devices = {{MakerUsbPath(5), L"Kestrano HD Capture", false}};
  EXPECT_EQ(BindCaptureDeviceByName(), 0);
  EXPECT_EQ(g_pKsPropertySet.get(), before);
  // Releasing both globals brings the live filter count to 0, so the binder kept no other
  // reference.
  g_pKsPropertySet.Release();
  g_pVideoProcAmp.Release();
  EXPECT_EQ(FakeSystem::liveFilters, 0);
}

}  // namespace
}  // namespace kx::test
