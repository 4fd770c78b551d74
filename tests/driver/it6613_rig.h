// The HDMI transmitter object on a started device of the first board variant, with the
// board's transmitter model (and a display a test plugs) behind the device's bus
// adapter, in virtual time. The object is built here directly; one the device owns is
// kept from ticking so that only this one talks to the chip, and so is the device's
// receiver.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "driver/source/avs_capture/chips/it6603.h"
#include "driver/source/avs_capture/chips/it6613.h"
#include "driver/source/avs_capture/chips/tvp7002.h"
#include "sim/it6613.h"
#include "tests/driver/driver_fixture.h"
#include "tests/driver/on_layer.h"

namespace drivertest {

// ---- EDID images ----

inline void Checksum(std::vector<uint8_t>* block) {
  block->resize(sim::kEdidBlock, 0);
  const unsigned sum = std::accumulate(block->begin(), block->end() - 1, 0u);
  block->back() = static_cast<uint8_t>(0x100 - (sum & 0xFF));
}

// A base block with `extensions` extension blocks to follow.
inline std::vector<uint8_t> BaseBlock(uint8_t extensions) {
  std::vector<uint8_t> b = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x2D, 0x4B, 0x01, 0x00};
  b.resize(sim::kEdidBlock, 0);
  b[18] = 1;  // EDID 1.3
  b[19] = 3;
  b[126] = extensions;
  Checksum(&b);
  return b;
}

// A CEA-861 revision 3 extension with these data blocks; `dtdOffset` < 0: just after them.
inline std::vector<uint8_t> CeaBlock(const std::vector<uint8_t>& dataBlocks, int dtdOffset = -1) {
  std::vector<uint8_t> b = {0x02, 0x03, 0x00, 0x70};
  b.insert(b.end(), dataBlocks.begin(), dataBlocks.end());
  b[2] = static_cast<uint8_t>(dtdOffset < 0 ? b.size() : dtdOffset);
  Checksum(&b);
  return b;
}

// Data blocks: an HDMI vendor-specific block (payload `length` bytes: the identifier,
// the physical address and, from 6 on, the deep-colour byte), another vendor's, an
// audio block of one descriptor, a speaker allocation block and a video block.
inline std::vector<uint8_t> HdmiVsdb(uint8_t length = 7, uint8_t deepColour = 0x30) {
  std::vector<uint8_t> d = {static_cast<uint8_t>(0x60 | length), 0x03, 0x0C, 0x00, 0x10, 0x00};
  if (length >= 6) d.push_back(deepColour);
  while (d.size() < 1u + length) d.push_back(0x2D);
  return d;
}
inline std::vector<uint8_t> OtherVsdb() { return {0x65, 0xD8, 0x5D, 0xC4, 0x01, 0x78}; }
// The HDMI Forum block of an HDMI 2.0 display (identifier C4-5D-D8): version 1, 600
// MHz, SCDC and read requests (its sixth payload byte, 0xC8, is no deep-colour byte),
// 4:2:0 deep colour.
inline std::vector<uint8_t> ForumVsdb() { return {0x67, 0xD8, 0x5D, 0xC4, 0x01, 0x78, 0xC8, 0x03}; }
// A monitor's variable-refresh block (identifier 00-00-1A) with 0x40 in its sixth byte.
inline std::vector<uint8_t> FreesyncVsdb() { return {0x68, 0x1A, 0x00, 0x00, 0x01, 0x01, 0x30, 0x40, 0x00}; }
inline std::vector<uint8_t> AudioDb() { return {0x23, 0x09, 0x07, 0x07}; }
inline std::vector<uint8_t> SpeakerDb() { return {0x83, 0x01, 0x00, 0x00}; }
// A speaker allocation block of length 0, which some HDMI displays carry before their
// HDMI block.
inline std::vector<uint8_t> EmptySpeakerDb() { return {0x80}; }
inline std::vector<uint8_t> VideoDb() { return {0x43, 0x90, 0x04, 0x10}; }

inline std::vector<uint8_t> Join(const std::vector<std::vector<uint8_t>>& parts) {
  std::vector<uint8_t> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

inline sim::Display HdmiDisplay() { return {Join({BaseBlock(1), CeaBlock(Join({AudioDb(), HdmiVsdb()}))}), {}}; }
inline sim::Display DviDisplay() { return {BaseBlock(0), {}}; }

// The sum of a frame's bytes (header, checksum and payload) modulo 256: 0 when right.
inline uint8_t FrameSum(const std::vector<uint8_t>& frame) {
  return static_cast<uint8_t>(std::accumulate(frame.begin(), frame.end(), 0u));
}

class TxTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    rig = AddBoard({.variant = sim::BoardVariant::First}, kshost::InstallOptions{.boardIndex = 0});
    ASSERT_EQ(host->StartDevice(rig.id), STATUS_SUCCESS);
    dev = Context(rig.id);
    ASSERT_NE(dev, nullptr);
    // The device's own chips stay still: its transmitter would talk to the model too,
    // and its receiver would store InfoFrames over the test's.
    kx::Call([d = dev] {
      if (d->m_pHdmiTransmitter) d->m_pHdmiTransmitter->StopTimer();
      if (d->m_pHdmiReceiver1) d->m_pHdmiReceiver1->StopTimer();
      if (d->m_pDigitizer) d->m_pDigitizer->StopTimer();
    });
    ASSERT_NE(rig.board->Transmitter(), nullptr);
    Make();
  }
  void TearDown() override {
    Drop();
    DriverTest::TearDown();
  }

  // A new transmitter object (the device's LTCS as it is now).
  void Make() {
    Drop();
    kx::Call([&] { tx = new (NonPagedPool, KREL_POOL_TAG) CTXIT6613(dev->m_pOsServices, dev->m_pBusAdapter, dev); });
    ASSERT_NE(tx, nullptr);
  }
  void Drop() {
    if (CTXIT6613* t = tx) kx::Call([t] { delete t; });
    tx = nullptr;
  }

  template <typename Fn>
  void Do(Fn fn) {
    OnLayer([&] { fn(*tx); });
  }
  void PowerOn() {
    Do([](CTXIT6613& t) { t.PowerSet(1, nullptr); });
  }
  // Powered, then the first tick (500 ms) and `more` ticks after it, each done (a tick
  // takes its bus time and delays: 100 ms is ample).
  void PowerOnAndTick(int more = 0) {
    PowerOn();
    kx::clock::Advance(kx::ms(600) + kx::sec(more));
  }
  void Ticks(int n) { kx::clock::Advance(kx::sec(n)); }

  // The received audio InfoFrame the device holds for the transmitter.
  void Received(const std::vector<uint8_t>& payload) {
    ReceivedInfoFrames frames{};
    frames.AudioType = 0x84;
    frames.AudioVersion = 1;
    frames.AudioLength = 10;
    for (size_t i = 0; i < payload.size() && i < 5; ++i) frames.AudioPayload[i] = payload[i];
    kx::Call([&] { dev->StoreReceivedInfoFrames(frames); });
  }

  sim::HdmiTransmitter& Model() { return *rig.board->Transmitter(); }
  sim::TransmitterOutput Out() { return Model().Output(); }

  Rig rig;
  CCaptureDevice* dev = nullptr;
  CTXIT6613* tx = nullptr;
};

}  // namespace drivertest
