// Object bags: private copies of descriptors (KsEdit) and other items that are freed
// with the object that owns them.

#include "platform/ks/ks_private.h"

using namespace kx::ks::detail;

namespace kx::ks::detail {

// Allocation uses nothrow new, so a failed allocation returns null instead of throwing, and
// AddDevice checks for that.
Bag* NewBag() { return new (std::nothrow) Bag(); }

// A null bag is ignored. Items with a free function are released through it. Items without one,
// such as every KsEdit copy, go back to the pool. The bag goes last.
void FreeBag(Bag* bag) {
  if (!bag) return;
  for (const Bag::Item& item : bag->items) {
    if (item.free) {
      item.free(item.item);
    } else {
      ExFreePool(item.item);
    }
  }
  delete bag;
}

}  // namespace kx::ks::detail

KX_API NTSTATUS KsEditObjectBagItem(KSOBJECT_BAG pub, PVOID* item, ULONG newSize, ULONG oldSize, ULONG tag) {
  kx::internal::RequirePassive("KsEdit");
  auto* bag = static_cast<Bag*>(pub);
  if (!bag || !item || newSize == 0) return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::mutex> guard(bag->lock);
  size_t found = bag->items.size();
  for (size_t i = 0; i < bag->items.size(); ++i) {
    if (bag->items[i].item == *item) {
      found = i;
      break;
    }
  }
  // Nothing is copied when *item is null.
  ULONG copyBytes = *item ? oldSize : 0;
  if (found < bag->items.size()) {
    // Already private: edited in place while it is large enough.
    ULONG have = bag->items[found].size;
    if (have >= newSize) return STATUS_SUCCESS;
    // Only KsEdit copies have a nonzero size. Example: have 64, oldSize 100, newSize 128 copies 64
    // bytes.
    if (have && have < copyBytes) copyBytes = have;
  }
  if (copyBytes > newSize) copyBytes = newSize;
  PVOID copy = ExAllocatePoolZero(NonPagedPool, newSize, tag);
  if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
  if (copyBytes) memcpy(copy, *item, copyBytes);
  bag->items.push_back({copy, newSize, nullptr});
  // After the push, the new copy is the last entry. An old entry found earlier sits below it and
  // is removed and freed. Example: three items, none matching, gives found 3 and size 4, so
  // nothing is erased.
  if (found < bag->items.size() - 1) {
    Bag::Item old = bag->items[found];
    bag->items.erase(bag->items.begin() + (ptrdiff_t)found);
    if (old.free) {
      old.free(old.item);
    } else {
      ExFreePool(old.item);
    }
  }
  *item = copy;
  return STATUS_SUCCESS;
}

KX_API NTSTATUS KsAddItemToObjectBag(KSOBJECT_BAG pub, PVOID item, PFREE_FUNCTION free) {
  auto* bag = static_cast<Bag*>(pub);
  if (!bag || !item) return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::mutex> guard(bag->lock);
  // Size 0 makes any later KsEdit of this item allocate a new copy.
  bag->items.push_back({item, 0, free});
  return STATUS_SUCCESS;
}
