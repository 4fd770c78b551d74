// The capture and audio filters' descriptors. The pin arrays are tables with one row
// per pin; the six capture variants differ only in the pin array, the dispatch and
// the automation table's copy.

#include "driver/source/avs_capture/filter_descriptors.h"

#include "driver/source/avs_capture/audio_node_properties.h"
#include "driver/source/avs_capture/audio_pin.h"
#include "driver/source/avs_capture/board_parameters.h"
#include "driver/source/avs_capture/capture_filter.h"
#include "driver/source/avs_capture/capture_pin.h"
#include "driver/source/avs_capture/data_ranges.h"
#include "driver/source/avs_capture/hw_access.h"
#include "driver/source/avs_capture/picture_properties.h"
#include "driver/source/avs_capture/video_pin.h"

// One framing item: kernel non-paged memory, 2 frames of 8192 bytes; each pin sizes
// its own copy.
DECLARE_SIMPLE_FRAMING_EX(CapturePinFraming, KSMEMORY_TYPE_KERNEL_NONPAGED,
                          KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY | KSALLOCATOR_REQUIREMENTF_PREFERENCES_ONLY, 2,
                          FILE_BYTE_ALIGNMENT, 8192, 8192);

namespace {

// The Id is the device instance number: each filter writes it into its own copy.
constinit const KSPIN_MEDIUM kAnalogVideoMedium[1] = {MediumOf(KrelAnalogVideoMedium)};
// A one-element array, so a pin row pointing at it gets MediumsCount 1 from Pin, which turns a
// non-null Mediums pointer into a count of one. MediumOf leaves Id and Flags at 0 here, and only a
// filter's private copy carries the instance number.
constinit const KSPIN_MEDIUM kAnalogAudioMedium[1] = {MediumOf(KrelAnalogAudioMedium)};

// What a pin row carries; every pin is one instance at most.
struct PinRow {
  // Null leaves the pin with no dispatch callbacks. The analog-audio-in rows, the no-capture rows
  // and the audio filter's input row use null.
  const KSPIN_DISPATCH* Dispatch;
  // The pin's own automation table. Only the video and VBI rows point at
  // DroppedFramesAutomationTable; every other row passes null.
  const KSAUTOMATION_TABLE* Automation;
  // kIn on the analog inputs and the audio filter's input, kOut on the capture pins.
  KSPIN_DATAFLOW DataFlow;
  // kBoth on every row except the audio filter's input, which uses kNone.
  KSPIN_COMMUNICATION Communication;
  // The audio capture pins reuse PINNAME_VIDEO_CAPTURE as their category and tell themselves apart
  // only through the KrelAudioPinName name.
  const GUID* Category;
  const GUID* Name;
  // Copied unchanged into KSPIN_DESCRIPTOR_EX.Flags. The capture variants differ here between
  // kCapturePinFlags and kCapturePinFlagsU2.
  ULONG Flags;
  // Copied into InstancesNecessary. Only the analog-video-in rows set 1, and every other row sets
  // 0.
  ULONG Necessary;
  // Always filled in a pair with RangeCount through RANGES or NO_RANGES, so the pointer and the
  // count come from the same array.
  const PKSDATARANGE* Ranges;
  ULONG RangeCount;
  // Pin counts by null or non-null only, so it reads a longer array as one medium as well.
  const KSPIN_MEDIUM* Mediums;  // one medium, or none
  // Null on every input row. The output pins of both filters share CapturePinFraming, which a pin
  // copies and resizes when it is created.
  const KSALLOCATOR_FRAMING_EX* Framing;
  // Null where the row has no intersection handler, as on the U2 and no-capture analog-video-in
  // rows, and on both analog-audio-in rows.
  PFNKSINTERSECTHANDLEREX Intersect;
};

// Builds one pin descriptor from a row at compile time. Being constexpr, it can initialize the
// constinit tables below.
constexpr KSPIN_DESCRIPTOR_EX Pin(const PinRow& row) {
  // Value-initialized, so every descriptor field the row does not set, such as the interfaces and
  // the constrained ranges, stays zero.
  KSPIN_DESCRIPTOR_EX pin{};
  pin.Dispatch = row.Dispatch;
  pin.AutomationTable = row.Automation;
  // Derived from the pointer: kAnalogVideoMedium gives 1, and nullptr gives 0.
  pin.PinDescriptor.MediumsCount = row.Mediums ? 1 : 0;
  pin.PinDescriptor.Mediums = row.Mediums;
  pin.PinDescriptor.DataRangesCount = row.RangeCount;
  pin.PinDescriptor.DataRanges = row.Ranges;
  pin.PinDescriptor.DataFlow = row.DataFlow;
  pin.PinDescriptor.Communication = row.Communication;
  pin.PinDescriptor.Category = row.Category;
  pin.PinDescriptor.Name = row.Name;
  pin.Flags = row.Flags;
  // Fixed at 1 for every row, so no pin of either filter can have a second instance.
  pin.InstancesPossible = 1;
  pin.InstancesNecessary = row.Necessary;
  pin.AllocatorFraming = row.Framing;
  pin.IntersectHandler = row.Intersect;
  return pin;
}

// The analog-video-in pin only processes the tuner-change frames a client sends.
const KSPIN_DISPATCH kAnalogVideoInDispatch = {
    nullptr, nullptr, AnalogVideoInProcess, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Short aliases that keep each table row within its column layout.
constexpr auto kIn = KSPIN_DATAFLOW_IN;
constexpr auto kOut = KSPIN_DATAFLOW_OUT;
constexpr auto kBoth = KSPIN_COMMUNICATION_BOTH;
constexpr auto kNone = KSPIN_COMMUNICATION_NONE;
constexpr ULONG kStandardTransport = KSPIN_FLAG_USE_STANDARD_TRANSPORT;
constexpr ULONG kNoStandardTransport = KSPIN_FLAG_DO_NOT_USE_STANDARD_TRANSPORT;
// Used only by the audio filter's capture pin, which gets the fixed-format flag and the
// do-not-initiate flag together.
constexpr ULONG kFixedFormat = KSPIN_FLAG_FIXED_FORMAT | KSPIN_FLAG_DO_NOT_INITIATE_PROCESSING;
// Expands to a pointer and RTL_NUMBER_OF of the same array, so the count follows the list when
// rows are added. RTL_NUMBER_OF needs a real array here, not a pointer.
#define RANGES(list) list, RTL_NUMBER_OF(list)
// For pins that carry no data ranges, this fills the pointer with null and the count with 0.
#define NO_RANGES nullptr, 0

// clang-format off
// The five pins with the 13 video rows (U3, U3Alt).
constinit const KSPIN_DESCRIPTOR_EX kCapturePins[kCapturePinCount] = {
    //   dispatch                 automation                     flow  comm   category                      name                          flags                 necessary  ranges                         medium              framing             intersection
    Pin({&kAnalogVideoInDispatch, nullptr,                       kIn,  kBoth, &PINNAME_VIDEO_ANALOGVIDEOIN, &PINNAME_VIDEO_ANALOGVIDEOIN, kStandardTransport,   1,         RANGES(AnalogVideoDataRanges), kAnalogVideoMedium, nullptr,            AnalogVideoInIntersect}),
    Pin({nullptr,                 nullptr,                       kIn,  kBoth, &KrelAnalogAudioInCategory,   &KrelAnalogAudioInName,       0,                    0,         RANGES(AnalogAudioDataRanges), kAnalogAudioMedium, nullptr,            nullptr}),
    Pin({&VideoPinDispatch,       &DroppedFramesAutomationTable, kOut, kBoth, &PINNAME_VIDEO_CAPTURE,       &PINNAME_VIDEO_CAPTURE,       kCapturePinFlags,     0,         RANGES(VideoDataRanges),       nullptr,            &CapturePinFraming, VideoPinIntersect}),
    Pin({&AudioPinDispatch,       nullptr,                       kOut, kBoth, &PINNAME_VIDEO_CAPTURE,       &KrelAudioPinName,            kCapturePinFlags,     0,         RANGES(AudioDataRanges),       nullptr,            &CapturePinFraming, AudioPinIntersect}),
    Pin({&VbiPinDispatch,         &DroppedFramesAutomationTable, kOut, kBoth, &PINNAME_VIDEO_VBI,           &PINNAME_VIDEO_VBI,           kCapturePinFlags,     0,         RANGES(VbiDataRanges),         nullptr,            &CapturePinFraming, VbiPinIntersect}),
};

// The same with row 12 alone (U3Smart, U3AltSmart).
constinit const KSPIN_DESCRIPTOR_EX kCapturePinsSmart[kCapturePinCount] = {
    Pin({&kAnalogVideoInDispatch, nullptr,                       kIn,  kBoth, &PINNAME_VIDEO_ANALOGVIDEOIN, &PINNAME_VIDEO_ANALOGVIDEOIN, kStandardTransport,   1,         RANGES(AnalogVideoDataRanges), kAnalogVideoMedium, nullptr,            AnalogVideoInIntersect}),
    Pin({nullptr,                 nullptr,                       kIn,  kBoth, &KrelAnalogAudioInCategory,   &KrelAnalogAudioInName,       0,                    0,         RANGES(AnalogAudioDataRanges), kAnalogAudioMedium, nullptr,            nullptr}),
    Pin({&VideoPinDispatch,       &DroppedFramesAutomationTable, kOut, kBoth, &PINNAME_VIDEO_CAPTURE,       &PINNAME_VIDEO_CAPTURE,       kCapturePinFlags,     0,         RANGES(VideoDataRangesSmart),  nullptr,            &CapturePinFraming, VideoPinIntersect}),
    Pin({&AudioPinDispatch,       nullptr,                       kOut, kBoth, &PINNAME_VIDEO_CAPTURE,       &KrelAudioPinName,            kCapturePinFlags,     0,         RANGES(AudioDataRanges),       nullptr,            &CapturePinFraming, AudioPinIntersect}),
    Pin({&VbiPinDispatch,         &DroppedFramesAutomationTable, kOut, kBoth, &PINNAME_VIDEO_VBI,           &PINNAME_VIDEO_VBI,           kCapturePinFlags,     0,         RANGES(VbiDataRanges),         nullptr,            &CapturePinFraming, VbiPinIntersect}),
};

// Below SuperSpeed with ENABLE_U2: the two standard-definition rows; the
// analog-video-in pin has no intersection handler.
constinit const KSPIN_DESCRIPTOR_EX kCapturePinsU2[kCapturePinCount] = {
    Pin({&kAnalogVideoInDispatch, nullptr,                       kIn,  kBoth, &PINNAME_VIDEO_ANALOGVIDEOIN, &PINNAME_VIDEO_ANALOGVIDEOIN, kStandardTransport,   1,         RANGES(AnalogVideoDataRanges), kAnalogVideoMedium, nullptr,            nullptr}),
    Pin({nullptr,                 nullptr,                       kIn,  kBoth, &KrelAnalogAudioInCategory,   &KrelAnalogAudioInName,       0,                    0,         RANGES(AnalogAudioDataRanges), kAnalogAudioMedium, nullptr,            nullptr}),
    Pin({&VideoPinDispatch,       &DroppedFramesAutomationTable, kOut, kBoth, &PINNAME_VIDEO_CAPTURE,       &PINNAME_VIDEO_CAPTURE,       kCapturePinFlagsU2,   0,         RANGES(VideoDataRangesU2),     nullptr,            &CapturePinFraming, VideoPinIntersect}),
    Pin({&AudioPinDispatch,       nullptr,                       kOut, kBoth, &PINNAME_VIDEO_CAPTURE,       &KrelAudioPinName,            kCapturePinFlagsU2,   0,         RANGES(AudioDataRanges),       nullptr,            &CapturePinFraming, AudioPinIntersect}),
    Pin({&VbiPinDispatch,         &DroppedFramesAutomationTable, kOut, kBoth, &PINNAME_VIDEO_VBI,           &PINNAME_VIDEO_VBI,           kCapturePinFlagsU2,   0,         RANGES(VbiDataRanges),         nullptr,            &CapturePinFraming, VbiPinIntersect}),
};

// Below SuperSpeed without ENABLE_U2: the two inputs only, which carry nothing.
constinit const KSPIN_DESCRIPTOR_EX kCapturePinsNoCapture[2] = {
    Pin({nullptr,                 nullptr,                       kIn,  kBoth, &PINNAME_VIDEO_ANALOGVIDEOIN, &PINNAME_VIDEO_ANALOGVIDEOIN, kStandardTransport,   1,         NO_RANGES,                     kAnalogVideoMedium, nullptr,            nullptr}),
    Pin({nullptr,                 nullptr,                       kIn,  kBoth, &KrelAnalogAudioInCategory,   &KrelAnalogAudioInName,       0,                    0,         NO_RANGES,                     kAnalogAudioMedium, nullptr,            nullptr}),
};

// Indexed by kAudioFilterPinInput and kAudioFilterPinCapture. The input row has no ranges, no
// medium, no transport and kNone communication, so it only anchors the node topology. The capture
// row takes CodecAudioPinDispatch but shares its ranges, framing and intersection with the capture
// filter's audio pin.
constinit const KSPIN_DESCRIPTOR_EX kAudioFilterPins[kAudioFilterPinCount] = {
    Pin({nullptr,                 nullptr,                       kIn,  kNone, &KrelAudioFilterInput,        &KrelAudioFilterInput,        kNoStandardTransport, 0,         NO_RANGES,                     nullptr,            nullptr,            nullptr}),
    Pin({&CodecAudioPinDispatch,  nullptr,                       kOut, kBoth, &PINNAME_VIDEO_CAPTURE,       &KrelAudioPinName,            kFixedFormat,         0,         RANGES(AudioDataRanges),       nullptr,            &CapturePinFraming, AudioPinIntersect}),
};
// clang-format on
#undef RANGES
#undef NO_RANGES

// ---- value lists ------------------------------------------------------------------------
constexpr KSIDENTIFIER GeneralType(ULONG variantType) {
  // Zero-initialized, so the Flags member stays 0 and only Set and Id are filled. For example,
  // GeneralType(VT_I4) gives Set KSPROPTYPESETID_General with Id VT_I4.
  KSIDENTIFIER type{};
  type.Set = KSPROPTYPESETID_General;
  type.Id = variantType;
  return type;
}

// One stepped range (step 1) and its default, as basic support hands them out.
struct SteppedValues {
  // One stepped range. The macro fills it with step 1, reserved 0 and the signed bounds.
  KSPROPERTY_STEPPING_LONG Range[1];
  // The single value member, flagged KSPROPERTY_MEMBER_FLAG_DEFAULT in the second list.
  LONG Default;
  // Stepped ranges first, then the default, in the order the macro writes them.
  KSPROPERTY_MEMBERSLIST Lists[2];
  // The header that property items point at through &name.Values: the value type and two member
  // lists.
  KSPROPERTY_VALUES Values;
};
// The MembersSize of the stepped-range list header, which holds one range of this size.
constexpr ULONG kSteppedListBytes = sizeof(KSPROPERTY_STEPPING_LONG);

// Refers to its own members (name.Range, name.Default, name.Lists). Their addresses are constant
// because the object is constinit and static. For kContrastValues the first list header reads
// {STEPPEDRANGES, kSteppedListBytes, 1, 0}, pointing at the range {1, 0, {minimum, maximum}}.
#define STEPPED_VALUES(name, type, minimum, maximum, defaultValue)                                                \
  constinit const SteppedValues name = {                                                                         \
      {{1, 0, {{(minimum), (maximum)}}}},                                                                         \
      (defaultValue),                                                                                             \
      {{{KSPROPERTY_MEMBER_STEPPEDRANGES, kSteppedListBytes, 1, 0}, &name.Range},                                 \
       {{KSPROPERTY_MEMBER_VALUES, sizeof(LONG), 1, KSPROPERTY_MEMBER_FLAG_DEFAULT}, &name.Default}},             \
      {GeneralType(type), 2, name.Lists},                                                                         \
  }
// The four proc-amp value lists take their bounds and defaults from the kXxxRange records.
// Changing a record changes what basic support reports, without any edit here.
STEPPED_VALUES(kContrastValues, VT_I4, kContrastRange.Minimum, kContrastRange.Maximum, kContrastRange.Default);
STEPPED_VALUES(kBrightnessValues, VT_I4, kBrightnessRange.Minimum, kBrightnessRange.Maximum, kBrightnessRange.Default);
STEPPED_VALUES(kHueValues, VT_I4, kHueRange.Minimum, kHueRange.Maximum, kHueRange.Default);
STEPPED_VALUES(kSaturationValues, VT_I4, kSaturationRange.Minimum, kSaturationRange.Maximum, kSaturationRange.Default);
// Volume and mute take their own constants. Mute is typed VT_BOOL but is stored as a LONG stepped
// range like the others.
STEPPED_VALUES(kVolumeValues, VT_I4, kVolumeMinimum, kVolumeMaximum, kVolumeDefault);
STEPPED_VALUES(kMuteValues, VT_BOOL, kMuteMinimum, kMuteMaximum, kMuteDefault);
#undef STEPPED_VALUES

// ---- the capture filter's automation table ------------------------------------------------
// The property sets in their fixed order, each with its items and handlers.
// clang-format off
DEFINE_KSPROPERTY_TABLE(kVideoProcAmpItems){
    //                     id                                   getter      min property     min data         setter      values
    DEFINE_KSPROPERTY_ITEM(KSPROPERTY_VIDEOPROCAMP_CONTRAST,   ProcAmpGet, kProcAmpMinSize, kProcAmpMinSize, ProcAmpSet, &kContrastValues.Values,   0, nullptr, nullptr, 0),
    DEFINE_KSPROPERTY_ITEM(KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, ProcAmpGet, kProcAmpMinSize, kProcAmpMinSize, ProcAmpSet, &kBrightnessValues.Values, 0, nullptr, nullptr, 0),
    DEFINE_KSPROPERTY_ITEM(KSPROPERTY_VIDEOPROCAMP_HUE,        ProcAmpGet, kProcAmpMinSize, kProcAmpMinSize, ProcAmpSet, &kHueValues.Values,        0, nullptr, nullptr, 0),
    DEFINE_KSPROPERTY_ITEM(KSPROPERTY_VIDEOPROCAMP_SATURATION, ProcAmpGet, kProcAmpMinSize, kProcAmpMinSize, ProcAmpSet, &kSaturationValues.Values, 0, nullptr, nullptr, 0),
};
// The caps and status items have no setter and are read-only. Only the standard item takes both a
// getter and DecoderSet.
DEFINE_KSPROPERTY_TABLE(kVideoDecoderItems){
    DEFINE_KSPROPERTY_ITEM(KSPROPERTY_VIDEODECODER_CAPS,       DecoderGet, kDecoderCapsMinSize,   kDecoderCapsMinSize,   nullptr,    nullptr, 0, nullptr, nullptr, 0),
    DEFINE_KSPROPERTY_ITEM(KSPROPERTY_VIDEODECODER_STANDARD,   DecoderGet, kDecoderValueMinSize,  kDecoderValueMinSize,  DecoderSet, nullptr, 0, nullptr, nullptr, 0),
    DEFINE_KSPROPERTY_ITEM(KSPROPERTY_VIDEODECODER_STATUS,     DecoderGet, kDecoderStatusMinSize, kDecoderStatusMinSize, nullptr,    nullptr, 0, nullptr, nullptr, 0),
};
// The hardware-access items: the minimum property is the header plus the instance record.
DEFINE_KSPROPERTY_TABLE(kHwAccessItems){
    // Every minimum property is HwMinProperty of a payload size. Items with a null getter or
    // setter answer only the other direction. GPIF_RESET carries no payload, so its minimum data
    // is 0.
    DEFINE_KSPROPERTY_ITEM(HWACCESS_STORE_OPTION,      nullptr,              HwMinProperty(kHwValueBytes),                  kHwValueBytes,           HwStoreOptionSet,     nullptr, 0, nullptr, nullptr, 0),
    DEFINE_KSPROPERTY_ITEM(HWACCESS_I2C,               HwI2cGet,             HwMinProperty(sizeof(I2cRequest)),             sizeof(I2cRequest),      HwI2cSet,             nullptr, 0, nullptr, nullptr, 0),
    DEFINE_KSPROPERTY_ITEM(HWACCESS_FX3_GPIO,          HwFx3GpioGet,         HwMinProperty(sizeof(Fx3GpioRequest)),         sizeof(Fx3GpioRequest),  HwFx3GpioSet,         nullptr, 0, nullptr, nullptr, 0),
    DEFINE_KSPROPERTY_ITEM(HWACCESS_SPI_FLASH,         HwSpiFlashGet,        HwMinProperty(sizeof(SpiFlashRequest)),        sizeof(SpiFlashRequest), HwSpiFlashSet,        nullptr, 0, nullptr, nullptr, 0),
    DEFINE_KSPROPERTY_ITEM(HWACCESS_SPI_ERASE,         nullptr,              HwMinProperty(sizeof(SpiFlashRequest)),        sizeof(SpiFlashRequest), HwSpiEraseSet,        nullptr, 0, nullptr, nullptr, 0),
    DEFINE_KSPROPERTY_ITEM(HWACCESS_USB_XFER_TEST,     HwUsbXferTestGet,     HwMinProperty(sizeof(UsbXferTest)),            sizeof(UsbXferTest),     HwUsbXferTestSet,     nullptr, 0, nullptr, nullptr, 0),
    DEFINE_KSPROPERTY_ITEM(HWACCESS_DRIVER_VERSION,    HwDriverVersionGet,   HwMinProperty(kDriverVersionBytes),            kDriverVersionBytes,     nullptr,              nullptr, 0, nullptr, nullptr, 0),
    DEFINE_KSPROPERTY_ITEM(HWACCESS_NOP,               nullptr,              HwMinProperty(kHwValueBytes),                  kHwValueBytes,           HwNopSet,             nullptr, 0, nullptr, nullptr, 0),
    DEFINE_KSPROPERTY_ITEM(HWACCESS_IDLE_HOLD,         nullptr,              HwMinProperty(kHwValueBytes),                  kHwValueBytes,           HwIdleHoldSet,        nullptr, 0, nullptr, nullptr, 0),
    DEFINE_KSPROPERTY_ITEM(HWACCESS_STANDARD_DETECT,   HwStandardDetectGet,  HwMinProperty(kHwValueBytes),                  kHwValueBytes,           HwStandardDetectSet,  nullptr, 0, nullptr, nullptr, 0),
    DEFINE_KSPROPERTY_ITEM(HWACCESS_VIDEO_STANDARD,    HwVideoStandardGet,   HwMinProperty(kHwValueBytes),                  kHwValueBytes,           nullptr,              nullptr, 0, nullptr, nullptr, 0),
    DEFINE_KSPROPERTY_ITEM(HWACCESS_INPUT_VOLUME,      HwInputVolumeGet,     HwMinProperty(sizeof(InputVolumeInfo)),        sizeof(InputVolumeInfo), nullptr,              nullptr, 0, nullptr, nullptr, 0),
    DEFINE_KSPROPERTY_ITEM(HWACCESS_CHECK_SUBID,       HwCheckSubIdGet,      HwMinProperty(kCheckSubIdBytes),               kCheckSubIdBytes,        HwCheckSubIdSet,      nullptr, 0, nullptr, nullptr, 0),
    DEFINE_KSPROPERTY_ITEM(HWACCESS_BRIDGE_OPTION,     HwBridgeOptionGet,    HwMinProperty(kHwValueBytes),                  kHwValueBytes,           HwBridgeOptionSet,    nullptr, 0, nullptr, nullptr, 0),
    DEFINE_KSPROPERTY_ITEM(HWACCESS_LED_MODE,          nullptr,              HwMinProperty(kLedModeBytes),                  kLedModeBytes,           HwLedModeSet,         nullptr, 0, nullptr, nullptr, 0),
    DEFINE_KSPROPERTY_ITEM(HWACCESS_AUDIO_SAMPLE_RATE, HwAudioSampleRateGet, HwMinProperty(kHwValueBytes),                  kHwValueBytes,           nullptr,              nullptr, 0, nullptr, nullptr, 0),
    DEFINE_KSPROPERTY_ITEM(HWACCESS_USER_SCALER,       HwUserScalerGet,      HwMinProperty(kHwValueBytes),                  kHwValueBytes,           HwUserScalerSet,      nullptr, 0, nullptr, nullptr, 0),
    DEFINE_KSPROPERTY_ITEM(HWACCESS_LTCS,              HwLtcsGet,            HwMinProperty(kHwValueBytes),                  kHwValueBytes,           HwLtcsSet,            nullptr, 0, nullptr, nullptr, 0),
    DEFINE_KSPROPERTY_ITEM(HWACCESS_SCALER_MODE,       HwScalerModeGet,      HwMinProperty(kHwValueBytes),                  kHwValueBytes,           HwScalerModeSet,      nullptr, 0, nullptr, nullptr, 0),
    DEFINE_KSPROPERTY_ITEM(HWACCESS_SCALER_NEEDED,     HwScalerNeededGet,    HwMinProperty(kHwValueBytes),                  kHwValueBytes,           nullptr,              nullptr, 0, nullptr, nullptr, 0),
    DEFINE_KSPROPERTY_ITEM(HWACCESS_USB3_STATUS,       HwUsb3StatusGet,      HwMinProperty(kHwValueBytes),                  kHwValueBytes,           nullptr,              nullptr, 0, nullptr, nullptr, 0),
    DEFINE_KSPROPERTY_ITEM(HWACCESS_HW_INFO,           HwHwInfoGet,          HwMinProperty(kHwValueBytes),                  kHwInfoBytes,            nullptr,              nullptr, 0, nullptr, nullptr, 0),
    DEFINE_KSPROPERTY_ITEM(HWACCESS_GPIF_RESET,        nullptr,              HwMinProperty(0),                              0,                       HwGpifResetSet,       nullptr, 0, nullptr, nullptr, 0),
    DEFINE_KSPROPERTY_ITEM(HWACCESS_U3_HOST_INFO,      HwU3HostInfoGet,      HwMinProperty(sizeof(U3HostInfo)),             sizeof(U3HostInfo),      HwU3HostInfoSet,      nullptr, 0, nullptr, nullptr, 0),
    DEFINE_KSPROPERTY_ITEM(HWACCESS_XFER_SIZE,         HwXferSizeGet,        HwMinProperty(kHwValueBytes),                  kHwValueBytes,           nullptr,              nullptr, 0, nullptr, nullptr, 0),
    DEFINE_KSPROPERTY_ITEM(HWACCESS_PICTURE_POSITION,  HwPicturePositionGet, HwMinProperty(sizeof(PicturePositionRequest)), kHwValueBytes,           HwPicturePositionSet, nullptr, 0, nullptr, nullptr, 0),
};
// One get-only item whose minimum property and data sizes are both kCopyProtMinSize.
DEFINE_KSPROPERTY_TABLE(kCopyProtItems){
    DEFINE_KSPROPERTY_ITEM(KSPROPERTY_COPY_MACROVISION, CopyProtGetMacrovision, kCopyProtMinSize, kCopyProtMinSize, nullptr, nullptr, 0, nullptr, nullptr, 0),
};
// One get-only detected item, with the same minimum sizes as the copy-protection item.
DEFINE_KSPROPERTY_TABLE(kCpDetect2Items){
    DEFINE_KSPROPERTY_ITEM(CPDETECT2_DETECTED, CpDetect2GetDetected, kCopyProtMinSize, kCopyProtMinSize, nullptr, nullptr, 0, nullptr, nullptr, 0),
};
// Like CpDetect2, a single get-only detected item in its own set.
DEFINE_KSPROPERTY_TABLE(kCpDetectItems){
    DEFINE_KSPROPERTY_ITEM(CPDETECT_DETECTED, CpDetectGetDetected, kCopyProtMinSize, kCopyProtMinSize, nullptr, nullptr, 0, nullptr, nullptr, 0),
};
// The parameter value is readable and writable. The video-info item is get-only and has its own
// minimum sizes.
DEFINE_KSPROPERTY_TABLE(kKrelParameterItems){
    //                     id                getter             min property            min data            setter
    DEFINE_KSPROPERTY_ITEM(PARAM_VALUE,      ParamValueGet,     kParamValueMinProperty, kParamValueMinData, ParamValueSet, nullptr, 0, nullptr, nullptr, 0),
    DEFINE_KSPROPERTY_ITEM(PARAM_VIDEO_INFO, ParamVideoInfoGet, kVideoInfoMinProperty,  kVideoInfoMinData,  nullptr,       nullptr, 0, nullptr, nullptr, 0),
};
// clang-format on

const KSPROPERTY_SET kCaptureFilterPropertySets[] = {
    DEFINE_KSPROPERTY_SET(&PROPSETID_VIDCAP_VIDEOPROCAMP, RTL_NUMBER_OF(kVideoProcAmpItems), kVideoProcAmpItems, 0, nullptr),
    DEFINE_KSPROPERTY_SET(&PROPSETID_VIDCAP_VIDEODECODER, RTL_NUMBER_OF(kVideoDecoderItems), kVideoDecoderItems, 0, nullptr),
    DEFINE_KSPROPERTY_SET(&PROPSETID_HwAccess, RTL_NUMBER_OF(kHwAccessItems), kHwAccessItems, 0, nullptr),
    DEFINE_KSPROPERTY_SET(&KSPROPSETID_CopyProt, RTL_NUMBER_OF(kCopyProtItems), kCopyProtItems, 0, nullptr),
    DEFINE_KSPROPERTY_SET(&PROPSETID_CpDetect2, RTL_NUMBER_OF(kCpDetect2Items), kCpDetect2Items, 0, nullptr),
    DEFINE_KSPROPERTY_SET(&PROPSETID_CpDetect, RTL_NUMBER_OF(kCpDetectItems), kCpDetectItems, 0, nullptr),
    DEFINE_KSPROPERTY_SET(&PROPSETID_KrelParameter, RTL_NUMBER_OF(kKrelParameterItems), kKrelParameterItems, 0, nullptr),
    DEFINE_KSPROPERTY_SET(&PROPSETID_EmptyMarker, 0, nullptr, 0, nullptr),
};

// The volume node of the capture filter answers nothing.
DEFINE_KSAUTOMATION_TABLE(kEmptyAutomation){
    // Null properties, methods and events, given to the capture filter's volume node so the node
    // exists in the topology without handling anything.
    DEFINE_KSAUTOMATION_PROPERTIES_NULL,
    DEFINE_KSAUTOMATION_METHODS_NULL,
    DEFINE_KSAUTOMATION_EVENTS_NULL,
};

// Only create and close are given. The process and reset callbacks are null, so processing is left
// to the pins' dispatches.
const KSFILTER_DISPATCH kCaptureFilterDispatch = {FilterCreate, FilterClose, nullptr, nullptr};

// Shared by all six capture descriptors through CAPTURE_FILTER.
const GUID kCaptureCategories[] = {KSCATEGORY_CAPTURE, KSCATEGORY_VIDEO};
// Node index 0, which kCaptureConnections names as the node between the analog-audio-in pin and
// the audio pin.
const KSNODE_DESCRIPTOR kCaptureNodes[] = {{&kEmptyAutomation, &KSNODETYPE_VOLUME, nullptr}};
// Filter pin 1 into the volume node's input 1, its output 0 to filter pin 3.
const KSTOPOLOGY_CONNECTION kCaptureConnections[] = {
    {KSFILTER_NODE, kCapturePinAnalogAudioIn, 0, 1},
    {0, 0, KSFILTER_NODE, kCapturePinAudio},
};

// The audio filter's nodes: the line input's level and mute.
// clang-format off
DEFINE_KSPROPERTY_TABLE(kVolumeNodeItems){
    // The getter and setter share minimum sizes. The item offers kVolumeValues for basic support.
    DEFINE_KSPROPERTY_ITEM(KSPROPERTY_AUDIO_VOLUMELEVEL, AudioVolumeGet, kAudioNodeMinProperty, kAudioNodeMinData, AudioVolumeSet, &kVolumeValues.Values, 0, nullptr, nullptr, 0),
};
// Like the volume table but for KSPROPERTY_AUDIO_MUTE, with its VT_BOOL value list.
DEFINE_KSPROPERTY_TABLE(kMuteNodeItems){
    DEFINE_KSPROPERTY_ITEM(KSPROPERTY_AUDIO_MUTE,        AudioMuteGet,   kAudioNodeMinProperty, kAudioNodeMinData, AudioMuteSet,   &kMuteValues.Values,   0, nullptr, nullptr, 0),
};
// clang-format on
const KSPROPERTY_SET kVolumeNodeSets[] = {
    DEFINE_KSPROPERTY_SET(&KSPROPSETID_Audio, RTL_NUMBER_OF(kVolumeNodeItems), kVolumeNodeItems, 0, nullptr),
};
// Each node has its own single-set array, so the volume node answers only the level and the mute
// node only the mute.
const KSPROPERTY_SET kMuteNodeSets[] = {
    DEFINE_KSPROPERTY_SET(&KSPROPSETID_Audio, RTL_NUMBER_OF(kMuteNodeItems), kMuteNodeItems, 0, nullptr),
};

// Audio is listed before capture here, the reverse of the capture filter's order of capture then
// video.
const GUID kAudioCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_CAPTURE};
const KSNODE_DESCRIPTOR kAudioNodes[] = {
    {&AudioVolumeNodeAutomation, &KSNODETYPE_VOLUME, nullptr},
    {&AudioMuteNodeAutomation, &KSNODETYPE_MUTE, nullptr},
};
// Filter pin 0 through the volume node, then the mute node, to filter pin 1.
const KSTOPOLOGY_CONNECTION kAudioConnections[] = {
    {KSFILTER_NODE, kAudioFilterPinInput, kAudioFilterNodeVolume, 1},
    {kAudioFilterNodeVolume, 0, kAudioFilterNodeMute, 1},
    {kAudioFilterNodeMute, 0, KSFILTER_NODE, kAudioFilterPinCapture},
};

}  // namespace

