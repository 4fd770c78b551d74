/*
 * Drives a property page that reads, writes, erases and protects the board's two SPI flashes, the
 * bridge's and the FPGA's, through hardware-access requests on g_pKsPropertySet, and runs a
 * repeated write-then-read test on either one. Before each operation the SPI bus is routed to the
 * chosen flash by setting a bridge GPIO and two expander pins. Erasing runs on the dialog thread,
 * and pages outside the range to be written are kept and programmed back. Long reads and writes
 * run on a worker thread that uses m_job, m_request and the open file, and publishes progress
 * under m_progressMutex; dialog timers poll that snapshot, move the progress bar and report the
 * outcome. The test loop's timer alternates write and read requests through m_writeRequest and
 * m_readRequest, and counts a trial as failed when a step fails or the read-back sum differs from
 * the image's.
 */
#include "Tools/QM540_Tool/SPIPage.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <cwchar>

#include "Tools/QM540_Tool/device_discovery.h"
#include "Tools/QM540_Tool/resource.h"
#include "Tools/QM540_Tool/typed_value.h"
#include "platform/kernel/kx.h"
#include "platform/user/text.h"

// Program-wide: the test images stay chosen for the program's run. Built before the
// application object (constant-initialised strings).
std::wstring g_strFx3FwPath;
// FlashWrite reads these two paths in test mode instead of asking for a file, so an image that was
// never chosen is an empty path, which OpenFile refuses.
std::wstring g_strFpgaFwPath;

IMPLEMENT_DYNAMIC(CSPIPage, CPropertyPage)

BEGIN_MESSAGE_MAP(CSPIPage, CPropertyPage)
  ON_CBN_SELCHANGE(IDC_SPI_TARGET, &CSPIPage::OnTarget)
  ON_CBN_SELCHANGE(IDC_SPI_ACCESS, &CSPIPage::OnAccess)
  ON_CBN_SELCHANGE(IDC_SPI_READ_SIZE, &CSPIPage::OnReadSize)
  ON_CBN_SELCHANGE(IDC_SPI_WP_MODE, &CSPIPage::OnWpMode)
  ON_CBN_SELCHANGE(IDC_SPI_OPERATION, &CSPIPage::OnOperation)
  ON_CBN_SELCHANGE(IDC_SPI_SERIAL_KIND, &CSPIPage::OnSerialKind)
  ON_BN_CLICKED(IDC_SPI_OPEN_FILE, &CSPIPage::OnOpenFile)
  ON_BN_CLICKED(IDC_SPI_FX3_IMAGE, &CSPIPage::OnFx3Image)
  ON_BN_CLICKED(IDC_SPI_FPGA_IMAGE, &CSPIPage::OnFpgaImage)
  ON_BN_CLICKED(IDC_SPI_TEST_START, &CSPIPage::OnTestStart)
  ON_BN_CLICKED(IDC_SPI_TEST_STOP, &CSPIPage::OnTestStop)
  ON_BN_CLICKED(IDC_SPI_SERIAL_READ, &CSPIPage::OnSerialRead)
  ON_BN_CLICKED(IDC_SPI_SERIAL_WRITE, &CSPIPage::OnSerialWrite)
  ON_EN_CHANGE(IDC_SPI_SERIAL, &CSPIPage::OnSerialChange)
  ON_WM_TIMER()
END_MESSAGE_MAP()

namespace {

// The two flashes, by target (index target - 1).
struct Flash {
  // Size in pages; the write clamps its page count to it, and "All" reads this many pages.
  int32_t pages;
  // Both entries work out to 256 pages per sector (2048 / 8 and 32768 / 128); FlashErase caps the
  // last sector at sectors - 1.
  int32_t sectors;
  int32_t firstReadPages;  // read size when the target is chosen
  int firstReadItem;       // its "Read Size:" item
  LPCWSTR name;            // in the status texts
  // Shown when a sector-by-sector erase, or the keeping and reprogramming around it, fails.
  LPCWSTR sectorEraseFailure;
  // A relative name, so a read's dump is created in the process's current directory and overwrites
  // the previous dump.
  LPCWSTR imageFile;
};
const Flash kFlashes[] = {
    {2048, 8, 660, 0, L"Fx3", L"Flush FX3 SPI Flash Fail - Please Reset Device", L"B5E2_Fx3_FW.img"},
    {32768, 128, 2048, 1, L"FPGA", L"Flush FPGA SPI Flash Fail - Please Reset Device", L"B5E2_FPGA_FW.img"},
};
// Maps kBridgeFlash and kFpgaFlash to kFlashes[target - 1]; every other value, kNoTarget included,
// gives null, which callers treat as "Wrong Target".
const Flash* FlashOf(uint8_t target) {
  return target == CSPIPage::kBridgeFlash || target == CSPIPage::kFpgaFlash ? &kFlashes[target - 1] : nullptr;
}
// From this sector on the bridge flash is erased as a whole chip.
constexpr uint64_t kBridgeChipEraseSectors = 7;
// Used instead of the flash's own failure text whenever FlashErase picks a whole-chip erase.
constexpr LPCWSTR kChipEraseFailure = L"Flush Fx3 SPI Flash Fail - Please Reset Device";

// The buffer pins: bridge GPIO 57 and expander pins P0.7 and P1.1 (PCA9539A at 0xE8
// on bus 0), by target and access; the bridge flash sets GPIO 57 first, the FPGA
// flash last.
constexpr uint8_t kExpander = 0xE8;
// Register numbers inside the expander: the configuration and output registers of ports 0 and 1.
constexpr uint8_t kConfigP0 = 6, kConfigP1 = 7, kOutputP0 = 2, kOutputP1 = 3;
constexpr uint8_t kRouteGpio = 57;
struct Route {
  uint8_t gpio57, p07, p11;
};
// Indexed [target - 1][access == kSwSpi]; each entry gives the level for GPIO 57, P0.7 and P1.1.
// For example, the FPGA flash over software SPI drives GPIO 57 low, P0.7 high and P1.1 low.
const Route kRoutes[2][2] = {
    {{0, 1, 1}, {1, 0, 1}},  // bridge flash: "Fx3-SPI", "SW-SPI"
    {{1, 0, 0}, {0, 1, 0}},  // FPGA flash
};

const wchar_t* const kTargets[] = {L"FX3-Flash", L"FPGA-Flash"};
const wchar_t* const kAccesses[] = {L"Fx3-SPI", L"SW-SPI"};
const wchar_t* const kWpModes[] = {L"No Protect", L"Enable SW Protect", L"Enable HW Protect"};
const wchar_t* const kOperations[] = {L"Read", L"Write", L"Flush"};
const wchar_t* const kReadSizes[] = {L"165", L"512", L"All"};
const wchar_t* const kTestModes[] = {L"Fx3-SPI", L"Fx3-SWSPI", L"FPGA-SPI", L"FPGA-SWSPI"};
const wchar_t* const kSerialKinds[] = {L"Serial ID", L"Status Register"};
// Positions in the "Operation" combo, as filled from kOperations.
constexpr int kReadItem = 0, kWriteItem = 1, kFlushItem = 2;
constexpr int kAllItem = 2;
// Page counts for the first two "Read Size:" items; "All" (kAllItem) takes the target's whole size
// instead.
const int32_t kReadSizePages[] = {660, 2048};

struct ProtectionStep {
  uint8_t value;
  LPCWSTR failure;
};
// Indexed by m_wpMode (0 none, 1 software, 2 hardware), giving the status-register value to write
// and the message for a failed write.
const ProtectionStep kProtection[] = {
    {CSPIPage::kNoProtect, L"DisableWriteProtect Fail"},
    {CSPIPage::kSwProtect, L"EnableWriteSWProtect Fail"},
    {CSPIPage::kHwProtect, L"EnableWriteHWProtect Fail"},
};

// Shown by Busy when an action is refused because the worker is still running.
constexpr LPCWSTR kBusy = L"Flash Operation Running - Please Wait";

// Only differences of this value are used, to time an erase, a write or a read.
int64_t ClockMs() { return kx::clock::Now() / kx::ms(1); }

std::FILE* OpenFile(const std::wstring& path, const char* mode) {
  // An empty path gives null with no call to fopen, so an unchosen test image reports "Can't open
  // this file"; the wide path is converted to UTF-8 for fopen.
  return path.empty() ? nullptr : std::fopen(kx::user::Utf8FromWide(path).c_str(), mode);
}

std::wstring Format(LPCWSTR format, ...) {
  // Every status text built here fits in this 128-character buffer.
  wchar_t text[128];
  va_list args;
  va_start(args, format);
  std::vswprintf(text, std::size(text), format, args);
  va_end(args);
  return text;
}

// The page number and byte count go out as high and low bytes: page 1792 becomes pageHigh 7 and
// pageLow 0. Only the low 16 bits are carried, and both flashes' page numbers fit in them.
void SetRequest(ToolSpiFlashRequest& r, uint32_t page, uint32_t count, uint8_t registerMode) {
  r.selector = CSPIPage::kFlashSelector;
  r.pageHigh = static_cast<uint8_t>(page >> 8);
  r.pageLow = static_cast<uint8_t>(page);
  r.countHigh = static_cast<uint8_t>(count >> 8);
  r.countLow = static_cast<uint8_t>(count);
  r.registerMode = registerMode;
}

// The request is both input and output, so a Get returns its bytes in r.data. Without an interface
// the result is E_POINTER and nothing is sent.
HRESULT Send(IKsPropertySet* set, bool isSet, DWORD item, ToolSpiFlashRequest& r) {
  if (!set) return E_POINTER;
  return isSet ? set->Set(PROPSETID_HwAccess, item, &r, sizeof(r), &r, sizeof(r))
               : set->Get(PROPSETID_HwAccess, item, &r, sizeof(r), &r, sizeof(r), nullptr);
}

// One status-register write (a protection step).
HRESULT WriteStatus(IKsPropertySet* set, ToolSpiFlashRequest& r, uint8_t value) {
  // A one-byte status-register access (registerMode 1). The other fields of r keep whatever the
  // previous request left in them.
  r.countHigh = 0;
  r.countLow = 1;
  r.registerMode = 1;
  r.data[0] = value;
  return Send(set, true, HWACCESS_SPI_FLASH, r);
}

bool Blank(const uint8_t* page) {
  // An erased page reads all 0xFF, so programming such a page changes nothing and callers skip it.
  return std::all_of(page, page + CSPIPage::kPageBytes, [](uint8_t b) { return b == 0xFF; });
}

}  // namespace

