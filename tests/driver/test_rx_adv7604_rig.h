// The second board's receiver object on a started device of the second board variant,
// with the board's receiver model behind the device's bus adapter, in virtual time.
// The receiver is built here directly (the device does not own one yet); a receiver
// the device does own is kept from ticking so that only this one talks to the chip.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "driver/source/avs_capture/chips/pca9539a.h"
#include "driver/source/avs_capture/chips/rx_adv7604.h"
#include "sim/rx_adv7604.h"
#include "tests/driver/driver_fixture.h"
#include "tests/driver/on_layer.h"

namespace drivertest {

using RxMap = sim::AdvReceiver::Map;

// A plain register file on the bus that writes down each transaction that reaches it:
// "w RR n" for a write of n data bytes from register RR, "r RR n" for a read of n
// bytes after the register number was written.
class RecordingChip : public sim::RegisterChip {
 public:
  RecordingChip() : RegisterChip(256) {}
  bool Write(const uint8_t* data, size_t length, sim::Ticks now) override {
    if (length == 1) {
      pending_ = data[0];
    } else if (length > 1) {
      log_.push_back(Line('w', data[0], length - 1));
    }
    return RegisterChip::Write(data, length, now);
  }
  bool Read(uint8_t* data, size_t length, sim::Ticks now) override {
    log_.push_back(Line('r', static_cast<uint8_t>(pending_), length));
    return RegisterChip::Read(data, length, now);
  }
  std::vector<std::string> Take() {
    std::vector<std::string> taken;
    taken.swap(log_);
    return taken;
  }

