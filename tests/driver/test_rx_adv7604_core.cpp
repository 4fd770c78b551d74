// The receiver object on the simulated board in virtual time: creation (aux inputs and
// the routing pins), the tick and power chip select, the reset pulse, the programming
// of the map addresses, the operating-mode register sets and the EDID load.

#include <vector>

#include "tests/driver/test_rx_adv7604_rig.h"

namespace drivertest {
namespace {

using RxCore = RxTest;

// ---- creation ----

TEST_F(RxCore, VideoInputPinChoosesTheAuxInputAndTheRoutingPins) {
  struct Row {
    uint32_t videoInputPin;
    UCHAR aux;
    bool hdmiRoute;  // P0.0 high, P0.1 low
  };
  // VideoInputPin 1 gives aux 5 and pin 2 gives aux 4. Pins 0 and 7 both give aux 0, but only pin
  // 0 sets the HDMI routing.
  const Row rows[] = {{0, 0, true}, {1, 5, false}, {2, 4, false}, {7, 0, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "VideoInputPin " << row.videoInputPin);
    Rig other;
    // A separate rig and board are started with this pin value, so the fixture's own receiver is
    // left untouched.
    CCaptureDevice* device = StartSecondBoard(row.videoInputPin, &other);
    ASSERT_NE(device, nullptr);
    CRXADV7604* receiver = NewReceiver(device);
    ASSERT_NE(receiver, nullptr);
    EXPECT_EQ(receiver->m_CurrAuxInputId, row.aux);
    EXPECT_EQ(receiver->m_CurrSecondaryInputId, row.aux);
    EXPECT_EQ(receiver->m_ReceiverActive, 1);
    // Both routing pins high first, then the pair for the input type: the pair ends as
    // the input type wants it and is never both low on the way (the log holds changes).
    bool p0 = true, p1 = true;
    // Replays the changes of pins 0 and 1 from their initial high levels, checking that at no
    // point are both low.
    for (const sim::PinEvent& e : other.board->ExpanderLog()) {
      if (e.pin > 1) continue;
      EXPECT_TRUE(e.output);
      (e.pin == 0 ? p0 : p1) = e.level;
      EXPECT_TRUE(p0 || p1);
    }
    // The final levels follow the input type: P0.0 high and P0.1 low for HDMI, and the reverse
    // otherwise.
    EXPECT_EQ(other.board->Expander()->PinLevel(sim::ExpanderPin(0, 0)), row.hdmiRoute);
    EXPECT_EQ(other.board->Expander()->PinLevel(sim::ExpanderPin(0, 1)), !row.hdmiRoute);
    EXPECT_TRUE(other.board->Expander()->PinDriven(sim::ExpanderPin(0, 0)));
    DeleteReceiver(receiver);
  }
}

// ---- tick and power chip select ----

TEST_F(RxCore, TicksStartHalfASecondAfterPowerOnAndComeEvery200Ms) {
  Do([](CRXADV7604& r) { r.PowerChipSel(1, nullptr); });
  const kx::Ticks start = kx::clock::Now();
  const struct {
    LONGLONG advanceMs;
    LONGLONG lastTickMs;  // after power-on; -1: none yet
  } steps[] = {{499, -1}, {1, 500}, {199, 500}, {1, 700}, {200, 900}, {400, 1300}};
  for (const auto& step : steps) {
    kx::clock::Advance(kx::ms(step.advanceMs));
    if (step.lastTickMs < 0) {
      EXPECT_EQ(rx->m_HousekeepingStamp, 0u);
    } else {
      // The stamp is the tick's virtual time divided by 10000.
      EXPECT_EQ(rx->m_HousekeepingStamp, static_cast<ULONGLONG>(start + kx::ms(step.lastTickMs)) / 10000);
    }
  }
  // Preset to 99, so the reported settle time of 200 is shown to have been written by
  // PowerChipSel.
  ULONG settle = 99;
  Do([&](CRXADV7604& r) { r.PowerChipSel(0, &settle); });
  EXPECT_EQ(settle, 200u);
  const ULONGLONG stopped = rx->m_HousekeepingStamp;
  // After the stop, two seconds pass without any tick.
  kx::clock::Advance(kx::sec(2));
  EXPECT_EQ(rx->m_HousekeepingStamp, stopped);
}

TEST_F(RxCore, StoppingTheTicksNeverWaitsForATickThatIsNotRunning) {
  // Before the first tick, and between ticks: no tick is in progress.
  for (LONGLONG afterMs : {0, 600}) {
    SCOPED_TRACE(afterMs);
    Do([](CRXADV7604& r) { r.PowerChipSel(1, nullptr); });
    kx::clock::Advance(kx::ms(afterMs));
    const kx::Ticks before = kx::clock::Now();
    Do([](CRXADV7604& r) { r.PowerChipSel(0, nullptr); });
    // Stopping returns within 1 ms of virtual time, so it did not wait for a tick.
    EXPECT_LT(kx::clock::Now() - before, kx::ms(1));
  }
}

TEST_F(RxCore, DeletingATickingReceiverEndsItsThread) {
  Do([](CRXADV7604& r) { r.PowerChipSel(1, nullptr); });
  // Ticks have run at 500, 700 and 900 ms before the delete.
  kx::clock::Advance(kx::ms(900));
  const kx::Ticks before = kx::clock::Now();
  DeleteReceiver(rx);
  rx = nullptr;
  EXPECT_LT(kx::clock::Now() - before, kx::ms(1));
  kx::clock::Advance(kx::sec(1));  // a timer left queued would run into freed memory here
}

// ---- reset pulse and maps ----

TEST_F(RxCore, TheResetPulseReachesTheChipAndClearsItsMapAddresses) {
  // The CP map is programmed at 0x44 first, so the reset can be seen to clear it.
  ProgramMaps();
  ASSERT_EQ(Model().AddressOf(RxMap::Cp), 0x44);
  const uint32_t resets = Model().ResetCount();
  Board().ClearLogs();
  const kx::Ticks start = kx::clock::Now();
  Do([](CRXADV7604& r) { r.TVAPP_MainReset(); });
  // The pulse is low from 10 ms to 20 ms and then held high for a further 10 ms, 30 ms in all.
  EXPECT_EQ(kx::clock::Now() - start, kx::ms(30));

  // Port 0 pin 6: output high (logged only if it was not already), 10 ms, low, 10 ms,
  // high.
  std::vector<sim::PinEvent> pin6;
  for (const sim::PinEvent& e : Board().ExpanderLog())
    if (e.pin == sim::ExpanderPin(0, 6)) pin6.push_back(e);
  ASSERT_GE(pin6.size(), 2u);
  ASSERT_LE(pin6.size(), 3u);
  // A leading high event is logged only if pin 6 was not already high. When logged, it comes at
  // the start time.
  if (pin6.size() == 3) {
    EXPECT_EQ(pin6[0].at, start);
    EXPECT_TRUE(pin6[0].level);
  }
  const sim::PinEvent& low = pin6[pin6.size() - 2];
  const sim::PinEvent& high = pin6.back();
  EXPECT_TRUE(low.output && !low.level);
  EXPECT_TRUE(high.output && high.level);
  EXPECT_EQ(low.at - start, kx::ms(10));
  EXPECT_EQ(high.at - start, kx::ms(20));
  EXPECT_TRUE(Board().Expander()->PinLevel(sim::ExpanderPin(0, 6)));
  EXPECT_EQ(Model().ResetCount(), resets + 1);
  EXPECT_FALSE(Model().InReset());
  // -1 means the CP map has no address after the reset.
  EXPECT_EQ(Model().AddressOf(RxMap::Cp), -1);
  // The CP map no longer answers.
  UCHAR value = 0;
  // A read at the old CP address 0x44 now fails.
  EXPECT_EQ(Do([&](CRXADV7604& r) { return r.HAL_I2CReadByte(0x44, 0x00, &value); }), STATUS_UNSUCCESSFUL);
}

TEST_F(RxCore, InitRxMapsProgramsTwelveAddressesInOrderKeepingBitZero) {
  // Bit 0 of IO 0xF4 is preset, so its written value of 0x81 shows the bit was kept.
  Model().Set(RxMap::Io, 0xF4, 0x01);
  Model().ClearWriteLog();
  // These record fields are nonzero before the call, so the mode-0 step is seen to clear them.
  rx->m_DeviceRecord.EventEnable[1] = 0xFFFF;
  rx->m_DeviceRecord.CurrentMode = 2;
  rx->m_DeviceRecord.NValue = 6144;
  ProgramMaps();

  struct Row {
    UCHAR reg, value;
    RxMap map;
  };
  const Row expected[] = {
      {0xF4, 0x81, RxMap::Cec},  {0xF5, 0x7C, RxMap::InfoFrame}, {0xF6, 0x70, RxMap::Esdp}, {0xF7, 0x78, RxMap::Dpp},
      {0xF8, 0x4C, RxMap::Afe},  {0xF9, 0x64, RxMap::Repeater},  {0xFA, 0x6C, RxMap::Edid}, {0xFB, 0x68, RxMap::Hdmi},
      {0xFC, 0x52, RxMap::Test}, {0xFD, 0x44, RxMap::Cp},        {0xFE, 0x48, RxMap::Vdp},  {0xF3, 0x84, RxMap::Avlink},
  };
  const auto& log = Model().WriteLog();
  ASSERT_GE(log.size(), std::size(expected) + 1);
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log[i].map, RxMap::Io);
    EXPECT_EQ(log[i].reg, expected[i].reg);
    EXPECT_EQ(log[i].bytes, std::vector<uint8_t>{expected[i].value});
    // Each register holds its map's address in bits 7:1, so the address is the written value with
    // bit 0 masked off.
    EXPECT_EQ(Model().AddressOf(expected[i].map), expected[i].value & 0xFE);
  }
  // Then operating mode 0: IO 0x0C bit 5.
  EXPECT_EQ(log[std::size(expected)].reg, 0x0C);
  // Exactly 13 writes: the 12 addresses, then the IO 0x0C power write.
  EXPECT_EQ(log.size(), std::size(expected) + 1);
  EXPECT_EQ(rx->m_DeviceRecord.EventEnable[1], 0u);
  EXPECT_EQ(rx->m_DeviceRecord.NValue, 0u);
  EXPECT_EQ(rx->m_DeviceRecord.CurrentMode, 0u);
}

