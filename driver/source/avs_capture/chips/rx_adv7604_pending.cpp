// CRXADV7604: what the built layers call in the layers still to come. The interrupt
// service, the configuration API, the event side, the codec and the picture controls
// bring their own files; until then their entry points here do nothing and report
// nothing, so that the core, the register operations, the measurement and the HDMI
// status run and are tested on their own. Each body leaves this file when its layer
// is built; the tables here are complete only as far as those layers give them.

#include "driver/source/avs_capture/chips/rx_adv7604.h"

// The aux inputs of the board: HDMI ports A to D, VGA, component and D-terminal.
namespace {
const RxHdmiPortRecord kHdmiPorts[4] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}};
const RxAnalogInputConfig kGraphicsInput = {{4, 5, 6, 2, 2, 2}};
const RxAnalogInputConfig kComponentInput = {{4, 6, 5, 2}};
const RxAnalogInputConfig kDTerminalInput = {{10, 11, 12, 4}};
}  // namespace

const RxAuxInputRow RxAuxInputTable[kRxAuxInputs] = {
    {kTvHdmiIf, nullptr, nullptr, nullptr, &kHdmiPorts[0]},
    {kTvHdmiIf, nullptr, nullptr, nullptr, &kHdmiPorts[1]},
    {kTvHdmiIf, nullptr, nullptr, nullptr, &kHdmiPorts[2]},
    {kTvHdmiIf, nullptr, nullptr, nullptr, &kHdmiPorts[3]},
    {kTvGrIf, &kGraphicsInput, nullptr, nullptr, nullptr},
    {kTvCmpIf, nullptr, &kComponentInput, nullptr, nullptr},
    {kTvDTermIf, nullptr, nullptr, &kDTerminalInput, nullptr},
};

// The format configuration table: filled with the resolution detection.
const RxFormatConfigEntry RxFormatConfigTable[] = {
    {nullptr, nullptr},
};

// The event table: the rows the mask registers name so far; the rest comes with the
// interrupt service.
const RxEventRow RxEventTable[] = {
    {23, 8, 0x1E, 0x1E, 0xFF, 0, 0},     // RX_EVENT_HDMI_TMDS_CLK_CHNG
    {24, 9, 0x1E, 0x1E, 0xFF, 0, 0},     // RX_EVENT_HDMI_CABLE_DETECT
    {43, 0, 0x10, 0x10, 0xFF, 0, 0},     // RX_EVENT_CP_STDI_LCK
    {44, 5, 0x02, 0x02, 0xFF, 0, 0},     // RX_EVENT_CP_STDI_LCK_SYNC_CH1
    {45, 5, 0x20, 0x20, 0xFF, 0, 0},     // RX_EVENT_CP_STDI_LCK_SYNC_CH2
    {46, 0, 0x04, 0x04, 0, 0x08, 0x08},  // RX_EVENT_CP_STATUS_A
    {47, 5, 0x08, 0x08, 5, 0x04, 0x04},  // RX_EVENT_CP_STATUS_B
    {48, 5, 0x80, 0x80, 5, 0x40, 0x40},  // RX_EVENT_CP_STATUS_C
    {kRxEventNone, 0xFF, 0, 0, 0xFF, 0, 0},
};

// ---- virtual operations ----

ULONG CRXADV7604::GetInfo(ULONG) { return 0; }
LONG CRXADV7604::GetPosition(ULONG, ULONG) { return 0; }
NTSTATUS CRXADV7604::SetPosition(ULONG, ULONG, LONG) { return STATUS_SUCCESS; }

// ---- the tick's layers ----

NTSTATUS CRXADV7604::ServiceInterrupts() { return STATUS_SUCCESS; }
void CRXADV7604::RxStateChanged() {}
void CRXADV7604::Tv_RxHousekeeping() {}

// ---- initialisation and selection ----

void CRXADV7604::TI3101Init() {}
NTSTATUS CRXADV7604::ADIAPI_TvInit() { return STATUS_SUCCESS; }
BOOLEAN CRXADV7604::APP_SelectInput(UCHAR auxInputId) { return auxInputId < kRxAuxInputs; }
NTSTATUS CRXADV7604::ADIAPI_TvSetAuxInterface(const RxAuxInputRow*) { return STATUS_SUCCESS; }
NTSTATUS CRXADV7604::ADIAPI_TvSetOperatingMode(ULONG) { return STATUS_SUCCESS; }
void CRXADV7604::APP_SetOutputCS() {}

// ---- picture offsets and standards ----

LONG CRXADV7604::GetBrightnessOffset() { return 0; }
LONG CRXADV7604::GetContrastOffset() { return 0; }
NTSTATUS CRXADV7604::HAL_RxSetInpVidCfg(ULONG, ULONG, ULONG, ULONG) { return STATUS_UNSUCCESSFUL; }
