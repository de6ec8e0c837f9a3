// App with a recording shell: the File menu, its sign-in gate, the window
// options, the bridge's argument checking, and the stored sessions and
// batches the page asks for.
#include "app/app.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "events/event_sink.h"
#include "fake_shell.h"
#include "json/json.h"
#include "stderr_capture.h"
#include "store/batch_summary.h"
#include "store/session_history.h"
#include "store/session_writer.h"
#include "store/sessions.h"
#include "temp_dir.h"
#include "transfer/shared_batch.h"

namespace lumaxo::app {
namespace {

using shell::MenuEntry;
using testing::FakeShell;
using testing::StderrCapture;

struct Started {
  std::unique_ptr<App> app = NewApp();
  FakeShell shell;
  std::vector<MenuEntry> menu;

  explicit Started(bool signedIn) {
    app->startup(&shell);
    app->loginResult = signedIn;
    menu = app->Menu();
  }

  void Click(const std::string& label) {
    for (const MenuEntry& e : menu.at(0).submenu) {
      if (e.kind == MenuEntry::Kind::Item && e.label == label) return e.onClick();
    }
    FAIL() << "no menu item " << label;
  }
};

TEST(App, file_menu_has_the_items_in_order_with_ctrl_q_on_quit) {
  Started s(false);
  ASSERT_EQ(s.menu.size(), 1u);
  EXPECT_EQ(s.menu[0].kind, MenuEntry::Kind::Submenu);
  EXPECT_EQ(s.menu[0].label, "File");
  std::vector<std::string> layout;
  for (const MenuEntry& e : s.menu[0].submenu) {
    layout.push_back(e.kind == MenuEntry::Kind::Separator ? "---" : e.label);
    if (e.kind == MenuEntry::Kind::Item) {
      EXPECT_TRUE(e.onClick) << e.label;
    }
    if (e.label != "Quit") {
      EXPECT_EQ(e.key, "") << e.label;
    }
  }
  EXPECT_EQ(layout,
            (std::vector<std::string>{"Load Files", "---", "Save As", "Save As All", "---", "Reset",
                                      "---", "Save Shown As…", "Open Session…", "---", "Quit"}));
  const MenuEntry& quit = s.menu[0].submenu.back();
  EXPECT_EQ(quit.key, "q");
  EXPECT_EQ(quit.modifiers, std::vector<std::string>{"cmdorctrl"});
}

TEST(App, menu_items_act_only_after_sign_in) {
  struct Case {
    std::string label;
    bool signedIn;
    std::vector<std::string> events;       // names emitted, each with no payload
    std::vector<std::string> fileDialogs;  // dialogs opened
  };
  const std::vector<Case> cases = {
      {"Load Files", false, {}, {}},
      {"Save As", false, {}, {}},
      {"Save As All", false, {}, {}},
      {"Reset", false, {}, {}},
      {"Save Shown As…", false, {}, {}},
      {"Open Session…", false, {}, {}},
      // The open dialog is cancelled by the fake: nothing is loaded.
      {"Load Files", true, {}, {"open"}},
      {"Save As", true, {"saveLogData"}, {}},
      {"Save As All", true, {"saveAllLogData"}, {}},
      {"Reset", true, {"resetLogData"}, {}},
      {"Save Shown As…", true, {"saveShownLogData"}, {}},
      {"Open Session…", true, {"openSession"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label + (c.signedIn ? " after sign-in" : " before sign-in"));
    Started s(c.signedIn);
    s.Click(c.label);
    std::vector<std::string> events;
    for (const auto& e : s.shell.Events()) {
      events.push_back(e.name);
      EXPECT_EQ(e.argsJson, "[]");
    }
    std::vector<std::string> fileDialogs;
    for (const auto& d : s.shell.FileDialogs()) fileDialogs.push_back(d.which);
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(fileDialogs, c.fileDialogs);
    EXPECT_TRUE(s.shell.Dialogs().empty());
    EXPECT_EQ(s.shell.Quits(), 0);
  }
}

TEST(App, files_given_on_the_command_line_load_after_sign_in_in_order) {
  testing::TempDir dir;
  const model::Batch a = {{"Info", "a", "", "", "", "1"}};
  const model::Batch b = {{"Info", "b", "", "", "", "2"}};
  const std::string aPath = dir.Write("a.json", json::EncodeLogList(a)).string();
  const std::string bPath = dir.Write("b.json", json::EncodeLogList(b)).string();
  const std::string badPath = dir.Write("bad.json", "[").string();
  const std::string missing = (dir.Path() / "missing.json").string();

  const struct {
    const char* what;
    std::vector<std::string> given;
    std::vector<model::Batch> loaded;
    std::string errorStart;  // "" for no error dialog
  } cases[] = {
      {"in the order given", {bPath, aPath}, {b, a}, ""},
      {"stops at an undecodable file", {aPath, badPath, bPath}, {a}, badPath + ": "},
      {"stops at a missing file", {missing, aPath}, {}, "read " + missing + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Started s(false);
    s.app->givenFiles = c.given;
    // Before sign-in they wait.
    s.app->openGivenFiles();
    s.app->waitForLoads();
    EXPECT_TRUE(s.shell.Events().empty());

    s.app->loginResult = true;
    s.app->openGivenFiles();
    s.app->openGivenFiles();  // only once
    s.app->waitForLoads();
    std::vector<model::Batch> loaded;
    for (const auto& e : s.shell.Events()) {
      if (e.name != "addLogData") continue;
      auto decoded = testing::ReadRecords(e);
      ASSERT_TRUE(decoded.ok()) << decoded.error;
      loaded.push_back(decoded.value.records);
    }
    EXPECT_EQ(loaded, c.loaded);
    const auto dialogs = s.shell.Dialogs();
    if (c.errorStart.empty()) {
      EXPECT_TRUE(dialogs.empty());
    } else {
      ASSERT_EQ(dialogs.size(), 1u);
      EXPECT_EQ(dialogs[0].kind, shell::DialogKind::Error);
      EXPECT_TRUE(dialogs[0].text.starts_with(c.errorStart)) << dialogs[0].text;
    }
    EXPECT_TRUE(s.shell.FileDialogs().empty());
  }
}

TEST(App, each_click_emits_once) {
  Started s(true);
  s.Click("Save As");
  s.Click("Save As");
  s.Click("Reset");
  auto events = s.shell.Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "saveLogData");
  EXPECT_EQ(events[1].name, "saveLogData");
  EXPECT_EQ(events[2].name, "resetLogData");
}

TEST(App, quit_quits_whether_signed_in_or_not) {
  for (bool signedIn : {false, true}) {
    Started s(signedIn);
    s.Click("Quit");
    EXPECT_EQ(s.shell.Quits(), 1) << signedIn;
    EXPECT_TRUE(s.shell.Events().empty());
  }
}

TEST(App, startup_stores_the_shell_and_clears_the_sign_in) {
  auto app = NewApp();
  EXPECT_EQ(app->ctx.load(), nullptr);
  EXPECT_FALSE(app->loginResult);
  FakeShell shell;
  app->loginResult = true;
  app->startup(&shell);
  EXPECT_EQ(app->ctx.load(), &shell);
  EXPECT_FALSE(app->loginResult);
}

TEST(App, window_options_are_the_fixed_white_sign_in_window) {
  auto app = NewApp();
  shell::WindowOptions o = app->Options();
  EXPECT_EQ(o.title, "Lumaxo");
  EXPECT_EQ(std::vector<int>({o.width, o.height, o.minWidth, o.minHeight, o.maxWidth, o.maxHeight}),
            std::vector<int>({300, 265, 300, 265, 300, 265}));
  EXPECT_FALSE(o.resizable);
  EXPECT_EQ(std::vector<int>({o.background.r, o.background.g, o.background.b}),
            std::vector<int>({255, 255, 255}));
  EXPECT_NE(o.background.a, 0);
  EXPECT_EQ(o.bound, app.get());
  ASSERT_EQ(o.menu.size(), 1u);
  ASSERT_TRUE(o.startup);
  FakeShell shell;
  o.startup(&shell);
  EXPECT_EQ(app->ctx.load(), &shell);
}

TEST(App, only_the_page_operations_are_reachable) {
  auto app = NewApp();
  for (const char* name : {"Login", "RunDebugger", "SaveLogData", "SaveAllLogData",
                           "SaveLogDataPart", "SaveAllLogDataPart", "SaveShownLogDataPart",
                           "CopyText", "ListenPort", "ListSessions", "OpenSession", "DeleteSession",
                           "FetchBatches", "StoreSettings", "SessionIndex", "MatchBatches"}) {
    EXPECT_TRUE(app->Has(name)) << name;
  }
  for (const char* name : {"startup", "loadLogData", "run", "Menu", "Options", "Call", "login",
                           "SaveShownLogData", ""}) {
    EXPECT_FALSE(app->Has(name)) << name;
  }
}

// Each operation's count of arguments, as the page calls it, is checked
// before any argument is read (the numbers below would fail every decoder)
// and before anything runs.
TEST(App, a_wrong_count_of_arguments_is_refused_first) {
  const struct {
    std::string method;
    std::string args;
    std::string error;
  } cases[] = {
      {"Login", R"(["id"])", "App.Login takes 2 arguments, got 1"},
      {"Login", R"([1,2,3])", "App.Login takes 2 arguments, got 3"},
      {"RunDebugger", R"([1])", "App.RunDebugger takes 0 arguments, got 1"},
      {"SaveLogData", R"(["job-1"])", "App.SaveLogData takes 2 arguments, got 1"},
      {"SaveLogData", R"(["job-1",[],[]])", "App.SaveLogData takes 2 arguments, got 3"},
      {"SaveLogData", R"([])", "App.SaveLogData takes 2 arguments, got 0"},
      {"SaveAllLogData", R"([])", "App.SaveAllLogData takes 1 argument, got 0"},
      {"SaveAllLogData", R"([1,2])", "App.SaveAllLogData takes 1 argument, got 2"},
      {"SaveLogDataPart", R"(["s","job-1",[]])",
       "App.SaveLogDataPart takes 4 or 5 arguments, got 3"},
      {"SaveLogDataPart", R"(["s","job-1",[],true,false,1])",
       "App.SaveLogDataPart takes 4 or 5 arguments, got 6"},
      {"SaveAllLogDataPart", R"(["s",{}])", "App.SaveAllLogDataPart takes 3 or 4 arguments, got 2"},
      {"SaveAllLogDataPart", R"([1,2,3,4,5])",
       "App.SaveAllLogDataPart takes 3 or 4 arguments, got 5"},
      {"SaveShownLogDataPart", R"(["s",{}])",
       "App.SaveShownLogDataPart takes 3 or 4 arguments, got 2"},
      {"SaveShownLogDataPart", R"(["s",{},true,false,1])",
       "App.SaveShownLogDataPart takes 3 or 4 arguments, got 5"},
      {"CopyText", R"([])", "App.CopyText takes 1 argument, got 0"},
      {"CopyText", R"(["a","b"])", "App.CopyText takes 1 argument, got 2"},
      {"ListenPort", R"([1])", "App.ListenPort takes 0 arguments, got 1"},
      {"FetchBatches", R"([])", "App.FetchBatches takes 1 argument, got 0"},
      {"FetchBatches", R"([[1],[2]])", "App.FetchBatches takes 1 argument, got 2"},
      {"StoreSettings", R"([1])", "App.StoreSettings takes 0 arguments, got 1"},
      {"MatchBatches", R"([[1]])", "App.MatchBatches takes 2 arguments, got 1"},
      {"MatchBatches", R"([[1],{},{}])", "App.MatchBatches takes 2 arguments, got 3"},
      {"SessionIndex", R"([1])", "App.SessionIndex takes 2 arguments, got 1"},
      {"SessionIndex", R"([1,2,3])", "App.SessionIndex takes 2 arguments, got 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.args);
    Started s(true);
    StderrCapture log;  // a RunDebugger that ran would log its start
    EXPECT_EQ(s.app->Call(c.method, c.args).error, c.error);
    EXPECT_TRUE(s.shell.FileDialogs().empty());
    EXPECT_TRUE(s.shell.Dialogs().empty());
    EXPECT_TRUE(s.shell.Events().empty());
    EXPECT_TRUE(s.shell.Copied().empty());
    EXPECT_EQ(log.Text(), "");
  }
}

TEST(App, calls_whose_arguments_do_not_fit_are_refused_and_nothing_runs) {
  struct Case {
    std::string method;
    std::string args;
    std::string error;  // expected start of the error text
  };
  const std::vector<Case> cases = {
      {"SaveLogData", R"([7,[]])", "App.SaveLogData argument 1: "},
      {"SaveLogData", R"(["job-1",{"level":"Info"}])", "App.SaveLogData argument 2: "},
      {"SaveLogData", R"(["job-1",[{"level":5}]])", "App.SaveLogData argument 2: "},
      {"SaveLogData", R"(["job-1",[])", "App.SaveLogData: "},
      {"SaveAllLogData", R"([[]])", "App.SaveAllLogData argument 1: "},
      {"SaveLogDataPart", R"([1,"job-1",[],true])", "App.SaveLogDataPart argument 1: "},
      {"SaveLogDataPart", R"(["s","job-1",{},true])", "App.SaveLogDataPart argument 3: "},
      {"SaveLogDataPart", R"(["s","job-1",[],1])",
       "App.SaveLogDataPart argument 4: not true or false"},
      {"SaveLogDataPart", R"(["s","job-1",[],true,null])",
       "App.SaveLogDataPart argument 5: not true or false"},
      {"SaveAllLogDataPart", R"(["s",[],true])", "App.SaveAllLogDataPart argument 2: "},
      {"SaveAllLogDataPart", R"(["s",{},"true"])",
       "App.SaveAllLogDataPart argument 3: not true or false"},
      {"SaveAllLogDataPart", R"(["s",{},false,"yes"])",
       "App.SaveAllLogDataPart argument 4: not true or false"},
      {"SaveShownLogDataPart", R"([1,{},true])", "App.SaveShownLogDataPart argument 1: "},
      {"SaveShownLogDataPart", R"(["s",[],true])", "App.SaveShownLogDataPart argument 2: "},
      {"SaveShownLogDataPart", R"(["s",{},"true"])",
       "App.SaveShownLogDataPart argument 3: not true or false"},
      {"CopyText", R"([7])", "App.CopyText argument 1: "},
      {"CopyText", R"([null])", "App.CopyText argument 1: "},
      {"CopyText", R"([["text"]])", "App.CopyText argument 1: "},
      {"CopyText", R"([{"text":"x"}])", "App.CopyText argument 1: "},
      {"Login", R"(["id",true])", "App.Login argument 2: "},
      {"loadLogData", R"([])", "unknown method: App.loadLogData"},
      // Batch numbers: whole numbers from 1 that a page's script holds
      // exactly, 64 at most.
      {"FetchBatches", R"([3])", "App.FetchBatches argument 1: not an array of batch numbers"},
      {"FetchBatches", R"([{"n":3}])",
       "App.FetchBatches argument 1: not an array of batch numbers"},
      {"FetchBatches", R"([[1,2)", "App.FetchBatches: "},
      {"FetchBatches", R"([[0]])",
       "App.FetchBatches argument 1: 0 is not a batch number (a whole number from 1)"},
      {"FetchBatches", R"([[1, -2]])",
       "App.FetchBatches argument 1: -2 is not a batch number (a whole number from 1)"},
      {"FetchBatches", R"([[1.5]])",
       "App.FetchBatches argument 1: 1.5 is not a batch number (a whole number from 1)"},
      {"FetchBatches", R"([[3e0]])",
       "App.FetchBatches argument 1: 3e0 is not a batch number (a whole number from 1)"},
      {"FetchBatches", R"([["3"]])",
       "App.FetchBatches argument 1: \"3\" is not a batch number (a whole number from 1)"},
      {"FetchBatches", R"([[07]])",
       "App.FetchBatches argument 1: 07 is not a batch number (a whole number from 1)"},
      {"FetchBatches", R"([[null]])",
       "App.FetchBatches argument 1: null is not a batch number (a whole number from 1)"},
      {"FetchBatches", R"([[9007199254740992]])",
       "App.FetchBatches argument 1: 9007199254740992 is not a batch number (a whole number "
       "from 1)"},
      {"FetchBatches",
       [] {
         std::string args = "[[1";
         for (int i = 1; i < 65; ++i) args += "," + std::to_string(i + 1);
         return args + "]]";
       }(),
       "App.FetchBatches argument 1: more than 64 batch numbers (65)"},
      {"MatchBatches", R"([[0], {"include":["a"]}])",
       "App.MatchBatches argument 1: 0 is not a batch number (a whole number from 1)"},
      {"MatchBatches",
       [] {
         std::string args = "[[1";
         for (int i = 1; i < 1025; ++i) args += "," + std::to_string(i + 1);
         return args + R"(], {"include":["a"]}])";
       }(),
       "App.MatchBatches argument 1: more than 1024 batch numbers (1025)"},
      {"MatchBatches", R"([[1], ["a"]])", "App.MatchBatches argument 2: "},
      {"MatchBatches", R"([[1], "a"])", "App.MatchBatches argument 2: "},
      {"MatchBatches", R"([[1], {"include":[1]}])", "App.MatchBatches argument 2: "},
      {"MatchBatches", R"([[1], {"include":"a"}])",
       "App.MatchBatches argument 2: \"include\" is not an array of strings"},
      {"MatchBatches", R"([[1], {"hidden":"Debug"}])",
       "App.MatchBatches argument 2: \"hidden\" is not an array of strings"},
      {"MatchBatches", R"([[1], {"minLevel":["Info"]}])",
       "App.MatchBatches argument 2: \"minLevel\" is not a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.args);
    Started s(true);
    shell::CallOutcome out = s.app->Call(c.method, c.args);
    EXPECT_FALSE(out.ok());
    if (c.error.back() == ' ') {
      // The reader's own reason follows.
      EXPECT_EQ(out.error.rfind(c.error, 0), 0u) << out.error;
      EXPECT_GT(out.error.size(), c.error.size());
    } else {
      EXPECT_EQ(out.error, c.error);
    }
    EXPECT_TRUE(s.shell.FileDialogs().empty());
    EXPECT_TRUE(s.shell.Dialogs().empty());
    EXPECT_TRUE(s.shell.Events().empty());
    EXPECT_TRUE(s.shell.Copied().empty());
  }
}

TEST(App, fitting_calls_reach_the_operation) {
  Started s(true);
  shell::CallOutcome save = s.app->Call(
      "SaveLogData", R"(["job-7",[{"level":"Info","jobId":"job-7","data":"x","no":1}]])");
  EXPECT_TRUE(save.ok()) << save.error;
  EXPECT_EQ(save.value, "");
  shell::CallOutcome all = s.app->Call("SaveAllLogData", R"([{"job-7":[],"job-8":null}])");
  EXPECT_TRUE(all.ok()) << all.error;
  auto dialogs = s.shell.FileDialogs();
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[0].which, "save");
  EXPECT_EQ(dialogs[1].which, "folder");
}

TEST(App, copy_text_puts_the_text_as_decoded_on_the_clipboard) {
  const struct {
    std::string args;
    std::string copied;
  } cases[] = {
      {R"(["job-7\tInfo\tline one\nline two"])", "job-7\tInfo\tline one\nline two"},
      {R"([ "\u00e9\u20ac \ud83d\ude00 <b>" ])", "\xC3\xA9\xE2\x82\xAC \xF0\x9F\x98\x80 <b>"},
      {R"([""])", ""},
  };
  Started s(false);  // copying needs no sign-in
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    const shell::CallOutcome out = s.app->Call("CopyText", c.args);
    ASSERT_TRUE(out.ok()) << c.args << ": " << out.error;
    EXPECT_EQ(out.value, "") << c.args;
    expected.push_back(c.copied);
  }
  EXPECT_EQ(s.shell.Copied(), expected);

  // Before the start-up hook there is no clipboard to reach.
  auto early = NewApp();
  EXPECT_EQ(early->Call("CopyText", R"(["x"])").error, "App.CopyText: the window is not ready yet");
}

// Holds a port on all addresses, as another program would.
class BusyPort {
 public:
  BusyPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 1) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
      port_ = std::to_string(ntohs(a.sin_port));
    }
  }
  ~BusyPort() { close(fd_); }
  const std::string& Port() const { return port_; }

