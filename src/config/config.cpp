#include "config/config.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "logger/logger.h"
#include "text/trim.h"
#include "util/file.h"
#include "util/util.h"

namespace lumaxo::config {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBaseName = "app";

// Tried in this order; the bare name comes last because the file type is
// fixed, so a file without an extension is still read as KEY=VALUE lines.
constexpr std::string_view kExtensions[] = {"json",       "toml",   "yaml", "yml",
                                            "properties", "props",  "prop", "hcl",
                                            "tfvars",     "dotenv", "env",  "ini"};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

bool isKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}

bool isNameChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// "a\nb\r\nc\rd" => a, b, c, d
std::vector<std::string_view> splitLines(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Position of the quote that closes a value opened before `from`, or npos.
// In double quotes a backslash escapes the next character, so "\\" ends in
// a backslash and "\"" does not close; single quotes only refuse \'.
// `resume`, when given, receives where a later search over the same text with
// more appended may start, so a value spanning many lines is scanned once.
size_t findClosingQuote(std::string_view s, size_t from, char quote, size_t* resume = nullptr) {
  size_t i = from;
  for (; i < s.size(); ++i) {
    if (s[i] == '\\') {
      if (quote == '"' || (i + 1 < s.size() && s[i + 1] == quote)) ++i;
      continue;
    }
    if (s[i] == quote) return i;
  }
  if (resume != nullptr) *resume = i;
  return std::string_view::npos;
}

class Parser {
 public:
  // The assignments in file order, keys as written.
  using Assignments = std::vector<std::pair<std::string, std::string>>;

  Result<Assignments> Parse(std::string_view text) {
    Result<Assignments> result;
    std::vector<std::string_view> lines = splitLines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
      size_t lineNo = i + 1;
      std::string_view line = text::Trim(lines[i], isBlank);
      if (line.empty() || line.front() == '#') continue;

      Head head;
      if (!parseHead(line, head)) {
        result.error = lineError(lineNo, "not a KEY=VALUE assignment");
        return result;
      }
      std::string logical(line);
      size_t valueAt = head.valueAt;
      if (valueAt < line.size() && (line[valueAt] == '"' || line[valueAt] == '\'')) {
        char quote = line[valueAt];
        size_t scanned = 0;
        if (findClosingQuote(line, valueAt + 1, quote, &scanned) == std::string_view::npos) {
          // The value goes on over the following lines, kept as they are.
          bool closed = false;
          while (++i < lines.size()) {
            logical += '\n';
            logical += lines[i];
            if (findClosingQuote(logical, scanned, quote, &scanned) != std::string_view::npos) {
              closed = true;
              break;
            }
          }
          if (!closed) {
            result.error = lineError(lineNo, "quoted value is not closed before the end of file");
            return result;
          }
        }
      }
      std::string value;
      if (!parseValue(logical, valueAt, value)) {
        result.error = lineError(lineNo, "malformed value");
        return result;
      }
      std::string key(head.key);
      earlier_[key] = value;
      result.value.emplace_back(std::move(key), std::move(value));
    }
    return result;
  }

 private:
  struct Head {
    std::string_view key;
    size_t valueAt = 0;  // first byte of the value, after the separator's blanks
  };

  static std::string lineError(size_t lineNo, const char* what) {
    return "config: line " + std::to_string(lineNo) + ": " + what;
  }

  // [export<blanks>]KEY then "=" (blanks allowed around it) or ":" and at
  // least one blank.
  static bool parseHead(std::string_view line, Head& head) {
    size_t pos = 0;
    if (line.starts_with("export") && line.size() > 6 && isBlank(line[6])) {
      size_t after = 6;
      while (after < line.size() && isBlank(line[after])) ++after;
      // "export = 1" assigns the key export itself.
      if (after < line.size() && isKeyChar(line[after])) pos = after;
    }
    size_t keyStart = pos;
    while (pos < line.size() && isKeyChar(line[pos])) ++pos;
    if (pos == keyStart) return false;
    head.key = line.substr(keyStart, pos - keyStart);

    if (pos < line.size() && line[pos] == ':') {
      ++pos;
      if (pos >= line.size() || !isBlank(line[pos])) return false;
    } else {
      while (pos < line.size() && isBlank(line[pos])) ++pos;
      if (pos >= line.size() || line[pos] != '=') return false;
      ++pos;
    }
    while (pos < line.size() && isBlank(line[pos])) ++pos;
    head.valueAt = pos;
    return true;
  }

  // After a quoted value only blanks and a comment may follow.
  static bool onlyCommentAfter(std::string_view rest) {
    rest = text::Trim(rest, isBlank);
    return rest.empty() || rest.front() == '#';
  }

  bool parseValue(std::string_view s, size_t at, std::string& value) {
    if (at >= s.size()) {
      value.clear();
      return true;
    }
    char first = s[at];
    if (first == '\'' || first == '"') {
      size_t close = findClosingQuote(s, at + 1, first);
      if (close == std::string_view::npos || !onlyCommentAfter(s.substr(close + 1))) return false;
      std::string_view inner = s.substr(at + 1, close - at - 1);
      value = first == '\'' ? std::string(inner) : expand(unescape(inner));
      return true;
    }
    std::string_view raw = s.substr(at);
    raw = text::Trim(raw.substr(0, raw.find('#')), isBlank);
    value = expand(raw);
    return true;
  }

  // \n and \r become line breaks, \$ stays for expand(), any other escaped
  // character is kept without its backslash.
  static std::string unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] != '\\' || i + 1 == s.size()) {
        out += s[i];
        continue;
      }
      char next = s[++i];
      if (next == 'n') {
        out += '\n';
      } else if (next == 'r') {
        out += '\r';
      } else if (next == '$') {
        out += "\\$";
      } else {
        out += next;
      }
    }
    return out;
  }

  // Length of the reference $NAME or ${NAME} at s[at] == '$', 0 when none;
  // `name` receives NAME.
  static size_t referenceAt(std::string_view s, size_t at, std::string_view& name) {
    size_t pos = at + 1;
    bool braced = pos < s.size() && s[pos] == '{';
    if (braced) ++pos;
    size_t nameStart = pos;
    while (pos < s.size() && isNameChar(s[pos])) ++pos;
    if (pos == nameStart) return 0;
    name = s.substr(nameStart, pos - nameStart);
    if (braced) {
      if (pos >= s.size() || s[pos] != '}') return 0;
      ++pos;
    }
    return pos - at;
  }

  // PORT=${MYPORT} => the environment's MYPORT, else an earlier MYPORT of
  // this file, else empty; \$MYPORT => $MYPORT.
  std::string expand(std::string_view s) const {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '$') {
        std::string_view name;
        size_t len = referenceAt(s, i + 1, name);
        size_t keep = len == 0 ? 1 : len;
        out.append(s.substr(i + 1, keep));
        i += keep;
        continue;
      }
      if (s[i] == '$') {
        std::string_view name;
        if (size_t len = referenceAt(s, i, name); len > 0) {
          out += lookup(std::string(name));
          i += len - 1;
          continue;
        }
      }
      out += s[i];
    }
    return out;
  }

  std::string lookup(const std::string& name) const {
    if (const char* env = std::getenv(name.c_str())) return env;
    auto it = earlier_.find(name);
    return it == earlier_.end() ? std::string() : it->second;
  }

  std::map<std::string, std::string, std::less<>> earlier_;  // keys as written, for references
};

