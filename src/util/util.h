// Small facts about the machine: where the executable is, which addresses it has.
#pragma once

#include <string>

#include "util/result.h"

namespace lumaxo::util {

// The folder that holds the running executable; empty when unknown.
std::string RootPath();

using AddressResult = Result<std::string>;

// The local interface address used to reach the internet (no packet is sent).
AddressResult GetLocalIP();

// The public address as the service at `url` reports it, body exactly as received.
AddressResult GetPublicIP(const std::string& url);

// Whether GL can draw on a graphics processor here: a DRM device under
// `devRoot`/dri or NVIDIA's control device exists, and LIBGL_ALWAYS_SOFTWARE
// does not ask for drawing on the processor. Without one, Mesa emulates GL on
// the processor (llvmpipe), as in virtual machines and virtual displays.
bool HasGpu(const std::string& devRoot = "/dev");

}  // namespace lumaxo::util
