// The File menu: what each item does, and that nothing but Quit acts before
// sign-in.
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app.h"
#include "events/event_sink.h"

namespace lumaxo::app {
namespace {

shell::MenuEntry item(std::string label, std::function<void()> onClick) {
  shell::MenuEntry e;
  e.kind = shell::MenuEntry::Kind::Item;
  e.label = std::move(label);
  e.onClick = std::move(onClick);
  return e;
}

shell::MenuEntry separator() {
  shell::MenuEntry e;
  e.kind = shell::MenuEntry::Kind::Separator;
  return e;
}

}  // namespace

std::vector<shell::MenuEntry> App::Menu() {
  // Every item but Quit waits for a successful sign-in and then does its
  // work; before that a click does nothing at all.
  auto whenSignedIn = [this](std::function<void()> action) {
    return [this, action = std::move(action)] {
      if (loginResult.load()) action();
    };
  };
  auto emitter = [this](std::string_view event) {
    return [this, event] {
      if (shell::Shell* shell = ctx.load()) shell->Emit(event, "[]");
    };
  };

  shell::MenuEntry quit = item("Quit", [this] {
    if (shell::Shell* shell = ctx.load()) shell->Quit();
  });
  quit.key = "q";
  quit.modifiers = {"cmdorctrl"};

  shell::MenuEntry file;
  file.kind = shell::MenuEntry::Kind::Submenu;
  file.label = "File";
  file.submenu = {
      item("Load Files", whenSignedIn([this] { loadLogData(); })),
      separator(),
      item("Save As", whenSignedIn(emitter("saveLogData"))),
      item("Save As All", whenSignedIn(emitter("saveAllLogData"))),
      separator(),
      item("Reset", whenSignedIn(emitter(events::kResetLogData))),
      separator(),
      // The page answers with the records its filter shows, in parts
      // (SaveShownLogDataPart).
      item("Save Shown As…", whenSignedIn(emitter("saveShownLogData"))),
      // The page lists the stored sessions (ListSessions) and opens one.
      item("Open Session…", whenSignedIn(emitter("openSession"))),
      separator(),
      std::move(quit),
  };
  return {std::move(file)};
}

}  // namespace lumaxo::app
