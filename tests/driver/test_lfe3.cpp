// The FPGA control object on the simulated board, through the real bus adapter, I2C
// access object and bridge: byte-exact register traffic of the initialisation, the
// video and audio formats, work/idle, the scaler bit and the LED programs; what stops
// a sequence and what does not when the FPGA refuses an access; and the FPGA model
// following the registers written.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "driver/source/avs_capture/bus_adapter.h"
#include "driver/source/avs_capture/capture_device.h"
#include "driver/source/avs_capture/chips/lfe3.h"
#include "driver/source/avs_capture/i2c_access.h"
#include "driver/source/avs_capture/os_services.h"
#include "tests/driver/usb_board_rig.h"

namespace drivertest {
namespace {

using Log = std::vector<std::string>;

// Concatenates the logs in the order given. Join({kInitFormat, kLed13}) is the 8 format entries
// followed by the 10 LED entries, 18 in all.
Log Join(std::initializer_list<Log> parts) {
  Log all;
  for (const Log& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Sits between the board's I2C bus and its FPGA model and writes down every access
// that reaches the chip: "w RR VV" for a register write, "r RR" for a write of the
// register number followed by a one-byte read. Accesses the bus refuses never get here.
class LoggingChip : public sim::I2cDevice {
 public:
  // The wrapped chip is not owned and must outlive the logger. In the fixture it is the board's
  // FPGA model.
  explicit LoggingChip(sim::I2cDevice* inner) : inner_(inner) {}

  // A one-byte write is held in pending_ instead of being logged, because it may be the register
  // number of a read that follows. Flush first writes out any earlier one-byte write that no read
  // claimed. Longer writes log every byte, so {0x06, 0x00} becomes "w 06 00". The entry is made
  // before the inner chip is called, so the inner chip's answer never changes the log.
  bool Write(const uint8_t* data, size_t length, sim::Ticks now) override {
    Flush();
    if (length == 1) {
      pending_ = data[0];
    } else {
      std::string line = "w";
      for (size_t i = 0; i < length; ++i) line += Hex(data[i]);
      log_.push_back(line);
    }
    return inner_->Write(data, length, now);
  }
  // Pairs the read with the pending register number, so pending 0x06 and a one-byte read give "r
  // 06". With nothing pending the line is just "r", and any length other than 1 adds " xN". The
  // pending number is used up either way.
  bool Read(uint8_t* data, size_t length, sim::Ticks now) override {
    std::string line = "r";
    if (pending_ >= 0) line += Hex((uint8_t)pending_);
    if (length != 1) line += " x" + std::to_string(length);
    pending_ = -1;
    log_.push_back(line);
    return inner_->Read(data, length, now);
  }
  // What reached the chip since the last call.
  Log Take() {
    Flush();
    Log taken;
    taken.swap(log_);
    return taken;
  }

 private:
  // The leading space is part of the result, so "w" followed by two calls reads "w 06 00". Four
  // chars hold the space, two hex digits and the terminator.
  static std::string Hex(uint8_t b) {
    char text[4];
    std::snprintf(text, sizeof text, " %02x", b);
    return text;
  }
  // Turns an unclaimed register number into a write entry of its own, so pending 0x05 becomes "w
  // 05".
  void Flush() {
    if (pending_ >= 0) log_.push_back("w" + Hex((uint8_t)pending_));
    pending_ = -1;
  }

  sim::I2cDevice* inner_;
  // An int rather than a byte, so that -1 can mean nothing is pending while register 0x00 is still
  // a valid pending value.
  int pending_ = -1;
  Log log_;
};

// Expected traffic, piece by piece.
const Log kInitFormat = {"r 00",    "w 06 00", "r 06", "w 06 00",  // version, UYVY without the RGB flag
                         "w 01 0c", "w 02 00",                     // 1920x1080, 60p
                         "w 87 03", "w 89 03"};                    // PWM mode 3
// Two slots, each ending with a write to 0x86. This is the same traffic as pattern13 in the LED
// table, and it is what a USB 2 link gets at the end of HardwareInit.
const Log kLed13 = {"w 80 22", "w 81 00", "w 83 01", "w 84 f4", "w 86 21",   // LED 2 off for 500
                    "w 80 22", "w 81 64", "w 83 03", "w 84 e8", "w 86 22"};  // LED 2 at 100 for 1000
// A single slot committed with 0x11. This is the LED traffic a SuperSpeed link gets at the end of
// HardwareInit.
const Log kLedSteady2 = {"w 80 21", "w 81 64", "w 86 11"};

// With None the control object has no owning device, and HardwareInit then writes no LED
// registers.
enum class Link { None, Usb2, SuperSpeed };

class Lfe3Test : public UsbBoardRig {
 protected:
  // The value the FPGA model holds in its version register. HardwareInit is expected to copy it
  // into CLFE3::Version.
  static constexpr uint8_t kVersion = 0x35;

  // The logger is attached at the FPGA address after the board is opened, so every later bus
  // access passes through it on the way to the model. The driver objects are built inside Run,
  // each on top of the one before: the I2C access over the USB device and bridge, the bus adapter
  // over the access, and the control object over services and adapter.
  void SetUp() override {
    UsbBoardRig::SetUp();
    sim::BoardConfig config;
    config.fpgaVersion = kVersion;
    PlugAndOpen(config);
    chip = std::make_unique<LoggingChip>(&board->FpgaChip());
    board->AttachChip(0, sim::kFpgaAddress, chip.get());
    Run([&] {
      access = new (NonPagedPool, kKrel) CI2CAccess(usb, bridge, nullptr);
      adapter = new (NonPagedPool, kKrel) CBusAdapter(access);
      services = new (NonPagedPool, kKrel) COsServices();
      ASSERT_TRUE(access && adapter && services);
      fpga = new (NonPagedPool, kKrel) CLFE3(services, adapter, nullptr);
      ASSERT_NE(fpga, nullptr);
    });
  }
  // Frees in the reverse order of SetUp, control object first and I2C access last, so no object is
  // freed while one built on it still exists. The null checks cover a SetUp that an assertion
  // stopped partway.
  void TearDown() override {
    Run([&] {
      if (fpga) fpga->Destroy(1);
      if (device) delete device;
      if (services) services->Destroy(1);
      if (adapter) adapter->Destroy(1);
      if (access) access->Release();
    });
    UsbBoardRig::TearDown();
  }

  // The owning device, on a link of the given kind.
  void UseLink(Link link) {
    if (link == Link::None) return;
    Run([&] {
      device = new (NonPagedPool, kKrel) CCaptureDevice(nullptr);
      ASSERT_NE(device, nullptr);
      // The link speed picks the LED program that HardwareInit sends: 1 gives kLedSteady2 with
      // commit 0x11, and 0 gives kLed13 with commit 0x22.
      device->m_SuperSpeed = link == Link::SuperSpeed ? 1 : 0;
      fpga->Device = device;
    });
  }

  // Runs fn on the control object inside Run and passes its result back out. The result has fn's
  // return type and is value-initialised, so fn must return a value.
  template <typename Fn>
  auto Do(Fn fn) {
    decltype(fn(*fpga)) result{};
    Run([&] { result = fn(*fpga); });
    return result;
  }

  // Returns the model itself, not the logger. Get and Set on it go straight to its registers and
  // leave the traffic log untouched.
  sim::Fpga& Model() { return board->FpgaChip(); }
  // Makes the bus refuse accesses to the FPGA address. As the tables use it, reg -1 matches any
  // register, nth 1 refuses only the first access to the register, nth 2 only the second, and nth
  // 0 every one. A refused access is counted by the bus but never reaches the logger.
  void FailFpga(int reg, uint32_t nth = 0) { board->FailI2c(0, {sim::kFpgaAddress, reg, nth}); }

  std::unique_ptr<LoggingChip> chip;
  CI2CAccess* access = nullptr;
  CBusAdapter* adapter = nullptr;
  COsServices* services = nullptr;
  CCaptureDevice* device = nullptr;
  CLFE3* fpga = nullptr;
};

// ---- HardwareInit ----------------------------------------------------------------------

struct InitCase {
  const char* name;
  Link link;
  // The complete expected traffic of one HardwareInit call, starting with the version read.
  Log log;
  uint8_t commit;  // register 0x86 afterwards
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const InitCase& c, std::ostream* os) { *os << c.name; }

// One row per link kind. The format traffic is the same in all three rows; only the LED traffic
// and the final commit register differ.
const InitCase kInits[] = {
    {"usb2_led2_blinks", Link::Usb2, Join({kInitFormat, kLed13}), 0x22},
    {"superspeed_led2_steady", Link::SuperSpeed, Join({kInitFormat, kLedSteady2}), 0x11},
    {"no_device_no_led", Link::None, kInitFormat, 0x00},
};

class Lfe3InitTest : public Lfe3Test, public ::testing::WithParamInterface<InitCase> {};

TEST_P(Lfe3InitTest, ReadsVersionThenFormatPwmAndLed) {
  const InitCase& c = GetParam();
  UseLink(c.link);
  // Stays zero until HardwareInit has read the version register.
  EXPECT_EQ(fpga->Version, 0);
  EXPECT_EQ(Do([](CLFE3& f) { return f.HardwareInit(); }), STATUS_SUCCESS);
  EXPECT_EQ(chip->Take(), c.log);
  EXPECT_EQ(fpga->Version, kVersion);
  // With no device no LED commit is written, so the register ends at 0x00.
  EXPECT_EQ(Model().Get(0x86), c.commit);
  // The model's reading of the registers written: resolution 0x0c and rate 0x00 give 1920x1080
  // progressive at 60, and 0x06 = 0x00 gives UYVY.
  const sim::StreamConfig wanted = Model().Wanted();
  EXPECT_EQ(wanted.width, 1920u);
  EXPECT_EQ(wanted.height, 1080u);
  EXPECT_EQ(wanted.refresh_num, 60u);
  EXPECT_FALSE(wanted.interlaced);
  EXPECT_EQ(wanted.colour, sim::ColourFormat::kUyvy);
}

// Case names become test names, so they use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Links, Lfe3InitTest, ::testing::ValuesIn(kInits),
                         [](const auto& info) { return std::string(info.param.name); });

// An FPGA that does not answer: one access, nothing after it, the version stays 0. Once
// read, the version survives a later failed read.
TEST_F(Lfe3Test, HardwareInitStopsWhenTheFpgaDoesNotAnswer) {
  UseLink(Link::Usb2);
  // With every access refused, the version read is the only access HardwareInit makes. The bus
  // counts that access although the logger never sees it, so the count rises by exactly 1.
  FailFpga(-1);
  const uint64_t before = board->I2c(0).Accesses();
  EXPECT_EQ(Do([](CLFE3& f) { return f.HardwareInit(); }), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(board->I2c(0).Accesses() - before, 1u);
  EXPECT_EQ(fpga->Version, 0);

  // Once the faults are cleared, a normal init stores the version. Take then drops that traffic so
  // the next check starts from an empty log.
  board->ClearI2cFaults();
  ASSERT_EQ(Do([](CLFE3& f) { return f.HardwareInit(); }), STATUS_SUCCESS);
  ASSERT_EQ(fpga->Version, kVersion);
  chip->Take();

  // Refusing only the version read also stops the sequence at once: nothing reaches the chip. The
  // version read earlier is kept, not reset to 0.
  FailFpga(REG_LFE_VERSION);
  EXPECT_EQ(Do([](CLFE3& f) { return f.HardwareInit(); }), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(chip->Take(), Log{});
  EXPECT_EQ(fpga->Version, kVersion);
}

// ---- refused accesses: which steps stop a sequence -------------------------------------

struct FaultCase {
  const char* name;
  NTSTATUS (*op)(CLFE3&);
  int reg;       // the access the FPGA refuses: the nth one to this register
  // Counts accesses to reg from 1; 0 refuses every access to it.
  uint32_t nth;
  NTSTATUS status;
  Log log;       // what reached the FPGA
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// Wrappers that turn member calls into plain functions for FaultCase.op. Audio's last argument, 1,
// is the little-endian case in the one-register table.
NTSTATUS Init(CLFE3& f) { return f.HardwareInit(); }
NTSTATUS Work(CLFE3& f) { return f.SetWorkMode(); }
NTSTATUS Idle(CLFE3& f) { return f.SetIdleMode(); }
NTSTATUS Audio(CLFE3& f) { return f.SetAudioInputFormat(1, 2, 0, 0, 0, 1); }
NTSTATUS Pattern(CLFE3& f) { return f.SetInterPattern(1); }
NTSTATUS Led16(CLFE3& f) { return f.SetLedPattern16(); }
NTSTATUS Led17(CLFE3& f) { return f.SetLedPattern17(); }

// Taken together, the rows show which results each sequence checks. In HardwareInit, refusing the
// first write to 0x06, the first PWM write or the LED commits has no effect on the outcome.
// Refusing the read-back or write-back of 0x06, the resolution, the rate or the second PWM write
// stops the sequence. SetWorkMode writes nothing if its read fails. In the LED programs, refusing
// an earlier write or commit is ignored, and only the last commit decides the status.
const FaultCase kFaults[] = {
    {"init_first_colour_write_ignored", Init, 0x06, 1, STATUS_SUCCESS,
     Join({{"r 00", "r 06", "w 06 00", "w 01 0c", "w 02 00", "w 87 03", "w 89 03"}, kLed13})},
    {"init_colour_read_back_stops", Init, 0x06, 2, STATUS_UNSUCCESSFUL, {"r 00", "w 06 00"}},
    {"init_colour_write_back_stops", Init, 0x06, 3, STATUS_UNSUCCESSFUL, {"r 00", "w 06 00", "r 06"}},
    {"init_resolution_stops", Init, 0x01, 1, STATUS_UNSUCCESSFUL, {"r 00", "w 06 00", "r 06", "w 06 00"}},
    {"init_rate_stops", Init, 0x02, 1, STATUS_UNSUCCESSFUL, {"r 00", "w 06 00", "r 06", "w 06 00", "w 01 0c"}},
    {"init_first_pwm_ignored", Init, 0x87, 1, STATUS_SUCCESS,
     Join({{"r 00", "w 06 00", "r 06", "w 06 00", "w 01 0c", "w 02 00", "w 89 03"}, kLed13})},
    {"init_second_pwm_stops_before_led", Init, 0x89, 1, STATUS_UNSUCCESSFUL,
     {"r 00", "w 06 00", "r 06", "w 06 00", "w 01 0c", "w 02 00", "w 87 03"}},
    {"init_led_writes_ignored", Init, 0x86, 0, STATUS_SUCCESS,
     Join({kInitFormat, {"w 80 22", "w 81 00", "w 83 01", "w 84 f4", "w 80 22", "w 81 64", "w 83 03", "w 84 e8"}})},
    {"work_failed_read_writes_nothing", Work, 0x05, 1, STATUS_UNSUCCESSFUL, {}},
    {"work_failed_write", Work, 0x05, 2, STATUS_UNSUCCESSFUL, {"r 05"}},
    {"idle_failed_read_writes_nothing", Idle, 0x05, 1, STATUS_UNSUCCESSFUL, {}},
    {"audio_failed_write", Audio, 0x07, 1, STATUS_UNSUCCESSFUL, {}},
    {"pattern_failed_write", Pattern, 0x08, 1, STATUS_UNSUCCESSFUL, {}},
    {"led_earlier_write_ignored", Led16, 0x80, 1, STATUS_SUCCESS,
     {"w 81 00", "w 83 01", "w 84 f4", "w 86 41", "w 80 12", "w 81 1e", "w 83 00", "w 84 c8", "w 86 42",
      "w 80 22", "w 81 00", "w 83 01", "w 84 f4", "w 86 43", "w 80 22", "w 81 64", "w 83 00", "w 84 c8",
      "w 86 44"}},
    {"led_earlier_commit_ignored", Led17, 0x86, 1, STATUS_SUCCESS,
     {"w 80 13", "w 81 00", "w 82 46", "w 83 03", "w 84 e8", "w 85 02", "w 80 13", "w 81 46", "w 82 00",
      "w 83 03", "w 84 e8", "w 85 02", "w 86 22"}},
    {"led_last_commit_is_the_result", Led17, 0x86, 2, STATUS_UNSUCCESSFUL,
     {"w 80 13", "w 81 00", "w 82 46", "w 83 03", "w 84 e8", "w 85 02", "w 86 21", "w 80 13", "w 81 46",
      "w 82 00", "w 83 03", "w 84 e8", "w 85 02"}},
};

class Lfe3FaultTest : public Lfe3Test, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(Lfe3FaultTest, StopsOnlyWhereTheResultIsTested) {
  const FaultCase& c = GetParam();
  UseLink(Link::Usb2);
  // Gives the system control register a known starting value, because SetWorkMode and SetIdleMode
  // read it first.
  Model().Set(REG_LFE_SYS_CTL, 0x00);
  FailFpga(c.reg, c.nth);
  EXPECT_EQ(Do(c.op), c.status);
  EXPECT_EQ(chip->Take(), c.log);
}

INSTANTIATE_TEST_SUITE_P(Refusals, Lfe3FaultTest, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- SetVideoInputFormat -----------------------------------------------------------------

struct FormatCase {
  const char* name;
  // Only the low byte of each code is sent, so 0x10C goes out as 0x0c.
  ULONG resolution, rate, colour;
  // A nonzero flag ORs bit 2 (0x04) into the value read back from register 0x06, whatever the
  // colour.
  LONG flag;
  uint8_t before;  // register 0x06 before the call
  Log log;
  uint8_t after;
  uint32_t width, height;  // what the FPGA model makes of it (0: no size it knows)
  // The colour packing the model derives from register 0x06.
  sim::ColourFormat packing;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

// For RGB24, YUY2 and UYVY the call first writes a base value to 0x06 (0x08, 0x01 or 0x00), then
// reads it back and writes it again with the flag bit. For YUV444 or an unknown code the base
// write is skipped, so earlier bits survive: 0x09 stays 0x09, and 0x01 with the flag set becomes
// 0x05.
const FormatCase kFormats[] = {
    {"rgb_capture", 5, 3, kLfeColorRgb24, 1, 0x00,
     {"w 06 08", "r 06", "w 06 0c", "w 01 05", "w 02 03"}, 0x0C, 1280, 720, sim::ColourFormat::kRgb24},
    {"yuy2", 12, 2, kLfeColorYuy2, 0, 0x0C,
     {"w 06 01", "r 06", "w 06 01", "w 01 0c", "w 02 02"}, 0x01, 1920, 1080, sim::ColourFormat::kYuy2},
    {"uyvy_clears_the_rgb_flag", 0, 5, kLfeColorUyvy, 0, 0x0C,
     {"w 06 00", "r 06", "w 06 00", "w 01 00", "w 02 05"}, 0x00, 640, 480, sim::ColourFormat::kUyvy},
    {"yuv444_keeps_old_bits", 1, 0, kLfeColorYuv444, 0, 0x09,
     {"r 06", "w 06 09", "w 01 01", "w 02 00"}, 0x09, 720, 480, sim::ColourFormat::kUyvy},
    {"yuv444_flag_still_sets_bit2", 2, 0, kLfeColorYuv444, 1, 0x01,
     {"r 06", "w 06 05", "w 01 02", "w 02 00"}, 0x05, 720, 576, sim::ColourFormat::kYuy2},
    {"unknown_colour_flag_still_sets_bit2", 3, 0, 9, 1, 0x08,
     {"r 06", "w 06 0c", "w 01 03", "w 02 00"}, 0x0C, 800, 600, sim::ColourFormat::kRgb24},
    {"out_of_range_written_as_given", 13, 7, kLfeColorUyvy, 0, 0x00,
     {"w 06 00", "r 06", "w 06 00", "w 01 0d", "w 02 07"}, 0x00, 0, 0, sim::ColourFormat::kUyvy},
    {"wide_values_send_the_low_byte", 0x10C, 0x100, kLfeColorUyvy, 0, 0x00,
     {"w 06 00", "r 06", "w 06 00", "w 01 0c", "w 02 00"}, 0x00, 1920, 1080, sim::ColourFormat::kUyvy},
};

class Lfe3FormatTest : public Lfe3Test, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(Lfe3FormatTest, WritesColourResolutionAndRate) {
  const FormatCase& c = GetParam();
  // Only the rows without a base write depend on this starting value.
  Model().Set(REG_LFE_VI_CLR_FMT, c.before);
  EXPECT_EQ(Do([&](CLFE3& f) { return f.SetVideoInputFormat(c.resolution, c.rate, c.colour, c.flag); }),
            STATUS_SUCCESS);
  EXPECT_EQ(chip->Take(), c.log);
  EXPECT_EQ(Model().Get(REG_LFE_VI_CLR_FMT), c.after);
  // The model's size for each code: 5 gives 1280x720, 0 gives 640x480, and 13, a code it does not
  // know, gives 0x0.
  const sim::StreamConfig wanted = Model().Wanted();
  EXPECT_EQ(wanted.width, c.width);
  EXPECT_EQ(wanted.height, c.height);
  EXPECT_EQ(wanted.colour, c.packing);
}

INSTANTIATE_TEST_SUITE_P(Codes, Lfe3FormatTest, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- work and idle -----------------------------------------------------------------------

struct ModeCase {
  const char* name;
  // true calls SetWorkMode and false calls SetIdleMode.
  bool work;
  uint8_t before;
  uint8_t after;
  ULONG mode;  // GetMode afterwards
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

// Work sets bit 1 (0x02) and idle clears it, keeping the other bits, so 0xF1 becomes 0xF3 and 0xFF
// becomes 0xFD. The write happens even when the bit already has the wanted value.
const ModeCase kModes[] = {
    {"work_from_idle", true, 0x00, 0x02, kLfeModeWork},
    {"work_keeps_other_bits", true, 0xF1, 0xF3, kLfeModeWork},
    {"work_when_working", true, 0x02, 0x02, kLfeModeWork},
    {"idle_keeps_other_bits", false, 0xFF, 0xFD, kLfeModeIdle},
    {"idle_when_idle", false, 0x00, 0x00, kLfeModeIdle},
};

class Lfe3ModeTest : public Lfe3Test, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(Lfe3ModeTest, ReadModifyWriteOfTheWorkBit) {
  const ModeCase& c = GetParam();
  Model().Set(REG_LFE_SYS_CTL, c.before);
  EXPECT_EQ(Do([&](CLFE3& f) { return c.work ? f.SetWorkMode() : f.SetIdleMode(); }), STATUS_SUCCESS);
  char write[16];
  std::snprintf(write, sizeof write, "w 05 %02x", c.after);
  EXPECT_EQ(chip->Take(), (Log{"r 05", write}));
  EXPECT_EQ(Model().Get(REG_LFE_SYS_CTL), c.after);
  // The model's generator runs exactly when bit 1 is set.
  EXPECT_EQ(Model().Generator().running(), c.work);
  // GetMode reads the register again, so it reports the value just written.
  EXPECT_EQ(Do([](CLFE3& f) { return f.GetMode(); }), c.mode);
}

INSTANTIATE_TEST_SUITE_P(Bits, Lfe3ModeTest, ::testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string(info.param.name); });

// GetMode reads bit 1 each time; a failed read is 2, never "idle".
TEST_F(Lfe3Test, GetModeReadsBitOneAndReportsAFailedRead) {
  const struct {
    uint8_t sysCtl;
    bool fail;
    ULONG mode;
  } rows[] = {{0x02, false, kLfeModeWork}, {0xFF, false, kLfeModeWork}, {0xFD, false, kLfeModeIdle},
              {0x00, false, kLfeModeIdle}, {0x00, true, kLfeModeUnknown}, {0x02, true, kLfeModeUnknown}};
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "sysctl 0x" << std::hex << (int)row.sysCtl << " fail " << row.fail);
    Model().Set(REG_LFE_SYS_CTL, row.sysCtl);
    // A refused read makes GetMode report unknown whatever the register holds.
    if (row.fail) FailFpga(REG_LFE_SYS_CTL);
    EXPECT_EQ(Do([](CLFE3& f) { return f.GetMode(); }), row.mode);
    // A refused read never reaches the chip, so it leaves no log entry.
    EXPECT_EQ(chip->Take(), row.fail ? Log{} : Log{"r 05"});
    // Faults are cleared for each row so that one row's refusal does not carry into the next.
    board->ClearI2cFaults();
  }
}

// ---- scaler bit -------------------------------------------------------------------------

TEST_F(Lfe3Test, ScalerGetReportsBitZeroOnly) {
  const struct {
    uint8_t reg;
    bool fail;
    UCHAR enabled;
  } rows[] = {{0x00, false, 0}, {0x01, false, 1}, {0xFE, false, 0}, {0xFF, false, 1}, {0xFF, true, 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "reg 0x" << std::hex << (int)row.reg << " fail " << row.fail);
    Model().Set(REG_LFE_FPGA_SCALER, row.reg);
    if (row.fail) FailFpga(REG_LFE_FPGA_SCALER);
    EXPECT_EQ(Do([](CLFE3& f) { return f.getEnableFPGAScaler(); }), row.enabled);
    board->ClearI2cFaults();
  }
}

TEST_F(Lfe3Test, ScalerSetWritesTheWholeByte) {
  const struct {
    ULONG value;
    uint8_t reg;
    bool halving;  // the FPGA model's frame-rate halving
  } rows[] = {{1, 0x01, true}, {0, 0x00, false}, {0xFE, 0xFE, false}, {0x1FF, 0xFF, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "value 0x" << std::hex << row.value);
    Run([&] { fpga->setEnableFPGAScaler(row.value); });
    char write[16];
    std::snprintf(write, sizeof write, "w 22 %02x", row.reg);
    EXPECT_EQ(chip->Take(), Log{write});
    EXPECT_EQ(Model().Get(REG_LFE_FPGA_SCALER), row.reg);
    EXPECT_EQ(Model().Wanted().halve_frame_rate, row.halving);
  }
  // A refused write has no result to give; the register stays.
  FailFpga(REG_LFE_FPGA_SCALER);
  Run([&] { fpga->setEnableFPGAScaler(0); });
  EXPECT_EQ(Model().Get(REG_LFE_FPGA_SCALER), 0xFF);
}

// ---- one-register writes: audio byte order and the test pattern ---------------------------

struct WriteCase {
  const char* name;
  NTSTATUS (*op)(CLFE3&);
  uint8_t before;
  std::string log;
  uint8_t reg, after;
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

// Only the last argument of SetAudioInputFormat affects register 0x07: 1 writes 0x0F, and 0 or any
// other value writes 0x00. The other arguments produce no bus traffic. SetInterPattern writes 0x03
// for any nonzero argument and 0x01 for zero, whatever the register held before.
const WriteCase kWrites[] = {
    {"audio_little_endian", [](CLFE3& f) { return f.SetAudioInputFormat(1, 2, 0, 0, 0, 1); }, 0x00, "w 07 0f",
     0x07, 0x0F},
    {"audio_big_endian", [](CLFE3& f) { return f.SetAudioInputFormat(1, 2, 0, 0, 0, 0); }, 0x0F, "w 07 00", 0x07,
     0x00},
    {"audio_other_endianness_is_big", [](CLFE3& f) { return f.SetAudioInputFormat(0, 9, 9, 9, 9, 2); }, 0x0F,
     "w 07 00", 0x07, 0x00},
    {"audio_other_arguments_only_traced", [](CLFE3& f) { return f.SetAudioInputFormat(7, 7, 7, 7, 7, 1); }, 0x00,
     "w 07 0f", 0x07, 0x0F},
    {"pattern_on", [](CLFE3& f) { return f.SetInterPattern(1); }, 0x01, "w 08 03", 0x08, 0x03},
    {"pattern_on_any_nonzero", [](CLFE3& f) { return f.SetInterPattern(0x80); }, 0x01, "w 08 03", 0x08, 0x03},
    {"pattern_off", [](CLFE3& f) { return f.SetInterPattern(0); }, 0x03, "w 08 01", 0x08, 0x01},
};

class Lfe3WriteTest : public Lfe3Test, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(Lfe3WriteTest, OneRegisterWritten) {
  const WriteCase& c = GetParam();
  // In every row the starting value differs from the expected one, so the check shows the register
  // was actually written.
  Model().Set(c.reg, c.before);
  EXPECT_EQ(Do(c.op), STATUS_SUCCESS);
  EXPECT_EQ(chip->Take(), Log{c.log});
  EXPECT_EQ(Model().Get(c.reg), c.after);
  const sim::StreamConfig wanted = Model().Wanted();
  // Rows on register 0x07 are checked against the model's audio byte order. All other rows here
  // are on 0x08 and are checked against the test pattern, which is on only when the register holds
  // 0x03.
  if (c.reg == REG_LFE_AI_FMT2) {
    EXPECT_EQ(wanted.audio_order, c.after == 0x0F ? sim::AudioByteOrder::kBig : sim::AudioByteOrder::kLittle);
  } else {
    EXPECT_EQ(wanted.test_pattern, c.after == 0x03);
  }
}

INSTANTIATE_TEST_SUITE_P(Registers, Lfe3WriteTest, ::testing::ValuesIn(kWrites),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- LED programs --------------------------------------------------------------------------

struct LedCase {
  const char* name;
  NTSTATUS (*op)(CLFE3&);
  std::vector<Log> slots;  // each slot's writes, commit last
};

void PrintTo(const LedCase& c, std::ostream* os) { *os << c.name; }

// Every slot starts with a write to 0x80 and ends with its commit to 0x86; patterns 17 and 18 also
// write 0x82 and 0x85. The commit values count through the slots: 0x21 and 0x22 for two slots,
// 0x41 to 0x44 for four.
const LedCase kLeds[] = {
    {"pattern13", [](CLFE3& f) { return f.SetLedPattern13(); },
     {{"w 80 22", "w 81 00", "w 83 01", "w 84 f4", "w 86 21"},
      {"w 80 22", "w 81 64", "w 83 03", "w 84 e8", "w 86 22"}}},
    {"pattern16", [](CLFE3& f) { return f.SetLedPattern16(); },
     {{"w 80 12", "w 81 00", "w 83 01", "w 84 f4", "w 86 41"},
      {"w 80 12", "w 81 1e", "w 83 00", "w 84 c8", "w 86 42"},
      {"w 80 22", "w 81 00", "w 83 01", "w 84 f4", "w 86 43"},
      {"w 80 22", "w 81 64", "w 83 00", "w 84 c8", "w 86 44"}}},
    {"pattern17", [](CLFE3& f) { return f.SetLedPattern17(); },
     {{"w 80 13", "w 81 00", "w 82 46", "w 83 03", "w 84 e8", "w 85 02", "w 86 21"},
      {"w 80 13", "w 81 46", "w 82 00", "w 83 03", "w 84 e8", "w 85 02", "w 86 22"}}},
    {"pattern18", [](CLFE3& f) { return f.SetLedPattern18(); },
     {{"w 80 23", "w 81 00", "w 82 64", "w 83 03", "w 84 e8", "w 85 02", "w 86 21"},
      {"w 80 23", "w 81 64", "w 82 00", "w 83 03", "w 84 e8", "w 85 02", "w 86 22"}}},
};

class Lfe3LedTest : public Lfe3Test, public ::testing::WithParamInterface<LedCase> {};

TEST_P(Lfe3LedTest, SlotsInRegisterOrderThenCommit) {
  const LedCase& c = GetParam();
  EXPECT_EQ(Do(c.op), STATUS_SUCCESS);
  Log expected;
  // The slots are flattened in order, so a program that wrote its slots in another order or left
  // out a commit fails the comparison.
  for (const Log& slot : c.slots) expected.insert(expected.end(), slot.begin(), slot.end());
  EXPECT_EQ(chip->Take(), expected);
}

INSTANTIATE_TEST_SUITE_P(Programs, Lfe3LedTest, ::testing::ValuesIn(kLeds),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace drivertest
