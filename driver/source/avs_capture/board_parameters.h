// The board-parameter property set of the capture filter (PROPSETID_KrelParameter):
// PARAM_VALUE reads or writes one parameter of the second board chosen by a
// selector, PARAM_VIDEO_INFO reports the detected input. Only the second board
// variant (BoardIndex 1) answers; the others get STATUS_NOT_SUPPORTED.
//
// Transport: the client passes one record as instance data and as property data.
// Requests are read from the instance copy behind the 24-byte KSPROPERTY header,
// results are written into the data buffer at the record's own offsets. A handler
// reads the instance only when the property buffer holds the header and the whole
// record, and writes only into a data buffer that holds the whole record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ks/ks.h"

// Items of the set, in the order of the automation table.
enum : ULONG {
  PARAM_VALUE = 5,
  PARAM_VIDEO_INFO = 20,
};

// The selectors of PARAM_VALUE. 12 and 35 have no name of their own.
typedef ULONG ParamSelector;
enum : ParamSelector {
  PARAMSEL_AUDIO_SAMPLE_RATE = 11,
  kParamSelNoValue = 12,  // succeeds and writes nothing
  PARAMSEL_HDCP_STATUS = 13,
  kParamSelInputColorPath = 35,
  PARAMSEL_FPGA_VERSION = 36,
  PARAMSEL_TI3101_VOLUME = 37,
  PARAMSEL_RGB_COLOR_RANGE = 77,
  PARAMSEL_FPGA_SCALER = 79,  // refused, as every selector not named above
  PARAMSEL_POWER_LEVEL = 200,
};

// PARAM_VALUE's record (8 bytes, the same in both builds).
struct ParamRequest {
  ULONG Selector;  // ParamSelector
  ULONG Value;
};
static_assert(sizeof(ParamRequest) == 8, "ParamRequest is 8 bytes");
static_assert(offsetof(ParamRequest, Value) == 4, "the value lies at offset 4");

// PARAM_VIDEO_INFO's record (14 bytes, the same in both builds); the last four bytes
// are never written.
#pragma pack(push, 1)
struct VideoInfo {
  USHORT Status;       // 2 when width, height and refresh are all nonzero, else 0
  USHORT RefreshRate;  // Hz
  USHORT Width;
  USHORT Height;
  USHORT Progressive;  // 1 when the input is not interlaced
  UCHAR Reserved[4];
};
#pragma pack(pop)
static_assert(sizeof(VideoInfo) == 14, "VideoInfo is 14 bytes");
static_assert(offsetof(VideoInfo, RefreshRate) == 2 && offsetof(VideoInfo, Width) == 4 &&
                  offsetof(VideoInfo, Height) == 6 && offsetof(VideoInfo, Progressive) == 8,
              "VideoInfo's fields lie at their record offsets");

// The minimum property and data sizes of the items' table rows.
constexpr ULONG kParamValueMinProperty = 8;
constexpr ULONG kParamValueMinData = 8;
constexpr ULONG kVideoInfoMinProperty = 14;
constexpr ULONG kVideoInfoMinData = 14;

// The handlers. PASSIVE_LEVEL, in the requester's thread; they take no device lock
// (the power moves of selector 200 take it themselves). A handler that fails writes
// nothing into the data buffer, except that PARAM_VIDEO_INFO clears the status field
// first once its buffers are whole; a successful get reports the record's size.
//
// PARAM_VALUE get: STATUS_UNSUCCESSFUL for a missing buffer or device context, the
// device outside D0 or a selector not in the table; STATUS_INVALID_BUFFER_SIZE for a
// record that does not lie whole in a buffer; STATUS_NOT_SUPPORTED on another board
// than the second; STATUS_INSUFFICIENT_RESOURCES without the receiver or the FPGA;
// STATUS_DEVICE_POWERED_OFF for selectors 11 to 13 while power saving holds the board
// below level 0. The value goes to data offset 4.
NTSTATUS ParamValueGet(PIRP irp, PKSIDENTIFIER request, PVOID data);
// PARAM_VALUE set: selectors 37 (codec volume), 77 (colour range, on the HDMI input
// only; its value comes from the data buffer) and 200 (board power level, with power
// saving on; a requester without the privilege gets STATUS_PRIVILEGE_NOT_HELD); every
// other selector STATUS_UNSUCCESSFUL.
NTSTATUS ParamValueSet(PIRP irp, PKSIDENTIFIER request, PVOID data);
// PARAM_VIDEO_INFO get: the detected input; STATUS_DEVICE_POWERED_OFF (status 0,
// nothing else written) while power saving holds the board below level 0 or the
// receiver is powered down. A successful poll with a signal repeats the scaler
// decision.
NTSTATUS ParamVideoInfoGet(PIRP irp, PKSIDENTIFIER request, PVOID data);

// Selector 36's value: each BCD digit of the FPGA version byte, a digit above 9
// counting as 0.
ULONG FpgaVersionFromBcd(UCHAR version);
// Selector 11's value in kHz for a receiver sample-rate code (1 32, 2 44, 3 48,
// anything else 0).
ULONG AudioRateKhzFromCode(USHORT code);