 private:
  int fd_ = -1;
  std::string port_;
};

TEST(App, a_receiver_that_cannot_listen_shows_its_error_in_a_dialog) {
  BusyPort busy;
  ASSERT_FALSE(busy.Port().empty());
  const struct {
    std::string port;
    std::string text;
    std::string logged;  // the port as the log writes it
  } cases[] = {
      {busy.Port(), "listen tcp :" + busy.Port() + ": bind: Address already in use", busy.Port()},
      {"no-such-service", "listen tcp :no-such-service: unknown port", "no-such-service"},
      {"99999", "listen tcp :99999: invalid port", "99999"},
      // A port setting with controls cannot break the log's lines or drive
      // its terminal; the dialog shows the text as it is.
      {"80\x1b[2J\r\n\xC2\x9B", "listen tcp :80\x1b[2J\r\n\xC2\x9B: unknown port",
       "80\\x1b[2J\\r\\n\\xc2\\x9b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    Started s(true);
    StderrCapture log;
    s.app->run(c.port);  // returns at once when the listen fails
    const auto dialogs = s.shell.Dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].kind, shell::DialogKind::Error);
    EXPECT_EQ(dialogs[0].title, "");
    EXPECT_EQ(dialogs[0].text, c.text);
    const std::string text = log.Text();
    EXPECT_NE(text.find("Debugger Start - port " + c.logged + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("fail to bind address to " + c.logged +
                        "\nerror : listen tcp :" + c.logged + ": "),
              std::string::npos)
        << text;
  }
}

