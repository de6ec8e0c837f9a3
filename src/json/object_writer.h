// One flat JSON object written field by field, in the writer's own format
// (json.h): for small event payloads whose fields depend on the moment.
//   std::string out;
//   json::ObjectWriter(out).String("kind", "load").Number("index", 2).Bool("finished",
//   false).End();
//   => {"kind":"load","index":2,"finished":false}
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/json.h"

namespace lumaxo::json {

class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }

  ObjectWriter& String(std::string_view key, std::string_view value) {
    Key(key);
    AppendString(out_, value);
    return *this;
  }
  ObjectWriter& Number(std::string_view key, std::uint64_t value) {
    Key(key);
    out_ += std::to_string(value);
    return *this;
  }
  ObjectWriter& Bool(std::string_view key, bool value) {
    Key(key);
    out_ += value ? "true" : "false";
    return *this;
  }
  // Closes the object; nothing may be added after.
  void End() { out_ += '}'; }

 private:
  void Key(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    AppendString(out_, key);
    out_ += ':';
  }

  std::string& out_;
  bool first_ = true;
};

}  // namespace lumaxo::json