// ---- operating modes ----

// One register write a mode's set makes: map, register, and the value it ends with
// from an all-ones start (so that cleared bits show).
struct ModeWrite {
  RxMap map;
  UCHAR reg;
  UCHAR value;
};
// Writes from a start where every register written holds 0xFF.
const std::vector<ModeWrite> kHdmiMapScripts = {
    {RxMap::Hdmi, 0x3D, 0x10}, {RxMap::Hdmi, 0x3E, 0x39}, {RxMap::Hdmi, 0x4E, 0x3B}, {RxMap::Hdmi, 0x57, 0xB6},
    {RxMap::Hdmi, 0x58, 0x03}, {RxMap::Hdmi, 0x9D, 0x01}, {RxMap::Hdmi, 0x8D, 0x18}, {RxMap::Hdmi, 0x8E, 0x34},
    {RxMap::Hdmi, 0x93, 0x8B}, {RxMap::Hdmi, 0x94, 0x2D}, {RxMap::Hdmi, 0x96, 0x01},
};
// `a` is taken by value, so the caller's vector is not changed.
std::vector<ModeWrite> Join(std::vector<ModeWrite> a, const std::vector<ModeWrite>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
struct ModeRow {
  ULONG mode;
  NTSTATUS result;
  std::vector<ModeWrite> writes;
};
// Mode 0 leaves IO 0x0C at 0xFF with bit 5 set (powered down). Mode 1 writes 0xDF, which clears
// only bit 5. Modes 5 and 7 are refused without writing anything.
const ModeRow kModeRows[] = {
    {0, STATUS_SUCCESS, {{RxMap::Io, 0x0C, 0xFF}}},
    {1, STATUS_SUCCESS, {{RxMap::Io, 0x0C, 0xDF}}},
    {2, STATUS_SUCCESS,
     Join(Join({{RxMap::Io, 0x0C, 0xDF}, {RxMap::Io, 0x0B, 0xFF}, {RxMap::Io, 0x0C, 0xDF}, {RxMap::Io, 0x01, 0xF6},
                {RxMap::Io, 0x00, 0xC2}, {RxMap::Hdmi, 0x0D, 0xFF}, {RxMap::Io, 0x15, 0xFD}, {RxMap::Io, 0x15, 0xF9},
                {RxMap::Io, 0x15, 0xF1}, {RxMap::Io, 0x15, 0xE1}},
               kHdmiMapScripts),
          {{RxMap::Hdmi, 0x48, 0x06}, {RxMap::Hdmi, 0x14, 0x1D}, {RxMap::Hdmi, 0x1A, 0x40}, {RxMap::Cp, 0xCF, 0x01},
           {RxMap::Afe, 0x01, 0x2E}, {RxMap::Afe, 0x0C, 0x1F}, {RxMap::Afe, 0x12, 0x7B}, {RxMap::Afe, 0xC8, 0x40}})},
    {3, STATUS_SUCCESS,
     Join({{RxMap::Io, 0x0C, 0xDF}, {RxMap::Io, 0x0B, 0xFF}, {RxMap::Io, 0x0C, 0xDF}, {RxMap::Io, 0x01, 0xF1},
           {RxMap::Io, 0x00, 0xC2}, {RxMap::Io, 0x01, 0xF1}, {RxMap::Hdmi, 0x0D, 0xFF}, {RxMap::Io, 0x15, 0xFD},
           {RxMap::Io, 0x15, 0xF9}, {RxMap::Io, 0x15, 0xF1}, {RxMap::Afe, 0x0C, 0x1F}, {RxMap::Afe, 0x12, 0x7B},
           {RxMap::Cp, 0x3E, 0x04}, {RxMap::Cp, 0xC3, 0x33}, {RxMap::Cp, 0x40, 0x5C}},
          kHdmiMapScripts)},
    {4, STATUS_SUCCESS,
     Join({{RxMap::Io, 0x0C, 0xDF}, {RxMap::Io, 0x0B, 0xFF}, {RxMap::Io, 0x0C, 0xDF}, {RxMap::Io, 0x01, 0xF2},
           {RxMap::Io, 0x00, 0xC8}, {RxMap::Io, 0x01, 0xF2}, {RxMap::Hdmi, 0x0D, 0xFF}, {RxMap::Io, 0x15, 0xFD},
           {RxMap::Io, 0x15, 0xF9}, {RxMap::Io, 0x15, 0xF1}, {RxMap::Afe, 0x12, 0x7B}, {RxMap::Afe, 0x0C, 0x1F},
           {RxMap::Cp, 0x3E, 0x04}, {RxMap::Cp, 0xC3, 0x39}, {RxMap::Cp, 0x40, 0x5C}},
          kHdmiMapScripts)},
    {5, STATUS_INVALID_PARAMETER, {}},
    {7, STATUS_INVALID_PARAMETER, {}},
};

TEST_F(RxCore, EachOperatingModeWritesItsRegisterSetInOrder) {
  ProgramMaps();
  for (const ModeRow& row : kModeRows) {
    SCOPED_TRACE(testing::Message() << "mode " << row.mode);
    for (const RxMap map : {RxMap::Io, RxMap::Hdmi, RxMap::Cp, RxMap::Afe})
      for (UCHAR reg : {0x00, 0x01, 0x0B, 0x0C, 0x0D, 0x15, 0x0C, 0x12, 0x3E, 0xC3, 0x40, 0xCF, 0xC8})
        Model().Set(map, reg, 0xFF);
    Model().ClearWriteLog();
    EXPECT_EQ(Do([&](CRXADV7604& r) { return r.ApplyOpModeRegisters(row.mode); }), row.result);
    const auto& log = Model().WriteLog();
    // The log must match the script exactly, in both count and order.
    ASSERT_EQ(log.size(), row.writes.size());
    for (size_t i = 0; i < log.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(log[i].map, row.writes[i].map);
      EXPECT_EQ(log[i].reg, row.writes[i].reg);
      EXPECT_EQ(log[i].bytes, std::vector<uint8_t>{row.writes[i].value});
    }
  }
}

TEST_F(RxCore, PowerDownAndWakeKeepTheLastWorkingMode) {
  ProgramMaps();
  struct Step {
    ULONG mode;
    ULONG current, previous;
  };
  // Trace: 2, then 3, gives current 3 and previous 2. Repeating 3 changes nothing. Mode 0 gives
  // current 0 and previous 3. Mode 1 wakes back to 3 with previous 0. Mode 7 is refused and
  // changes nothing.
  const Step steps[] = {{2, 2, 0}, {3, 3, 2}, {3, 3, 2}, {0, 0, 3}, {1, 3, 0}, {0, 0, 3}, {1, 3, 0}, {7, 3, 0}};
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << "mode " << step.mode);
    Model().ClearWriteLog();
    Do([&](CRXADV7604& r) { return r.ApplyOpModeRegisters(step.mode); });
    EXPECT_EQ(rx->m_DeviceRecord.CurrentMode, step.current);
    EXPECT_EQ(rx->m_DeviceRecord.PreviousMode, step.previous);
    // Waking up writes only the power bit, no script.
    if (step.mode == 1) {
      EXPECT_EQ(Model().WriteLog().size(), 1u);
    }
  }
}

