// The "SPI Access" page against a started board with its bit-clearing flash models:
// the buffer-pin routing and its failures, image writes (padding, the erase ranges,
// what the erase keeps, a read image written back, empty and oversized images, a
// failing page, a short image, one operation at a time, Stop), the reads and their
// sums, "Flush", the serial and the status register, and the test loop. The worker
// thread is real; a test waits for it before it moves the virtual clock on to the
// next watch tick.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <numeric>
#include <random>

#include "Tools/QM540_Tool/SPIPage.h"
#include "Tools/QM540_Tool/resource.h"
#include "tests/tool/page_window.h"
#include "tests/tool/scratch_folder.h"
#include "tests/tool/sim_page_rig.h"

namespace kx::test {
namespace {

// Flash page requests: reads, programs and status writes, told apart by the direction and by
// record byte 519.
constexpr DWORD kFlashItem = 32;
// Erase requests. Record byte 517 selects a chip erase (1) or a sector erase (0), whose sector is
// byte 518.
constexpr DWORD kEraseItem = 33;
// Chip register requests; the routing reads and writes the pin expander through these.
constexpr DWORD kI2cItem = 2;
// The bridge's GPIO request, whose record is pin 57, then 1, then the level.
constexpr DWORD kGpioItem = 3;
// 2048 pages of 256 bytes, or 512 KiB: eight 64 KiB sectors.
constexpr size_t kBridgeBytes = 2048 * 256;
// 32768 pages of 256 bytes, or 8 MiB: 128 sectors.
constexpr size_t kFpgaBytes = 32768 * 256;
constexpr size_t kSector = 64 * 1024;
constexpr uint32_t kDescriptorAt = 0x7FFE0;  // the bridge flash's last 32 bytes

// The page's requests, wrapped: a request that a rule matches fails without reaching
// the driver, and a hook runs on the sending thread before each request (the worker's
// for a write or read).
class FaultySet final : public kx::user::ComObject<IKsPropertySet> {
 public:
  // Which requests a rule matches. Several rules can match one request, and each counts its own
  // matches.
  struct Rule {
    bool set;
    DWORD item;
    int page = -1;  // flash requests: the page; -1 any
    int mode = 0;   // flash requests: the register mode; -1 any
    int nth = 1;    // the n-th match fails; 0 every match
  };
  // Wraps the interface the page would otherwise use and keeps a reference to it.
  explicit FaultySet(IKsPropertySet* inner) : inner_(inner) {}

  // Rules are never removed, so one added earlier in a test keeps counting. The lock is needed
  // because the worker thread reads the rules.
  void Fail(const Rule& rule) {
    std::lock_guard lock(mutex_);
    rules_.push_back({rule, 0});
  }
  // Replaces the hook; nullptr removes it.
  void OnRequest(std::function<void(bool set, DWORD item, int page)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }

  HRESULT Set(REFGUID set, DWORD id, void* instance, DWORD instanceLength, void* data, DWORD dataLength) override {
    // A struck set returns E_FAIL without reaching the inner interface, so the rig never logs it.
    if (Strikes(true, id, instance, instanceLength)) return E_FAIL;
    return inner_->Set(set, id, instance, instanceLength, data, dataLength);
  }
  HRESULT Get(REFGUID set, DWORD id, void* instance, DWORD instanceLength, void* data, DWORD dataLength,
              DWORD* returned) override {
    if (Strikes(false, id, instance, instanceLength)) {
      // A struck 520-byte flash read returns its 512 data bytes, starting at offset 5, as zeros
      // instead of leaving the caller's buffer as it was.
      if (id == kFlashItem && data && dataLength == 520) std::memset(static_cast<uint8_t*>(data) + 5, 0, 512);
      return E_FAIL;
    }
    return inner_->Get(set, id, instance, instanceLength, data, dataLength, returned);
  }
  HRESULT QuerySupported(REFGUID, DWORD, DWORD*) override { return E_NOTIMPL; }

 private:
  // The page is record bytes 1 and 2, high byte first. The mode is byte 519, taken for flash
  // requests only, so an erase's mode of -1 matches any rule's mode. Each matching rule's count
  // goes up, and a rule strikes when its nth is 0 or its count has just reached nth: nth 2 fails
  // the second match and passes the third.
  bool Strikes(bool isSet, DWORD id, void* instance, DWORD length) {
    const auto* p = static_cast<const uint8_t*>(instance);
    const bool flash = (id == kFlashItem || id == kEraseItem) && p && length == 520;
    const int page = flash ? (p[1] << 8) | p[2] : -1;
    const int mode = flash && id == kFlashItem ? p[519] : -1;
    // The hook is copied under the lock and called outside it. A hook that blocks the worker, as
    // the Latch does, then leaves the test thread free to add rules or change the hook.
    std::function<void(bool, DWORD, int)> hook;
    bool strikes = false;
    {
      std::lock_guard lock(mutex_);
      hook = hook_;
      for (auto& [rule, seen] : rules_) {
        if (rule.set != isSet || rule.item != id || (rule.page >= 0 && rule.page != page) ||
            (mode >= 0 && rule.mode >= 0 && rule.mode != mode)) {
          continue;
        }
        ++seen;
        if (rule.nth == 0 || seen == rule.nth) strikes = true;
      }
    }
    // Runs for struck requests too, before the caller sees the failure.
    if (hook) hook(isSet, id, page);
    return strikes;
  }

