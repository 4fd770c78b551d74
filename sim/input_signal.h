// What the test plugs into the board's video input.
#pragma once

#include <cstdint>

namespace sim {

enum class InputKind { None, Hdmi, Component, Vga };

// ---- timing figures (the receiver model measures these) ----
// A video timing as its standard (CEA-861, VESA DMT) gives it. Horizontal figures in
// pixels; vertical ones in lines: totals per frame, porch and sync per field.
struct VideoTiming {
  uint64_t pixelClockHz = 0;  // 0: the standard timing of the input's size and refresh
  uint32_t hTotal = 0;
  uint32_t hFront = 0;
  uint32_t hSync = 0;
  uint32_t vTotal = 0;
  uint32_t vFront = 0;
  uint32_t vSync = 0;
  bool hPositive = false;
  bool vPositive = false;
  uint8_t vic = 0;  // CEA-861 video code the AVI InfoFrame carries; 0 none
  bool operator==(const VideoTiming&) const = default;
};

// The colour an HDMI source sends (its AVI InfoFrame says so too).
enum class SourceColour : uint8_t { RgbLimited, RgbFull, YCbCr601, YCbCr709 };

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

  // ---- timing figures and HDMI link (the receiver model) ----
  VideoTiming timing{};
  uint8_t hdmiPort = 0;         // 0..3: ports A..D
  uint8_t deepColorBits = 8;    // 8, 10, 12 or 16 per component
  uint8_t pixelRepetition = 0;  // 0: as CEA-861 asks (2 below a 25 MHz pixel clock); 1..10
  SourceColour colour = SourceColour::RgbLimited;
  bool dvi = false;             // DVI: no InfoFrames, no audio

  // ---- as the analog path hands it on ----
  // A digitizer window off the source's timing moves the picture: line y, column x
  // shows the source's line y + shiftY, column x + shiftX (black beyond its edges).
  int32_t shiftX = 0;
  int32_t shiftY = 0;

  bool Present() const { return kind != InputKind::None; }
  bool operator==(const InputSignal&) const = default;
};

}  // namespace sim
