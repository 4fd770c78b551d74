/*
 * Drives a register-access page and three batch tools through I2C requests sent with
 * g_pKsPropertySet. The radio handlers keep m_addressWidth and m_dataWidth, each stored as byte
 * count minus one, in step with which sub-address and data boxes are enabled. Access turns the
 * boxes into one request in m_request and wraps it in a bank check, switch and restore when a
 * banked chip from kChips is chosen. OnRead, OnWrite and the polling timer go through
 * ReadI2cRegisters or WriteI2cRegisters and map the Outcome to a message box or a log row. The
 * register dumps and the script runner reuse m_request for single-register reads and two-byte
 * writes on bus 0.
 */
#include "Tools/QM540_Tool/I2Cpage.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "Tools/QM540_Tool/device_discovery.h"
#include "Tools/QM540_Tool/resource.h"
#include "Tools/QM540_Tool/typed_value.h"

// Each entry holds a name, bus, chip address, bank register (or kNoBank) and the bank value
// written to that register. OnChipChosen uses the list's selection index into this table, so the
// list must keep this order.
const CI2Cpage::Chip CI2Cpage::kChips[kChipCount] = {
    {L"THS7347", 0, 0x58, kNoBank, 0},
    {L"IT6604-Bank0", 0, 0x90, 0x0F, 0},
    {L"IT6604-Bank1", 0, 0x90, 0x0F, 1},
    {L"TVP7002", 0, 0xB8, kNoBank, 0},
    {L"VX8897", 0, 0x30, kNoBank, 0},
    {L"IT6613-Bank0", 0, 0x98, 0x0F, 0},
    {L"IT6613-Bank1", 0, 0x98, 0x0F, 1},
    {L"LFE3", 0, 0x20, kNoBank, 0},
    {L"TI3101-Page0", 1, 0x30, 0x00, 0},
    {L"TI3101-Page1", 1, 0x30, 0x00, 1},
};

// The register maps DumpAdv7604Registers reads, in the order they appear in the file; each has a
// name and a chip address.
const CI2Cpage::ReceiverMap CI2Cpage::kReceiverMaps[kReceiverMapCount] = {
    {L"IO", 0x40},       {L"CP", 0x44},        {L"VDP", 0x48}, {L"HDMI", 0x68},
    {L"REPEATER", 0x64}, {L"AFE_DPLL", 0x4C},  {L"ESDP", 0x70}, {L"INFOFRAME", 0x7C},
    {L"DPP", 0x78},      {L"CEC", 0x80},       {L"AVLINK", 0x84},
};

namespace {

// Entry k is the radio for k + 1 bytes; m_addressWidth and m_dataWidth index these arrays
// directly.
const UINT kAddressRadios[CI2Cpage::kWidths] = {IDC_I2C_ADDR_WIDTH1, IDC_I2C_ADDR_WIDTH2, IDC_I2C_ADDR_WIDTH3,
                                                IDC_I2C_ADDR_WIDTH4};
const UINT kDataRadios[CI2Cpage::kWidths] = {IDC_I2C_DATA_WIDTH1, IDC_I2C_DATA_WIDTH2, IDC_I2C_DATA_WIDTH3,
                                             IDC_I2C_DATA_WIDTH4};
// Box k holds byte k of the sub-address; byte 0 is sent first.
const UINT kSubAddressBoxes[CI2Cpage::kWidths] = {IDC_I2C_SUB_ADDRESS0, IDC_I2C_SUB_ADDRESS1, IDC_I2C_SUB_ADDRESS2,
                                                  IDC_I2C_SUB_ADDRESS3};
const UINT kDataBoxes[CI2Cpage::kWidths] = {IDC_I2C_DATA0, IDC_I2C_DATA1, IDC_I2C_DATA2, IDC_I2C_DATA3};

constexpr wchar_t kTextFilter[] = L"Text Files (*.txt)|*.txt|All Files (*.*)|*.*|";

// A text file of UTF-16 little-endian code units without a byte-order mark, as the
// dumps are written (their texts are ASCII).
class Utf16File {
 public:
  // Binary mode stops newline translation of the written units; trunc replaces an existing file.
  explicit Utf16File(const wchar_t* name) : out_(std::filesystem::path(name), std::ios::binary | std::ios::trunc) {}
  bool open() const { return out_.is_open(); }
  void Write(const CString& text) {
    for (wchar_t c : text.str()) {
      // Low byte first: 'A' (0x41) is written as 41 00.
      const char unit[2] = {static_cast<char>(c & 0xFF), static_cast<char>((c >> 8) & 0xFF)};
      out_.write(unit, 2);
    }
  }
  // False when any write failed.
  bool Close() {
    out_.close();
    return !out_.fail();
  }

