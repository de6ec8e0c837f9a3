// The development login service as a process: who signs in, what /ip says.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/login.h"
#include "fake_shell.h"
#include "temp_dir.h"

// Passed to posix_spawn so the service runs with this process's environment.
extern char** environ;

namespace lumaxo {
namespace {

// Runs the service with `args`; stops it when destroyed.
class ServiceProcess {
 public:
  // The executable path goes in front as argv[0]. The argv pointers refer to the strings in args,
  // which live until the spawn returns. If pipe fails, pid_ stays -1 and out_ stays null, so
  // FirstLine returns "".
  explicit ServiceProcess(std::vector<std::string> args) {
    args.insert(args.begin(), LOGIN_SERVICE_EXE);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write end, so fgets meets end-of-file once the service exits or fails
    // to start.
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
  }
  ~ServiceProcess() {
    // The service is signalled and reaped only while it still runs and ExitCode has not reaped it.
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_) fclose(out_);
  }

  // The first line the service prints: where it listens.
  std::string FirstLine() {
    char line[256] = {};
    // Reads at most 255 bytes, stopping after a line feed. Returns "" when the service prints
    // nothing before exiting.
    if (!out_ || !fgets(line, sizeof line, out_)) return "";
    return line;
  }
  // "http://127.0.0.1:PORT", taken from the first line.
  std::string BaseUrl() {
    std::string line = FirstLine();
    size_t start = line.find("http://");
    size_t end = line.find(' ', start);
    return start == std::string::npos ? "" : line.substr(start, end - start);
  }
  int ExitCode() {
    int status = 0;
    // Blocks until the service ends; -1 is returned when a signal ended it.
    waitpid(pid_, &status, 0);
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  bool exited_ = false;
};

// Requests to the service must go straight to 127.0.0.1.
void clearProxyEnvironment() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
}

struct Attempt {
  std::string id;
  std::string password;
  bool signedIn;
  std::string dialog;
};

void expectAttempts(const std::string& base, const std::vector<Attempt>& attempts) {
  clearProxyEnvironment();
  for (const auto& a : attempts) {
    // A fresh shell for each attempt, so the dialog count belongs to that attempt alone.
    testing::FakeShell shell;
    std::atomic<bool> loginResult{false};
    bool ok = app::RunLogin(&shell, loginResult, a.id, a.password,
                            {base + "/api/v1/login", base + "/ip", "127.0.0.1"});
    EXPECT_EQ(ok, a.signedIn) << a.id << ":" << a.password;
    if (a.signedIn) {
      EXPECT_TRUE(shell.Dialogs().empty());
    } else {
      ASSERT_EQ(shell.Dialogs().size(), 1u);
      EXPECT_EQ(shell.Dialogs()[0].text, a.dialog);
    }
  }
}

const char* kRefused = "ID or password is incorrect";

TEST(LoginService, signs_in_users_from_command_line_and_file) {
  testing::TempDir dir;
  // A comment line, a blank line, a CRLF ending and an empty password. The expected sign-ins show
  // the password is everything after the first colon, here "p:w".
  auto users = dir.Write("users.txt", "# team\n\nkim:p:w\r\nlee:\n");
  // Port 0 leaves the choice of port to the system; the service reports the port it got on its
  // first line.
  ServiceProcess service({"--port", "0", "--user", "dev:dev", "--users", users.string()});
  std::string base = service.BaseUrl();
  ASSERT_NE(base, "");

  expectAttempts(base, {
                           {"dev", "dev", true, ""},
                           {"kim", "p:w", true, ""},
                           {"lee", "", true, ""},
                           {"dev", "Dev", false, kRefused},
                           {"dev", "dev ", false, kRefused},
                           {"kim", "p", false, kRefused},
                           {"nobody", "dev", false, kRefused},
                           {"", "", false, kRefused},
                       });
}

TEST(LoginService, answers_address_for_public_lookup) {
  ServiceProcess service({"--port", "0", "--user", "dev:dev", "--ip", "203.0.113.5"});
  std::string base = service.BaseUrl();
  ASSERT_NE(base, "");
  clearProxyEnvironment();
  auto answer = util::GetPublicIP(base + "/ip");
  EXPECT_EQ(answer.error, "");
  EXPECT_EQ(answer.value, "203.0.113.5");
}

TEST(LoginService, refuses_to_start_without_users_or_with_bad_options) {
  // No users, a user without a colon, a port above 65535 and an unreadable users file must each
  // end with code 2 before anything is printed.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--port", "0"},
           {"--port", "0", "--user", "nocolon"},
           {"--port", "70000", "--user", "dev:dev"},
           {"--port", "0", "--users", "/nonexistent/users.txt"},
       }) {
    ServiceProcess service(args);
    EXPECT_EQ(service.FirstLine(), "");
    EXPECT_EQ(service.ExitCode(), 2);
  }
}

TEST(LoginService, refuses_a_port_another_service_serves) {
  ServiceProcess first({"--port", "0", "--user", "dev:dev"});
  std::string base = first.BaseUrl();
  ASSERT_NE(base, "");
  std::string port = base.substr(base.rfind(':') + 1);

  ServiceProcess second({"--port", port, "--user", "dev:other"});
  EXPECT_EQ(second.FirstLine(), "");
  // The second service ends with code 1, and the first still accepts dev:dev rather than
  // dev:other.
  EXPECT_EQ(second.ExitCode(), 1);
  expectAttempts(base, {{"dev", "dev", true, ""}});
}

}  // namespace
}  // namespace lumaxo
