// What the test plugs into the board's video input.
#pragma once

#include <cstdint>

namespace sim {

enum class InputKind { None, Hdmi, Component, Vga };

struct InputSignal {
  InputKind kind = InputKind::None;
  uint32_t width = 0;
  uint32_t height = 0;
  bool interlaced = false;
  // Vertical refresh as a fraction: frames per second, fields per second when
  // interlaced (1080i60: 60/1; 59.94 Hz: 60000/1001).
  uint32_t refreshNum = 60;
  uint32_t refreshDen = 1;
  bool hdcp = false;         // HDMI content encrypted
  bool macrovision = false;  // analog copy protection
  uint32_t audioRate = 48000;  // samples per second; 0: no audio

  bool Present() const { return kind != InputKind::None; }
  bool operator==(const InputSignal&) const = default;
};

}  // namespace sim
