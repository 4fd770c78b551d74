// CRXADV7604: the receiver's view of the incoming signal: the HDMI timing and the
// analog sync measurement (SSPD and STDI), their match against the timing table, the
// audio sample rate of an HDMI input and the decoding of its channel status.

#include "driver/source/avs_capture/chips/rx_adv7604.h"
#include "driver/source/avs_capture/os_services.h"

// Rates are in 100 Hz units, so 441 is 44.1 kHz. Each row's second value is the code
// HAL_MwRxGetAudioSampFreq reports. The 0xFFFF row ends the table, and its code is never returned.
const RxAudioRateRow RxAudioSampleRateTable[] = {
    {320, 1}, {441, 2}, {480, 3}, {882, 4}, {960, 5}, {1764, 6}, {1920, 7}, {0xFFFF, 0},
};

namespace {

// HDMI match tolerances.
constexpr LONG kFieldRateTolerance = 500;  // 1/100 Hz
constexpr LONG kPixelTolerance = 15;
constexpr LONG kLineTolerance = 5;
// Audio: a row is taken within 50 (100 Hz units) of the computed rate.
constexpr LONG kAudioRateTolerance = 50;

LONG Distance(LONG a, LONG b) { return a > b ? a - b : b - a; }

// Only the outer entries bound the range, inclusively. The middle entry, BlockLength[1], is the
// nominal value that the nearest-row comparisons measure against.
BOOLEAN Within(ULONG value, const USHORT (&range)[3]) { return value >= range[0] && value <= range[2]; }

// Rows whose analog match is re-checked against a row with the same sync figures:
// {first row, last row, paired row}.
struct PairedRows {
  UCHAR First;
  UCHAR Last;
  UCHAR Paired;
};
// Consulted only for sync type 1. A pair is used only when its paired row lies inside the table
// being searched.
const PairedRows kPairedRows[] = {
    {0, 4, 93},    // 480i against 1440x240 at 60 Hz
    {31, 31, 107}, // 640x480 at 59.94 Hz against 60 Hz
    {46, 46, 69},  // 1024x768 at 60 Hz, 65 MHz against 94 MHz
    {60, 60, 76},  // 1280x1024 at 60 Hz, 108 MHz against 59.97 Hz, 106 MHz
};

// Counts the rows before the kRxTableEnd sentinel, so every table passed in must end with one.
ULONG TableLength(const RxVideoTimingRow* table) {
  ULONG n = 0;
  while (table[n].PixelClock != kRxTableEnd) ++n;
  return n;
}

}  // namespace

// Fails at the first of the three measurements that is not locked. Because info was zeroed first,
// the later fields stay 0. Colour depth and pixel repetition are read only after all three
// succeed.
NTSTATUS CRXADV7604::HAL_MwRxHdmiGetSyncInfo(RxHdmiSyncInfo* info) {
  if (!info) return STATUS_INVALID_PARAMETER;
  memset(info, 0, sizeof(*info));
  const char* const name = "CRXADV7604::HAL_MwRxHdmiGetSyncInfo";
  if (!NT_SUCCESS(ADIAPI_RxHdmiGetHsyncInfo(&info->Hsync))) {
    m_pServices->Trace("%s HDMI Hsync Filter not locked\r\n", name);
    return STATUS_UNSUCCESSFUL;
  }
  if (!NT_SUCCESS(ADIAPI_RxHdmiGetVsyncInfo(&info->Vsync))) {
    m_pServices->Trace("%s HDMI Vsync Filter not locked\r\n", name);
    return STATUS_UNSUCCESSFUL;
  }
  if (!NT_SUCCESS(GetTmdsFrequency(&info->TmdsMhz, &info->TmdsFraction))) {
    m_pServices->Trace("%s HDMI TMDS PLL not locked\r\n", name);
    return STATUS_UNSUCCESSFUL;
  }
  GetColorDepth(&info->DeepColor);
  info->PixelRepetition = GetPixelRepetition();
  return STATUS_SUCCESS;
}

