// The published video timings the simulated sources send: CEA-861 television formats,
// VESA DMT graphics formats and the few other published ones (IBM VGA text and
// graphics, Apple's 832x624) of every size and rate the driver's timing tables name.
// The receiver models measure an input on these figures, never on the driver's own.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/input_signal.h"

namespace sim {

// The timing the model measures for an input: its own figures when given, else the
// published timing of its size, scan and refresh; a zero clock when none is known.
VideoTiming TimingOf(const InputSignal& input);
// True when the board can send this input: no input, one with figures of its own, or
// one whose size, scan and refresh have a published timing.
bool HasTiming(const InputSignal& input);
// The rate an input's blocks come at: its timing's own, the pixel clock (of its own
// figures, or of its published timing as TimingOf scales it to the input's refresh)
// over the totals, per field when interlaced. 640x480 at 72 Hz runs at 72.81; the CEA
// rates (60, 50, and 59.94 through the 1000/1001 clock) come out as the refresh is. As
// a fraction whose terms are at most 100000 (the nearest one where the exact
// fraction's are larger). False, and nothing written, for an input without figures of
// its own or a published timing.
bool TimingRate(const InputSignal& input, uint32_t* num, uint32_t* den);

// A mode with a published timing: size, scan and nominal field rate (60 for 1080i60,
// whose frames come at 30); an input within 1 % of the rate (59.94) has it too.
struct StandardMode {
  uint32_t width, height;
  bool interlaced;
  uint32_t rate;
};
// Every mode the sources can send, in the table's order (television, then graphics).
std::vector<StandardMode> StandardModes();

}  // namespace sim