// ---- EDID ----

std::vector<uint8_t> Image(size_t segments) {
  // Concatenates `segments` copies of the board image.
  std::vector<uint8_t> image;
  for (size_t i = 0; i < segments; ++i) image.insert(image.end(), RxEdidImage, RxEdidImage + kRxEdidBytes);
  return image;
}

TEST_F(RxCore, LoadEdidWritesTheImageAndThePortAddresses) {
  ProgramMaps();
  const std::vector<uint8_t> image = Image(1);
  const USHORT offset = kRxEdidPhysicalAddressOffset;
  const USHORT ports[4] = {0x2100, 0x2000, 0x3000, 0x4000};
  // Port A's address 0x2100 goes into the image. The enables {1, 0, 1, 1} leave port B's EDID off.
  const RxEdidConfig config = {image.data(), 1, &offset, ports, {1, 0, 1, 1}};
  EXPECT_EQ(Do([&](CRXADV7604& r) { return r.LoadEdid(&config, 0); }), STATUS_SUCCESS);

  std::vector<uint8_t> expected = image;
  // The offset 0xAC receives port A's address as a high byte then a low byte.
  expected[0xAC] = 0x21;
  expected[0xAD] = 0x00;
  EXPECT_EQ(std::vector<uint8_t>(Model().EdidMemory().begin(), Model().EdidMemory().begin() + 256), expected);
  EXPECT_EQ(Model().Get(RxMap::Repeater, 0x76), 0xAC);
  // Repeater 0x76 holds the offset's low byte. The enables for A, C and D are bits 0, 2 and 3,
  // which gives 0x0D.
  EXPECT_EQ(Model().Get(RxMap::Repeater, 0x77), 0x0D);  // ports A, C, D enabled; segment 0; offset bit 8 clear
  const UCHAR portRegisters[6] = {0x20, 0x00, 0x30, 0x00, 0x40, 0x00};
  for (UCHAR i = 0; i < 6; ++i) EXPECT_EQ(Model().Get(RxMap::Repeater, static_cast<uint8_t>(0x70 + i)), portRegisters[i]);
  // Bit 3 of HDMI 0x5A must be set after a load.
  EXPECT_EQ(Model().Get(RxMap::Hdmi, 0x5A) & 0x08, 0x08);
}

