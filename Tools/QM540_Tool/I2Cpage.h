// The "I2C Access" page: one register access at a time on either I2C bus, with its
// sub-address and data widths, to a typed chip address or a chip from the list (whose
// bank or page register is switched around the access and restored after it); the
// read repeated every 500 ms into a log that can be saved; the converter's and the
// receiver's registers dumped into text files; and register scripts sent from a file.
// Every access is one HWACCESS_I2C request; a failed one is reported, never shown as
// a value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Tools/QM540_Tool/hw_access_records.h"
#include "platform/user/mfc/afxdlgs.h"

class CI2Cpage : public CPropertyPage {
  DECLARE_DYNAMIC(CI2Cpage)

 public:
  static constexpr UINT_PTR kPollTimer = 0;
  static constexpr UINT kPollPeriodMs = 500;
  static constexpr int kWidths = 4;  // 1 to 4 sub-address or data bytes
  static constexpr int kNoBank = -1;

  // One entry of the chip list (8-bit write address). A banked chip has a bank (or
  // page) register, and the entry names the bank it reaches.
  struct Chip {
    LPCWSTR name;
    uint8_t bus;
    uint8_t address;
    int bankRegister;  // kNoBank: none
    uint8_t bank;
  };
  static constexpr int kChipCount = 10;
  static const Chip kChips[kChipCount];

  // The receiver's register maps as the driver places them, in the dump's order.
  struct ReceiverMap {
    LPCWSTR name;
    uint8_t address;
  };
  static constexpr int kReceiverMapCount = 11;
  static const ReceiverMap kReceiverMaps[kReceiverMapCount];
  static constexpr uint8_t kConverterAddress = 0x30;
  static constexpr const wchar_t* kConverterDumpFile = L"V8897_Register_Dump.txt";
  static constexpr const wchar_t* kReceiverDumpFile = L"ADV7604_Register_Dump.txt";
  // A register script is text, one write a line: chip address, register and value,
  // each a hex byte, parted by blanks or tabs; lines end with LF or CR LF. A larger
  // file is no script.
  static constexpr size_t kScriptMaxBytes = 1024 * 1024;

  // How an access ended. The bank steps come before and after the access itself; a
  // box that holds no hex byte stops it before anything is sent (BadBox).
  enum class Outcome { Done, NoDevice, BadBox, BankCheckFailed, BankSwitchFailed, Failed, BankRestoreFailed };

  CI2Cpage();
  ~CI2Cpage() override;

  // One read (the data boxes show the bytes read, or nothing when it failed) or one
  // write, with the controls as they stand; the caller reports the outcome.
  Outcome ReadI2cRegisters();
  Outcome WriteI2cRegisters();
  // A row of the polling log: the sub-address byte the poll read and its value, or
  // what failed.
  void AddPollingRow(uint8_t subAddress, Outcome outcome);
  void SavePollingLog();
  void DumpVx8897Registers();
  void DumpAdv7604Registers();
  void RunRegisterScriptFile();

  afx_msg void OnAddressWidth1() { SetAddressWidth(1); }
  afx_msg void OnAddressWidth2() { SetAddressWidth(2); }
  afx_msg void OnAddressWidth3() { SetAddressWidth(3); }
  afx_msg void OnAddressWidth4() { SetAddressWidth(4); }
  afx_msg void OnDataWidth1() { SetDataWidth(1); }
  afx_msg void OnDataWidth2() { SetDataWidth(2); }
  afx_msg void OnDataWidth3() { SetDataWidth(3); }
  afx_msg void OnDataWidth4() { SetDataWidth(4); }
  afx_msg void OnNoAddress();
  afx_msg void OnChannel0();
  afx_msg void OnChannel1();
  afx_msg void OnSelectChipDirectly();
  afx_msg void OnChipChosen();
  afx_msg void OnRead();
  afx_msg void OnWrite();
  afx_msg void OnPolling();
  afx_msg void OnClearLog();
  afx_msg void OnTimer(UINT_PTR nIDEvent);

  int addressWidth() const { return m_addressWidth; }  // index 0..3
  int dataWidth() const { return m_dataWidth; }        // index 0..3
  int pollCount() const { return m_pollCount; }

  CComboBox m_chipList;
  CListCtrl m_pollList;
  CProgressCtrl m_progress;

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
  BOOL OnInitDialog() override;
  DECLARE_MESSAGE_MAP()

 private:
  enum class BankStep { Check, Switch, Restore };
  // One line of a register script.
  struct ScriptWrite {
    uint8_t bytes[3] = {};   // chip address, register, value
    std::wstring fields[3];  // as typed (as the page shows them)
    int line = 0;
    size_t offset = 0;  // of the line in the file
  };
  // The script's writes in file order; false, and *problem says which line is
  // malformed and why, when any is.
  static bool ParseScript(const std::string& script, std::vector<ScriptWrite>* writes, CString* problem);

  void SetAddressWidth(int bytes);
  void SetDataWidth(int bytes);
  // The chip whose bank frames the access: the chosen entry when the chip list is in
  // use and the entry has a bank register; else null.
  const Chip* BankedChip() const;
  HRESULT SwitchChipBank(BankStep step, const Chip& chip, uint8_t* saved);
  Outcome Access(bool write);
  // The chip address and the sub-address bytes (and for a write the data bytes after
  // them) as their boxes give them; false, and m_boxProblem says which box holds no
  // byte, when one does not.
  bool ReadBoxes(bool write, uint8_t* address, std::vector<uint8_t>* bytes);
  // A one-shot access's outcome in a message box (nothing when it succeeded).
  void Report(Outcome outcome, bool write);
  // One register of a dump: false when the read failed (*value is then 0).
  bool DumpRead(uint8_t address, uint8_t reg, uint8_t* value);

  CWnd* Item(UINT id) const { return GetDlgItem(static_cast<int>(id)); }
  void SetText(UINT id, LPCWSTR text);
  bool Checked(UINT id) const;
  void SetChecked(UINT id, bool checked);
  void Enable(UINT id, bool enable);
  // A box's text as a hexadecimal byte, 00 to FF with or without 0x; else none, and
  // m_boxProblem names the box by `label`.
  std::optional<uint8_t> HexOf(UINT id, LPCWSTR label);

  int m_addressWidth = 0;
  int m_dataWidth = 0;
  int m_pollCount = 0;
  int m_chipIndex = -1;
  ToolI2cRequest m_request = {};
  CString m_boxProblem;  // why the last access read no byte from a box
};
