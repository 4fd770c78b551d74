// The capture client behind kxcapture: lists the capture devices, or opens one,
// connects its video pin (and audio pin, and any input pin the filter requires) at
// the asked size and rate, runs them and writes what arrives to files.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "host/capture/capture_formats.h"
#include "host/capture/crossbar_route.h"

namespace kxcapture {

struct Options {
  std::string socket;              // kshost's socket
  // The image name the driver's host recognition sees. kxcapture reads the board's
  // stream without a graph that would connect the filter's analog input pin, as the
  // hosts the driver lets go without that pin do; the host's pin creation offers the
  // standard medium only, so that pin could not be connected anyway.
  std::string imageName = "ffmpeg.exe";
  std::string device;              // friendly name; empty: the first capture device
  VideoInput input = VideoInput::Hdmi;  // routed through the device's crossbar
  bool inputGiven = false;         // --input: a device without a crossbar cannot take it
  bool inputNone = false;          // --input none: no source; the no-signal picture is what is wanted
  bool forceRoute = false;         // --force-route: route even while another capture holds the device
  uint32_t width = 0;              // 0: the input's size when the device reports it, else the pin's first
  uint32_t height = 0;
  double fps = 0;                  // 0: the input's rate when reported, else the range's own
  double seconds = 5;
  double waitSeconds = 10;         // how long to wait for the device to report its input
  std::string outDir = ".";
  bool discard = false;            // --null: capture, count, write nothing
  std::string replay;              // a stream file the board plays instead of its generator
  bool progress = true;            // the live progress line on standard error
};

// Exit codes: 0 done, 1 a failure (one line on standard error says which): also a
// capture cut short (its files keep what came) and one of a device that reported no
// input signal all along (unless `inputNone`).
int ListDevices(const Options& options);
// For each mode, whether the video pin of the device `options.device` names takes it:
// whether the pin gives a format for what the capture of a source in that mode asks
// (its size at its frame rate). One line a mode, in their order: "1440x900p75 taken" or
// "1440x900p75 refused".
int ListTaken(const Options& options, const std::vector<VideoMode>& modes);
// `stop` set (by a signal) ends the capture early; the files then hold what came.
int Capture(const Options& options, const std::atomic<bool>& stop);

// The names of the files a capture writes in its folder.
inline constexpr char kVideoFile[] = "capture.y4m";
inline constexpr char kAudioFile[] = "capture.wav";
inline constexpr char kPictureFile[] = "frame-0001.png";

}  // namespace kxcapture