// When HDMI 0x41 bit 4 is set, the manual low nibble is used; otherwise the measured field from
// HDMI 0x05 is used. In both cases 1 is added, so the result is 1 to 16 and never 0. For example,
// 0x41 = 0x11 gives 2.
UCHAR CRXADV7604::GetPixelRepetition() {
  UCHAR manual = 0;
  HAL_I2CReadByte(Hdmi(), 0x41, &manual);
  if (manual & 0x10) return static_cast<UCHAR>((manual & 0x0F) + 1);
  return static_cast<UCHAR>(ReadRegisterField(Hdmi(), 0x05, 0x0F, 0x0F, 0, 1) + 1);
}

namespace {

// The timing an HDMI measurement gives (HAL_MwRxGetHdmiSyncInfoMsmt without its
// traces); FALSE for one that gives none.
BOOLEAN InterpretHdmi(const RxHdmiSyncInfo* info, RxHdmiTiming* timing) {
  // The clock is in Hz, with the fraction in 1/128 MHz steps. For example, 74 MHz with fraction 32
  // gives 74,250,000 Hz.
  ULONGLONG clock = static_cast<ULONGLONG>(info->TmdsMhz) * 1000000 + info->TmdsFraction * 1000000ULL / 128;
  // Deep colour sends more TMDS clocks per pixel.
  switch (info->DeepColor) {
    case 0: break;
    // Codes 1, 2 and 3 scale the TMDS clock back to the pixel clock for 10, 12 and 16 bits per
    // component. For example, 92,812,500 Hz at code 1 gives 74,250,000 Hz.
    case 1: clock = clock * 4 / 5; break;
    case 2: clock = clock * 2 / 3; break;
    case 3: clock = clock / 2; break;
    default: return FALSE;
  }
  const ULONG total = info->Hsync.TotalPixels;
  if (total == 0) return FALSE;
  // LineFrequency is in 10 Hz units and FieldRate in 1/100 Hz. For 74,250,000 Hz with 1650 pixels,
  // the line rate is 45,000 Hz, stored as 4500. Over 750 lines, 4500*1000/750 gives 6000, which is
  // 60.00 Hz.
  timing->LineFrequency = static_cast<ULONG>(clock / total / 10);
  if (info->PixelRepetition == 0) return FALSE;
  timing->PixelsPerLine = total / info->PixelRepetition;
  timing->Interlaced = info->Vsync.Interlaced ? 1 : 0;
  // An interlaced frame counts both fields. For example, 562 + 563 = 1125 lines at 3375 gives
  // 3000, which doubles to 6000. The division truncates before the doubling.
  timing->TotalLines = info->Vsync.TotalLines + (timing->Interlaced ? info->Vsync.Field1TotalLines : 0);
  if (timing->TotalLines == 0) return FALSE;
  timing->FieldRate = timing->LineFrequency * 1000 / timing->TotalLines * (timing->Interlaced ? 2 : 1);
  return TRUE;
}

// Interlacing must agree exactly. Callers take the first row in table order that falls within all
// three tolerances.
BOOLEAN HdmiRowMatches(const RxVideoTimingRow& row, const RxHdmiTiming& timing) {
  return row.Interlaced == timing.Interlaced &&
         Distance(row.FieldRate, static_cast<LONG>(timing.FieldRate)) <= kFieldRateTolerance &&
         Distance(row.TotalPixels, static_cast<LONG>(timing.PixelsPerLine)) <= kPixelTolerance &&
         Distance(row.TotalLines, static_cast<LONG>(timing.TotalLines)) <= kLineTolerance;
}

// The analog sync figures fall in the row's ranges (sync type 1 to 3).
BOOLEAN AnalogRowMatches(const RxVideoTimingRow& row, const RxCompSyncInfo& measured) {
  // The sync type indexes SyncWidth directly, so callers must keep it to 1 to 3. Type 1 uses the
  // first line-count range, and types 2 and 3 use the second.
  const ULONG type = measured.SyncType;
  return row.Interlaced == measured.Interlaced && Within(measured.BlockLength, row.BlockLength) &&
         Within(measured.LinesPerField, row.LineCount[type == 1 ? 0 : 1]) &&
         Within(measured.VsyncLines, row.SyncWidth[type - 1]);
}

}  // namespace