CSPIPage::CSPIPage() : CPropertyPage(IDD_SPI_PAGE) {}

CSPIPage::~CSPIPage() {
  // The worker holds the page: it stops after its current request and is waited for.
  m_stop = true;
  WaitForWorker();
}

BOOL CSPIPage::OnInitDialog() {
  CPropertyPage::OnInitDialog();
  // Each combo's item order matters: the handlers below read positions, not text. A non-zero width
  // widens only the drop-down list.
  const struct {
    UINT id;
    const wchar_t* const* items;
    size_t count;
    int droppedWidth;
  } kLists[] = {
      {IDC_SPI_TARGET, kTargets, std::size(kTargets), 0},
      {IDC_SPI_ACCESS, kAccesses, std::size(kAccesses), 0},
      {IDC_SPI_WP_MODE, kWpModes, std::size(kWpModes), 100},
      {IDC_SPI_OPERATION, kOperations, std::size(kOperations), 0},
      {IDC_SPI_READ_SIZE, kReadSizes, std::size(kReadSizes), 0},
      {IDC_SPI_TEST_MODE, kTestModes, std::size(kTestModes), 0},
      {IDC_SPI_SERIAL_KIND, kSerialKinds, std::size(kSerialKinds), 80},
  };
  for (const auto& list : kLists) {
    CComboBox* combo = Combo(list.id);
    if (!combo) continue;
    combo->ResetContent();
    for (size_t i = 0; i < list.count; ++i) combo->AddString(list.items[i]);
    if (list.droppedWidth) combo->SetDroppedWidth(static_cast<UINT>(list.droppedWidth));
  }
  // These three boxes start ticked: no padding, timed operations and an erase before each write.
  for (UINT id : {IDC_SPI_NO_PADDING, IDC_SPI_ESTIMATE_TIME, IDC_SPI_FLUSH_FIRST}) {
    if (auto* box = static_cast<CButton*>(GetDlgItem(id))) box->SetCheck(BST_CHECKED);
  }
  // TRUE makes it an Open dialog; the flags accept only existing files. OnOpenFile, the image
  // buttons and FlashWrite all share this one object.
  m_fileDialog = std::make_unique<CFileDialog>(TRUE, nullptr, nullptr,
                                               OFN_HIDEREADONLY | OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST, nullptr, this);
  // No target is chosen yet, so every flash operation reports "Wrong Target" until the "Target"
  // combo or the test loop sets one.
  m_testMode = 0;
  m_target = kNoTarget;
  m_access = kFx3Spi;
  return TRUE;
}

// ---- controls -------------------------------------------------------------------------

CComboBox* CSPIPage::Combo(UINT id) const { return static_cast<CComboBox*>(GetDlgItem(static_cast<int>(id))); }
CProgressCtrl* CSPIPage::ProgressBar() const { return static_cast<CProgressCtrl*>(GetDlgItem(IDC_SPI_PROGRESS)); }

void CSPIPage::SetText(UINT id, LPCWSTR text) {
  if (CWnd* control = GetDlgItem(static_cast<int>(id))) control->SetWindowText(text);
}
void CSPIPage::SetStatus(LPCWSTR text) { SetText(IDC_SPI_STATUS, text); }

std::wstring CSPIPage::Text(UINT id) const {
  CString text;
  if (CWnd* control = GetDlgItem(static_cast<int>(id))) control->GetWindowText(text);
  return text.str();
}

bool CSPIPage::Checked(UINT id) const {
  auto* box = static_cast<CButton*>(GetDlgItem(static_cast<int>(id)));
  return box && box->GetCheck() == BST_CHECKED;
}

// Checks the global interface each time rather than holding a copy, so a device bound later is
// used.
bool CSPIPage::Bound() { return ServiceInterfaceBound(this, g_pKsPropertySet); }

// Also writes kBusy to the status, so callers can simply return when this is true.
bool CSPIPage::Busy() {
  if (!WorkerRunning()) return false;
  SetStatus(kBusy);
  return true;
}

void CSPIPage::ShowSerialLength() {
  // Counts the characters in the serial box, which WriteSerialId requires to be exactly
  // kSerialDigits.
  SetText(IDC_SPI_SERIAL_LENGTH, Format(L"ID Length: %d", static_cast<int>(Text(IDC_SPI_SERIAL).size())).c_str());
}

// ---- combo handlers ---------------------------------------------------------------------

void CSPIPage::OnTarget() {
  // Item 0 selects the bridge flash (target 1) and item 1 the FPGA flash (target 2). The write
  // count becomes the full flash, and the read count and its combo item are preset: the bridge
  // gets 660 pages on item 0, the FPGA 2048 pages on item 1.
  const int item = Combo(IDC_SPI_TARGET)->GetCurSel();
  if (item < 0 || item > 1) return;
  m_target = static_cast<uint8_t>(item + 1);
  const Flash& flash = kFlashes[item];
  m_writePageCount = flash.pages;
  m_readPageCount = flash.firstReadPages;
  Combo(IDC_SPI_READ_SIZE)->SetCurSel(flash.firstReadItem);
  SetStatus(L"Target Selected");
}