// A port nothing listens on (as far as this moment goes).
std::string freePort() {
  BusyPort taken;
  return taken.Port();
}

// Whether something accepts connections on 127.0.0.1:`port`, trying for up
// to ten seconds.
bool acceptsConnections(const std::string& port) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (connected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A page loaded again signs in again and asks for the receiver once more: the
// one that runs goes on, and the call neither listens again nor shows the
// "address already in use" its second listen would meet.
TEST(App, a_second_start_while_the_receiver_runs_returns_at_once_without_a_dialog) {
  // The receiver keeps the thread that starts it for the rest of the process,
  // as in the program: the App and the shell it uses are never freed.
  auto* s = new Started(true);
  const std::string port = freePort();
  ASSERT_FALSE(port.empty());
  std::thread([s, port] { s->app->run(port); }).detach();
  ASSERT_TRUE(acceptsConnections(port));

  StderrCapture log;
  s->app->run(port);
  ASSERT_TRUE(s->shell.Dialogs().empty()) << s->shell.Dialogs()[0].text;
  s->app->RunDebugger();
  EXPECT_TRUE(s->shell.Dialogs().empty());
  const std::string text = log.Text();
  EXPECT_EQ(text.find("fail to bind"), std::string::npos) << text;
  EXPECT_NE(text.find("Debugger Start - already receiving on port " + port + "\n"),
            std::string::npos)
      << text;
  // The port the page is told is the one in use.
  EXPECT_EQ(s->app->Call("ListenPort", "[]").value, port);
}

// A start that could not listen leaves nothing running: the next one tries
// again and says again why it cannot.
TEST(App, a_receiver_that_could_not_listen_is_tried_again_by_the_next_start) {
  BusyPort busy;
  ASSERT_FALSE(busy.Port().empty());
  Started s(true);
  StderrCapture log;
  s.app->run(busy.Port());
  s.app->run(busy.Port());
  const auto dialogs = s.shell.Dialogs();
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[1].text, dialogs[0].text);
  EXPECT_NE(dialogs[1].text.find("Address already in use"), std::string::npos) << dialogs[1].text;
}

}  // namespace
}  // namespace lumaxo::app