// The first of the candidate names that exists and is not a folder; a
// failing test counts as absence.
fs::path findFile(const fs::path& folder) {
  for (const std::string& name : ConfigFileNames()) {
    const fs::path candidate = folder / name;
    std::error_code ec;
    const fs::file_status st = fs::status(candidate, ec);
    if (!ec && fs::exists(st) && !fs::is_directory(st)) return candidate;
  }
  return {};
}

AppConfig decode(const std::vector<std::pair<std::string, std::string>>& assignments) {
  // Keys match without regard to case; of two spellings the later one wins.
  std::map<std::string, std::string> settings;
  for (const auto& [key, value] : assignments) settings[lower(key)] = value;
  for (auto& [key, value] : settings) {
    const char* env = std::getenv(upper(key).c_str());
    if (env != nullptr && *env != '\0') value = env;
  }
  auto get = [&](const char* key) {
    auto it = settings.find(key);
    return it == settings.end() ? std::string() : it->second;
  };
  AppConfig config;
  config.Port = get("port");
  config.LoginUrl = get("login_url");
  config.PublicIpUrl = get("public_ip_url");
  config.Store = get("store");
  config.StoreCap = get("store_cap");
  config.PageMemory = get("page_memory");
  return config;
}

// `folder` made absolute against the working folder and cleaned.
fs::path searchFolder(const std::string& folder) {
  std::error_code ec;
  fs::path absolute = fs::absolute(folder, ec);
  if (ec) absolute = folder;
  return absolute.lexically_normal();
}

