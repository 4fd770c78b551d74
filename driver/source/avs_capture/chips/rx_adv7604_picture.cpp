// CRXADV7604: the picture controls (brightness and contrast offsets by input, colour
// space, size and colour range), the RGB colour range, the picture position, and the
// component, graphics and HDMI video-standard tables that program the primary mode
// and standard of a resolution.

#include "driver/source/avs_capture/capture_device.h"
#include "driver/source/avs_capture/chips/chip_register.h"
#include "driver/source/avs_capture/chips/rx_adv7604.h"
#include "driver/source/avs_capture/os_services.h"

namespace {

// ---- brightness and contrast offsets ----

// Receiver aux input ids that have offsets of their own.
constexpr UCHAR kAuxHdmiPortA = 0;
// Only aux id 0 (HDMI port A) and id 5 (component) get rows of their own in the offset tables.
// LookupOffset and SetRGBColorRange treat every other id, HDMI ports B to D included, as a
// non-HDMI input.
constexpr UCHAR kAuxComponent = 5;
// The source colour space HDMI 0x53 bits 2:0 reports: 0 RGB limited, 1 RGB full,
// 2 YCbCr 601, 3 and above the other spaces.
constexpr UCHAR kSourceRgbLimited = 0;
// SetRGBColorRange uses this as its limit: a source value above 1 is a YCbCr or other non-RGB
// space, and the colour range is then left alone.
constexpr UCHAR kSourceRgbFull = 1;
constexpr UCHAR kSourceYCbCr601 = 2;
// The largest value the 3-bit field can hold, so a row running up to it covers every source value
// that remains.
constexpr UCHAR kSourceLast = 7;
// Heights from this many lines on are HD.
constexpr ULONG kHdLines = 720;

// The three input classes LookupOffset sorts the current aux input into.
enum : UCHAR { kInputHdmi, kInputComponent, kInputOther };
// kSizeAny matches both SD and HD; the other two match only when the height test gives that size.
enum : UCHAR { kSizeAny, kSizeSd, kSizeHd };

// One offset and the case it traces, for one ColorRange column.
struct OffsetCell {
  // Signed, so that a table cell can lower the picture value, as the -16 and -4 cells do.
  signed char Offset;
  // A trace format whose %s takes the caller's name when LookupOffset prints it.
  const char* Trace;
};
// A row applies to an input, a source space range and a size; its columns are the
// ColorRange values 0 (limited), 1 (full), 2 (automatic) and any other value.
struct OffsetRow {
  // Rows are tried in table order and the first one that fits is used.
  UCHAR Input;
  // SourceLow and SourceHigh are both inclusive bounds on the HDMI source colour space value.
  UCHAR SourceLow;
  UCHAR SourceHigh;
  UCHAR Size;
  OffsetCell Cell[4];
};

// Each case string starts with %s, and LookupOffset fills it with the name of the method that
// asked.
#define BRIGHTNESS_CASE(text) "%s CRXADV7604::GetBrightnessOffset " text
const char* const kBLimited = BRIGHTNESS_CASE("[RGB_CRM_LIMITED]");
const char* const kBFull = BRIGHTNESS_CASE("[RGB_CRM_FULL]");
const char* const kBAuto = BRIGHTNESS_CASE("[RGB_CRM_AUTO]");
const char* const kBUnknown = BRIGHTNESS_CASE("[Unknown]");
const char* const kBNotRgb = BRIGHTNESS_CASE("Not RGB");
const char* const kBYuv = BRIGHTNESS_CASE("Not RGB[YUV_709/XVYCC_601/XVYCC_709]");
const char* const kBNotHdmi = BRIGHTNESS_CASE("Not HDMI input, no color range mode");
#undef BRIGHTNESS_CASE

// Across its rows, the table covers every input class, every source value from 0 to 7 and both
// sizes, so the lookup always finds a row. For example, an HDMI source in full RGB with ColorRange
// 0 gives -16.
const OffsetRow kBrightnessOffsets[] = {
    {kInputHdmi, kSourceRgbLimited, kSourceRgbLimited, kSizeAny,
     {{0, kBLimited}, {14, kBFull}, {0, kBAuto}, {0, kBAuto}}},
    {kInputHdmi, kSourceRgbFull, kSourceRgbFull, kSizeAny, {{-16, kBLimited}, {0, kBFull}, {-2, kBAuto}, {0, kBNotRgb}}},
    {kInputHdmi, kSourceYCbCr601, kSourceLast, kSizeAny, {{0, kBYuv}, {0, kBYuv}, {0, kBYuv}, {0, kBYuv}}},
    {kInputComponent, 0, kSourceLast, kSizeSd, {{0, kBLimited}, {0, kBFull}, {0, kBAuto}, {0, kBUnknown}}},
    {kInputComponent, 0, kSourceLast, kSizeHd, {{0, kBLimited}, {0, kBFull}, {1, kBAuto}, {0, kBUnknown}}},
    {kInputOther, 0, kSourceLast, kSizeAny, {{0, kBNotHdmi}, {0, kBNotHdmi}, {0, kBNotHdmi}, {0, kBNotHdmi}}},
};

#define CONTRAST_CASE(text) "%s CRXADV7604::GetContrastOffset " text
const char* const kCLimited = CONTRAST_CASE("[RGB_CRM_LIMITED]");
const char* const kCFull = CONTRAST_CASE("[RGB_CRM_FULL]");
const char* const kCAuto = CONTRAST_CASE("[RGB_CRM_AUTO]");
const char* const kCNotRgb = CONTRAST_CASE("[Not RGB]");
const char* const kCNotRgbOrAuto = CONTRAST_CASE("[Not RGB/RGB_CRM_AUTO]");
const char* const kCPlainNotRgb = CONTRAST_CASE("Not RGB");
const char* const kCYuv = CONTRAST_CASE("Not RGB[YUV_709/XVYCC_601/XVYCC_709]");
const char* const kCNotHdmi = CONTRAST_CASE("Not HDMI input, no color range mode");
#undef CONTRAST_CASE

// Only HDMI RGB-limited sources are split by size. For example, a component input at HD height
// with ColorRange 2 gives -4, while the same input at SD gives 0.
const OffsetRow kContrastOffsets[] = {
    {kInputHdmi, kSourceRgbLimited, kSourceRgbLimited, kSizeSd,
     {{0, kCLimited}, {0, kCFull}, {2, kCAuto}, {0, kCNotRgb}}},
    {kInputHdmi, kSourceRgbLimited, kSourceRgbLimited, kSizeHd,
     {{0, kCLimited}, {0, kCFull}, {0, kCNotRgbOrAuto}, {0, kCNotRgbOrAuto}}},
    {kInputHdmi, kSourceRgbFull, kSourceRgbFull, kSizeAny,
     {{0, kCLimited}, {0, kCFull}, {0, kCNotRgbOrAuto}, {0, kCNotRgbOrAuto}}},
    {kInputHdmi, kSourceYCbCr601, kSourceYCbCr601, kSizeAny, {{0, kCLimited}, {0, kCFull}, {2, kCAuto}, {0, kCNotRgb}}},
    {kInputHdmi, kSourceYCbCr601 + 1, kSourceLast, kSizeAny, {{0, kCYuv}, {0, kCYuv}, {0, kCYuv}, {0, kCYuv}}},
    {kInputComponent, 0, kSourceLast, kSizeSd, {{0, kCLimited}, {0, kCFull}, {0, kCAuto}, {0, kCPlainNotRgb}}},
    {kInputComponent, 0, kSourceLast, kSizeHd, {{0, kCLimited}, {0, kCFull}, {-4, kCAuto}, {0, kCPlainNotRgb}}},
    {kInputOther, 0, kSourceLast, kSizeAny, {{0, kCNotHdmi}, {0, kCNotHdmi}, {0, kCNotHdmi}, {0, kCNotHdmi}}},
};

// The offset of the row that fits the receiver's input as it is now.
LONG LookupOffset(CRXADV7604& rx, const OffsetRow* rows, size_t count, const char* name) {
  // When there is no capture device, the lookup returns 0 and writes no trace.
  CCaptureDevice* device = rx.m_pDev;
  if (!device) return 0;
  // The detected height alone decides between the SD and HD rows.
  const ULONG height = device->m_DetectedInputInfo.Height;
  rx.m_pServices->TraceValue("%s Height (%d)", name, height);
  // HDMI ports B to D map to kInputOther here, so they take the Not HDMI offsets, which are all
  // zero.
  const UCHAR input = rx.m_CurrAuxInputId == kAuxHdmiPortA   ? kInputHdmi
                      : rx.m_CurrAuxInputId == kAuxComponent ? kInputComponent
                                                             : kInputOther;
  // Only an HDMI source has a colour space of its own to read.
  const UCHAR source =
      input == kInputHdmi ? static_cast<UCHAR>(rx.ReadRegisterField(rx.Hdmi(), 0x53, 0x07, 0x07, 0, 1)) : 0;
  // For example, 720 or 1080 lines count as HD, and 480 or 576 lines count as SD.
  const UCHAR size = height >= kHdLines ? kSizeHd : kSizeSd;
  // ColorRange values 0 to 2 pick their own column, and any larger value, such as 7, picks column
  // 3.
  const ULONG column = device->m_ColorRange < 3 ? device->m_ColorRange : 3;
  LONG offset = 0;
  for (size_t i = 0; i < count; ++i) {
    const OffsetRow& row = rows[i];
    // A source value of 0 for non-HDMI inputs still fits their rows, because those rows span 0 to
    // 7.
    if (row.Input != input || source < row.SourceLow || source > row.SourceHigh) continue;
    if (row.Size != kSizeAny && row.Size != size) continue;
    // The chosen cell's case is traced before its offset is taken.
    rx.m_pServices->Trace(row.Cell[column].Trace, name);
    offset = row.Cell[column].Offset;
    break;
  }
  rx.m_pServices->TraceValue("%s offset = %d", name, offset);
  return offset;
}

// ---- picture position ----

// Axis 0 moves the picture horizontally on the two 4-bit fields of CP 0x8E, axis 1
// vertically on the two 10-bit fields of CP 0x8B to 0x8D.
constexpr ULONG kAxisHorizontal = 0;
constexpr ULONG kAxisVertical = 1;
constexpr int kHorizontalBits = 4;
constexpr int kVerticalBits = 10;
// Field A: bits 9:8 into CP 0x8B[3:2], bits 7:0 into CP 0x8D.
const RxFieldDescriptor kVerticalFieldA[] = {{0x8B, 0x0C, 6}, {0x8D, 0xFF, 0}};

// Returns the first status if it failed, and otherwise the second.
NTSTATUS FirstFailure(NTSTATUS first, NTSTATUS second) { return NT_SUCCESS(first) ? second : first; }

// ---- video standards ----

// Component frequency codes, and what each writes into IO 0x01 bits 6:4.
const UCHAR kCmpFrequencyCodes[5] = {0, 1, 2, 3, 5};
// This lines up column by column with kCmpFrequencyCodes. For example, frequency code 3 is in
// column 3 and writes 1, and code 5 writes 0.
const UCHAR kCmpFrequencyValues[5] = {4, 3, 2, 1, 0};
// The oversampling code picks the column of a component row's Standard array. Code 3 has no
// column, so it is rejected.
const UCHAR kOversamplingCodes[5] = {0, 1, 2, 4, 5};
// The graphics frequency code picks the column of a graphics row's Standard array. For example,
// code 10 is column 5.
const UCHAR kGrFrequencyCodes[6] = {4, 5, 6, 7, 8, 10};
// A table cell holding this value has no standard for that column, and the lookup fails on it.
constexpr UCHAR kNoStandard = 0xFF;
// These primary modes are written into IO 0x01 bits 3:0. They are 1 and 2 for the analogue inputs,
// and 5 and 6 for HDMI with component-style or graphics-style timing.
constexpr ULONG kPrimaryComponent = 1;
constexpr ULONG kPrimaryGraphics = 2;
constexpr ULONG kPrimaryHdmiComponent = 5;
constexpr ULONG kPrimaryHdmiGraphics = 6;

// The column of `code` in `codes`, or -1.
int ColumnOf(const UCHAR* codes, int count, ULONG code) {
  // A linear scan that returns the first match.
  for (int i = 0; i < count; ++i)
    if (codes[i] == code) return i;
  return -1;
}

const char kVerticalUnsupported[] = "%s Vertical Frequency not supported \r\n";

// Checks the frequency before the oversampling. *frequencyValue is set before the oversampling
// check, so it can be changed even when FALSE is returned. For example, row 0 with frequency 5 and
// oversampling 1 gives value 0 and standard 0x02.
BOOLEAN ComponentStandard(COsServices* services, const char* name, const UCHAR* standards, const UCHAR* supported,
                          ULONG frequency, ULONG oversampling, PUCHAR standard, PUCHAR frequencyValue) {
  const int f = ColumnOf(kCmpFrequencyCodes, 5, frequency);
  if (f < 0) {
    services->Trace(kVerticalUnsupported, name);
    return FALSE;
  }
  // A frequency code that is known but not marked as supported in this row fails without a trace.
  if (!supported[f]) return FALSE;
  *frequencyValue = kCmpFrequencyValues[f];
  const int o = ColumnOf(kOversamplingCodes, 5, oversampling);
  if (o < 0) {
    services->Trace("%s Over Sampling Mode Not Supported \r\n", name);
    return FALSE;
  }
  if (standards[o] == kNoStandard) return FALSE;
  *standard = standards[o];
  return TRUE;
}

// For example, row 0x0D with frequency 7 gives column 3, so the standard is 0x02.
BOOLEAN GraphicsStandard(COsServices* services, const char* name, const UCHAR* standards, ULONG frequency,
                         PUCHAR standard) {
  const int f = ColumnOf(kGrFrequencyCodes, 6, frequency);
  if (f < 0) {
    services->Trace(kVerticalUnsupported, name);
    return FALSE;
  }
  if (standards[f] == kNoStandard) return FALSE;
  *standard = standards[f];
  return TRUE;
}

using HdmiRow = CRXADV7604::HdmiVidStdRow;
// The id is passed in apart from the graphics row, so an HDMI row can carry a different id. The
// component columns are all kNoStandard and unsupported, and RxGetHdmiVidStdCfg never reads them
// for this primary mode.
constexpr HdmiRow GraphicsStyle(ULONG id, const CRXADV7604::GrVidStdRow& g) {
  return {kPrimaryHdmiGraphics,
          id,
          {g.Standard[0], g.Standard[1], g.Standard[2], g.Standard[3], g.Standard[4], g.Standard[5]},
          {kNoStandard, kNoStandard, kNoStandard, kNoStandard, kNoStandard},
          {0, 0, 0, 0, 0}};
}
// Keeps the component row's own id, and fills the graphics columns with kNoStandard.
constexpr HdmiRow ComponentStyle(const CRXADV7604::CmpVidStdRow& c) {
  return {kPrimaryHdmiComponent,
          c.ResolutionId,
          {kNoStandard, kNoStandard, kNoStandard, kNoStandard, kNoStandard, kNoStandard},
          {c.Standard[0], c.Standard[1], c.Standard[2], c.Standard[3], c.Standard[4]},
          {c.FrequencySupported[0], c.FrequencySupported[1], c.FrequencySupported[2], c.FrequencySupported[3],
           c.FrequencySupported[4]}};
}

}  // namespace