void CSPIPage::OnAccess() {
  // Without a target the combo's selection is ignored and m_access keeps its earlier value.
  if (m_target == kNoTarget) {
    SetStatus(L"Wrong Target");
    return;
  }
  m_access = Combo(IDC_SPI_ACCESS)->GetCurSel() == 1 ? kSwSpi : kFx3Spi;
}

void CSPIPage::OnReadSize() {
  const int item = Combo(IDC_SPI_READ_SIZE)->GetCurSel();
  // "All" needs a target to know the size; with none chosen, m_readPageCount stays as it was.
  if (item == kAllItem) {
    if (const Flash* flash = FlashOf(m_target)) m_readPageCount = flash->pages;
  } else if (item >= 0 && item < kAllItem) {
    m_readPageCount = kReadSizePages[item];
  }
}

void CSPIPage::OnWpMode() {
  const int item = Combo(IDC_SPI_WP_MODE)->GetCurSel();
  // A cleared selection (-1) keeps the previous mode.
  if (item >= 0 && item < static_cast<int>(std::size(kProtection))) m_wpMode = item;
}

// Stores -1 when nothing is selected, in which case the serial read and write buttons do nothing.
void CSPIPage::OnSerialKind() { m_serialKind = Combo(IDC_SPI_SERIAL_KIND)->GetCurSel(); }

void CSPIPage::OnOperation() {
  const int item = Combo(IDC_SPI_OPERATION)->GetCurSel();
  // Checks come in this order: the item is in range, the interface is bound, and no worker is
  // running.
  if (item < kReadItem || item > kFlushItem) return;
  if (!Bound() || Busy()) return;
  // Routing comes first because every operation after it goes over the routed bus; the handler
  // leaves test mode so the write asks for a file.
  const HRESULT routed = SetSpiBufferPin(m_target, m_access);
  SetText(IDC_SPI_TIME, L"Process time:");
  if (routed != S_OK) {
    SetStatus(L"Set Buffer Pin Fail");
    return;
  }
  SetStatus(L"Set Buffer Pin Success");
  m_testMode = 0;
  if (item == kReadItem) FlashRead();
  if (item == kWriteItem) FlashWrite();
  if (item == kFlushItem) {
    const Flash* flash = FlashOf(m_target);
    // The whole flash (its size minus one, shifted by the sector size, is its last
    // sector); on the bridge flash its last sector, the board descriptor and serial,
    // is kept.
    const uint32_t pages = flash ? static_cast<uint32_t>(flash->pages) : 0;
    // A flush covers the whole flash. For the bridge flash, 256 * 2048 - 1 shifted right by 16 is
    // sector 7, and pages from 2048 - kSectorPages on are read and programmed back. The FPGA flash
    // gives sector 127 with nothing kept.
    const uint32_t lastSector = flash ? static_cast<uint32_t>((uint64_t{kPageBytes} * pages - 1) >> 16) : 0;
    FlashErase(lastSector, m_target == kBridgeFlash ? pages - kSectorPages : pages);
  }
}

// ---- buffer pins -------------------------------------------------------------------------

HRESULT CSPIPage::SetSpiBufferPin(uint8_t target, uint8_t access) {
  // Without a valid target nothing is routed, and S_OK lets the caller reach its own "Wrong
  // Target" report.
  if (!FlashOf(target)) return S_OK;  // the operation then reports "Wrong Target"
  IKsPropertySet* set = g_pKsPropertySet;
  if (!set) return E_POINTER;
  // Chosen by target and access; for example, the bridge flash over Fx3 SPI drives GPIO 57 low and
  // both expander pins high.
  const Route& route = kRoutes[target - 1][access == kSwSpi ? 1 : 0];
  auto gpio = [&] {
    // The request names the GPIO, a 1 and the level; it is sent as a Set with the same buffer for
    // input and output.
    Fx3GpioRequest request{kRouteGpio, 1, route.gpio57};
    return set->Set(PROPSETID_HwAccess, HWACCESS_FX3_GPIO, &request, sizeof(request), &request, sizeof(request));
  };
  // A configuration bit 0 makes the pin an output: written only when it is 1.
  auto makeOutput = [&](uint8_t reg, uint8_t bit) {
    uint8_t value = 0;
    HRESULT hr = ReadChipRegister(set, 0, kExpander, reg, &value);
    if (hr != S_OK) {
      SetStatus(L"Get PCA9539A confg_val fail");
      return hr;
    }
    if (!(value & bit)) return S_OK;
    hr = WriteChipRegister(set, 0, kExpander, reg, static_cast<uint8_t>(value & ~bit));
    if (hr != S_OK) SetStatus(L"Set PCA9539A confg_val fail");
    return hr;
  };
  // The other bits are written back as read (bit 7 of port 1 powers the receivers).
  auto drive = [&](uint8_t reg, uint8_t bit, uint8_t level) {
    uint8_t value = 0;
    HRESULT hr = ReadChipRegister(set, 0, kExpander, reg, &value);
    if (hr != S_OK) {
      SetStatus(L"Get PCA9539A output_val fail");
      return hr;
    }
    if (((value & bit) != 0) == (level != 0)) return S_OK;
    hr = WriteChipRegister(set, 0, kExpander, reg, static_cast<uint8_t>(level ? value | bit : value & ~bit));
    if (hr != S_OK) SetStatus(L"Set PCA9539A output_val fail");
    return hr;
  };
  // Any failed step ends the routing: a half-routed bus reaches the wrong flash.
  HRESULT hr = S_OK;
  // The bridge flash switches GPIO 57 before the expander pins and the FPGA flash after them. Each
  // expander pin is made an output before it is driven.
  if (target == kBridgeFlash && (hr = gpio()) != S_OK) return hr;
  if ((hr = makeOutput(kConfigP0, 0x80)) != S_OK) return hr;
  if ((hr = drive(kOutputP0, 0x80, route.p07)) != S_OK) return hr;
  if ((hr = makeOutput(kConfigP1, 0x02)) != S_OK) return hr;
  if ((hr = drive(kOutputP1, 0x02, route.p11)) != S_OK) return hr;
  if (target == kFpgaFlash) hr = gpio();
  return hr;
}

// ---- protection steps ---------------------------------------------------------------------

void CSPIPage::DisableWriteProtect() {
  // Uses m_request on the dialog thread, so callers check Busy first, leaving m_request to the
  // worker while it runs.
  if (WriteStatus(g_pKsPropertySet, m_request, kNoProtect) != S_OK) MessageBox(kProtection[0].failure);
}
void CSPIPage::EnableWriteSWProtect() {
  if (WriteStatus(g_pKsPropertySet, m_request, kSwProtect) != S_OK) MessageBox(kProtection[1].failure);
}
void CSPIPage::EnableWriteHWProtect() {
  if (WriteStatus(g_pKsPropertySet, m_request, kHwProtect) != S_OK) MessageBox(kProtection[2].failure);
}
// Mode 0 writes nothing, so the flash stays unprotected after the DisableWriteProtect that came
// before.
void CSPIPage::ProtectByMode() {
  if (m_wpMode == 1) EnableWriteSWProtect();
  if (m_wpMode == 2) EnableWriteHWProtect();
}

// ---- flash requests of the dialog thread ----------------------------------------------------

HRESULT CSPIPage::ReadBlocks(uint32_t firstPage, uint32_t pages, uint8_t* out) {
  // Reads two pages (kBlockBytes) per request, starting at firstPage, so pages must be even and
  // out must hold pages * kPageBytes bytes.
  for (uint32_t done = 0; done < pages; done += 2) {
    SetRequest(m_request, firstPage + done, kBlockBytes, 0);
    std::memset(m_request.data, 0, sizeof(m_request.data));
    const HRESULT hr = Send(g_pKsPropertySet, false, HWACCESS_SPI_FLASH, m_request);
    if (hr != S_OK) {
      // On failure the part not yet read is zeroed: the caller gets all zeros there, never stale
      // bytes.
      std::memset(out + size_t{done} * kPageBytes, 0, size_t{pages - done} * kPageBytes);
      return hr;
    }
    std::memcpy(out + size_t{done} * kPageBytes, m_request.data, kBlockBytes);
  }
  return S_OK;
}

