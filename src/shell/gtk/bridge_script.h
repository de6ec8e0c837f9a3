// The script the shell puts into every page before the page's own scripts:
// window.lumaxo.call / window.lumaxo.on and the event delivery function.
#pragma once

#include <string_view>

namespace lumaxo::shell::gtk {

// Name of the script message handler (with reply) that carries calls.
inline constexpr const char* kBridgeHandler = "lumaxo";

std::string_view BridgeScript();

}  // namespace lumaxo::shell::gtk
