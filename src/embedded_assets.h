// The files of web/, compressed with Brotli by the build.
#pragma once

#include <span>

#include "shell/assets.h"

namespace brevol {

std::span<const shell::Asset> embedded_assets();

}  // namespace brevol