// On failure, timing may already be partly written.
NTSTATUS CRXADV7604::HAL_MwRxGetHdmiSyncInfoMsmt(RxHdmiTiming* timing, const RxHdmiSyncInfo* info) {
  if (!timing || !info) return STATUS_INVALID_PARAMETER;
  if (!InterpretHdmi(info, timing)) return STATUS_UNSUCCESSFUL;
  const char* const name = "CRXADV7604::HAL_MwRxGetHdmiSyncInfoMsmt";
  m_pServices->Trace("%s Interpreted Video Information\r\n", name);
  m_pServices->TraceValue("*Total Pixels/Line: %d", timing->PixelsPerLine);
  m_pServices->TraceValue("*Total Lines/Field: %d", timing->TotalLines);
  m_pServices->TraceValue("*Interlaced: %s", timing->Interlaced ? "Yes" : "No");
  return STATUS_SUCCESS;
}

// With no measurement passed in, it takes its own. The index is that of the first matching row,
// and fieldRate is optional.
NTSTATUS CRXADV7604::FindVideoFormat(PUCHAR index, const RxHdmiSyncInfo* measured, PULONG fieldRate) {
  if (!index) return STATUS_INVALID_PARAMETER;
  RxHdmiSyncInfo own;
  if (!measured) {
    if (!NT_SUCCESS(HAL_MwRxHdmiGetSyncInfo(&own))) return STATUS_UNSUCCESSFUL;
    measured = &own;
  }
  RxHdmiTiming timing = {};
  if (!NT_SUCCESS(HAL_MwRxGetHdmiSyncInfoMsmt(&timing, measured))) return STATUS_UNSUCCESSFUL;
  for (ULONG i = 0; RxVideoTimingTable[i].PixelClock != kRxTableEnd; ++i) {
    if (!HdmiRowMatches(RxVideoTimingTable[i], timing)) continue;
    *index = static_cast<UCHAR>(i);
    if (fieldRate) *fieldRate = timing.FieldRate;
    return STATUS_SUCCESS;
  }
  return STATUS_UNSUCCESSFUL;
}

// ---- analog sync ----