TEST_F(RxCore, AnAddressAtASegmentsLastByteContinuesInTheNextSegment) {
  ProgramMaps();
  const std::vector<uint8_t> image = Image(2);
  // An offset of 0xFF puts the high byte at the last byte of segment 0 and the low byte at 0x100,
  // the first byte of segment 1.
  const USHORT offset = 0xFF;
  const USHORT ports[4] = {0x12AB, 0, 0, 0};
  const RxEdidConfig config = {image.data(), 2, &offset, ports, {1, 1, 1, 1}};
  EXPECT_EQ(Do([&](CRXADV7604& r) { return r.LoadEdid(&config, 0); }), STATUS_SUCCESS);
  const std::vector<uint8_t>& memory = Model().EdidMemory();
  EXPECT_EQ(memory[0x00], image[0x00]);  // no wrap to the segment's first register
  EXPECT_EQ(memory[0xFF], 0x12);
  EXPECT_EQ(memory[0x100], 0xAB);
  EXPECT_EQ(memory[0x1FF], image[0x1FF]);
}

TEST_F(RxCore, LoadEdidRefusesWhatItCannotWrite) {
  ProgramMaps();
  const std::vector<uint8_t> image = Image(3);
  const USHORT offset = kRxEdidPhysicalAddressOffset;
  const USHORT ports[4] = {0x1000, 0x2000, 0x3000, 0x4000};
  const RxEdidConfig three = {image.data(), 3, &offset, ports, {1, 1, 1, 1}};
  const RxEdidConfig noImage = {nullptr, 1, &offset, ports, {1, 1, 1, 1}};
  const struct {
    const char* what;
    const RxEdidConfig* config;
    ULONG option;
    NTSTATUS result;
    bool disablesEdid;  // the "EDID off on all ports" step ran
  } rows[] = {
      {"no configuration", nullptr, 0, STATUS_UNSUCCESSFUL, false},
      {"option 1", &three, 1, STATUS_INVALID_PARAMETER, false},
      {"option 2", &three, 2, STATUS_UNSUCCESSFUL, false},
      {"three segments", &three, 0, STATUS_INVALID_PARAMETER, true},
      {"no image", &noImage, 0, STATUS_INVALID_PARAMETER, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // 0x77 starts at 0x0F, so a row that runs the "EDID off" step leaves it at 0x00.
    Model().Set(RxMap::Repeater, 0x77, 0x0F);
    Model().ClearWriteLog();
    EXPECT_EQ(Do([&](CRXADV7604& r) { return r.LoadEdid(row.config, row.option); }), row.result);
    EXPECT_EQ(Model().Get(RxMap::Repeater, 0x77), row.disablesEdid ? 0x00 : 0x0F);
    // No refused load writes to the EDID map.
    for (const auto& w : Model().WriteLog()) EXPECT_NE(w.map, RxMap::Edid);
  }
}

TEST(RxEdidImage, IsAValidEdidWithTheHdmiPhysicalAddressAt0xAC) {
  const UCHAR header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  // The fixed 8-byte header that begins every EDID base block.
  EXPECT_EQ(memcmp(RxEdidImage, header, 8), 0);
  for (size_t block = 0; block < 2; ++block) {
    UCHAR sum = 0;
    // Each 128-byte block must sum to 0 modulo 256.
    for (size_t i = 0; i < 128; ++i) sum = static_cast<UCHAR>(sum + RxEdidImage[block * 128 + i]);
    EXPECT_EQ(sum, 0) << "block " << block;
  }
  EXPECT_EQ(RxEdidImage[0x7E], 1);     // one extension
  EXPECT_EQ(RxEdidImage[0x80], 0x02);  // CEA-861 extension
  // Walk the extension's data blocks to the HDMI vendor block.
  const size_t dtd = 0x80 + RxEdidImage[0x82];
  size_t at = 0x84;
  size_t vendor = 0;
  while (at < dtd) {
    // A data block's top three bits are its tag and its low five bits its length. Tag 3 with the
    // bytes 03 0C 00 is the HDMI vendor block.
    const UCHAR tag = RxEdidImage[at] >> 5;
    const size_t length = RxEdidImage[at] & 0x1F;
    if (tag == 3 && RxEdidImage[at + 1] == 0x03 && RxEdidImage[at + 2] == 0x0C && RxEdidImage[at + 3] == 0x00)
      vendor = at;
    at += 1 + length;
  }
  // The walk must land exactly on the first detailed timing.
  EXPECT_EQ(at, dtd);
  ASSERT_NE(vendor, 0u);
  // The physical address follows the block's header byte and its three identifier bytes.
  EXPECT_EQ(vendor + 4, kRxEdidPhysicalAddressOffset);
  EXPECT_EQ(RxEdidImage[kRxEdidPhysicalAddressOffset], 0x10);  // 1.0.0.0
  // The preferred timing is 1920x1080 at 148.5 MHz.
  EXPECT_EQ(RxEdidImage[0x36] | RxEdidImage[0x37] << 8, 14850);
  // The active width takes its low 8 bits from 0x38 and its high 4 bits from the top nibble of
  // 0x3A.
  EXPECT_EQ(RxEdidImage[0x38] | (RxEdidImage[0x3A] & 0xF0) << 4, 1920);
  EXPECT_EQ(RxEdidImage[0x3B] | (RxEdidImage[0x3D] & 0xF0) << 4, 1080);
}

}  // namespace
}  // namespace drivertest
