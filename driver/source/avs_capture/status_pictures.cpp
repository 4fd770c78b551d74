// Status pictures: reading the four BMP files, converting them to packed 4:2:2, the
// black frame, and drawing a picture into a frame.

#include "driver/source/avs_capture/status_pictures.h"

#include <cstring>

#include "driver/source/avs_capture/capture_device.h"
#include "platform/kernel/file.h"
#include "platform/kernel/rtl.h"

// Indexed by status code, so the order must match kStatusNoSignal through kStatusContentProtect.
// LoadStatusImages reads each path in turn, and a file that is missing or unusable leaves that
// code's four slots null.
const WCHAR* const g_StatusPictureFiles[kStatusPictureFiles] = {
    u"\\SystemRoot\\System32\\drivers\\krel_custom_no_signal.bmp",
    u"\\SystemRoot\\System32\\drivers\\krel_custom_out_of_range.bmp",
    u"\\SystemRoot\\System32\\drivers\\krel_custom_hdcp_protection.bmp",
    u"\\SystemRoot\\System32\\drivers\\krel_custom_content_protection.bmp",
};

namespace {

// The file and information headers of a BMP, the fields read from them.
constexpr ULONG kBmpHeaderBytes = 54;
// Byte offsets into the 54-byte header: the pixel-data offset is in the 14-byte file header, while
// width, height, bit count and compression are in the information header after it.
constexpr ULONG kBmpDataOffsetAt = 10;
constexpr ULONG kBmpWidthAt = 18;
constexpr ULONG kBmpHeightAt = 22;
constexpr ULONG kBmpBitsAt = 28;
constexpr ULONG kBmpCompressionAt = 30;

// FOURCCs of the packed 4:2:2 formats with a picture form of their own.
constexpr ULONG kFourccYuy2 = 0x32595559;  // 'YUY2'
// Compared with m_NegotiatedCompression in DrawStatusPicture to choose the picture form whose byte
// order matches the frame.
constexpr ULONG kFourccUyvy = 0x59565955;  // 'UYVY'
constexpr ULONG kFourccYvyu = 0x55595659;  // 'YVYU'

// BMP header fields are stored little-endian whatever the host order.
ULONG ReadLe32(const UCHAR* p) {
  return static_cast<ULONG>(p[0]) | static_cast<ULONG>(p[1]) << 8 | static_cast<ULONG>(p[2]) << 16 |
         static_cast<ULONG>(p[3]) << 24;
}
USHORT ReadLe16(const UCHAR* p) { return static_cast<USHORT>(p[0] | p[1] << 8); }

// Keeps the low byte. With 8-bit inputs the sums below never leave 0..255: white gives Y (56228 >>
// 8) + 16 = 235, and full blue gives U 112 + 128 = 240.
UCHAR Clip8(LONG v) { return static_cast<UCHAR>(v & 0xFF); }

// Arithmetic shift (C++20 defines it for negative values): rounds toward minus infinity.
LONG Shift8(LONG v) { return v >> 8; }

// A reference into the flat array, so callers can both read a slot and reset it. For example, code
// 2 in form 3 is index 2 * 4 + 3 = 11.
PVOID& Slot(CCaptureDevice* device, ULONG code, ULONG form) {
  return device->m_StatusPictures[code * kPictureForms + form];
}

// Nulling the slot lets a later FreeStatusImages or LoadStatusImages pass over it without freeing
// it twice.
void FreeSlot(PVOID& slot, ULONG tag) {
  if (slot) ExFreePoolWithTag(slot, tag);
  slot = nullptr;
}

// The tag passed must match the allocation: the BMP rows come from ReadBmpFile under the BMP tag,
// and the three converted forms come from LoadStatusImages under KREL_POOL_TAG.
void FreePicture(CCaptureDevice* device, ULONG code) {
  FreeSlot(Slot(device, code, kPictureBmpRows), KREL_BMP_POOL_TAG);
  FreeSlot(Slot(device, code, kPictureYuy2), KREL_POOL_TAG);
  FreeSlot(Slot(device, code, kPictureUyvy), KREL_POOL_TAG);
  FreeSlot(Slot(device, code, kPictureYvyu), KREL_POOL_TAG);
}

// The repeating bytes 10 80 form Y 16 and chroma 128 pairs, which is black in every packed 4:2:2
// order.
void FillPattern(PUCHAR target, ULONG bytes) {
  static const UCHAR kPattern[4] = {0x10, 0x80, 0x10, 0x80};
  for (ULONG i = 0; i < bytes; ++i) target[i] = kPattern[i & 3];
}

}  // namespace

