// Control of the files the driver may read, for the host and tests (not for the
// driver): "\SystemRoot\System32\drivers\..." and "\??\C:\Windows\System32\drivers\..."
// name files in one host directory.
#pragma once

#include <string>

namespace kx::files {

// The host directory behind the drivers directory. Until it is set (or when it is
// set empty) every open fails with STATUS_OBJECT_PATH_NOT_FOUND.
void SetDriversDirectory(const std::string& directory);
std::string DriversDirectory();

}  // namespace kx::files
