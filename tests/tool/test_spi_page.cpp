// The "SPI Access" page against a started board with its bit-clearing flash models:
// the buffer-pin routing and its failures, image writes (padding, the erase ranges,
// the bridge flash's kept last sector, a failing page, a short image, one operation
// at a time, Stop), the reads and their sums, "Flush", the serial and the status
// register, and the test loop. The worker thread is real; a test waits for it
// before it moves the virtual clock on to the next watch tick.
#include <gtest/gtest.h>
#include <unistd.h>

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
#include "tests/tool/sim_page_rig.h"

namespace kx::test {
namespace {

constexpr DWORD kFlashItem = 32;
constexpr DWORD kEraseItem = 33;
constexpr DWORD kI2cItem = 2;
constexpr DWORD kGpioItem = 3;
constexpr size_t kBridgeBytes = 2048 * 256;
constexpr size_t kFpgaBytes = 32768 * 256;
constexpr size_t kSector = 64 * 1024;
constexpr uint32_t kDescriptorAt = 0x7FFE0;  // the bridge flash's last 32 bytes

// The page's requests, wrapped: a request that a rule matches fails without reaching
// the driver, and a hook runs on the sending thread before each request (the worker's
// for a write or read).
class FaultySet final : public kx::user::ComObject<IKsPropertySet> {
 public:
  struct Rule {
    bool set;
    DWORD item;
    int page = -1;  // flash requests: the page; -1 any
    int nth = 1;    // the n-th match fails; 0 every match
  };
  explicit FaultySet(IKsPropertySet* inner) : inner_(inner) {}

  void Fail(const Rule& rule) {
    std::lock_guard lock(mutex_);
    rules_.push_back({rule, 0});
  }
  void OnRequest(std::function<void(bool set, DWORD item, int page)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }

  HRESULT Set(REFGUID set, DWORD id, void* instance, DWORD instanceLength, void* data, DWORD dataLength) override {
    if (Strikes(true, id, instance, instanceLength)) return E_FAIL;
    return inner_->Set(set, id, instance, instanceLength, data, dataLength);
  }
  HRESULT Get(REFGUID set, DWORD id, void* instance, DWORD instanceLength, void* data, DWORD dataLength,
              DWORD* returned) override {
    if (Strikes(false, id, instance, instanceLength)) {
      if (id == kFlashItem && data && dataLength == 520) std::memset(static_cast<uint8_t*>(data) + 5, 0, 512);
      return E_FAIL;
    }
    return inner_->Get(set, id, instance, instanceLength, data, dataLength, returned);
  }
  HRESULT QuerySupported(REFGUID, DWORD, DWORD*) override { return E_NOTIMPL; }

