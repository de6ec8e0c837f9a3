// The program's settings, loaded once from config/app.* beside the executable
// (KEY=VALUE lines), with environment overrides for the keys the file holds.
#pragma once

#include <string>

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

struct ConfigView {
  const AppConfig& config;
  const std::string& error;  // empty: loaded without error
};

// The process's configuration, built on the first call (once-guarded).
ConfigView GetAppConfig();

// Loads `folder`/app.* as the first call of GetAppConfig does; for tests.
using Loaded = Result<AppConfig>;
Loaded LoadConfigFolder(const std::string& folder);

}  // namespace lumaxo::config