// ---- brightness, contrast and colour range ----

LONG CRXADV7604::GetBrightnessOffset() {
  // The row count comes from the array size, so adding a row to the table needs no other change
  // here.
  return LookupOffset(*this, kBrightnessOffsets, sizeof(kBrightnessOffsets) / sizeof(kBrightnessOffsets[0]),
                      "CRXADV7604::GetBrightnessOffset");
}

LONG CRXADV7604::GetContrastOffset() {
  return LookupOffset(*this, kContrastOffsets, sizeof(kContrastOffsets) / sizeof(kContrastOffsets[0]),
                      "CRXADV7604::GetContrastOffset");
}

// Sends the device's stored brightness offset to the CP brightness setting, not a fresh lookup
// from GetBrightnessOffset. With no device it returns STATUS_DEVICE_NOT_READY without writing.
NTSTATUS CRXADV7604::UpdateBrightness() {
  m_pServices->Trace("%s CRXADV7604::UpdateBrightness +", "CRXADV7604::UpdateBrightness");
  NTSTATUS status = STATUS_DEVICE_NOT_READY;
  // Only the low 8 bits are kept, so an offset holding -16 goes out as 0xF0.
  if (m_pDev) status = ADIAPI_RxCpSetBrightness(static_cast<UCHAR>(m_pDev->m_BrightnessOffset & 0xFF));
  m_pServices->Trace("%s CRXADV7604::UpdateBrightness -", "CRXADV7604::UpdateBrightness");
  return status;
}