  CComPtr<IKsPropertySet> inner_;
  std::mutex mutex_;
  std::vector<std::pair<Rule, int>> rules_;
  std::function<void(bool, DWORD, int)> hook_;
};

// Holds the worker inside its request until the test lets it go.
class Latch {
 public:
  // Marks the arrival, wakes WaitArrived, and blocks the calling worker until Release. The flags
  // are never reset, so arrivals after the release pass straight through.
  void Arrive() {
    std::unique_lock lock(mutex_);
    arrived_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }
  // Returns once the worker has reached Arrive, or at once if it already has.
  void WaitArrived() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return arrived_; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool arrived_ = false, released_ = false;
};

// Bytes that depend only on the seed, so each table row can build its own distinct image.
std::vector<uint8_t> Pattern(size_t length, uint32_t seed) {
  std::vector<uint8_t> bytes(length);
  std::mt19937 random(seed);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

// Adds the bytes up in 64 bits.
uint64_t Sum(const uint8_t* bytes, size_t length) { return std::accumulate(bytes, bytes + length, uint64_t{0}); }

// The low 32 bits of a sum in lower-case hex without padding, the form the page's sum labels use.
std::wstring Hex(uint64_t sum) {
  wchar_t text[16];
  std::swprintf(text, 16, L"%x", static_cast<uint32_t>(sum));
  return text;
}

std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads the simulated flash directly, so no request is logged.
std::vector<uint8_t> FlashBytes(const sim::SpiFlash& flash, uint32_t address, size_t length) {
  std::vector<uint8_t> bytes(length);
  flash.Read(address, bytes.data(), length);
  return bytes;
}

// Page and byte count come from record bytes 1–2 and 3–4, high byte first; page 2046 is 07 FE.
int PageOf(const SentRequest& r) { return (r.record[1] << 8) | r.record[2]; }
int CountOf(const SentRequest& r) { return (r.record[3] << 8) | r.record[4]; }
// Mode 0 is a page program or read; mode 1 is a status-register write.
bool IsProgram(const SentRequest& r) { return r.set && r.item == kFlashItem && r.record[519] == 0; }
bool IsRead(const SentRequest& r) { return !r.set && r.item == kFlashItem && r.record[519] == 0; }
bool IsStatusWrite(const SentRequest& r) { return r.set && r.item == kFlashItem && r.record[519] == 1; }
// Matches flash and erase requests in either direction.
bool IsFlash(const SentRequest& r) { return r.item == kFlashItem || r.item == kEraseItem; }

template <class Pred>
std::vector<SentRequest> Only(const std::vector<SentRequest>& sent, Pred pred) {
  std::vector<SentRequest> kept;
  for (const auto& r : sent) {
    if (pred(r)) kept.push_back(r);
  }
  return kept;
}

// Builds on SimPageRig rather than SimPage, so the page window is declared here.
class SpiPage : public SimPageRig {
 protected:
  void SetUp() override {
    SimPageRig::SetUp();
    // The page writes its image files into the current directory.
    scratch_.Enter("spi_page");
  }
  void TearDown() override {
    // Closed first, so a worker still running finishes before anything else is torn down.
    if (window_.open()) window_.Close();  // waits for a worker
    afx::testing::SetFileDialogAnswer(nullptr);
    // The test-image paths are globals, cleared so the next test starts with none.
    g_strFx3FwPath.clear();
    g_strFpgaFwPath.clear();
    faulty_ = nullptr;
    scratch_.Leave();
    SimPageRig::TearDown();
  }

  // The board started and bound, the page open, the board's logs and requests so far
  // dropped.
  void Open() {
    ASSERT_NO_FATAL_FAILURE(Bind());
    ASSERT_NO_FATAL_FAILURE(window_.Open());
    // Drops the routing requests and the boxes from binding and opening.
    TakeSent();
    MessageBoxTexts();
  }
  // The page's requests go through a FaultySet from now on.
  FaultySet& Faults() {
    // Wraps the rig's held_ interface the first time only. Later calls return the same wrapper,
    // whose rules accumulate.
    if (!faulty_) {
      faulty_ = new FaultySet(held_);
      g_pKsPropertySet.Release();
      g_pKsPropertySet.Attach(faulty_);
    }
    return *faulty_;
  }

  CSPIPage& page() { return window_.page(); }
  std::wstring Text(UINT id) const { return window_.Text(id); }
  HWND Control(UINT id) const { return window_.Control(id); }
  void Pick(UINT id, int item) { window_.Pick(id, item); }
  void Press(UINT id) { window_.Press(id); }
  void Type(UINT id, const std::wstring& text) { window_.Type(id, text); }
  void SetCheck(UINT id, bool on) {
    // Presses only when the box differs, so the call sets a state instead of toggling it.
    if ((Control(id)->check == BST_CHECKED) != on) Press(id);
  }

  // Target 0 is "FX3-Flash" (the bridge flash) and 1 is "FPGA-Flash"; access 0 is "Fx3-SPI" and 1
  // is "SW-SPI".
  void Choose(int target, int access = 0) {
    Pick(IDC_SPI_TARGET, target);
    Pick(IDC_SPI_ACCESS, access);
  }
  // A file in the scratch folder; the file dialog answers with it.
  std::wstring Image(const std::string& name, const std::vector<uint8_t>& bytes) {
    // Written into the current directory, which is the scratch folder. The dialog answer gives the
    // absolute path, so the next file dialog the page opens picks this file.
    std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    const std::wstring path = (std::filesystem::current_path() / name).wstring();
    afx::testing::SetFileDialogAnswer([path](bool) { return path; });
    return path;
  }
  // Lets a started worker end, then the watch timer's next tick report it.
  void Finish() {
    page().WaitForWorker();
    afx::testing::RunFor(kx::sec(1));
  }
  // Runs the test loop tick by tick, each worker waited for, until "Test Finish" or
  // `ticks` ticks; the message boxes shown.
  std::vector<std::wstring> RunLoop(int ticks) {
    std::vector<std::wstring> boxes;
    for (int i = 0; i < ticks; ++i) {
      page().WaitForWorker();
      afx::testing::RunFor(kx::sec(1));
      for (auto& text : MessageBoxTexts()) boxes.push_back(text);
      // Stops at "Test Finish" instead of running every tick.
      if (!boxes.empty() && boxes.back() == L"Test Finish") break;
    }
    // Waits once more, so no worker is left running when the boxes are returned.
    page().WaitForWorker();
    return boxes;
  }
  sim::SpiFlash& Bridge() { return rig.board->BridgeFlash(); }
  sim::SpiFlash& Fpga() { return rig.board->FpgaFlash(); }

  PageWindow<CSPIPage> window_;
  FaultySet* faulty_ = nullptr;  // owned by g_pKsPropertySet
  ScratchFolder scratch_;
};

TEST_F(SpiPage, StartsWithItsListsUnselectedThreeBoxesCheckedAndSendsNothing) {
  ASSERT_NO_FATAL_FAILURE(Bind());
  ASSERT_NO_FATAL_FAILURE(window_.Open());
  EXPECT_TRUE(TakeSent().empty());
  // Each list's items in order, with nothing selected and the dropped width each list is expected
  // to have.
  const struct {
    UINT id;
    std::vector<std::wstring> items;
    int droppedWidth;
  } kLists[] = {
      {IDC_SPI_TARGET, {L"FX3-Flash", L"FPGA-Flash"}, 0},
      {IDC_SPI_ACCESS, {L"Fx3-SPI", L"SW-SPI"}, 0},
      {IDC_SPI_WP_MODE, {L"No Protect", L"Enable SW Protect", L"Enable HW Protect"}, 100},
      {IDC_SPI_OPERATION, {L"Read", L"Write", L"Flush"}, 0},
      {IDC_SPI_READ_SIZE, {L"165", L"512", L"All"}, 0},
      {IDC_SPI_TEST_MODE, {L"Fx3-SPI", L"Fx3-SWSPI", L"FPGA-SPI", L"FPGA-SWSPI"}, 0},
      {IDC_SPI_SERIAL_KIND, {L"Serial ID", L"Status Register"}, 80},
  };
  for (const auto& list : kLists) {
    SCOPED_TRACE(list.id);
    EXPECT_EQ(Control(list.id)->items, list.items);
    EXPECT_EQ(Control(list.id)->selection, -1);
    EXPECT_EQ(Control(list.id)->droppedWidth, list.droppedWidth);
  }
  for (UINT id : {IDC_SPI_NO_PADDING, IDC_SPI_FLUSH_FIRST, IDC_SPI_ESTIMATE_TIME}) {
    EXPECT_EQ(Control(id)->check, BST_CHECKED) << id;
  }
  // The page's labels, spelled as the page has them.
  EXPECT_EQ(Text(IDC_SPI_FLUSH_FIRST), L"Flush Before Writting");
  EXPECT_EQ(Text(IDC_SPI_ESTIMATE_TIME), L"Process Time  Estimation");
  // No target is picked, yet access already reads as Fx3-SPI while that list has no selection.
  EXPECT_EQ(page().target(), CSPIPage::kNoTarget);
  EXPECT_EQ(page().access(), CSPIPage::kFx3Spi);
}

TEST_F(SpiPage, BufferPinsRouteTheChosenFlashWritingOnlyPinsThatChange) {
  // For each route: whether the bridge flash is reached, and the levels of GPIO 57 and of the
  // expander pins P0.7 and P1.1. The last row repeats the first, to show a route back.
  const struct {
    uint8_t target, access;
    bool bridge, gpio57, p07, p11;
  } kRows[] = {
      {CSPIPage::kBridgeFlash, CSPIPage::kFx3Spi, true, false, true, true},
      {CSPIPage::kBridgeFlash, CSPIPage::kSwSpi, true, true, false, true},
      {CSPIPage::kFpgaFlash, CSPIPage::kFx3Spi, false, true, false, false},
      {CSPIPage::kFpgaFlash, CSPIPage::kSwSpi, false, false, true, false},
      {CSPIPage::kBridgeFlash, CSPIPage::kFx3Spi, true, false, true, true},
  };
  ASSERT_NO_FATAL_FAILURE(Open());
  for (const auto& row : kRows) {
    SCOPED_TRACE(testing::Message() << int(row.target) << "/" << int(row.access));
    // Each route is set twice; the second time finds every pin already right.
    for (int round = 0; round < 2; ++round) {
      ASSERT_EQ(page().SetSpiBufferPin(row.target, row.access), S_OK);
      const auto sent = TakeSent();
      ASSERT_GE(sent.size(), 5u);
      // The bridge flash's path is switched at the bridge first, the FPGA flash's last.
      const SentRequest& gpio = row.bridge ? sent.front() : sent.back();
      EXPECT_EQ(gpio.item, kGpioItem);
      // The single GPIO request drives pin 57 to the row's level.
      EXPECT_EQ(gpio.record, (std::vector<uint8_t>{57, 1, uint8_t(row.gpio57)}));
      EXPECT_EQ(Only(sent, [](const SentRequest& r) { return r.item == kGpioItem; }).size(), 1u);
      for (const auto& r : sent) EXPECT_EQ(r.result, S_OK);
      const auto writes = Only(sent, [](const SentRequest& r) { return r.item == kI2cItem && r.set; });
      if (round == 1) {
        EXPECT_TRUE(writes.empty()) << "a second routing finds every pin set";
      }
      EXPECT_EQ(rig.board->RoutedFlash(), row.bridge ? &Bridge() : &Fpga());
      EXPECT_EQ(rig.board->GpioLevel(57), row.gpio57);
      EXPECT_EQ(rig.board->Expander()->PinLevel(sim::ExpanderPin(0, 7)), row.p07);
      EXPECT_EQ(rig.board->Expander()->PinLevel(sim::ExpanderPin(1, 1)), row.p11);
    }
  }
  // With no target nothing is routed, and the call still succeeds.
  EXPECT_EQ(page().SetSpiBufferPin(CSPIPage::kNoTarget, CSPIPage::kFx3Spi), S_OK);
  EXPECT_TRUE(TakeSent().empty());
}

TEST_F(SpiPage, AFailedRoutingStepEndsTheRoutingAndNoFlashOperationRuns) {
  // From the FPGA flash to the bridge flash: GPIO 57, configuration P0 read, output
  // P0 read and write, configuration P1 read, output P1 read and write.
  const struct {
    const char* what;
    bool gpio;   // the bridge refuses GPIO 57
    int reg;     // else the expander refuses this register's n-th access
    uint32_t nth;
    bool p11Input;  // P1.1 made an input first, so configuration P1 is written
    size_t sentUpToFailure;
  } kRows[] = {
      {"gpio", true, -1, 0, false, 1},
      {"configuration P0 read", false, 6, 1, false, 2},
      {"output P0 read", false, 2, 1, false, 3},
      {"output P0 write", false, 2, 2, false, 4},
      {"configuration P1 write", false, 7, 2, true, 6},
      {"output P1 write", false, 3, 2, false, 7},
  };
  ASSERT_NO_FATAL_FAILURE(Open());
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.what);
    // Faults from the previous row are cleared. The route is then set to the FPGA flash, so
    // routing to the bridge flash has to change every pin.
    rig.board->ClearI2cFaults();
    ASSERT_EQ(page().SetSpiBufferPin(CSPIPage::kFpgaFlash, CSPIPage::kFx3Spi), S_OK);
    if (row.p11Input) {
      uint8_t config = 0;
      // Sets bit 0x02 of the expander's register 7 directly, which the row says makes P1.1 an
      // input, so the next routing must write that register.
      ASSERT_EQ(ReadChipRegister(g_pKsPropertySet, 0, 0xE8, 7, &config), S_OK);
      ASSERT_EQ(WriteChipRegister(g_pKsPropertySet, 0, 0xE8, 7, config | 0x02), S_OK);
    }
    TakeSent();
    if (row.gpio) {
      Faults().Fail({true, kGpioItem});
    } else {
      // The expander at 0xE8 refuses its row.nth access of row.reg. For example, register 2 with
      // nth 2 refuses the output P0 write that follows its read.
      rig.board->FailI2c(0, {0xE8, row.reg, row.nth});
    }
    // By the time Read is picked, the routing has failed: the status shows it, and no worker
    // starts.
    Choose(0);
    Pick(IDC_SPI_OPERATION, 0);
    EXPECT_EQ(Text(IDC_SPI_STATUS), L"Set Buffer Pin Fail");
    const auto sent = TakeSent();
    // The wrapper keeps a refused GPIO request from the rig's log.
    ASSERT_EQ(sent.size(), row.sentUpToFailure - (row.gpio ? 1 : 0));
    if (!row.gpio) {
      EXPECT_NE(sent.back().result, S_OK) << "nothing is sent after the failed step";
    }
    // (A P1.1 left an input is pulled up: that one happens to reach the bridge flash.)
    if (!row.p11Input) {
      EXPECT_NE(rig.board->RoutedFlash(), &Bridge());
    }
    EXPECT_FALSE(page().WorkerRunning());
    // A read would have written this image file; none exists.
    EXPECT_FALSE(std::filesystem::exists("B5E2_Fx3_FW.img"));
    // Two seconds of watch ticks bring no flash request.
    afx::testing::RunFor(kx::sec(2));
    EXPECT_TRUE(Only(TakeSent(), [](const SentRequest& r) { return IsFlash(r); }).empty());
    // The wrapper keeps its rules for life, so the plain interface is put back before the next
    // row.
    if (faulty_) {
      g_pKsPropertySet.Release();
      g_pKsPropertySet = held_;
      faulty_ = nullptr;
    }
  }
}

TEST_F(SpiPage, AnImageIsProgrammedPageByPageItsLastPageFilledAndPaddedAsChosen) {
  const struct {
    size_t length;
    bool noPadding;
  } kRows[] = {{300, true}, {300, false}, {512, true}, {512, false}};
  ASSERT_NO_FATAL_FAILURE(Open());
  // The bridge flash's last sector: the board descriptor and serial, and more.
  const auto other = Pattern(kSector - 32, 7);
  Bridge().Load(kBridgeBytes - kSector, other.data(), other.size());
  const auto lastSector = FlashBytes(Bridge(), kBridgeBytes - kSector, kSector);
  const std::vector<uint8_t> blank(kBridgeBytes - kSector, 0xFF);
  for (const auto& row : kRows) {
    SCOPED_TRACE(testing::Message() << row.length << (row.noPadding ? " no padding" : " padding"));
    // Blank up to the last sector: the erase keeps nothing there to program back.
    Bridge().Load(0, blank.data(), blank.size());
    // The seed mixes the length and the padding choice, so each row programs a different image.
    const auto image = Pattern(row.length, static_cast<uint32_t>(row.length) + row.noPadding);
    Image("image.bin", image);
    SetCheck(IDC_SPI_NO_PADDING, row.noPadding);
    Choose(0);
    Pick(IDC_SPI_OPERATION, 1);
    // The file sum is taken before the worker starts.
    EXPECT_EQ(page().fileSum(), Sum(image.data(), image.size()));
    EXPECT_EQ(Text(IDC_SPI_FILE_SUM), L"File - Check Sum:") << "the erase resets the sums shown";
    EXPECT_EQ(Text(IDC_SPI_STATUS), L"Writting Fx3 SPI Flash");
    Finish();
    EXPECT_EQ(Text(IDC_SPI_STATUS), L"Write Flash Successfully");
    // pagesWritten and the progress bar read 2048 in every row, even where only two pages were
    // programmed.
    EXPECT_EQ(page().pagesWritten(), 2048);
    EXPECT_EQ(Control(IDC_SPI_PROGRESS)->position, 2048);
    const auto sent = TakeSent();
    const auto erases = Only(sent, [](const SentRequest& r) { return r.item == kEraseItem; });
    ASSERT_EQ(erases.size(), 1u);
    // 0 marks a sector erase.
    EXPECT_EQ(erases[0].record[517], 0);
    EXPECT_EQ(erases[0].record[518], 0) << "512 >> 16 is sector 0 only";
    const auto programs = Only(sent, IsProgram);
    const size_t imagePages = (row.length + 255) / 256;
    // Padding stops before the last sector, which keeps the board descriptor.
    ASSERT_EQ(programs.size(), row.noPadding ? imagePages : 2048u - 256u);
    // Pages go out in order from page 0, each a whole 256 bytes.
    for (size_t i = 0; i < programs.size(); ++i) {
      ASSERT_EQ(PageOf(programs[i]), int(i));
      ASSERT_EQ(CountOf(programs[i]), 256);
      ASSERT_EQ(programs[i].record[0], 2);
    }
    const auto flash = FlashBytes(Bridge(), 0, kBridgeBytes);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    // Bytes from the image's end to the end of its last page read 0xFF, because that page was
    // programmed with 0xFF past the image.
    EXPECT_TRUE(std::all_of(flash.begin() + long(row.length), flash.begin() + long(imagePages * 256),
                            [](uint8_t b) { return b == 0xFF; }));
    const auto afterImage = flash.begin() + long(imagePages * 256);
    // Without padding, the rest of sector 0 stays erased. With padding, every byte up to the last
    // sector is programmed to 0.
    if (row.noPadding) {
      EXPECT_TRUE(std::all_of(afterImage, flash.begin() + long(kSector), [](uint8_t b) { return b == 0xFF; }));
    } else {
      EXPECT_TRUE(std::all_of(afterImage, flash.end() - long(kSector), [](uint8_t b) { return b == 0; }));
    }
    // The last sector is unchanged in every row.
    EXPECT_TRUE(std::equal(lastSector.begin(), lastSector.end(), flash.end() - long(kSector)));
  }
  EXPECT_EQ(rig.board->Serial(), "123456789012");
}

// The erase takes the whole page an image ends in; the write programs only the image's
// bytes of it (0xFF past them), so the rest of that page is programmed back.
TEST_F(SpiPage, AnImageEndingInsideAPageLeavesTheRestOfThatPageAsItWas) {
  // Lengths that end inside a page: 300 ends in page 1, 767 one byte short of the end of page 2,
  // and 1 in page 0.
  const struct {
    int target;
    size_t length;
    bool noPadding;
  } kRows[] = {{0, 300, true}, {0, 300, false}, {1, 300, true}, {0, 767, true}, {1, 1, true}};
  ASSERT_NO_FATAL_FAILURE(Open());
  // Sector 0 starts as 0x16, so bytes the erase keeps can be told apart from erased and padded
  // ones.
  const std::vector<uint8_t> before(kSector, 0x16);
  for (const auto& row : kRows) {
    SCOPED_TRACE(testing::Message() << (row.target == 0 ? "bridge " : "FPGA ") << row.length
                                    << (row.noPadding ? " no padding" : " padding"));
    sim::SpiFlash& flash = row.target == 0 ? Bridge() : Fpga();
    flash.Load(0, before.data(), before.size());
    const auto image = Pattern(row.length, 5);
    Image("image.bin", image);
    SetCheck(IDC_SPI_NO_PADDING, row.noPadding);
    Choose(row.target);
    Pick(IDC_SPI_OPERATION, 1);
    Finish();
    EXPECT_EQ(Text(IDC_SPI_STATUS), L"Write Flash Successfully");
    // The page the image ends in; 767 / 256 gives page 2.
    const size_t lastPage = row.length / 256;
    // The write's own request of that page still carries 0xFF past the image.
    const auto programs = Only(TakeSent(), IsProgram);
    // Searched from the back: the last program request for that page is the image's own.
    const auto written = std::find_if(programs.rbegin(), programs.rend(),
                                      [&](const SentRequest& r) { return PageOf(r) == int(lastPage); });
    ASSERT_NE(written, programs.rend());
    const uint8_t* data = written->record.data() + 5;
    EXPECT_TRUE(std::equal(image.begin() + long(lastPage * 256), image.end(), data));
    EXPECT_TRUE(std::all_of(data + row.length % 256, data + 256, [](uint8_t b) { return b == 0xFF; }));
    const auto after = FlashBytes(flash, 0, kSector);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), after.begin()));
    const size_t pageEnd = (lastPage + 1) * 256;
    // For 300 bytes, offsets 300 to 511 (212 bytes) read 0x16 again.
    EXPECT_EQ(std::count(after.begin() + long(row.length), after.begin() + long(pageEnd), 0x16),
              long(pageEnd - row.length));
    // Past that page: kept without padding, zeros with it.
    EXPECT_EQ(std::count(after.begin() + long(pageEnd), after.end(), row.noPadding ? 0x16 : 0),
              long(kSector - pageEnd));
  }
}

