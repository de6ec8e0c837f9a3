// Records and messages shared by the receiver, the files, the bridge and sign-in.
#pragma once

#include <string>
#include <vector>

namespace lumaxo::model {

// One log record. JSON keys: "level", "jobId", "serviceName", "time",
// "functionName", "data" (in this order).
struct LogData {
  std::string Level;
  std::string JobId;
  std::string ServiceName;
  std::string Time;
  std::string FunctionName;
  std::string Data;

  friend bool operator==(const LogData&, const LogData&) = default;
};

// The records of one read of one connection, or of one loaded file.
using Batch = std::vector<LogData>;

// Body of the sign-in request; JSON keys "userId", "password", "appName",
// "appVersion", "ipAddress" in this order.
struct LoginRequest {
  std::string UserId;
  std::string Password;
  std::string AppName;
  std::string AppVersion;
  std::string IPAddress;
};

// Answer of the login service. "result" is accepted and never read.
struct CommonResponse {
  std::string Code;
  std::string Message;
};

}  // namespace lumaxo::model