 private:
  std::ofstream out_;
};

}  // namespace

IMPLEMENT_DYNAMIC(CI2Cpage, CPropertyPage)

BEGIN_MESSAGE_MAP(CI2Cpage, CPropertyPage)
  ON_BN_CLICKED(IDC_I2C_ADDR_WIDTH1, &CI2Cpage::OnAddressWidth1)
  ON_BN_CLICKED(IDC_I2C_ADDR_WIDTH2, &CI2Cpage::OnAddressWidth2)
  ON_BN_CLICKED(IDC_I2C_ADDR_WIDTH3, &CI2Cpage::OnAddressWidth3)
  ON_BN_CLICKED(IDC_I2C_ADDR_WIDTH4, &CI2Cpage::OnAddressWidth4)
  ON_BN_CLICKED(IDC_I2C_NO_ADDRESS, &CI2Cpage::OnNoAddress)
  ON_BN_CLICKED(IDC_I2C_DATA_WIDTH1, &CI2Cpage::OnDataWidth1)
  ON_BN_CLICKED(IDC_I2C_DATA_WIDTH2, &CI2Cpage::OnDataWidth2)
  ON_BN_CLICKED(IDC_I2C_DATA_WIDTH3, &CI2Cpage::OnDataWidth3)
  ON_BN_CLICKED(IDC_I2C_DATA_WIDTH4, &CI2Cpage::OnDataWidth4)
  ON_BN_CLICKED(IDC_I2C_CH0, &CI2Cpage::OnChannel0)
  ON_BN_CLICKED(IDC_I2C_CH1, &CI2Cpage::OnChannel1)
  ON_BN_CLICKED(IDC_I2C_SELECT_IC, &CI2Cpage::OnSelectChipDirectly)
  ON_CBN_SELCHANGE(IDC_I2C_CHIP_LIST, &CI2Cpage::OnChipChosen)
  ON_BN_CLICKED(IDC_I2C_READ, &CI2Cpage::OnRead)
  ON_BN_CLICKED(IDC_I2C_WRITE, &CI2Cpage::OnWrite)
  ON_BN_CLICKED(IDC_I2C_POLLING, &CI2Cpage::OnPolling)
  ON_BN_CLICKED(IDC_I2C_POLL_CLEAR, &CI2Cpage::OnClearLog)
  ON_BN_CLICKED(IDC_I2C_POLL_SAVE, &CI2Cpage::SavePollingLog)
  ON_BN_CLICKED(IDC_I2C_VX8897_DUMP, &CI2Cpage::DumpVx8897Registers)
  ON_BN_CLICKED(IDC_I2C_ADV7604_DUMP, &CI2Cpage::DumpAdv7604Registers)
  ON_BN_CLICKED(IDC_I2C_SCRIPT, &CI2Cpage::RunRegisterScriptFile)
  ON_WM_TIMER()
END_MESSAGE_MAP()

CI2Cpage::CI2Cpage() : CPropertyPage(IDD_I2C_PAGE) {}

CI2Cpage::~CI2Cpage() = default;

// CPropertyPage::OnInitDialog runs this, so m_chipList, m_pollList and m_progress can be used
// after that call in OnInitDialog.
void CI2Cpage::DoDataExchange(CDataExchange* pDX) {
  CPropertyPage::DoDataExchange(pDX);
  DDX_Control(pDX, IDC_I2C_CHIP_LIST, m_chipList);
  DDX_Control(pDX, IDC_I2C_POLL_LIST, m_pollList);
  DDX_Control(pDX, IDC_I2C_PROGRESS, m_progress);
}

// ---- controls ----

void CI2Cpage::SetText(UINT id, LPCWSTR text) {
  if (CWnd* item = Item(id)) item->SetWindowText(text);
}

// A missing control counts as unchecked.
bool CI2Cpage::Checked(UINT id) const {
  auto* button = static_cast<CButton*>(Item(id));
  return button && button->GetCheck() == BST_CHECKED;
}

void CI2Cpage::SetChecked(UINT id, bool checked) {
  if (auto* button = static_cast<CButton*>(Item(id))) button->SetCheck(checked ? BST_CHECKED : BST_UNCHECKED);
}

void CI2Cpage::Enable(UINT id, bool enable) {
  if (CWnd* item = Item(id)) item->EnableWindow(enable);
}

// m_boxProblem is handed to TypedHexByte; Report and OnTimer show it when a box is refused.
std::optional<uint8_t> CI2Cpage::HexOf(UINT id, LPCWSTR label) {
  CString text;
  if (CWnd* item = Item(id)) item->GetWindowText(text);
  return TypedHexByte(text, label, &m_boxProblem);
}