// Works the same way as UpdateBrightness, but for the stored contrast offset and the CP contrast
// setting.
NTSTATUS CRXADV7604::UpdateContrast() {
  m_pServices->Trace("%s CRXADV7604::UpdateContrast +", "CRXADV7604::UpdateContrast");
  NTSTATUS status = STATUS_DEVICE_NOT_READY;
  if (m_pDev) status = ADIAPI_RxCpSetContrast(static_cast<UCHAR>(m_pDev->m_ContrastOffset & 0xFF));
  m_pServices->Trace("%s CRXADV7604::UpdateContrast -", "CRXADV7604::UpdateContrast");
  return status;
}

// Always returns STATUS_SUCCESS, even when the input or the source space means nothing is written.
NTSTATUS CRXADV7604::SetRGBColorRange(ULONG range) {
  static const char kName[] = "CRXADV7604::SetRGBColorRange";
  m_pServices->Trace("%s CRXADV7604::SetRGBColorRange +", kName);
  if (m_CurrAuxInputId != kAuxHdmiPortA) {
    m_pServices->Trace("%s CRXADV7604::SetRGBColorRange Not HDMI input, not support", kName);
  } else if (ReadRegisterField(Hdmi(), 0x53, 0x07, 0x07, 0, 1) > kSourceRgbFull) {
    m_pServices->Trace("%s CRXADV7604::SetRGBColorRange Not support[YUV_601/YUV_709/XVYCC_601/XVYCC_709]", kName);
  } else {
    // Starts as 0xF, the code for automatic, which is kept for any range other than 0 or 1.
    UCHAR code = 0xF;
    if (range == 0) {
      code = 0;
      m_pServices->Trace("%s CRXADV7604::SetRGBColorRange to [RGB_CRM_LIMITED]", kName);
    } else if (range == 1) {
      code = 1;
      m_pServices->Trace("%s CRXADV7604::SetRGBColorRange to [RGB_CRM_FULL]", kName);
    } else {
      m_pServices->Trace("%s CRXADV7604::SetRGBColorRange to [RGB_CRM_AUTO]", kName);
    }
    // The code goes into IO 0x02 bits 7:4. The brightness is sent again afterwards, and neither
    // write's status reaches the caller.
    WriteRegisterField(Io(), 0x02, 0xF0, 4, code);
    UpdateBrightness();
  }
  m_pServices->Trace("%s CRXADV7604::SetRGBColorRange -", kName);
  return STATUS_SUCCESS;
}

