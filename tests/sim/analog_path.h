// The first board's analog path set up through the bridge to fit a component or VGA
// source, as the driver leaves it: the input-select line high, the amplifier set for
// the source's kind, the digitizer powered with its clock, window and colour
// conversion taken from the source's standard timing, the codec set up for line-in.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "sim/amp_ths7347.h"
#include "sim/digitizer_tvp7002.h"
#include "sim/standard_timings.h"
#include "tests/sim/board_host.h"

namespace simtest {

// BT.601 and BT.709, full range, in the digitizer's order (G, B, R for Y, Cb, Cr).
inline const std::vector<uint8_t> kBt601 = {0xC9, 0x12, 0xA6, 0x03, 0x91, 0x09, 0x66, 0xF5, 0x00,
                                            0x10, 0x9A, 0xFA, 0x9A, 0xF2, 0x66, 0xFD, 0x00, 0x10};
inline const std::vector<uint8_t> kBt709 = {0xE3, 0x16, 0x4F, 0x02, 0xCE, 0x06, 0xAB, 0xF3, 0x00,
                                            0x10, 0x55, 0xFC, 0x78, 0xF1, 0x88, 0xFE, 0x00, 0x10};

constexpr uint8_t kInputSelectGpio = 45;

// The codec's line-in set-up (register, value) as the driver writes it at power-up.
inline const std::vector<std::pair<uint8_t, uint8_t>> kLineInCodec = {
    {0x03, 0x91}, {0x04, 0x0C}, {0x05, 0x64}, {0x06, 0x20}, {0x08, 0xC0}, {0x09, 0x20},
    {0x0C, 0x50}, {0x15, 0x78}, {0x18, 0x78}, {0x0F, 0x0D}, {0x10, 0x0D},
};

inline bool SetUpLineInCodec(BoardHost& host) {
  bool ok = true;
  for (const auto& [reg, value] : kLineInCodec) ok = ok && host.I2cWrite(1, sim::kCodecAddress, {reg, value});
  return ok;
}

// False when a bridge command failed.
inline bool FitAnalogPath(BoardHost& host, const sim::InputSignal& in) {
  using D = sim::DigitizerTvp7002;
  const sim::VideoTiming t = sim::TimingOf(in);
  const double mhz = static_cast<double>(t.pixelClockHz) / 1e6;
  // The lowest VCO range whose top lies above the clock.
  const uint8_t vco = mhz < 40 ? 0 : mhz < 80 ? 1 : mhz < 125 ? 2 : 3;
  const uint32_t start = t.hTotal - t.hFront - in.width;
  const uint32_t stop = start + in.width;
  const auto blank = static_cast<uint8_t>((t.vTotal - in.height) / (in.interlaced ? 2 : 1));
  const auto vFront = static_cast<uint8_t>(t.vFront);
  const bool rgb = in.kind == sim::InputKind::Vga;
  const uint8_t channel = rgb ? sim::AmplifierThs7347::kChannelRgb : sim::AmplifierThs7347::kChannelComponent;
  bool ok = host.SetGpio(kInputSelectGpio, 1, 1);
  ok = ok && host.I2cWrite(0, sim::kAmplifierAddress, {0x01, channel, channel, channel, 0x61});
  const std::vector<std::vector<uint8_t>> writes = {
      {D::kPowerControl, 0x2E},
      {D::kOutputControl, 0x00},
      {D::kInputMux1, 0x00, 0xC2},
      {D::kPllDividerHigh, static_cast<uint8_t>(t.hTotal >> 4), static_cast<uint8_t>((t.hTotal & 0x0F) << 4),
       static_cast<uint8_t>(vco << 6)},
      {D::kWindowStartLow, static_cast<uint8_t>(start), static_cast<uint8_t>(start >> 8), static_cast<uint8_t>(stop),
       static_cast<uint8_t>(stop >> 8), vFront, vFront, blank, blank},
      {D::kCscControl, static_cast<uint8_t>(rgb ? 0x11 : 0x01)},
  };
  ok = ok && SetUpLineInCodec(host);
  for (const auto& w : writes) ok = ok && host.I2cWrite(0, sim::kDigitizerAddress, w);
  if (rgb) {
    std::vector<uint8_t> w = {D::kCscCoefficients};
    w.insert(w.end(), kBt709.begin(), kBt709.end());
    ok = ok && host.I2cWrite(0, sim::kDigitizerAddress, w);
  }
  return ok;
}

}  // namespace simtest