BOOL CI2Cpage::OnInitDialog() {
  CPropertyPage::OnInitDialog();
  // Only the chip address box starts enabled; the sub-address and data boxes wait for a width
  // radio.
  Enable(IDC_I2C_CHIP_ADDRESS, true);
  SetText(IDC_I2C_CHIP_ADDRESS, L"00");
  for (int k = 0; k < kWidths; ++k) {
    Enable(kSubAddressBoxes[k], false);
    SetText(kSubAddressBoxes[k], L"00");
    Enable(kDataBoxes[k], false);
    SetText(kDataBoxes[k], L"00");
  }
  m_pollList.InsertColumn(0, L"Count", LVCFMT_CENTER, 50);
  m_pollList.InsertColumn(1, L"Sub Address", LVCFMT_CENTER, 100);
  m_pollList.InsertColumn(2, L"Value", LVCFMT_CENTER, 100);
  m_pollCount = 0;
  // These controls start disabled and nothing on this page enables them.
  for (UINT id : {IDC_I2C_SPEED, IDC_I2C_SPEED_GET, IDC_I2C_SPEED_SET, IDC_I2C_PROGRESS}) Enable(id, false);
  SetChecked(IDC_I2C_CH0, true);
  // Both widths become one byte once the dialog runs.
  PostMessage(WM_COMMAND, MAKEWPARAM(IDC_I2C_ADDR_WIDTH1, BN_CLICKED), 0);
  PostMessage(WM_COMMAND, MAKEWPARAM(IDC_I2C_DATA_WIDTH1, BN_CLICKED), 0);
  for (const Chip& chip : kChips) m_chipList.AddString(chip.name);
  m_chipList.SetDroppedWidth(100);
  m_chipList.SetCurSel(-1);
  // The chip list stays disabled until OnSelectChipDirectly enables it.
  m_chipList.EnableWindow(FALSE);
  for (UINT id : {IDC_I2C_CHIP_LIST, IDC_I2C_SELECT_IC, IDC_I2C_VX8897_DUMP, IDC_I2C_SCRIPT, IDC_I2C_ADV7604_DUMP}) {
    if (CWnd* item = Item(id)) item->ShowWindow(SW_SHOW);
  }
  return TRUE;
}

// The radio handlers check their own button too, so a posted click chooses it.
void CI2Cpage::SetAddressWidth(int bytes) {
  // Stored as bytes minus one: 2 bytes gives 1, and ReadBoxes then takes boxes 0 and 1.
  m_addressWidth = bytes - 1;
  for (int k = 0; k < kWidths; ++k) {
    Enable(kSubAddressBoxes[k], k < bytes);
    SetText(kSubAddressBoxes[k], L"00");
    SetChecked(kAddressRadios[k], k == bytes - 1);
  }
  // Keeps the current data-width radio checked alongside the new address radio.
  SetChecked(kDataRadios[m_dataWidth], true);
}

void CI2Cpage::SetDataWidth(int bytes) {
  m_dataWidth = bytes - 1;
  for (int k = 0; k < kWidths; ++k) {
    Enable(kDataBoxes[k], k < bytes);
    SetText(kDataBoxes[k], L"00");
    SetChecked(kDataRadios[k], k == bytes - 1);
  }
  // While "No Address" is checked, no address radio is re-checked.
  if (!Checked(IDC_I2C_NO_ADDRESS)) SetChecked(kAddressRadios[m_addressWidth], true);
}

void CI2Cpage::OnNoAddress() {
  // The width becomes 0, but ReadBoxes skips the sub-address boxes while "No Address" is checked,
  // so nothing from them is sent.
  m_addressWidth = 0;
  for (int k = 0; k < kWidths; ++k) {
    Enable(kSubAddressBoxes[k], false);
    SetText(kSubAddressBoxes[k], L"00");
    SetChecked(kAddressRadios[k], false);
  }
}

void CI2Cpage::OnChannel0() {
  // Acts only when the click left channel 0 checked.
  if (!Checked(IDC_I2C_CH0)) return;
  SetText(IDC_I2C_CHIP_ADDRESS, L"00");
  for (int k = 1; k < kWidths; ++k) {
    Enable(kAddressRadios[k], true);
    Enable(kDataRadios[k], true);
  }
}

void CI2Cpage::OnChannel1() {
  // Channel 1 forces one-byte address and data widths and chip address 0x30, which clears every
  // box.
  if (!Checked(IDC_I2C_CH1)) return;
  SetAddressWidth(1);
  SetDataWidth(1);
  SetText(IDC_I2C_CHIP_ADDRESS, L"30");
}

void CI2Cpage::OnSelectChipDirectly() {
  // When checked, the address comes from the chosen chip and the typed address box is locked; when
  // unchecked, the typed address is used.
  bool list = Checked(IDC_I2C_SELECT_IC);
  m_chipList.EnableWindow(list);
  Enable(IDC_I2C_CHIP_ADDRESS, !list);
}