// ---- picture position ----

LONG CRXADV7604::GetPosition(ULONG axis, ULONG item) {
  // An axis other than 0 or 1 reads as 0.
  if (axis > kAxisVertical) return 0;
  const RxPositionAxis& a = m_Position.Axis[axis];
  // Item 0 is the minimum, 1 the maximum and 3 the current offset; item 2 and any other item read
  // as 0.
  switch (item) {
    case 0: return a.Minimum;
    case 1: return a.Maximum;
    case 3: return a.Offset;
    default: return 0;
  }
}

// The second argument is ignored. Only axes 0 and 1 are accepted.
NTSTATUS CRXADV7604::SetPosition(ULONG axis, ULONG, LONG offset) {
  if (axis > kAxisVertical) return STATUS_INVALID_PARAMETER;
  RxPositionAxis& a = m_Position.Axis[axis];
  // The request carries the raw field (4 or 10 bits): a negative move arrives as its
  // two's complement. Kept within the range the bases leave, so that base + offset
  // never wraps in its field.
  a.Offset = Clamp(SignExtend(offset, axis == kAxisHorizontal ? kHorizontalBits : kVerticalBits), a.Minimum,
                   a.Maximum);
  // For example, a horizontal request of 0xE sign-extends over 4 bits to -2, which is then clamped
  // into the range from Minimum to Maximum.
  const UCHAR cp = Cp();
  if (axis == kAxisHorizontal) {
    // Both fields get the same offset added to their own base. For example, a BaseA of 8 with an
    // offset of -2 writes 6 into CP 0x8E bits 7:4.
    const NTSTATUS first = WriteRegisterField(cp, 0x8E, 0xF0, 4, static_cast<UCHAR>((a.BaseA + a.Offset) & 0xF));
    // The second write is an argument to FirstFailure, so it runs even when the first one fails;
    // the first failure is the one returned.
    return FirstFailure(first, WriteRegisterField(cp, 0x8E, 0x0F, 0, static_cast<UCHAR>((a.BaseB + a.Offset) & 0xF)));
  }
  // Field A is spread over CP 0x8B and 0x8D through kVerticalFieldA, and field B is written as a
  // 10-bit value starting at CP 0x8B.
  const NTSTATUS first =
      WriteScatteredField(cp, kVerticalFieldA, 2, static_cast<ULONG>(a.BaseA + a.Offset) & 0x3FF);
  return FirstFailure(first, WriteRegisterField16(cp, 0x8B, 0x03, 0xFF, 0,
                                                  static_cast<USHORT>((a.BaseB + a.Offset) & 0x3FF)));
}

