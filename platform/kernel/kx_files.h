// Control of the files the driver may read, for the host and tests (not for the
// driver): "\SystemRoot\System32\drivers\..." and "\??\C:\Windows\System32\drivers\..."
// name files in one host directory.
#pragma once

#include <cstddef>
#include <string>

namespace kx::files {

// The host directory behind the drivers directory. Until it is set (or when it is
// set empty) every open fails with STATUS_OBJECT_PATH_NOT_FOUND.
void SetDriversDirectory(const std::string& directory);
std::string DriversDirectory();

// Reads a host file whole for the host (its configuration, the registry file): a
// regular file of at most `maxBytes` only, opened without waiting so that a FIFO
// cannot hold the caller. false with `error` saying why ("cannot open FILE: ...",
// "FILE is not a regular file", "FILE is larger than N bytes", "cannot read FILE: ...").
bool ReadRegularFile(const std::string& path, size_t maxBytes, std::string* out, std::string* error);

}  // namespace kx::files
