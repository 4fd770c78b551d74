// Object bodies with reference counts, object types, and the handle table.

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "platform/kernel/internal.h"

// Only a name is kept; object types are told apart by pointer, as ObReferenceObjectByHandle
// compares them.
struct _OBJECT_TYPE {
  const char* Name;
};

namespace {

_OBJECT_TYPE g_threadType{"Thread"};
_OBJECT_TYPE g_fileType{"File"};
_OBJECT_TYPE g_eventType{"Event"};
POBJECT_TYPE g_threadTypePtr = &g_threadType;
POBJECT_TYPE g_fileTypePtr = &g_fileType;
POBJECT_TYPE g_eventTypePtr = &g_eventType;

// Sits directly before each body in one calloc block; alignas(16) keeps the body that follows
// 16-byte aligned. The count starts at 1, the creator's reference.
struct alignas(16) ObjectHeader {
  POBJECT_TYPE type;
  std::atomic<long> references;
  kx::internal::ObjectDestroy destroy;
};

// Never destroyed: threads may still drop references while the process exits.
std::mutex& g_objectLock = *new std::mutex;
// Holds the address of every live body, so IsObject can reject a freed or foreign pointer before
// HeaderOf reads memory in front of it.
std::unordered_set<void*>& g_objects = *new std::unordered_set<void*>;

ObjectHeader* HeaderOf(void* body) { return reinterpret_cast<ObjectHeader*>(body) - 1; }

bool IsObject(void* body) {
  std::lock_guard<std::mutex> guard(g_objectLock);
  return g_objects.count(body) != 0;
}

std::mutex& g_handleLock = *new std::mutex;
auto& g_handles = *new std::unordered_map<ULONG_PTR, std::shared_ptr<kx::internal::HandleObject>>;
// Each handle takes the next value in steps of 4, so a handle is never NULL and its low two bits
// are clear.
ULONG_PTR g_nextHandle = 0x100;

}  // namespace

extern "C" {
// Each export points at a pointer to the type, so driver code dereferences once to reach the type,
// as with the kernel's own POBJECT_TYPE* exports.
POBJECT_TYPE* PsThreadType = &g_threadTypePtr;
POBJECT_TYPE* IoFileObjectType = &g_fileTypePtr;
POBJECT_TYPE* ExEventObjectType = &g_eventTypePtr;
}

namespace kx::internal {

// Unlike pool, a failed allocation is fatal rather than NULL, and the memory is not in pool
// accounting. The body is zeroed by calloc and registered only after its header is built.
void* CreateObject(size_t bodyBytes, POBJECT_TYPE type, ObjectDestroy destroy) {
  void* memory = std::calloc(1, sizeof(ObjectHeader) + bodyBytes);
  if (!memory) Fatal("out of memory for a layer object");
  auto* header = new (memory) ObjectHeader{type, {1}, destroy};
  void* body = header + 1;
  std::lock_guard<std::mutex> guard(g_objectLock);
  g_objects.insert(body);
  return body;
}

POBJECT_TYPE ObjectTypeOf(void* body) { return IsObject(body) ? HeaderOf(body)->type : nullptr; }

HANDLE InsertHandle(std::shared_ptr<HandleObject> object) {
  std::lock_guard<std::mutex> guard(g_handleLock);
  ULONG_PTR value = g_nextHandle;
  g_nextHandle += 4;
  g_handles.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

// Returns a copy of the shared pointer, so the entry stays alive for the caller even if another
// thread closes the handle meanwhile.
std::shared_ptr<HandleObject> LookupHandle(HANDLE handle) {
  std::lock_guard<std::mutex> guard(g_handleLock);
  auto it = g_handles.find(reinterpret_cast<ULONG_PTR>(handle));
  return it == g_handles.end() ? nullptr : it->second;
}

// The entry is moved out under the lock but released after it, so whatever its last reference
// destroys runs without the table's lock held.
bool RemoveHandle(HANDLE handle) {
  std::shared_ptr<HandleObject> object;
  {
    std::lock_guard<std::mutex> guard(g_handleLock);
    auto it = g_handles.find(reinterpret_cast<ULONG_PTR>(handle));
    if (it == g_handles.end()) return false;
    object = std::move(it->second);
    g_handles.erase(it);
  }
  return true;  // `object` goes here, outside the table's lock
}

}  // namespace kx::internal

KX_API LONG_PTR ObfReferenceObject(PVOID object) {
  if (!IsObject(object)) kx::internal::Fatal("ObReferenceObject on something that is not an object");
  return ++HeaderOf(object)->references;
}

// At zero the body leaves the live set before its destroy routine runs, then the header is
// destroyed and the block freed; a count below zero is fatal.
KX_API LONG_PTR ObfDereferenceObject(PVOID object) {
  if (!IsObject(object)) kx::internal::Fatal("ObDereferenceObject on something that is not an object");
  ObjectHeader* header = HeaderOf(object);
  long left = --header->references;
  if (left < 0) kx::internal::Fatal("ObDereferenceObject past zero");
  if (left == 0) {
    {
      std::lock_guard<std::mutex> guard(g_objectLock);
      g_objects.erase(object);
    }
    if (header->destroy) header->destroy(object);
    header->~ObjectHeader();
    std::free(header);
  }
  return left;
}

// Access and mode are ignored; a NULL type matches any object. A handle whose entry has no body
// reads as a type mismatch. On success the caller owns one added reference, to drop with
// ObDereferenceObject.
KX_API NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK, POBJECT_TYPE type, KPROCESSOR_MODE,
                                          PVOID* object, PVOID) {
  kx::internal::RequirePassive("ObReferenceObjectByHandle");
  if (!object) return STATUS_INVALID_PARAMETER;
  auto entry = kx::internal::LookupHandle(handle);
  if (!entry) return STATUS_INVALID_HANDLE;
  void* body = entry->ObjectBody();
  if (!body || (type && entry->ObjectType() != type)) return STATUS_OBJECT_TYPE_MISMATCH;
  ObfReferenceObject(body);
  *object = body;
  return STATUS_SUCCESS;
}

// Drops only the table's entry; an unknown or already closed handle gives STATUS_INVALID_HANDLE.
KX_API NTSTATUS ZwClose(HANDLE handle) {
  kx::internal::RequirePassive("ZwClose");
  return kx::internal::RemoveHandle(handle) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}
