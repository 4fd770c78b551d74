// A simulated board on the USB bus with the driver's CUsbDevice (and optionally its
// CFx3Bridge) on top, in virtual time: the rig of the USB-device, bridge and chip
// service tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "driver/source/avs_capture/fx3_bridge.h"
#include "driver/source/avs_capture/usb_device.h"
#include "host/sim_usb_adapter.h"
#include "platform/kernel/kx.h"
#include "platform/usb/kx_usb.h"
#include "sim/board.h"

namespace drivertest {

constexpr ULONG kKrel = KX_TAG('K', 'r', 'e', 'l');

class UsbBoardRig : public ::testing::Test {
 protected:
  void SetUp() override { kx::clock::UseVirtualTime(); }
  void TearDown() override { Unplug(); }

  // Driver code that waits on the clock runs on a layer thread.
  static void Run(const std::function<void()>& fn) { ASSERT_TRUE(kx::Call(fn)); }

  void Plug(const sim::BoardConfig& config = {}) {
    board = std::make_shared<sim::Board>(config);
    kx::io::PdoIdentity id;
    id.productId = config.usb.productId;
    id.instanceId = u"rig1";
    ASSERT_EQ(kx::usb::PlugDevice(std::make_shared<kx::usb::SimUsbBackend>(board), id, &pdo), STATUS_SUCCESS);
    ksDevice.PhysicalDeviceObject = pdo;
  }
  // Constructs the USB device and opens it; with `bridge` also the bridge, pipes chosen.
  void Open(bool withBridge = true) {
    Run([&] {
      usb = new (NonPagedPool, kKrel) CUsbDevice(&ksDevice);
      ASSERT_NE(usb, nullptr);
      openStatus = usb->Open();
      if (withBridge && NT_SUCCESS(openStatus)) {
        bridge = new (NonPagedPool, kKrel) CFx3Bridge(usb);
        ASSERT_NE(bridge, nullptr);
        ASSERT_EQ(bridge->SelectPipes(), STATUS_SUCCESS);
      }
    });
  }
  void PlugAndOpen(const sim::BoardConfig& config = {}) {
    Plug(config);
    Open();
    ASSERT_EQ(openStatus, STATUS_SUCCESS);
    board->ClearLogs();
  }
  void Unplug() {
    Run([&] {
      if (bridge) bridge->Destroy(1);
      bridge = nullptr;
      if (usb) usb->Destroy(1);
      usb = nullptr;
      if (pdo) kx::usb::DeleteDevice(pdo);
      pdo = nullptr;
    });
  }
  std::vector<std::vector<uint8_t>> Packets() const {
    std::vector<std::vector<uint8_t>> packets;
    for (const sim::CommandRecord& r : board->CommandLog()) packets.push_back(r.packet);
    return packets;
  }

  std::shared_ptr<sim::Board> board;
  PDEVICE_OBJECT pdo = nullptr;
  KSDEVICE ksDevice{};
  CUsbDevice* usb = nullptr;
  CFx3Bridge* bridge = nullptr;
  NTSTATUS openStatus = STATUS_PENDING;
};

}  // namespace drivertest