Loaded loadConfig(const std::vector<std::string>& folders) {
  fs::path file;
  std::string searched;
  for (const std::string& folder : folders) {
    if (folder.empty()) continue;
    const fs::path where = searchFolder(folder);
    file = findFile(where);
    if (!file.empty()) break;
    searched += (searched.empty() ? "" : ", ") + where.string();
  }
  if (file.empty()) {
    if (searched.empty()) return Fail("config: no configuration folder");
    return Fail("config: no file \"" + std::string(kBaseName) + "\" found in " + searched);
  }
  // A file that is there but unusable is dropped whole; the log says why,
  // since every setting then silently takes its default.
  auto dropped = [](std::string error) {
    logger::Error(error, "; the defaults apply");
    return Fail(std::move(error));
  };
  Result<std::string> read = util::ReadWholeFile(file.string());
  if (!read.ok()) return dropped("config: " + read.error);
  Result<Parser::Assignments> parsed = Parser().Parse(read.value);
  if (!parsed.ok()) return dropped(parsed.error + " (" + file.string() + ")");
  return Ok(decode(parsed.value));
}

}  // namespace

std::vector<std::string> ConfigFileNames() {
  std::vector<std::string> names;
  for (std::string_view ext : kExtensions) {
    names.push_back(std::string(kBaseName) + "." + std::string(ext));
  }
  names.emplace_back(kBaseName);
  return names;
}

std::vector<std::string> ConfigFolders(std::string_view executableDir,
                                       std::string_view xdgConfigHome, std::string_view home) {
  std::vector<std::string> folders;
  folders.push_back(executableDir.empty() ? std::string("config")
                                          : (fs::path(executableDir) / "config").string());
  folders.emplace_back(kSystemConfigFolder);
  // The base directory specification counts a relative path as unset.
  if (!xdgConfigHome.empty() && fs::path(xdgConfigHome).is_absolute()) {
    folders.push_back((fs::path(xdgConfigHome) / "lumaxo").string());
  } else if (!home.empty()) {
    folders.push_back((fs::path(home) / ".config" / "lumaxo").string());
  }
  return folders;
}

const Loaded& GetAppConfig() {
  static std::once_flag once;
  static std::unique_ptr<const Loaded> loaded;
  std::call_once(once, [] {
    auto variable = [](const char* name) {
      const char* value = std::getenv(name);
      return std::string_view(value != nullptr ? value : "");
    };
    loaded = std::make_unique<const Loaded>(
        loadConfig(ConfigFolders(util::RootPath(), variable("XDG_CONFIG_HOME"), variable("HOME"))));
  });
  return *loaded;
}

Loaded LoadConfigFolders(const std::vector<std::string>& folders) { return loadConfig(folders); }

Loaded LoadConfigFolder(const std::string& folder) { return loadConfig({folder}); }

std::optional<std::uint64_t> ParseByteSize(std::string_view text) {
  std::size_t i = 0;
  std::uint64_t n = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  if (i == 0) return std::nullopt;
  // "10G", "10GB" and "10GiB" all mean 10 GiB (the powers of 1024 a memory
  // or disk size is usually meant in), as does a bare "B" mean bytes.
  std::string_view suffix = text.substr(i);
  const auto endsWith = [&](std::string_view tail) {
    return suffix.size() >= tail.size() &&
           std::equal(tail.begin(), tail.end(), suffix.end() - tail.size(),
                      [](char a, char b) { return a == (b | 0x20) || a == b; });
  };
  if (endsWith("ib") && suffix.size() == 3)
    suffix.remove_suffix(2);
  else if (endsWith("b") && suffix.size() <= 2)
    suffix.remove_suffix(1);
  if (suffix.size() > 1) return std::nullopt;
  text = text.substr(0, i + suffix.size());
  int shift = 0;
  if (i < text.size()) {
    switch (text[i]) {
      case 'K':
      case 'k':
        shift = 10;
        break;
      case 'M':
      case 'm':
        shift = 20;
        break;
      case 'G':
      case 'g':
        shift = 30;
        break;
      case 'T':
      case 't':
        shift = 40;
        break;
      default:
        return std::nullopt;
    }
  }
  if (n > (UINT64_MAX >> shift)) return std::nullopt;
  return n << shift;
}

}  // namespace lumaxo::config
