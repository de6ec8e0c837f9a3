/*
 * Tests the settings loader: which folder and file name it settles on, and how it reads a
 * KEY=VALUE file, covering assignment forms, quotes, escapes, references and line ends. It also
 * tests how environment variables override file values, and that a broken file gives an error, no
 * values and a log entry. EnvGuard changes environment variables for one scope and restores them,
 * and each case writes into a fresh TempDir, so no case sees another's state. Further tests cover
 * byte-size parsing, the folder list built from the program's folder, the system folder and the
 * user's, and that GetAppConfig builds one record per process, shared by all callers.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "stderr_capture.h"
#include "temp_dir.h"
#include "util/util.h"

namespace lumaxo::config {
namespace {

// Sets or unsets environment variables and puts them back when it goes.
class EnvGuard {
 public:
  // Saves the current value before changing it so the destructor can restore it. An empty optional
  // unsets the variable.
  void Set(const std::string& name, std::optional<std::string> value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  ~EnvGuard() {
    // Restores in reverse order. For a name set twice, the first entry, which holds the value from
    // before the guard, is restored last and wins.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// An environment variable that files reference through $NAME or ${NAME}.
constexpr const char* kRef = "LUMAXO_CFG_TEST_REF";
constexpr const char* kDir = "<dir>";  // stands for a folder instead of a file

// One load: files written into a fresh config folder, environment changes, the expected Port and
// whether an error is expected.
struct Case {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // in the config folder
  // Applied after PORT and the reference variable are unset; kUnset removes a variable.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::string port;
  bool error;
};

const std::optional<std::string> kUnset;

// A file is found by name only. The first name found is read as KEY=VALUE even when named
// app.json, so JSON text there is an error and the loader does not move on to app.env. A reference
// prefers the environment, even an empty value, over an earlier key spelled exactly alike. A
// non-empty environment variable overrides only a key the file has.
TEST(Config, loads_port_by_search_format_and_environment_rules) {
  const Case cases[] = {
      // Finding the file.
      {"no file, environment ignored", {{"other.env", "PORT=1"}}, {{"PORT", "9000"}}, "", true},
      {"app.env", {{"app.env", "PORT=9000"}}, {}, "9000", false},
      {"bare name app", {{"app", "PORT=9000"}}, {}, "9000", false},
      {"app.json first, read as KEY=VALUE",
       {{"app.json", "{\"PORT\": \"9100\"}"}, {"app.env", "PORT=9000"}},
       {},
       "",
       true},
      {"app.json lines win over app.ini",
       {{"app.json", "PORT=9100"}, {"app.ini", "PORT=9000"}},
       {},
       "9100",
       false},
      {"folder named app.json skipped",
       {{"app.json", kDir}, {"app.env", "PORT=9000"}},
       {},
       "9000",
       false},
      // Assignment forms.
      {"blanks around =", {{"app.env", "port = 9000"}}, {}, "9000", false},
      {"colon and blank", {{"app.env", "Port: 9000"}}, {}, "9000", false},
      {"colon without blank", {{"app.env", "PORT:9000"}}, {}, "", true},
      {"blank before colon", {{"app.env", "PORT :9000"}}, {}, "", true},
      {"export", {{"app.env", "export PORT=9000"}}, {}, "9000", false},
      {"export alone", {{"app.env", "export\nPORT=9000"}}, {}, "", true},
      {"export key without value", {{"app.env", "export PORT"}}, {}, "", true},
      {"key named export", {{"app.env", "export = 1\nPORT=9000"}}, {}, "9000", false},
      {"double quotes", {{"app.env", "PORT=\"9000\""}}, {}, "9000", false},
      {"single quotes", {{"app.env", "PORT='9000'"}}, {}, "9000", false},
      {"comment after value", {{"app.env", "PORT=9000 # receiver"}}, {}, "9000", false},
      {"unquoted ends at #", {{"app.env", "PORT=9000#x"}}, {}, "9000", false},
      {"# inside quotes", {{"app.env", "PORT=\"90#00\" # c"}}, {}, "90#00", false},
      {"text after closing quote", {{"app.env", "PORT=\"9000\" x"}}, {}, "", true},
      {"quoted blanks kept", {{"app.env", "PORT=\" 9000 \""}}, {}, " 9000 ", false},
      {"empty value", {{"app.env", "PORT="}}, {}, "", false},
      {"bad line anywhere", {{"app.env", "PORT=9000\ngarbage\nA=1"}}, {}, "", true},
      {"bad key char", {{"app.env", "PO-RT=9000"}}, {}, "", true},
      {"comments and blank lines", {{"app.env", "# c\n\n   \n  PORT=9000  \n"}}, {}, "9000", false},
      {"later assignment wins", {{"app.env", "PORT=1\nport=2"}}, {}, "2", false},
      // Line ends and byte-order mark.
      {"byte-order mark", {{"app.env", "\xEF\xBB\xBFPORT=9000"}}, {}, "9000", false},
      {"CRLF", {{"app.env", "A=1\r\nPORT=9000\r\n"}}, {}, "9000", false},
      {"lone CR", {{"app.env", "A=1\rPORT=9000\r"}}, {}, "9000", false},
      // Quoted values over several lines, escapes.
      {"open quote at end of file", {{"app.env", "PORT=\"9000"}}, {}, "", true},
      {"multi-line kept untrimmed",
       {{"app.env", "PORT=\"a\r\n  b  \n c\" # done\nX=1"}},
       {},
       "a\n  b  \n c",
       false},
      {"multi-line single quotes", {{"app.env", "PORT='a\n$B'"}}, {}, "a\n$B", false},
      {"escaped quote does not close", {{"app.env", "PORT=\"a\\\"\nb\""}}, {}, "a\"\nb", false},
      {"escapes in double quotes",
       {{"app.env", R"(PORT="a\nb\rc\td\\e\"f")"}},
       {},
       "a\nb\rctd\\e\"f",
       false},
      {"single quotes literal", {{"app.env", R"(PORT='a\nb')"}}, {}, R"(a\nb)", false},
      // References.
      {"braced from environment",
       {{"app.env", "PORT=${LUMAXO_CFG_TEST_REF}"}},
       {{kRef, "9300"}},
       "9300",
       false},
      {"bare from environment",
       {{"app.env", "PORT=$LUMAXO_CFG_TEST_REF"}},
       {{kRef, "9300"}},
       "9300",
       false},
      {"in double quotes",
       {{"app.env", "PORT=\"x${LUMAXO_CFG_TEST_REF}y\""}},
       {{kRef, "1"}},
       "x1y",
       false},
      {"not in single quotes",
       {{"app.env", "PORT='${LUMAXO_CFG_TEST_REF}'"}},
       {{kRef, "9300"}},
       "${LUMAXO_CFG_TEST_REF}",
       false},
      {"backslash keeps reference",
       {{"app.env", "PORT=\\$LUMAXO_CFG_TEST_REF"}},
       {{kRef, "9300"}},
       "$LUMAXO_CFG_TEST_REF",
       false},
      {"backslash keeps reference in double quotes",
       {{"app.env", "PORT=\"\\${LUMAXO_CFG_TEST_REF}\""}},
       {{kRef, "9300"}},
       "${LUMAXO_CFG_TEST_REF}",
       false},
      {"earlier key",
       {{"app.env", "LUMAXO_CFG_TEST_REF=90\nPORT=${LUMAXO_CFG_TEST_REF}00"}},
       {{kRef, kUnset}},
       "9000",
       false},
      {"environment before earlier key",
       {{"app.env", "LUMAXO_CFG_TEST_REF=90\nPORT=$LUMAXO_CFG_TEST_REF"}},
       {{kRef, "1"}},
       "1",
       false},
      {"empty environment before earlier key",
       {{"app.env", "LUMAXO_CFG_TEST_REF=90\nPORT=a${LUMAXO_CFG_TEST_REF}b"}},
       {{kRef, ""}},
       "ab",
       false},
      {"later key not seen",
       {{"app.env", "PORT=a$LUMAXO_CFG_TEST_REF\nLUMAXO_CFG_TEST_REF=1"}},
       {{kRef, kUnset}},
       "a",
       false},
      {"earlier key by exact spelling",
       {{"app.env", "lumaxo_cfg_test_ref=90\nPORT=a$LUMAXO_CFG_TEST_REF"}},
       {{kRef, kUnset}},
       "a",
       false},
      {"unset reference is empty",
       {{"app.env", "PORT=a${LUMAXO_CFG_TEST_REF}b"}},
       {{kRef, kUnset}},
       "ab",
       false},
      {"$ without a name stays",
       {{"app.env", "PORT=a$b $ ${x} ${AB"}},
       {},
       "a$b $ ${x} ${AB",
       false},
      // Environment overrides.
      {"environment overrides", {{"app.env", "PORT=9000"}}, {{"PORT", "9100"}}, "9100", false},
      {"empty environment ignored", {{"app.env", "PORT=9000"}}, {{"PORT", ""}}, "9000", false},
      {"key absent, environment ignored", {{"app.env", "A=1"}}, {{"PORT", "9100"}}, "", false},
      {"override of empty value", {{"app.env", "port="}}, {{"PORT", "9100"}}, "9100", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::filesystem::path folder = dir.Path() / "config";
    // The loader is pointed at this subfolder, not at the temp folder itself.
    std::filesystem::create_directory(folder);
    for (const auto& [name, contents] : c.files) {
      if (contents == kDir) {
        std::filesystem::create_directory(folder / name);
      } else {
        dir.Write("config/" + name, contents);
      }
    }
    EnvGuard env;
    // PORT and the reference variable are unset first, so values on the machine running the tests
    // cannot reach a case.
    env.Set("PORT", kUnset);
    env.Set(kRef, kUnset);
    for (const auto& [name, value] : c.env) env.Set(name, value);

    Loaded loaded = LoadConfigFolder(folder.string());
    EXPECT_EQ(loaded.value.Port, c.port);
    // Only whether an error came is checked, not its wording.
    EXPECT_EQ(!loaded.error.empty(), c.error) << loaded.error;
  }
}

// The names scripts read from `lumaxo --config-files` to know which files
// would be read before theirs: every one, in the order the loader tries them.
TEST(Config, the_file_names_are_listed_in_the_order_they_are_tried) {
  // The list also fixes the order in which names are tried: app.json first, the bare name app
  // last.
  const std::vector<std::string> names = ConfigFileNames();
  EXPECT_EQ(names,
            (std::vector<std::string>{"app.json", "app.toml", "app.yaml", "app.yml",
                                      "app.properties", "app.props", "app.prop", "app.hcl",
                                      "app.tfvars", "app.dotenv", "app.env", "app.ini", "app"}));
  // PORT is unset so that only the files decide.
  EnvGuard env;
  env.Set("PORT", kUnset);
  // For each neighbouring pair, the later name alone is read first, then adding the earlier name
  // must take over. Thirteen names give twelve pairs, each in a fresh folder.
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    SCOPED_TRACE(names[i] + " before " + names[i + 1]);
    testing::TempDir dir;
    dir.Write(names[i + 1], "PORT=2");
    EXPECT_EQ(LoadConfigFolder(dir.Path().string()).value.Port, "2");
    dir.Write(names[i], "PORT=1");
    EXPECT_EQ(LoadConfigFolder(dir.Path().string()).value.Port, "1");
  }
}

TEST(Config, failed_load_keeps_no_key_of_the_file) {
  testing::TempDir dir;
  dir.Write("app.env", "LOGIN_URL=http://127.0.0.1:1/x\nPORT=9000\nbroken line\n");
  Loaded loaded = LoadConfigFolder(dir.Path().string());
  EXPECT_FALSE(loaded.error.empty());
  EXPECT_EQ(loaded.value.Port, "");
  EXPECT_EQ(loaded.value.LoginUrl, "");
}

// The log entry must contain ERROR, the line number with its reason, and the file's full path.
TEST(Config, a_file_dropped_for_its_errors_says_why_in_the_log) {
  const struct {
    const char* what;
    std::string contents;
    std::string logged;  // part of the log's entry
  } cases[] = {
      {"a line of another form", "PORT=9000\nbroken line\n", "line 2: not a KEY=VALUE"},
      {"a quote left open", "A=1\nLOGIN_URL=\"http://127.0.0.1:1/x\n", "line 2: quoted value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    // Write returns the path of the written file, which the log must name.
    const std::string path = dir.Write("app.env", c.contents).string();
    std::string log;
    Loaded loaded;
    {
      testing::StderrCapture capture;
      loaded = LoadConfigFolder(dir.Path().string());
      log = capture.Text();
    }
    EXPECT_FALSE(loaded.error.empty());
    EXPECT_NE(log.find("ERROR"), std::string::npos) << log;
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_NE(log.find(path), std::string::npos) << log;
  }
  // No file at all is the usual case, not worth a warning.
  testing::TempDir empty;
  testing::StderrCapture capture;
  EXPECT_FALSE(LoadConfigFolder(empty.Path().string()).error.empty());
  EXPECT_EQ(capture.Text(), "");
}

// A quote opened early and never closed makes the reader look for its end
// over the rest of the file; that look must not start over at each line.
// Eight times the lines may cost about eight times the time (a
// quadratic reader takes 64 times), measured as a ratio within this run.
TEST(Config, an_unclosed_quote_costs_time_in_proportion_to_the_file) {
  // 200,000 lines after an unclosed quote: scanned once, about 2 MB take
  // milliseconds; scanned again from the quote at every line, about 200 GB
  // take minutes. A ratio of two sizes was tried here and read this
  // machine's cost of fresh memory, which grows in steps with the size, as a
  // slow scan; a bound a hundred times the linear time does not.
  testing::TempDir dir;
  std::string contents = "PORT=\"9000\n";
  for (std::size_t i = 0; i < 200'000; ++i) contents += "LINE=value\n";
  dir.Write("app.env", contents);
  // Keeps the error's log line out of the test output.
  testing::StderrCapture quiet;
  const auto start = std::chrono::steady_clock::now();
  Loaded loaded = LoadConfigFolder(dir.Path().string());
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The load must still fail, and name the quote as not closed.
  EXPECT_NE(loaded.error.find("not closed"), std::string::npos) << loaded.error;
  EXPECT_LT(seconds, 2.0);
}

// Key names match without regard to case, so login_url fills LoginUrl. PUBLIC_IP_URL from the
// environment beats the quoted file value. PORT is set in the environment, but the file has no
// PORT, so Port stays empty.
TEST(Config, reads_urls_by_the_same_rules) {
  testing::TempDir dir;
  dir.Write("app.env",
            "login_url=http://127.0.0.1:8001/api/v1/login\n"
            "PUBLIC_IP_URL=\"https://127.0.0.1:1/ip\"\n");
  EnvGuard env;
  env.Set("LOGIN_URL", kUnset);
  env.Set("PUBLIC_IP_URL", "http://127.0.0.1:2/ip");
  env.Set("PORT", "9100");
  Loaded loaded = LoadConfigFolder(dir.Path().string());
  EXPECT_EQ(loaded.error, "");
  EXPECT_EQ(loaded.value.LoginUrl, "http://127.0.0.1:8001/api/v1/login");
  EXPECT_EQ(loaded.value.PublicIpUrl, "http://127.0.0.1:2/ip");
  EXPECT_EQ(loaded.value.Port, "");
}

// Sizes in bytes (STORE_CAP, PAGE_MEMORY), as the comment on ParseByteSize
// gives them.
TEST(Config, reads_sizes_in_bytes_with_their_suffixes) {
  // K, M, G and T count in powers of 1024, in either case, with an optional B or iB after them; a
  // bare B means bytes. 512M gives 512 × 1,048,576 = 536,870,912. Blanks, a sign, a fraction or
  // any other suffix is refused. So is any value above 2^64 − 1: 16777216T is 2^24 × 2^40 = 2^64,
  // one past the largest.
  const struct {
    std::string text;
    std::optional<std::uint64_t> bytes;
  } cases[] = {
      {"1048576", 1048576},
      {"512M", 536870912},
      {"10g", 10737418240},
      {"3k", 3072},
      {"2T", 2199023255552},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615u},
      {"", std::nullopt},
      {"M", std::nullopt},
      {"1.5G", std::nullopt},
      {"10 GB", std::nullopt},
      {"10GB", 10737418240},
      {"10GiB", 10737418240},
      {"10gb", 10737418240},
      {"512MiB", 536870912},
      {"4096B", 4096},
      {"4096b", 4096},
      {"10GiBs", std::nullopt},
      {"10iB", std::nullopt},
      {"10BB", std::nullopt},
      {"10KBB", std::nullopt},
      {" 10", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1P", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"16777216T", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseByteSize(c.text), c.bytes) << "\"" << c.text << "\"";
  }
}

TEST(Config, reads_the_page_memory_from_the_file_and_the_environment) {
  testing::TempDir dir;
  dir.Write("app.env", "PAGE_MEMORY=256M\nSTORE_CAP=2G\n");
  EnvGuard env;
  env.Set("PAGE_MEMORY", kUnset);
  env.Set("STORE_CAP", kUnset);
  Loaded loaded = LoadConfigFolder(dir.Path().string());
  EXPECT_EQ(loaded.error, "");
  // The loaded values are the text as written, not byte counts.
  EXPECT_EQ(loaded.value.PageMemory, "256M");
  EXPECT_EQ(loaded.value.StoreCap, "2G");
  // A non-empty environment value overrides the file even when it is 0.
  env.Set("PAGE_MEMORY", "0");
  EXPECT_EQ(LoadConfigFolder(dir.Path().string()).value.PageMemory, "0");
}

TEST(Config, finds_folder_given_with_dot_elements_and_relative_path) {
  testing::TempDir dir;
  dir.Write("app.env", "PORT=9000");
  std::filesystem::create_directory(dir.Path() / "sub");
  EnvGuard env;
  env.Set("PORT", kUnset);
  // A path with .. and . elements must reach the same folder as the plain path.
  EXPECT_EQ(LoadConfigFolder((dir.Path() / "sub" / ".." / ".").string()).value.Port, "9000");

  std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(dir.Path());
  Loaded relative = LoadConfigFolder(".");
  // The working directory is put back before checking, since every test in the process shares it.
  std::filesystem::current_path(old);
  EXPECT_EQ(relative.value.Port, "9000");
}

// Where the settings are looked for: beside the program, then the system's
// folder, then the user's, as the base directory specification names it.
TEST(Config, the_folders_are_beside_the_program_then_the_systems_then_the_users) {
  const struct {
    const char* what;
    const char* executableDir;
    const char* xdgConfigHome;
    const char* home;
    std::vector<std::string> folders;
  } cases[] = {
      {"installed",
       "/usr/bin",
       "",
       "/home/kim",
       {"/usr/bin/config", "/etc/lumaxo", "/home/kim/.config/lumaxo"}},
      {"the user's folder moved",
       "/opt/lumaxo",
       "/srv/kim/cfg",
       "/home/kim",
       {"/opt/lumaxo/config", "/etc/lumaxo", "/srv/kim/cfg/lumaxo"}},
      {"a relative XDG_CONFIG_HOME counts as unset",
       "/usr/bin",
       "cfg",
       "/home/kim",
       {"/usr/bin/config", "/etc/lumaxo", "/home/kim/.config/lumaxo"}},
      {"no home and no XDG_CONFIG_HOME", "/usr/bin", "", "", {"/usr/bin/config", "/etc/lumaxo"}},
      {"the program's folder unknown",
       "",
       "",
       "/home/kim",
       {"config", "/etc/lumaxo", "/home/kim/.config/lumaxo"}},
  };
  // ConfigFolders takes its three inputs as arguments, so no real environment is read. The user's
  // folder is XDG_CONFIG_HOME/lumaxo when that is absolute, else HOME/.config/lumaxo, and is left
  // out when neither applies. An unknown program folder gives the relative path config.
  for (const auto& c : cases) {
    EXPECT_EQ(ConfigFolders(c.executableDir, c.xdgConfigHome, c.home), c.folders) << c.what;
  }
}

// The first folder that holds a settings file gives every setting, as the
// first name found in a folder does: later folders are not read, not even
// for keys the first file leaves out, nor when the first file is unusable.
TEST(Config, the_first_folder_with_a_file_gives_the_settings) {
  struct File {
    // An index into the three folders built below.
    int folder;  // 0, 1 or 2
    std::string name;
    std::string contents;  // kDir for a folder of that name
  };
  // A broken file in an earlier folder stops the search: the error stands, and the later folder's
  // good file is not read.
  const struct {
    const char* what;
    std::vector<File> files;
    std::string port;
    std::string loginUrl;
    bool error;
  } cases[] = {
      {"only the last folder has one", {{2, "app.env", "PORT=3"}}, "3", "", false},
      {"the earlier folder wins whole",
       {{1, "app.env", "PORT=2"}, {2, "app.env", "PORT=3\nLOGIN_URL=http://127.0.0.1:3/"}},
       "2",
       "",
       false},
      {"by folder before by name",
       {{0, "app", "PORT=1"}, {1, "app.json", "PORT=2"}},
       "1",
       "",
       false},
      {"a broken file is not passed over",
       {{0, "app.env", "PORT=1\nbroken line"}, {1, "app.env", "PORT=2"}},
       "",
       "",
       true},
      {"a folder of a file's name is no file",
       {{0, "app.env", kDir}, {1, "app.env", "PORT=2"}},
       "2",
       "",
       false},
      {"none anywhere", {}, "", "", true},
  };
  // Unset once for all cases, so the files alone decide.
  EnvGuard env;
  env.Set("PORT", kUnset);
  env.Set("LOGIN_URL", kUnset);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    // The middle folder does not exist unless a file is put there.
    std::vector<std::string> folders;
    for (const char* name : {"first", "second", "third"}) {
      folders.push_back((dir.Path() / name).string());
    }
    // Folders 0 and 2 always exist. Folder 1 is made only when a case puts something there, so the
    // loader must pass over a listed folder that does not exist.
    std::filesystem::create_directory(folders[0]);
    std::filesystem::create_directory(folders[2]);
    for (const File& f : c.files) {
      // create_directories makes the middle folder when a case needs it.
      std::filesystem::create_directories(folders[f.folder]);
      const std::filesystem::path path = std::filesystem::path(folders[f.folder]) / f.name;
      if (f.contents == kDir) {
        std::filesystem::create_directory(path);
      } else {
        // Write takes a path relative to the temp folder.
        dir.Write(std::filesystem::relative(path, dir.Path()).string(), f.contents);
      }
    }
    testing::StderrCapture quiet;  // the broken file's log line
    const Loaded loaded = LoadConfigFolders(folders);
    EXPECT_EQ(loaded.value.Port, c.port);
    EXPECT_EQ(loaded.value.LoginUrl, c.loginUrl);
    EXPECT_EQ(!loaded.error.empty(), c.error) << loaded.error;
    // With no file anywhere, the error names each folder tried, including the missing middle one.
    if (c.files.empty()) {
      // Every folder looked in is named.
      for (const std::string& folder : folders) {
        EXPECT_NE(loaded.error.find(folder), std::string::npos) << loaded.error;
      }
    }
  }
}

// The program itself reads the user's folder (a process of its own: the
// settings are built once per process).
TEST(Config, the_program_reads_the_users_folder_when_no_earlier_one_has_a_file) {
  // The user's folder is reached only when both the folder beside the program and the system
  // folder are absent. Otherwise this check cannot be made, so the test is skipped.
  const std::filesystem::path beside = std::filesystem::path(util::RootPath()) / "config";
  if (std::filesystem::exists(beside) || std::filesystem::exists(kSystemConfigFolder)) {
    GTEST_SKIP() << "a settings folder before the user's exists on this machine";
  }
  testing::TempDir dir;
  dir.Write("lumaxo/app.env", "PORT=4321\n");
  // In the threadsafe style the child process runs this test body in a fresh run of the test
  // program. Its environment changes and its settings, built once, never reach this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // _Exit ends the child at once, with 0 only when the user's file gave the port.
  EXPECT_EXIT(
      {
        unsetenv("PORT");
        setenv("XDG_CONFIG_HOME", dir.Path().c_str(), 1);
        std::_Exit(GetAppConfig().value.Port == "4321" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Config, builds_app_config_once_for_concurrent_callers) {
  // The folders of this process; the record must match a direct load of them
  // and be the very same object for every caller.
  auto variable = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value != nullptr ? value : "");
  };
  // The direct load uses the same three inputs the program uses, read from this process's
  // environment.
  Loaded direct = LoadConfigFolders(
      ConfigFolders(util::RootPath(), variable("XDG_CONFIG_HOME"), variable("HOME")));
  // Eight threads call GetAppConfig at once, and each keeps the address it got.
  std::vector<const AppConfig*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = &GetAppConfig().value; });
  for (auto& t : threads) t.join();
  // All addresses must be equal: one record, built once and shared by every caller.
  for (const AppConfig* p : seen) EXPECT_EQ(p, seen[0]);
  const Loaded& shared = GetAppConfig();
  EXPECT_EQ(&shared.value, seen[0]);
  EXPECT_EQ(shared.value.Port, direct.value.Port);
  // Both loads must agree on whether they succeeded; the error text itself is not compared.
  EXPECT_EQ(shared.ok(), direct.ok());
}

TEST(Util, root_path_is_the_folder_of_the_executable) {
  std::filesystem::path root = util::RootPath();
  EXPECT_TRUE(root.is_absolute()) << root;
  // The test program itself is named config_test, so it must sit in that folder.
  EXPECT_TRUE(std::filesystem::is_regular_file(root / "config_test")) << root;
}

}  // namespace
}  // namespace lumaxo::config
