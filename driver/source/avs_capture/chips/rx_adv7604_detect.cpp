// CRXADV7604: resolution detection. The measured input becomes a timing row; the row
// goes to the device (detected input, settle timer, scaler and frame-interval
// decisions) and sets the output colour processing for the source's colour space and
// size. Also the input report the device thread polls, the interlace query, free run
// and the sync output.

#include "driver/source/avs_capture/capture_device.h"
#include "driver/source/avs_capture/chips/lfe3.h"
#include "driver/source/avs_capture/chips/rx_adv7604.h"
#include "driver/source/avs_capture/os_services.h"

namespace {

// Every successful detection mutes the stream this long (relative, 100 ns).
constexpr LONGLONG kModeSettle = -10000000;

// Input report codes of GetInfo.
enum : ULONG {
  kInfoSyncLock = 0,
  kInfoWidth = 2,
  kInfoHeight = 3,
  kInfoInterlaced = 4,
  kInfoTotalPixels = 5,
  kInfoTotalLines = 6,
  kInfoFieldRate = 7,
};

// The aux inputs the colour processing knows.
constexpr UCHAR kAuxHdmiPortA = 0;
constexpr UCHAR kAuxVga = 4;
constexpr UCHAR kAuxComponent = 5;

// SD is at most 720x576.
BOOLEAN IsSd(const RxVideoTimingRow& row) { return row.ActiveWidth <= 720 && row.ActiveHeight <= 576; }

// What runs before the IO 0x02 bits of a colour row.
enum : UCHAR {
  kBeforeNothing = 0,
  kBeforeRangeCode = 0x01,   // IO 0x02[7:4] := the code of ColorRange (RGB sources)
  kBeforeRestore = 0x02,     // IO 0x02[7:4] back to automatic when it is not
  kBeforeReadOnly = 0x04,    // IO 0x02 read, nothing written
  kBeforeBrightness = 0x10,  // UpdateBrightness
  kBeforeContrast = 0x20,    // UpdateContrast
};
// A bit 0 value that follows ColorRange: 0 for full range, else 1.
constexpr UCHAR kBit0ByRange = 2;

// Sources of the colour rows: the HDMI colour spaces of HDMI 0x53[2:0] (4 = any
// other), component and VGA.
enum : UCHAR {
  kSrcRgbLimited = 0,
  kSrcRgbFull = 1,
  kSrcYuv601 = 2,
  kSrcYuv709 = 3,
  kSrcHdmiOther = 4,
  kSrcComponent = 5,
  kSrcVga = 6,
};

// One row of the colour processing: by source and scaler decision, the steps before,
// IO 0x02 bits 2, 3 and 0 and the InputColorPathCode, each {SD, HD}; the code with
// ColorRange full where it differs.
struct ColourRow {
  UCHAR Source;
  UCHAR ScalerNeeded;
  UCHAR Before;
  UCHAR Bit2;
  UCHAR Bit3[2];
  UCHAR Bit0[2];
  UCHAR Code[2];
  UCHAR CodeFullRange[2];
};
const ColourRow kColourRows[] = {
    {kSrcRgbLimited, 0, kBeforeRangeCode | kBeforeBrightness | kBeforeContrast, 1, {0, 1}, {kBit0ByRange, 0}, {0, 2}, {1, 3}},
    {kSrcRgbLimited, 1, kBeforeRangeCode | kBeforeBrightness | kBeforeContrast, 1, {0, 0}, {kBit0ByRange, kBit0ByRange}, {0, 0}, {0, 0}},
    {kSrcRgbFull, 0, kBeforeRangeCode | kBeforeBrightness, 1, {0, 1}, {0, 0}, {1, 3}, {1, 3}},
    {kSrcRgbFull, 1, kBeforeRangeCode | kBeforeBrightness, 0, {0, 0}, {0, 0}, {0, 0}, {0, 0}},
    {kSrcYuv601, 0, kBeforeRestore | kBeforeBrightness | kBeforeContrast, 1, {0, 0}, {1, 1}, {0, 0}, {0, 0}},
    {kSrcYuv601, 1, kBeforeRestore | kBeforeBrightness | kBeforeContrast, 1, {0, 1}, {1, 1}, {0, 0}, {0, 0}},
    {kSrcYuv709, 0, kBeforeRestore | kBeforeBrightness | kBeforeContrast, 1, {0, 0}, {1, 1}, {2, 2}, {2, 2}},
    {kSrcYuv709, 1, kBeforeRestore | kBeforeBrightness | kBeforeContrast, 1, {0, 1}, {1, 1}, {0, 0}, {0, 0}},
    {kSrcHdmiOther, 0, kBeforeRestore, 1, {0, 0}, {1, 1}, {2, 2}, {2, 2}},
    {kSrcHdmiOther, 1, kBeforeRestore, 1, {0, 0}, {1, 1}, {0, 0}, {0, 0}},
    {kSrcComponent, 0, kBeforeRestore | kBeforeBrightness | kBeforeContrast, 1, {0, 0}, {0, 0}, {0, 2}, {0, 2}},
    {kSrcComponent, 1, kBeforeRestore | kBeforeBrightness | kBeforeContrast, 1, {0, 1}, {0, 0}, {0, 0}, {0, 0}},
    {kSrcVga, 0, kBeforeReadOnly, 1, {0, 1}, {0, 0}, {1, 3}, {1, 3}},
    {kSrcVga, 1, kBeforeReadOnly, 1, {0, 1}, {0, 0}, {0, 0}, {0, 0}},
};

// ColorRange (RGB_CRM_LIMITED 0, RGB_CRM_FULL 1, RGB_CRM_AUTO 2) to the IO 0x02[7:4]
// code of an RGB source.
constexpr ULONG kRgbCrmFull = 1;
constexpr UCHAR kRangeCodeAuto = 0xF;
UCHAR RangeCode(ULONG colorRange) {
  switch (colorRange) {
    case 0: return 0;
    case kRgbCrmFull: return 1;
    default: return kRangeCodeAuto;
  }
}

const char* const kSpaceTraces[] = {"%s  RGB_LIMITED", "%s  RGB_FULL", "%s  Vact YUV_601", "%s  Vact YUV_709"};
const char* const kRangeTraces[] = {"%s  Set RGB_CRM_LIMITED", "%s  Set RGB_CRM_FULL", "%s  Set RGB_CRM_AUTO"};

}  // namespace

