// The simulated capture board as the USB bus sees it, and the handles a test uses to
// set it up, change its input and break it.
//
// Threads: every UsbDevice call and every test call named "locked" below takes the
// board's mutex, so the bus and a test may call from different threads. The
// accessors that return a part by reference (flashes, buses, chips) are for a test
// that holds the board still (before the bus runs, or at quiescence).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/bridge_firmware.h"
#include "sim/amp_ths7347.h"
#include "sim/codec_aic3101.h"
#include "sim/digitizer_tvp7002.h"
#include "sim/fpga.h"
#include "sim/gpio_expander.h"
#include "sim/i2c.h"
#include "sim/it6603.h"
#include "sim/it6613.h"
#include "sim/input_signal.h"
#include "sim/register_chip.h"
#include "sim/rx_adv7604.h"
#include "sim/spi_flash.h"
#include "sim/stream_generator.h"
#include "sim/usb_device.h"
#include "sim/usb_face.h"
#include "sim/vx8897.h"

namespace sim {

enum class BoardVariant { First = 0, Second = 1 };

// The board descriptor sits in the bridge flash's last page, bytes 224..255; the 12
// serial digits are its first 12 bytes (the serial page's bytes 224..235).
constexpr uint32_t kDescriptorAddress = 0x07FF * 256 + 224;
constexpr size_t kDescriptorBytes = 32;
constexpr size_t kSerialDigits = 12;
using BoardDescriptor = std::array<uint8_t, kDescriptorBytes>;
// BoardConfig::boardFlags bit: the frame-rate converter is fitted.
constexpr uint8_t kBoardFlagConverter = 0x02;
// Expander pins (port 0) wired to the converter: its path switch and its reset.
constexpr int kConverterPathPin = 3;
constexpr int kConverterResetPin = 4;

struct BoardConfig {
  BoardVariant variant = BoardVariant::Second;
  // usb.serial is the USB serial number string; by default the firmware reports the
  // flash serial there.
  UsbFaceConfig usb{.serial = "123456789012"};
  std::string serial = "123456789012";  // descriptor bytes 0..11
  // Descriptor byte 19: bit 0 codec, bit 1 frame-rate converter fitted (the board
  // then carries it). The other descriptor bytes after the serial start at 0.
  uint8_t boardFlags = 0;
  uint8_t fpgaVersion = 0x21;
};

// A reset input of a chip model, driven by a bridge GPIO or an expander pin. A line
// that is not driven is pulled to its inactive level.
struct ResetLine {
  enum class Source { BridgeGpio, Expander };
  Source source = Source::Expander;
  int number = 0;         // GPIO number, or ExpanderPin(port, pin)
  bool activeLow = true;
};

enum class TransferFault {
  Short,  // an IN transfer ends after `shortLength` bytes
  Fail,   // the transfer fails with a transaction error
  Stall,  // the endpoint stalls the transfer
  Hang,   // an IN transfer never completes (until the bus cancels it)
};

// Standard requests a test can make the board refuse.
enum class RequestFault {
  DeviceDescriptor,  // a device-descriptor read stalls (the bus's own reads count too)
  SetConfiguration,  // SET_CONFIGURATION stalls (the configuration stays as it was)
};

class Board : public UsbDevice {
 public:
  explicit Board(const BoardConfig& config = {});
  ~Board() override;

  // ---- UsbDevice -----------------------------------------------------------------
  bool Removed() const override;
  std::vector<uint8_t> DeviceDescriptor() const override;
  std::vector<uint8_t> ConfigurationDescriptor(uint8_t index) const override;
  std::vector<uint8_t> StringDescriptor(uint8_t index, uint16_t language) const override;
  UsbResult Control(const SetupPacket& setup, uint8_t* data, size_t* transferred,
                    Ticks now) override;
  UsbResult SetConfiguration(uint8_t value, Ticks now) override;
  UsbResult SetInterface(uint8_t interfaceNumber, uint8_t alternateSetting, Ticks now) override;
  UsbResult BulkOut(uint8_t endpoint, const uint8_t* data, size_t length, Ticks now) override;
  BulkInResult BulkIn(uint8_t endpoint, uint8_t* data, size_t length, bool first,
                      Ticks now) override;
  UsbResult IsochIn(uint8_t endpoint, uint8_t* data, size_t packetSize, size_t packetCount,
                    uint32_t* packetLengths, Ticks now) override;
  void Abort(uint8_t endpoint, Ticks now) override;
  void SetChangeListener(std::function<void()> listener) override;
  void SetSuspended(bool suspended, Ticks now) override;

  // ---- test API --------------------------------------------------------------------
  const BoardConfig& Config() const { return config_; }
  const UsbFace& Face() const { return face_; }

  // Locked. Plugs in, changes or unplugs (kind None) the input at `now`.
  void SetInput(const InputSignal& input, Ticks now);
  // The input as plugged in (the FPGA may see the converter's output instead).
  InputSignal Input() const;