// Programs one whole page; the page must already be erased, because programming only clears bits.
HRESULT CSPIPage::ProgramPage(uint32_t page, const uint8_t* bytes) {
  SetRequest(m_request, page, kPageBytes, 0);
  std::memcpy(m_request.data, bytes, kPageBytes);
  return Send(g_pKsPropertySet, true, HWACCESS_SPI_FLASH, m_request);
}

// Erases one sector by number (eraseMode 0); WriteSerialId uses it for the flash's last sector.
HRESULT CSPIPage::EraseSector(uint8_t sector) {
  m_request.selector = kFlashSelector;
  m_request.eraseMode = 0;
  m_request.sector = sector;
  return Send(g_pKsPropertySet, true, HWACCESS_SPI_ERASE, m_request);
}

// ---- erase ------------------------------------------------------------------------------------

bool CSPIPage::FlashErase(uint32_t lastSector, uint32_t keepFrom, uint64_t imageEnd) {
  const Flash* flash = FlashOf(m_target);
  if (!flash) {
    SetStatus(L"Wrong Target");
    return false;
  }
  SetStatus(Format(L"Flushing %ls SPI Flash", flash->name).c_str());
  if (m_testMode) {
    SetText(IDC_SPI_TEST_FILE_SUM, L" ");
    SetText(IDC_SPI_TEST_READ_SUM, L" ");
  } else {
    SetText(IDC_SPI_FILE_SUM, L"File - Check Sum:");
    SetText(IDC_SPI_READ_SUM, L"Read - Check Sum:");
  }
  // Never past the flash's last sector.
  const uint32_t sectors = std::min(lastSector, static_cast<uint32_t>(flash->sectors - 1));
  // The bridge flash is erased as a whole chip once the range reaches sector 7, its last; smaller
  // ranges and every FPGA erase go sector by sector.
  const bool chipErase = m_target == kBridgeFlash && sectors >= kBridgeChipEraseSectors;
  LPCWSTR failure = chipErase ? kChipEraseFailure : flash->sectorEraseFailure;
  DisableWriteProtect();
  // The erased pages from `keepFrom` on are read first and programmed back after the
  // erase (blank ones need no programming). Reads go by two pages, from an even page.
  const uint32_t erasedEnd = (sectors + 1) * kSectorPages;
  // keep is clamped to the erased range, so a keepFrom at or past its end keeps nothing. For
  // example, a bridge flush with sectors 7 and keepFrom 1792 reads pages 1792 to 2047.
  const uint32_t keep = std::min(keepFrom, erasedEnd);
  // Rounded down to an even page, so erasedEnd - readFirst stays even for ReadBlocks; an odd keep
  // reads one page too many, and that page is never programmed back.
  const uint32_t readFirst = keep & ~1u;
  std::vector<uint8_t> kept(size_t{erasedEnd - readFirst} * kPageBytes);
  if (keep < erasedEnd && ReadBlocks(readFirst, erasedEnd - readFirst, kept.data()) != S_OK) {
    SetStatus(failure);
    return false;
  }
  // An image that ends inside a page programs that page with 0xFF past its end, which
  // leaves a byte as it is: what the erase takes from there is programmed back.
  const uint64_t tailPage = imageEnd / kPageBytes;
  const uint32_t tailAt = static_cast<uint32_t>(imageEnd % kPageBytes);
  std::vector<uint8_t> tail;
  if (tailAt != 0 && tailPage < keep) {
    uint8_t block[kBlockBytes];
    const auto page = static_cast<uint32_t>(tailPage);
    if (ReadBlocks(page & ~1u, 2, block) != S_OK) {
      SetStatus(failure);
      return false;
    }
    tail.assign(block + size_t{page & 1u} * kPageBytes, block + size_t{page & 1u} * kPageBytes + kPageBytes);
    std::fill(tail.begin(), tail.begin() + tailAt, 0xFF);
  }
  m_request.selector = kFlashSelector;
  // One whole-chip request (eraseMode 1); it shows no progress and is not timed.
  if (chipErase) {
    m_request.eraseMode = 1;
    if (Send(g_pKsPropertySet, true, HWACCESS_SPI_ERASE, m_request) != S_OK) {
      SetStatus(failure);
      return false;
    }
  } else {
    CProgressCtrl* progress = ProgressBar();
    progress->SetRange32(0, static_cast<int>(sectors));
    progress->SetPos(0);
    m_request.eraseMode = 0;
    const int64_t start = ClockMs();
    // Sectors 0 to sectors, inclusive; the progress bar's range of 0 to sectors matches it, and
    // the first failing sector ends the erase.
    for (uint32_t s = 0; s <= sectors; ++s) {
      m_request.sector = static_cast<uint8_t>(s);
      const HRESULT hr = Send(g_pKsPropertySet, true, HWACCESS_SPI_ERASE, m_request);
      progress->SetPos(static_cast<int>(s));
      if (hr != S_OK) {
        SetStatus(failure);
        return false;
      }
    }
    const double elapsed = static_cast<double>(ClockMs() - start) / 1000.0;
    if (Checked(IDC_SPI_ESTIMATE_TIME)) SetText(IDC_SPI_TIME, Format(L"Process time (Flush): %3.3f sec", elapsed).c_str());
  }
  // The tail is programmed back before the kept pages and before the worker writes the image.
  if (!tail.empty() && !Blank(tail.data()) && ProgramPage(static_cast<uint32_t>(tailPage), tail.data()) != S_OK) {
    SetStatus(failure);
    return false;
  }
  // Pages from keep to the end of the erase come back as they were read; blank ones are already as
  // erased.
  for (uint32_t page = keep; page < erasedEnd; ++page) {
    const uint8_t* bytes = kept.data() + size_t{page - readFirst} * kPageBytes;
    if (!Blank(bytes) && ProgramPage(page, bytes) != S_OK) {
      SetStatus(failure);
      return false;
    }
  }
  SetStatus(Format(L"Flush %ls SPI Flash Successful", flash->name).c_str());
  return true;
}

// ---- image files ----------------------------------------------------------------------------

bool CSPIPage::SumFile(const std::wstring& path, uint64_t* sum, uint64_t* length) {
  // Sums every byte into 64 bits and counts the length. A read error returns false and leaves *sum
  // and *length untouched.
  std::FILE* file = OpenFile(path, "rb");
  if (!file) return false;
  uint8_t chunk[4096];
  uint64_t total = 0, bytes = 0;
  size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof(chunk), file)) > 0) {
    for (size_t i = 0; i < n; ++i) total += chunk[i];
    bytes += n;
  }
  const bool ok = !std::ferror(file);
  std::fclose(file);
  if (!ok) return false;
  *sum = total;
  *length = bytes;
  return true;
}

void CSPIPage::OnOpenFile() {
  if (!m_fileDialog || m_fileDialog->DoModal() != IDOK) return;
  const std::wstring path = m_fileDialog->GetPathName().str();
  SetText(IDC_SPI_OPEN_FILE_PATH, path.c_str());
  uint64_t sum = 0, length = 0;
  if (!SumFile(path, &sum, &length)) {
    MessageBox(L"Can't open this file", nullptr, MB_OK | MB_ICONERROR);
    return;
  }
  m_fileSum = sum;
  // Only the low 32 bits of the sum are shown, while m_fileSum keeps all 64 bits for the test
  // loop's comparison.
  SetText(IDC_SPI_FILE_SUM, Format(L"File - Check Sum: %x ", static_cast<uint32_t>(sum)).c_str());
}