namespace lumaxo::app {
namespace {

// Sets environment variables for a test, and puts them back as they were.
class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  void Set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The sessions of a test live in a folder of its own (XDG_STATE_HOME).
struct StateHome {
  testing::TempDir dir;
  StateHome() { ::setenv("XDG_STATE_HOME", dir.Path().c_str(), 1); }
  ~StateHome() { ::unsetenv("XDG_STATE_HOME"); }
};

// Without the store (no current session to link the stored one into), a
// stored session is shown again as it was received: the page is reset, then
// gets the stored batches byte for byte, in order; the list names it.
TEST(AppSessions, opening_a_stored_session_resets_the_page_and_hands_it_every_batch) {
  StateHome home;
  std::vector<std::string> batches;
  std::string id;
  {
    Result<store::Sessions> sessions = store::Sessions::Open(store::DefaultSessionsRoot());
    ASSERT_TRUE(sessions.ok()) << sessions.error;
    Result<store::SessionInfo> info = sessions.value.Start(1765878000000);
    ASSERT_TRUE(info.ok()) << info.error;
    id = info.value.id;
    store::WriterSettings settings;
    settings.folder = info.value.folder;
    store::SessionWriter writer(settings, {});
    transfer::SharedBatchWriter packer;
    for (int i = 0; i < 3; ++i) {
      packer.Begin();
      packer.Add("job-" + std::to_string(i), "Info", "svc", "t", "f",
                 "record " + std::to_string(i));
      Result<std::span<const unsigned char>> packed = packer.Pack("tcp:a#1", i > 0);
      ASSERT_TRUE(packed.ok()) << packed.error;
      batches.emplace_back(reinterpret_cast<const char*>(packed.value.data()), packed.value.size());
      writer.Append(batches.back());
    }
  }
  Started s(true);
  const shell::CallOutcome list = s.app->Call("ListSessions", "[]");
  ASSERT_TRUE(list.ok()) << list.error;
  EXPECT_NE(list.value.find("\"id\":\"" + id + "\""), std::string::npos) << list.value;
  EXPECT_NE(list.value.find("\"current\":false"), std::string::npos) << list.value;

  const shell::CallOutcome opened = s.app->Call("OpenSession", "[\"" + id + "\"]");
  ASSERT_TRUE(opened.ok()) << opened.error;
  EXPECT_EQ(opened.value, R"({"batches":3,"skipped":[]})");
  const auto events = s.shell.Events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].name, events::kResetLogData);
  for (std::size_t i = 0; i < batches.size(); ++i) {
    EXPECT_EQ(events[i + 1].name, events::kAddLogData);
    EXPECT_EQ(events[i + 1].batch, batches[i]) << "batch " << i;
  }
}