// ---- video standards ----

constexpr CRXADV7604::CmpVidStdRow CRXADV7604::CmpVidStdTable[kCmpVidStdRows] = {
    // id   oversampling 0, 1, 2, 4, 5         frequency 0, 1, 2, 3, 5
    {0, {0xFF, 0x02, 0x04, 0x06, 0x08}, {0, 0, 0, 0, 1}},
    {1, {0xFF, 0x03, 0x05, 0x07, 0x09}, {0, 0, 0, 1, 0}},
    {2, {0xFF, 0x0C, 0x0E, 0x10, 0xFF}, {0, 0, 0, 0, 1}},
    {3, {0xFF, 0x0D, 0x0F, 0x11, 0xFF}, {0, 0, 0, 1, 1}},
    {4, {0x13, 0x19, 0xFF, 0xFF, 0xFF}, {0, 0, 1, 1, 1}},
    {5, {0x14, 0x1A, 0xFF, 0xFF, 0xFF}, {0, 0, 0, 1, 1}},
    {6, {0x15, 0x1B, 0xFF, 0xFF, 0xFF}, {0, 0, 0, 0, 1}},
    {7, {0x16, 0x1C, 0xFF, 0xFF, 0xFF}, {0, 0, 0, 0, 1}},
    {8, {0x17, 0x1D, 0xFF, 0xFF, 0xFF}, {0, 0, 0, 0, 1}},
    {9, {0x1E, 0xFF, 0xFF, 0xFF, 0xFF}, {1, 1, 1, 1, 1}},
    {10, {0x1F, 0xFF, 0xFF, 0xFF, 0xFF}, {0, 0, 0, 0, 1}},
    {11, {0x34, 0xFF, 0xFF, 0xFF, 0xFF}, {0, 0, 0, 0, 1}},
};