TEST_F(SpiPage, TheEraseBeforeAWriteCoversTheSectorsTheImageTouchesAndKeepsTheBridgeFlashsLastSector) {
  // 131072 bytes cover sectors 0 and 1, and one byte more reaches sector 2. An image that reaches
  // the bridge flash's last sector gets one chip erase instead.
  const struct {
    const char* what;
    int target;
    size_t length;
    std::vector<int> sectors;  // sector erases; empty: one chip erase
    bool keepsLastSector;
  } kRows[] = {
      {"two whole sectors", 0, 131072, {0, 1}, true},
      {"into the third sector", 0, 131072 + 1, {0, 1, 2}, true},
      {"seven whole sectors", 0, 7 * kSector, {0, 1, 2, 3, 4, 5, 6}, true},
      {"into the last sector", 0, 7 * kSector + 4096, {}, true},
      {"the whole bridge flash", 0, kBridgeBytes, {}, false},
      {"FPGA flash", 1, 131072, {0, 1}, true},
  };
  ASSERT_NO_FATAL_FAILURE(Open());
  // No padding, so only the image's own sectors are programmed.
  SetCheck(IDC_SPI_NO_PADDING, true);
  const auto other = Pattern(kSector - 32, 9);
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.what);
    // The last sector is refilled in every row, since the whole-flash row overwrites it.
    Bridge().Load(kBridgeBytes - kSector, other.data(), other.size());
    const auto lastSector = FlashBytes(Bridge(), kBridgeBytes - kSector, kSector);
    const auto image = Pattern(row.length, 3);
    Image("image.bin", image);
    Choose(row.target);
    Pick(IDC_SPI_OPERATION, 1);
    Finish();
    EXPECT_EQ(Text(IDC_SPI_STATUS), L"Write Flash Successfully");
    const auto sent = TakeSent();
    const auto erases = Only(sent, [](const SentRequest& r) { return r.item == kEraseItem; });
    if (row.sectors.empty()) {
      ASSERT_EQ(erases.size(), 1u);
      EXPECT_EQ(erases[0].record[517], 1);
    } else {
      ASSERT_EQ(erases.size(), row.sectors.size());
      for (size_t i = 0; i < erases.size(); ++i) {
        EXPECT_EQ(erases[i].record[517], 0);
        EXPECT_EQ(erases[i].record[518], row.sectors[i]);
      }
    }
    sim::SpiFlash& flash = row.target == 0 ? Bridge() : Fpga();
    const auto programmed = FlashBytes(flash, 0, row.length);
    EXPECT_EQ(programmed, image);
    // What the image reaches of the bridge flash's last sector is written on purpose;
    // the rest of that sector is as it was.
    const size_t reached = row.target == 0 && row.length > kBridgeBytes - kSector
                               ? row.length - (kBridgeBytes - kSector) : 0;
    const auto last = FlashBytes(Bridge(), kBridgeBytes - kSector, kSector);
    EXPECT_TRUE(std::equal(last.begin() + long(reached), last.end(), lastSector.begin() + long(reached)));
    // 7·64 KiB + 4096 reaches 4096 bytes of the last sector and keeps the rest; the whole-flash
    // image reaches all 65536 bytes and keeps none.
    EXPECT_EQ(row.keepsLastSector, reached < kSector);
  }
}

