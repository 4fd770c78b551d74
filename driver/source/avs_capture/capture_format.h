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

// The FPGA's input-format codes of a negotiated format.
ULONG FpgaResolutionIndex(ULONG width, ULONG height);
ULONG FpgaRateCode(LONGLONG avgTimePerFrame);
ULONG FpgaColourCode(ULONG compression);
