// Shared inside the platform layer only (kernel, usb, ks): IRQL guards, fatal
// errors, the handle table and reference-counted object bodies.
#pragma once

#include <memory>
#include <string>

#include "platform/kernel/ke.h"

namespace kx::internal {

// Prints "kernel layer: <message>" and aborts (the layer's bug check).
[[noreturn]] void Fatal(const std::string& message);

// Aborts with a message naming `what` when the caller's IRQL is above `maximum`.
void RequireIrqlAtMost(KIRQL maximum, const char* what);
inline void RequirePassive(const char* what) { RequireIrqlAtMost(PASSIVE_LEVEL, what); }

// Whether the calling thread is one the layer started (counted for quiescence).
bool OnLayerThread();

// ---- handles ---------------------------------------------------------------------
// Whatever a handle stands for. ZwClose drops the table's reference; the object
// lives on while someone else holds a shared_ptr to it.
struct HandleObject {
  virtual ~HandleObject() = default;
  // The referenced object body for ObReferenceObjectByHandle, or nullptr.
  virtual void* ObjectBody() { return nullptr; }
  virtual POBJECT_TYPE ObjectType() { return nullptr; }
};

HANDLE InsertHandle(std::shared_ptr<HandleObject> object);
std::shared_ptr<HandleObject> LookupHandle(HANDLE handle);
// The object of kind T behind a handle: STATUS_INVALID_HANDLE for an unknown
// handle, STATUS_OBJECT_TYPE_MISMATCH for one of another kind.
template <class T>
NTSTATUS LookupHandleAs(HANDLE handle, std::shared_ptr<T>* object) {
  auto entry = LookupHandle(handle);
  if (!entry) return STATUS_INVALID_HANDLE;
  *object = std::dynamic_pointer_cast<T>(entry);
  return *object ? STATUS_SUCCESS : STATUS_OBJECT_TYPE_MISMATCH;
}
// Returns false for an unknown handle.
bool RemoveHandle(HANDLE handle);

// ---- reference-counted object bodies ------------------------------------------------
// Object bodies handed to the driver (thread, device and file objects) are allocated
// behind a small header, so ObReferenceObject and ObDereferenceObject work on any of
// them. `destroy` runs when the last reference goes; it must not free the memory.
typedef void (*ObjectDestroy)(void* body);
void* CreateObject(size_t bodyBytes, POBJECT_TYPE type, ObjectDestroy destroy);
POBJECT_TYPE ObjectTypeOf(void* body);  // nullptr when `body` is not a layer object

// ---- reset between tests (kx::ResetLayer) --------------------------------------------
// Pool accounting starts afresh: allocations made before no longer count, and a
// pending failure injection is cancelled.
void ResetPool();

}  // namespace kx::internal