// An image read from a flash and written back leaves that flash as it was, whatever
// the read size: the erase keeps what the image does not cover of the sectors it
// touches.
TEST_F(SpiPage, AnImageReadAndWrittenBackLeavesTheFlashAsItWas) {
  // Read Size item 0 reads 660 pages, item 1 reads 2048, and item 2 reads the whole flash. 660
  // pages end inside sector 2, hence erases 0 to 2. The bridge's 2048 pages are its whole flash
  // and get a chip erase, while the FPGA flash is erased sector by sector.
  const struct {
    int target, size;  // "Read Size:" item
    const char* file;
    std::vector<int> sectors;  // sector erases; empty: one chip erase
  } kRows[] = {
      {0, 0, "B5E2_Fx3_FW.img", {0, 1, 2}},
      {0, 1, "B5E2_Fx3_FW.img", {}},
      {0, 2, "B5E2_Fx3_FW.img", {}},
      {1, 0, "B5E2_FPGA_FW.img", {0, 1, 2}},
      {1, 1, "B5E2_FPGA_FW.img", {0, 1, 2, 3, 4, 5, 6, 7}},
      {1, 2, "B5E2_FPGA_FW.img", {}},  // every sector, 0 to 127
  };
  ASSERT_NO_FATAL_FAILURE(Open());
  // The bridge is patterned up to its final 32 bytes, so the board's descriptor and serial stay.
  const auto bridge = Pattern(kBridgeBytes - 32, 31);
  Bridge().Load(0, bridge.data(), bridge.size());
  const auto fpga = Pattern(kFpgaBytes, 32);
  Fpga().Load(0, fpga.data(), fpga.size());
  for (const auto& row : kRows) {
    SCOPED_TRACE(testing::Message() << row.file << " read size " << row.size);
    sim::SpiFlash& flash = row.target == 0 ? Bridge() : Fpga();
    const auto before = FlashBytes(flash, 0, flash.Size());
    Choose(row.target);
    Pick(IDC_SPI_READ_SIZE, row.size);
    Pick(IDC_SPI_OPERATION, 0);
    Finish();
    ASSERT_EQ(Text(IDC_SPI_STATUS), L"Read Flash Successfully");
    // The read's file is copied under another name and offered to the write's dialog.
    Image("back.img", FileBytes(row.file));
    TakeSent();
    Pick(IDC_SPI_OPERATION, 1);
    Finish();
    EXPECT_EQ(Text(IDC_SPI_STATUS), L"Write Flash Successfully");
    const auto erases = Only(TakeSent(), [](const SentRequest& r) { return r.item == kEraseItem; });
    if (row.sectors.empty() && row.target == 0) {
      ASSERT_EQ(erases.size(), 1u);
      EXPECT_EQ(erases[0].record[517], 1);
    } else {
      const size_t count = row.sectors.empty() ? 128 : row.sectors.size();
      ASSERT_EQ(erases.size(), count);
      // Sector erases go in order from 0, all 128 of them for the whole FPGA flash.
      for (size_t i = 0; i < count; ++i) EXPECT_EQ(erases[i].record[518], i);
    }
    const auto after = FlashBytes(flash, 0, flash.Size());
    size_t differing = 0;
    for (size_t i = 0; i < after.size(); ++i) differing += after[i] != before[i];
    // Not one byte differs, the serial included.
    EXPECT_EQ(differing, 0u);
  }
  EXPECT_EQ(rig.board->Serial(), "123456789012");
}

