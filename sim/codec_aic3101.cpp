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

void CodecAic3101::Changed(Ticks now) {
  const bool sends = SendsAudio();
  if (sends == sends_) return;
  sends_ = sends;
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
