// The first board's analog digitizer object on a simulated board of the first variant,
// through the real bus adapter, I2C access object and bridge, in virtual time. The
// board's digitizer, amplifier and codec models log what reaches them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "driver/source/avs_capture/bus_adapter.h"
#include "driver/source/avs_capture/chips/tvp7002.h"
#include "driver/source/avs_capture/i2c_access.h"
#include "driver/source/avs_capture/os_services.h"
#include "tests/driver/usb_board_rig.h"
#include "tests/driver/on_layer.h"

namespace drivertest {

using RegValue = std::pair<uint8_t, uint8_t>;

inline sim::InputSignal AnalogInput(sim::InputKind kind, uint32_t width, uint32_t height, bool interlaced,
                                    uint32_t num, uint32_t den = 1) {
  sim::InputSignal in;
  in.kind = kind;
  in.width = width;
  in.height = height;
  in.interlaced = interlaced;
  in.refreshNum = num;
  in.refreshDen = den;
  return in;
}
// Television rates are 59.94 Hz (fields when interlaced) unless 50 is given.
inline sim::InputSignal Component(uint32_t width, uint32_t height, bool interlaced = false, uint32_t rate = 60) {
  return rate == 60 ? AnalogInput(sim::InputKind::Component, width, height, interlaced, 60000, 1001)
                    : AnalogInput(sim::InputKind::Component, width, height, interlaced, rate);
}
inline sim::InputSignal Vga(uint32_t width, uint32_t height, uint32_t rate = 60) {
  return AnalogInput(sim::InputKind::Vga, width, height, false, rate);
}

class Tvp7002Rig : public UsbBoardRig {
 protected:
  void SetUp() override {
    UsbBoardRig::SetUp();
    sim::BoardConfig config;
    config.variant = sim::BoardVariant::First;
    PlugAndOpen(config);
    ASSERT_NE(board->Digitizer(), nullptr);
    Run([&] {
      access = new (NonPagedPool, kKrel) CI2CAccess(usb, bridge, nullptr);
      adapter = new (NonPagedPool, kKrel) CBusAdapter(access);
      services = new (NonPagedPool, kKrel) COsServices();
      ASSERT_TRUE(access && adapter && services);
      tvp = new (NonPagedPool, kKrel) CBrixVDecoderTVP7002(services, adapter);
      ASSERT_NE(tvp, nullptr);
    });
  }
  void TearDown() override {
    Run([&] {
      delete tvp;
      if (services) services->Destroy(1);
      if (adapter) adapter->Destroy(1);
      if (access) access->Release();
    });
    UsbBoardRig::TearDown();
  }

  // Driver code on a layer thread (it waits on the bus and the clock).
  template <typename Fn>
  auto Do(Fn fn) {
    return OnLayer([&] { return fn(*tvp); });
  }
  // Driver code on a thread of its own; the flag turns true when it has returned.
  std::shared_ptr<std::atomic<bool>> Begin(std::function<void(CBrixVDecoderTVP7002&)> fn) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    CBrixVDecoderTVP7002* object = tvp;
    kx::StartThread("tvp7002 caller", [done, object, fn] {
      fn(*object);
      *done = true;
    });
    return done;
  }

  void Plug(const sim::InputSignal& input) { board->SetInput(input, kx::clock::Now()); }
  ULONG PowerSet(ULONG on) {
    ULONG settle = 0xFFFFFFFF;
    Do([&](CBrixVDecoderTVP7002& t) { t.PowerSet(on, &settle); });
    return settle;
  }
  // Powered on, and the first tick run; the logs start after it.
  void PowerOnAndTick() {
    PowerSet(1);
    kx::clock::Advance(kx::ms(500));
  }
  void ClearLogs() {
    Model().ClearAccessLog();
    Amp().ClearWriteLog();
    board->Codec()->ClearWriteLog();
    board->ClearLogs();
  }

  sim::DigitizerTvp7002& Model() { return *board->Digitizer(); }
  sim::AmplifierThs7347& Amp() { return *board->Amplifier(); }
  uint8_t Reg(uint8_t reg) { return Model().Get(reg); }
  // The digitizer's register writes since the log was cleared, in order.
  std::vector<RegValue> Writes() {
    std::vector<RegValue> writes;
    for (const auto& a : Model().AccessLog())
      if (a.write) writes.push_back({a.reg, a.value});
    return writes;
  }
  // Reads of one digitizer register since the log was cleared.
  size_t ReadsOf(uint8_t reg) {
    size_t n = 0;
    for (const auto& a : Model().AccessLog()) n += !a.write && a.reg == reg;
    return n;
  }
  std::vector<RegValue> AmpWrites() {
    std::vector<RegValue> writes;
    for (const auto& w : Amp().WriteLog()) writes.push_back({w.reg, w.value});
    return writes;
  }
  std::vector<RegValue> CodecWrites() {
    std::vector<RegValue> writes;
    for (const auto& w : board->Codec()->WriteLog()) writes.push_back({w.reg, w.value});
    return writes;
  }
  void FailDigitizer(int reg, uint32_t nth = 0) { board->FailI2c(0, {sim::kDigitizerAddress, reg, nth}); }

  CI2CAccess* access = nullptr;
  CBusAdapter* adapter = nullptr;
  COsServices* services = nullptr;
  CBrixVDecoderTVP7002* tvp = nullptr;
};

}  // namespace drivertest
