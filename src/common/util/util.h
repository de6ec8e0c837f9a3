// Small facts about the machine: where the executable is, which addresses it has.
#pragma once

#include <string>

namespace lumaxo::util {

// The folder that holds the running executable; empty when unknown.
std::string RootPath();

struct AddressResult {
  std::string address;
  std::string error;  // empty on success
};

// The local interface address used to reach the internet (no packet is sent).
AddressResult GetLocalIP();

// The public address as the service at `url` reports it, body exactly as received.
AddressResult GetPublicIP(const std::string& url);

}  // namespace lumaxo::util