void CI2Cpage::OnChipChosen() {
  int index = m_chipList.GetCurSel();
  // Nothing selected (-1) leaves the last chosen chip in m_chipIndex.
  if (index < 0 || index >= kChipCount) return;
  m_chipIndex = index;
  const Chip& chip = kChips[index];
  SetChecked(IDC_I2C_CH0, chip.bus == 0);
  SetChecked(IDC_I2C_CH1, chip.bus == 1);
  CString text;
  // For example, TVP7002 shows "b8".
  text.Format(L"%02x", chip.address);
  SetText(IDC_I2C_CHIP_ADDRESS, text);
}

// ---- one access ----

const CI2Cpage::Chip* CI2Cpage::BankedChip() const {
  // Returns null when list mode is off, no chip has been chosen, or the chosen chip has no bank
  // register.
  if (!Checked(IDC_I2C_SELECT_IC) || m_chipIndex < 0 || m_chipIndex >= kChipCount) return nullptr;
  const Chip& chip = kChips[m_chipIndex];
  return chip.bankRegister == kNoBank ? nullptr : &chip;
}

// Check reads the bank register into *saved; Switch writes chip.bank; Restore writes *saved back.
// All three go to the chip's own bus and address, and each returns the request's HRESULT.
HRESULT CI2Cpage::SwitchChipBank(BankStep step, const Chip& chip, uint8_t* saved) {
  IKsPropertySet* set = g_pKsPropertySet.get();
  if (!set) return E_POINTER;
  const auto bankRegister = static_cast<uint8_t>(chip.bankRegister);
  if (step == BankStep::Check) return ReadChipRegister(set, chip.bus, chip.address, bankRegister, saved);
  // The switch and the restore carry a read count of 1, as the check does.
  ToolI2cRequest request = {};
  request.bus = chip.bus;
  request.address = chip.address;
  request.writeBytes[0] = bankRegister;
  request.readCount = 1;
  request.writeCount = 2;
  // For example, IT6604-Bank1 writes 0x0F followed by 1 to address 0x90 on bus 0.
  request.writeBytes[1] = step == BankStep::Switch ? chip.bank : *saved;
  return set->Set(PROPSETID_HwAccess, HWACCESS_I2C, &request, sizeof(request), &request, sizeof(request));
}

// Builds the outgoing bytes: sub-address boxes 0 to m_addressWidth unless "No Address" is checked,
// then data boxes 0 to m_dataWidth for a write. For example, a two-byte address with one data byte
// gives sub0, sub1, data0. It stops at the first refused box.
bool CI2Cpage::ReadBoxes(bool write, uint8_t* address, std::vector<uint8_t>* bytes) {
  std::optional<uint8_t> chip = HexOf(IDC_I2C_CHIP_ADDRESS, L"Chip Address");
  if (!chip) return false;
  *address = *chip;
  bytes->clear();
  auto take = [&](const UINT* boxes, int width, LPCWSTR name) {
    for (int k = 0; k <= width; ++k) {
      CString label;
      label.Format(L"%ls byte %d", name, k);
      std::optional<uint8_t> byte = HexOf(boxes[k], label);
      if (!byte) return false;
      bytes->push_back(*byte);
    }
    return true;
  };
  if (!Checked(IDC_I2C_NO_ADDRESS) && !take(kSubAddressBoxes, m_addressWidth, L"Sub Address")) return false;
  // A read sends only the sub-address; the data boxes are not parsed.
  return !write || take(kDataBoxes, m_dataWidth, L"Data");
}