NTSTATUS ReadBmpFile(CCaptureDevice* device, const WCHAR* path, PUCHAR* pixels, PULONG width, PULONG height) {
  if (!pixels || !width || !height || !path) return STATUS_INVALID_PARAMETER;
  *pixels = nullptr;
  *width = 0;
  *height = 0;
  // ZwCreateFile and ZwReadFile must be called at PASSIVE_LEVEL, so a higher IRQL fails before any
  // handle is opened.
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) return STATUS_UNSUCCESSFUL;

  UNICODE_STRING name;
  RtlInitUnicodeString(&name, path);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE file = nullptr;
  IO_STATUS_BLOCK io{};
  // FILE_OPEN fails when the file does not exist, and that status goes back to the caller
  // unchanged.
  NTSTATUS status = ZwCreateFile(&file, GENERIC_READ, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, 0,
                                 FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (!NT_SUCCESS(status)) return status;

  PUCHAR header = nullptr;
  do {
    FILE_STANDARD_INFORMATION info{};
    status = ZwQueryInformationFile(file, &io, &info, sizeof(info), FileStandardInformation);
    if (!NT_SUCCESS(status)) break;
    const ULONGLONG fileBytes = static_cast<ULONGLONG>(info.EndOfFile.QuadPart);
    // Preset so that every header check that breaks below returns STATUS_UNSUCCESSFUL.
    status = STATUS_UNSUCCESSFUL;
    if (info.EndOfFile.QuadPart < kBmpHeaderBytes) break;

    header = static_cast<PUCHAR>(ExAllocatePoolWithTag(PagedPool, kBmpHeaderBytes, KREL_BMP_POOL_TAG));
    if (!header) {
      status = STATUS_INSUFFICIENT_RESOURCES;
      break;
    }
    LARGE_INTEGER at;
    at.QuadPart = 0;
    status = ZwReadFile(file, nullptr, nullptr, nullptr, &io, header, kBmpHeaderBytes, &at, nullptr);
    if (!NT_SUCCESS(status)) break;
    status = STATUS_UNSUCCESSFUL;
    // A short read or a missing "BM" signature means the file is not a BMP.
    if (io.Information != kBmpHeaderBytes || header[0] != 'B' || header[1] != 'M') break;
    if (ReadLe16(header + kBmpBitsAt) != 24 || ReadLe32(header + kBmpCompressionAt) != 0) break;

    // Width and height are signed in the file; a top-down (negative) height is not a
    // layout this driver reads, and its size is reported as it stands.
    const ULONG fileWidth = ReadLe32(header + kBmpWidthAt);
    const ULONG fileHeight = ReadLe32(header + kBmpHeightAt);
    *width = fileWidth;
    *height = fileHeight;
    // The size is already reported through *width and *height, so a picture of another size fails
    // with its dimensions still known.
    if (fileWidth != kStatusPictureWidth || fileHeight != kStatusPictureHeight) break;

    // The pixel data sits where the header says, and must lie wholly in the file.
    const ULONGLONG rowBytes = (static_cast<ULONGLONG>(fileWidth) * 3 + 3) & ~3ull;
    const ULONGLONG dataBytes = rowBytes * fileHeight;
    const ULONGLONG dataOffset = ReadLe32(header + kBmpDataOffsetAt);
    // The first two tests come first so that fileBytes - dataOffset cannot underflow.
    if (dataOffset < kBmpHeaderBytes || dataOffset > fileBytes || dataBytes > fileBytes - dataOffset) break;

    // The buffer is non-paged because DrawStatusPicture reads it from the writers at raised IRQL.
    PUCHAR data = static_cast<PUCHAR>(
        ExAllocatePoolZero(NonPagedPool, static_cast<SIZE_T>(dataBytes), KREL_BMP_POOL_TAG));
    if (!data) {
      status = STATUS_INSUFFICIENT_RESOURCES;
      break;
    }
    at.QuadPart = static_cast<LONGLONG>(dataOffset);
    status = ZwReadFile(file, nullptr, nullptr, nullptr, &io, data, static_cast<ULONG>(dataBytes), &at, nullptr);
    // A short read counts as failure, and the partial buffer is freed so *pixels stays null.
    if (NT_SUCCESS(status) && io.Information != dataBytes) status = STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(status)) {
      ExFreePoolWithTag(data, KREL_BMP_POOL_TAG);
      break;
    }
    *pixels = data;
  } while (false);

  // Reached on every path after the open, so the header buffer and the handle are released even on
  // failure.
  if (header) ExFreePoolWithTag(header, KREL_BMP_POOL_TAG);
  ZwClose(file);
  return status;
}

