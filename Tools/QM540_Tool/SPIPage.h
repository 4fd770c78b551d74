// The "SPI Access" page: reads, programs and erases the bridge's firmware flash and
// the FPGA's configuration flash, the board serial in a flash's last page, the
// flash status register and its write protection, and a program-and-read-back test
// loop. The buffer pins route the SPI bus before every operation; image reads and
// writes run on one worker thread at a time, watched by the page's 1 s timers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Tools/QM540_Tool/hw_access_records.h"
#include "platform/user/mfc/afxdlgs.h"

// The test images the test loop programs (chosen on the page; empty at start).
extern std::wstring g_strFx3FwPath;
extern std::wstring g_strFpgaFwPath;

class CSPIPage : public CPropertyPage {
  DECLARE_DYNAMIC(CSPIPage)

 public:
  enum Target : uint8_t { kNoTarget = 0, kBridgeFlash = 1, kFpgaFlash = 2 };
  enum Access : uint8_t { kFx3Spi = 0, kSwSpi = 1 };
  // Watch timers of the write and read workers, and the bridge and FPGA test loops.
  static constexpr UINT_PTR kWriteTimer = 0;
  static constexpr UINT_PTR kReadTimer = 1;
  static constexpr UINT_PTR kBridgeLoopTimer = 2;
  static constexpr UINT_PTR kFpgaLoopTimer = 3;
  static constexpr UINT kTimerMs = 1000;

  static constexpr uint8_t kFlashSelector = 2;
  static constexpr uint32_t kPageBytes = 256;
  static constexpr uint32_t kBlockBytes = 512;
  static constexpr uint32_t kSectorPages = 256;  // 64 KB
  // The serial's 12 digits in a flash's last page.
  static constexpr uint32_t kSerialOffset = 224;
  static constexpr uint32_t kSerialDigits = 12;
  // Status-register values of the three write-protect modes.
  static constexpr uint8_t kNoProtect = 0x00;
  static constexpr uint8_t kSwProtect = 0x1C;
  static constexpr uint8_t kHwProtect = 0x9C;

  CSPIPage();
  ~CSPIPage() override;

  // Routes the SPI bus to `target` through `access`: bridge GPIO 57 and expander pins
  // P0.7 and P1.1. Any failed step fails the routing and ends it there; S_OK without
  // a target (nothing is sent).
  HRESULT SetSpiBufferPin(uint8_t target, uint8_t access);

  // True while a write or read worker runs. WaitForWorker blocks until none does
  // (the page's end, and tests that wait for a worker deterministically).
  bool WorkerRunning() const;
  void WaitForWorker();

  uint8_t target() const { return m_target; }
  uint8_t access() const { return m_access; }
  int32_t writePageCount() const { return m_writePageCount; }
  int32_t readPageCount() const { return m_readPageCount; }
  int32_t pagesWritten() const;
  uint64_t pagesRead() const;
  uint64_t fileSum() const { return m_fileSum; }
  bool testMode() const { return m_testMode != 0; }

  afx_msg void OnTarget();
  afx_msg void OnAccess();
  afx_msg void OnReadSize();
  afx_msg void OnWpMode();
  afx_msg void OnOperation();
  afx_msg void OnOpenFile();
  afx_msg void OnFx3Image();
  afx_msg void OnFpgaImage();
  afx_msg void OnTestStart();
  afx_msg void OnTestStop();
  afx_msg void OnSerialRead();
  afx_msg void OnSerialWrite();
  afx_msg void OnSerialChange();
  afx_msg void OnSerialKind();
  afx_msg void OnTimer(UINT_PTR nIDEvent);

 protected:
  BOOL OnInitDialog() override;
  DECLARE_MESSAGE_MAP()