 private:
  bool Strikes(bool isSet, DWORD id, void* instance, DWORD length) {
    const auto* p = static_cast<const uint8_t*>(instance);
    const int page = (id == kFlashItem || id == kEraseItem) && p && length == 520 ? (p[1] << 8) | p[2] : -1;
    std::function<void(bool, DWORD, int)> hook;
    bool strikes = false;
    {
      std::lock_guard lock(mutex_);
      hook = hook_;
      for (auto& [rule, seen] : rules_) {
        if (rule.set != isSet || rule.item != id || (rule.page >= 0 && rule.page != page)) continue;
        ++seen;
        if (rule.nth == 0 || seen == rule.nth) strikes = true;
      }
    }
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
  void Arrive() {
    std::unique_lock lock(mutex_);
    arrived_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }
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

std::vector<uint8_t> Pattern(size_t length, uint32_t seed) {
  std::vector<uint8_t> bytes(length);
  std::mt19937 random(seed);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

uint64_t Sum(const uint8_t* bytes, size_t length) { return std::accumulate(bytes, bytes + length, uint64_t{0}); }

std::wstring Hex(uint64_t sum) {
  wchar_t text[16];
  std::swprintf(text, 16, L"%x", static_cast<uint32_t>(sum));
  return text;
}

std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> FlashBytes(const sim::SpiFlash& flash, uint32_t address, size_t length) {
  std::vector<uint8_t> bytes(length);
  flash.Read(address, bytes.data(), length);
  return bytes;
}

int PageOf(const SentRequest& r) { return (r.record[1] << 8) | r.record[2]; }
int CountOf(const SentRequest& r) { return (r.record[3] << 8) | r.record[4]; }
bool IsProgram(const SentRequest& r) { return r.set && r.item == kFlashItem && r.record[519] == 0; }
bool IsRead(const SentRequest& r) { return !r.set && r.item == kFlashItem && r.record[519] == 0; }
bool IsStatusWrite(const SentRequest& r) { return r.set && r.item == kFlashItem && r.record[519] == 1; }
bool IsFlash(const SentRequest& r) { return r.item == kFlashItem || r.item == kEraseItem; }

template <class Pred>
std::vector<SentRequest> Only(const std::vector<SentRequest>& sent, Pred pred) {
  std::vector<SentRequest> kept;
  for (const auto& r : sent) {
    if (pred(r)) kept.push_back(r);
  }
  return kept;
}

class SpiPage : public SimPageRig {
 protected:
  void SetUp() override {
    SimPageRig::SetUp();
    // The page writes its image files into the current directory.
    char folder[] = "/tmp/spi_page_XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    scratch_ = folder;
    home_ = std::filesystem::current_path();
    std::filesystem::current_path(scratch_);
  }
  void TearDown() override {
    if (window_.open()) window_.Close();  // waits for a worker
    afx::testing::SetFileDialogAnswer(nullptr);
    g_strFx3FwPath.clear();
    g_strFpgaFwPath.clear();
    faulty_ = nullptr;
    std::filesystem::current_path(home_);
    std::error_code ignored;
    std::filesystem::remove_all(scratch_, ignored);
    SimPageRig::TearDown();
  }

  // The board started and bound, the page open, the board's logs and requests so far
  // dropped.
  void Open() {
    ASSERT_NO_FATAL_FAILURE(Bind());
    ASSERT_NO_FATAL_FAILURE(window_.Open());
    TakeSent();
    MessageBoxTexts();
  }
  // The page's requests go through a FaultySet from now on.
  FaultySet& Faults() {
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
    if ((Control(id)->check == BST_CHECKED) != on) Press(id);
  }

  void Choose(int target, int access = 0) {
    Pick(IDC_SPI_TARGET, target);
    Pick(IDC_SPI_ACCESS, access);
  }
  // A file in the scratch folder; the file dialog answers with it.
  std::wstring Image(const std::string& name, const std::vector<uint8_t>& bytes) {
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
      if (!boxes.empty() && boxes.back() == L"Test Finish") break;
    }
    page().WaitForWorker();
    return boxes;
  }
  sim::SpiFlash& Bridge() { return rig.board->BridgeFlash(); }
  sim::SpiFlash& Fpga() { return rig.board->FpgaFlash(); }

  PageWindow<CSPIPage> window_;
  FaultySet* faulty_ = nullptr;  // owned by g_pKsPropertySet
  std::filesystem::path scratch_, home_;
};

TEST_F(SpiPage, ReadsTheBridgeFlashIntoItsImageFile) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const auto content = Pattern(kBridgeBytes, 1);
  Bridge().Load(0, content.data(), content.size());
  Choose(0);
  Pick(IDC_SPI_OPERATION, 0);
  Finish();
  EXPECT_EQ(Text(IDC_SPI_STATUS), L"Read Flash Successfully");
  const auto file = FileBytes("B5E2_Fx3_FW.img");
  ASSERT_EQ(file.size(), 168960u);
  EXPECT_TRUE(std::equal(file.begin(), file.end(), content.begin()));
  EXPECT_EQ(Text(IDC_SPI_READ_SUM), L"Read - Check Sum: " + Hex(Sum(content.data(), file.size())) + L" ");
}

}  // namespace
}  // namespace kx::test
