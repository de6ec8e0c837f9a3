// The program's settings, loaded once from config/app.* beside the executable
// (KEY=VALUE lines), with environment overrides for the keys the file holds.
#pragma once

#include <string>
#include <vector>

#include "util/result.h"

namespace lumaxo::config {

struct AppConfig {
  std::string Port;         // PORT; empty when not configured
  std::string LoginUrl;     // LOGIN_URL; empty when not configured
  std::string PublicIpUrl;  // PUBLIC_IP_URL; empty when not configured
};

inline constexpr const char* kDefaultPort = "20716";
inline constexpr const char* kDefaultLoginUrl = "http://localhost:8001/api/v1/login";
inline constexpr const char* kDefaultPublicIpUrl = "https://api.ipify.org";

using Loaded = Result<AppConfig>;

// The process's configuration, built on the first call (once-guarded). A
// failed load holds no setting of the file: every setting takes its default.
const Loaded& GetAppConfig();

// Loads `folder`/app.* as the first call of GetAppConfig does; for tests.
Loaded LoadConfigFolder(const std::string& folder);

// The names the settings file is looked for under in its folder, in the order
// tried; the first that is not a folder is read: app.json, app.toml, ...,
// app.env, app.ini, then the bare name app. `lumaxo --config-files` prints
// them, one a line, for scripts that write a settings file of their own.
std::vector<std::string> ConfigFileNames();

}  // namespace lumaxo::config