// Batches of the current session that the page asks for again, kept as the
// shell keeps them.
struct KeptSession {
  StateHome home;
  Started s{true};
  shell::WindowOptions options = s.app->Options();  // starts the store
  events::BatchHistory* history = options.history;
  std::vector<std::string> batches;

  explicit KeptSession(int count) {
    s.shell.history = history;
    for (int i = 0; i < count && history != nullptr; ++i) {
      batches.push_back("batch " + std::to_string(i + 1) + std::string(100u * i, '.'));
      const std::string& b = batches.back();
      history->Keep(std::span(reinterpret_cast<const unsigned char*>(b.data()), b.size()));
    }
  }
};

// The page gets each batch it asks for under its number, in the order
// asked (a number twice, twice); a number the session does not have is
// missing.
TEST(AppStore, fetch_batches_hands_the_page_the_batches_asked_for_in_order) {
  KeptSession kept(3);
  ASSERT_NE(kept.history, nullptr);
  const shell::CallOutcome out = kept.s.app->Call("FetchBatches", "[[3, 1, 7, 3]]");
  ASSERT_TRUE(out.ok()) << out.error;
  EXPECT_EQ(out.value, R"({"sent":3,"missing":[7]})");
  const auto again = kept.s.shell.SentAgain();
  ASSERT_EQ(again.size(), 3u);
  const std::uint64_t numbers[] = {3, 1, 3};
  for (std::size_t i = 0; i < again.size(); ++i) {
    EXPECT_EQ(again[i].number, numbers[i]);
    EXPECT_EQ(again[i].bytes, kept.batches[numbers[i] - 1]) << i;
    EXPECT_EQ(again[i].session, kept.history->Session());
  }
  const shell::CallOutcome none = kept.s.app->Call("FetchBatches", "[[]]");
  ASSERT_TRUE(none.ok()) << none.error;
  EXPECT_EQ(none.value, R"({"sent":0,"missing":[]})");
  EXPECT_EQ(kept.s.shell.SentAgain().size(), 3u);
}

// A reset while a fetch runs: the batch read before it is not handed over
// under a number that now names another batch, and the rest are missing,
// even a number the new session has.
TEST(AppStore, fetch_batches_sends_nothing_of_a_session_a_reset_ended) {
  KeptSession kept(3);
  ASSERT_NE(kept.history, nullptr);
  kept.s.shell.beforeAgain = [&](const shell::AgainBatch& batch) {
    if (batch.number == 2) {
      kept.history->StartAgain();
      const std::string fresh = "new session's first";
      kept.history->Keep(
          std::span(reinterpret_cast<const unsigned char*>(fresh.data()), fresh.size()));
    }
  };
  const shell::CallOutcome out = kept.s.app->Call("FetchBatches", "[[1, 2, 3, 1]]");
  ASSERT_TRUE(out.ok()) << out.error;
  EXPECT_EQ(out.value, R"({"sent":1,"missing":[2,3,1]})");
  const auto again = kept.s.shell.SentAgain();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].bytes, kept.batches[0]);
}

