// lumaxo-login-service: a development stand-in for the login service.
//
//   lumaxo-login-service [--port N] [--user ID:PASSWORD]... [--users FILE] [--ip TEXT]
//
// POST /api/v1/login takes the sign-in request ({"userId":..,"password":..})
// and answers {"code":"000",...} for a known ID with its password, code "401"
// with a message otherwise. GET /ip answers the caller's address as plain
// text (or --ip TEXT), standing in for the public-address service.
// Listens on 127.0.0.1 only; --port 0 picks a free port. The chosen address
// is printed on standard output. Passwords are kept only as SHA-256 digests,
// compared in constant time, and never printed.
#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <simdjson.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"

namespace {

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Digest digestOf(std::string_view secret) {
  Digest out{};
  SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), out.data());
  return out;
}

struct Settings {
  int port = 8001;
  std::optional<std::string> fixedIp;
  std::map<std::string, Digest> users;  // ID -> digest of its password
};

// "ID:PASSWORD"; the ID ends at the first colon, the password may hold more.
bool addUser(Settings& settings, std::string_view entry) {
  size_t colon = entry.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  settings.users[std::string(entry.substr(0, colon))] = digestOf(entry.substr(colon + 1));
  return true;
}

// One "ID:PASSWORD" a line; blank lines and lines starting with '#' skipped.
std::string loadUsersFile(Settings& settings, const std::string& path) {
  std::ifstream in(path);
  if (!in) return "cannot read " + path;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (!addUser(settings, line)) return path + ":" + std::to_string(number) + ": not ID:PASSWORD";
  }
  return "";
}

std::string parseArgs(int argc, char** argv, Settings& settings) {
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (flag == "--help" || flag == "-h") return "help";
    if (i + 1 >= argc) return std::string(flag) + " needs a value";
    std::string_view value = argv[++i];
    if (flag == "--port") {
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), settings.port);
      if (ec != std::errc() || end != value.data() + value.size() || settings.port < 0 ||
          settings.port > 65535) {
        return "--port needs a number from 0 to 65535";
      }
    } else if (flag == "--user") {
      if (!addUser(settings, value)) return "--user needs ID:PASSWORD";
    } else if (flag == "--users") {
      if (auto error = loadUsersFile(settings, std::string(value)); !error.empty()) return error;
    } else if (flag == "--ip") {
      settings.fixedIp = std::string(value);
    } else {
      return "unknown option " + std::string(flag);
    }
  }
  if (settings.users.empty()) return "no users: give --user ID:PASSWORD or --users FILE";
  return "";
}

// Unknown IDs are checked against a digest too, so the answer takes as long.
bool checkPassword(const Settings& settings, const std::string& id, std::string_view password) {
  static const Digest kNobody = digestOf("\x01no such user\x01");
  auto found = settings.users.find(id);
  const Digest& expected = found == settings.users.end() ? kNobody : found->second;
  Digest given = digestOf(password);
  bool same = CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
  return same && found != settings.users.end();
}

std::string envelope(std::string_view code, std::string_view message) {
  std::string out = "{\"code\":";
  lumaxo::json::AppendString(out, code);
  out += ",\"message\":";
  lumaxo::json::AppendString(out, message);
  out += ",\"result\":null}";
  return out;
}

// The request's "userId" and "password" strings; false when the body is not
// such an object.
bool readCredentials(const std::string& body, std::string& id, std::string& password) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(body).get(root) != simdjson::SUCCESS) return false;
  simdjson::dom::object object;
  if (root.get(object) != simdjson::SUCCESS) return false;
  std::string_view idText, passwordText;
  if (object["userId"].get(idText) != simdjson::SUCCESS) return false;
  if (object["password"].get(passwordText) != simdjson::SUCCESS) return false;
  id = idText;
  password = passwordText;
  return true;
}

const char* kUsage =
    "usage: lumaxo-login-service [--port N] [--user ID:PASSWORD]... [--users FILE] [--ip TEXT]\n"
    "  --port N            port on 127.0.0.1 (default 8001; 0 picks a free one)\n"
    "  --user ID:PASSWORD  a user that may sign in (repeatable)\n"
    "  --users FILE        users from a file, one ID:PASSWORD a line, '#' comments\n"
    "  --ip TEXT           what GET /ip answers (default: the caller's address)\n";

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (std::string error = parseArgs(argc, argv, settings); !error.empty()) {
    if (error == "help") {
      std::cout << kUsage;
      return 0;
    }
    std::cerr << "lumaxo-login-service: " << error << "\n" << kUsage;
    return 2;
  }

  httplib::Server server;
  // The library's default adds SO_REUSEPORT, which lets a second service start
  // on a port that one already serves and share its requests. One owner only.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.Post("/api/v1/login", [&](const httplib::Request& req, httplib::Response& res) {
    std::string id, password;
    if (!readCredentials(req.body, id, password)) {
      res.set_content(envelope("400", "malformed sign-in request"), "application/json");
      return;
    }
    if (checkPassword(settings, id, password)) {
      res.set_content(envelope("000", "welcome"), "application/json");
    } else {
      res.set_content(envelope("401", "ID or password is incorrect"), "application/json");
    }
  });
  server.Get("/ip", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content(settings.fixedIp.value_or(req.remote_addr), "text/plain");
  });

  int port = settings.port;
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    std::cerr << "lumaxo-login-service: cannot listen on 127.0.0.1:" << settings.port << "\n";
    return 1;
  }
  std::printf("listening on http://127.0.0.1:%d (%zu users)\n", port, settings.users.size());
  std::fflush(stdout);
  return server.listen_after_bind() ? 0 : 1;
}