// ---- the input report ----

void CRXADV7604::PublishTiming(UCHAR index, const RxVideoTimingRow* row) {
  KIRQL irql;
  KeAcquireSpinLock(&m_TimingLock, &irql);
  m_CurrentTimingRow.Index = index;
  if (row) m_CurrentTimingRow.Row = *row;
  KeReleaseSpinLock(&m_TimingLock, irql);
}

void CRXADV7604::GetInputTiming(PULONG width, PULONG height, PULONG interlaced) {
  KIRQL irql;
  KeAcquireSpinLock(&m_TimingLock, &irql);
  const RxVideoTimingRow& row = m_CurrentTimingRow.Row;
  const ULONG w = row.ActiveWidth;
  const ULONG h = row.ActiveHeight;
  const ULONG i = row.Interlaced ? 1 : 0;
  KeReleaseSpinLock(&m_TimingLock, irql);
  if (width) *width = w;
  if (height) *height = h;
  if (interlaced) *interlaced = i;
}

ULONG CRXADV7604::GetInfo(ULONG code) {
  if (code == kInfoSyncLock) return m_SyncLockReport;
  // One copy of the row per call: a tick may replace it meanwhile.
  KIRQL irql;
  KeAcquireSpinLock(&m_TimingLock, &irql);
  const RxVideoTimingRow row = m_CurrentTimingRow.Row;
  KeReleaseSpinLock(&m_TimingLock, irql);
  const ULONG fields = row.Interlaced ? 2 : 1;
  switch (code) {
    case kInfoWidth: return row.ActiveWidth;
    case kInfoHeight: return row.ActiveHeight / fields;
    case kInfoInterlaced: return row.Interlaced ? 1 : 0;
    case kInfoTotalPixels: return row.TotalPixels;
    case kInfoTotalLines: return row.TotalLines / fields;
    case kInfoFieldRate: return row.FieldRate;
    default: return 0;
  }
}

// ---- detection ----

namespace {

// The sync channel's measurement, traced under the caller's name when it is not there.
BOOLEAN MeasureAnalogSync(CRXADV7604& rx, RxCompSyncInfo* stdi, const char* caller) {
  if (NT_SUCCESS(rx.HAL_MwRxGetCompSyncInfo(stdi))) {
    rx.Tv_RxPrintVideoMsmtInfo(CRXADV7604::kRxMeasureStdi, stdi);
    return TRUE;
  }
  rx.m_pServices->Trace("%s Video Resolution Information not available\r\n", caller);
  return FALSE;
}

// Bits per component of the HDMI measurement's deep-colour code.
const ULONG kDeepColorBits[4] = {8, 10, 12, 16};

}  // namespace