// Without the store nothing can be fetched, and the page is told so.
TEST(AppStore, without_the_store_every_number_is_missing) {
  EnvGuard env;
  env.Set("STORE", "off");
  env.Set("PAGE_MEMORY", std::nullopt);
  KeptSession kept(0);
  EXPECT_EQ(kept.history, nullptr);
  const shell::CallOutcome out = kept.s.app->Call("FetchBatches", "[[1, 2]]");
  ASSERT_TRUE(out.ok()) << out.error;
  EXPECT_EQ(out.value, R"({"sent":0,"missing":[1,2]})");
  EXPECT_TRUE(kept.s.shell.SentAgain().empty());
  EXPECT_EQ(kept.s.app->Call("StoreSettings", "[]").value,
            R"({"stored":false,"pageMemory":1073741824})");
}

// A batch of one record each of `data`, of level Info but for the records
// whose data starts with "debug".
std::string packed(const std::vector<std::string>& data, bool continues = false) {
  transfer::SharedBatchWriter packer;
  packer.Begin();
  for (const std::string& d : data) {
    packer.Add("job-1", d.rfind("debug", 0) == 0 ? "Debug" : "Info", "svc", "t", "f", d);
  }
  Result<std::span<const unsigned char>> bytes = packer.Pack("tcp:a#1", continues);
  EXPECT_TRUE(bytes.ok()) << bytes.error;
  return {reinterpret_cast<const char*>(bytes.value.data()), bytes.value.size()};
}

void keep(events::BatchHistory& history, const std::string& batch) {
  history.Keep(std::span(reinterpret_cast<const unsigned char*>(batch.data()), batch.size()));
}

// The records of each batch asked for that a search shows, as runs, each
// number once in the order first asked; numbers the session does not have
// are missing. The continued record 0 and hidden levels are never shown.
TEST(AppStore, match_batches_answers_which_records_of_stored_batches_match) {
  KeptSession kept(0);
  ASSERT_NE(kept.history, nullptr);
  keep(*kept.history, packed({"needle a", "hay", "NEEDLE b", "needle c"}));
  keep(*kept.history, packed({"needle rest", "hay", "needle d", "needle skip"}, true));
  keep(*kept.history, packed({"hay"}));
  keep(*kept.history, packed({"debug needle", "needle"}));
  App& app = *kept.s.app;

  const shell::CallOutcome out = app.Call(
      "MatchBatches",
      R"([[3, 1, 9, 1, 2, 4], {"include":["needle"],"exclude":["skip"],"hidden":["Debug"]}])");
  ASSERT_TRUE(out.ok()) << out.error;
  EXPECT_EQ(out.value,
            R"({"hits":[[3,[]],[1,[[0,1],[2,2]]],[2,[[2,1]]],[4,[[1,1]]]],"missing":[9]})");
  // Levels alone; a minimum the page does not know hides every record.
  EXPECT_EQ(app.Call("MatchBatches", R"([[4, 2], {"minLevel":"Info"}])").value,
            R"({"hits":[[4,[[1,1]]],[2,[[1,3]]]],"missing":[]})");
  EXPECT_EQ(app.Call("MatchBatches", R"([[4], {"minLevel":"Loud","include":null}])").value,
            R"({"hits":[[4,[]]],"missing":[]})");
  EXPECT_EQ(app.Call("MatchBatches", R"([[], {"include":["x"]}])").value,
            R"({"hits":[],"missing":[]})");
  // Nothing of this reached the page.
  EXPECT_TRUE(kept.s.shell.SentAgain().empty());
  EXPECT_TRUE(kept.s.shell.Events().empty());
}

// Over enough batches to be searched on two threads, each batch's answer is
// its own, in the order asked.
TEST(AppStore, match_batches_answers_each_of_many_batches) {
  KeptSession kept(0);
  ASSERT_NE(kept.history, nullptr);
  std::string numbers, hits;
  for (int n = 1; n <= 200; ++n) {
    // Batch n matches at record n % 7 alone, of 7.
    std::vector<std::string> data(7, "hay");
    data[n % 7] = "needle " + std::to_string(n);
    keep(*kept.history, packed(data));
  }
  for (int n = 200; n >= 1; --n) {
    numbers += (n == 200 ? "" : ",") + std::to_string(n);
    hits += (n == 200 ? "[" : ",[") + std::to_string(n) + ",[[" + std::to_string(n % 7) + ",1]]]";
  }
  const shell::CallOutcome out =
      kept.s.app->Call("MatchBatches", "[[" + numbers + R"(], {"include":["NEEDLE"]}])");
  ASSERT_TRUE(out.ok()) << out.error;
  EXPECT_EQ(out.value, R"({"hits":[)" + hits + R"(],"missing":[]})");
}

// After a reset the numbers name the new session's batches: those it does
// not have yet are missing, and the old batches are never searched.
TEST(AppStore, match_batches_after_a_reset_searches_the_new_session) {
  KeptSession kept(0);
  ASSERT_NE(kept.history, nullptr);
  keep(*kept.history, packed({"needle old"}));
  keep(*kept.history, packed({"needle old"}));
  kept.history->StartAgain();
  keep(*kept.history, packed({"hay", "needle new"}));
  const shell::CallOutcome out =
      kept.s.app->Call("MatchBatches", R"([[1, 2], {"include":["needle"]}])");
  ASSERT_TRUE(out.ok()) << out.error;
  EXPECT_EQ(out.value, R"({"hits":[[1,[[1,1]]]],"missing":[2]})");
}

// A query the page must search itself, or one that hides nothing, fails the
// call whatever the numbers; without the store every number is missing.
TEST(AppStore, match_batches_refuses_what_the_page_searches_itself) {
  KeptSession kept(1);
  const struct {
    std::string args;
    std::string error;
  } cases[] = {
      {R"([[1], {"include":["café"]}])",
       "App.MatchBatches: the term \"caf\u00E9\" is not ASCII: the page searches for such "
       "terms itself"},
      {R"([[1], {"include":["ok"],"exclude":["\uc8fc"]}])",
       "App.MatchBatches: the term \"\uC8FC\" is not ASCII: the page searches for such terms "
       "itself"},
      {R"([[1], {}])", "App.MatchBatches: nothing to search for: no term and no level hidden"},
      {R"([[1], {"include":[],"hidden":[],"minLevel":""}])",
       "App.MatchBatches: nothing to search for: no term and no level hidden"},
      {R"([[1], {"include":[""]}])", "App.MatchBatches: an empty term"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kept.s.app->Call("MatchBatches", c.args).error, c.error) << c.args;
  }

  EnvGuard env;
  env.Set("STORE", "off");
  KeptSession off(0);
  EXPECT_EQ(off.history, nullptr);
  EXPECT_EQ(off.s.app->Call("MatchBatches", R"([[1, 2], {"include":["a"]}])").value,
            R"({"hits":[],"missing":[1,2]})");
}

