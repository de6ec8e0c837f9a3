// The program's settings, loaded once from the first settings folder that
// holds a file app.* (KEY=VALUE lines), with environment overrides for the
// keys the file holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace lumaxo::config {

struct AppConfig {
  std::string Port;         // PORT; empty when not configured
  std::string LoginUrl;     // LOGIN_URL; empty when not configured
  std::string PublicIpUrl;  // PUBLIC_IP_URL; empty when not configured
  // STORE: "off" keeps records in memory only; anything else (or nothing)
  // keeps every session on disk.
  std::string Store;
  // STORE_CAP: how much the stored sessions may take on disk together, in
  // bytes, with an optional K, M, G or T (powers of 1024); empty for the
  // default (10 GiB or a tenth of the free space, whichever is smaller).
  std::string StoreCap;
  // PAGE_MEMORY: how many bytes of decoded records the page holds before it
  // lets the bodies of old batches go (it asks for them again when it needs
  // them), read as StoreCap is; 0 for never; empty for the default,
  // kDefaultPageMemory.
  std::string PageMemory;
};

inline constexpr std::uint64_t kDefaultPageMemory = std::uint64_t{1} << 30;

// A size in bytes as the settings write it: digits, then K, M, G or T
// (powers of 1024, either case), each also followed by B or iB, or B, or
// nothing. None for anything else, or a size beyond 64 bits.
//   "1048576" => 1048576    "512M" => 536870912    "10g" => 10737418240
//   "10GB" "10GiB" => 10737418240                  "0" => 0
//   "" "M" "1.5G" "10 GB" "-1" "16777216T" => none
std::optional<std::uint64_t> ParseByteSize(std::string_view text);

inline constexpr const char* kDefaultPort = "20716";
inline constexpr const char* kDefaultLoginUrl = "http://localhost:8001/api/v1/login";
inline constexpr const char* kDefaultPublicIpUrl = "https://api.ipify.org";

using Loaded = Result<AppConfig>;

// The process's configuration, built on the first call (once-guarded) from
// the folders ConfigFolders names for this process. A failed load holds no
// setting of the file: every setting takes its default.
const Loaded& GetAppConfig();

// The system-wide settings folder.
inline constexpr const char* kSystemConfigFolder = "/etc/lumaxo";

// The folders the settings file is looked for in, in order:
//   config/ beside the executable (a relative "config" when its folder is
//   not known), then /etc/lumaxo, then $XDG_CONFIG_HOME/lumaxo, where an
//   unset, empty or relative XDG_CONFIG_HOME means $HOME/.config (left out
//   when HOME is unset or empty too).
//   ("/usr/bin", "", "/home/kim") => /usr/bin/config, /etc/lumaxo,
//                                    /home/kim/.config/lumaxo
std::vector<std::string> ConfigFolders(std::string_view executableDir,
                                       std::string_view xdgConfigHome, std::string_view home);

// Loads the settings as GetAppConfig does, from `folders` in order: the first
// folder that holds a file under one of ConfigFileNames() gives the settings,
// and later folders are not read, just as within a folder the first name
// found is the only file read. A file found but unusable is not passed over
// for a later one: every setting then takes its default.
Loaded LoadConfigFolders(const std::vector<std::string>& folders);
// The same for one folder.
Loaded LoadConfigFolder(const std::string& folder);

// The names the settings file is looked for under in each folder, in the order
// tried; the first that is not a folder is read: app.json, app.toml, ...,
// app.env, app.ini, then the bare name app. `lumaxo --config-files` prints
// them, one a line, for scripts that write a settings file of their own.
std::vector<std::string> ConfigFileNames();

}  // namespace lumaxo::config