CI2Cpage::Outcome CI2Cpage::Access(bool write) {
  IKsPropertySet* set = g_pKsPropertySet.get();
  if (!set) return Outcome::NoDevice;
  // Every box is read before anything is sent, the bank switch included: text that
  // is no byte never goes out as 0 (the general-call address).
  uint8_t address = 0;
  std::vector<uint8_t> bytes;
  if (!ReadBoxes(write, &address, &bytes)) return Outcome::BadBox;
  const Chip* banked = BankedChip();
  bool switched = false;
  uint8_t saved = 0;
  if (banked) {
    // A bank that could not be read is unknown: an access could reach the wrong
    // bank, and a "restore" would write a guess.
    if (SwitchChipBank(BankStep::Check, *banked, &saved) != S_OK) return Outcome::BankCheckFailed;
    // The bank is switched only when it differs; `switched` then makes the restore below run.
    if (saved != banked->bank) {
      if (SwitchChipBank(BankStep::Switch, *banked, &saved) != S_OK) return Outcome::BankSwitchFailed;
      switched = true;
    }
  }
  // With neither channel checked the bus stays as the last request left it.
  if (Checked(IDC_I2C_CH0)) {
    m_request.bus = 0;
  } else if (Checked(IDC_I2C_CH1)) {
    m_request.bus = 1;
  }
  m_request.address = address;
  // The count can be 0 when "No Address" is checked and the access is a read.
  m_request.writeCount = static_cast<uint8_t>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), m_request.writeBytes);
  HRESULT hr;
  if (write) {
    hr = set->Set(PROPSETID_HwAccess, HWACCESS_I2C, &m_request, sizeof(m_request), &m_request, sizeof(m_request));
  } else {
    // Read length follows the data width; for example, a two-byte width reads 2 bytes.
    m_request.readCount = static_cast<uint8_t>(m_dataWidth + 1);
    // Bytes of an earlier, wider read must not pass for this one's.
    std::memset(m_request.readBytes, 0, sizeof(m_request.readBytes));
    hr = set->Get(PROPSETID_HwAccess, HWACCESS_I2C, &m_request, sizeof(m_request), &m_request, sizeof(m_request),
                  nullptr);
  }
  // The restore runs even after a failed access, so the chip is put back whenever it was switched.
  // A failed access still outranks a failed restore in the outcome.
  bool restored = !switched || SwitchChipBank(BankStep::Restore, *banked, &saved) == S_OK;
  if (hr != S_OK) return Outcome::Failed;
  return restored ? Outcome::Done : Outcome::BankRestoreFailed;
}

CI2Cpage::Outcome CI2Cpage::ReadI2cRegisters() {
  Outcome outcome = Access(false);
  if (outcome == Outcome::BadBox) return outcome;  // nothing was read: the boxes stay
  // BankRestoreFailed comes only after a successful access, so its bytes are still shown.
  bool read = outcome == Outcome::Done || outcome == Outcome::BankRestoreFailed;
  for (int k = 0; k <= m_dataWidth; ++k) {
    CString text;
    // On any other failure each data box is emptied rather than left with an old value.
    if (read) text.Format(L"%02x", m_request.readBytes[k]);
    SetText(kDataBoxes[k], text);
  }
  return outcome;
}

CI2Cpage::Outcome CI2Cpage::WriteI2cRegisters() { return Access(true); }

void CI2Cpage::Report(Outcome outcome, bool write) {
  LPCWSTR text = nullptr;
  switch (outcome) {
    case Outcome::Done:
      return;
    case Outcome::NoDevice:
      // The unbound case is passed to ServiceInterfaceBound with no interface.
      ServiceInterfaceBound(this, nullptr);
      return;
    case Outcome::BadBox:
      MessageBox(m_boxProblem, nullptr, MB_OK | MB_ICONWARNING);
      return;
    case Outcome::BankCheckFailed:
      text = L"Bank check read failed: nothing was accessed";
      break;
    case Outcome::BankSwitchFailed:
      text = L"Bank switch failed: nothing was accessed";
      break;
    case Outcome::Failed:
      text = write ? L"I2C write failed" : L"I2C read failed";
      break;
    case Outcome::BankRestoreFailed:
      text = L"Bank restore failed: the chip stays on the switched bank";
      break;
  }
  MessageBox(text, nullptr, MB_OK | MB_ICONERROR);
}

void CI2Cpage::OnRead() { Report(ReadI2cRegisters(), false); }

void CI2Cpage::OnWrite() { Report(WriteI2cRegisters(), true); }

// ---- polling ----

void CI2Cpage::OnPolling() {
  // Unchecking stops the timer and re-enables manual read and write.
  if (!Checked(IDC_I2C_POLLING)) {
    KillTimer(kPollTimer);
    Enable(IDC_I2C_READ, true);
    Enable(IDC_I2C_WRITE, true);
    return;
  }
  // Without a device nothing would be polled: said once, and polling stays off.
  if (!ServiceInterfaceBound(this, g_pKsPropertySet.get())) {
    SetChecked(IDC_I2C_POLLING, false);
    return;
  }
  // Manual read and write stay disabled while the timer reads.
  Enable(IDC_I2C_READ, false);
  Enable(IDC_I2C_WRITE, false);
  SetTimer(kPollTimer, kPollPeriodMs);
}

