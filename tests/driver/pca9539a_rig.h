// The GPIO expander object on the second board's simulated expander, through the real
// bus adapter, I2C access object and bridge; a tap between the bus and the expander
// model records every access that reaches the chip.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <vector>

#include "driver/source/avs_capture/bus_adapter.h"
#include "driver/source/avs_capture/chips/pca9539a.h"
#include "driver/source/avs_capture/i2c_access.h"
#include "driver/source/avs_capture/os_services.h"
#include "tests/driver/chip_tap.h"
#include "tests/driver/usb_board_rig.h"

namespace drivertest {

// One access that reached the expander: a register write, or the write of a register
// number followed by a one-byte read (`value` is what the chip answered).
struct ExpanderAccess {
  bool write;
  uint8_t reg;
  uint8_t value;
  bool operator==(const ExpanderAccess&) const = default;
};
inline ExpanderAccess Rd(uint8_t reg, uint8_t value) { return {false, reg, value}; }
inline ExpanderAccess Wr(uint8_t reg, uint8_t value) { return {true, reg, value}; }
inline void PrintTo(const ExpanderAccess& a, std::ostream* os) {
  char text[16];
  std::snprintf(text, sizeof text, "%s %02x %02x", a.write ? "w" : "r", a.reg, a.value);
  *os << text;
}

// The tap at the expander's address, its accesses without their times.
class ExpanderTap : public ChipTap {
 public:
  using ChipTap::ChipTap;
  std::vector<ExpanderAccess> Take() {
    std::vector<ExpanderAccess> accesses;
    for (const TappedAccess& a : ChipTap::Take()) accesses.push_back({a.write, a.reg, a.value});
    return accesses;
  }
};

class ExpanderRig : public UsbBoardRig {
 protected:
  void SetUp() override {
    UsbBoardRig::SetUp();
    PlugAndOpen();  // the second board variant: the expander is fitted
    ASSERT_NE(board->Expander(), nullptr);
    tap = std::make_unique<ExpanderTap>(board->Expander());
    board->AttachChip(0, sim::kExpanderAddress, tap.get());
    Run([&] {
      access = new (NonPagedPool, kKrel) CI2CAccess(usb, bridge, nullptr);
      adapter = new (NonPagedPool, kKrel) CBusAdapter(access);
      services = new (NonPagedPool, kKrel) COsServices();
      ASSERT_TRUE(access && adapter && services);
      expander = new (NonPagedPool, kKrel)
          CPCA9539A(services, adapter, PCA9539A_I2C_ADDRESS, 0xFF, 0xFF, 0xFF, 0xFF);
      ASSERT_NE(expander, nullptr);
    });
  }
  void TearDown() override {
    Run([&] {
      if (expander) expander->Destroy(1);
      if (services) services->Destroy(1);
      if (adapter) adapter->Destroy(1);
      if (access) access->Release();
    });
    UsbBoardRig::TearDown();
  }

  // Runs an operation of the expander on a layer thread; its status.
  NTSTATUS Do(const std::function<NTSTATUS(CPCA9539A&)>& operation) {
    NTSTATUS status = STATUS_PENDING;
    Run([&] { status = operation(*expander); });
    return status;
  }
  NTSTATUS SetGpio(ULONG port, ULONG number, ULONG direction, ULONG value) {
    return Do([=](CPCA9539A& e) { return e.SetGPIO(port, number, direction, value); });
  }
  // The model's registers as stored.
  uint8_t Reg(uint8_t reg) const { return board->Expander()->Get(reg); }
  void FailExpander(int reg, uint32_t nth = 0) { board->FailI2c(0, {sim::kExpanderAddress, reg, nth}); }

  std::unique_ptr<ExpanderTap> tap;
  CI2CAccess* access = nullptr;
  CBusAdapter* adapter = nullptr;
  COsServices* services = nullptr;
  CPCA9539A* expander = nullptr;
};

}  // namespace drivertest
