// Sign-in against the login service, with its addresses given explicitly so
// that tests can point it at local stubs. App::Login calls it with the
// configured addresses.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "shell/shell.h"
#include "util/netaddr.h"

namespace lumaxo::app {

struct LoginTargets {
  std::string loginUrl;                            // the POST goes here
  std::string publicIpUrl;                         // answers the public address as plain text
  std::string localIpProbe = util::kLocalIpProbe;  // see GetLocalIPToward
};

// One sign-in exchange. On success sets `loginResult`, fixes the window at
// 900 x 970 through `ctx` and returns true; on any failure shows the
// "Login Failed" error dialog and returns false, changing nothing else.
bool RunLogin(shell::Shell* ctx, std::atomic<bool>& loginResult, const std::string& id,
              const std::string& password, const LoginTargets& targets);

// Whether a Content-Type value names JSON: type application or text, subtype
// json, *+json or json-*, any letter case, optionally followed by parameters.
//   "application/json; charset=utf-8" => true
//   "TEXT/JSON"                        => true
//   "application/problem+json"         => true
//   "application/json-seq"             => true
//   "text/plain"                       => false
//   "application/jsonp"                => false
//   ""                                 => false
bool IsJsonMediaType(std::string_view contentType);

}  // namespace lumaxo::app