// The page's bound on decoded records, from PAGE_MEMORY: a size in bytes as
// STORE_CAP reads it; 0 for no bound; the default for none or one that is
// not a size (which the log tells).
TEST(AppStore, store_settings_give_the_page_its_memory_bound) {
  KeptSession kept(0);
  const struct {
    std::optional<std::string> pageMemory;
    std::string settings;
    bool logged;
  } cases[] = {
      {std::nullopt, R"({"stored":true,"pageMemory":1073741824})", false},
      {"0", R"({"stored":true,"pageMemory":0})", false},
      {"512M", R"({"stored":true,"pageMemory":536870912})", false},
      {"2147483648", R"({"stored":true,"pageMemory":2147483648})", false},
      {"lots", R"({"stored":true,"pageMemory":1073741824})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pageMemory.value_or("(unset)"));
    EnvGuard env;
    env.Set("PAGE_MEMORY", c.pageMemory);
    StderrCapture log;
    const shell::CallOutcome out = kept.s.app->Call("StoreSettings", "[]");
    ASSERT_TRUE(out.ok()) << out.error;
    EXPECT_EQ(out.value, c.settings);
    EXPECT_EQ(log.Text().find("PAGE_MEMORY=lots is no size in bytes") != std::string::npos,
              c.logged)
        << log.Text();
  }
}

// A stored session of `count` batches of packed records, written as the
// program's writer leaves one, in small segment files.
struct StoredSession {
  std::string id;
  std::string folder;
  std::vector<std::string> batches;  // batch n is batches[n - 1]

  explicit StoredSession(int count) {
    Result<store::Sessions> sessions = store::Sessions::Open(store::DefaultSessionsRoot());
    EXPECT_TRUE(sessions.ok()) << sessions.error;
    Result<store::SessionInfo> info = sessions.value.Start(1765878000000);
    EXPECT_TRUE(info.ok()) << info.error;
    id = info.value.id;
    folder = info.value.folder;
    store::WriterSettings settings;
    settings.folder = folder;
    settings.segmentBytes = 2048;
    store::SessionWriter writer(settings, {});
    for (int i = 0; i < count; ++i) batches.push_back(Packed(i));
    for (const std::string& b : batches) writer.Append(b);
    EXPECT_TRUE(sessions.value.Finish(id, 1765878001000, 3u * count, 0).ok());
  }

  static std::string Packed(int i) {
    transfer::SharedBatchWriter packer;
    packer.Begin();
    for (int r = 0; r < 3; ++r) {
      packer.Add("job-" + std::to_string((i + r) % 4), r == 1 ? "Error" : "Info", "svc",
                 "2026-12-16 10:00:0" + std::to_string(r), "f",
                 "record " + std::to_string(i) + "." + std::to_string(r));
    }
    Result<std::span<const unsigned char>> packed = packer.Pack("tcp:a#1", i % 3 == 1);
    EXPECT_TRUE(packed.ok()) << packed.error;
    return {reinterpret_cast<const char*>(packed.value.data()), packed.value.size()};
  }

  // The summaries of batches from..to as App.SessionIndex gives them.
  std::string Summaries(std::uint64_t from, std::uint64_t to,
                        const std::vector<std::string>& of) const {
    std::string out = "[";
    for (std::uint64_t n = from; n <= to; ++n) {
      const std::string& b = of[n - 1];
      const Result<std::string> summary = store::SummarizeBatch(
          std::span(reinterpret_cast<const unsigned char*>(b.data()), b.size()), n);
      EXPECT_TRUE(summary.ok()) << summary.error;
      out += (out.size() > 1 ? "," : "") + summary.value;
    }
    return out + "]";
  }
};

// With the store on, an opened session becomes the start of the current
// one: the page is reset, then told how many batches it has, reads their
// summaries from the index and their bodies by number; new batches are
// numbered on after them and indexed too. The stored session stays listed,
// and once deleted the current one still has every batch.
TEST(AppSessions, an_opened_session_is_read_from_its_index_and_goes_on) {
  KeptSession kept(2);  // a current session that the open ends
  StoredSession stored(40);
  App& app = *kept.s.app;
  const std::uint64_t n = stored.batches.size();

  const shell::CallOutcome opened = app.Call("OpenSession", "[\"" + stored.id + "\"]");
  ASSERT_TRUE(opened.ok()) << opened.error;
  EXPECT_EQ(opened.value, R"({"batches":40,"skipped":[]})");
  const auto events = kept.s.shell.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, events::kResetLogData);
  EXPECT_EQ(events[1].name, events::kSessionOpened);
  EXPECT_EQ(events[1].argsJson, R"([{"batches":40}])");

  const struct {
    const char* args;
    std::uint64_t from, to;
  } parts[] = {{"[1, 2000]", 1, 40}, {"[5, 3]", 5, 7}, {"[40, 1]", 40, 40}, {"[39, 5]", 39, 40}};
  for (const auto& p : parts) {
    const shell::CallOutcome index = app.Call("SessionIndex", p.args);
    ASSERT_TRUE(index.ok()) << index.error;
    EXPECT_EQ(index.value, stored.Summaries(p.from, p.to, stored.batches)) << p.args;
  }
  EXPECT_EQ(app.Call("SessionIndex", "[41, 10]").value, "[]");

  const shell::CallOutcome fetched = app.Call("FetchBatches", "[[40, 1, 17]]");
  ASSERT_TRUE(fetched.ok()) << fetched.error;
  EXPECT_EQ(fetched.value, R"({"sent":3,"missing":[]})");
  const auto again = kept.s.shell.SentAgain();
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[0].bytes, stored.batches[39]);
  EXPECT_EQ(again[1].bytes, stored.batches[0]);
  EXPECT_EQ(again[2].bytes, stored.batches[16]);

  std::vector<std::string> all = stored.batches;
  all.push_back(StoredSession::Packed(40));
  const events::Kept next = kept.history->Keep(
      std::span(reinterpret_cast<const unsigned char*>(all.back().data()), all.back().size()));
  EXPECT_EQ(next.number, n + 1);
  // At once, while it may still be on its way to the disk and the index
  // (it is then summarized from its bytes), and once it is written.
  EXPECT_EQ(app.Call("SessionIndex", "[39, 10]").value, stored.Summaries(39, 41, all));
  static_cast<store::SessionHistory*>(kept.history)->Sync();
  EXPECT_EQ(app.Call("SessionIndex", "[39, 10]").value, stored.Summaries(39, 41, all));

  const shell::CallOutcome list = app.Call("ListSessions", "[]");
  ASSERT_TRUE(list.ok()) << list.error;
  EXPECT_NE(list.value.find("\"id\":\"" + stored.id + "\""), std::string::npos) << list.value;
  Result<store::Sessions> sessions = store::Sessions::Open(store::DefaultSessionsRoot());
  ASSERT_TRUE(sessions.ok()) << sessions.error;
  const auto listed = sessions.value.List();
  ASSERT_TRUE(listed.ok()) << listed.error;
  std::string current;
  for (const store::SessionInfo& info : listed.value) {
    if (list.value.find("\"id\":\"" + info.id + "\",\"name\":\"" + info.name) !=
            std::string::npos &&
        sessions.value.GetState(info.id, "openedFrom").value == stored.id) {
      current = info.id;
      EXPECT_EQ(info.records, 3u * n);
    }
  }
  ASSERT_FALSE(current.empty()) << "no session notes that it was opened from " << stored.id;
  EXPECT_NE(list.value.find("\"id\":\"" + current + "\",\"name\""), std::string::npos);
  EXPECT_EQ(app.Call("OpenSession", "[\"" + current + "\"]").error,
            "App.OpenSession: that session is the one shown");

  ASSERT_TRUE(app.Call("DeleteSession", "[\"" + stored.id + "\"]").ok());
  EXPECT_FALSE(std::filesystem::exists(stored.folder));
  ASSERT_TRUE(app.Call("FetchBatches", "[[2, 41]]").ok());
  const auto afterDelete = kept.s.shell.SentAgain();
  ASSERT_EQ(afterDelete.size(), 5u);
  EXPECT_EQ(afterDelete[3].bytes, stored.batches[1]);
  EXPECT_EQ(afterDelete[4].bytes, all[40]);

  // A reset ends the opened session: its summaries are no longer given.
  kept.s.shell.Emit(events::kResetLogData, "[]");
  EXPECT_EQ(app.Call("SessionIndex", "[1, 10]").value, "[]");
}

