#include "sim/codec_aic3101.h"

namespace sim {

// Power-on values of the registers the driver reads or leaves alone: both ADC PGAs
// muted at 0 dB, the line inputs routed nowhere.
CodecAic3101::CodecAic3101()
    : RegisterChip(kRegisters, {{kLeftAdcPga, 0x80}, {kRightAdcPga, 0x80}, {kLine1LToLeftAdc, 0x78},
                                {21, 0x78}, {kLine1RToRightAdc, 0x78}, {24, 0x78}}) {}

bool CodecAic3101::SendsAudio() const {
  return !InReset() && (Get(kPllA) & kPllEnable) && (Get(kInterfaceA) & kClocksOut) == kClocksOut &&
         !(Get(kLeftAdcPga) & kPgaMute) && !(Get(kRightAdcPga) & kPgaMute);
}

uint32_t CodecAic3101::AdcRate() const {
  const uint32_t reference = (Get(kDatapath) & kReference44k1) ? 44100 : 48000;
  uint32_t divider = Get(kSampleRate) >> 4;
  if (divider > 10) divider = 10;
  return reference * 2 / (2 + divider);
}

void CodecAic3101::Changed(Ticks now) {
  const bool sends = SendsAudio();
  const uint32_t rate = AdcRate();
  if (sends == sends_ && rate == rate_) return;
  sends_ = sends;
  rate_ = rate;
  if (listener_) listener_(now);
}

void CodecAic3101::OnWrite(uint8_t reg, uint8_t value, Ticks now) {
  writes_.push_back({now, reg, value});
  if (reg == kSoftwareReset && (value & 0x80)) {
    // The reset bit clears itself: a pulse of the chip's own reset.
    SetReset(true);
    SetReset(false);
  }
  Changed(now);
}

}  // namespace sim