UCHAR CRXADV7604::GetInputResolution(PUCHAR index) {
  const char* const name = "CRXADV7604::GetInputResolution";
  m_pServices->Trace("%s +", name);
  UCHAR found = 0;
  NTSTATUS lookup = STATUS_UNSUCCESSFUL;
  // What tells the found row's rate from its twin's: the measured field rate (HDMI)
  // or block length (analog).
  ULONG blockLength = 0;
  RxHdmiSyncInfo hdmi;
  RxCompSyncInfo stdi;
  BOOLEAN analog = FALSE;
  switch (m_OperatingMode) {
    case kRxOpModeHdmi: {
      if (!RxVideoDetected(FALSE)) {
        m_pServices->Trace("%s The part has not locked to the input\r\n", name);
        return 0;
      }
      if (NT_SUCCESS(HAL_MwRxHdmiGetSyncInfo(&hdmi))) {
        Tv_RxPrintVideoMsmtInfo(kRxMeasureHdmi, &hdmi);
        // The sync channel measures the HDMI input's lines against its crystal: finely
        // enough to tell 59.94 from 60, which the TMDS clock's quarter-MHz steps do not.
        RxCompSyncInfo lines;
        if (NT_SUCCESS(HAL_MwRxGetCompSyncInfo(&lines))) blockLength = lines.BlockLength;
      } else {
        if (!MeasureAnalogSync(*this, &stdi, name)) return 0;
      }
      // A failed HDMI measurement is zeroed and matches no row.
      lookup = FindVideoFormat(&found, &hdmi);
      break;
    }
    case kRxOpModeComponent:
    case kRxOpModeGraphics: {
      if (!MeasureAnalogSync(*this, &stdi, name)) return 0;
      const RxCompSyncInfo copy = stdi;
      lookup = HAL_MwRxGetCompVideoFormatFromTable(&found, RxVideoTimingTable, &copy);
      blockLength = stdi.BlockLength;
      analog = TRUE;
      break;
    }
    case 6: case 7: case 8: case 9: case 10:
      m_pServices->Trace("%s  not support fail!!\r\n", name);
      m_pServices->Trace("%s  -ret fail!!\r\n", name);
      return 0;
    default:
      m_pServices->Trace("%s  -ret fail!!\r\n", name);
      return 0;
  }

  if (!NT_SUCCESS(lookup) || found >= kRxTimingRows) {
    if (index) *index = 0;
    PublishTiming(0, nullptr);  // the row stays as it was
    m_pServices->Trace("%s No supported Vic detected\r\n", name);
    m_pServices->Trace("%s -", name);
    return 0;
  }
  // The nearest of the rows the measurement matches, not the first: the rate and
  // size of the source, not of a row the measurement cannot tell from it.
  found = RxNearestRow(found, analog ? nullptr : &hdmi, analog ? &stdi : nullptr, blockLength);
  const RxVideoTimingRow row = RxVideoTimingTable[found];
  PublishTiming(found, &row);
  if (index) *index = found;

  BOOLEAN scalerNeeded = FALSE;
  CCaptureDevice* device = m_pDev;
  if (device) {
    const ULONG width = row.ActiveWidth;
    const ULONG height = row.ActiveHeight;
    const ULONG interlaced = row.Interlaced ? 1 : 0;
    const ULONG refresh = (row.FieldRate + 50u) / 100u;
    // The rate goes with the whole one, to 1/100 Hz and as the row's timing's clock
    // over its totals: the frame interval of 59.94 Hz is not that of 60, nor that of
    // 59.954 (1680x1050) that of 59.94.
    ULONG rateNum = 0, rateDen = 0;
    RxTimingRowRate(found, &rateNum, &rateDen);
    device->UpdateInputResolution(width, height, interlaced, refresh, row.FieldRate, rateNum, rateDen);
    scalerNeeded = device->DecideScaler(width, height, interlaced, refresh);
    LARGE_INTEGER due;
    due.QuadPart = kModeSettle;
    KeSetTimer(&device->m_ModeSettleTimer, due, nullptr);
    if (InterlockedCompareExchange(&device->m_StreamingPinMask, 0, 0) != 0) {
      const BOOLEAN linkCarries = device->m_SuperSpeed || (device->m_ENABLE_U2 && device->IsInterlacedSd());
      if (device->m_pFpga && device->m_pFpga->GetMode() == kLfeModeIdle && linkCarries) device->ApplyCaptureFormat();
      volatile LONG* applied = reinterpret_cast<volatile LONG*>(&device->m_ScalerModeApplied);
      if (InterlockedCompareExchange(applied, 0, 0) == 0) InterlockedExchange(applied, device->SelectScalerMode());
    }
    device->UpdateOutputFrameInterval();
  }
  ApplyOutputColour(row, scalerNeeded);
  m_pServices->Trace("%s -", name);
  return 1;
}

