// What the driver's tests share: the host core with the driver linked in, simulated
// boards behind the USB bus, all in virtual time.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "driver/source/avs_capture/capture_device.h"
#include "host/kshost_core.h"
#include "host/sim_usb_adapter.h"
#include "platform/kernel/kx.h"
#include "platform/usb/kx_usb.h"
#include "sim/board.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

namespace drivertest {

// A simulated board plugged into the bus and the host device in front of it.
struct Rig {
  std::shared_ptr<sim::Board> board;
  PDEVICE_OBJECT usbPdo = nullptr;
  kshost::DeviceId id = 0;
};

class DriverTest : public ::testing::Test {
 protected:
  // Virtual time unless a test runs in real time (the concurrency tests).
  virtual bool VirtualTime() const { return true; }

  void SetUp() override {
    if (VirtualTime()) kx::clock::UseVirtualTime();
    host = std::make_unique<kshost::Host>();
    ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
  }
  // The driver linked into the tests; a test may load a driver binary instead.
  virtual NTSTATUS LoadDriver() { return host->UseDriver(DriverEntry); }

  void TearDown() override {
    host.reset();  // removes every device still added
    for (Rig& rig : rigs) {
      PDEVICE_OBJECT pdo = rig.usbPdo;
      kx::Call([pdo] { kx::usb::DeleteDevice(pdo); });
    }
    rigs.clear();
  }

  // Plugs a board and adds a device for it with the installer's presets (plus
  // `extra`, applied after them). The host device's product id follows the board's.
  Rig AddBoard(const sim::BoardConfig& config = {}, const kshost::InstallOptions& install = {},
                const std::vector<kshost::RegistryPreset>& extra = {}) {
    Rig rig;
    rig.board = std::make_shared<sim::Board>(config);
    kx::io::PdoIdentity usbId;
    usbId.productId = config.usb.productId;
    usbId.instanceId = u"usb" + std::u16string(1, static_cast<char16_t>(u'0' + rigs.size() % 10));
    NTSTATUS plugged = STATUS_UNSUCCESSFUL;
    kx::Call([&] {
      plugged = kx::usb::PlugDevice(std::make_shared<kx::usb::SimUsbBackend>(rig.board), usbId, &rig.usbPdo);
    });
    EXPECT_EQ(plugged, STATUS_SUCCESS);

    kshost::DeviceConfig device;
    device.identity.productId = config.usb.productId;
    kshost::AddInstallerPresets(&device, install);
    device.presets.insert(device.presets.end(), extra.begin(), extra.end());
    PDEVICE_OBJECT usbPdo = rig.usbPdo;
    // IRPs below the driver go on to the bus's PDO with the driver's stack location.
    device.lowerEdge = [usbPdo](PDEVICE_OBJECT, PIRP irp) {
      IoSkipCurrentIrpStackLocation(irp);
      return IoCallDriver(usbPdo, irp);
    };
    EXPECT_EQ(host->AddDevice(device, &rig.id), STATUS_SUCCESS);
    rigs.push_back(rig);
    return rig;
  }

  // A value of the device's "DriverData" key.
  static kshost::RegistryPreset DriverData(const std::u16string& name, uint32_t value) {
    return kshost::RegistryPreset::Dword(kshost::RegistryPreset::Base::DriverKey, u"DriverData", name, value);
  }

  CCaptureDevice* Context(kshost::DeviceId id) const {
    PKSDEVICE device = host->KsDevice(id);
    return device ? static_cast<CCaptureDevice*>(device->Context) : nullptr;
  }

  std::unique_ptr<kshost::Host> host;
  std::vector<Rig> rigs;
};

}  // namespace drivertest