// SessionIndex takes a batch number from 1 and a count from 1 to 2000, as
// plain JSON whole numbers; anything else is refused, saying which and why.
TEST(AppSessions, session_index_refuses_bad_arguments) {
  KeptSession kept(0);
  const struct {
    const char* args;
    const char* error;
  } cases[] = {
      {"[0, 1]",
       "App.SessionIndex argument 1: 0 is not a batch number (a whole number from 1 to "
       "9007199254740991)"},
      {"[1.5, 1]",
       "App.SessionIndex argument 1: 1.5 is not a batch number (a whole number from 1 to "
       "9007199254740991)"},
      {R"(["1", 1])",
       "App.SessionIndex argument 1: \"1\" is not a batch number (a whole number from 1 to "
       "9007199254740991)"},
      {"[9007199254740992, 1]",
       "App.SessionIndex argument 1: 9007199254740992 is not a batch number (a whole number from "
       "1 to 9007199254740991)"},
      {"[1, 0]",
       "App.SessionIndex argument 2: 0 is not a count of batches (a whole number from 1 to 2000)"},
      {"[1, 2001]",
       "App.SessionIndex argument 2: 2001 is not a count of batches (a whole number from 1 to "
       "2000)"},
      {"[1, -3]",
       "App.SessionIndex argument 2: -3 is not a count of batches (a whole number from 1 to "
       "2000)"},
      {"[1, null]",
       "App.SessionIndex argument 2: null is not a count of batches (a whole number from 1 to "
       "2000)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kept.s.app->Call("SessionIndex", c.args).error, c.error) << c.args;
  }
  const shell::CallOutcome empty = kept.s.app->Call("SessionIndex", "[1, 2000]");
  ASSERT_TRUE(empty.ok()) << empty.error;
  EXPECT_EQ(empty.value, "[]");

  EnvGuard env;
  env.Set("STORE", "off");
  KeptSession off(0);
  EXPECT_EQ(off.s.app->Call("SessionIndex", "[1, 1]").error,
            "App.SessionIndex: records are not stored (STORE is off)");
}

TEST(AppSessions, refuses_ids_that_name_no_stored_session) {
  StateHome home;
  Started s(true);
  const struct {
    const char* method;
    const char* args;
    const char* error;
  } cases[] = {
      {"OpenSession", R"(["../x"])", "App.OpenSession: no stored session ../x"},
      {"OpenSession", R"(["20261216-094102-1"])",
       "App.OpenSession: no stored session 20261216-094102-1"},
      {"OpenSession", "[null]", "App.OpenSession argument 1: not a string"},
      {"DeleteSession", R"(["a/b"])", ""},
  };
  for (const auto& c : cases) {
    const shell::CallOutcome out = s.app->Call(c.method, c.args);
    EXPECT_FALSE(out.ok()) << c.method << " " << c.args;
    if (*c.error != '\0') {
      EXPECT_EQ(out.error, c.error);
    }
  }
  EXPECT_TRUE(s.shell.Events().empty());
}

}  // namespace
}  // namespace lumaxo::app