// The last five rows share standard 0x15 at frequency code 8, and differ only at code 5.
constexpr CRXADV7604::GrVidStdRow CRXADV7604::GrVidStdTable[kGrVidStdRows] = {
    // id     frequency 4, 5, 6, 7, 8, 10
    {0x0D, {0x00, 0x01, 0xFF, 0x02, 0x03, 0x04}},
    {0x0F, {0xFF, 0x05, 0xFF, 0xFF, 0x06, 0xFF}},
    {0x0C, {0xFF, 0x08, 0xFF, 0x09, 0x0A, 0x0B}},
    {0x0E, {0xFF, 0x0C, 0x0D, 0xFF, 0x0E, 0x0F}},
    {0x10, {0xFF, 0x10, 0xFF, 0xFF, 0xFF, 0xFF}},
    {0x11, {0xFF, 0x11, 0xFF, 0xFF, 0xFF, 0xFF}},
    {0x13, {0xFF, 0x12, 0xFF, 0xFF, 0xFF, 0xFF}},
    {0x14, {0xFF, 0x13, 0xFF, 0xFF, 0xFF, 0xFF}},
    {0x16, {0xFF, 0x14, 0xFF, 0xFF, 0x15, 0xFF}},
    {0x17, {0xFF, 0x16, 0xFF, 0xFF, 0x15, 0xFF}},
    {0x18, {0xFF, 0x17, 0xFF, 0xFF, 0x15, 0xFF}},
    {0x19, {0xFF, 0x18, 0xFF, 0xFF, 0x15, 0xFF}},
    {0x1A, {0xFF, 0x19, 0xFF, 0xFF, 0x15, 0xFF}},
};