NTSTATUS ConvertBmpToYuv(CCaptureDevice*, const UCHAR* rows, ULONG width, ULONG height, StatusPictureYuv* out) {
  if (!rows || !out || !out->Yuy2 || !out->Uyvy || !out->Yvyu) return STATUS_INVALID_PARAMETER;
  if (width != kStatusPictureWidth || height != kStatusPictureHeight) return STATUS_INVALID_PARAMETER;
  const ULONG rowBytes = width * 3;  // no padding at 640 pixels
  for (ULONG j = 0; j < height; ++j) {
    // Source rows are bottom-up: output row 0 comes from stored row 479.
    const UCHAR* src = rows + static_cast<size_t>(height - 1 - j) * rowBytes;
    const size_t outRow = static_cast<size_t>(j) * width * 2;
    // Each pair of pixels makes one 4-byte group. U and V are taken from the first pixel only, and
    // the second pixel's colour contributes just y1.
    for (ULONG x = 0; x + 1 < width; x += 2) {
      const LONG b0 = src[x * 3], g0 = src[x * 3 + 1], r0 = src[x * 3 + 2];
      const LONG b1 = src[x * 3 + 3], g1 = src[x * 3 + 4], r1 = src[x * 3 + 5];
      const UCHAR y0 = Clip8(Shift8(66 * r0 + 129 * g0 + 25 * b0 + 128) + 16);
      const UCHAR u = Clip8(Shift8(-38 * r0 - 74 * g0 + 112 * b0 + 128) + 128);
      const UCHAR v = Clip8(Shift8(112 * r0 - 94 * g0 - 18 * b0 + 128) + 128);
      const UCHAR y1 = Clip8(Shift8(66 * r1 + 129 * g1 + 25 * b1 + 128) + 16);
      // For example, x = 2 on row j = 1 writes at 1 * 1280 + 4 = 1284 in all three buffers.
      const size_t at = outRow + static_cast<size_t>(x) * 2;
      PUCHAR yuy2 = out->Yuy2 + at;
      PUCHAR uyvy = out->Uyvy + at;
      PUCHAR yvyu = out->Yvyu + at;
      yuy2[0] = y0, yuy2[1] = u, yuy2[2] = y1, yuy2[3] = v;
      uyvy[0] = u, uyvy[1] = y0, uyvy[2] = v, uyvy[3] = y1;
      yvyu[0] = y0, yvyu[1] = v, yvyu[2] = y1, yvyu[3] = u;
    }
  }
  return STATUS_SUCCESS;
}

// Every slot is nulled as it is freed, so calling this again or before any load does no harm.
void FreeStatusImages(CCaptureDevice* device) {
  if (!device) return;
  for (ULONG code = 0; code < kStatusPictureFiles; ++code) FreePicture(device, code);
  FreeSlot(device->m_BlackFrame, KREL_POOL_TAG);
}