 private:
  // How a worker ended.
  enum class Outcome : uint8_t { Succeeded, RequestFailed, FileFailed, Stopped };
  // What one worker does, fixed when it starts: later changes on the page do not
  // reach a running worker.
  struct Job {
    bool write = false;
    uint8_t target = kNoTarget;
    int32_t pages = 0;      // pages to program or to read
    uint64_t remaining = 0;  // write: image bytes not yet programmed
    bool zeroPadding = false;
    // Bridge flash write: pages from here on past the image's end are left as they
    // are, so the board descriptor and serial in the last sector survive.
    int32_t keepFrom = 0;
    int wpMode = 0;
    bool timed = false;
    std::FILE* file = nullptr;
    CComPtr<IKsPropertySet> set;
  };
  // What the worker shares with the page, under m_progressMutex.
  struct Progress {
    bool running = false;
    Outcome outcome = Outcome::Succeeded;
    int32_t pagesWritten = 0;
    uint64_t pagesRead = 0;
    int32_t pages = 0;  // the running job's page count
    uint64_t readSum = 0;
    double elapsed = 0;
    // A protection step of the worker that failed (its message, shown by the timer).
    std::wstring protectionFailure;
  };

  static UINT FlashWriteWorker(LPVOID param);
  static UINT FlashReadWorker(LPVOID param);
  void RunWrite();
  void RunRead();
  void WorkerEnded(Outcome outcome);
  Progress Snapshot() const;
  bool StartWorker(bool write);

  void FlashWrite();
  void FlashRead();
  // Erases sectors 0 to `lastSector` (the whole chip on the bridge flash from sector
  // 7 on) and programs the erased pages from `keepFrom` on back as they were, and the
  // bytes past `imageEnd` of the page it ends in (a write's image). False when it
  // failed or had no target.
  bool FlashErase(uint32_t lastSector, uint32_t keepFrom, uint64_t imageEnd = 0);
  void OnWriteTick();
  void OnReadTick();
  void OnLoopTick(int loop);

  void ReadSerialId();
  void WriteSerialId();
  void ReadStatusRegister();
  void WriteStatusRegister();
  // The common head of the serial group: status line, target and routing.
  bool SerialHead(bool writing);

  // The status write of one protection step in the dialog thread; a failure is shown
  // and the caller goes on.
  void DisableWriteProtect();
  void EnableWriteSWProtect();
  void EnableWriteHWProtect();
  void ProtectByMode();

  // Flash requests on the page's one record, dialog thread only.
  HRESULT ReadBlocks(uint32_t firstPage, uint32_t pages, uint8_t* out);
  HRESULT ProgramPage(uint32_t page, const uint8_t* bytes);
  HRESULT EraseSector(uint8_t sector);

  bool Bound();
  // Refuses a flash operation while a worker runs; true when one runs.
  bool Busy();
  void EndTestLoop();
  void FailedTrial();
  void SetStatus(LPCWSTR text);
  void SetText(UINT id, LPCWSTR text);
  std::wstring Text(UINT id) const;
  bool Checked(UINT id) const;
  CComboBox* Combo(UINT id) const;
  CProgressCtrl* ProgressBar() const;
  void ShowSerialLength();
  // Sums a whole file byte by byte; false when it cannot be opened or read.
  static bool SumFile(const std::wstring& path, uint64_t* sum, uint64_t* length);

  uint8_t m_target = kNoTarget;
  uint8_t m_access = kFx3Spi;
  int32_t m_writePageCount = 0;
  int32_t m_readPageCount = 0;
  uint64_t m_fileSum = 0;
  int m_wpMode = 0;
  int m_serialKind = 0;  // what "Read" and "Write" act on: 0 the serial, 1 the status register
  ToolSpiFlashRequest m_request{};
  std::unique_ptr<CFileDialog> m_fileDialog;

  // Test loop state (dialog thread).
  int32_t m_trialCount = 0;
  int32_t m_testCount = 0;
  int32_t m_failCount = 0;
  int m_testKind = -1;
  uint8_t m_testMode = 0;
  uint8_t m_writeRequest[2] = {0, 0};
  uint8_t m_readRequest[2] = {0, 0};

  // The worker: its job (set before it starts, then its own), its progress, and the
  // operator's stop.
  Job m_job;
  mutable std::mutex m_progressMutex;
  std::condition_variable m_workerEnded;
  Progress m_progress;
  std::atomic<bool> m_stop{false};
};
