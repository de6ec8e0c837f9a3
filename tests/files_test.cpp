/*
 * Runs the app's log-file features end to end against a FakeShell: file names built from a time
 * stamp and a cleaned job id, suffixes for colliding names, replacing writes, single and per-job
 * saves, saves sent in parts through the bridge, and loads that read files on a work queue. A
 * Harness pairs an App with the fake, whose queued answers are what each file dialog returns and
 * whose recorded events and dialogs the tests inspect. A load only queues work, so a test waits
 * for the queue before reading the events it produced. Progress and source keys are read back from
 * the recorded event payloads.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/file_names.h"
#include "fake_shell.h"
#include "json/json.h"
#include "stderr_capture.h"
#include "temp_dir.h"
#include "util/atomic_write.h"
#include "util/work_queue.h"

namespace lumaxo::app {
namespace {

namespace fs = std::filesystem;
using shell::DialogKind;
using testing::FakeShell;
using testing::ReadFile;
using testing::StderrCapture;
using testing::TempDir;

// kSaved is the dialog text expected after a save that wrote everything. kSomeFailed is the
// closing text expected when at least one job of a per-job save could not be written.
const std::string kSaved = "저장이 완료 됐습니다.";
const std::string kSomeFailed = "일부 파일 저장을 실패 했습니다.";

// Fills std::tm the way the C library counts: the year from 1900 and the month from 0. For example
// localTime(2023, 3, 3, 14, 5, 9) gives tm_year 123 and tm_mon 2. The other fields stay zero.
std::tm localTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

// Returns bare file names, sorted so that comparisons do not depend on the order the directory
// lists them in.
std::vector<std::string> filesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
// bits, so a regular file written as 0644 compares equal to 0644u. A failed stat is recorded as a
// test failure and then yields 0 from the zeroed struct.
unsigned mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// An App wired to a fake shell, as after startup.
struct Harness {
  FakeShell shell;
  App app;
  // Pointing ctx at the fake before any call lets the tests see every dialog and event the App
  // asks the shell for.
  Harness() { app.ctx = &shell; }

  // Load Files as the menu runs it, then waits for the load thread.
  void Load() {
    // loadLogData returns once the reading is queued, so waitForLoads must follow before the
    // recorded events show the load.
    app.loadLogData();
    app.waitForLoads();
  }
  // Keeps events of one name in the order they were recorded. Added selects the addLogData events
  // that carry loaded records to the page.
  std::vector<FakeShell::Event> Named(std::string_view name) const {
    std::vector<FakeShell::Event> out;
    for (auto& e : shell.Events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  std::vector<FakeShell::Event> Added() const { return Named("addLogData"); }
};

// Fixes level, service, time and function so tests vary only the job id and the data. The field
// order matches the keys the encoder writes: level, jobId, serviceName, time, functionName, data.
model::LogData record(std::string jobId, std::string data) {
  return {"Info", std::move(jobId), "svc", "2023-03-03 14:05:09", "main", std::move(data)};
}

// The batch carried by one "addLogData" event, and its source key.
struct Emitted {
  model::Batch batch;
  std::string source;
  // Starts true, so an event that fails to decode leaves continues true and source empty. Callers
  // that expect false or a "file:" source then also fail.
  bool continues = true;
};

// The expectations run before the ok check, so a malformed event fails the test. Fields are copied
// out only when decoding succeeded.
Emitted parseAddLogData(const FakeShell::Event& event) {
  EXPECT_EQ(event.name, "addLogData");
  auto decoded = testing::ReadRecords(event);
  EXPECT_TRUE(decoded.ok()) << decoded.error;
  Emitted out;
  out.batch = std::move(decoded.value.records);
  // A loaded file is a source of its own and never continues another.
  EXPECT_TRUE(decoded.value.source.starts_with("file:")) << decoded.value.source;
  EXPECT_FALSE(decoded.value.continues);
  if (decoded.ok()) {
    out.source = decoded.value.source;
    out.continues = decoded.value.continues;
  }
  return out;
}

TEST(LogFileName, BuildsStampAndSafeJobId) {
  const std::tm at = localTime(2023, 3, 3, 14, 5, 9);
  const struct {
    std::string jobId;
    std::string name;
  } cases[] = {
      {"job-7", "20230303140509_job-7.json"},
      {"a/b\\c", "20230303140509_a_b_c.json"},
      {"x:y*z?\"<w>|v", "20230303140509_x_y_z___w__v.json"},
      {std::string("t\tn\nc\x01z\x1f") + std::string(1, '\0'), "20230303140509_t_n_c_z__.json"},
      {"작업 1.5 (ok)", "20230303140509_작업 1.5 (ok).json"},
      {"", "20230303140509_.json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LogFileName(at, c.jobId), c.name) << c.jobId;
  }
  // Midnight still writes two digits each for hour, minute and second.
  EXPECT_EQ(LogFileName(localTime(2024, 12, 31, 0, 0, 0), "j"), "20241231000000_j.json");
}

// Every name returned is added to taken. A taken name gets "-N" before ".json", with N starting at
// 2. An already suffixed name counts as a base of its own. Trace: the second "1_a_b.json" gets
// "-2", "1_a_b-2.json" is now taken and becomes "1_a_b-2-2.json", and a third "1_a_b.json" skips
// the taken -2 and gets "-3".
TEST(ClaimName, GivesLaterCollidingNamesASuffix) {
  std::set<std::string> taken;
  EXPECT_EQ(ClaimName("1_a_b.json", taken), "1_a_b.json");
  EXPECT_EQ(ClaimName("1_a_b.json", taken), "1_a_b-2.json");
  EXPECT_EQ(ClaimName("1_a_b-2.json", taken), "1_a_b-2-2.json");
  EXPECT_EQ(ClaimName("1_a_b.json", taken), "1_a_b-3.json");
  EXPECT_EQ(ClaimName("1_c.json", taken), "1_c.json");
}

// A newly created file ends with mode 0644.
TEST(WriteFileReplacing, WritesReplacesAndSetsMode) {
  TempDir dir;
  const fs::path target = dir.Path() / "out.json";
  ASSERT_TRUE(util::WriteFileReplacing(target.string(), "first").ok());
  EXPECT_EQ(ReadFile(target), "first");
  EXPECT_EQ(mode(target), 0644u);

  // An existing file, even a private one, is replaced whole and ends 0644.
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  ASSERT_TRUE(util::WriteFileReplacing(target.string(), "2").ok());
  EXPECT_EQ(ReadFile(target), "2");
  EXPECT_EQ(mode(target), 0644u);
  EXPECT_EQ(filesIn(dir.Path()), std::vector<std::string>{"out.json"});
}

// Two routes to failure share one error form, "write <target>: " followed by a reason. One is a
// directory sitting at the target name; the other is a parent folder that does not exist.
TEST(WriteFileReplacing, FailureLeavesNothingBehind) {
  TempDir dir;
  // A folder in the way of the final name: the bytes are written, the
  // rename fails, and neither the folder nor a temporary file may remain
  // changed or behind.
  const fs::path inTheWay = dir.Path() / "busy.json";
  fs::create_directory(inTheWay);
  fs::path missing = dir.Path() / "no-such-folder" / "x.json";
  for (const fs::path& target : {inTheWay, missing}) {
    const Result<void> written = util::WriteFileReplacing(target.string(), "data");
    EXPECT_FALSE(written.ok()) << target;
    EXPECT_TRUE(written.error.starts_with("write " + target.string() + ": ")) << written.error;
  }
  // The folder still exists and is empty, and busy.json is the only entry in dir, so no temporary
  // file outlived either failure.
  EXPECT_TRUE(fs::is_directory(inTheWay));
  EXPECT_TRUE(fs::is_empty(inTheWay));
  EXPECT_EQ(filesIn(dir.Path()), std::vector<std::string>{"busy.json"});
}

TEST(SaveLogData, WritesExactBytes) {
  const struct {
    const char* what;
    model::Batch records;
    std::string bytes;
  } cases[] = {
      {"empty list", {}, "[]"},
      {"all fields, in key order",
       {{"Info", "job-7", "svc", "2023-03-03 14:05:09", "main", "hello"}},
       R"([{"level":"Info","jobId":"job-7","serviceName":"svc","time":"2023-03-03 14:05:09",)"
       R"("functionName":"main","data":"hello"}])"},
      {"escapes",
       {{"", "", "", "", "", "a\nb\r\t\"q\\<&>/\x01\u2028\u2029é\xff z"}},
       R"([{"level":"","jobId":"","serviceName":"","time":"","functionName":"",)"
       R"("data":"a\nb\r\t\"q\\\u003c\u0026\u003e/\u0001\u2028\u2029é\ufffd z"}])"},
      {"two records in order",
       {record("j", "1"), record("j", "2")},
       R"([{"level":"Info","jobId":"j","serviceName":"svc","time":"2023-03-03 14:05:09",)"
       R"("functionName":"main","data":"1"},{"level":"Info","jobId":"j","serviceName":"svc",)"
       R"("time":"2023-03-03 14:05:09","functionName":"main","data":"2"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // A fresh TempDir and Harness per case keeps the dialog count starting at zero. The queued
    // answer is the chosen path with an empty error.
    Harness h;
    const fs::path target = dir.Path() / "chosen.json";
    h.shell.saveAnswers.push_back({target.string(), ""});
    h.app.SaveLogData("job-7", c.records);
    EXPECT_EQ(ReadFile(target), c.bytes);
    EXPECT_EQ(mode(target), 0644u);
    ASSERT_EQ(h.shell.Dialogs().size(), 1u);
    EXPECT_EQ(h.shell.Dialogs()[0].kind, DialogKind::Info);
    EXPECT_EQ(h.shell.Dialogs()[0].title, "");
    EXPECT_EQ(h.shell.Dialogs()[0].text, kSaved);
  }
}

// The page hands a large save over in parts through the bridge; the parts
// must give the file that one call gives, and the save runs only at the last.
TEST(SaveInParts, PartsGiveTheFileOfOneCall) {
  // The "no" key is one the model has no field for. The reference file comes from one bridge call
  // with the whole array, so the parts are checked against the app's own output rather than
  // against hand-written bytes.
  const std::string rec1 = R"({"level":"Info","jobId":"j","data":"a\u00e9\n","no":1})";
  const std::string rec2 = R"({"level":"Warn","jobId":"j","data":"b","no":2})";
  const std::string rec3 = R"({"level":"Error","jobId":"j","data":"c","no":3})";
  const std::string whole = "[" + rec1 + "," + rec2 + "," + rec3 + "]";

  TempDir dir;
  Harness one;
  one.shell.saveAnswers.push_back({(dir.Path() / "one.json").string(), ""});
  // Call takes a method name and a JSON array of arguments, here the job id and the record list.
  ASSERT_TRUE(one.app.Call("SaveLogData", R"(["j",)" + whole + "]").ok());

  struct Part {
    std::string records;     // JSON
    bool continues = false;  // its first record's data is the rest of the last one's
  };
  // rec1 in pieces: the record with its data's first piece, then parts that
  // continue it (only their first record's data counts).
  const std::string rec1Begins = R"({"level":"Info","jobId":"j","data":"a","no":1})";
  const struct {
    const char* what;
    std::vector<Part> parts;
  } cases[] = {
      {"one part", {{whole}}},
      {"a part per record", {{"[" + rec1 + "]"}, {"[" + rec2 + "]"}, {"[" + rec3 + "]"}}},
      {"empty parts around",
       {{"[]"}, {"[" + rec1 + "," + rec2 + "]"}, {"[]"}, {"[" + rec3 + "]"}, {"[]"}}},
      {"a record's data in pieces",
       {{"[" + rec1Begins + "]"},
        {R"([{"data":"\u00e9"}])", true},
        {R"([{"level":"Warn","data":"\n"},)" + rec2 + "," + rec3 + "]", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    const fs::path target = dir.Path() / "parts.json";
    h.shell.saveAnswers.push_back({target.string(), ""});
    // The arguments are save id, job id, records, whether this is the last part, and, when true,
    // the continues flag. Only the last part opens the save dialog.
    for (std::size_t i = 0; i < c.parts.size(); ++i) {
      const bool last = i + 1 == c.parts.size();
      const Part& part = c.parts[i];
      // A save of another id in between changes nothing.
      ASSERT_TRUE(h.app.Call("SaveLogDataPart", R"(["other","x",[)" + rec1 + "],false]").ok());
      EXPECT_TRUE(h.shell.FileDialogs().empty());
      // The flag `continues` may be left out when false.
      const auto out = h.app.Call("SaveLogDataPart", R"(["s1","j",)" + part.records +
                                                         (last ? ",true" : ",false") +
                                                         (part.continues ? ",true]" : "]"));
      ASSERT_TRUE(out.ok()) << out.error;
      EXPECT_EQ(h.shell.FileDialogs().size(), last ? 1u : 0u);
    }
    EXPECT_EQ(h.shell.FileDialogs()[0].options.title, "Save Log");
    // The pieced file must match one.json byte for byte, so parts joined in order give exactly the
    // file one call gives.
    EXPECT_EQ(ReadFile(target), ReadFile(dir.Path() / "one.json"));
    ASSERT_EQ(h.shell.Dialogs().size(), 1u);
    EXPECT_EQ(h.shell.Dialogs()[0].text, kSaved);
  }
}

// "Save As All" and "Save Shown As" take the same parts and write the same
// files; only their dialog's title differs. Each collects its own parts: a
// part of the other under the same save id joins nothing.
TEST(SaveInParts, SaveAllAndSaveShownPartsGiveTheFilesOfOneSaveAllCall) {
  // The reference folder comes from one SaveAllLogData call, whose argument maps each job id to
  // its records. "gamma" has an empty list, and the later count of three files shows such a job
  // still gets a file.
  const std::string a1 = R"({"level":"Info","jobId":"alpha","data":"1","no":1})";
  const std::string a2 = R"({"level":"Info","jobId":"alpha","data":"2","no":2})";
  const std::string b1 = R"({"level":"Info","jobId":"beta","data":"34","no":1})";
  TempDir one;
  Harness h1;
  h1.shell.folderAnswers.push_back({one.Path().string(), ""});
  ASSERT_TRUE(h1.app
                  .Call("SaveAllLogData", R"([{"alpha":[)" + a1 + "," + a2 + R"(],"beta":[)" + b1 +
                                              R"(],"gamma":[]}])")
                  .ok());

  const struct {
    std::string method;
    std::string other;  // the other save in parts
    std::string title;
  } cases[] = {
      {"SaveAllLogDataPart", "SaveShownLogDataPart", "Save All Log"},
      {"SaveShownLogDataPart", "SaveAllLogDataPart", "Save Shown As"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    TempDir parts;
    Harness h;
    h.shell.folderAnswers.push_back({parts.Path().string(), ""});
    // Wraps each call so a refused part is reported without ending the case early.
    auto call = [&](const std::string& method, const std::string& args) {
      const auto out = h.app.Call(method, args);
      EXPECT_TRUE(out.ok()) << out.error;
    };
    // The other method's part comes first under the same id "s". If the two joined, its "x" record
    // would show up in alpha's file and the comparison would fail.
    call(c.other, R"(["s",{"alpha":[{"level":"Info","jobId":"alpha","data":"x"}]},false])");
    // A job's records split across parts, beta's one record in two pieces; a
    // job with no records named once.
    const std::string b1Begins = R"({"level":"Info","jobId":"beta","data":"3","no":1})";
    // Here the arguments are save id, a map of job to records, the last flag and an optional
    // continues flag. Trace: alpha's a1 and a2 come in two parts. beta's b1 begins with data "3",
    // and the next part continues it with "4", giving "34". gamma is named only in the final part,
    // with no records.
    call(c.method, R"(["s",{"alpha":[)" + a1 + R"(]},false])");
    call(c.method, R"(["s",{"alpha":[)" + a2 + R"(],"beta":[)" + b1Begins + R"(]},false])");
    call(c.method, R"(["s",{"beta":[{"data":"4"}]},false,true])");
    EXPECT_TRUE(h.shell.FileDialogs().empty());
    call(c.method, R"(["s",{"gamma":[]},true])");
    ASSERT_EQ(h.shell.FileDialogs().size(), 1u);
    // Both methods use a folder dialog with no default name that may create directories; only the
    // title differs.
    EXPECT_EQ(h.shell.FileDialogs()[0].which, "folder");
    EXPECT_EQ(h.shell.FileDialogs()[0].options.title, c.title);
    EXPECT_EQ(h.shell.FileDialogs()[0].options.defaultFilename, "");
    EXPECT_TRUE(h.shell.FileDialogs()[0].options.canCreateDirectories);

    // Names carry the time, so the files are compared by their job part.
    auto byJob = [](const fs::path& folder) {
      std::map<std::string, std::string> out;
      for (const auto& name : filesIn(folder))
        out[name.substr(name.find('_'))] = ReadFile(folder / name);
      return out;
    };
    EXPECT_EQ(byJob(parts.Path()).size(), 3u);
    EXPECT_EQ(byJob(parts.Path()), byJob(one.Path()));
    ASSERT_EQ(h.shell.Dialogs().size(), 1u);
    EXPECT_EQ(h.shell.Dialogs()[0].text, kSaved);
  }
}

// A refused part makes the call fail and drops what id "s" had gathered, so an empty last part
// under "s" writes "[]". The level 5 is refused because a number stands where the decoder wants a
// string.
TEST(SaveInParts, ARefusedPartDropsWhatCameBefore) {
  TempDir dir;
  Harness h;
  const fs::path target = dir.Path() / "t.json";
  h.shell.saveAnswers.push_back({target.string(), ""});
  const std::string rec = R"({"level":"Info","jobId":"j","data":"old","no":1})";
  ASSERT_TRUE(h.app.Call("SaveLogDataPart", R"(["s","j",[)" + rec + "],false]").ok());
  EXPECT_FALSE(h.app.Call("SaveLogDataPart", R"(["s","j",[{"level":5}],false])").ok());
  // The same id starts afresh.
  ASSERT_TRUE(h.app.Call("SaveLogDataPart", R"(["s","j",[],true])").ok());
  EXPECT_EQ(ReadFile(target), "[]");

  // A part that continues a record no part began, in either form.
  const auto lone = h.app.Call("SaveLogDataPart", R"(["t","j",[{"data":"x"}],false,true])");
  EXPECT_EQ(lone.error, "App.SaveLogDataPart: a part continues a record that no part began");
  TempDir folder;
  h.shell.folderAnswers.push_back({folder.Path().string(), ""});
  ASSERT_TRUE(h.app.Call("SaveAllLogDataPart", R"(["u",{"j":[)" + rec + "]},false]").ok());
  EXPECT_FALSE(h.app.Call("SaveAllLogDataPart", R"(["u",{"k":[{"data":"x"}]},false,true])").ok());
  ASSERT_TRUE(h.app.Call("SaveAllLogDataPart", R"(["u",{"j":[]},true])").ok());
  const auto files = filesIn(folder.Path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(ReadFile(folder.Path() / files[0]), "[]");
}

// Parts of a save that a lost page had not finished are dropped: the page
// that loads after it starts its saves afresh, and nothing old joins them.
TEST(SaveInParts, ALostPageDropsItsUnfinishedParts) {
  // PageLost drops every unfinished save in parts and logs how many saves and records it dropped.
  // Here there are three saves, because the id "a" under SaveAll and under SaveShown counts as
  // two, each holding one record.
  const std::string old = R"({"level":"Info","jobId":"j","data":"old","no":1})";
  const std::string kept = R"({"level":"Info","jobId":"j","data":"new","no":2})";
  TempDir dir;
  Harness h;
  h.shell.saveAnswers.push_back({(dir.Path() / "one.json").string(), ""});
  ASSERT_TRUE(h.app.Call("SaveLogDataPart", R"(["s","j",[)" + old + "],false]").ok());
  ASSERT_TRUE(h.app.Call("SaveAllLogDataPart", R"(["a",{"j":[)" + old + "]},false]").ok());
  ASSERT_TRUE(h.app.Call("SaveShownLogDataPart", R"(["a",{"j":[)" + old + "]},false]").ok());
  StderrCapture log;
  h.app.PageLost();
  EXPECT_NE(log.Text().find("the page was lost during 3 save(s); dropped the 3 records"),
            std::string::npos)
      << log.Text();

  // The same ids again (which a real page never reuses) find nothing left.
  auto onlyTheNewRecord = [](const std::string& saved) {
    return saved.find(R"("data":"new")") != std::string::npos &&
           saved.find(R"("data":"old")") == std::string::npos;
  };
  ASSERT_TRUE(h.app.Call("SaveLogDataPart", R"(["s","j",[)" + kept + "],true]").ok());
  EXPECT_PRED1(onlyTheNewRecord, ReadFile(dir.Path() / "one.json"));
  for (const char* method : {"SaveAllLogDataPart", "SaveShownLogDataPart"}) {
    SCOPED_TRACE(method);
    TempDir into;
    h.shell.folderAnswers.push_back({into.Path().string(), ""});
    ASSERT_TRUE(h.app.Call(method, R"(["a",{"j":[)" + kept + "]},true]").ok());
    const auto files = filesIn(into.Path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_PRED1(onlyTheNewRecord, ReadFile(into.Path() / files[0]));
  }
  // Nothing left to drop: nothing to say.
  StderrCapture quiet;
  h.app.PageLost();
  EXPECT_EQ(quiet.Text(), "");
}

// The clock may cross a second during the call, so the proposed name may carry either the stamp
// taken before or the one taken after. The regex pins 14 digits followed by the cleaned id
// "a_b_c".
TEST(SaveLogData, ShowsSaveDialogWithProposedName) {
  Harness h;
  const std::tm before = LocalNow();
  h.app.SaveLogData("a/b:c", {record("a/b:c", "x")});
  const std::tm after = LocalNow();

  ASSERT_EQ(h.shell.FileDialogs().size(), 1u);
  const auto d = h.shell.FileDialogs()[0];
  EXPECT_EQ(d.which, "save");
  EXPECT_EQ(d.options.title, "Save Log");
  ASSERT_EQ(d.options.filters.size(), 1u);
  EXPECT_EQ(d.options.filters[0].label, "Log Files (*.json)");
  EXPECT_EQ(d.options.filters[0].pattern, "*.json");
  EXPECT_TRUE(d.options.canCreateDirectories);
  EXPECT_FALSE(d.options.showHiddenFiles);
  const std::string name = d.options.defaultFilename;
  EXPECT_TRUE(name == LogFileName(before, "a/b:c") || name == LogFileName(after, "a/b:c")) << name;
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(\d{14}_a_b_c\.json)"))) << name;
}

// A cancel (empty path, empty error) shows no dialog. A dialog error shows its own text in an
// Error dialog. Write failures show an Error dialog naming the path. In no case is anything added
// to the page.
TEST(SaveLogData, ReportsDialogAndWriteOutcomes) {
  TempDir dir;
  // A directory is placed where the "folder in the way" case will try to write its file.
  fs::create_directory(dir.Path() / "folder.json");
  const struct {
    const char* what;
    shell::PathResult answer;
    bool expectDialog;
    DialogKind kind;
    std::string textPart;  // expected inside the dialog's text
  } cases[] = {
      {"cancelled", {"", ""}, false, DialogKind::Info, ""},
      {"dialog error", {"", "dialog broke"}, true, DialogKind::Error, "dialog broke"},
      {"missing folder",
       {(dir.Path() / "nope" / "x.json").string(), ""},
       true,
       DialogKind::Error,
       (dir.Path() / "nope" / "x.json").string()},
      {"folder in the way",
       {(dir.Path() / "folder.json").string(), ""},
       true,
       DialogKind::Error,
       (dir.Path() / "folder.json").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    h.shell.saveAnswers.push_back(c.answer);
    h.app.SaveLogData("j", {record("j", "x")});
    const auto dialogs = h.shell.Dialogs();
    ASSERT_EQ(dialogs.size(), c.expectDialog ? 1u : 0u);
    if (c.expectDialog) {
      EXPECT_EQ(dialogs[0].kind, c.kind);
      EXPECT_EQ(dialogs[0].title, "");
      EXPECT_NE(dialogs[0].text.find(c.textPart), std::string::npos) << dialogs[0].text;
    }
    EXPECT_TRUE(h.Added().empty());
  }
  // Nothing was written by any of the failed or cancelled saves.
  EXPECT_EQ(filesIn(dir.Path()), std::vector<std::string>{"folder.json"});
  EXPECT_TRUE(fs::is_empty(dir.Path() / "folder.json"));
}

// Uses one folder dialog with no filters. Each job's file holds exactly json::EncodeLogList of
// that job's records and has mode 0644.
TEST(SaveAllLogData, WritesOneFilePerJob) {
  TempDir dir;
  Harness h;
  h.shell.folderAnswers.push_back({dir.Path().string(), ""});
  const std::map<std::string, model::Batch> jobs = {
      {"alpha", {record("alpha", "1"), record("alpha", "2")}},
      {"beta", {record("beta", "3")}},
  };
  h.app.SaveAllLogData(jobs);

  ASSERT_EQ(h.shell.FileDialogs().size(), 1u);
  const auto d = h.shell.FileDialogs()[0];
  EXPECT_EQ(d.which, "folder");
  EXPECT_EQ(d.options.title, "Save All Log");
  EXPECT_TRUE(d.options.filters.empty());
  EXPECT_EQ(d.options.defaultFilename, "");
  EXPECT_TRUE(d.options.canCreateDirectories);
  EXPECT_FALSE(d.options.showHiddenFiles);

  const auto names = filesIn(dir.Path());
  ASSERT_EQ(names.size(), 2u);
  for (const auto& name : names) {
    std::smatch m;
    // The group captures the job id after the stamp. \w+ is enough because these ids contain only
    // letters.
    ASSERT_TRUE(std::regex_match(name, m, std::regex(R"(\d{14}_(\w+)\.json)"))) << name;
    EXPECT_EQ(ReadFile(dir.Path() / name), json::EncodeLogList(jobs.at(m[1].str())));
    EXPECT_EQ(mode(dir.Path() / name), 0644u);
  }
  ASSERT_EQ(h.shell.Dialogs().size(), 1u);
  EXPECT_EQ(h.shell.Dialogs()[0].kind, DialogKind::Info);
  EXPECT_EQ(h.shell.Dialogs()[0].text, kSaved);
}

// All three ids clean to "a_b", so the later ones get "-2" and "-3" and no file replaces another.
// Contents are compared as a set because the test does not pin which job gets which suffix.
TEST(SaveAllLogData, CollidingNamesDoNotOverwrite) {
  TempDir dir;
  Harness h;
  h.shell.folderAnswers.push_back({dir.Path().string(), ""});
  // All three become "..._a_b.json" after the replacement.
  const std::map<std::string, model::Batch> jobs = {
      {"a/b", {record("a/b", "slash")}},
      {"a:b", {record("a:b", "colon")}},
      {"a_b", {record("a_b", "underscore")}},
  };
  h.app.SaveAllLogData(jobs);

  std::set<std::string> contents;
  for (const auto& name : filesIn(dir.Path())) {
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(\d{14}_a_b(-[23])?\.json)"))) << name;
    contents.insert(ReadFile(dir.Path() / name));
  }
  std::set<std::string> expected;
  for (const auto& [id, records] : jobs) expected.insert(json::EncodeLogList(records));
  EXPECT_EQ(contents, expected);
  ASSERT_EQ(h.shell.Dialogs().size(), 1u);
  EXPECT_EQ(h.shell.Dialogs()[0].text, kSaved);
}

// An empty map still asks for a folder and reports success, while writing no file.
TEST(SaveAllLogData, NoJobsShowsFolderDialogThenInfo) {
  TempDir dir;
  Harness h;
  h.shell.folderAnswers.push_back({dir.Path().string(), ""});
  h.app.SaveAllLogData({});
  EXPECT_EQ(h.shell.FileDialogs().size(), 1u);
  ASSERT_EQ(h.shell.Dialogs().size(), 1u);
  EXPECT_EQ(h.shell.Dialogs()[0].kind, DialogKind::Info);
  EXPECT_EQ(h.shell.Dialogs()[0].title, "");
  EXPECT_EQ(h.shell.Dialogs()[0].text, kSaved);
  EXPECT_TRUE(filesIn(dir.Path()).empty());
}

// A cancel shows no dialog. A dialog error shows exactly its text, and every dialog shown must be
// an Error.
TEST(SaveAllLogData, CancelledOrFailedFolderDialogWritesNothing) {
  const struct {
    shell::PathResult answer;
    std::vector<std::string> texts;
  } cases[] = {
      {{"", ""}, {}},
      {{"", "no folder today"}, {"no folder today"}},
  };
  for (const auto& c : cases) {
    Harness h;
    h.shell.folderAnswers.push_back(c.answer);
    h.app.SaveAllLogData({{"j", {record("j", "x")}}});
    std::vector<std::string> texts;
    for (const auto& d : h.shell.Dialogs()) {
      EXPECT_EQ(d.kind, DialogKind::Error);
      texts.push_back(d.text);
    }
    EXPECT_EQ(texts, c.texts);
  }
}

// The failing job gets its own Error dialog naming its file, yet the jobs "a" and "z" around it
// are still written. A final Error dialog with kSomeFailed then takes the place of kSaved, so two
// dialogs appear in that order.
TEST(SaveAllLogData, FailingJobStillWritesOthersThenSummary) {
  TempDir dir;
  Harness h;
  h.shell.folderAnswers.push_back({dir.Path().string(), ""});
  // A job id far past the file-name length limit: its write fails between
  // two jobs that succeed.
  const std::string longId = "m" + std::string(300, 'x');
  h.app.SaveAllLogData({
      {"a", {record("a", "first")}},
      {longId, {record(longId, "lost")}},
      {"z", {record("z", "last")}},
  });

  const auto names = filesIn(dir.Path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names[0].ends_with("_a.json")) << names[0];
  EXPECT_TRUE(names[1].ends_with("_z.json")) << names[1];
  EXPECT_EQ(ReadFile(dir.Path() / names[1]), json::EncodeLogList({record("z", "last")}));

  const auto dialogs = h.shell.Dialogs();
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[0].kind, DialogKind::Error);
  EXPECT_NE(dialogs[0].text.find("_m" + std::string(300, 'x') + ".json"), std::string::npos)
      << dialogs[0].text;
  EXPECT_EQ(dialogs[1].kind, DialogKind::Error);
  EXPECT_EQ(dialogs[1].title, "");
  EXPECT_EQ(dialogs[1].text, kSomeFailed);
}

// Each chosen file emits its own addLogData event with its own source. No dialog appears on
// success. The second file's record has every field empty except data.
TEST(LoadLogData, ShowsOpenDialogAndEmitsOneBatchPerFile) {
  TempDir dir;
  Harness h;
  const model::Batch first = {record("a", "1"), record("b", "2")};
  const model::Batch second = {{"", "", "", "", "", "continued?"}};
  h.shell.openAnswers.push_back({{dir.Write("1.json", json::EncodeLogList(first)).string(),
                                  dir.Write("2.json", json::EncodeLogList(second)).string()},
                                 ""});
  h.Load();

  ASSERT_EQ(h.shell.FileDialogs().size(), 1u);
  const auto d = h.shell.FileDialogs()[0];
  EXPECT_EQ(d.which, "open");
  EXPECT_EQ(d.options.title, "Load Log");
  ASSERT_EQ(d.options.filters.size(), 1u);
  EXPECT_EQ(d.options.filters[0].label, "Log Files (*.json)");
  EXPECT_EQ(d.options.filters[0].pattern, "*.json");
  EXPECT_EQ(d.options.defaultFilename, "");
  EXPECT_FALSE(d.options.canCreateDirectories);
  EXPECT_FALSE(d.options.showHiddenFiles);

  const auto events = h.Added();
  ASSERT_EQ(events.size(), 2u);
  const Emitted e1 = parseAddLogData(events[0]);
  const Emitted e2 = parseAddLogData(events[1]);
  EXPECT_EQ(e1.batch, first);
  EXPECT_EQ(e2.batch, second);
  EXPECT_FALSE(e1.continues);
  EXPECT_FALSE(e2.continues);
  EXPECT_NE(e1.source, e2.source);
  EXPECT_TRUE(h.shell.Dialogs().empty());

  // Loading the same file again is a new source too.
  h.shell.openAnswers.push_back({{(dir.Path() / "1.json").string()}, ""});
  h.Load();
  ASSERT_EQ(h.Added().size(), 3u);
  const Emitted e3 = parseAddLogData(h.Added()[2]);
  EXPECT_NE(e3.source, e1.source);
  EXPECT_NE(e3.source, e2.source);
}

// A large file reaches the page as several events of one source, none
// continuing another, that hold its records whole and in order; the next
// file starts a source of its own.
TEST(LoadLogData, LargeFileArrivesInPartsOfOneSource) {
  // There are 20000 records of about 500 bytes each. Every 997th one (i = 0, 997, …) is 5000
  // bytes, and record 6000 is 5u << 20 = 5,242,880 bytes, larger than one part. At least four
  // events means the big file came in at least three, plus one for after.json.
  TempDir dir;
  Harness h;
  model::Batch big;
  for (int i = 0; i < 20000; ++i) {
    // Some records far longer than the rest, one of them longer than a part.
    std::string data =
        "record " + std::to_string(i) + " " + std::string(i % 997 == 0 ? 5000 : 500, 'x');
    if (i == 6000) data.assign(5u << 20, 'y');
    big.push_back(record("job-" + std::to_string(i % 3), std::move(data)));
  }
  const model::Batch after = {record("z", "next file")};
  h.shell.openAnswers.push_back({{dir.Write("big.json", json::EncodeLogList(big)).string(),
                                  dir.Write("after.json", json::EncodeLogList(after)).string()},
                                 ""});
  h.Load();
  EXPECT_TRUE(h.shell.Dialogs().empty());

  const auto events = h.Added();
  ASSERT_GE(events.size(), 4u);
  model::Batch joined;
  const std::string source = parseAddLogData(events[0]).source;
  // Every event but the last must share the big file's source and be non-empty. Joined in order,
  // they must equal the file's records exactly, so no record is split, lost or reordered.
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    Emitted part = parseAddLogData(events[i]);
    EXPECT_EQ(part.source, source) << "part " << i;
    EXPECT_FALSE(part.batch.empty()) << "part " << i;
    joined.insert(joined.end(), part.batch.begin(), part.batch.end());
  }
  EXPECT_EQ(joined, big);
  const Emitted last = parseAddLogData(events.back());
  EXPECT_EQ(last.batch, after);
  EXPECT_NE(last.source, source);
}

// The decoder accepts extra keys in any order and matches key names regardless of letter case. A
// missing key, a null value or a null element gives empty strings. Whitespace around the list is
// allowed, escapes are decoded, and a top-level null is an empty list. An empty result still
// arrives as one event holding an empty batch.
TEST(LoadLogData, DecodesFilesFromOtherTools) {
  const model::LogData full = {"Warn", "j1", "s", "2023-03-03 14:05:09", "f", "d"};
  const struct {
    const char* what;
    std::string content;
    model::Batch expected;
  } cases[] = {
      {"extra keys and other order",
       R"([{"no":7,"data":"d","functionName":"f","extra":{"x":[1]},"time":"2023-03-03 14:05:09",)"
       R"("serviceName":"s","jobId":"j1","level":"Warn"}])",
       {full}},
      {"other letter case",
       R"([{"LEVEL":"Warn","JobID":"j1","servicename":"s","Time":"2023-03-03 14:05:09",)"
       R"("FunctionName":"f","DATA":"d"}])",
       {full}},
      {"missing keys and null values",
       R"([{"jobId":"j1","data":null},{}])",
       {{"", "j1", "", "", "", ""}, {}}},
      {"null elements", R"([null,{"level":"Info"},null])", {{}, {"Info", "", "", "", "", ""}, {}}},
      {"white space around", " \n[ ]\t\r\n ", {}},
      {"escaped text", R"([{"data":"a\nb\u003c\u00e9"}])", {{"", "", "", "", "", "a\nb<é"}}},
      {"top-level null", "null", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Harness h;
    h.shell.openAnswers.push_back({{dir.Write("f.json", c.content).string()}, ""});
    h.Load();
    EXPECT_TRUE(h.shell.Dialogs().empty());
    const auto events = h.Added();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(parseAddLogData(events[0]).batch, c.expected);
  }
}

// The decoder refuses a top-level object or string, a number element, a number value, non-JSON
// text, an empty file, a UTF-8 byte-order mark and trailing text.
TEST(LoadLogData, UndecodableFileShowsDecoderErrorAndAddsNothing) {
  const struct {
    const char* what;
    std::string content;
  } cases[] = {
      {"top-level object", R"({"level":"Info"})"},
      {"top-level string", R"("x")"},
      {"number element", R"([{"level":"Info"},1])"},
      {"number value", R"([{"level":5}])"},
      {"not JSON", "hello"},
      {"empty file", ""},
      {"byte-order mark", "\xEF\xBB\xBF[]"},
      {"trailing text", "[] x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Harness h;
    const std::string path = dir.Write("f.json", c.content).string();
    h.shell.openAnswers.push_back({{path}, ""});
    h.Load();
    EXPECT_TRUE(h.Added().empty());
    // The expected text is the path, ": " and the error that DecodeLogList gives for the same
    // content, so the wording is not fixed here.
    const auto decoded = json::DecodeLogList(c.content);
    ASSERT_FALSE(decoded.ok());
    ASSERT_EQ(h.shell.Dialogs().size(), 1u);
    EXPECT_EQ(h.shell.Dialogs()[0].kind, DialogKind::Error);
    EXPECT_EQ(h.shell.Dialogs()[0].title, "");
    // The file's name, then the decoder's own words.
    EXPECT_EQ(h.shell.Dialogs()[0].text, path + ": " + decoded.error);
  }
}

// Files load in the order chosen, and the first failure stops the load. good.json still reaches
// the page, third.json is never read, and one Error dialog names the failure.
TEST(LoadLogData, StopsAtFirstBadFileKeepingEarlierOnes) {
  TempDir dir;
  const model::Batch good = {record("a", "1")};
  const std::string goodPath = dir.Write("good.json", json::EncodeLogList(good)).string();
  const std::string thirdPath = dir.Write("third.json", json::EncodeLogList(good)).string();
  const std::string notJson = "not json at all";
  const std::string badPath = dir.Write("bad.json", notJson).string();
  const std::string missingPath = (dir.Path() / "missing.json").string();
  // Large enough to be decoded and handed on in parts; only its last record
  // is wrong, so nothing of it may reach the page.
  model::Batch many(40000, record("a", std::string(100, 'x')));
  std::string lateError = json::EncodeLogList(many);
  ASSERT_GT(lateError.size(), std::size_t{4} << 20);
  // Inserting at size() - 1 puts the bad record before the closing ']', making it record 40001 in
  // a count that starts at 1.
  lateError.insert(lateError.size() - 1, ",{\"level\":5}");
  const std::string latePath = dir.Write("late.json", lateError).string();

  const struct {
    const char* what;
    std::string second;
    std::string errorPart;
  } cases[] = {
      {"second not JSON", badPath, badPath + ": " + json::DecodeLogList(notJson).error},
      {"second wrong in its last record", latePath, latePath + ": Log record 40001"},
      {"second unreadable", missingPath, missingPath},
      {"second is a folder", dir.Path().string(), dir.Path().string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    h.shell.openAnswers.push_back({{goodPath, c.second, thirdPath}, ""});
    h.Load();
    const auto events = h.Added();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(parseAddLogData(events[0]).batch, good);
    ASSERT_EQ(h.shell.Dialogs().size(), 1u);
    EXPECT_EQ(h.shell.Dialogs()[0].kind, DialogKind::Error);
    EXPECT_NE(h.shell.Dialogs()[0].text.find(c.errorPart), std::string::npos)
        << h.shell.Dialogs()[0].text;
  }
}

TEST(LoadLogData, CancelledOrFailedOpenDialog) {
  const struct {
    shell::PathsResult answer;
    std::vector<std::string> texts;
  } cases[] = {
      {{{}, ""}, {}},
      {{{}, "cannot open dialog"}, {"cannot open dialog"}},
  };
  for (const auto& c : cases) {
    Harness h;
    h.shell.openAnswers.push_back(c.answer);
    h.Load();
    EXPECT_TRUE(h.Added().empty());
    std::vector<std::string> texts;
    for (const auto& d : h.shell.Dialogs()) texts.push_back(d.text);
    EXPECT_EQ(texts, c.texts);
  }
}

// One "fileProgress" event's fields, read with patterns: the payload is flat.
struct Progress {
  std::string file;
  // -1 marks a key the payload lacks, since real counts are never negative.
  long long index = -1, files = -1, done = -1, total = -1;
  bool records = false;  // counts records handed to the page, not bytes read
  bool finished = false;
};

Progress parseProgress(const FakeShell::Event& event) {
  Progress p;
  std::smatch m;
  // Looks for "key": followed by digits in the raw payload and returns the number, or -1 when it
  // is absent.
  auto number = [&](const char* key) {
    const std::regex re(std::string("\"") + key + "\":([0-9]+)");
    return std::regex_search(event.argsJson, m, re) ? std::stoll(m[1]) : -1;
  };
  EXPECT_TRUE(std::regex_search(event.argsJson, m, std::regex(R"(^\[\{"kind":"load",)")))
      << event.argsJson;
  if (std::regex_search(event.argsJson, m, std::regex(R"re("file":"([^"]*)")re"))) p.file = m[1];
  p.index = number("index");
  p.files = number("files");
  p.done = number("done");
  p.total = number("total");
  // Only record reports carry "unit":"records"; byte reports have no unit key.
  p.records = event.argsJson.find("\"unit\":\"records\"") != std::string::npos;
  p.finished = event.argsJson.find("\"finished\":true") != std::string::npos;
  return p;
}

// A load reports the bytes it has read, then, per file, the records it has
// handed to the page (in order with them, so the page sees how far the view
// has got), and finishes last.
TEST(LoadLogData, ReportsProgressPerFileAndFinishesLast) {
  // 70000 records make a file large enough for several reads and several parts. "nope" is 4 bytes,
  // which badSize matches.
  TempDir dir;
  // Large enough for several reads of the file and several parts.
  model::Batch big;
  for (int i = 0; i < 70000; ++i) big.push_back(record("job", std::string(100, 'x')));
  const std::string bigPath = dir.Write("big.json", json::EncodeLogList(big)).string();
  const std::string smallPath =
      dir.Write("small.json", json::EncodeLogList({record("a", "1")})).string();
  const std::string badPath = dir.Write("bad.json", "nope").string();
  const long long bigSize = static_cast<long long>(fs::file_size(bigPath));
  const long long smallSize = static_cast<long long>(fs::file_size(smallPath));
  const long long badSize = 4;
  const std::map<std::string, long long> recordsOf = {{"big.json", 70000}, {"small.json", 1}};

  const struct {
    const char* what;
    std::vector<std::string> paths;
    long long total;
    std::vector<std::string> startedFiles;
    size_t added;
  } cases[] = {
      {"two good files", {bigPath, smallPath}, bigSize + smallSize, {"big.json", "small.json"}, 2},
      {"stops at the bad one",
       {smallPath, badPath, bigPath},
       bigSize + smallSize + badSize,
       {"small.json", "bad.json"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    h.shell.openAnswers.push_back({c.paths, ""});
    h.Load();
    // A large file comes in parts: count the files, one source each.
    std::set<std::string> sources;
    for (const auto& e : h.Added()) sources.insert(parseAddLogData(e).source);
    EXPECT_EQ(sources.size(), c.added);
    const auto events = h.shell.Events();
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(events.back().name, "fileProgress");
    std::vector<std::string> started;
    long long lastBytes = 0;
    long long lastIndex = 0;
    std::map<std::string, long long> handed;  // the last record count per file
    size_t recordsSeen = 0;                   // records of addLogData events so far
    int finished = 0;
    // Byte reports share one total and their done never goes back. Record reports use the file's
    // record count as their total, and their done never goes back within a file. The file index
    // never decreases, and started lists files in the order they first appear.
    for (const auto& e : events) {
      if (e.name != "fileProgress") {
        recordsSeen += parseAddLogData(e).batch.size();
        continue;
      }
      const Progress p = parseProgress(e);
      EXPECT_EQ(p.files, static_cast<long long>(c.paths.size()));
      EXPECT_LE(p.done, p.total);
      EXPECT_GE(p.index, lastIndex);
      if (p.records) {
        EXPECT_EQ(p.total, recordsOf.at(p.file));
        EXPECT_GE(p.done, handed[p.file]);
        handed[p.file] = p.done;
      } else {
        EXPECT_EQ(p.total, c.total);
        EXPECT_GE(p.done, lastBytes);
        lastBytes = p.done;
      }
      if (started.empty() || started.back() != p.file) started.push_back(p.file);
      lastIndex = p.index;
      finished += p.finished;
    }
    // Every record handed on was reported, after it went.
    long long reported = 0;
    // Each file's last record report must reach its full count. The reports summed over all files
    // must equal the records carried by all addLogData events.
    for (const auto& [file, n] : handed) {
      EXPECT_EQ(n, recordsOf.at(file)) << file;
      reported += n;
    }
    EXPECT_EQ(static_cast<size_t>(reported), recordsSeen);
    EXPECT_EQ(started, c.startedFiles);
    // Exactly one report is finished, and it is the very last event. An error dialog appears only
    // when a file failed.
    EXPECT_EQ(finished, 1);
    EXPECT_TRUE(parseProgress(events.back()).finished);
    EXPECT_EQ(h.shell.Dialogs().size(), c.added == c.paths.size() ? 0u : 1u);
  }
}

// The progress events' exact text, which the page reads: the file's name as
// a JSON string, bytes while reading, records while handing on.
TEST(LoadLogData, ProgressEventsHoldTheFieldsInTheirOrder) {
  TempDir dir;
  // The name q"é.json shows the quote escaped and é kept raw. The expected order of fields is
  // kind, file, index, files, then unit for record reports only, then done, total, finished.
  const std::string path = dir.Write("q\"é.json", json::EncodeLogList({record("a", "1")})).string();
  const std::string size = std::to_string(fs::file_size(path));
  Harness h;
  h.shell.openAnswers.push_back({{path}, ""});
  h.Load();
  std::vector<std::string> reports;
  for (const auto& e : h.Named("fileProgress")) reports.push_back(e.argsJson);
  ASSERT_GE(reports.size(), 3u);
  const std::string head = R"([{"kind":"load","file":"q\"é.json","index":0,"files":1,)";
  // The load opens with a byte report of 0 done. The last record report comes just before the
  // final byte report, which shows the whole size read and finished true.
  EXPECT_EQ(reports.front(), head + R"("done":0,"total":)" + size + R"(,"finished":false}])");
  EXPECT_EQ(reports[reports.size() - 2],
            head + R"("unit":"records","done":1,"total":1,"finished":false}])");
  EXPECT_EQ(reports.back(),
            head + R"("done":)" + size + R"(,"total":)" + size + R"(,"finished":true}])");
}

// The load thread's queue: jobs run one at a time in the order pushed, off
// the pushing thread, and a queue that goes still runs what it was given.
TEST(WorkQueue, RunsJobsInOrderOffTheCallerAndFinishesThemBeforeItGoes) {
  // Job 1 waits on a gate that opens only after jobs 2 and 3 are queued. If Push ran a job on the
  // calling thread, the wait would never end. ranOn shows the job ran on another thread.
  std::vector<int> order;  // written by the queue's thread only
  std::thread::id ranOn;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::thread opener;
  {
    util::WorkQueue queue;
    // The shared_future is captured by copy, so each job holds its own handle to the gate.
    queue.Push([&, opened] {
      opened.wait();
      ranOn = std::this_thread::get_id();
      order.push_back(1);
    });
    for (int i = 2; i <= 3; ++i) queue.Push([&order, i] { order.push_back(i); });
    gate.set_value();
    queue.WaitIdle();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_NE(ranOn, std::this_thread::get_id());

    // Held up while the queue is destroyed: the jobs behind still run.
    std::promise<void> later;
    std::shared_future<void> laterOpened = later.get_future().share();
    queue.Push([&order, laterOpened] {
      laterOpened.wait();
      order.push_back(4);
    });
    queue.Push([&order] { order.push_back(5); });
    // The lambda is mutable because set_value is not const, and the promise is moved in because a
    // promise cannot be copied.
    opener = std::thread([later = std::move(later)]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      later.set_value();
    });
  }
  // opener is declared outside the block and joined only after the queue is gone, since destroying
  // the queue waits for the promise this thread sets.
  opener.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(LoadLogData, ReadsOffTheCallingThreadAndQueuesLoadsInOrder) {
  TempDir dir;
  Harness h;
  // A pipe's reader waits for its writer: the load cannot finish before the
  // test writes, so the call must have returned without reading.
  const fs::path pipe = dir.Path() / "slow.json";
  // Opening a FIFO to read blocks until a writer opens it. So the first load cannot finish before
  // the ofstream opens, and both loadLogData calls must return, with both dialogs shown, while
  // nothing has been added.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const model::Batch first = {record("first", "1")};
  const model::Batch second = {record("second", "2")};
  h.shell.openAnswers.push_back({{pipe.string()}, ""});
  h.app.loadLogData();
  h.shell.openAnswers.push_back({{dir.Write("2.json", json::EncodeLogList(second)).string()}, ""});
  h.app.loadLogData();
  EXPECT_EQ(h.shell.FileDialogs().size(), 2u);
  EXPECT_TRUE(h.Added().empty());

  {
    // Opening the writer unblocks the reader, and closing it at the end of the scope gives end of
    // file, so the read completes.
    std::ofstream writer(pipe);
    writer << json::EncodeLogList(first);
  }
  h.app.waitForLoads();
  const auto events = h.Added();
  // The second file was ready long before the first, yet its batch arrives second, so loads run in
  // the order they were queued.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(parseAddLogData(events[0]).batch, first);
  EXPECT_EQ(parseAddLogData(events[1]).batch, second);
  EXPECT_TRUE(h.shell.Dialogs().empty());
}

// Save, load, then save again must give identical bytes. The first file also shows < > & and
// U+2028 escaped while é and Hangul stay raw.
TEST(LogFiles, SaveLoadSaveGivesSameBytes) {
  TempDir dir;
  Harness h;
  const model::Batch records = {
      {"Error", "job-7", "svc", "2023-03-03 14:05:09", "f", "line1\nline2 <b> & \u2028 é 한글"},
      {"", "", "", "", "", "tail only"},
      {"Debug", "job-7", "", "", "", "quote \" back \\ tab \t ctl \x02"},
  };
  const fs::path first = dir.Path() / "first.json";
  const fs::path second = dir.Path() / "second.json";
  h.shell.saveAnswers.push_back({first.string(), ""});
  h.app.SaveLogData("job-7", records);
  h.shell.openAnswers.push_back({{first.string()}, ""});
  h.Load();
  ASSERT_EQ(h.Added().size(), 1u);
  const model::Batch loaded = parseAddLogData(h.Added()[0]).batch;
  h.shell.saveAnswers.push_back({second.string(), ""});
  h.app.SaveLogData("job-7", loaded);

  const std::string bytes = ReadFile(first);
  EXPECT_NE(bytes.find(R"(line1\nline2 \u003cb\u003e \u0026 \u2028)"), std::string::npos) << bytes;
  EXPECT_EQ(ReadFile(second), bytes);
}

}  // namespace
}  // namespace lumaxo::app
