// Serving the page's files from the GResource compiled into the executable,
// on the app's own URI scheme.
#pragma once

#include <string>
#include <string_view>

namespace lumaxo::gtk {

inline constexpr const char* kScheme = "lumaxo";
// The page's root; navigation outside this origin is refused.
inline constexpr const char* kPageUri = "lumaxo://app/";
inline constexpr std::string_view kResourceRoot = "/lumaxo/page";
// Present only in the resources of test builds: the page may then write
// lines to standard output through the script message handler
// kTestReportHandler, so a test can watch what happens inside the window.
inline constexpr const char* kTestReportResource = "/lumaxo/options/test-report";
inline constexpr const char* kTestReportHandler = "lumaxoTestReport";

// Only the page's own scripts, styles and font; Vuetify sets inline styles.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "font-src 'self'; img-src 'self' data:; connect-src 'self'; base-uri 'none'; "
    "form-action 'none'; frame-src 'none'; object-src 'none'";

// The resource path for a URL path ("/" is the document), or "" for a path
// that cannot name a page file (dot segments, empty segments, backslashes).
//   "/"                   => "/lumaxo/page/index.html"
//   "/assets/index-1.js"  => "/lumaxo/page/assets/index-1.js"
//   "/assets/../x"        => ""
std::string ResourcePath(std::string_view urlPath);

// The MIME type by file extension; module scripts are refused under any
// other type than text/javascript, so every served type is explicit.
std::string_view MimeType(std::string_view path);

// The document with a Content-Security-Policy meta element as the first
// child of its head (a head is added in front when there is none).
std::string WithContentSecurityPolicy(std::string_view html);

}  // namespace lumaxo::gtk