void CSPIPage::OnFx3Image() {
  if (!m_fileDialog || m_fileDialog->DoModal() != IDOK) return;
  // Kept program-wide, so the test loop finds it on every trial.
  g_strFx3FwPath = m_fileDialog->GetPathName().str();
  SetText(IDC_SPI_FX3_IMAGE_PATH, g_strFx3FwPath.c_str());
}

void CSPIPage::OnFpgaImage() {
  if (!m_fileDialog || m_fileDialog->DoModal() != IDOK) return;
  g_strFpgaFwPath = m_fileDialog->GetPathName().str();
  SetText(IDC_SPI_FPGA_IMAGE_PATH, g_strFpgaFwPath.c_str());
}

// ---- write and read -------------------------------------------------------------------------

void CSPIPage::FlashWrite() {
  std::wstring path;
  // The test loop picks the image by target with no dialog; otherwise the operator chooses a file
  // each time.
  if (m_testMode) {
    path = m_target == kFpgaFlash ? g_strFpgaFwPath : g_strFx3FwPath;
  } else {
    if (!m_fileDialog || m_fileDialog->DoModal() != IDOK) return;
    path = m_fileDialog->GetPathName().str();
  }
  uint64_t sum = 0, length = 0;
  std::FILE* file = nullptr;
  // SumFile opens and closes the file itself, so it is opened a second time here for the worker to
  // stream. The worker's fread check catches a file that has shrunk in between.
  if (!SumFile(path, &sum, &length) || !(file = OpenFile(path, "rb"))) {
    MessageBox(L"Can't open this file", nullptr, MB_OK | MB_ICONERROR);
    // Without its image the test loop would wait for ever.
    if (m_testMode) EndTestLoop();
    return;
  }
  const Flash* flash = FlashOf(m_target);
  // Refused before anything is erased: an empty image would leave an erased flash,
  // and the flash holds no more than its size.
  LPCWSTR refusal = length == 0 ? L"The image file is empty"
                    : flash && length > uint64_t{kPageBytes} * static_cast<uint32_t>(flash->pages)
                        ? L"The image file is larger than the flash"
                        : nullptr;
  if (refusal) {
    std::fclose(file);
    MessageBox(refusal, nullptr, MB_OK | MB_ICONERROR);
    if (m_testMode) EndTestLoop();
    return;
  }
  m_fileSum = sum;
  if (m_testMode) {
    SetText(IDC_SPI_TEST_FILE_SUM, Format(L"%x", static_cast<uint32_t>(sum)).c_str());
    SetText(IDC_SPI_TEST_READ_SUM, L"");
  } else {
    SetText(IDC_SPI_FILE_SUM, Format(L"File - Check Sum: %x ", static_cast<uint32_t>(sum)).c_str());
    SetText(IDC_SPI_READ_SUM, L"Read - Check Sum:");
  }
  // The box is "no padding", so an unticked box means pages past the image are programmed with
  // zeros.
  const bool zeroPadding = !Checked(IDC_SPI_NO_PADDING);
  const int32_t flashPages = flash ? flash->pages : 0;
  // The write covers at most the flash's pages, and without a target it covers none.
  const int32_t writePages = std::clamp(m_writePageCount, 0, flashPages);
  // No more than the flash's pages (without a target nothing is programmed).
  const auto imagePages =
      static_cast<int32_t>(std::min<uint64_t>((length + kPageBytes - 1) / kPageBytes, static_cast<uint64_t>(flashPages)));
  // Zero padding stops at the bridge flash's last sector (the board descriptor and
  // serial) unless the image itself reaches into it.
  const int32_t zeroLimit = m_target == kBridgeFlash ? flashPages - static_cast<int32_t>(kSectorPages) : flashPages;
  // For a 4-page image on the bridge flash, zeroLimit is 1792 and keepFrom is max(4, 1792) = 1792,
  // so the worker leaves the last sector alone. An image of more than 1792 pages moves keepFrom
  // past its own end.
  const int32_t keepFrom = std::max(imagePages, zeroLimit);
  if (m_testMode || Checked(IDC_SPI_FLUSH_FIRST)) {
    // The erase covers the sectors the image touches, and what the write will not
    // program of them is kept: a flash read and written back is left as it was.
    const int32_t imageEnd = std::min(imagePages, writePages);
    // With padding, the written range runs to zeroLimit: max(4, min(2048, 1792)) = 1792 for that
    // 4-page image. Without padding it is 4, so the erase keeps pages 4 onward of the sectors it
    // erases.
    const int32_t programmedEnd = zeroPadding ? std::max(imageEnd, std::min(writePages, zeroLimit)) : imageEnd;
    // length is at least 1 here, so length - 1 is defined; a 1000-byte image ends in sector 0.
    const auto lastSector = static_cast<uint32_t>(std::min<uint64_t>((length - 1) >> 16, UINT32_MAX));
    // Programming over unerased pages only clears bits: a failed erase ends the write.
    if (!FlashErase(lastSector, static_cast<uint32_t>(programmedEnd), length)) {
      std::fclose(file);
      if (m_testMode && flash) FailedTrial();
      return;
    }
  }
  // Reached only when no erase ran (FlashErase would have reported the missing target itself); the
  // file is closed because no worker will take it.
  if (!flash) {
    SetStatus(L"Wrong Target");
    std::fclose(file);
    return;
  }
  SetStatus(Format(L"Writting %ls SPI Flash", flash->name).c_str());
  // From here the open file belongs to the job: the worker closes it, or StartWorker does if the
  // thread cannot start.
  m_job = Job{};
  m_job.write = true;
  m_job.target = m_target;
  m_job.pages = writePages;
  m_job.remaining = length;
  m_job.zeroPadding = zeroPadding;
  m_job.keepFrom = keepFrom;
  m_job.wpMode = m_wpMode;
  m_job.timed = Checked(IDC_SPI_ESTIMATE_TIME);
  m_job.file = file;
  // The range is set before the worker starts so that the first timer tick lands inside it.
  ProgressBar()->SetRange32(0, m_job.pages);
  if (!StartWorker(true)) return;
  ProgressBar()->SetPos(0);
  // The worker itself reports nothing to the dialog; this timer's ticks do, through OnWriteTick.
  SetTimer(kWriteTimer, kTimerMs);
}

void CSPIPage::FlashRead() {
  const Flash* flash = FlashOf(m_target);
  if (!flash) {
    SetStatus(L"Wrong Target");
    return;
  }
  // The dump is created before the worker starts and filled two pages per request.
  std::FILE* file = std::fopen(kx::user::Utf8FromWide(flash->imageFile).c_str(), "wb");
  if (!file) {
    MessageBox(L"Can't create this file", nullptr, MB_OK | MB_ICONERROR);
    if (m_testMode) EndTestLoop();
    return;
  }
  SetStatus(Format(L"Reading %ls SPI Flash", flash->name).c_str());
  SetText(IDC_SPI_READ_SUM, L"Read - Check Sum:");
  m_job = Job{};
  m_job.target = m_target;
  // Clamped to the flash, so "All" and the fixed sizes never read past its end.
  m_job.pages = std::clamp(m_readPageCount, 0, flash->pages);
  m_job.wpMode = m_wpMode;
  m_job.timed = Checked(IDC_SPI_ESTIMATE_TIME);
  m_job.file = file;
  ProgressBar()->SetRange32(0, m_job.pages);
  if (!StartWorker(false)) return;
  ProgressBar()->SetPos(0);
  SetTimer(kReadTimer, kTimerMs);
}

