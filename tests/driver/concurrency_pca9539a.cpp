// Two threads change different pins of one expander port at the same time, as the
// power paths, the receiver and the crossbar do (run under TSan as well). Every
// read-modify-write holds the I2C access mutex from its read to its write, so no
// write carries a stale copy of the other thread's pin: each output-register write
// changes at most one bit against the write before it, and both last levels stand.

#include <gtest/gtest.h>

#include <atomic>
#include <bitset>
#include <memory>
#include <ostream>
#include <string>

#include "tests/driver/pca9539a_rig.h"

namespace drivertest {
namespace {

struct RaceCase {
  const char* name;
  ULONG port;
  ULONG pinA, pinB;
  bool bDirect;  // pin B through a plain register update, as the board power-up does
};

void PrintTo(const RaceCase& c, std::ostream* os) { *os << c.name; }

const RaceCase kRaces[] = {
    {"port0_hot_plug_and_codec_reset", 0, 2, 5, false},
    {"port1_spi_route_and_receivers_power", 1, 1, 7, true},
};

class ExpanderRace : public ExpanderRig, public ::testing::WithParamInterface<RaceCase> {};

TEST_P(ExpanderRace, NoPinChangeIsLost) {
  const RaceCase& c = GetParam();
  constexpr int kRounds = 101;  // odd: each pin ends high, away from its start
  const UCHAR outReg = c.port == 0 ? PCA9539A_OUTPUT_P0 : PCA9539A_OUTPUT_P1;
  const UCHAR maskA = (UCHAR)(1u << c.pinA), maskB = (UCHAR)(1u << c.pinB);
  // Every pin an output, driven low.
  ASSERT_EQ(Do([](CPCA9539A& e) { return e.HardwareInit(0x00, 0x00, 0x00, 0x00); }), STATUS_SUCCESS);
  tap->Take();

  struct Race {
    std::atomic<int> finished{0};
    std::atomic<int> failures{0};
  };
  auto race = std::make_shared<Race>();
  CPCA9539A* chip = expander;
  auto toggle = [race, chip, c, outReg](ULONG pin, bool direct) {
    const UCHAR mask = (UCHAR)(1u << pin);
    for (int i = 0; i < kRounds; ++i) {
      const ULONG value = (i & 1) ? kPca9539aLow : kPca9539aHigh;
      const NTSTATUS status = direct ? chip->UpdateRegister(outReg, mask, value ? mask : 0)
                                     : chip->SetGPIO(c.port, pin, kPca9539aOutput, value);
      if (status != STATUS_SUCCESS) ++race->failures;
    }
    ++race->finished;
  };
  kx::StartThread("pin a", [toggle, c] { toggle(c.pinA, false); });
  kx::StartThread("pin b", [toggle, c] { toggle(c.pinB, c.bDirect); });
  ASSERT_TRUE(kx::clock::RunUntil([&] { return race->finished == 2; }, kx::sec(600)));
  EXPECT_EQ(race->failures, 0);

  int writes = 0;
  UCHAR last = 0x00;
  for (const ExpanderAccess& a : tap->Take()) {
    if (!a.write || a.reg != outReg) continue;
    ++writes;
    const UCHAR changed = a.value ^ last;
    EXPECT_LE(std::bitset<8>(changed).count(), 1u) << "write " << writes << ": " << std::hex << int(last) << " -> "
                                                   << int(a.value);
    EXPECT_EQ(changed & ~(maskA | maskB), 0) << "write " << writes;
    last = a.value;
  }
  EXPECT_EQ(writes, 2 * kRounds);
  EXPECT_EQ(Reg(outReg), maskA | maskB);
  EXPECT_EQ(Reg(c.port == 0 ? PCA9539A_CFG_P0 : PCA9539A_CFG_P1), 0x00);
}

INSTANTIATE_TEST_SUITE_P(Pins, ExpanderRace, ::testing::ValuesIn(kRaces),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace drivertest
