// The diagnostic log: one line per entry on standard error, written whole with
// a single write, from any thread.
//
//   2023-03-03 14:05:09.123456789+09:00 \e[34m  INFO\e[0m message \e[34mkey\e[0m=value
#pragma once

#include <concepts>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace lumaxo::logger {

enum class Level { Debug, Info, Notice, Warn, Error, Panic, Alert, Fatal };

struct Field {
  std::string name;
  std::string value;
};

// Prepares the console output (reads the local time zone). Safe to call more
// than once. The toolkit's own log reaches the output through WriteCaptured,
// which the shell installs as the toolkit's log writer.
void Setup();

// Writes one entry (used by Info/Infof/Error and by the toolkit capture).
void Write(Level level, std::string_view message, const std::vector<Field>& fields = {});

// Text captured from the toolkit's own log: each of its lines becomes an Info
// entry with the field stdlog=true.
void WriteCaptured(std::string_view line);

// Formats one entry's line exactly as written (without writing it).
std::string FormatLine(Level level, std::string_view message, const std::vector<Field>& fields);

namespace detail {
template <class T>
concept Text = std::convertible_to<const T&, std::string_view>;

template <class T>
void appendValue(std::string& out, const T& value) {
  if constexpr (std::is_convertible_v<const T&, const char*>) {
    const char* text = value;
    if (text != nullptr) out += text;
  } else if constexpr (Text<T>) {
    out += std::string_view(value);
  } else if constexpr (std::is_base_of_v<std::error_code, T>) {
    out += value.message();  // an error value reads as its message
  } else if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else {
    std::ostringstream s;
    s << value;
    out += s.str();
  }
}

// Values' texts joined; a blank only between two neighbours that are both
// not text.
template <class... A>
std::string join(const A&... values) {
  std::string out;
  bool prevText = true;
  bool first = true;
  [[maybe_unused]] auto one = [&](const auto& v) {
    constexpr bool isText = Text<std::decay_t<decltype(v)>>;
    if (!first && !isText && !prevText) out += ' ';
    appendValue(out, v);
    prevText = isText;
    first = false;
  };
  (one(values), ...);
  return out;
}

std::string formatPrintf(std::string_view format, const std::vector<std::string>& args);
template <class T>
std::string argText(const T& v) {
  std::string s;
  appendValue(s, v);
  return s;
}
}  // namespace detail

template <class... A>
void Info(const A&... values) {
  Write(Level::Info, detail::join(values...));
}

template <class... A>
void Error(const A&... values) {
  Write(Level::Error, detail::join(values...));
}

// "%s" takes a text, "%d" a decimal number.
template <class... A>
void Infof(std::string_view format, const A&... values) {
  Write(Level::Info, detail::formatPrintf(format, {detail::argText(values)...}));
}

}  // namespace lumaxo::logger