TEST_F(SpiPage, AnEmptyImageOrOneLargerThanTheFlashIsRefusedBeforeAnyErase) {
  const struct {
    int target;
    size_t length;
    const wchar_t* box;
  } kRows[] = {
      {0, 0, L"The image file is empty"},
      {0, kBridgeBytes + 1, L"The image file is larger than the flash"},
      {1, 0, L"The image file is empty"},
      {1, kFpgaBytes + 1, L"The image file is larger than the flash"},
  };
  ASSERT_NO_FATAL_FAILURE(Open());
  const auto bridge = Pattern(kBridgeBytes - 32, 33);
  Bridge().Load(0, bridge.data(), bridge.size());
  for (const auto& row : kRows) {
    SCOPED_TRACE(testing::Message() << row.target << " " << row.length);
    Image("image.bin", std::vector<uint8_t>(row.length, 0x5A));
    Choose(row.target);
    Pick(IDC_SPI_OPERATION, 1);
    EXPECT_EQ(MessageBoxTexts(), std::vector<std::wstring>{row.box});
    EXPECT_FALSE(page().WorkerRunning());
    afx::testing::RunFor(kx::sec(2));
    // The routing ran and its status stays, so the refusal came after routing and before any
    // erase.
    EXPECT_EQ(Text(IDC_SPI_STATUS), L"Set Buffer Pin Success");
    EXPECT_TRUE(Only(TakeSent(), IsFlash).empty());
  }
  // The bridge still holds what was loaded.
  EXPECT_EQ(FlashBytes(Bridge(), 0, bridge.size()), bridge);
}

TEST_F(SpiPage, FlushErasesTheBridgeFlashAsOneChipKeepingItsLastSectorAndTheFpgaFlashBySectors) {
  ASSERT_NO_FATAL_FAILURE(Open());
  // Patterned up to the final 32 bytes; the chip erase keeps the last sector, descriptor included.
  const auto bridge = Pattern(kBridgeBytes - 32, 11);
  Bridge().Load(0, bridge.data(), bridge.size());
  const auto lastSector = FlashBytes(Bridge(), kBridgeBytes - kSector, kSector);
  Choose(0);
  Pick(IDC_SPI_OPERATION, 2);
  EXPECT_EQ(Text(IDC_SPI_STATUS), L"Flush Fx3 SPI Flash Successful");
  auto sent = TakeSent();
  const auto chip = Only(sent, [](const SentRequest& r) { return r.item == kEraseItem; });
  ASSERT_EQ(chip.size(), 1u);
  EXPECT_EQ(chip[0].record[517], 1);
  // Everything below the last sector is erased.
  const auto erased = FlashBytes(Bridge(), 0, kBridgeBytes - kSector);
  EXPECT_TRUE(std::all_of(erased.begin(), erased.end(), [](uint8_t b) { return b == 0xFF; }));
  EXPECT_EQ(FlashBytes(Bridge(), kBridgeBytes - kSector, kSector), lastSector);
  EXPECT_EQ(rig.board->Serial(), "123456789012");

  const auto fpga = Pattern(kFpgaBytes, 12);
  Fpga().Load(0, fpga.data(), fpga.size());
  Choose(1);
  Pick(IDC_SPI_OPERATION, 2);
  EXPECT_EQ(Text(IDC_SPI_STATUS), L"Flush FPGA SPI Flash Successful");
  sent = TakeSent();
  const auto sectors = Only(sent, [](const SentRequest& r) { return r.item == kEraseItem; });
  // 128 sector erases, 0 to 127, with the progress bar stepping to 127.
  ASSERT_EQ(sectors.size(), 128u);
  for (size_t i = 0; i < sectors.size(); ++i) {
    EXPECT_EQ(sectors[i].record[517], 0);
    EXPECT_EQ(sectors[i].record[518], i);
  }
  EXPECT_EQ(Control(IDC_SPI_PROGRESS)->maximum, 127);
  EXPECT_EQ(Control(IDC_SPI_PROGRESS)->position, 127);
  EXPECT_TRUE(Only(sent, IsProgram).empty());
  const auto all = FlashBytes(Fpga(), 0, kFpgaBytes);
  EXPECT_TRUE(std::all_of(all.begin(), all.end(), [](uint8_t b) { return b == 0xFF; }));
}

TEST_F(SpiPage, AFailedPageEndsTheWriteThereWithoutTheProtectionStep) {
  ASSERT_NO_FATAL_FAILURE(Open());
  // Item 1, "Enable SW Protect", would add a protection step after a successful write.
  Pick(IDC_SPI_WP_MODE, 1);
  const auto image = Pattern(4096, 5);
  Image("image.bin", image);
  // Fails the first program of page 5, so pages 0 to 4 are written.
  Faults().Fail({true, kFlashItem, 5});
  Choose(0);
  Pick(IDC_SPI_OPERATION, 1);
  Finish();
  EXPECT_EQ(page().pagesWritten(), 5);
  EXPECT_EQ(Text(IDC_SPI_STATUS), L"Write Flash Failed - Please Reset Device");
  const auto sent = TakeSent();
  const auto programs = Only(sent, IsProgram);
  ASSERT_EQ(programs.size(), 5u);
  // The struck page never reaches the log, so the last request logged is page 4's program.
  EXPECT_TRUE(IsProgram(sent.back())) << "no protection step after the failed page";
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + 5 * 256, FlashBytes(Bridge(), 0, 5 * 256).begin()));
  // The status register is untouched: there was no protection write.
  EXPECT_EQ(Bridge().Status(), 0);
  EXPECT_TRUE(MessageBoxTexts().empty());
}

