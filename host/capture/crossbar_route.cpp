/*
 * Finds the crossbar filter that belongs to the same device instance as a capture filter, reads
 * its inputs and the current routes of its two outputs, routes a chosen video input together with
 * its related audio input, and reports which other pins hold the device. OpenCrossbar matches
 * interface paths by their device part, ignoring case, and keeps the first candidate that opens
 * and answers the caps property. ReadCrossbar and RouteVideoInput then send property requests to
 * that filter through the shared Ask helper. HoldersOf sorts device pins into slots with SlotOf,
 * and HolderText turns one pin into a line with its user name and the printable part of its image
 * name.
 */
#include "host/capture/crossbar_route.h"

#include <pwd.h>

#include <cstdio>

#include "host/capture/status_text.h"

namespace kxcapture {
namespace {

using kx::user::Filter;

// Output pin indices: output 0 is taken as the video output and output 1 as the audio output, both
// when reading routes and when setting them.
constexpr uint32_t kVideoOutput = 0;
constexpr uint32_t kAudioOutput = 1;
// A crossbar with more inputs than this is not a crossbar the client knows.
constexpr uint32_t kMaxInputs = 64;

// Maps the client's choice to the connector type a crossbar input reports as its PinType;
// RouteVideoInput compares against this value. The 0 after the switch is reached only for a value
// outside the enum.
uint32_t ConnectorOf(VideoInput input) {
  switch (input) {
    case VideoInput::Hdmi: return KS_PhysConn_Video_SerialDigital;
    case VideoInput::Component: return KS_PhysConn_Video_YRYBY;
    case VideoInput::Vga: return KS_PhysConn_Video_RGB;
  }
  return 0;
}

// The record serves as both the request and the reply buffer, each sizeof(T) long, so the driver's
// answer overwrites it in place. Set, Id and Flags are written here, which lets a caller fill the
// other fields first.
template <class T>
NTSTATUS Ask(Filter& crossbar, uint32_t id, uint32_t flags, T* record) {
  record->Property.Set = PROPSETID_VIDCAP_CROSSBAR;
  record->Property.Id = id;
  record->Property.Flags = flags;
  return crossbar.Property(record, sizeof(T), record, sizeof(T), nullptr);
}

// Zeroing first means the request carries no leftover fields from the caller's record.
NTSTATUS Caps(Filter& crossbar, KSPROPERTY_CROSSBAR_CAPS_S* caps) {
  *caps = {};
  return Ask(crossbar, KSPROPERTY_CROSSBAR_CAPS, KSPROPERTY_TYPE_GET, caps);
}

NTSTATUS Route(Filter& crossbar, uint32_t input, uint32_t output) {
  KSPROPERTY_CROSSBAR_ROUTE_S route{};
  route.IndexInputPin = input;
  route.IndexOutputPin = output;
  return Ask(crossbar, KSPROPERTY_CROSSBAR_ROUTE, KSPROPERTY_TYPE_SET, &route);
}

// The device part of an interface path: up to the '#' before the category.
std::u16string DevicePart(const std::u16string& path) {
  const size_t category = path.rfind(u"#{");
  return category == std::u16string::npos ? path : path.substr(0, category);
}

// The slot of the device a pin takes, by its category and name: the video and VBI pins
// carry their category's name, an audio pin (of the capture or the audio filter) the
// capture category with a name of its own. Other pins (the inputs) take none.
enum class Slot { Video, Audio, Vbi, None };
// The VBI test comes first, so a pin named or categorized as VBI is never counted as video or
// audio. A pin named for capture is video, and any other pin in the capture category is audio.
// Input pins match neither and get None.
Slot SlotOf(const kx::user::DevicePin& pin) {
  if (pin.name == PINNAME_VIDEO_VBI || pin.category == PINNAME_VIDEO_VBI) return Slot::Vbi;
  if (pin.name == PINNAME_VIDEO_CAPTURE) return Slot::Video;
  if (pin.category == PINNAME_VIDEO_CAPTURE) return Slot::Audio;
  return Slot::None;
}

bool SameNoCase(const std::u16string& a, const std::u16string& b) {
  // Only ASCII A-Z are folded, by adding 32; every other character must match exactly.
  auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// Only the exact lowercase words match, so "HDMI" is rejected.
bool ParseVideoInput(const std::string& text, VideoInput* input) {
  if (text == "hdmi") *input = VideoInput::Hdmi;
  else if (text == "component") *input = VideoInput::Component;
  else if (text == "vga") *input = VideoInput::Vga;
  else return false;
  return true;
}

const char* VideoInputName(VideoInput input) {
  switch (input) {
    case VideoInput::Hdmi: return "hdmi";
    case VideoInput::Component: return "component";
    case VideoInput::Vga: return "vga";
  }
  return "?";
}

std::string ConnectorName(uint32_t type) {
  switch (type) {
    case KS_PhysConn_Video_SerialDigital: return "HDMI video (SerialDigital)";
    case KS_PhysConn_Video_YRYBY: return "component video (YRYBY)";
    case KS_PhysConn_Video_RGB: return "VGA video (RGB)";
    case KS_PhysConn_Audio_SPDIFDigital: return "HDMI audio (SPDIFDigital)";
    case KS_PhysConn_Audio_Line: return "line audio (Line)";
    case KS_PhysConn_Video_VideoDecoder: return "video decoder";
    case KS_PhysConn_Audio_AudioDecoder: return "audio decoder";
    // Unknown types are printed in hex, for example 0x1000 as "connector 0x1000"; the char array
    // is converted to the returned std::string.
    default: {
      char text[32];
      std::snprintf(text, sizeof(text), "connector 0x%X", type);
      return text;
    }
  }
}

NTSTATUS OpenCrossbar(const std::shared_ptr<kx::user::Connection>& connection, const std::u16string& capturePath,
                      std::unique_ptr<Filter>* crossbar, kx::user::InterfaceEntry* entry) {
  std::vector<kx::user::InterfaceEntry> entries;
  NTSTATUS status = kx::user::EnumerateInterfaces(*connection, KSCATEGORY_CROSSBAR, &entries);
  if (!NT_SUCCESS(status)) return status;
  const std::u16string device = DevicePart(capturePath);
  for (const kx::user::InterfaceEntry& candidate : entries) {
    // A candidate from another device instance is skipped. A matching one that fails to open or to
    // answer caps is skipped too, so the next matching candidate still gets tried.
    if (!SameNoCase(DevicePart(candidate.devicePath), device)) continue;
    std::unique_ptr<Filter> filter;
    if (!NT_SUCCESS(Filter::Open(connection, candidate.devicePath, &filter))) continue;
    KSPROPERTY_CROSSBAR_CAPS_S caps;
    if (!NT_SUCCESS(Caps(*filter, &caps))) continue;
    *crossbar = std::move(filter);
    if (entry) *entry = candidate;
    return STATUS_SUCCESS;
  }
  // Also returned when every matching candidate failed to open or to answer caps, so the caller
  // sees "not found" rather than the underlying error.
  return STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS ReadCrossbar(Filter& crossbar, CrossbarState* state) {
  *state = {};
  KSPROPERTY_CROSSBAR_CAPS_S caps;
  NTSTATUS status = Caps(crossbar, &caps);
  if (!NT_SUCCESS(status)) return status;
  // Bounds the loop and the vector against the count the driver reports; a count above 64 is
  // treated as bad device data.
  if (caps.NumberOfInputs > kMaxInputs) return STATUS_DEVICE_DATA_ERROR;
  for (uint32_t index = 0; index < caps.NumberOfInputs; ++index) {
    KSPROPERTY_CROSSBAR_PININFO_S info{};
    info.Direction = KSPIN_DATAFLOW_IN;
    info.Index = index;
    status = Ask(crossbar, KSPROPERTY_CROSSBAR_PININFO, KSPROPERTY_TYPE_GET, &info);
    if (!NT_SUCCESS(status)) return status;
    // The cast turns an all-ones RelatedPinIndex into -1, which RouteVideoInput treats as no
    // related audio.
    state->inputs.push_back({index, info.PinType, static_cast<int32_t>(info.RelatedPinIndex)});
  }
  // Each GET sets only the output index; the reply's IndexInputPin is the input currently routed
  // there, and CanRoute says whether that route holds.
  for (uint32_t output : {kVideoOutput, kAudioOutput}) {
    KSPROPERTY_CROSSBAR_ROUTE_S route{};
    route.IndexOutputPin = output;
    status = Ask(crossbar, KSPROPERTY_CROSSBAR_ROUTE, KSPROPERTY_TYPE_GET, &route);
    if (!NT_SUCCESS(status)) return status;
    (output == kVideoOutput ? state->videoFrom : state->audioFrom) = static_cast<int32_t>(route.IndexInputPin);
    (output == kVideoOutput ? state->videoRouted : state->audioRouted) = route.CanRoute != 0;
  }
  return STATUS_SUCCESS;
}

// A pin in STOP, or one without a slot, holds nothing. The first active pin in the video slot, or
// in the audio slot when takesAudio is set, blocks. Otherwise the first RUN pin of any other slot
// is the streaming holder. A blocker clears streaming, so at most one of the two is reported. The
// pointers refer into `pins` and last only as long as that vector is left unchanged.
DeviceHolders HoldersOf(const std::vector<kx::user::DevicePin>& pins, bool takesAudio) {
  DeviceHolders holders;
  for (const kx::user::DevicePin& pin : pins) {
    const Slot slot = SlotOf(pin);
    if (pin.state == KSSTATE_STOP || slot == Slot::None) continue;
    if (slot == Slot::Video || (slot == Slot::Audio && takesAudio)) {
      if (!holders.blocking) holders.blocking = &pin;
    } else if (pin.state == KSSTATE_RUN && !holders.streaming) {
      holders.streaming = &pin;
    }
  }
  if (holders.blocking) holders.streaming = nullptr;
  return holders;
}

std::string HolderText(const kx::user::DevicePin& pin) {
  std::string text = "uid " + std::to_string(pin.uid);
  passwd entry{};
  passwd* found = nullptr;
  char buffer[1024];
  // The uid is always shown; the user name is added only when the lookup succeeds and finds an
  // entry. If the 1024-byte buffer is too small, the lookup fails and the name is left out.
  if (::getpwuid_r(static_cast<uid_t>(pin.uid), &entry, buffer, sizeof(buffer), &found) == 0 && found) {
    text += std::string(" (") + found->pw_name + ")";
  }
  if (pin.pid > 0) text += ", pid " + std::to_string(pin.pid);
  // The image name is the client's own word: only its printable part is shown.
  std::string image;
  for (char c : pin.imageName) image += c >= 0x20 && c < 0x7F ? c : '?';
  if (!image.empty()) text += " (" + image + ")";
  // kSlots follows Slot's order (Video, Audio, Vbi, None), so None prints "input". kStates is
  // indexed by the KSSTATE value, and any value of 4 or more prints "?".
  static const char* const kSlots[] = {"video", "audio", "VBI", "input"};
  static const char* const kStates[] = {"STOP", "ACQUIRE", "PAUSE", "RUN"};
  const size_t state = static_cast<size_t>(pin.state);
  return text + " holds its " + kSlots[static_cast<int>(SlotOf(pin))] + " pin in " +
         (state < 4 ? kStates[state] : "?");
}

NTSTATUS RouteVideoInput(Filter& crossbar, VideoInput input, std::string* why) {
  CrossbarState state;
  NTSTATUS status = ReadCrossbar(crossbar, &state);
  if (!NT_SUCCESS(status)) {
    *why = "the crossbar cannot be read (" + Status(status) + ")";
    return status;
  }
  // The first input with a matching connector type wins.
  const CrossbarInput* found = nullptr;
  for (const CrossbarInput& pin : state.inputs) {
    if (pin.connectorType == ConnectorOf(input)) {
      found = &pin;
      break;
    }
  }
  if (!found) {
    *why = std::string("the device has no ") + VideoInputName(input) + " input";
    return STATUS_NOT_FOUND;
  }
  // Video is routed before audio; if the audio route then fails, the new video route stays in
  // place.
  status = Route(crossbar, found->index, kVideoOutput);
  if (!NT_SUCCESS(status)) {
    *why = std::string("the crossbar refused the ") + VideoInputName(input) + " input (" + Status(status) + ")";
    return status;
  }
  // The input's own audio, when it has one.
  const int32_t audio = found->relatedPin;
  // relatedPin is used as a position in `inputs`, which matches the index because ReadCrossbar
  // pushes inputs in index order. A negative value, or one past the end, is ignored, and then only
  // video is routed.
  if (audio >= 0 && static_cast<size_t>(audio) < state.inputs.size()) {
    status = Route(crossbar, static_cast<uint32_t>(audio), kAudioOutput);
    if (!NT_SUCCESS(status)) {
      *why = std::string("the crossbar refused the ") + VideoInputName(input) + " input's audio (" + Status(status) + ")";
      return status;
    }
  }
  return STATUS_SUCCESS;
}

}  // namespace kxcapture
