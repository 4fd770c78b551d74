// Resetting the kernel layer between tests that share one process.

#include "platform/kernel/dispatcher.h"
#include "platform/kernel/internal.h"
#include "platform/kernel/io_private.h"
#include "platform/kernel/kx.h"
#include "platform/kernel/kx_files.h"
#include "platform/kernel/kx_registry.h"

namespace kx {

// The IRQL and spin-lock count are reported first and only then forced back to PASSIVE_LEVEL and
// zero, so a test that ended at raised IRQL is named in the result instead of disturbing the next
// test. The clock and interface resets add their own leftovers to the same text.
std::string ResetLayer() {
  std::string left;
  KIRQL& irql = core::IrqlSlot();
  if (irql != PASSIVE_LEVEL) left += "the test's thread at IRQL " + std::to_string(irql) + "\n";
  if (core::SpinLocksHeld() != 0) left += "the test's thread holding a spin lock\n";
  irql = PASSIVE_LEVEL;
  core::SpinLocksHeld() = 0;
  left += core::ResetClock();
  if (size_t interfaces = io::detail::ResetInterfaces())
    left += std::to_string(interfaces) + " device interfaces still registered\n";
  registry::Clear();
  files::SetDriversDirectory("");
  trace::Enable(false);
  internal::ResetPool();
  return left;
}

}  // namespace kx