TEST_F(SpiPage, AFailedEraseOrAShortImageEndsTheWrite) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const auto image = Pattern(8192, 6);
  const std::wstring path = Image("image.bin", image);
  Choose(0);

  // Fails the first erase. The rule stays, but with nth 1 it lets the next erase through.
  Faults().Fail({true, kEraseItem});
  Pick(IDC_SPI_OPERATION, 1);
  EXPECT_EQ(Text(IDC_SPI_STATUS), L"Flush FX3 SPI Flash Fail - Please Reset Device");
  // Failing at the erase, the write never starts its worker, and the status is unchanged two
  // seconds later.
  EXPECT_FALSE(page().WorkerRunning());
  afx::testing::RunFor(kx::sec(2));
  EXPECT_EQ(Text(IDC_SPI_STATUS), L"Flush FX3 SPI Flash Fail - Please Reset Device");
  EXPECT_TRUE(Only(TakeSent(), IsProgram).empty());

  // The image shrinks between its sum and its programming (cut at the erase).
  Faults().OnRequest([&](bool, DWORD item, int) {
    if (item == kEraseItem) std::filesystem::resize_file(scratch_.path() / "image.bin", 1000);
  });
  Pick(IDC_SPI_OPERATION, 1);
  Finish();
  EXPECT_EQ(Text(IDC_SPI_STATUS), L"Write Flash Failed - Image File Read Fail");
  EXPECT_EQ(Only(TakeSent(), IsProgram).size(), 3u) << "three whole pages, then the image ran short";
  // 1000 bytes hold three whole pages (768 bytes). The fourth page's read comes up short and ends
  // the write.
  EXPECT_EQ(page().pagesWritten(), 3);
}

TEST_F(SpiPage, OneFlashOperationRunsAtATime) {
  ASSERT_NO_FATAL_FAILURE(Open());
  Image("image.bin", Pattern(2048, 8));
  SetCheck(IDC_SPI_NO_PADDING, true);
  Latch latch;
  // Holds the worker inside its page 1 program until it is released.
  Faults().OnRequest([&](bool set, DWORD item, int page) {
    if (set && item == kFlashItem && page == 1) latch.Arrive();
  });
  Choose(0);
  Pick(IDC_SPI_OPERATION, 1);
  latch.WaitArrived();
  // Drops page 0's program, so anything sent afterwards would come from the refused operations.
  TakeSent();
  // While the worker holds the record, every other flash operation is refused.
  const std::function<void()> kOthers[] = {
      [&] { Pick(IDC_SPI_OPERATION, 0); },
      [&] { Pick(IDC_SPI_OPERATION, 2); },
      [&] { Press(IDC_SPI_SERIAL_READ); },
      [&] {
        Type(IDC_SPI_SERIAL, L"111122223333");
        Press(IDC_SPI_SERIAL_WRITE);
      },
      [&] {
        Type(IDC_SPI_TRIALS, L"1");
        Press(IDC_SPI_TEST_START);
      },
  };
  for (size_t i = 0; i < std::size(kOthers); ++i) {
    SCOPED_TRACE(i);
    kOthers[i]();
    EXPECT_EQ(Text(IDC_SPI_STATUS), L"Flash Operation Running - Please Wait");
  }
  // None of them sent anything.
  EXPECT_TRUE(TakeSent().empty());
  EXPECT_FALSE(page().testMode());
  latch.Release();
  Finish();
  EXPECT_EQ(Text(IDC_SPI_STATUS), L"Write Flash Successfully");
  // The held page 1 request is logged on release, then pages 2 to 7: 2048 bytes are eight pages.
  EXPECT_EQ(Only(TakeSent(), IsProgram).size(), 7u);
  // The refused read wrote no image file.
  EXPECT_FALSE(std::filesystem::exists("B5E2_Fx3_FW.img"));
}

TEST_F(SpiPage, StopReportsAStoppedWorkerAndKeepsThePageCounts) {
  const struct {
    int operation;
    const wchar_t* status;
  } kRows[] = {{1, L"Write Flash Stopped"}, {0, L"Read Flash Stopped"}};
  ASSERT_NO_FATAL_FAILURE(Open());
  // 4096 bytes are 16 pages, so page 4 is reached partway through.
  Image("image.bin", Pattern(4096, 2));
  SetCheck(IDC_SPI_NO_PADDING, true);
  Choose(0);
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.operation);
    Latch latch;
    // Holds page 4's request, program or read, while Stop is pressed.
    Faults().OnRequest([&](bool, DWORD item, int page) {
      if (item == kFlashItem && page == 4) latch.Arrive();
    });
    Pick(IDC_SPI_OPERATION, row.operation);
    latch.WaitArrived();
    Press(IDC_SPI_TEST_STOP);
    latch.Release();
    Finish();
    // Cleared before the row's latch goes out of scope, since the hook refers to it.
    Faults().OnRequest(nullptr);
    EXPECT_EQ(Text(IDC_SPI_STATUS), row.status);
    // The counts read 2048 and 660 after either stop.
    EXPECT_EQ(page().writePageCount(), 2048);
    EXPECT_EQ(page().readPageCount(), 660);
    if (row.operation == 1) {
      // Pages 0 to 4: the held request still completes.
      EXPECT_EQ(page().pagesWritten(), 5);
    } else {
      // Reads go two pages at a time, so the read of page 4 brings pages 4 and 5, six pages in
      // all.
      EXPECT_EQ(page().pagesRead(), 6u);
    }
  }
}

TEST_F(SpiPage, ReadsWriteTheirImageFilesAndSumThemLeavingOutTheBridgeSerial) {
  // On the bridge, "165" reads 660 pages and "All" 2048; on the FPGA flash, "512" reads 2048 and
  // "All" 32768. Only a bridge read that reaches the final 32 bytes leaves the serial out of its
  // sum.
  const struct {
    int target, size;
    const char* file;
    size_t pages;
    bool excludesSerial;
  } kRows[] = {
      {0, 0, "B5E2_Fx3_FW.img", 660, false},
      {0, 2, "B5E2_Fx3_FW.img", 2048, true},
      {1, 1, "B5E2_FPGA_FW.img", 2048, false},
      {1, 2, "B5E2_FPGA_FW.img", 32768, false},
  };
  ASSERT_NO_FATAL_FAILURE(Open());
  const auto bridge = Pattern(kBridgeBytes - 32, 21);
  Bridge().Load(0, bridge.data(), bridge.size());
  const auto fpga = Pattern(kFpgaBytes, 22);
  Fpga().Load(0, fpga.data(), fpga.size());
  for (const auto& row : kRows) {
    SCOPED_TRACE(testing::Message() << row.file << " " << row.pages);
    Choose(row.target);
    Pick(IDC_SPI_READ_SIZE, row.size);
    Pick(IDC_SPI_OPERATION, 0);
    EXPECT_EQ(Text(IDC_SPI_STATUS), row.target == 0 ? L"Reading Fx3 SPI Flash" : L"Reading FPGA SPI Flash");
    Finish();
    EXPECT_EQ(Text(IDC_SPI_STATUS), L"Read Flash Successfully");
    const auto reads = Only(TakeSent(), IsRead);
    // One 512-byte read per two pages, at even page numbers.
    ASSERT_EQ(reads.size(), row.pages / 2);
    for (size_t i = 0; i < reads.size(); ++i) {
      ASSERT_EQ(PageOf(reads[i]), int(2 * i));
      ASSERT_EQ(CountOf(reads[i]), 512);
    }
    const auto content = FlashBytes(row.target == 0 ? Bridge() : Fpga(), 0, row.pages * 256);
    // The file holds exactly the pages read.
    EXPECT_EQ(FileBytes(row.file), content);
    uint64_t sum = Sum(content.data(), content.size());
    // The 12 serial bytes at kDescriptorAt are left out of the sum.
    if (row.excludesSerial) sum -= Sum(content.data() + kDescriptorAt, 12);
    // Shown in lower-case hex with a trailing blank.
    EXPECT_EQ(Text(IDC_SPI_READ_SUM), L"Read - Check Sum: " + Hex(sum) + L" ");
    EXPECT_EQ(page().pagesRead(), row.pages);
  }
}