NTSTATUS LoadStatusImages(CCaptureDevice* device) {
  if (!device) return STATUS_SUCCESS;
  // Any pictures and black frame from an earlier start are released before they are rebuilt.
  FreeStatusImages(device);

  PUCHAR black = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, kBlackFrameBytes, KREL_POOL_TAG));
  // If this allocation fails, m_BlackFrame stays null and DrawStatusPicture leaves YUY2 frames
  // untouched.
  if (black) FillPattern(black, kBlackFrameBytes);
  device->m_BlackFrame = black;

  // Files are read at PASSIVE_LEVEL only; above it the device gets only the black frame.
  if (KeGetCurrentIrql() > PASSIVE_LEVEL) return STATUS_SUCCESS;

  for (ULONG code = 0; code < kStatusPictureFiles; ++code) {
    PUCHAR rows = nullptr;
    ULONG width = 0;
    ULONG height = 0;
    const NTSTATUS status = ReadBmpFile(device, g_StatusPictureFiles[code], &rows, &width, &height);
    // Any readable header records its size, including a failing one, so the device keeps the size
    // of the last file whose header could be read.
    if (width || height) {
      device->m_StatusPictureWidth = width;
      device->m_StatusPictureHeight = height;
    }
    // The slots of a failed file stay null, because FreeStatusImages cleared them above.
    if (!NT_SUCCESS(status) || !rows) {
      if (rows) ExFreePoolWithTag(rows, KREL_BMP_POOL_TAG);
      continue;
    }
    // The rows are stored before the converted buffers are allocated. A null buffer makes
    // ConvertBmpToYuv fail, and FreePicture then releases the rows and whichever buffers were
    // allocated.
    Slot(device, code, kPictureBmpRows) = rows;
    StatusPictureYuv yuv;
    yuv.Yuy2 = static_cast<PUCHAR>(ExAllocatePoolZero(NonPagedPool, kStatusPictureYuvBytes, KREL_POOL_TAG));
    yuv.Uyvy = static_cast<PUCHAR>(ExAllocatePoolZero(NonPagedPool, kStatusPictureYuvBytes, KREL_POOL_TAG));
    yuv.Yvyu = static_cast<PUCHAR>(ExAllocatePoolZero(NonPagedPool, kStatusPictureYuvBytes, KREL_POOL_TAG));
    Slot(device, code, kPictureYuy2) = yuv.Yuy2;
    Slot(device, code, kPictureUyvy) = yuv.Uyvy;
    Slot(device, code, kPictureYvyu) = yuv.Yvyu;
    if (!NT_SUCCESS(ConvertBmpToYuv(device, rows, width, height, &yuv))) FreePicture(device, code);
  }
  return STATUS_SUCCESS;
}

void DrawStatusPicture(CCaptureDevice* device, PUCHAR frame, ULONG frameSize, ULONG code) {
  if (!device || !frame) return;
  const ULONG width = device->m_NegotiatedWidth;
  const ULONG height = device->m_NegotiatedHeight;
  // Frames smaller than the picture are left exactly as the caller passed them.
  if (width < kStatusPictureWidth || height < kStatusPictureHeight) return;

  const ULONG compression = device->m_NegotiatedCompression;
  ULONG bytesPerPixel = 2;
  ULONG form = kPictureYuy2;
  // Compression 0 is 24-bit RGB: zero bytes are black, and the BMP rows are copied as stored.
  if (compression == 0) {
    bytesPerPixel = 3;
    form = kPictureBmpRows;
    memset(frame, 0, frameSize);
  } else if (compression == kFourccYuy2) {
    const PUCHAR black = static_cast<PUCHAR>(device->m_BlackFrame);
    if (!black) return;
    // The black frame covers 1920x1200; a larger frame is blacked with the same pattern.
    const ULONG fromBlack = frameSize < kBlackFrameBytes ? frameSize : kBlackFrameBytes;
    memcpy(frame, black, fromBlack);
    if (frameSize > fromBlack) FillPattern(frame + fromBlack, frameSize - fromBlack);
  } else if (compression == kFourccUyvy) {
    form = kPictureUyvy;  // the picture in the frame's own byte order
  } else if (compression == kFourccYvyu) {
    form = kPictureYvyu;
  }
  // Checked after blacking, so an unknown code still leaves a blacked frame with no picture.
  if (code >= kStatusPictureFiles) return;
  const PUCHAR picture = static_cast<PUCHAR>(device->m_StatusPictures[code * kPictureForms + form]);
  if (!picture) return;

  const ULONGLONG frameLine = static_cast<ULONGLONG>(width) * bytesPerPixel;
  const ULONG pictureLine = kStatusPictureWidth * bytesPerPixel;
  // Centring example for 1920x1080 YUY2: the column offset is 2 * 640 = 1280 bytes and the row
  // offset is 300 * 3840 = 1152000, so drawing starts at byte 1153280.
  ULONGLONG offset = static_cast<ULONGLONG>(bytesPerPixel) * ((width - kStatusPictureWidth) / 2) +
                     frameLine * ((height - kStatusPictureHeight) / 2);
  for (ULONG row = 0; row < kStatusPictureHeight; ++row) {
    // Rows that would run past frameSize are dropped together with every row after them.
    if (offset + pictureLine > frameSize) break;  // a frame smaller than its format
    memcpy(frame + offset, picture + static_cast<size_t>(row) * pictureLine, pictureLine);
    offset += frameLine;
  }
}
