// The bridge's user-interface side: the page's calls arrive as script
// messages with reply; each runs on a worker thread of its own and its
// result is answered back on the user-interface thread.
#pragma once

#include <webkit2/webkit2.h>

#include "shell/shell.h"

namespace lumaxo::gtk::detail {

class EventPump;

class Bridge {
 public:
  // `bound` may be null (every call is refused); the page's readiness
  // message is passed on to `pump`.
  Bridge(shell::BoundObject* bound, EventPump& pump) : bound_(bound), pump_(pump) {}
  // Registers the handlers on `content`; the bridge must outlive it.
  void Connect(WebKitUserContentManager* content);

 private:
  void handleCall(JSCValue* message, WebKitScriptMessageReply* reply);

  shell::BoundObject* bound_;
  EventPump& pump_;
};

}  // namespace lumaxo::gtk::detail
