// Start-up: the title from the version resource, COM, and the sheet with its one page.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "Tools/QM540_Tool/ToolSheet.h"
#include "Tools/QM540_Tool/W462_Tool.h"
#include "platform/user/com.h"
#include "platform/user/mfc/afxver.h"
#include "tests/tool/page_rig.h"

namespace kx::test {
namespace {

// A file holding `bytes` somewhere among others, as a program file holds its resource.
std::wstring FileWith(const std::string& name, const std::vector<uint8_t>& bytes) {
  std::string path = ::testing::TempDir() + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << "\x7F" "ELF and other bytes " << std::string(37, '\0');
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out << "more bytes";
  return std::wstring(path.begin(), path.end());
}

std::vector<uint8_t> Block(WORD a, WORD b, WORD c, WORD d) {
  auto block = afx::VersionBlock(a, b, c, d);
  return {block.begin(), block.end()};
}

TEST(ToolTitle, ComesFromTheFileVersion) {
  std::vector<uint8_t> broken = Block(1, 15, 0, 10);
  broken[40] ^= 0xFF;  // the fixed information's signature
  std::vector<uint8_t> spelledOnly(broken.begin(), broken.begin() + 38);
  const struct {
    const char* what;
    std::wstring file;
    const wchar_t* title;
  } kCases[] = {
      {"1.15.0.10", FileWith("v1", Block(1, 15, 0, 10)), L"qmtool V 1.15.0.10"},
      {"2.3.4.0: three parts", FileWith("v2", Block(2, 3, 4, 0)), L"qmtool V 2.3.4"},
      {"0.0.0.1", FileWith("v3", Block(0, 0, 0, 1)), L"qmtool V 0.0.0.1"},
      {"a block with a broken signature", FileWith("v4", broken), L""},
      {"the key without a block", FileWith("v5", spelledOnly), L""},
      {"no such file", L"/nonexistent/qmtool", L""},
      // This program is not called qmtool: the name finds no file.
      {"qmtool.exe from another program", L"qmtool.exe", L""},
      {"the built program carries its resource", std::wstring(QMTOOL_PATH, QMTOOL_PATH + sizeof(QMTOOL_PATH) - 1),
       L"qmtool V 1.15.0.10"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ToolTitle(c.file.c_str()).str(), c.title);
  }
}

TEST(VersionInfo, RefusesShortBuffersAndOtherSubBlocks) {
  std::wstring file = FileWith("v6", Block(1, 15, 0, 10));
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeW(file.c_str(), &handle);
  ASSERT_EQ(size, afx::kVersionBlockSize);
  std::vector<uint8_t> block(size);
  EXPECT_FALSE(GetFileVersionInfoW(file.c_str(), handle, size - 1, block.data()));
  ASSERT_TRUE(GetFileVersionInfoW(file.c_str(), handle, size, block.data()));
  void* value = nullptr;
  UINT length = 0;
  EXPECT_FALSE(VerQueryValueW(block.data(), L"\\StringFileInfo", &value, &length));
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", &value, &length));
  EXPECT_EQ(length, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(static_cast<VS_FIXEDFILEINFO*>(value)->dwFileVersionMS, 0x0001000Fu);
}

class Startup : public PageRig {
 protected:
  // Runs InitInstance; `look` sees the sheet once it is up, then the sheet is closed.
  BOOL Run(std::function<void(CToolSheet*)> look) {
    bool shown = false;
    afx::testing::SetModalHook([&](CWnd* dialog) {
      shown = true;
      look(static_cast<CToolSheet*>(dialog));
      afx::Close(dialog->m_hWnd);
    });
    CW462_ToolApp app;
    BOOL result = app.InitInstance();
    afx::testing::SetModalHook(nullptr);
    EXPECT_TRUE(shown);
    EXPECT_TRUE(afx::TopLevelWindows().empty());
    return result;
  }
};

TEST_F(Startup, ShowsOneVideoStatusTabWithoutTheSheetsButtons) {
  system_.devices = {{MakerUsbPath(1), L"Kestrano HD Capture"}};
  EXPECT_FALSE(Run([](CToolSheet* sheet) {
    HWND window = sheet->m_hWnd;
    EXPECT_EQ(window->text, L"");  // this program is not called qmtool
    EXPECT_EQ(window->tabs, std::vector<std::wstring>{L"Video Status"});
    for (UINT id : {ID_APPLY_NOW, IDOK, IDCANCEL, IDHELP}) {
      ASSERT_NE(window->FindChild(id), nullptr) << id;
      EXPECT_FALSE(window->FindChild(id)->shown) << id;
    }
    EXPECT_TRUE(sheet->m_VidoeInfoTool.m_hWnd);
    EXPECT_EQ(sheet->m_VidoeInfoTool.m_deviceCombo.GetCount(), 1);
    // The other pages are members whose windows never exist.
    CPropertyPage* others[] = {&sheet->m_I2Cpage,      &sheet->m_GPIOpage,         &sheet->m_LFE3_LED,
                               &sheet->m_SPIPage,      &sheet->m_USBSpeed,         &sheet->m_GPIOPage_2,
                               &sheet->m_PropertyTest, &sheet->m_HardWareTestPage, &sheet->m_VX8897Page,
                               &sheet->m_FX3Page};
    for (CPropertyPage* page : others) EXPECT_EQ(page->m_hWnd, nullptr) << page->GetCaption().str().size();
  }));
}

TEST_F(Startup, COMInitialisedBeforeIsNoReasonToStopAndStaysBalanced) {
  // First on this thread: S_OK. The tool's own call then answers S_FALSE, which is
  // success too; afterwards the thread's count is back to where it was.
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  Run([](CToolSheet*) {});
  CoUninitialize();
  EXPECT_EQ(CoInitialize(nullptr), S_OK);
  CoUninitialize();
  // And alone, it leaves COM as it found it.
  Run([](CToolSheet*) {});
  EXPECT_EQ(CoInitialize(nullptr), S_OK);
  CoUninitialize();
}

}  // namespace
}  // namespace kx::test