TEST_F(SpiPage, WithoutATargetOrABoundDeviceNothingReachesTheFlash) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const auto image = Pattern(600, 4);
  Image("image.bin", image);
  for (int operation : {0, 1, 2}) {
    SCOPED_TRACE(operation);
    // With no target picked, all three operations show the same status.
    Pick(IDC_SPI_OPERATION, operation);
    EXPECT_EQ(Text(IDC_SPI_STATUS), L"Wrong Target");
  }
  // The write still reads its file and shows the sum before refusing.
  EXPECT_EQ(Text(IDC_SPI_FILE_SUM), L"File - Check Sum: " + Hex(Sum(image.data(), image.size())) + L" ");
  EXPECT_TRUE(TakeSent().empty());
  Pick(IDC_SPI_ACCESS, 1);
  // Access picked without a target stays Fx3-SPI.
  EXPECT_EQ(page().access(), CSPIPage::kFx3Spi);
  Press(IDC_SPI_SERIAL_READ);
  EXPECT_EQ(Text(IDC_SPI_STATUS), L"Please select target and access method");

  // Now unbound, the serial read, the test start and a read each show one box, three in all.
  g_pKsPropertySet.Release();
  Choose(0);
  Type(IDC_SPI_TRIALS, L"1");
  for (UINT control : {UINT(IDC_SPI_SERIAL_READ), UINT(IDC_SPI_TEST_START)}) Press(control);
  Pick(IDC_SPI_OPERATION, 0);
  EXPECT_EQ(MessageBoxTexts(), (std::vector<std::wstring>(3, L"no device bound")));
  EXPECT_TRUE(TakeSent().empty());
  EXPECT_FALSE(std::filesystem::exists("B5E2_Fx3_FW.img"));
}

TEST_F(SpiPage, WritingTheSerialChangesOnlyItsTwelveBytesOfTheLastSector) {
  // The serial's sector is the last one: sector 7 of the bridge's eight, sector 127 of the FPGA's
  // 128.
  const struct {
    int target;
    const char* serial;
    int sector;
  } kRows[] = {{0, "987654321098", 7}, {1, "555566667777", 127}};
  ASSERT_NO_FATAL_FAILURE(Open());
  const auto other = Pattern(kSector - 32, 31);
  Bridge().Load(kBridgeBytes - kSector, other.data(), other.size());
  // Both last sectors carry a pattern, so any change beyond the serial shows.
  Fpga().Load(kFpgaBytes - kSector, other.data(), other.size());
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.serial);
    sim::SpiFlash& flash = row.target == 0 ? Bridge() : Fpga();
    const size_t size = row.target == 0 ? kBridgeBytes : kFpgaBytes;
    auto expected = FlashBytes(flash, uint32_t(size - kSector), kSector);
    // The serial lies at offset 224 of the last page and is 12 bytes long; on the bridge that
    // offset is kDescriptorAt.
    std::memcpy(expected.data() + kSector - 256 + 224, row.serial, 12);
    Choose(row.target);
    Type(IDC_SPI_SERIAL, std::wstring(row.serial, row.serial + 12));
    EXPECT_EQ(Text(IDC_SPI_SERIAL_LENGTH), L"ID Length: 12");
    Press(IDC_SPI_SERIAL_WRITE);
    EXPECT_TRUE(MessageBoxTexts().empty());
    EXPECT_EQ(FlashBytes(flash, uint32_t(size - kSector), kSector), expected);
    const auto sent = TakeSent();
    const auto erases = Only(sent, [](const SentRequest& r) { return r.item == kEraseItem; });
    ASSERT_EQ(erases.size(), 1u);
    EXPECT_EQ(erases[0].record[517], 0);
    EXPECT_EQ(erases[0].record[518], row.sector);
    for (const auto& r : Only(sent, [](const SentRequest& r) { return IsRead(r) || IsProgram(r); })) {
      // Reads and programs stay within the flash: page·256 plus the count never passes its size.
      ASSERT_LE(size_t(PageOf(r)) * 256 + size_t(CountOf(r)), size) << "within the flash";
    }
    // The last page is programmed once, with the serial at data offset 224, which is record offset
    // 5 + 224.
    const auto last = Only(sent, [&](const SentRequest& r) { return IsProgram(r) && PageOf(r) == int(size / 256 - 1); });
    ASSERT_EQ(last.size(), 1u);
    EXPECT_TRUE(std::equal(last[0].record.begin() + 5 + 224, last[0].record.begin() + 5 + 236, row.serial));
  }
  // The board's serial follows the bridge write; the FPGA write leaves it alone.
  EXPECT_EQ(rig.board->Serial(), "987654321098");
  Choose(0);
  Type(IDC_SPI_SERIAL, L"");
  // Reads the serial back into an emptied box.
  Press(IDC_SPI_SERIAL_READ);
  EXPECT_EQ(Text(IDC_SPI_SERIAL), L"987654321098");
}

TEST_F(SpiPage, ASerialThatIsNotTwelveDigitsOrWhoseEraseFailsIsNotWritten) {
  // Length is checked before the characters. Eleven or thirteen digits give the length box; twelve
  // characters with a letter give the digits box.
  const struct {
    const wchar_t* text;
    bool eraseFails;
    const wchar_t* box;
  } kRows[] = {
      {L"12345678901", false, L"Serial ID Length Should be 12"},
      {L"1234567890123", false, L"Serial ID Length Should be 12"},
      {L"12345678901a", false, L"Serial ID Should be 12 Decimal Digits"},
      {L"111122223333", true, L"Write Serial ID Fail"},
  };
  ASSERT_NO_FATAL_FAILURE(Open());
  Choose(0);
  for (const auto& row : kRows) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(row.text)));
    // Only the last row's erase fails.
    if (row.eraseFails) Faults().Fail({true, kEraseItem});
    Type(IDC_SPI_SERIAL, row.text);
    Press(IDC_SPI_SERIAL_WRITE);
    EXPECT_EQ(MessageBoxTexts(), std::vector<std::wstring>{row.box});
    const auto sent = TakeSent();
    EXPECT_TRUE(Only(sent, IsProgram).empty());
    if (!row.eraseFails) {
      EXPECT_TRUE(sent.empty()) << "refused before any request";
    }
    EXPECT_EQ(rig.board->Serial(), "123456789012");
  }
}

TEST_F(SpiPage, ReadingTheSerialStaysWithinTheFlashAndShowsAFailureAsAnEmptyBox) {
  ASSERT_NO_FATAL_FAILURE(Open());
  Choose(0);
  // SW protect is chosen, so a status write ends the read.
  Pick(IDC_SPI_WP_MODE, 1);
  Press(IDC_SPI_SERIAL_READ);
  EXPECT_EQ(Text(IDC_SPI_SERIAL), L"123456789012");
  EXPECT_EQ(Text(IDC_SPI_SERIAL_LENGTH), L"ID Length: 12");
  auto sent = TakeSent();
  const auto reads = Only(sent, IsRead);
  ASSERT_EQ(reads.size(), 1u);
  // One read of two pages starting at page 2046, the bridge's last 512 bytes.
  EXPECT_EQ(PageOf(reads[0]), 2046);
  EXPECT_EQ(CountOf(reads[0]), 512);
  ASSERT_TRUE(IsStatusWrite(sent.back()));
  // The protection step writes 0x1C to the status register, and the flash keeps that value.
  EXPECT_EQ(sent.back().record[5], 0x1C);
  EXPECT_EQ(Bridge().Status(), 0x1C);

  // Every flash read fails from here on, and the wrapper zeroes its data.
  Faults().Fail({false, kFlashItem});
  Press(IDC_SPI_SERIAL_READ);
  EXPECT_EQ(MessageBoxTexts(), std::vector<std::wstring>{L"Read Serial ID Fail"});
  EXPECT_EQ(Text(IDC_SPI_SERIAL), L"");
  EXPECT_EQ(Text(IDC_SPI_SERIAL_LENGTH), L"ID Length: 0");
  sent = TakeSent();
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(IsStatusWrite(sent.back())) << "the protection step still runs";
}