void CI2Cpage::OnTimer(UINT_PTR nIDEvent) {
  if (nIDEvent != kPollTimer) {
    CPropertyPage::OnTimer(nIDEvent);
    return;
  }
  // The poll reads first and then logs what it read, so each row shows its own
  // address's value. A failure is logged in the row (no box every 500 ms).
  Outcome outcome = ReadI2cRegisters();
  if (outcome == Outcome::BadBox) {
    // Every poll would refuse the same box: polling stops, said once.
    KillTimer(kPollTimer);
    SetChecked(IDC_I2C_POLLING, false);
    Enable(IDC_I2C_READ, true);
    Enable(IDC_I2C_WRITE, true);
    CString text = L"Polling stopped: ";
    text += m_boxProblem;
    MessageBox(text, nullptr, MB_OK | MB_ICONWARNING);
    return;
  }
  // Sub-address box 0, a byte once the access took it (with "No Address" it is not
  // read, and holds "00").
  CString box;
  if (CWnd* item = Item(IDC_I2C_SUB_ADDRESS0)) item->GetWindowText(box);
  // The address column shows only box 0; for example, "1A" gives 0x1A, and text that is no byte
  // shows 0x00.
  AddPollingRow(static_cast<uint8_t>(TypedValue(box, 16, 0, 0xFF).value_or(0)), outcome);
  ++m_pollCount;
}

void CI2Cpage::AddPollingRow(uint8_t subAddress, Outcome outcome) {
  CString count, address, value;
  // Rows are numbered from 1.
  count.Format(L"%d", m_pollCount + 1);
  address.Format(L"0x%02x", subAddress);
  switch (outcome) {
    case Outcome::Done:
      // Shows four read bytes, highest index first; for example, a read of 0x11, 0x22 shows
      // "0x00002211", because Access zeroed the bytes it did not read.
      value.Format(L"0x%02x%02x%02x%02x", m_request.readBytes[3], m_request.readBytes[2], m_request.readBytes[1],
                   m_request.readBytes[0]);
      break;
    case Outcome::NoDevice:
      value = L"no device bound";
      break;
    case Outcome::BankCheckFailed:
      value = L"bank check failed";
      break;
    case Outcome::BankSwitchFailed:
      value = L"bank switch failed";
      break;
    case Outcome::Failed:
      value = L"read failed";
      break;
    case Outcome::BankRestoreFailed:
      value = L"bank restore failed";
      break;
    case Outcome::BadBox:  // stops polling before a row is added
      break;
  }
  // Inserting at m_pollCount appends, because the row count and m_pollCount are cleared together
  // in OnClearLog.
  int row = m_pollList.InsertItem(m_pollCount, count);
  m_pollList.SetItemText(row, 1, address);
  m_pollList.SetItemText(row, 2, value);
}

void CI2Cpage::OnClearLog() {
  m_pollList.DeleteAllItems();
  m_pollCount = 0;
}

void CI2Cpage::SavePollingLog() {
  // A save dialog with "PollingStatus" and ".txt" as the defaults, asking before it overwrites a
  // file.
  CFileDialog dialog(FALSE, L".txt", L"PollingStatus", OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, kTextFilter, this);
  if (dialog.DoModal() != IDOK) return;
  CString path = dialog.GetPathName();
  if (path.IsEmpty()) return;
  std::ofstream out(std::filesystem::path(path.str()), std::ios::binary | std::ios::trunc);
  CString problem;
  if (!out.is_open()) {
    problem.Format(L"Can't create %ls", path.GetString());
    MessageBox(problem, nullptr, MB_OK | MB_ICONERROR);
    return;
  }
  // 8-bit text: the column texts are ASCII.
  for (int row = 0; row < m_pollCount; ++row) {
    std::string line;
    for (int column = 0; column < 3; ++column) {
      CString cell = m_pollList.GetItemText(row, column);
      // Characters up to 0xFF are written as single bytes; anything above becomes '?'.
      for (wchar_t c : cell.str()) line += c < 0x100 ? static_cast<char>(c) : '?';
      line += '\t';
    }
    line += "\r\n";
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
  }
  out.close();
  // close() leaves failbit set after any earlier failed write too, so one check covers the whole
  // file.
  if (out.fail()) {
    problem.Format(L"Can't write %ls", path.GetString());
    MessageBox(problem, nullptr, MB_OK | MB_ICONERROR);
  }
}

// ---- dumps ----

bool CI2Cpage::DumpRead(uint8_t address, uint8_t reg, uint8_t* value) {
  // Always bus 0; readBytes[0] is cleared so a stale value is not reused.
  m_request.bus = 0;
  m_request.address = address;
  m_request.writeCount = 1;
  m_request.writeBytes[0] = reg;
  m_request.readCount = 1;
  m_request.readBytes[0] = 0;
  HRESULT hr = g_pKsPropertySet->Get(PROPSETID_HwAccess, HWACCESS_I2C, &m_request, sizeof(m_request), &m_request,
                                     sizeof(m_request), nullptr);
  *value = hr == S_OK ? m_request.readBytes[0] : 0;
  return hr == S_OK;
}

