/*
 * Maps page URL paths to paths in the compiled-in resources, rejecting any segment that could
 * leave the resource root. It picks a MIME type from the file's extension, and puts the
 * Content-Security-Policy meta element right after the document's head start tag.
 */
#include "gtk/page_assets.h"

#include <algorithm>
#include <cctype>

namespace lumaxo::gtk {
namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Case-insensitive search for an ASCII needle.
std::size_t findNoCase(std::string_view hay, std::string_view needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
  return it == hay.end() ? std::string_view::npos : static_cast<std::size_t>(it - hay.begin());
}

}  // namespace

std::string ResourcePath(std::string_view urlPath) {
  if (urlPath.empty() || urlPath == "/") return std::string(kResourceRoot) + "/index.html";
  // A relative path, or one ending in a slash, names no file.
  if (urlPath.front() != '/' || urlPath.back() == '/') return {};
  std::size_t start = 1;
  // Walks each segment; with <= the part after the last slash is checked too, so "/assets/../x"
  // stops at "..".
  while (start <= urlPath.size()) {
    std::size_t end = urlPath.find('/', start);
    if (end == std::string_view::npos) end = urlPath.size();
    std::string_view segment = urlPath.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == ".." ||
        segment.find('\\') != std::string_view::npos) {
      return {};
    }
    start = end + 1;
  }
  return std::string(kResourceRoot) + std::string(urlPath);
}

std::string_view MimeType(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},   {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},     {".woff2", "font/woff2"},      {".woff", "font/woff"},
      {".ttf", "font/ttf"},     {".svg", "image/svg+xml"},     {".png", "image/png"},
      {".ico", "image/x-icon"}, {".json", "application/json"}, {".txt", "text/plain"},
  };
  // Suffixes match case-sensitively, so "INDEX.HTML" falls through to the octet-stream type.
  for (const auto& [ext, type] : kTypes) {
    if (endsWith(path, ext)) return type;
  }
  return "application/octet-stream";
}

std::string WithContentSecurityPolicy(std::string_view html) {
  std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"";
  meta += kContentSecurityPolicy;
  meta += "\">";
  std::size_t head = findNoCase(html, "<head");
  // "<header" is not the head element.
  while (head != std::string_view::npos && head + 5 < html.size() &&
         std::isalnum(static_cast<unsigned char>(html[head + 5]))) {
    // A letter or digit after "<head" means a longer tag name, so the search resumes past it: in
    // "<header><head>" it lands on the second tag.
    std::size_t next = findNoCase(html.substr(head + 5), "<head");
    head = next == std::string_view::npos ? next : head + 5 + next;
  }
  // close is the '>' that ends the head start tag; a "<head" with no '>' after it counts as no
  // head.
  std::size_t close = head == std::string_view::npos ? head : html.find('>', head);
  if (close == std::string_view::npos) {
    // No head: one in front of everything else still comes before any script.
    return "<head>" + meta + "</head>" + std::string(html);
  }
  std::string out;
  out.reserve(html.size() + meta.size());
  // "<html><head lang=x><script>" becomes "<html><head lang=x><meta …><script>", so the policy
  // comes before any script inside the head.
  out.append(html.substr(0, close + 1));
  out += meta;
  out.append(html.substr(close + 1));
  return out;
}

}  // namespace lumaxo::gtk