TEST_F(SpiPage, TheStatusRegisterIsWrittenFromUpToTwoHexDigitsAndReadBack) {
  // Up to two hex digits, after blanks and an optional 0x. More digits give the length box; a
  // non-digit or a bare prefix gives the not-hex box.
  const struct {
    const wchar_t* text;
    int value;  // -1: refused
    const wchar_t* refusal;
  } kRows[] = {
      {L"9c", 0x9C, nullptr},
      {L"1C", 0x1C, nullptr},
      {L"0x1c", 0x1C, nullptr},
      {L" 0X9c ", 0x9C, nullptr},
      // An empty box writes 0x00.
      {L"", 0x00, nullptr},
      {L"1c", 0x1C, nullptr},
      {L" ", 0x00, nullptr},
      {L"0", 0x00, nullptr},
      {L"abc", -1, L"Status Register Length Should be 2"},
      {L"0x123", -1, L"Status Register Length Should be 2"},
      // Not a number: refused, never taken as 0 or as its first digits.
      {L"7g", -1, L"Status Register: \"7g\" is not a hexadecimal byte (00 to FF)"},
      {L"0x", -1, L"Status Register: \"0x\" is not a hexadecimal byte (00 to FF)"},
  };
  ASSERT_NO_FATAL_FAILURE(Open());
  // FPGA target, with the status-register kind picked.
  Choose(1);
  Pick(IDC_SPI_SERIAL_KIND, 1);
  for (const auto& row : kRows) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(row.text)));
    const uint8_t before = Fpga().Status();
    Type(IDC_SPI_SERIAL, row.text);
    Press(IDC_SPI_SERIAL_WRITE);
    const auto sent = TakeSent();
    if (row.value < 0) {
      EXPECT_EQ(MessageBoxTexts(), std::vector<std::wstring>{row.refusal});
      EXPECT_TRUE(sent.empty());
      EXPECT_EQ(Fpga().Status(), before);
      continue;
    }
    EXPECT_TRUE(MessageBoxTexts().empty());
    ASSERT_FALSE(sent.empty());
    ASSERT_TRUE(IsStatusWrite(sent.back()));
    EXPECT_EQ(CountOf(sent.back()), 1);
    // The value is in record byte 5, with a count of 1.
    EXPECT_EQ(sent.back().record[5], row.value);
    EXPECT_EQ(Only(sent, IsStatusWrite).size(), 1u) << "no protection step";
    // The flash keeps only its writable bits.
    const int kept = row.value & sim::SpiFlash::kStatusWritable;
    EXPECT_EQ(Fpga().Status(), kept);
    Press(IDC_SPI_SERIAL_READ);
    wchar_t shown[8];
    // Shown as plain lower-case hex, so a kept value of 0 reads "0".
    std::swprintf(shown, 8, L"%x", kept);
    EXPECT_EQ(Text(IDC_SPI_SERIAL), shown);
    TakeSent();
  }
}

TEST_F(SpiPage, TheTestLoopCountsTrialsWhoseReadBackSumDiffers) {
  // With padding, each trial programs 1792 pages and reads back 660 pages in 330 requests.
  const struct {
    size_t length;
    bool noPadding;
    int fails;
    size_t programsPerTrial, readsPerTrial;
  } kRows[] = {
      {1024, false, 0, 2048 - 256, 330},
      // The erase keeps sector 0 past the image: page 3, where the image ends, and the
      // zero pages 4 to 255 are read before it and programmed back after it.
      {1000, true, 2, 4 + 252 + 1, 330 + 126 + 1},
  };
  ASSERT_NO_FATAL_FAILURE(Open());
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.length);
    const auto image = Pattern(row.length, 41);
    Image("test.bin", image);
    Press(IDC_SPI_FX3_IMAGE);
    // The chosen path is stored in the global and shown.
    EXPECT_EQ(Text(IDC_SPI_FX3_IMAGE_PATH), g_strFx3FwPath);
    SetCheck(IDC_SPI_NO_PADDING, row.noPadding);
    SetCheck(IDC_SPI_FLUSH_FIRST, false);  // the loop erases anyway
    // Item 1, "Fx3-SWSPI", sets the bridge target and SW access, as the next two checks show.
    Pick(IDC_SPI_TEST_MODE, 1);
    Type(IDC_SPI_TRIALS, L"2");
    Press(IDC_SPI_TEST_START);
    EXPECT_EQ(page().target(), CSPIPage::kBridgeFlash);
    EXPECT_EQ(page().access(), CSPIPage::kSwSpi);
    // Twenty ticks leave room for both trials; the loop ends sooner at "Test Finish".
    const auto boxes = RunLoop(20);
    EXPECT_EQ(boxes, std::vector<std::wstring>{L"Test Finish"});
    EXPECT_EQ(Text(IDC_SPI_TEST_COUNT), L"2");
    // The no-padding row reads back a differing sum on both trials.
    EXPECT_EQ(Text(IDC_SPI_TEST_FAILS), std::to_wstring(row.fails));
    EXPECT_EQ(Text(IDC_SPI_TEST_FILE_SUM), L" ");
    const auto sent = TakeSent();
    // One erase per trial.
    EXPECT_EQ(Only(sent, [](const SentRequest& r) { return r.item == kEraseItem; }).size(), 2u);
    EXPECT_EQ(Only(sent, IsProgram).size(), 2 * row.programsPerTrial);
    EXPECT_EQ(Only(sent, IsRead).size(), 2 * row.readsPerTrial);
    afx::testing::RunFor(kx::sec(3));
    EXPECT_TRUE(TakeSent().empty()) << "the loop has ended";
  }
}

TEST_F(SpiPage, TheTestLoopEndsWithoutAnImageOrATrialCountAndStopKeepsThePageCounts) {
  ASSERT_NO_FATAL_FAILURE(Open());
  // Item 2, "FPGA-SPI". A trial count of zero is refused at once.
  Pick(IDC_SPI_TEST_MODE, 2);
  Type(IDC_SPI_TRIALS, L"0");
  Press(IDC_SPI_TEST_START);
  EXPECT_EQ(MessageBoxTexts(), std::vector<std::wstring>{L"Please enter the number of trails first"});
  EXPECT_FALSE(page().testMode());

  // No FPGA test image chosen: the loop ends at its first tick instead of waiting.
  Type(IDC_SPI_TRIALS, L"3");
  Press(IDC_SPI_TEST_START);
  EXPECT_EQ(RunLoop(5), std::vector<std::wstring>{L"Can't open this file"});
  EXPECT_TRUE(Only(TakeSent(), [](const SentRequest& r) { return IsFlash(r); }).empty());
  Press(IDC_SPI_TEST_STOP);
  EXPECT_TRUE(RunLoop(3).empty()) << "no loop left to finish";

  // An empty test image ends it the same way, with nothing erased.
  g_strFpgaFwPath = Image("empty.bin", {});
  Press(IDC_SPI_TEST_START);
  EXPECT_EQ(RunLoop(5), std::vector<std::wstring>{L"The image file is empty"});
  EXPECT_TRUE(Only(TakeSent(), [](const SentRequest& r) { return IsFlash(r); }).empty());
  Press(IDC_SPI_TEST_STOP);
  EXPECT_TRUE(RunLoop(3).empty()) << "no loop left to finish";

  // Stop before any trial ran: the loop finishes at its next tick, the counts stay.
  Press(IDC_SPI_TEST_START);
  Press(IDC_SPI_TEST_STOP);
  // The empty image's path is still set, but Stop came before the first trial, so the loop
  // finishes instead of refusing the image.
  EXPECT_EQ(RunLoop(3), std::vector<std::wstring>{L"Test Finish"});
  // The FPGA counts: 32768 pages to write, 2048 to read.
  EXPECT_EQ(page().writePageCount(), 32768);
  EXPECT_EQ(page().readPageCount(), 2048);
  EXPECT_TRUE(Only(TakeSent(), [](const SentRequest& r) { return IsFlash(r); }).empty());
}
}  // namespace
}  // namespace kx::test
