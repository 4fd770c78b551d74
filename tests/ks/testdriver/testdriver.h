// A small kernel-streaming minidriver for the layer's tests: one filter with a
// property set, a node with its own property, an input pin that is necessary, a video
// output pin that produces counted frames from a timer DPC, and a queue pin whose
// Process calls the tests watch. What the layer calls is recorded in a log the tests
// read; a few answers are configurable.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ks/ks.h"

KX_GUID(TESTDRV_REFERENCE, 0x5D4C3B2A, 0x1F0E, 0x4D3C, 0x9B, 0x8A, 0x79, 0x68, 0x57, 0x46, 0x35, 0x24);
KX_GUID(TESTPROPSETID_Test, 0x0A1B2C3D, 0x4E5F, 0x4061, 0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9);
KX_GUID(TESTPROPSETID_Node, 0x1B2C3D4E, 0x5F60, 0x4172, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9, 0x0A);
KX_GUID(TESTDRV_INPUT_MEDIUM, 0x2C3D4E5F, 0x6071, 0x4283, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9, 0x0A, 0x1B);

enum {
  TESTPROP_COUNTER = 1,  // get/set ULONG of the filter
  TESTPROP_ECHO = 2,     // get: instance {a, b} -> data {a + 1, b * 2}, written over a scrubbed buffer
  TESTPROP_SIZED = 3,    // get: instance ULONG n (<= 64) -> n bytes of 0xA5, or the size n
  TESTPROP_RANGED = 4,   // get/set LONG 0..100 (default 50), with values for basic support
};
enum { TESTNODE_LEVEL = 0 };  // node 0: get/set LONG
enum { TESTPIN_INPUT = 0, TESTPIN_VIDEO = 1, TESTPIN_QUEUE = 2, TESTPIN_COUNT = 3 };

constexpr LONG kTestWidth = 64;
constexpr LONG kTestHeight = 48;
constexpr ULONG kTestFrameBytes = kTestWidth * kTestHeight * 2;
constexpr LONGLONG kTestFrameInterval = 400000;  // 40 ms
constexpr ULONG kTestVideoFrames = 4;             // frames the video pin's framing asks for
constexpr ULONG kTestQueueFrameBytes = 1920;

constexpr ULONG kTestTagFilter = KX_TAG('T', 'd', 'F', 'i');
constexpr ULONG kTestTagPin = KX_TAG('T', 'd', 'P', 'i');
constexpr ULONG kTestTagEdit = KX_TAG('T', 'd', 'E', 'd');
constexpr ULONG kTestTagDevice = KX_TAG('T', 'd', 'D', 'v');

enum TestEvent : ULONG {
  TE_ADD = 1,
  TE_START,
  TE_POSTSTART,
  TE_QUERYSTOP,
  TE_CANCELSTOP,
  TE_STOP,
  TE_QUERYREMOVE,
  TE_CANCELREMOVE,
  TE_REMOVE,
  TE_CAPABILITIES,  // a: Removable as the bus filled it
  TE_SURPRISE,
  TE_QUERYPOWER,    // a: to, b: from
  TE_SETPOWER,      // a: to, b: from
  TE_FILTERCREATE,
  TE_FILTERCLOSE,
  TE_PINCREATE,     // a: pin id
  TE_PINCLOSE,      // a: pin id
  TE_STATE,         // a: to, b: from, c: pin id
  TE_SETFORMAT,     // a: pin id, b: 1 with an old format
};

struct TestEventRecord {
  ULONG event;
  ULONG a, b, c;
  UCHAR irql;
};

struct TestDriverLog {
  volatile LONG count;
  TestEventRecord events[512];
  volatile LONG inside;    // device dispatch calls running now
  volatile LONG overlaps;  // device dispatch calls that found another running
  volatile LONG processCalls[TESTPIN_COUNT];
  volatile LONG processIrql[TESTPIN_COUNT];  // IRQL of the last Process call
  volatile LONG framesProduced;
  volatile LONG framesMissed;  // timer ticks that found no frame at the leading edge
  volatile LONG clockMissing;  // video pins that started without a clock
};

struct TestDriverConfig {
  NTSTATUS startStatus;        // returned by Start after the factory exists
  BOOLEAN persistentFactory;   // the factory without KSCREATE_ITEM_FREEONSTOP
  BOOLEAN registerNoKsPins;    // a crossbar-like filter without KS pins at start
  NTSTATUS queryStopStatus;
  NTSTATUS queryPowerStatus;
  BOOLEAN refuseState;         // refuse the step (refuseTo, refuseFrom) with refuseStatus
  KSSTATE refuseTo, refuseFrom;
  NTSTATUS refuseStatus;
  NTSTATUS setFormatStatus;    // returned by the video pin's SetDataFormat when failing
};

// The driver's entry, for tests that link it (the .so exports it as DriverEntry).
NTSTATUS TestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
TestDriverConfig* TestDriverGetConfig();
TestDriverLog* TestDriverGetLog();
// Back to the default configuration and an empty log.
void TestDriverReset();
// The image-name prefix for which the filter makes its input pin optional.
#define TESTDRV_OPTIONAL_INPUT_HOST "optional"
