// The capture device's crossbar as the capture client uses it: finding it beside the
// capture filter, reading its inputs and routes, and routing a video input (with the
// audio input that belongs to it).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/user/capture.h"

namespace kxcapture {

enum class VideoInput { Hdmi, Component, Vga };

// "hdmi", "component" or "vga"; false for anything else.
bool ParseVideoInput(const std::string& text, VideoInput* input);
const char* VideoInputName(VideoInput input);

struct CrossbarInput {
  uint32_t index = 0;
  uint32_t connectorType = 0;  // KS_PhysConn_*
  int32_t relatedPin = -1;
};

struct CrossbarState {
  std::vector<CrossbarInput> inputs;
  // The input routed to each output (-1: none) and whether the route is whole.
  int32_t videoFrom = -1;
  int32_t audioFrom = -1;
  bool videoRouted = false;
  bool audioRouted = false;
};

// The connector's name as the list prints it, e.g. "HDMI video (SerialDigital)".
std::string ConnectorName(uint32_t connectorType);

// The crossbar of the device whose capture filter is at `capturePath`: the crossbar
// interface of the same device instance that answers the crossbar's caps.
// STATUS_OBJECT_NAME_NOT_FOUND when it has none.
NTSTATUS OpenCrossbar(const std::shared_ptr<kx::user::Connection>& connection, const std::u16string& capturePath,
                      std::unique_ptr<kx::user::Filter>* crossbar, kx::user::InterfaceEntry* entry = nullptr);
NTSTATUS ReadCrossbar(kx::user::Filter& crossbar, CrossbarState* state);
// What other opens hold of the device, by the driver's own rule: a pin holds its slot
// of the device (video, audio or VBI, one pin each) from its ACQUIRE to its STOP; a pin
// in STOP holds nothing.
struct DeviceHolders {
  // Holds a slot this capture needs (video; audio when it takes audio): its pin would
  // be refused, whatever the route.
  const kx::user::DevicePin* blocking = nullptr;
  // Otherwise a holder that runs: a route would switch the input under its stream.
  const kx::user::DevicePin* streaming = nullptr;
};
DeviceHolders HoldersOf(const std::vector<kx::user::DevicePin>& pins, bool takesAudio);
// Who made the pin and what it holds, as a line says it:
// "uid 65534 (nobody), pid 812 (ffmpeg.exe) holds its VBI pin in PAUSE".
std::string HolderText(const kx::user::DevicePin& pin);
// Routes the crossbar input of the connector to the video output, then the audio
// input related to it (when it has one) to the audio output. `why` says what failed.
NTSTATUS RouteVideoInput(kx::user::Filter& crossbar, VideoInput input, std::string* why);

}  // namespace kxcapture
