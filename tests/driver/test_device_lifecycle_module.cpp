// The driver binary of this build (kxcap64.so, or kxcap.so in the 32-bit build) loads
// in the host by path and starts a device.

#include <cstring>

#include "tests/driver/driver_fixture.h"

namespace drivertest {
namespace {

#ifdef KXCAP_MODULE_PATH
class DriverBinary : public DriverTest {
 protected:
  NTSTATUS LoadDriver() override { return host->LoadDriver(KXCAP_MODULE_PATH); }
};

TEST_F(DriverBinary, LoadsAndStartsADevice) {
  Rig rig = AddBoard();
  ASSERT_EQ(host->StartDevice(rig.id), STATUS_SUCCESS);
  EXPECT_FALSE(rig.board->CommandLog().empty());  // the descriptor was read from flash
  EXPECT_EQ(host->StopDevice(rig.id), STATUS_SUCCESS);
  EXPECT_EQ(host->RemoveDevice(rig.id), STATUS_SUCCESS);
  EXPECT_EQ(kx::pool::Stats(KREL_POOL_TAG).live, 0) << kx::pool::LiveReport();
}
#endif

TEST(DriverVersion, DiffersOnlyByBuild) {
  EXPECT_STREQ(g_DriverVersionText, sizeof(void*) == 8 ? "1.0.64.49" : "1.0.0.49");
}

}  // namespace
}  // namespace drivertest
