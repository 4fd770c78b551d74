// Status pictures: four 640x480 24-bit BMP files in the drivers directory, read at
// every device start, converted once into the packed 4:2:2 byte orders the video
// formats need, plus a black frame; and the drawing of one of them, centred, into a
// video frame.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/kernel/kernel.h"

class CCaptureDevice;

// StatusPictureCode: the index of a picture.
constexpr ULONG kStatusNoSignal = 0;
constexpr ULONG kStatusOutOfRange = 1;      // the input size differs from the pin's format
constexpr ULONG kStatusHdcp = 2;            // HDCP-protected HDMI content
constexpr ULONG kStatusContentProtect = 3;  // Macrovision on the analog input
constexpr ULONG kStatusPictureFiles = 4;

// The forms each picture is kept in: CCaptureDevice::m_StatusPictures[code * 4 + form].
constexpr ULONG kPictureBmpRows = 0;  // the file's pixel rows as stored (bottom-up B, G, R)
constexpr ULONG kPictureYuy2 = 1;     // top-down Y0 U Y1 V
constexpr ULONG kPictureUyvy = 2;     // top-down U Y0 V Y1
constexpr ULONG kPictureYvyu = 3;     // top-down Y0 V Y1 U
constexpr ULONG kPictureForms = 4;

constexpr ULONG kStatusPictureWidth = 640;
constexpr ULONG kStatusPictureHeight = 480;
constexpr ULONG kStatusPictureRowBytes = kStatusPictureWidth * 3;
constexpr ULONG kStatusPictureBmpBytes = kStatusPictureRowBytes * kStatusPictureHeight;  // 921600
constexpr ULONG kStatusPictureYuvBytes = kStatusPictureWidth * kStatusPictureHeight * 2;  // 614400
// 1920 x 1200 x 2 bytes of Y 16, chroma 128.
constexpr ULONG kBlackFrameBytes = 4608000;
constexpr ULONG kBlackFramePattern = 0x80108010;  // bytes 10 80 10 80
// Pool tag of the file's header and pixel rows.
#define KREL_BMP_POOL_TAG KX_TAG('P', 'M', 'B', ' ')

// The files, in code order ("\SystemRoot\System32\drivers\krel_custom_no_signal.bmp", ...).
extern const WCHAR* const g_StatusPictureFiles[kStatusPictureFiles];

// The three converted forms of one picture.
struct StatusPictureYuv {
  PUCHAR Yuy2;
  PUCHAR Uyvy;
  PUCHAR Yvyu;
};

// CCaptureDevice::LoadStatusImages. Called at device start before anything else is
// built; returns 0 whatever it found. Builds the black frame, then (at PASSIVE_LEVEL
// only) reads and converts each picture; a picture that cannot be used has all four
// pointers null. Frees what an earlier call left first.
NTSTATUS LoadStatusImages(CCaptureDevice* device);
// Part of CCaptureDevice::Teardown: frees the sixteen buffers and the black frame.
void FreeStatusImages(CCaptureDevice* device);

// PASSIVE_LEVEL. Reads a 24-bit uncompressed BMP. The header is checked (24 bits, no
// compression, data offset and data within the file, sizes in 64 bits) before the
// pixel buffer is allocated; only a 640x480 picture gets one. Width and height are
// returned from any readable header (the device keeps them as the last file read).
// On success *pixels holds the rows as stored, unpadded at 640 (non-paged, "PMB ").
NTSTATUS ReadBmpFile(CCaptureDevice* device, const WCHAR* path, PUCHAR* pixels, PULONG width, PULONG height);

// Integer BT.601 conversion of 640x480 bottom-up B, G, R rows into the three top-down
// packed 4:2:2 forms (each kStatusPictureYuvBytes). 0, or STATUS_INVALID_PARAMETER
// for another size or a missing buffer.
NTSTATUS ConvertBmpToYuv(CCaptureDevice* device, const UCHAR* rows, ULONG width, ULONG height,
                         StatusPictureYuv* out);

// Any IRQL the writers run at. Blacks the frame for the negotiated format and draws
// picture `code` centred in it; nothing for a frame under 640x480. Never reads or
// writes past `frameSize` bytes of the frame or past the black frame.
void DrawStatusPicture(CCaptureDevice* device, PUCHAR frame, ULONG frameSize, ULONG code);
