// The requesting process: which client the current thread serves, and its image name.

#include "platform/kernel/internal.h"
#include "platform/kernel/io_private.h"
#include "platform/kernel/se.h"

// The layer's process record holds only the image name and a single privilege flag.
struct _KPROCESS {
  CHAR ImageFileName[16];  // 15 characters and the terminator, as the system keeps it
  bool privileged;
};

namespace {

char g_processTypeToken;
POBJECT_TYPE ProcessType() { return reinterpret_cast<POBJECT_TYPE>(&g_processTypeToken); }

// The process the current thread acts for; null means the shared System process.
thread_local PEPROCESS t_process = nullptr;

PEPROCESS NewProcess(const std::string& imageName, bool privileged) {
  auto* process = static_cast<PEPROCESS>(kx::internal::CreateObject(sizeof(KPROCESS), ProcessType(), nullptr));
  // At most 15 characters are copied, so a 20-character name keeps its first 15.
  imageName.copy(process->ImageFileName, sizeof(process->ImageFileName) - 1);  // zeroed: stays terminated
  process->privileged = privileged;
  return process;
}

PEPROCESS SystemProcess() {
  // Built once on first use and never dereferenced.
  static PEPROCESS system = NewProcess("System", true);
  return system;
}

}  // namespace

KX_API PEPROCESS IoGetCurrentProcess(void) { return t_process ? t_process : SystemProcess(); }

KX_API PCHAR PsGetProcessImageFileName(PEPROCESS process) { return process ? process->ImageFileName : nullptr; }

KX_API BOOLEAN SeSinglePrivilegeCheck(LUID privilege, KPROCESSOR_MODE mode) {
  kx::internal::RequirePassive("SeSinglePrivilegeCheck");
  // Kernel mode always passes. A user-mode check fails for a privilege outside 2 to 35 or with a
  // non-zero high part; otherwise it follows the current process's flag.
  if (mode == KernelMode) return TRUE;
  if (privilege.HighPart != 0 || privilege.LowPart < 2 || privilege.LowPart > 35) return FALSE;
  return IoGetCurrentProcess()->privileged ? TRUE : FALSE;
}

namespace kx::io {

Requester CurrentRequester() {
  PEPROCESS process = IoGetCurrentProcess();
  return {process->ImageFileName, process->privileged};
}

// Scopes nest: each one saves the thread's previous process and its destructor restores it. They
// must therefore end in reverse order, on the thread that opened them.
RequesterScope::RequesterScope(const std::string& imageName, bool privileged)
    : process_(NewProcess(imageName, privileged)), previous_(t_process) {
  t_process = process_;
}

RequesterScope::~RequesterScope() {
  t_process = previous_;
  ObDereferenceObject(process_);
}

}  // namespace kx::io
