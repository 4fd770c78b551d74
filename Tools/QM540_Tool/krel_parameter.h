// The driver's board-parameter property set as the tool sends it: the set, its
// video-information and value items and their records.
#pragma once

#include <cstdint>

#include "platform/user/dshow.h"

inline constexpr GUID PROPSETID_KrelParameter = {0xA1DFC885, 0x1DFB, 0x4A70,
                                                 {0x8F, 0x99, 0xA5, 0xCB, 0xAF, 0x52, 0xAC, 0xC4}};
inline constexpr DWORD PARAM_VALUE = 5;
inline constexpr DWORD PARAM_VIDEO_INFO = 20;

// One buffer serves as instance and property data; the driver writes the answer
// into the property data.
struct VideoInfo {
  uint16_t status;       // 2 when width, height and refresh rate are all known
  uint16_t refreshRate;  // Hz
  uint16_t width;
  uint16_t height;
  uint16_t progressive;  // 1 progressive, 0 interlaced
  uint8_t reserved[4];
};
static_assert(sizeof(VideoInfo) == 14);
inline constexpr uint16_t kVideoStatusValid = 2;

// One parameter chosen by a selector; the value comes back at offset 4.
struct ParamRequest {
  uint32_t selector;
  uint32_t value;
};
static_assert(sizeof(ParamRequest) == 8);
inline constexpr uint32_t PARAMSEL_FPGA_VERSION = 36;
