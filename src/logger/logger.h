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

// `text` with its control characters written as escapes: \n, \r and \t as
// such, the others (ESC, DEL, ...) as \x1b. The C1 controls count too: a
// stray byte 0x80-0x9F as \x9b, U+0080-U+009F as the escapes of its two bytes
// (\xc2\x9b); other UTF-8 and other stray high bytes are left as they are.
// Text from outside logged through this keeps its entry on one line and
// cannot drive the terminal.
std::string EscapeControls(std::string_view text);

// Writes one entry whose message is `text` escaped as by EscapeControls,
// without making a whole copy of it.
void WriteEscaped(Level level, std::string_view text);
// Gives back the calling thread's escaping memory (for a thread gone quiet).
void ReleaseThreadMemory();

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

// A text value as it stands; a null C string reads as empty text.
template <Text T>
std::string_view textOf(const T& value) {
  if constexpr (std::is_convertible_v<const T&, const char*>) {
    const char* text = value;
    return text != nullptr ? std::string_view(text) : std::string_view();
  } else {
    return std::string_view(value);
  }
}

// Calls piece(...) for each part of the joined message: values' texts, and a
// blank only between two neighbours that are both not text. Text values come
// as string_view, so a large received chunk is never copied; converted values
// come as std::string&&.
template <class Piece, class... A>
void forEachPiece(Piece&& piece, const A&... values) {
  bool prevText = true;
  bool first = true;
  [[maybe_unused]] auto one = [&](const auto& v) {
    constexpr bool isText = Text<std::decay_t<decltype(v)>>;
    if (!first && !isText && !prevText) piece(std::string_view(" "));
    if constexpr (isText) {
      piece(textOf(v));
    } else {
      std::string text;
      appendValue(text, v);
      piece(std::move(text));
    }
    prevText = isText;
    first = false;
  };
  (one(values), ...);
}

template <class... A>
std::string join(const A&... values) {
  std::string out;
  forEachPiece([&](auto&& p) { out += p; }, values...);
  return out;
}

// Writes one entry whose message is the concatenation of `pieces`.
void writePieces(Level level, const std::vector<std::string_view>& pieces);

template <class... A>
void writeJoined(Level level, const A&... values) {
  std::vector<std::string> owned;
  owned.reserve(sizeof...(A));  // no reallocation: views into it stay valid
  std::vector<std::string_view> pieces;
  pieces.reserve(2 * sizeof...(A));
  forEachPiece(
      [&](auto&& p) {
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>, std::string>) {
          owned.push_back(std::move(p));
          pieces.push_back(owned.back());
        } else {
          pieces.push_back(p);
        }
      },
      values...);
  writePieces(level, pieces);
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
  detail::writeJoined(Level::Info, values...);
}

template <class... A>
void Error(const A&... values) {
  detail::writeJoined(Level::Error, values...);
}

// "%s" takes a text, "%d" a decimal number.
template <class... A>
void Infof(std::string_view format, const A&... values) {
  Write(Level::Info, detail::formatPrintf(format, {detail::argText(values)...}));
}

}  // namespace lumaxo::logger
