// The package's version, as pyproject.toml and the CMake project give it; the one copy the
// code reads (the module's __version__, the workspace's writer, the service's identity, the
// app-server client's version and the HTTP client's User-Agent).
#pragma once

#include <string_view>

namespace tavro_optimizer_platform {

// NUL-terminated, for C interfaces.
inline constexpr char kPackageVersionText[] = "0.2.22";
inline constexpr std::string_view kPackageVersion = kPackageVersionText;

}  // namespace tavro_optimizer_platform
