// The bridge's side of App: the operations the page may call, each with how
// many arguments it takes and what reads them, in one table that both
// App::Has and App::Call read.
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app.h"
#include "json/json.h"
#include "store/batch_match.h"
#include "text/trim.h"
#include "util/result.h"

namespace lumaxo::app {
namespace {

using shell::CallOutcome;

// A call's arguments as the page sent them: views into the call's own text
// (a "Save As All" argument can be hundreds of MB), each read by the decoder
// its operation asks for. A failure names the operation and the argument,
// counted from 1.
class CallArgs {
 public:
  CallArgs(std::string_view method, std::span<const std::string_view> args)
      : method_(method), args_(args) {}

  // A JSON string; null reads as "".
  Result<std::string> String(std::size_t i) const { return read(i, json::DecodeString); }
  // A JSON string and nothing else: null is refused too.
  Result<std::string> StrictString(std::size_t i) const {
    if (trimmed(i) == "null") return Fail(argument(i) + "not a string");
    return String(i);
  }
  Result<model::Batch> Records(std::size_t i) const { return read(i, json::DecodeLogList); }
  Result<std::map<std::string, model::Batch>> Jobs(std::size_t i) const {
    return read(i, json::DecodeLogMap);
  }
  // A flag of a save sent in parts: the JSON literal true or false; false
  // when it was left out.
  Result<bool> Flag(std::size_t i) const {
    if (i >= args_.size()) return Ok(false);
    const std::string_view text = trimmed(i);
    if (text == "true" || text == "false") return Ok(text == "true");
    return Fail(argument(i) + "not true or false");
  }

  // A JSON array of at most `most` batch numbers: whole numbers from 1 that
  // a page's script holds exactly (below 2^53).
  //   [3, 4, 9] => 3 4 9      [] => none
  //   [0] [1.5] [-2] ["3"] [3e0] 3 {} => refused
  Result<std::vector<std::uint64_t>> BatchNumbers(std::size_t i, std::size_t most) const {
    const Result<std::vector<std::string_view>> items = json::SplitArrayViews(args_[i]);
    if (!items.ok()) return Fail(argument(i) + "not an array of batch numbers");
    if (items.value.size() > most) {
      return Fail(argument(i) + "more than " + std::to_string(most) + " batch numbers (" +
                  std::to_string(items.value.size()) + ")");
    }
    std::vector<std::uint64_t> numbers;
    for (const std::string_view item : items.value) {
      const std::string_view text = text::Trim(item, isJsonSpace);
      const std::uint64_t n = wholeNumber(text);
      if (n == 0) {
        return Fail(argument(i) + std::string(text) +
                    " is not a batch number (a whole number from 1)");
      }
      numbers.push_back(n);
    }
    return Ok(std::move(numbers));
  }

  // A search of stored batches: an object of the terms to include and to
  // exclude, the levels hidden and the minimum level, each left out or null
  // when there is none; other keys are not read.
  //   {"include":["error"],"exclude":["retry"],"hidden":["Debug"],"minLevel":"Info"}
  //   {"include":[1]} {"minLevel":["Info"]} {"hidden":"Debug"} [] "error" => refused
  Result<store::BatchQuery> Query(std::size_t i) const {
    Result<std::vector<json::StringMember>> members = read(i, json::DecodeStringMembers);
    if (!members.ok()) return Fail(members);
    store::BatchQuery query;
    for (json::StringMember& m : members.value) {
      std::vector<std::string>* list = m.key == "include"   ? &query.include
                                       : m.key == "exclude" ? &query.exclude
                                       : m.key == "hidden"  ? &query.hiddenLevels
                                                            : nullptr;
      if (list != nullptr) {
        if (!m.array) return Fail(argument(i) + "\"" + m.key + "\" is not an array of strings");
        *list = std::move(m.values);
      } else if (m.key == "minLevel") {
        if (m.array) return Fail(argument(i) + "\"minLevel\" is not a string");
        query.minLevel = std::move(m.values.front());
      }
    }
    return Ok(std::move(query));
  }