bool CSPIPage::StartWorker(bool write) {
  // The worker's own copy of the interface, released in WorkerEnded.
  m_job.set = g_pKsPropertySet;
  {
    std::lock_guard lock(m_progressMutex);
    m_progress = Progress{};
    m_progress.running = true;
    m_progress.pages = m_job.pages;
  }
  m_stop = false;
  // running is already true, so Busy and WorkerRunning refuse other requests from this point on.
  if (AfxBeginThread(write ? &FlashWriteWorker : &FlashReadWorker, this, THREAD_PRIORITY_NORMAL)) return true;
  // When the thread cannot start, the file and job are dropped and WorkerEnded marks the work
  // ended; no timer is set, so the status line here is the only report.
  std::fclose(m_job.file);
  m_job = Job{};
  WorkerEnded(Outcome::RequestFailed);
  SetStatus(write ? L"Write Flash Failed - Please Reset Device" : L"Read Flash Failed - Please Reset Device");
  return false;
}

UINT CSPIPage::FlashWriteWorker(LPVOID param) {
  // The page pointer passed to AfxBeginThread; the destructor waits for this call to return.
  static_cast<CSPIPage*>(param)->RunWrite();
  return 0;
}

UINT CSPIPage::FlashReadWorker(LPVOID param) {
  static_cast<CSPIPage*>(param)->RunRead();
  return 0;
}

void CSPIPage::RunWrite() {
  // Runs on the worker thread. job and r are the page's members, which the dialog leaves alone
  // while running is true.
  Job& job = m_job;
  ToolSpiFlashRequest& r = m_request;
  std::wstring protectionFailure;
  // A failed unprotect is only recorded; the write still runs, and the message appears when the
  // write ends.
  if (WriteStatus(job.set, r, kNoProtect) != S_OK) protectionFailure = kProtection[0].failure;
  const int64_t start = ClockMs();
  Outcome outcome = Outcome::Succeeded;
  for (int32_t i = 0; i < job.pages; ++i) {
    if (m_stop) {
      outcome = Outcome::Stopped;
      break;
    }
    if (job.remaining > 0) {
      // Takes up to one page from the file; the last partial page is topped up with 0xFF.
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kPageBytes, job.remaining));
      if (std::fread(r.data, 1, n, job.file) != n) {
        // The image is shorter than it was when summed: what is on the flash would
        // not be the image.
        outcome = Outcome::FileFailed;
        break;
      }
      std::memset(r.data + n, 0xFF, kPageBytes - n);
      job.remaining -= n;
    } else if (!job.zeroPadding) {
      std::lock_guard lock(m_progressMutex);
      m_progress.pagesWritten = job.pages;
      break;
    } else if (i >= job.keepFrom) {
      // The last sector's pages past the image stay as the erase left them.
      std::lock_guard lock(m_progressMutex);
      m_progress.pagesWritten = i + 1;
      continue;
    } else {
      // Padding pages inside the erased range, below keepFrom, are programmed with zeros.
      std::memset(r.data, 0, kPageBytes);
    }
    SetRequest(r, static_cast<uint32_t>(i), kPageBytes, 0);
    if (Send(job.set, true, HWACCESS_SPI_FLASH, r) != S_OK) {
      outcome = Outcome::RequestFailed;
      break;
    }
    std::lock_guard lock(m_progressMutex);
    m_progress.pagesWritten = i + 1;
  }
  const int64_t end = ClockMs();
  // The chosen protection goes back on only after a complete write; a stopped or failed write
  // leaves the flash unprotected.
  if (outcome == Outcome::Succeeded && (job.wpMode == 1 || job.wpMode == 2)) {
    if (WriteStatus(job.set, r, kProtection[job.wpMode].value) != S_OK) {
      protectionFailure = kProtection[job.wpMode].failure;
    }
  }
  std::fclose(job.file);
  job.file = nullptr;
  {
    std::lock_guard lock(m_progressMutex);
    if (job.timed) m_progress.elapsed = static_cast<double>(end - start) / 1000.0;
    m_progress.protectionFailure = protectionFailure;
  }
  WorkerEnded(outcome);
}

void CSPIPage::RunRead() {
  Job& job = m_job;
  ToolSpiFlashRequest& r = m_request;
  // Runs on the worker thread. flash is dereferenced unchecked; FlashRead only starts a worker for
  // a valid target.
  const Flash* flash = FlashOf(job.target);
  // The bridge flash's serial differs from board to board: its 12 bytes in the last
  // block (bytes 480..491 of the block read at page 2046) stay out of the sum, so a
  // read-back compares with the image whatever board it ran on.
  const uint32_t serialBlock = static_cast<uint32_t>(flash->pages) - 2;
  const size_t serialFirst = kPageBytes + kSerialOffset;
  const int64_t start = ClockMs();
  uint64_t sum = 0;
  Outcome outcome = Outcome::Succeeded;
  // Two pages per request; pagesRead can pass job.pages by one page when the count is odd.
  for (int32_t i = 0; i < job.pages; i += 2) {
    if (m_stop) {
      outcome = Outcome::Stopped;
      break;
    }
    SetRequest(r, static_cast<uint32_t>(i), kBlockBytes, 0);
    std::memset(r.data, 0, sizeof(r.data));
    if (Send(job.set, false, HWACCESS_SPI_FLASH, r) != S_OK) {
      outcome = Outcome::RequestFailed;
      break;
    }
    const bool skipSerial = job.target == kBridgeFlash && static_cast<uint32_t>(i) == serialBlock;
    for (size_t b = 0; b < kBlockBytes; ++b) {
      if (skipSerial && b >= serialFirst && b < serialFirst + kSerialDigits) continue;
      sum += r.data[b];
    }
    if (std::fwrite(r.data, 1, kBlockBytes, job.file) != kBlockBytes) {
      outcome = Outcome::FileFailed;
      break;
    }
    std::lock_guard lock(m_progressMutex);
    // The running sum is published with the count, and OnReadTick shows it only once the worker
    // has ended.
    m_progress.pagesRead = static_cast<uint64_t>(i) + 2;
    m_progress.readSum = sum;
  }
  const int64_t end = ClockMs();
  std::wstring protectionFailure;
  if (outcome == Outcome::Succeeded && (job.wpMode == 1 || job.wpMode == 2)) {
    if (WriteStatus(job.set, r, kProtection[job.wpMode].value) != S_OK) {
      protectionFailure = kProtection[job.wpMode].failure;
    }
  }
  // Data still buffered can fail at close, so a failed fclose turns a successful read into
  // FileFailed.
  if (std::fclose(job.file) != 0 && outcome == Outcome::Succeeded) outcome = Outcome::FileFailed;
  job.file = nullptr;
  {
    std::lock_guard lock(m_progressMutex);
    if (job.timed) m_progress.elapsed = static_cast<double>(end - start) / 1000.0;
    m_progress.protectionFailure = protectionFailure;
  }
  WorkerEnded(outcome);
}

void CSPIPage::WorkerEnded(Outcome outcome) {
  // The worker's reference goes before the page learns it ended.
  m_job.set.Release();
  std::lock_guard lock(m_progressMutex);
  // running becomes false only here, after everything else in m_progress is final, which lets the
  // ticks read outcome, elapsed and the failure message together.
  m_progress.outcome = outcome;
  m_progress.running = false;
  m_workerEnded.notify_all();
}

// A copy taken under the lock, so each tick works with one consistent state.
CSPIPage::Progress CSPIPage::Snapshot() const {
  std::lock_guard lock(m_progressMutex);
  return m_progress;
}

bool CSPIPage::WorkerRunning() const {
  std::lock_guard lock(m_progressMutex);
  return m_progress.running;
}

// Blocks until WorkerEnded clears running; it returns at once when no worker ever ran.
void CSPIPage::WaitForWorker() {
  std::unique_lock lock(m_progressMutex);
  m_workerEnded.wait(lock, [this] { return !m_progress.running; });
}

int32_t CSPIPage::pagesWritten() const { return Snapshot().pagesWritten; }
uint64_t CSPIPage::pagesRead() const { return Snapshot().pagesRead; }