void CRXADV7604::ApplyOutputColour(const RxVideoTimingRow& row, BOOLEAN scalerNeeded) {
  const char* const name = "CRXADV7604::GetInputResolution";
  UCHAR source;
  switch (m_CurrAuxInputId) {
    case kAuxHdmiPortA: {
      m_pServices->Trace("%s  HDMI", name);
      UCHAR space = 0;
      HAL_I2CReadByte(Hdmi(), 0x53, &space);
      space &= 0x07;
      source = space <= kSrcYuv709 ? space : static_cast<UCHAR>(kSrcHdmiOther);
      if (source != kSrcHdmiOther) m_pServices->Trace(kSpaceTraces[source], name);
      break;
    }
    case kAuxComponent:
      m_pServices->Trace("%s  COMPONENT", name);
      source = kSrcComponent;
      break;
    case kAuxVga:
      m_pServices->Trace("%s  VGA", name);
      source = kSrcVga;
      break;
    default:
      // No colour path of its own: only the scaler's code.
      if (scalerNeeded && m_pDev) m_pDev->m_InputColorPathCode = 0;
      return;
  }
  const ColourRow* entry = nullptr;
  for (const ColourRow& r : kColourRows)
    if (r.Source == source && r.ScalerNeeded == (scalerNeeded ? 1 : 0)) entry = &r;
  if (!entry) return;

  const ULONG colorRange = m_pDev ? m_pDev->m_ColorRange : 2;
  if (entry->Before & kBeforeRangeCode) {
    const UCHAR code = RangeCode(colorRange);
    if (colorRange <= 2) m_pServices->Trace(kRangeTraces[colorRange], name);
    else m_pServices->TraceValue("%s  Error: Current RGB Color Range Mode = %d, Set RGB_CRM_AUTO", name, colorRange);
    WriteRegisterField(Io(), 0x02, 0xF0, 4, code);
  }
  if (entry->Before & (kBeforeRestore | kBeforeReadOnly)) {
    UCHAR io02 = 0;
    HAL_I2CReadByte(Io(), 0x02, &io02);
    if ((entry->Before & kBeforeRestore) && (io02 >> 4) != kRangeCodeAuto) {
      m_pServices->Trace("%s  Restore to RGB_CRM_AUTO", name);
      WriteRegisterField(Io(), 0x02, 0xF0, 4, kRangeCodeAuto);
      UpdateBrightness();
    }
  }
  if (entry->Before & kBeforeBrightness) UpdateBrightness();
  if (entry->Before & kBeforeContrast) UpdateContrast();

  if (source != kSrcHdmiOther) m_pServices->Trace(scalerNeeded ? "%s  Enable Scaler" : "%s  BYPASS Scaler", name);
  const ULONG hd = IsSd(row) ? 0 : 1;
  if (source != kSrcHdmiOther)
    m_pServices->Trace(hd ? "%s  Resolution > 720x576" : "%s  Resolution <= 720x576", name);
  const UCHAR bit0 = entry->Bit0[hd] == kBit0ByRange ? (colorRange == kRgbCrmFull ? 0 : 1) : entry->Bit0[hd];
  WriteBit(Io(), 0x02, 2, entry->Bit2);
  WriteBit(Io(), 0x02, 3, entry->Bit3[hd]);
  WriteBit(Io(), 0x02, 0, bit0);
  if (m_pDev) m_pDev->m_InputColorPathCode = colorRange == kRgbCrmFull ? entry->CodeFullRange[hd] : entry->Code[hd];
}

// ---- the smaller operations ----

NTSTATUS CRXADV7604::GetInterlaced(PUCHAR interlaced) {
  const char* const name = "CRXADV7604::GetInterlaced";
  if (!interlaced) return STATUS_INVALID_PARAMETER;
  UCHAR value;
  switch (m_OperatingMode) {
    case kRxOpModeHdmi: {
      if (!RxVideoDetected(TRUE)) {
        m_pServices->Trace("%s The part has not locked to the input\r\n", name);
        return STATUS_UNSUCCESSFUL;
      }
      RxHdmiSyncInfo hdmi;
      if (NT_SUCCESS(HAL_MwRxHdmiGetSyncInfo(&hdmi))) {
        Tv_RxPrintVideoMsmtInfo(kRxMeasureHdmi, &hdmi);
        value = hdmi.Vsync.Interlaced;
        break;
      }
      // Without the HDMI measurement the sync channel's tells the scan.
      [[fallthrough]];
    }
    case kRxOpModeComponent:
    case kRxOpModeGraphics: {
      RxCompSyncInfo stdi;
      if (!MeasureAnalogSync(*this, &stdi, name)) return STATUS_UNSUCCESSFUL;
      value = stdi.Interlaced;
      break;
    }
    default:
      m_pServices->Trace("%s CRXADV7604::GetInterlaced not support fail!!\r\n", name);
      return STATUS_UNSUCCESSFUL;
  }
  *interlaced = value ? 1 : 0;
  return STATUS_SUCCESS;
}

