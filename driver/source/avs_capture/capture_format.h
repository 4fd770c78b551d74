// The tables behind the capture-format, scaler and frame-interval decisions of
// CCaptureDevice, as plain functions the decisions and their tests share.
#pragma once

#include <cstdint>

#include "platform/kernel/types.h"

// The USB rate (KB/s) a mode needs, 0 when the mode is not in the table.
ULONG ScalerUsbRateNeeded(ULONG width, ULONG height, ULONG refresh);
// The frame-rate converter program for a negotiated format (SCALER_OP_MODE 1).
UCHAR ScalerProgramForFormat(ULONG ltcs, ULONG width, ULONG height, LONGLONG avgTimePerFrame);
// The program for a detected input (SCALER_OP_MODE 2 with the converter needed).
UCHAR ScalerProgramForInput(ULONG width, ULONG height, ULONG refresh);
// The output frame interval of a converter program; 0 for a program without one.
LONGLONG ScalerProgramFrameInterval(UCHAR program);
// The input frame interval of a refresh rate (100 ns), halved rate with the FPGA
// scaler; 10000000 for a rate not in the table.
LONGLONG InputFrameInterval(ULONG refresh, BOOLEAN fpgaScaler);
// The input frame interval of a refresh in 1/100 Hz (the receiver's timing row): a
// whole rate of the table above gives its value; a rate of the NTSC family (within
// 0.01 Hz of N x 1000/1001, a whole rate excepted) round(1e7 x 1001 / (N x 1000));
// any other rate round(1e9 / rate). With the FPGA scaler, the interval of half the
// rate (the table's second column for its rates). 10000000 for 0.
LONGLONG InputFrameIntervalCentiHz(ULONG rateCentiHz, BOOLEAN fpgaScaler);
// The input frame interval of a field rate of num / den Hz (a timing's pixel clock over
// its totals, fields counting twice): a rate within 10 ppm of a whole or NTSC rate gets
// that rate's interval as InputFrameIntervalCentiHz gives it (166666 for 60, 166833
// for 59.94), any other rate its own period, rounded. With the FPGA scaler, the
// interval of half the rate. 10000000 for a zero term or a period of a second or more.
LONGLONG InputFrameIntervalOfRate(ULONG num, ULONG den, BOOLEAN fpgaScaler);
// The period (100 ns) of `blocks` video blocks whose audio blocks carried `samples`
// samples at `audioRate` Hz: snapped to a whole or NTSC-family rate within 0.02 % of
// one (and then the interval of InputFrameIntervalCentiHz), else the measured period.
// 10000000 without blocks, samples or rate, for a period of a second or more, or for
// more than 2^16 blocks or 192 kHz.
LONGLONG StreamFrameInterval(ULONG blocks, ULONG samples, ULONG audioRate);

// The FPGA's input-format codes of a negotiated format.
ULONG FpgaResolutionIndex(ULONG width, ULONG height);
ULONG FpgaRateCode(LONGLONG avgTimePerFrame);
ULONG FpgaColourCode(ULONG compression);