// Outside the anonymous namespace because the header declares it extern. kAudioNodes, defined
// earlier, uses it through that declaration.
DEFINE_KSAUTOMATION_TABLE(AudioVolumeNodeAutomation){
    DEFINE_KSAUTOMATION_PROPERTIES(kVolumeNodeSets),
    DEFINE_KSAUTOMATION_METHODS_NULL,
    DEFINE_KSAUTOMATION_EVENTS_NULL,
};
// The same for the mute node, which kAudioNodes lists at kAudioFilterNodeMute.
DEFINE_KSAUTOMATION_TABLE(AudioMuteNodeAutomation){
    DEFINE_KSAUTOMATION_PROPERTIES(kMuteNodeSets),
    DEFINE_KSAUTOMATION_METHODS_NULL,
    DEFINE_KSAUTOMATION_EVENTS_NULL,
};
// Both tables carry the same kCaptureFilterPropertySets array. Only the Alt descriptors point at
// the second one.
DEFINE_KSAUTOMATION_TABLE(CaptureFilterAutomation){
    DEFINE_KSAUTOMATION_PROPERTIES(kCaptureFilterPropertySets),
    DEFINE_KSAUTOMATION_METHODS_NULL,
    DEFINE_KSAUTOMATION_EVENTS_NULL,
};
// The same property sets as CaptureFilterAutomation, used by the two Alt descriptors.
DEFINE_KSAUTOMATION_TABLE(CaptureFilterAutomationAlt){
    DEFINE_KSAUTOMATION_PROPERTIES(kCaptureFilterPropertySets),
    DEFINE_KSAUTOMATION_METHODS_NULL,
    DEFINE_KSAUTOMATION_EVENTS_NULL,
};

