// The records of the board-parameter and hardware-access requests the "PropertyTest"
// and "Hardware Test" pages send, as the tool lays them out: one buffer serves as
// instance and property data, and the driver writes its answer into the latter.
#pragma once

#include <cstdint>

#include "Tools/QM540_Tool/hw_access_records.h"
#include "Tools/QM540_Tool/krel_parameter.h"

// PARAM_VALUE's other selectors (the item, its record and the FPGA version's are in
// krel_parameter.h).
inline constexpr uint32_t PARAMSEL_AUDIO_SAMPLE_RATE = 11;
inline constexpr uint32_t PARAMSEL_HDCP_STATUS = 13;
inline constexpr uint32_t PARAMSEL_TI3101_VOLUME = 37;
inline constexpr uint32_t PARAMSEL_RGB_COLOR_RANGE = 77;
inline constexpr uint32_t PARAMSEL_FPGA_SCALER = 79;
inline constexpr uint32_t PARAMSEL_POWER_LEVEL = 200;

// The board's power levels as selector 200 moves them: 0 running, 2 down.
inline constexpr uint32_t kPowerLevelRunning = 0;
inline constexpr uint32_t kPowerLevelDown = 2;
inline constexpr uint32_t kPowerLevelMax = 3;

// The hardware-access items of the USB 3.0 link, the board descriptor and the host
// controller (hw_access_records.h names them).
inline constexpr DWORD kHwInfoBytes = 32;

struct U3HostInfo {
  uint16_t vendorId;
  uint16_t productId;
  uint8_t systemDriver;  // 1: the system's own host-controller driver
  uint8_t pad;
};
static_assert(sizeof(U3HostInfo) == 6);