  // A whole number from 1 to `most`, as BatchNumbers reads one.
  //   1 => 1     2000 => 2000 (most 2000)
  //   0 2001 1.5 -1 "1" null => refused
  Result<std::uint64_t> Whole(std::size_t i, std::uint64_t most, std::string_view what) const {
    const std::string_view text = trimmed(i);
    const std::uint64_t n = wholeNumber(text);
    if (n == 0 || n > most) {
      return Fail(argument(i) + std::string(text) + " is not " + std::string(what) +
                  " (a whole number from 1 to " + std::to_string(most) + ")");
    }
    return Ok(n);
  }

  // The largest whole number a page's script holds exactly.
  static constexpr std::uint64_t kMaxNumber = (std::uint64_t{1} << 53) - 1;

  // Why the operation itself refused the call.
  std::string Refusal(std::string_view why) const {
    return "App." + std::string(method_) + ": " + std::string(why);
  }

 private:
  // The value of a JSON number that is a whole number from 1 to kMaxNumber,
  // written plainly; 0 for any other text.
  static std::uint64_t wholeNumber(std::string_view text) {
    std::uint64_t n = 0;
    bool ok = !text.empty() && text.front() != '0' && text.size() <= 16;
    for (const char c : text) {
      ok = ok && c >= '0' && c <= '9';
      if (ok) n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return ok && n <= kMaxNumber ? n : 0;
  }

  // The argument's text without JSON's white space around it.
  static bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  std::string_view trimmed(std::size_t i) const { return text::Trim(args_[i], isJsonSpace); }
  std::string argument(std::size_t i) const {
    return "App." + std::string(method_) + " argument " + std::to_string(i + 1) + ": ";
  }
  template <class Decode>
  auto read(std::size_t i, Decode decode) const -> decltype(decode(std::string_view())) {
    auto decoded = decode(args_[i]);
    if (!decoded.ok()) return Fail(argument(i) + decoded.error);
    return decoded;
  }

  std::string_view method_;
  std::span<const std::string_view> args_;
};

CallOutcome done(std::string json = {}) { return Ok(std::move(json)); }

CallOutcome callLogin(App& app, const CallArgs& args) {
  Result<std::string> id = args.String(0);
  if (!id.ok()) return Fail(id);
  Result<std::string> password = args.String(1);
  if (!password.ok()) return Fail(password);
  return done(app.Login(id.value, password.value) ? "true" : "false");
}

CallOutcome callRunDebugger(App& app, const CallArgs&) {
  app.RunDebugger();
  return done();
}

CallOutcome callSaveLogData(App& app, const CallArgs& args) {
  Result<std::string> jobId = args.String(0);
  if (!jobId.ok()) return Fail(jobId);
  Result<model::Batch> records = args.Records(1);
  if (!records.ok()) return Fail(records);
  app.SaveLogData(jobId.value, records.value);
  return done();
}

CallOutcome callSaveAllLogData(App& app, const CallArgs& args) {
  Result<std::map<std::string, model::Batch>> jobs = args.Jobs(0);
  if (!jobs.ok()) return Fail(jobs);
  app.SaveAllLogData(jobs.value);
  return done();
}

// Once a part's save id is known, a part refused for its arguments drops the
// parts before it too: the page gives that save up.
CallOutcome callSaveLogDataPart(App& app, const CallArgs& args) {
  Result<std::string> saveId = args.String(0);
  if (!saveId.ok()) return Fail(saveId);
  Result<std::string> jobId = args.String(1);
  if (!jobId.ok()) return Fail(jobId);
  auto refuse = [&](const std::string& error) -> CallOutcome {
    app.dropSaveParts(saveId.value);
    return Fail(error);
  };
  Result<model::Batch> records = args.Records(2);
  if (!records.ok()) return refuse(records.error);
  const Result<bool> last = args.Flag(3);
  if (!last.ok()) return refuse(last.error);
  const Result<bool> continues = args.Flag(4);
  if (!continues.ok()) return refuse(continues.error);
  const Result<void> taken = app.SaveLogDataPart(
      saveId.value, jobId.value, std::move(records.value), last.value, continues.value);
  if (!taken.ok()) return Fail(args.Refusal(taken.error));
  return done();
}

// "Save As All" and "Save Shown As" in parts: the same arguments, read the
// same way, for the one App operation `kSave` that collects them.
template <Result<void> (App::*kSave)(const std::string&, std::map<std::string, model::Batch>, bool,
                                     bool)>
CallOutcome callJobsPart(App& app, const CallArgs& args) {
  Result<std::string> saveId = args.String(0);
  if (!saveId.ok()) return Fail(saveId);
  auto refuse = [&](const std::string& error) -> CallOutcome {
    app.dropSaveParts(saveId.value);
    return Fail(error);
  };
  Result<std::map<std::string, model::Batch>> jobs = args.Jobs(1);
  if (!jobs.ok()) return refuse(jobs.error);
  const Result<bool> last = args.Flag(2);
  if (!last.ok()) return refuse(last.error);
  const Result<bool> continues = args.Flag(3);
  if (!continues.ok()) return refuse(continues.error);
  const Result<void> taken =
      (app.*kSave)(saveId.value, std::move(jobs.value), last.value, continues.value);
  if (!taken.ok()) return Fail(args.Refusal(taken.error));
  return done();
}

CallOutcome callCopyText(App& app, const CallArgs& args) {
  Result<std::string> text = args.StrictString(0);
  if (!text.ok()) return Fail(text);
  const Result<void> copied = app.CopyText(text.value);
  if (!copied.ok()) return Fail(args.Refusal(copied.error));
  return done();
}

CallOutcome callListenPort(App& app, const CallArgs& args) {
  const Result<int> port = app.ListenPort();
  if (!port.ok()) return Fail(args.Refusal(port.error));
  return done(std::to_string(port.value));
}

CallOutcome callListSessions(App& app, const CallArgs&) {
  Result<std::string> list = app.ListSessions();
  if (!list.ok()) return Fail("App.ListSessions: " + list.error);
  return done(std::move(list.value));
}

CallOutcome callOpenSession(App& app, const CallArgs& args) {
  Result<std::string> id = args.StrictString(0);
  if (!id.ok()) return Fail(id);
  Result<std::string> opened = app.OpenSession(id.value);
  if (!opened.ok()) return Fail(args.Refusal(opened.error));
  return done(std::move(opened.value));
}

CallOutcome callDeleteSession(App& app, const CallArgs& args) {
  Result<std::string> id = args.StrictString(0);
  if (!id.ok()) return Fail(id);
  if (Result<void> deleted = app.DeleteSession(id.value); !deleted.ok()) {
    return Fail(args.Refusal(deleted.error));
  }
  return done();
}

CallOutcome callFetchBatches(App& app, const CallArgs& args) {
  Result<std::vector<std::uint64_t>> numbers = args.BatchNumbers(0, kMaxFetchedBatches);
  if (!numbers.ok()) return Fail(numbers);
  Result<std::string> fetched = app.FetchBatches(numbers.value);
  if (!fetched.ok()) return Fail(args.Refusal(fetched.error));
  return done(std::move(fetched.value));
}

CallOutcome callMatchBatches(App& app, const CallArgs& args) {
  Result<std::vector<std::uint64_t>> numbers = args.BatchNumbers(0, kMaxMatchedBatches);
  if (!numbers.ok()) return Fail(numbers);
  Result<store::BatchQuery> query = args.Query(1);
  if (!query.ok()) return Fail(query);
  Result<std::string> matched = app.MatchBatches(numbers.value, query.value);
  if (!matched.ok()) return Fail(args.Refusal(matched.error));
  return done(std::move(matched.value));
}

CallOutcome callStoreSettings(App& app, const CallArgs&) { return done(app.StoreSettings()); }

CallOutcome callSessionIndex(App& app, const CallArgs& args) {
  const Result<std::uint64_t> from = args.Whole(0, CallArgs::kMaxNumber, "a batch number");
  if (!from.ok()) return Fail(from);
  const Result<std::uint64_t> count = args.Whole(1, kMaxIndexedBatches, "a count of batches");
  if (!count.ok()) return Fail(count);
  Result<std::string> summaries = app.SessionIndex(from.value, count.value);
  if (!summaries.ok()) return Fail(args.Refusal(summaries.error));
  return done(std::move(summaries.value));
}

// One operation the page may call as "App.<name>": it takes `least` to
// `most` arguments (the last ones may be left out), which `run` reads
// before it runs the operation.
struct Operation {
  std::string_view name;
  std::size_t least;
  std::size_t most;
  CallOutcome (*run)(App& app, const CallArgs& args);
};

constexpr Operation kOperations[] = {
    {"Login", 2, 2, callLogin},
    {"RunDebugger", 0, 0, callRunDebugger},
    {"SaveLogData", 2, 2, callSaveLogData},
    {"SaveAllLogData", 1, 1, callSaveAllLogData},
    // A part's last argument, `continues`, may be left out (false).
    {"SaveLogDataPart", 4, 5, callSaveLogDataPart},
    {"SaveAllLogDataPart", 3, 4, callJobsPart<&App::SaveAllLogDataPart>},
    {"SaveShownLogDataPart", 3, 4, callJobsPart<&App::SaveShownLogDataPart>},
    {"CopyText", 1, 1, callCopyText},
    {"ListenPort", 0, 0, callListenPort},
    {"ListSessions", 0, 0, callListSessions},
    {"OpenSession", 1, 1, callOpenSession},
    {"DeleteSession", 1, 1, callDeleteSession},
    // The page holds a bounded window of records: it asks for the batches
    // it let go by number, and learns its bound from the settings.
    {"FetchBatches", 1, 1, callFetchBatches},
    // A search over the batches it let go is done here: the page learns
    // which records match and fetches only those it shows.
    {"MatchBatches", 2, 2, callMatchBatches},
    {"StoreSettings", 0, 0, callStoreSettings},
    // An opened session's batches are read from its index, in parts.
    {"SessionIndex", 2, 2, callSessionIndex},
};

const Operation* find(std::string_view name) {
  for (const Operation& op : kOperations) {
    if (op.name == name) return &op;
  }
  return nullptr;
}

// "App.SaveLogDataPart takes 4 or 5 arguments, got 3"
std::string arityError(const Operation& op, std::size_t got) {
  return "App." + std::string(op.name) + " takes " + std::to_string(op.least) +
         (op.most > op.least ? " or " + std::to_string(op.most) : "") + " argument" +
         (op.most == 1 ? "" : "s") + ", got " + std::to_string(got);
}

}  // namespace

bool App::Has(std::string_view method) const { return find(method) != nullptr; }

CallOutcome App::Call(std::string_view method, std::string_view argsJson) {
  const Result<std::vector<std::string_view>> args = json::SplitArrayViews(argsJson);
  if (!args.ok()) return Fail("App." + std::string(method) + ": " + args.error);
  const Operation* op = find(method);
  if (op == nullptr) return Fail("unknown method: App." + std::string(method));
  // The count is checked before anything is read or runs.
  if (args.value.size() < op->least || args.value.size() > op->most) {
    return Fail(arityError(*op, args.value.size()));
  }
  return op->run(*this, CallArgs(op->name, args.value));
}

}  // namespace lumaxo::app