 private:
  static std::string Line(char kind, uint8_t reg, size_t count) {
    char text[32];
    std::snprintf(text, sizeof text, "%c %02x %zu", kind, reg, count);
    return text;
  }
  int pending_ = 0;
  std::vector<std::string> log_;
};

class RxTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    dev = StartSecondBoard(0, &rig);
    ASSERT_NE(dev, nullptr);
    rx = NewReceiver(dev);
    ASSERT_NE(rx, nullptr);
  }
  void TearDown() override {
    DeleteReceiver(rx);
    rx = nullptr;
    for (auto& [device, expander] : ownExpanders) {
      CPCA9539A* e = expander;
      kx::Call([e] { e->Destroy(1); });
      device->m_pExpander = nullptr;
    }
    ownExpanders.clear();
    DriverTest::TearDown();
  }

  // A started device on a second-variant board; its own receiver (if any) is stopped,
  // and it gets an expander object when it has none.
  CCaptureDevice* StartSecondBoard(uint32_t videoInputPin, Rig* out) {
    *out = AddBoard({}, kshost::InstallOptions{.boardIndex = 1, .videoInputPin = videoInputPin});
    if (host->StartDevice(out->id) != STATUS_SUCCESS) return nullptr;
    CCaptureDevice* device = Context(out->id);
    if (!device) return nullptr;
    kx::Call([&] {
      if (device->m_pHdmiReceiver2) device->m_pHdmiReceiver2->PowerChipSel(0, nullptr);
      if (!device->m_pExpander) {
        device->m_pExpander = new (NonPagedPool, KREL_POOL_TAG)
            CPCA9539A(device->m_pOsServices, device->m_pBusAdapter, PCA9539A_I2C_ADDRESS, 0xFF, 0xFF, 0xFF, 0xFF);
        ownExpanders.push_back({device, device->m_pExpander});
      }
    });
    // The device's own receiver selected its input at start: the chip starts each test
    // from its defaults again.
    sim::RegisterChip* chip = out->board->Receiver()->ResetInput();
    chip->SetReset(true);
    chip->SetReset(false);
    out->board->ClearLogs();
    return device;
  }
  CRXADV7604* NewReceiver(CCaptureDevice* device) {
    CRXADV7604* made = nullptr;
    kx::Call([&] {
      made = new (NonPagedPool, KREL_POOL_TAG) CRXADV7604(device->m_pOsServices, device->m_pBusAdapter, device);
    });
    return made;
  }
  static void DeleteReceiver(CRXADV7604* receiver) {
    if (receiver) kx::Call([receiver] { delete receiver; });
  }

  // Runs driver code on a layer thread (it waits on the bus and the clock).
  template <typename Fn>
  auto Do(Fn fn) {
    return OnLayer([&] { return fn(*rx); });
  }

  sim::AdvReceiver& Model() { return *rig.board->Receiver(); }
  // Registers of the model's maps as stored.
  UCHAR Io(UCHAR reg) { return Model().Get(RxMap::Io, reg); }
  UCHAR Cp(UCHAR reg) { return Model().Get(RxMap::Cp, reg); }
  UCHAR Afe(UCHAR reg) { return Model().Get(RxMap::Afe, reg); }
  sim::Board& Board() { return *rig.board; }
  uint64_t BusAccesses(int bus) { return rig.board->I2c(bus).Accesses(); }
  // Programs the map addresses (operating mode 0 with them).
  void ProgramMaps() { Do([](CRXADV7604& r) { r.InitRxMaps(); }); }
  void Plug(const sim::InputSignal& input) { rig.board->SetInput(input, kx::clock::Now()); }
  // Maps programmed, the operating mode applied, and for HDMI port A selected with
  // its termination on; for the analog modes the path the interface selection routes
  // (the AFE input mux and the sync sources) as well.
  void Receive(const sim::InputSignal& input, ULONG mode) {
    Plug(input);
    Do([mode](CRXADV7604& r) {
      r.InitRxMaps();
      r.ApplyOpModeRegisters(mode);
      if (mode == kRxOpModeHdmi) r.SelectHdmiPort(0, 1);
      if (mode == kRxOpModeComponent || mode == kRxOpModeGraphics) RouteAnalog(r, mode);
    });
  }
  // The aux input row of the analog mode's input: VGA 4, component 5.
  static const RxAuxInputRow* AnalogRow(ULONG mode) { return &RxAuxInputTable[mode == kRxOpModeGraphics ? 4 : 5]; }
  // The analog path registers the interface selection writes for the mode's input
  // (graphics lists its pins by channel 0, 1, 2, component by 0, 2, 1), without the
  // selection's other work.
  static void RouteAnalog(CRXADV7604& r, ULONG mode) {
    const BOOLEAN graphics = mode == kRxOpModeGraphics;
    const RxAuxInputRow* row = AnalogRow(mode);
    const ULONG* w = (graphics ? row->Graphics : row->Component)->Word;
    r.SetAfeInputMux(0, w[0]);
    r.SetAfeInputMux(1, graphics ? w[1] : w[2]);
    r.SetAfeInputMux(2, graphics ? w[2] : w[1]);
    r.WriteBit(r.Afe(), 0x02, 7, 1);
    if (graphics) {
      r.SetSyncSources(w[3], w[4], w[5], 0);
    } else {
      r.SetSyncSources(1, 1, w[3], 0);
    }
    r.SetSyncChannelSource(graphics ? 4 : 3, 0);
  }

  Rig rig;
  CCaptureDevice* dev = nullptr;
  CRXADV7604* rx = nullptr;
  std::vector<std::pair<CCaptureDevice*, CPCA9539A*>> ownExpanders;
};

inline sim::InputSignal Hdmi(uint32_t width, uint32_t height, bool interlaced = false, uint32_t num = 60,
                             uint32_t den = 1) {
  return {.kind = sim::InputKind::Hdmi, .width = width, .height = height, .interlaced = interlaced,
          .refreshNum = num, .refreshDen = den};
}
inline sim::InputSignal Analog(sim::InputKind kind, uint32_t width, uint32_t height, bool interlaced = false,
                               uint32_t num = 60, uint32_t den = 1) {
  sim::InputSignal input = Hdmi(width, height, interlaced, num, den);
  input.kind = kind;
  return input;
}

}  // namespace drivertest