// ---- watch timers ---------------------------------------------------------------------------

void CSPIPage::OnTimer(UINT_PTR nIDEvent) {
  // Loop timer 0 drives the bridge flash's test and loop timer 1 the FPGA flash's; the number
  // indexes m_writeRequest and m_readRequest.
  switch (nIDEvent) {
    case kWriteTimer: OnWriteTick(); break;
    case kReadTimer: OnReadTick(); break;
    case kBridgeLoopTimer: OnLoopTick(0); break;
    case kFpgaLoopTimer: OnLoopTick(1); break;
    default: break;
  }
  CPropertyPage::OnTimer(nIDEvent);
}

void CSPIPage::OnWriteTick() {
  // Moves the bar on every tick and reports only once, when the worker has ended, after which the
  // timer is killed.
  const Progress p = Snapshot();
  ProgressBar()->SetPos(p.pagesWritten);
  if (p.running) return;
  KillTimer(kWriteTimer);
  switch (p.outcome) {
    case Outcome::Succeeded:
      SetStatus(L"Write Flash Successfully");
      if (Checked(IDC_SPI_ESTIMATE_TIME)) {
        SetText(IDC_SPI_TIME, Format(L"Process time (Write): %3.3f sec", p.elapsed).c_str());
      }
      // In the test loop a finished write requests the read-back, which the next loop tick starts.
      if (m_testMode) m_readRequest[0] = m_readRequest[1] = 1;
      break;
    case Outcome::RequestFailed:
    case Outcome::FileFailed:
      if (m_testMode) FailedTrial();
      SetStatus(p.outcome == Outcome::FileFailed ? L"Write Flash Failed - Image File Read Fail"
                                                 : L"Write Flash Failed - Please Reset Device");
      break;
    case Outcome::Stopped:
      // Stop ended the loop too; the next loop tick reports it.
      SetStatus(L"Write Flash Stopped");
      break;
  }
  if (!p.protectionFailure.empty()) MessageBox(p.protectionFailure.c_str());
}

void CSPIPage::OnReadTick() {
  const Progress p = Snapshot();
  // pagesRead is 64-bit, so it is capped at INT_MAX for the control.
  ProgressBar()->SetPos(static_cast<int>(std::min<uint64_t>(p.pagesRead, INT_MAX)));
  if (p.running) return;
  KillTimer(kReadTimer);
  switch (p.outcome) {
    case Outcome::Succeeded:
      SetStatus(L"Read Flash Successfully");
      if (Checked(IDC_SPI_ESTIMATE_TIME)) {
        SetText(IDC_SPI_TIME, Format(L"Process time (Read): %3.3f sec", p.elapsed).c_str());
      }
      if (m_testMode) {
        SetText(IDC_SPI_TEST_READ_SUM, Format(L"%x", static_cast<uint32_t>(p.readSum)).c_str());
        ++m_testCount;
        m_writeRequest[0] = m_writeRequest[1] = 1;
        // The trial fails when the read-back sum, with the bridge flash's serial left out, differs
        // from the image's full 64-bit sum.
        if (p.readSum != m_fileSum) ++m_failCount;
      } else {
        SetText(IDC_SPI_READ_SUM, Format(L"Read - Check Sum: %x ", static_cast<uint32_t>(p.readSum)).c_str());
      }
      break;
    case Outcome::RequestFailed:
    case Outcome::FileFailed:
      if (m_testMode) FailedTrial();
      SetStatus(p.outcome == Outcome::FileFailed ? L"Read Flash Failed - Image File Write Fail"
                                                 : L"Read Flash Failed - Please Reset Device");
      break;
    case Outcome::Stopped: SetStatus(L"Read Flash Stopped"); break;
  }
  {
    std::lock_guard lock(m_progressMutex);
    // Cleared after the report so the next read starts its sum from zero.
    m_progress.readSum = 0;
  }
  if (!p.protectionFailure.empty()) MessageBox(p.protectionFailure.c_str());
}

// ---- test loop ---------------------------------------------------------------------------------

void CSPIPage::FailedTrial() {
  // Counts a trial as run and failed, then requests a fresh write for both loops, so the loop goes
  // on with the next trial.
  ++m_testCount;
  ++m_failCount;
  m_writeRequest[0] = m_writeRequest[1] = 1;
}

// Stops both loops and clears every pending request.
void CSPIPage::EndTestLoop() {
  KillTimer(kBridgeLoopTimer);
  KillTimer(kFpgaLoopTimer);
  m_writeRequest[0] = m_writeRequest[1] = 0;
  m_readRequest[0] = m_readRequest[1] = 0;
}

void CSPIPage::OnTestStart() {
  // The counts reset before the trial number is checked, so an invalid number leaves the page
  // showing zeros.
  if (!Bound() || Busy()) return;
  m_testCount = 0;
  m_failCount = 0;
  const std::wstring typed = Text(IDC_SPI_TRIALS);
  // wcstol gives 0 for text that is not a number, which the check below turns away.
  const long trials = std::wcstol(typed.c_str(), nullptr, 10);
  m_trialCount = static_cast<int32_t>(std::clamp<long>(trials, INT32_MIN, INT32_MAX));
  // A negative count would end the loop before its first trial, as 0 would.
  if (m_trialCount <= 0) {
    MessageBox(L"Please enter the number of trails first", nullptr, MB_OK | MB_ICONERROR);
    return;
  }
  m_testMode = 1;
  m_writeRequest[0] = m_writeRequest[1] = 1;
  m_readRequest[0] = m_readRequest[1] = 0;
  m_testKind = Combo(IDC_SPI_TEST_MODE)->GetCurSel();
  if (m_testKind < 0 || m_testKind > 3) return;
  // The four test modes run as 0 bridge over Fx3 SPI, 1 bridge over software SPI, 2 FPGA over Fx3
  // SPI and 3 FPGA over software SPI; even modes use Fx3 SPI.
  const bool fpga = m_testKind >= 2;
  m_target = fpga ? kFpgaFlash : kBridgeFlash;
  m_access = (m_testKind & 1) ? kSwSpi : kFx3Spi;
  m_writePageCount = kFlashes[m_target - 1].pages;
  m_readPageCount = kFlashes[m_target - 1].firstReadPages;
  // A single loop timer runs, for the chosen flash; the first tick starts a write, since
  // m_writeRequest is set.
  SetTimer(fpga ? kFpgaLoopTimer : kBridgeLoopTimer, kTimerMs);
}

void CSPIPage::OnTestStop() {
  // The loop ends at its next tick; a running worker stops after its current request
  // and reports "Stopped". The page counts stay as they are.
  m_trialCount = m_testCount;
  // Also stops a worker started outside the loop; StartWorker clears the flag for the next run.
  m_stop = true;
}

void CSPIPage::OnLoopTick(int loop) {
  // The counts are shown on every tick, before anything else happens.
  SetText(IDC_SPI_TEST_COUNT, Format(L"%d", m_testCount).c_str());
  SetText(IDC_SPI_TEST_FAILS, Format(L"%d", m_failCount).c_str());
  // Test Stop makes this true at once; a finished loop announces it from the read-sum control's
  // window.
  if (m_testCount >= m_trialCount) {
    KillTimer(loop == 0 ? kBridgeLoopTimer : kFpgaLoopTimer);
    if (CWnd* owner = GetDlgItem(IDC_SPI_TEST_READ_SUM)) owner->MessageBox(L"Test Finish");
    return;
  }
  if (WorkerRunning()) return;  // a request waits for the worker's end
  // Nothing is pending while an operation's report is still due, so the loop waits for OnWriteTick
  // or OnReadTick to set a request.
  if (!(m_writeRequest[loop] || m_readRequest[loop])) return;
  // A device that has gone away ends the loop; Bound is called only to report it.
  if (!g_pKsPropertySet) {
    EndTestLoop();
    Bound();
    return;
  }
  // A pending write comes before a pending read, and the flag is cleared before the step so that a
  // tick never starts it twice.
  const bool write = m_writeRequest[loop] != 0;
  (write ? m_writeRequest : m_readRequest)[loop] = 0;
  // A trial never runs on a misrouted bus: a failed routing counts as a failed trial.
  if (SetSpiBufferPin(m_target, m_access) != S_OK) {
    SetStatus(L"Set Buffer Pin Fail");
    FailedTrial();
    return;
  }
  // Each step opens or creates its file anew; a failure there ends the loop through EndTestLoop.
  if (write) {
    FlashWrite();
  } else {
    FlashRead();
  }
}