void CI2Cpage::DumpVx8897Registers() {
  if (!ServiceInterfaceBound(this, g_pKsPropertySet.get())) return;
  Utf16File file(kConverterDumpFile);
  CString text;
  if (!file.open()) {
    text.Format(L"Can't create %ls", kConverterDumpFile);
    MessageBox(text, nullptr, MB_OK | MB_ICONERROR);
    return;
  }
  file.Write(L"Register\tValue\r\n");
  m_progress.SetRange32(0, 255);
  m_progress.SetPos(0);
  int failed = 0;
  // Reads registers 1 through 255 (register 0 is not read), which matches the "of 255" message.
  for (int i = 0; i < 255; ++i) {
    auto reg = static_cast<uint8_t>(i + 1);
    // Lower-case hex without padding, for example "a\t5".
    text.Format(L"%x\t", reg);
    file.Write(text);
    uint8_t value = 0;
    if (!DumpRead(kConverterAddress, reg, &value)) ++failed;
    text.Format(L"%x", value);
    file.Write(text);
    file.Write(L"\r\n");
    m_progress.SetPos(i);
  }
  if (!file.Close()) {
    text.Format(L"Can't write %ls", kConverterDumpFile);
    MessageBox(text, nullptr, MB_OK | MB_ICONERROR);
  } else if (failed) {
    text.Format(L"%d of 255 register reads failed: %ls shows them as 0", failed, kConverterDumpFile);
    MessageBox(text, nullptr, MB_OK | MB_ICONWARNING);
  }
}

void CI2Cpage::DumpAdv7604Registers() {
  if (!ServiceInterfaceBound(this, g_pKsPropertySet.get())) return;
  Utf16File file(kReceiverDumpFile);
  CString text;
  if (!file.open()) {
    text.Format(L"Can't create %ls", kReceiverDumpFile);
    MessageBox(text, nullptr, MB_OK | MB_ICONERROR);
    return;
  }
  CString failures;
  // Each map writes a header such as "HDMI(0x68)" and then registers 0x00 to 0xFF, 256 reads each.
  for (const ReceiverMap& map : kReceiverMaps) {
    text.Format(L"%ls(0x%02X)\r\n", map.name, map.address);
    file.Write(text);
    file.Write(L"Reg\tValue\r\n");
    m_progress.SetRange32(0, 255);
    m_progress.SetPos(0);
    int failed = 0;
    for (int reg = 0; reg <= 0xFF; ++reg) {
      text.Format(L"0x%02X\t", reg);
      file.Write(text);
      uint8_t value = 0;
      if (!DumpRead(map.address, static_cast<uint8_t>(reg), &value)) ++failed;
      text.Format(L"0x%02X\r\n", value);
      file.Write(text);
      m_progress.SetPos(reg);
    }
    file.Write(L"=====================\r\n");
    if (failed) {
      // Collects one line per map with failures, for example "\nHDMI(0x68): 3 of 256".
      text.Format(L"\n%ls(0x%02X): %d of 256", map.name, map.address, failed);
      failures += text;
    }
  }
  if (!file.Close()) {
    text.Format(L"Can't write %ls", kReceiverDumpFile);
    MessageBox(text, nullptr, MB_OK | MB_ICONERROR);
  } else if (!failures.IsEmpty()) {
    text.Format(L"Register reads failed, shown as 0x00 in %ls:", kReceiverDumpFile);
    text += failures;
    MessageBox(text, nullptr, MB_OK | MB_ICONWARNING);
  }
}

// ---- register scripts ----