// Fills KSFILTER_DESCRIPTOR by position: dispatch, automation, version, flags 0, reference GUID,
// pins, categories, nodes, connections and a null component id. The pin count and stride come from
// the array passed, so it is 5 for the full tables and 2 for kCapturePinsNoCapture.
#define CAPTURE_FILTER(dispatch, automation, pins)                                                     \
  {                                                                                                    \
    dispatch, automation, KSFILTER_DESCRIPTOR_VERSION, 0, &KrelCaptureFilterReference,                 \
        DEFINE_KSFILTER_PIN_DESCRIPTORS(pins), DEFINE_KSFILTER_CATEGORIES(kCaptureCategories),         \
        DEFINE_KSFILTER_NODE_DESCRIPTORS(kCaptureNodes), DEFINE_KSFILTER_CONNECTIONS(kCaptureConnections), \
        nullptr                                                                                        \
  }
// clang-format off
const KSFILTER_DESCRIPTOR CaptureFilterDescriptorU3 =          CAPTURE_FILTER(&kCaptureFilterDispatch, &CaptureFilterAutomation,    kCapturePins);
// The Smart variant differs from U3 only in its video pin's VideoDataRangesSmart.
const KSFILTER_DESCRIPTOR CaptureFilterDescriptorU3Smart =     CAPTURE_FILTER(&kCaptureFilterDispatch, &CaptureFilterAutomation,    kCapturePinsSmart);
// The same pins as U3, with the second automation table.
const KSFILTER_DESCRIPTOR CaptureFilterDescriptorU3Alt =       CAPTURE_FILTER(&kCaptureFilterDispatch, &CaptureFilterAutomationAlt, kCapturePins);
// Combines the Smart pins with the Alt automation table.
const KSFILTER_DESCRIPTOR CaptureFilterDescriptorU3AltSmart =  CAPTURE_FILTER(&kCaptureFilterDispatch, &CaptureFilterAutomationAlt, kCapturePinsSmart);
// Uses the U2 pins with their kCapturePinFlagsU2 flags and VideoDataRangesU2.
const KSFILTER_DESCRIPTOR CaptureFilterDescriptorU2 =          CAPTURE_FILTER(&kCaptureFilterDispatch, &CaptureFilterAutomation,    kCapturePinsU2);
// A null dispatch means FilterCreate and FilterClose never run for this filter, and it exposes
// only the two range-less input pins.
const KSFILTER_DESCRIPTOR CaptureFilterDescriptorU2NoCapture = CAPTURE_FILTER(nullptr,                 &CaptureFilterAutomation,    kCapturePinsNoCapture);
// clang-format on
#undef CAPTURE_FILTER