// ---- serial ID and status register ------------------------------------------------------------

void CSPIPage::OnSerialChange() { ShowSerialLength(); }

void CSPIPage::OnSerialRead() {
  // Kind 0 is the serial ID and kind 1 the status register, matching kSerialKinds.
  if (m_serialKind == 0) ReadSerialId();
  if (m_serialKind == 1) ReadStatusRegister();
}

void CSPIPage::OnSerialWrite() {
  if (m_serialKind == 0) WriteSerialId();
  if (m_serialKind == 1) WriteStatusRegister();
}

// Checks the target before Bound and Busy, so with no target nothing is sent and the status asks
// for one.
bool CSPIPage::SerialHead(bool writing) {
  const Flash* flash = FlashOf(m_target);
  if (!flash) {
    SetStatus(L"Please select target and access method");
    return false;
  }
  SetStatus(Format(writing ? L"Write %ls Serial ID" : L"Read %ls Serial ID", flash->name).c_str());
  if (!Bound() || Busy()) return false;
  if (SetSpiBufferPin(m_target, m_access) != S_OK) {
    SetStatus(L"Set Buffer Pin Fail");
    return false;
  }
  SetStatus(L"Set Buffer Pin Success");
  return true;
}

void CSPIPage::ReadSerialId() {
  if (!SerialHead(false)) return;
  CWnd* box = GetDlgItem(IDC_SPI_SERIAL);
  const Flash* flash = FlashOf(m_target);
  DisableWriteProtect();
  // The flash's last two pages: a 512-byte read that stays within the flash.
  uint8_t block[kBlockBytes];
  // On failure ReadBlocks has zeroed the block, so the loop below finds no digits and the box is
  // emptied.
  if (ReadBlocks(static_cast<uint32_t>(flash->pages) - 2, 2, block) != S_OK) box->MessageBox(L"Read Serial ID Fail");
  std::wstring serial;
  // Takes up to kSerialDigits bytes and stops at the first zero byte.
  for (uint32_t i = 0; i < kSerialDigits; ++i) {
    const uint8_t c = block[kPageBytes + kSerialOffset + i];
    if (c == 0) break;
    serial.push_back(static_cast<wchar_t>(c));
  }
  SetText(IDC_SPI_SERIAL, serial.c_str());
  ShowSerialLength();
  ProtectByMode();
}

void CSPIPage::WriteSerialId() {
  CWnd* box = GetDlgItem(IDC_SPI_SERIAL);
  const std::wstring serial = Text(IDC_SPI_SERIAL);
  // The text is checked in full before any request, so a rejected serial touches neither the bus
  // routing nor the flash.
  if (serial.size() != kSerialDigits) {
    box->MessageBox(L"Serial ID Length Should be 12");
    return;
  }
  if (!std::all_of(serial.begin(), serial.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; })) {
    box->MessageBox(L"Serial ID Should be 12 Decimal Digits");
    return;
  }
  if (!SerialHead(true)) return;
  const Flash* flash = FlashOf(m_target);
  DisableWriteProtect();
  // Only the 12 digits change: the last sector is read, erased and programmed back
  // with them, then read again to verify, so the board descriptor beside the serial
  // and the sector's other pages survive.
  const uint32_t first = static_cast<uint32_t>(flash->pages) - kSectorPages;
  // The copy of the last sector is patched in memory before the erase; a failed read ends here
  // with the flash untouched.
  const size_t sectorBytes = size_t{kSectorPages} * kPageBytes;
  std::vector<uint8_t> sector(sectorBytes), back(sectorBytes);
  LPCWSTR failure = nullptr;
  if (ReadBlocks(first, kSectorPages, sector.data()) != S_OK) {
    failure = L"Write Serial ID Fail";
  } else {
    for (uint32_t i = 0; i < kSerialDigits; ++i) {
      sector[sectorBytes - kPageBytes + kSerialOffset + i] = static_cast<uint8_t>(serial[i]);
    }
    // The flash's last sector: 7 on the bridge flash, 127 on the FPGA flash. A failed erase skips
    // the programming and the verify.
    if (EraseSector(static_cast<uint8_t>(flash->sectors - 1)) != S_OK) failure = L"Write Serial ID Fail";
    for (uint32_t page = 0; !failure && page < kSectorPages; ++page) {
      const uint8_t* bytes = sector.data() + size_t{page} * kPageBytes;
      if (!Blank(bytes) && ProgramPage(first + page, bytes) != S_OK) failure = L"Write Serial ID Fail";
    }
    // The check compares the whole sector, so a page that fails to program back also counts as a
    // failed verify.
    if (!failure && (ReadBlocks(first, kSectorPages, back.data()) != S_OK || back != sector)) {
      failure = L"Verify Serial ID Fail";
    }
  }
  if (failure) box->MessageBox(failure);
  // The protection the operator chose comes back whatever happened.
  ProtectByMode();
}

void CSPIPage::ReadStatusRegister() {
  if (!SerialHead(false)) return;
  // A one-byte status-register read; the byte comes back in data[0].
  m_request.countHigh = 0;
  m_request.countLow = 1;
  m_request.registerMode = 1;
  m_request.data[0] = 0;
  if (Send(g_pKsPropertySet, false, HWACCESS_SPI_FLASH, m_request) != S_OK) {
    GetDlgItem(IDC_SPI_SERIAL)->MessageBox(L"Read Status Register Fail");
    return;
  }
  SetText(IDC_SPI_SERIAL, Format(L"%x", m_request.data[0]).c_str());
  ShowSerialLength();
}

void CSPIPage::WriteStatusRegister() {
  CWnd* box = GetDlgItem(IDC_SPI_SERIAL);
  const std::wstring text = Text(IDC_SPI_SERIAL);
  // At most two digits, after blanks and a 0x prefix.
  std::wstring digits = text;
  // Blanks are trimmed at both ends; text made only of blanks becomes empty.
  digits.erase(0, std::min(digits.size(), digits.find_first_not_of(L" \t")));
  digits.erase(std::min(digits.size(), digits.find_last_not_of(L" \t") + 1));
  // The prefix is removed only when digits follow it: " 0x1F " becomes "1F", while "0x" stays two
  // characters and goes on to the parse.
  if (digits.size() > 2 && digits[0] == L'0' && (digits[1] == L'x' || digits[1] == L'X')) digits.erase(0, 2);
  if (digits.size() > 2) {
    box->MessageBox(L"Status Register Length Should be 2");
    return;
  }
  CString problem;
  // An empty box writes 0x00.
  const std::optional<uint8_t> value =
      digits.empty() ? std::optional<uint8_t>(0) : TypedHexByte(CString(text), L"Status Register", &problem);
  // The parse is given the box's full original text, not the trimmed digits.
  if (!value) {
    box->MessageBox(problem);
    return;
  }
  // The value is checked before the bus is routed, so a rejected entry sends nothing.
  if (!SerialHead(false)) return;
  // Writes the byte as typed, without regard to the chosen protection mode.
  if (WriteStatus(g_pKsPropertySet, m_request, *value) != S_OK) box->MessageBox(L"Write Status Register Fail");
}
