// Work items: routines run at PASSIVE_LEVEL on the layer's worker threads.
#pragma once

#include "platform/kernel/ke.h"

typedef struct _DEVICE_OBJECT DEVICE_OBJECT, *PDEVICE_OBJECT;
typedef struct _IO_WORKITEM IO_WORKITEM, *PIO_WORKITEM;
typedef void (*PIO_WORKITEM_ROUTINE)(PDEVICE_OBJECT device, PVOID context);

typedef enum _WORK_QUEUE_TYPE { CriticalWorkQueue = 0, DelayedWorkQueue = 1, HyperCriticalWorkQueue = 2 } WORK_QUEUE_TYPE;

// IRQL <= DISPATCH_LEVEL. NULL when pool refuses.
KX_API PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT device);
// IRQL <= DISPATCH_LEVEL. The item must not be queued twice before its routine runs
// (a bug check, as the kernel does).
KX_API void IoQueueWorkItem(PIO_WORKITEM item, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE queue,
                            PVOID context);
// IRQL <= DISPATCH_LEVEL. May be called from the item's own routine.
KX_API void IoFreeWorkItem(PIO_WORKITEM item);