  // Locked. Read and write the descriptor and serial in the bridge flash, bypassing
  // protection (one backing store: the serial is the descriptor's first 12 bytes).
  BoardDescriptor Descriptor() const;
  void SetDescriptor(const BoardDescriptor& descriptor);
  std::string Serial() const;
  void SetSerial(const std::string& digits);

  // Locked. Every I2C access to the bus that matches fails (not acknowledged).
  void FailI2c(int bus, const I2cFault& fault);
  void ClearI2cFaults();

  // Locked. Holds the next I2C read on `bus` to the 8-bit address (-1: any) whose
  // register byte is `reg` (-1: any): the chip answers at once, but the bridge's
  // reply waits until ReleaseI2cRead, so the driver's access stays in progress. The
  // hold ends with the reply, or when the bus cancels the response transfer.
  void HoldI2cRead(int bus, int address8 = -1, int reg = -1);
  // Locked. A read is being held now.
  bool I2cReadHeld() const;
  // Locked. The held reply goes out (and an armed hold that caught nothing is dropped).
  void ReleaseI2cRead();

  // Locked. The nth transfer from now on the pipe gets the fault, once. Short and Hang
  // act on IN pipes only; an isochronous stream takes Short, Fail and Stall.
  void InjectTransferFault(Pipe pipe, TransferFault fault, uint32_t nth = 1,
                           size_t shortLength = 0);
  // Locked. From the nth transfer from now on, every transfer on the pipe fails with a
  // transaction error, until ClearTransferFaults: a pipe that has stopped for good.
  void FailTransfersFrom(Pipe pipe, uint32_t nth = 1);
  // Locked. Every transfer fault armed or lasting on every pipe is dropped.
  void ClearTransferFaults();
  // Locked. The nth such request from now stalls, once (a later call replaces an
  // earlier one of the same kind).
  void StallRequest(RequestFault request, uint32_t nth = 1);
  // Locked. The bulk stream transfers the board has ended since it was made: those
  // that carried bytes and those that ended empty (a failed or aborted one is neither),
  // and the bytes they carried.
  struct StreamReads {
    uint64_t withData = 0;
    uint64_t empty = 0;
    uint64_t bytes = 0;
  };
  StreamReads StreamReadCounts() const;
  // Locked. Handed to the FPGA's stream for its next block.
  void InjectStreamFault(StreamFault fault);
  // Locked. Once the FPGA has begun `afterPeriods` more periods (counted from the
  // stream's next start when it is not running now), the stream pipe's transfers wait
  // `duration` as if the host were late to take them: the FPGA goes on, and its buffer
  // keeps the newest two periods. A later call replaces an earlier one.
  void DelayStream(uint64_t afterPeriods, Ticks duration);
  // Locked. The periods the FPGA's buffer dropped since the stream last started.
  uint64_t StreamPeriodsOverflowed() const;
  // Locked. The stream plays the file's bytes instead of the generator's; false when
  // the file cannot be read.
  bool ReplayFile(const std::string& path);
  // Locked. Ends a replay armed or playing; the stream goes on with the generator.
  void StopReplay();
  // Locked. Surprise removal: every later call fails with NotConnected.
  void Remove();

  // Locked. The board's USB power state: whether its port is suspended now, how often
  // the hub suspended it, and the transfers and requests that reached it while it was
  // (a driver that talks to a sleeping board). The board still answers them.
  bool Suspended() const;
  uint32_t Suspends() const;
  uint64_t CallsWhileSuspended() const;

  // Locked. What the firmware has seen and done.
  std::vector<GpioEvent> GpioLog() const;
  std::vector<CommandRecord> CommandLog() const;
  // The expander's pin changes (empty on the first board variant).
  std::vector<PinEvent> ExpanderLog() const;
  // Clears the firmware's logs and the expander's.
  void ClearLogs();
  bool GpioLevel(int gpio) const;
  uint32_t GpifResets() const;
  uint8_t AlternateSetting(uint8_t interfaceNumber) const;
  bool Configured() const;
  // The flash the selector reaches with the buffer pins as they stand; null when the
  // pins route neither.
  const SpiFlash* RoutedFlash() const;

  // Parts, by reference (hold the board still).
  SpiFlash& BridgeFlash() { return bridgeFlash_; }
  SpiFlash& FpgaFlash() { return fpgaFlash_; }
  I2cBus& I2c(int bus) { return buses_[bus == 1 ? 1 : 0]; }
  GpioExpander* Expander() { return expander_.get(); }
  // ---- receiver model (second board variant; null on the first) ----
  AdvReceiver* Receiver() { return receiver_.get(); }
  // ---- end receiver model ----
  // The HDMI output transmitter with its display (first board variant; null on the second).
  HdmiTransmitter* Transmitter() { return transmitter_.get(); }
  // The first board's HDMI receiver (null on the second variant).
  HdmiReceiverIt6603* FirstReceiver() { return hdmiRx_.get(); }
  // The audio codec on bus 1 (both variants).
  CodecAic3101* Codec() { return codec_.get(); }
  // ---- analog front end (first board variant; null on the second) ----
  DigitizerTvp7002* Digitizer() { return digitizer_.get(); }
  AmplifierThs7347* Amplifier() { return amplifier_.get(); }
  // ---- end analog front end ----
  Fpga& FpgaChip() { return fpga_; }
  // The frame-rate converter on bus 0 (when the board flags fit it; else null).
  Vx8897* Converter() { return converter_.get(); }
  // Locked. The video path goes through the converter: the path switch (expander pin
  // 0.3) is high. Without an expander the video passes the converter by.
  bool ThroughConverter() const;
  // Puts a chip model on a bus at an 8-bit address, optionally with a reset input.
  void AttachChip(int bus, uint8_t address8, I2cDevice* chip);
  void WireReset(RegisterChip* chip, const ResetLine& line);

