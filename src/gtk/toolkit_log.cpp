// The toolkit's own log (GLib, GTK, WebKit), routed into the diagnostic log.
#include <gtk/gtk.h>

#include <cstring>
#include <string>
#include <string_view>

#include "gtk/detail/guard.h"
#include "gtk/gtk_shell.h"
#include "logger/logger.h"

namespace lumaxo::gtk {
namespace {

// The most severe bit wins, so CRITICAL together with WARNING gives CRITICAL; a value with none of
// these bits gives DEBUG.
const char* levelName(GLogLevelFlags level) {
  if (level & G_LOG_LEVEL_ERROR) return "ERROR";
  if (level & G_LOG_LEVEL_CRITICAL) return "CRITICAL";
  if (level & G_LOG_LEVEL_WARNING) return "WARNING";
  if (level & G_LOG_LEVEL_MESSAGE) return "Message";
  if (level & G_LOG_LEVEL_INFO) return "INFO";
  return "DEBUG";
}

GLogWriterOutput toolkitLogWriter(GLogLevelFlags level, const GLogField* fields, gsize count,
                                  gpointer) {
  const char* domain = nullptr;
  std::string_view message;
  for (gsize i = 0; i < count; ++i) {
    const GLogField& f = fields[i];
    // Only a NUL-terminated domain is taken; a domain with an explicit length leaves the line
    // without a domain prefix.
    if (std::strcmp(f.key, "GLIB_DOMAIN") == 0 && f.length < 0) {
      domain = static_cast<const char*>(f.value);
    } else if (std::strcmp(f.key, "MESSAGE") == 0) {
      const char* text = static_cast<const char*>(f.value);
      message = f.length < 0 ? std::string_view(text) : std::string_view(text, f.length);
    }
  }
  // Debug and info messages stay off unless G_MESSAGES_DEBUG asks for them,
  // as with GLib's own writer.
  if (g_log_writer_default_would_drop(level, domain)) return G_LOG_WRITER_HANDLED;
  detail::Guarded("toolkit log", [&] {
    // For example "Gtk-WARNING **: text".
    std::string line = domain ? std::string(domain) + "-" : std::string();
    line += levelName(level);
    line += " **: ";
    std::size_t start = 0;
    bool first = true;
    // With <= the text after the last newline is handled too. The first line carries the prefix,
    // later lines are written alone and blank ones are skipped, so "a\n\nb" writes the prefixed
    // "a" line and then "b".
    while (start <= message.size()) {
      std::size_t end = message.find('\n', start);
      if (end == std::string_view::npos) end = message.size();
      std::string_view part = message.substr(start, end - start);
      if (first) {
        line += part;
        logger::WriteCaptured(line);
        first = false;
      } else if (!part.empty()) {
        logger::WriteCaptured(part);
      }
      start = end + 1;
    }
  });
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

// No user data or destroy notify is needed: the writer reads everything from its fields.
void CaptureToolkitLog() { g_log_set_writer_func(&toolkitLogWriter, nullptr, nullptr); }

}  // namespace lumaxo::gtk