void CRXADV7604::ForceFreeRun(UCHAR on) {
  if (m_OperatingMode >= kRxOpModeHdmi && m_OperatingMode <= kRxOpModeGraphics) {
    WriteBit(Cp(), 0xBF, 0, on ? 1 : 0);
  } else if (m_OperatingMode >= 5 && m_OperatingMode <= 10) {
    m_pServices->Trace("%s SDP not support fail!", "CRXADV7604::ForceFreeRun");
  }
}

BOOLEAN CRXADV7604::Output861Sync(UCHAR index) {
  const ULONG mode = m_OperatingMode;
  if (mode < kRxOpModeHdmi || mode == 8 || mode > 10) return FALSE;
  if (mode >= 5) {
    m_pServices->Trace("%s SDP not support fail!", "CRXADV7604::Output861Sync");
    return TRUE;
  }
  if (index >= kRxTimingRows) return FALSE;
  if (mode == kRxOpModeGraphics) {
    RxFormatRecord record = {};
    // Graphics timings configured by hand keep the sync output as it is.
    if (NT_SUCCESS(LookupFormatConfig(index, mode, &record)) && record.Value[0] == kRxFormatManual) return TRUE;
  }
  const RxVideoTimingRow& row = RxVideoTimingTable[index];
  const ULONG vic = row.Vic4x3 ? row.Vic4x3 : row.Vic16x9;
  if (!NT_SUCCESS(WriteSyncOutputScript(vic, mode))) return FALSE;
  WriteBit(Io(), 0x06, 2, row.VsyncPolarity ? 1 : 0);
  WriteBit(Io(), 0x06, 1, row.HsyncPolarity ? 1 : 0);
  return TRUE;
}

void CRXADV7604::Tv_RxPrintVideoMsmtInfo(ULONG kind, const void* measurement) {
  const char* const name = "CRXADV7604::Tv_RxPrintVideoMsmtInfo";
  if (kind == kRxMeasureHdmi && measurement) {
    const auto* hdmi = static_cast<const RxHdmiSyncInfo*>(measurement);
    // The fraction is in 1/128 MHz: traced as hundredths.
    m_pServices->TraceValue("%s TMDS Frequency = %d.%02d MHz\r\n", name, hdmi->TmdsMhz,
                            hdmi->TmdsFraction * 100 / 128);
    m_pServices->TraceValue("%s Active Pixels per Line = %d\r\n", name, hdmi->Hsync.ActivePixels);
    m_pServices->TraceValue("%s Active Lines per Field = %d\r\n", name, hdmi->Vsync.ActiveLines);
    m_pServices->TraceValue("%s Interlaced = %d\r\n", name, hdmi->Vsync.Interlaced);
    m_pServices->TraceValue("%s Pixel Repeat = %d\r\n", name, hdmi->PixelRepetition);
    m_pServices->TraceValue("%s Deep Color = %d bits\r\n", name,
                            hdmi->DeepColor < 4 ? kDeepColorBits[hdmi->DeepColor] : 0);
  } else if (kind == kRxMeasureStdi && measurement) {
    const auto* stdi = static_cast<const RxCompSyncInfo*>(measurement);
    m_pServices->TraceValue("%s Sync Source = %d\r\n", name, stdi->SyncType);
    m_pServices->TraceValue("%s Block Length = %d\r\n", name, stdi->BlockLength);
    m_pServices->TraceValue("%s Lines per VSync = %d\r\n", name, stdi->VsyncLines);
    m_pServices->TraceValue("%s Lines per Field = %d\r\n", name, stdi->LinesPerField);
    m_pServices->TraceValue("%s Field Length = %d\r\n", name, stdi->FieldLength);
    m_pServices->TraceValue("%s Interlaced = %d\r\n", name, stdi->Interlaced);
  } else {
    m_pServices->Trace("%s not support fail!", name);
  }
}