 private:
  struct PendingFault {
    uint32_t countdown;  // transfers until it strikes
    TransferFault fault;
    size_t shortLength;
  };
  struct PipeState {
    std::vector<PendingFault> pending;
    uint32_t failingIn = 0;  // transfers until every one fails; 0: not armed
    bool failing = false;    // every transfer fails
    bool faulted = false;  // the current transfer carries `fault`
    TransferFault fault = TransferFault::Short;
    size_t limit = 0;      // Short: bytes the current transfer may still take
    size_t moved = 0;      // bytes the current transfer has taken
  };

  // Unlocked halves of the calls that Control shares.
  std::vector<uint8_t> Describe(uint8_t type, uint8_t index, uint16_t language) const;
  UsbResult Configure(uint8_t value);
  UsbResult Select(uint8_t interfaceNumber, uint8_t alternateSetting);

  PipeState& State(Pipe pipe) { return pipes_[static_cast<int>(pipe)]; }
  // Counts the request down; true when this one stalls. Descriptor reads are const.
  bool RequestStalls(RequestFault request) const;
  // True when the command packet is an I2C read the armed hold catches.
  bool CatchesHold(const uint8_t* packet, size_t length) const;
  void StartTransfer(PipeState& pipe);
  bool LineHeld(const ResetLine& line) const;
  void LinesChanged();
  bool PathThroughConverter() const;
  // Hands the FPGA the video that reaches it: the input, or the converter's output
  // of it while the path goes through the converter. On the first board only what
  // the selected path lets out (the HDMI receiver's or the digitizer's output).
  void RouteVideo(Ticks now);
  // The first board's analog path: the input's picture while the amplifier and the
  // digitizer are set up to fit it (moved as the digitizer's window lies), else no
  // video.
  InputSignal AnalogVideo() const;
  enum class Route { None, Bridge, Fpga };
  Route RouteNow() const;
  SpiFlash* Routed();
  BulkInResult ResponseIn(uint8_t* data, size_t length, bool first);
  BulkInResult StreamIn(uint8_t* data, size_t length, bool first, Ticks now);
  void Notify();
  // Locked. A transfer or request reached the board.
  void Called() {
    if (suspended_) ++callsWhileSuspended_;
  }

  BoardConfig config_;
  UsbFace face_;
  mutable std::mutex mutex_;
  std::function<void()> listener_;

  SpiFlash bridgeFlash_;
  SpiFlash fpgaFlash_;
  I2cBus buses_[2];
  Fpga fpga_;
  std::unique_ptr<GpioExpander> expander_;
  BridgeFirmware firmware_;
  std::vector<std::pair<RegisterChip*, ResetLine>> resets_;
  // ---- receiver model: last, so that it leaves the bus before the bus goes ----
  std::unique_ptr<AdvReceiver> receiver_;
  // ---- end receiver model ----
  std::unique_ptr<CodecAic3101> codec_;
  std::unique_ptr<HdmiTransmitter> transmitter_;
  std::unique_ptr<Vx8897> converter_;
  InputSignal input_;  // as plugged in
  // ---- analog front end ----
  std::unique_ptr<DigitizerTvp7002> digitizer_;
  std::unique_ptr<AmplifierThs7347> amplifier_;
  // ---- end analog front end ----
  // The first board's HDMI receiver; the FPGA sees its HDMI input through it.
  std::unique_ptr<HdmiReceiverIt6603> hdmiRx_;

  bool removed_ = false;
  bool suspended_ = false;
  uint32_t suspends_ = 0;
  uint64_t callsWhileSuspended_ = 0;
  uint8_t configuration_ = 0;
  uint8_t alternate_[2] = {0, 0};
  PipeState pipes_[3];
  StreamReads streamReads_;
  mutable uint32_t requestStalls_[2] = {0, 0};
  struct StreamDelay {
    bool armed = false;
    uint64_t at = 0;  // the generator's periods begun
    Ticks duration = 0;
    Ticks until = 0;  // the reads wait until then
  } streamDelay_;  // countdown per RequestFault; 0: none
  struct I2cHold {
    bool armed = false;  // the next matching read is held
    bool held = false;   // a reply is being held
    int bus = 0;
    int address = -1;
    int reg = -1;
  } i2cHold_;
};

}  // namespace sim