// Takes DeviceFilterDispatch instead of kCaptureFilterDispatch and has no filter automation; its
// properties sit on the volume and mute nodes.
const KSFILTER_DESCRIPTOR AudioFilterDescriptor = {
    &DeviceFilterDispatch,  // counted open, so the device stays awake under it
    nullptr,  // no filter automation
    KSFILTER_DESCRIPTOR_VERSION,
    0,
    &KrelAudioFilterReference,
    DEFINE_KSFILTER_PIN_DESCRIPTORS(kAudioFilterPins),
    DEFINE_KSFILTER_CATEGORIES(kAudioCategories),
    DEFINE_KSFILTER_NODE_DESCRIPTORS(kAudioNodes),
    DEFINE_KSFILTER_CONNECTIONS(kAudioConnections),
    nullptr,
};

// ---- the descriptor choice ------------------------------------------------------------------

const KSFILTER_DESCRIPTOR* SelectCaptureFilterDescriptor(const KREL_CAPTURE_FILTER_CHOICE& choice) {
  // HaveUsbDevice must be set, so a product id that was never read cannot select Alt even if it
  // matches. For example, HaveUsbDevice true, ProductId 0x3D4E and SmartCapture false give
  // CaptureFilterDescriptorU3Alt.
  const BOOLEAN alt = choice.HaveUsbDevice && (choice.ProductId == 0x2E5F || choice.ProductId == 0x3D4E);
  // Within Alt, SmartCapture picks U3AltSmart over U3Alt.
  if (alt) return choice.SmartCapture ? &CaptureFilterDescriptorU3AltSmart : &CaptureFilterDescriptorU3Alt;
  // For any other product id, or with no USB device, SmartCapture picks U3Smart over U3.
  return choice.SmartCapture ? &CaptureFilterDescriptorU3Smart : &CaptureFilterDescriptorU3;
}

// For example, SuperSpeed false with EnableU2 false gives U2NoCapture whatever SmartCapture and
// ProductId hold. With EnableU2 true it gives U2.
const KSFILTER_DESCRIPTOR* CaptureFilterDescriptorFor(const KREL_CAPTURE_FILTER_CHOICE& choice) {
  if (!choice.SuperSpeed) return choice.EnableU2 ? &CaptureFilterDescriptorU2 : &CaptureFilterDescriptorU2NoCapture;
  // At SuperSpeed, EnableU2 is ignored and only the product id and SmartCapture decide.
  return SelectCaptureFilterDescriptor(choice);
}
