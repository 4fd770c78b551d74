// CPCA9539A: the second board's GPIO expander.

#include "driver/source/avs_capture/chips/pca9539a.h"

#include "driver/source/avs_capture/bus_adapter.h"
#include "driver/source/avs_capture/chips/chip_register.h"
#include "driver/source/avs_capture/os_services.h"

namespace {

constexpr ULONG kTag = KX_TAG('K', 'r', 'e', 'l');
constexpr ULONG kExpanderBus = 0;

// The initialisation operations' registers, in the order both of them take.
struct InitRow {
  UCHAR Reg;
  UCHAR CPCA9539A::*Shadow;
  const char* Name;
};
const InitRow kInitOrder[] = {
    {PCA9539A_OUTPUT_P0, &CPCA9539A::OutputP0, "PCA9539A_OUTPUT_P0"},
    {PCA9539A_OUTPUT_P1, &CPCA9539A::OutputP1, "PCA9539A_OUTPUT_P1"},
    {PCA9539A_CFG_P0, &CPCA9539A::CfgP0, "PCA9539A_CFG_P0"},
    {PCA9539A_CFG_P1, &CPCA9539A::CfgP1, "PCA9539A_CFG_P1"},
};
constexpr size_t kInitRegisters = sizeof(kInitOrder) / sizeof(kInitOrder[0]);

const char* LevelLabel(ULONG value) { return value == 0 ? "low" : value == 1 ? "high" : "hz"; }

}  // namespace

CPCA9539A::CPCA9539A(COsServices* services, CBusAdapter* bus, UCHAR address, UCHAR cfg0, UCHAR cfg1, UCHAR out0,
                     UCHAR out1) {
  Services = services;
  Bus = bus;
  Address = address;
  CfgP0 = cfg0;
  CfgP1 = cfg1;
  OutputP0 = out0;
  OutputP1 = out1;
  if (Services) {
    Services->Trace("%s +", "CPCA9539A::CPCA9539A");
    Services->Trace("%s -", "CPCA9539A::CPCA9539A");
  }
}

void CPCA9539A::Destroy(ULONG flags) {
  if (Services) Services->Trace("%s", "CPCA9539A::~CPCA9539A");
  this->~CPCA9539A();
  if (flags & 1) ExFreePoolWithTag(this, kTag);
}

NTSTATUS CPCA9539A::WriteRegister(UCHAR reg, UCHAR value) {
  return ChipWriteRegister(Bus, Services, Address, kExpanderBus, reg, value, "CPCA9539A::WriteRegister");
}

NTSTATUS CPCA9539A::ReadRegister(UCHAR reg, PUCHAR value) {
  return ChipReadRegister(Bus, Services, Address, kExpanderBus, reg, value, "CPCA9539A::ReadRegister");
}

NTSTATUS CPCA9539A::UpdateRegister(UCHAR reg, UCHAR clearBits, UCHAR setBits, const char* caller) {
  // Held from the read to the write: another thread's change of another bit of this
  // register lands before our read or after our write, never in between.
  if (Bus) Bus->Lock();
  UCHAR value = 0;
  NTSTATUS status = ReadRegister(reg, &value);
  if (status != STATUS_SUCCESS) {
    if (Services) Services->TraceValue("%s  Error: read reg 0x%02x fail", caller, reg);
  } else {
    status = WriteRegister(reg, (UCHAR)((value & ~clearBits) | setBits));
    if (status != STATUS_SUCCESS && Services) Services->TraceValue("%s  Error: write reg 0x%02x fail", caller, reg);
  }
  if (Bus) Bus->Unlock();
  return status;
}

NTSTATUS CPCA9539A::HardwareInit(UCHAR cfg0, UCHAR cfg1, UCHAR out0, UCHAR out1) {
  if (Services) Services->Trace("%s +", "CPCA9539A::HardwareInit");
  const UCHAR values[kInitRegisters] = {out0, out1, cfg0, cfg1};
  for (size_t i = 0; i < kInitRegisters; ++i) {
    const NTSTATUS status = WriteRegister(kInitOrder[i].Reg, values[i]);
    if (status != STATUS_SUCCESS) {
      if (Services) Services->TraceValue("%s  write %s fail", "CPCA9539A::HardwareInit", kInitOrder[i].Name);
      return status;
    }
    // Only a written value becomes the shadow: the shadows never claim what the chip
    // did not take.
    this->*kInitOrder[i].Shadow = values[i];
  }
  if (Services) Services->Trace("%s -", "CPCA9539A::HardwareInit");
  return STATUS_SUCCESS;
}

NTSTATUS CPCA9539A::HardwareInit() {
  if (Services) Services->Trace("%s +", "CPCA9539A::HardwareInit");
  for (const InitRow& row : kInitOrder) {
    const NTSTATUS status = ReadRegister(row.Reg, &(this->*row.Shadow));
    if (status != STATUS_SUCCESS) {
      if (Services) Services->TraceValue("%s  read %s fail", "CPCA9539A::HardwareInit", row.Name);
      return status;
    }
    if (Services) Services->TraceValue("%s  %s = 0x%02x", "CPCA9539A::HardwareInit", row.Name, this->*row.Shadow);
  }
  if (Services) Services->Trace("%s -", "CPCA9539A::HardwareInit");
  return STATUS_SUCCESS;
}

NTSTATUS CPCA9539A::SetGPIO(ULONG port, ULONG number, ULONG direction, ULONG value) {
  static const char kName[] = "CPCA9539A::SetGPIO";
  if (Services) {
    Services->Trace("%s +", kName);
    Services->TraceValue("%s  port = %u, number = %u, %s, %s", kName, port, number,
                         direction == kPca9539aInput ? "input" : "output", LevelLabel(value));
  }
  // The whole 32-bit number is checked: a large one must not wrap onto a real pin.
  if (number >= PCA9539A_PINS_PER_PORT) {
    if (Services) Services->Trace("%s  Error: invalid number", kName);
    return STATUS_INVALID_PARAMETER;
  }
  const UCHAR mask = (UCHAR)(1u << number);
  const UCHAR cfgReg = port == 0 ? PCA9539A_CFG_P0 : PCA9539A_CFG_P1;
  const UCHAR outReg = port == 0 ? PCA9539A_OUTPUT_P0 : PCA9539A_OUTPUT_P1;

  // One pin change is one step for the other users of the port: the direction and
  // the level go out without another change between them.
  if (Bus) Bus->Lock();
  NTSTATUS status = UpdateRegister(cfgReg, mask, direction == kPca9539aInput ? mask : 0, kName);
  if (status == STATUS_SUCCESS) status = UpdateRegister(outReg, mask, value == kPca9539aHigh ? mask : 0, kName);
  if (Bus) Bus->Unlock();

  if (Services) Services->Trace("%s -", kName);
  return status;
}

ULONG CPCA9539A::GetGPIOInputValue() {
  if (Services) {
    Services->Trace("%s +", "CPCA9539A::GetGPIOInputValue");
    Services->Trace("%s -", "CPCA9539A::GetGPIOInputValue");
  }
  return 0;
}