// The graphics rows in the graphics table's order (the ninth carries id 0x15 where
// the graphics table has 0x16), then the component rows.
constexpr CRXADV7604::HdmiVidStdRow CRXADV7604::HdmiVidStdTable[kHdmiVidStdRows] = {
    GraphicsStyle(0x0D, GrVidStdTable[0]),  GraphicsStyle(0x0F, GrVidStdTable[1]),
    GraphicsStyle(0x0C, GrVidStdTable[2]),  GraphicsStyle(0x0E, GrVidStdTable[3]),
    GraphicsStyle(0x10, GrVidStdTable[4]),  GraphicsStyle(0x11, GrVidStdTable[5]),
    GraphicsStyle(0x13, GrVidStdTable[6]),  GraphicsStyle(0x14, GrVidStdTable[7]),
    GraphicsStyle(0x15, GrVidStdTable[8]),  GraphicsStyle(0x17, GrVidStdTable[9]),
    GraphicsStyle(0x18, GrVidStdTable[10]), GraphicsStyle(0x19, GrVidStdTable[11]),
    GraphicsStyle(0x1A, GrVidStdTable[12]), ComponentStyle(CmpVidStdTable[0]),
    ComponentStyle(CmpVidStdTable[1]),      ComponentStyle(CmpVidStdTable[2]),
    ComponentStyle(CmpVidStdTable[3]),      ComponentStyle(CmpVidStdTable[4]),
    ComponentStyle(CmpVidStdTable[5]),      ComponentStyle(CmpVidStdTable[6]),
    ComponentStyle(CmpVidStdTable[7]),      ComponentStyle(CmpVidStdTable[8]),
    ComponentStyle(CmpVidStdTable[9]),      ComponentStyle(CmpVidStdTable[10]),
    ComponentStyle(CmpVidStdTable[11]),
};

// row is an index into the table, not a resolution id. A row that is out of range, or a null
// output, gives FALSE.
BOOLEAN CRXADV7604::RxGetCmpVidStdCfg(ULONG row, ULONG frequency, ULONG oversampling, PUCHAR standard,
                                      PUCHAR frequencyValue) {
  if (row >= kCmpVidStdRows || !standard || !frequencyValue) return FALSE;
  const CmpVidStdRow& r = CmpVidStdTable[row];
  return ComponentStandard(m_pServices, "CRXADV7604::RxGetCmpVidStdCfg", r.Standard, r.FrequencySupported, frequency,
                           oversampling, standard, frequencyValue);
}

// As with the component lookup, row is an index into the table.
BOOLEAN CRXADV7604::RxGetGrVidStdCfg(ULONG row, ULONG frequency, PUCHAR standard) {
  if (row >= kGrVidStdRows || !standard) return FALSE;
  return GraphicsStandard(m_pServices, "CRXADV7604::RxGetGrVidStdCfg", GrVidStdTable[row].Standard, frequency,
                          standard);
}

// The row's primary mode decides whether it is read with the component rules (frequency and
// oversampling) or the graphics rules (frequency only).
BOOLEAN CRXADV7604::RxGetHdmiVidStdCfg(ULONG row, ULONG frequency, ULONG oversampling, PUCHAR standard,
                                       PUCHAR frequencyValue) {
  static const char kName[] = "CRXADV7604::RxGetHdmiVidStdCfg";
  if (row >= kHdmiVidStdRows || !standard || !frequencyValue) return FALSE;
  const HdmiVidStdRow& r = HdmiVidStdTable[row];
  if (r.PrimaryMode == kPrimaryHdmiComponent)
    return ComponentStandard(m_pServices, kName, r.Component, r.FrequencySupported, frequency, oversampling, standard,
                             frequencyValue);
  return GraphicsStandard(m_pServices, kName, r.Graphics, frequency, standard);
}

