// The objects the device context owns, named once. The classes of later steps
// (chip drivers, stream receiver, filters, crossbar, selective suspend) are known
// here by name only; each brings its own header when it is built.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/kernel/ke.h"

// Chip driver objects (subsystem 2).
class CBrixVDecoderTVP7002;
class CBrixVDecoderIT6603;
class CTXIT6613;
class CVX8897;
class CLFE3;
class CRXADV7604;
class CPCA9539A;

// Streaming, filters, crossbar and selective suspend.
class CStreamReceiver;
class CCapturePin;
class CCaptureFilter;
class CCrossbarModel;
class CIdleManager;

// Services of the core built by the start.
class CUsbDevice;
class CFx3Bridge;
class CI2CAccess;
class CBusAdapter;
class COsServices;
class CBridgeFactory;
class CContentProtectionDetector;
class CDeviceSettings;

// The second-board receiver's input report (`CRXADV7604::GetInfo`, its fourth virtual
// operation) and its timing (width, frame height, interlaced, from one copy of the
// current timing), as the device worker thread polls them. They call the receiver;
// the device thread's tests give their own double.
ULONG ReceiverGetInfo(CRXADV7604* receiver, ULONG item);
void ReceiverGetInputTiming(CRXADV7604* receiver, PULONG width, PULONG height, PULONG interlaced);
// Items of the report the poll reads.
enum : ULONG {
  kRxInfoSignal = 0,
  kRxInfoWidth = 2,
  kRxInfoHeight = 3,   // the field height for an interlaced input
  kRxInfoInterlaced = 4,
};

// The no-signal frame of the stream receiver (`CStreamReceiver::ShowNoSignal`), driven
// by the device worker thread's no-signal timer. Defined with the stream receiver.
void StreamReceiverShowNoSignal(CStreamReceiver* receiver);