NTSTATUS CRXADV7604::HAL_MwRxGetCompSyncInfo(RxCompSyncInfo* info) {
  // Reads only the first sync channel, SSPD before STDI. When STDI fails, the SSPD fields already
  // written are kept.
  if (!info) return STATUS_INVALID_PARAMETER;
  memset(info, 0, sizeof(*info));
  if (!NT_SUCCESS(ReadSspd(info, 0))) {
    m_pServices->Trace("%s SSPD not locked\r\n", "CRXADV7604::HAL_MwRxGetCompSyncInfo");
    return STATUS_UNSUCCESSFUL;
  }
  if (!NT_SUCCESS(ReadStdi(info, 0))) {
    m_pServices->Trace("%s STDI not locked\r\n", "CRXADV7604::HAL_MwRxGetCompSyncInfo");
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

// Writing the bit high and then low gives the pulse; leaving it at 1 would not start a new
// measurement on the next call.
void CRXADV7604::StartSyncMeasurement(UCHAR control) {
  // A measurement that does not run continuously is started by a pulse of bit 2.
  if (!ReadBit(Cp(), control, 1)) {
    WriteBit(Cp(), control, 2, 1);
    WriteBit(Cp(), control, 2, 0);
  }
}

// Channel 0 uses CP 0xB5 with control 0x85, the registers the CP lock polls call sync channel 1;
// channel 1 uses 0x4F and 0x41. Detected[0..3] take bits 6 down to 3. A sync type of 0 fails even
// when bit 7 shows lock.
NTSTATUS CRXADV7604::ReadSspd(RxCompSyncInfo* info, ULONG channel) {
  if (!info || channel > 1) return STATUS_INVALID_PARAMETER;
  const UCHAR result = channel == 0 ? 0xB5 : 0x4F;
  StartSyncMeasurement(channel == 0 ? 0x85 : 0x41);
  UCHAR first = 0;
  HAL_I2CReadByte(Cp(), result, &first);
  for (UCHAR i = 0; i < 4; ++i) info->Detected[i] = ReadBit(Cp(), result, static_cast<UCHAR>(6 - i));
  const UCHAR locked = ReadBit(Cp(), result, 7);
  info->SyncType = first & 0x03;
  if (!locked || info->SyncType == 0) return STATUS_UNSUCCESSFUL;
  return STATUS_SUCCESS;
}

// All fields are filled even when bit 7 reports no lock, so callers must check the status before
// using them.
NTSTATUS CRXADV7604::ReadStdi(RxCompSyncInfo* info, ULONG channel) {
  if (!info || channel > 1) return STATUS_INVALID_PARAMETER;
  const UCHAR base = channel == 0 ? 0xB1 : 0x49;
  const UCHAR fieldBase = channel == 0 ? 0xB8 : 0x4D;
  StartSyncMeasurement(channel == 0 ? 0x86 : 0x42);
  const UCHAR cp = Cp();
  info->BlockLength = static_cast<USHORT>(ReadRegisterField(cp, base, 0x3F, 0xFF, 0, 2));
  info->VsyncLines = static_cast<UCHAR>(ReadRegisterField(cp, static_cast<UCHAR>(base + 2), 0xF8, 0xF8, 3, 1));
  info->LinesPerField = static_cast<USHORT>(ReadRegisterField(cp, static_cast<UCHAR>(base + 2), 0x07, 0xFF, 0, 2));
  info->FieldLength = static_cast<USHORT>(ReadRegisterField(cp, fieldBase, 0x1F, 0xFF, 0, 2));
  info->Interlaced = ReadBit(cp, base, 6);
  return ReadBit(cp, base, 7) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// The sync type is checked here because AnalogRowMatches indexes by it. A row passed over in
// favour of its paired row can still lose to a later matching row. For example, a block length 5
// from this row's nominal and 3 from the paired row's skips this row.
NTSTATUS CRXADV7604::HAL_MwRxGetCompVideoFormatFromTable(PUCHAR index, const RxVideoTimingRow* table,
                                                         const RxCompSyncInfo* measured) {
  if (!index || !table || !measured) return STATUS_INVALID_PARAMETER;
  const ULONG type = measured->SyncType;
  if (type < 1 || type > 3) return STATUS_INVALID_PARAMETER;
  const ULONG rows = TableLength(table);
  const ULONG blockLength = measured->BlockLength;
  for (ULONG i = 0; i < rows; ++i) {
    const RxVideoTimingRow& row = table[i];
    if (!AnalogRowMatches(row, *measured)) continue;
    if (type == 1) {
      // Rows that the sync figures cannot tell apart: the nearer nominal block length
      // decides (a tie keeps this row).
      const PairedRows* pair = nullptr;
      for (const PairedRows& p : kPairedRows)
        if (i >= p.First && i <= p.Last && p.Paired < rows) pair = &p;
      if (pair) {
        const LONG own = Distance(static_cast<LONG>(blockLength), row.BlockLength[1]);
        const LONG other = Distance(static_cast<LONG>(blockLength), table[pair->Paired].BlockLength[1]);
        if (own > other) continue;
      }
    }
    *index = static_cast<UCHAR>(i);
    return STATUS_SUCCESS;
  }
  m_pServices->Trace("%s No Resolution found for measurements returned by STDI\r\n",
                     "CRXADV7604::HAL_MwRxGetCompVideoFormatFromTable");
  return STATUS_UNSUCCESSFUL;
}

// Returns found unchanged when it is past the table, when the HDMI measurement cannot be
// interpreted, or when there is no HDMI measurement and no STDI measurement with a valid sync
// type. Otherwise found's own distances are the baseline, and a matching row replaces it only when
// it is strictly nearer. Without HDMI, every totals distance is 0, so the rate term alone decides.
UCHAR RxNearestRow(UCHAR found, const RxHdmiSyncInfo* hdmi, const RxCompSyncInfo* stdi, ULONG blockLength) {
  if (found >= kRxTimingRows) return found;
  RxHdmiTiming timing = {};
  if (hdmi && !InterpretHdmi(hdmi, &timing)) return found;
  if (!hdmi && (!stdi || stdi->SyncType < 1 || stdi->SyncType > 3)) return found;
  const RxVideoTimingRow& first = RxVideoTimingTable[found];
  // How far a row lies from the measurement: its totals (HDMI), then its rate.
  const auto totals = [&](const RxVideoTimingRow& r) -> LONG {
    return hdmi ? Distance(r.TotalPixels, static_cast<LONG>(timing.PixelsPerLine)) +
                      Distance(r.TotalLines, static_cast<LONG>(timing.TotalLines))
                : 0;
  };
  const auto rate = [&](const RxVideoTimingRow& r) -> LONG {
    // A nonzero blockLength compares nominal block lengths; zero compares field rates.
    return blockLength ? Distance(r.BlockLength[1], static_cast<LONG>(blockLength))
                       : Distance(r.FieldRate, static_cast<LONG>(timing.FieldRate));
  };
  UCHAR timed = found;
  LONG bestTotals = totals(first), bestRate = rate(first);
  // Both bounds apply, so a table longer than kRxTimingRows is cut off there.
  for (ULONG i = 0; i < kRxTimingRows && RxVideoTimingTable[i].PixelClock != kRxTableEnd; ++i) {
    const RxVideoTimingRow& row = RxVideoTimingTable[i];
    if (hdmi ? !HdmiRowMatches(row, timing) : !AnalogRowMatches(row, *stdi)) continue;
    const LONG t = totals(row), r = rate(row);
    if (t < bestTotals || (t == bestTotals && r < bestRate)) {
      timed = static_cast<UCHAR>(i);
      bestTotals = t;
      bestRate = r;
    }
  }
  return timed;
}

// ---- audio ----

NTSTATUS CRXADV7604::HAL_MwRxGetAudioSampFreq(PUSHORT code) {
  // Reporting unknown first means every failure path leaves that code.
  if (!code) return STATUS_INVALID_PARAMETER;
  *code = kRxAudioRateUnknown;
  ULONG n = 0;
  ULONG cts = 0;
  USHORT mhz = 0;
  UCHAR fraction = 0;
  if (!NT_SUCCESS(GetAudioNCts(&n, &cts)) || !NT_SUCCESS(GetTmdsFrequency(&mhz, &fraction)) || cts == 0)
    return STATUS_UNSUCCESSFUL;
  // The steps and truncations as the rate has always been computed, in 64 bits so
  // that no step overflows; a rate that does not fit 16 bits is no audio rate.
  const ULONGLONG clock = static_cast<USHORT>((mhz * 100u + fraction) / 10);
  const ULONGLONG rate = ((clock * n / cts) * 1000) / 128;
  if (rate > 0xFFFF) return STATUS_UNSUCCESSFUL;
  // Because of <=, the later row wins a tie. The trace repeats for each row that is at least as
  // near as the best so far.
  LONG best = 255;
  BOOLEAN found = FALSE;
  for (const RxAudioRateRow* row = RxAudioSampleRateTable; row->Rate != 0xFFFF; ++row) {
    const LONG difference = Distance(static_cast<LONG>(rate), row->Rate);
    if (difference <= kAudioRateTolerance && difference <= best) {
      best = difference;
      *code = row->Code;
      found = TRUE;
      m_pServices->TraceValue("%s Detected Audio Sample Freq: %d KHz", "CRXADV7604::HAL_MwRxGetAudioSampFreq",
                              row->Rate / 10);
    }
  }
  return found ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// With no bytes passed in, it reads the five channel-status bytes itself and fails if that read
// fails. Every field is a fixed bit field of bytes 0 to 4, so a caller's buffer must hold at least
// five bytes.
NTSTATUS CRXADV7604::DecodeChannelStatus(const UCHAR* bytes, RxChannelStatus* decoded) {
  if (!decoded) return STATUS_INVALID_PARAMETER;
  UCHAR read[5] = {};
  if (!bytes) {
    if (!NT_SUCCESS(ReadChannelStatus(read))) return STATUS_UNSUCCESSFUL;
    bytes = read;
  }
  decoded->Professional = bytes[0] & 0x01;
  decoded->NonPcm = (bytes[0] >> 1) & 0x01;
  decoded->CopyPermitted = (bytes[0] >> 2) & 0x01;
  decoded->Emphasis = (bytes[0] >> 3) & 0x07;
  decoded->Category = bytes[1];
  decoded->SourceNumber = bytes[2] & 0x0F;
  decoded->ChannelNumber = (bytes[2] >> 4) & 0x0F;
  decoded->SamplingFrequency = bytes[3] & 0x0F;
  decoded->ClockAccuracy = (bytes[3] >> 4) & 0x03;
  decoded->WordLength = bytes[4] & 0x0F;
  return STATUS_SUCCESS;
}