// Writes 3 into AFE 0x15 bits 3:2 only for component primary mode with resolution id 0 or 1. Every
// other case, including both HDMI modes, writes 1.
NTSTATUS CRXADV7604::SetAfeInputMode(ULONG primaryMode, ULONG resolutionId) {
  const UCHAR mode = primaryMode == kPrimaryComponent && resolutionId <= 1 ? 3 : 1;
  return WriteRegisterField(Afe(), 0x15, 0x0C, 2, mode);
}

// Finds the first table row whose resolution id matches and whose standard lookup succeeds. It
// then writes the standard into IO 0x00 bits 5:0 and the primary mode into IO 0x01 bits 3:0.
NTSTATUS CRXADV7604::HAL_RxSetInpVidCfg(ULONG mode, ULONG resolutionId, ULONG frequency, ULONG oversampling) {
  static const char kName[] = "CRXADV7604::HAL_RxSetInpVidCfg";
  // The found standard and primary mode; component-style modes also take the
  // frequency value.
  auto apply = [&](UCHAR standard, ULONG primary, const UCHAR* frequencyValue) {
    // The statuses of these writes are not checked, so apply always returns STATUS_SUCCESS.
    WriteRegisterField(Io(), 0x00, 0x3F, 0, standard);
    WriteRegisterField(Io(), 0x01, 0x0F, 0, static_cast<UCHAR>(primary));
    if (frequencyValue) WriteRegisterField(Io(), 0x01, 0x70, 4, *frequencyValue);
    SetAfeInputMode(primary, resolutionId);
    m_pServices->TraceValue("%s Primary Mode: %x\r\n", kName, primary);
    m_pServices->TraceValue("%s Video Std: %x\r\n", kName, standard);
    return STATUS_SUCCESS;
  };
  UCHAR standard = 0;
  UCHAR frequencyValue = 0;
  switch (mode) {
    // The HDMI table's ids do not overlap: the component ids run from 0 to 11 and the graphics ids
    // from 0x0C upward. Id 0x16 finds no HDMI row, because that slot carries 0x15.
    case kRxOpModeHdmi:
      for (ULONG row = 0; row < kHdmiVidStdRows; ++row) {
        const HdmiVidStdRow& r = HdmiVidStdTable[row];
        if (r.ResolutionId != resolutionId) continue;
        m_pServices->TraceValue("%s Resolution index: %d\r\n", kName, resolutionId);
        if (RxGetHdmiVidStdCfg(row, frequency, oversampling, &standard, &frequencyValue))
          return apply(standard, r.PrimaryMode, r.PrimaryMode == kPrimaryHdmiComponent ? &frequencyValue : nullptr);
      }
      m_pServices->Trace("%s Resolution not directly supported\r\n", kName);
      return STATUS_UNSUCCESSFUL;
    // If the frequency is not supported for a graphics id, control also falls through. The
    // component ids stop at 11, so such an id then ends in the not-supported trace.
    case kRxOpModeGraphics:
      for (ULONG row = 0; row < kGrVidStdRows; ++row) {
        if (GrVidStdTable[row].ResolutionId == resolutionId && RxGetGrVidStdCfg(row, frequency, &standard))
          return apply(standard, kPrimaryGraphics, nullptr);
      }
      // A graphics resolution the graphics table lacks may be a component one.
      [[fallthrough]];
    // The component path always writes the frequency value into IO 0x01 bits 6:4.
    case kRxOpModeComponent:
      for (ULONG row = 0; row < kCmpVidStdRows; ++row) {
        if (CmpVidStdTable[row].ResolutionId == resolutionId &&
            RxGetCmpVidStdCfg(row, frequency, oversampling, &standard, &frequencyValue))
          return apply(standard, kPrimaryComponent, &frequencyValue);
      }
      m_pServices->Trace("%s Resolution not directly supported\r\n", kName);
      return STATUS_UNSUCCESSFUL;
    // Any operating mode other than HDMI, graphics or component is rejected before anything is
    // written.
    default:
      return STATUS_INVALID_PARAMETER;
  }
}
