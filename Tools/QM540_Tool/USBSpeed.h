// The "USB Speed" page: starts the driver's USB throughput test, polls its good and
// failed transfer counts every 100 ms and shows the rate in KB/s.
#pragma once

#include <cstdint>

#include "Tools/QM540_Tool/hw_access_records.h"
#include "platform/user/mfc/afxdlgs.h"

class USBSpeed : public CPropertyPage {
  DECLARE_DYNAMIC(USBSpeed)

 public:
  static constexpr UINT_PTR kTickTimer = 0;
  static constexpr UINT kTickMs = 100;
  // Bytes per good transfer: the small size before FPGA version 39 (or when the
  // version cannot be read), the large one from it on.
  static constexpr uint32_t kSmallXferSize = 16376;
  static constexpr uint32_t kLargeXferSize = 65536;
  static constexpr uint32_t kLargeXferFromVersion = 39;
  // The test times a user may type, in seconds (0: the driver's 60 s).
  static constexpr long kMaxTestSeconds = 86400;

  // The clock the rate is measured on, in milliseconds since the program started.
  // Null puts the layer's clock back.
  using Clock = int32_t (*)();
  static void SetClock(Clock clock);

  USBSpeed();
  ~USBSpeed() override;

  afx_msg void OnBurstLength();
  afx_msg void OnPacketsPerXfer();
  afx_msg void OnXferTest();
  afx_msg void OnTimer(UINT_PTR nIDEvent);

 protected:
  BOOL OnInitDialog() override;
  DECLARE_MESSAGE_MAP()

 private:
  void StartXfer();
  void StopXfer();
  void Tick();
  void SetNumber(UINT id, int32_t value);
  // The test's power-down holds the frame-rate converter in reset (expander pin 0.4
  // low), and only a capture's format would release it: the pin's level before the
  // start is noted and given back when the test ends.
  void NoteConverterLine();
  void RestoreConverterLine();

  UsbXferTest m_test{};
  uint32_t m_goodSnapshot = 0;
  uint32_t m_failSnapshot = 0;
  uint32_t m_previousGood = 0;
  uint8_t m_firstTickDone = 0;
  int64_t m_speed = 0;
  uint64_t m_xferSize = kSmallXferSize;
  uint32_t m_endpointSize = 0;
  // The clock at the end of the last tick.
  int32_t m_lastTickClock = 0;
  // The converter's reset line was released (high) before the test: 1, else 0.
  bool m_converterReleased = false;
  // What the two disabled lists hold; nothing sends them.
  int m_burstLength = 16;
  int m_packetsPerXfer = 1;
};