void CI2Cpage::RunRegisterScriptFile() {
  if (!ServiceInterfaceBound(this, g_pKsPropertySet.get())) return;
  CFileDialog dialog(TRUE, nullptr, nullptr, OFN_HIDEREADONLY | OFN_FILEMUSTEXIST, kTextFilter, this);
  if (dialog.DoModal() != IDOK) return;
  std::ifstream in(std::filesystem::path(dialog.GetPathName().str()), std::ios::binary);
  // -1 marks a file that could not be opened or sized.
  std::streamoff length = -1;
  if (in.is_open() && in.seekg(0, std::ios::end)) {
    length = in.tellg();
    in.seekg(0, std::ios::beg);
  }
  if (length < 0 || !in) {
    MessageBox(L"Can't open this file", nullptr, MB_OK | MB_ICONERROR);
    return;
  }
  CString text;
  // The size limit is checked before the whole file is read into memory.
  if (length > static_cast<std::streamoff>(kScriptMaxBytes)) {
    text.Format(L"The script is larger than %u KB: nothing was written", static_cast<unsigned>(kScriptMaxBytes / 1024));
    MessageBox(text, nullptr, MB_OK | MB_ICONERROR);
    return;
  }
  std::string script(static_cast<size_t>(length), '\0');
  if (!in.read(script.data(), length)) {
    MessageBox(L"The script could not be read: nothing was written", nullptr, MB_OK | MB_ICONERROR);
    return;
  }
  // The whole script is checked before the first write: a malformed line would
  // otherwise send its neighbours' bytes to some other chip.
  std::vector<ScriptWrite> writes;
  if (!ParseScript(script, &writes, &text)) {
    MessageBox(text, nullptr, MB_OK | MB_ICONERROR);
    return;
  }
  // Progress is measured in bytes; each write moves the bar to its line's starting offset.
  m_progress.SetRange32(0, static_cast<int>(length));
  m_progress.SetPos(0);
  int failed = 0, firstFailedLine = 0;
  for (const ScriptWrite& write : writes) {
    // Each field passes through the chip address box, which shows it.
    for (const std::wstring& field : write.fields) SetText(IDC_I2C_CHIP_ADDRESS, field.c_str());
    ToolI2cRequest& request = m_request;
    request.bus = 0;
    // bytes[0] is the chip address, bytes[1] the register and bytes[2] the value, always on bus 0.
    request.address = write.bytes[0];
    request.writeCount = 2;
    request.writeBytes[0] = write.bytes[1];
    request.writeBytes[1] = write.bytes[2];
    HRESULT hr = g_pKsPropertySet->Set(PROPSETID_HwAccess, HWACCESS_I2C, &request, sizeof(request), &request,
                                       sizeof(request));
    // The post-increment records only the first failing line.
    if (hr != S_OK && failed++ == 0) firstFailedLine = write.line;
    m_progress.SetPos(static_cast<int>(write.offset));
  }
  SetText(IDC_I2C_CHIP_ADDRESS, L"00");
  if (failed) {
    text.Format(L"%d of %d register writes failed (the first on line %d)", failed, static_cast<int>(writes.size()),
                firstFailedLine);
    MessageBox(text, nullptr, MB_OK | MB_ICONWARNING);
  }
}

// Splits the script into lines at LF and strips one trailing CR. Fields are runs of characters
// separated by spaces or tabs. A line with no fields is skipped, and any other line needs exactly
// three hex bytes. The first bad line sets *problem and returns false, and the caller then writes
// nothing.
bool CI2Cpage::ParseScript(const std::string& script, std::vector<ScriptWrite>* writes, CString* problem) {
  static const wchar_t* const kFieldNames[3] = {L"chip address", L"register", L"value"};
  // A field as the page shows it: at most 16 characters, anything but printable ASCII
  // as '?'.
  auto shown = [](const std::string& field) {
    std::wstring text;
    for (unsigned char c : field.substr(0, 16)) text.push_back(c >= 0x20 && c < 0x7F ? wchar_t(c) : L'?');
    if (field.size() > 16) text += L"...";
    return text;
  };
  writes->clear();
  int line = 0;
  for (size_t start = 0; start < script.size();) {
    ++line;
    size_t end = script.find('\n', start);
    // The next line starts after the LF; a last line with no LF ends at the script's end.
    const size_t next = end == std::string::npos ? script.size() : end + 1;
    if (end == std::string::npos) end = script.size();
    // A line ends with LF or CR LF.
    if (end > start && script[end - 1] == '\r') --end;
    ScriptWrite write;
    write.line = line;
    write.offset = start;
    int fields = 0;
    for (size_t p = start; p < end;) {
      if (script[p] == ' ' || script[p] == '\t') {
        ++p;
        continue;
      }
      size_t q = p;
      while (q < end && script[q] != ' ' && script[q] != '\t') ++q;
      const std::string field = script.substr(p, q - p);
      p = q;
      // A fourth field sets the count to 4 and ends the scan without parsing that field; the check
      // below then rejects the line.
      if (fields == 3) {
        fields = 4;
        break;
      }
      // A hex byte as a box takes it: "1A", "5", "0a0" and "0x1A" are bytes; "1G", "100"
      // and "0x" are not.
      const std::optional<int64_t> value = TypedValue(std::wstring(field.begin(), field.end()), 16, 0, 0xFF);
      if (!value) {
        problem->Format(L"Line %d: the %ls \"%ls\" is not a hex byte 00 to FF: nothing was written", line,
                        kFieldNames[fields], shown(field).c_str());
        return false;
      }
      write.bytes[fields] = static_cast<uint8_t>(*value);
      write.fields[fields] = shown(field);
      ++fields;
    }
    start = next;
    // Covers empty lines and lines holding only spaces or tabs.
    if (fields == 0) continue;  // a blank line
    if (fields != 3) {
      problem->Format(L"Line %d: expected a chip address, a register and a value: nothing was written", line);
      return false;
    }
    writes->push_back(write);
  }
  return true;
}
