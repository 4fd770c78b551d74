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
// The period (100 ns) of video blocks whose audio carries between loNum / loDen and
// hiNum / hiDen samples per block (the bounds a steady source's sample counts allow)
// at `audioRate` samples per second, once those bounds tell it within 25 ppm: the
// interval of the one published block rate they hold (a whole or NTSC rate, a rate of
// the first board's timing table, or half of one: the FPGA's frame-rate halving) or of
// several within 25 ppm of it, when the bounds lie within 50 ppm of their middle; with
// no published rate between them, their middle's period once they lie within 25 ppm of
// it. 0 while they do not tell it (or without a rate, or for bounds no source gives).
LONGLONG StreamPeriodOfBounds(ULONGLONG loNum, ULONGLONG loDen, ULONGLONG hiNum, ULONGLONG hiDen, ULONG audioRate);
// TRUE when blocks of `interval` (100 ns) carry within 50 ppm of those bounds' samples
// per block at `audioRate`: a period told from them still holds.
BOOLEAN StreamPeriodWithinBounds(LONGLONG interval, ULONGLONG loNum, ULONGLONG loDen, ULONGLONG hiNum,
                                 ULONGLONG hiDen, ULONG audioRate);
// TRUE when both bounds lie within 50 ppm of the samples per block that blocks of
// `interval` carry at `audioRate`: the counts tell that period, and none further off.
BOOLEAN StreamBoundsHoldPeriod(LONGLONG interval, ULONGLONG loNum, ULONGLONG loDen, ULONGLONG hiNum,
                               ULONGLONG hiDen, ULONG audioRate);

// The FPGA's input-format codes of a negotiated format.
ULONG FpgaResolutionIndex(ULONG width, ULONG height);
ULONG FpgaRateCode(LONGLONG avgTimePerFrame);
ULONG FpgaColourCode(ULONG compression);
