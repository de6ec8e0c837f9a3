// Sign-in against loopback stubs: what is sent, what is shown, what changes.
#include "app/login.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "fake_shell.h"
#include "json/json.h"
#include "stub_http.h"
#include "util/netaddr.h"

namespace lumaxo::app {
namespace {

using testing::FakeShell;
using ::testing::HasSubstr;
using testing::StubHttpServer;

// Connecting a UDP socket to the broadcast address without SO_BROADCAST is
// refused by the system, so the local look-up fails without any packet.
constexpr const char* kRefusedProbe = "255.255.255.255";
// The log view's window: 900x970 and no smaller, and free to grow.
const std::vector<std::string> kWorkWindow = {"max none", "min 900x970", "size 900x970"};

void clearProxyEnvironment() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    unsetenv(name);
  }
}

std::string json200(std::string_view body) {
  return StubHttpServer::Response(200, "application/json", body);
}

struct Case {
  std::string name;
  std::string response;  // the login service's raw answer; "" = nothing listens
  std::optional<std::string> publicAnswer = "198.51.100.7";  // nullopt = unreachable
  bool localFails = false;
  std::string id = "kim";
  std::string password = "secret";
  // Expectations.
  bool signedIn = false;
  std::string dialog{};                 // the dialog's exact text (on failure)
  std::string dialogContains{};         // ...or a part of it, when the text is the client's own
  std::string sentPassword = "secret";  // as escaped in the body
  std::string sentAddress = "127.0.0.1 / 198.51.100.7";  // as escaped in the body
  std::string sentId = "kim";
};

// A status other than 200 or a non-JSON body gives an empty dialog. Decoder failures are expected
// with the decoder's own wording. The cases expect keys in any letter case, and success only for
// code exactly "000". A failed lookup leaves its side of " / " empty.
std::vector<Case> cases() {
  const std::string codeAsNumber = R"({"code":0,"message":"numeric"})";
  return {
      {.name = "json_with_charset_and_only_a_code_signs_in",
       .response =
           StubHttpServer::Response(200, "application/json; charset=utf-8", R"({"code":"000"})"),
       .signedIn = true},
      {.name = "status_401_body_is_not_read",
       .response = StubHttpServer::Response(401, "application/json",
                                            R"({"code":"401","message":"wrong password"})"),
       .dialog = ""},
      {.name = "status_204_is_not_read",
       .response = StubHttpServer::Response(204, "application/json", ""),
       .dialog = ""},
      {.name = "plain_text_body_is_not_read",
       .response = StubHttpServer::Response(200, "text/plain", R"({"code":"000","message":"m"})"),
       .dialog = ""},
      {.name = "missing_content_type_is_not_read",
       .response = StubHttpServer::Response(200, "", R"({"code":"000","message":"m"})"),
       .dialog = ""},
      {.name = "code_as_number_shows_decoder_error",
       .response = json200(codeAsNumber),
       .dialog = json::DecodeCommonResponse(codeAsNumber).error},
      {.name = "malformed_json_shows_decoder_error",
       .response = json200(R"({"code":"000")"),
       .dialog = json::DecodeCommonResponse(R"({"code":"000")").error},
      {.name = "code_with_trailing_blank_shows_message",
       .response = json200(R"({"code":"000 ","message":"다시 시도"})"),
       .dialog = "다시 시도"},
      {.name = "code_single_zero_shows_message",
       .response = json200(R"({"Code":"0","MESSAGE":"no such user","result":{"x":[1]}})"),
       .dialog = "no such user"},
      {.name = "gzip_encoded_success_signs_in",
       .response = StubHttpServer::Response(
           200, "application/json", testing::Gzip(R"({"code":"000"})"), {"Content-Encoding: gzip"}),
       .signedIn = true},
      {.name = "both_lookups_failing_send_a_bare_separator",
       .response = json200(R"({"code":"000"})"),
       .publicAnswer = std::nullopt,
       .localFails = true,
       .signedIn = true,
       .sentAddress = " / "},
      {.name = "public_address_kept_with_its_line_break",
       .response = json200(R"({"code":"000"})"),
       .publicAnswer = "198.51.100.7\n",
       .signedIn = true,
       .sentAddress = R"(127.0.0.1 / 198.51.100.7\n)"},
      {.name = "password_markup_characters_are_escaped",
       .response = json200(R"({"code":"000"})"),
       .password = R"(a<b&c"d)",
       .signedIn = true,
       .sentPassword = R"(a\u003cb\u0026c\"d)"},
      {.name = "empty_id_and_password_are_sent_unchecked",
       .response = json200(R"({"code":"999","message":"empty"})"),
       .id = "",
       .password = "",
       .dialog = "empty",
       .sentPassword = "",
       .sentId = ""},
      {.name = "connection_refused_shows_client_error",
       .response = "",
       .publicAnswer = std::nullopt,
       .localFails = true,
       .dialogContains = "Failed to connect to 127.0.0.1"},
  };
}

// Clearing the proxy variables sends each request straight to the loopback stubs.
class LoginExchange : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { clearProxyEnvironment(); }
};

TEST_P(LoginExchange, sends_request_and_reports_outcome) {
  const Case& c = GetParam();
  std::unique_ptr<StubHttpServer> login;
  std::unique_ptr<StubHttpServer> publicIp;
  LoginTargets targets;
  // With no stub, the URL names an unused loopback port, so the connection is refused.
  if (c.response.empty()) {
    targets.loginUrl =
        "http://127.0.0.1:" + std::to_string(testing::UnusedLoopbackPort()) + "/api/v1/login";
  } else {
    login = std::make_unique<StubHttpServer>(c.response);
    targets.loginUrl = login->Url("/api/v1/login");
  }
  if (c.publicAnswer) {
    publicIp = std::make_unique<StubHttpServer>(
        StubHttpServer::Response(200, "text/plain", *c.publicAnswer));
    targets.publicIpUrl = publicIp->Url("/");
  } else {
    targets.publicIpUrl = "http://127.0.0.1:" + std::to_string(testing::UnusedLoopbackPort()) + "/";
  }
  targets.localIpProbe = c.localFails ? kRefusedProbe : "127.0.0.1";

  FakeShell shell;
  std::atomic<bool> loginResult{false};
  ::testing::internal::CaptureStderr();
  bool ok = RunLogin(&shell, loginResult, c.id, c.password, targets);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "nothing of the exchange is logged";

  EXPECT_EQ(ok, c.signedIn);
  EXPECT_EQ(loginResult.load(), c.signedIn);
  // Only a sign-in sets up the work window. A failure leaves the window untouched and shows
  // exactly one error dialog titled "Login Failed".
  if (c.signedIn) {
    EXPECT_EQ(shell.WindowCalls(), kWorkWindow);
    EXPECT_TRUE(shell.Dialogs().empty());
  } else {
    EXPECT_TRUE(shell.WindowCalls().empty());
    auto dialogs = shell.Dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].kind, shell::DialogKind::Error);
    EXPECT_EQ(dialogs[0].title, "Login Failed");
    if (c.dialogContains.empty()) {
      EXPECT_EQ(dialogs[0].text, c.dialog);
    } else {
      EXPECT_THAT(dialogs[0].text, HasSubstr(c.dialogContains));
    }
    // The password never reaches the screen.
    if (!c.password.empty()) {
      EXPECT_THAT(dialogs[0].text, ::testing::Not(HasSubstr(c.password)));
    }
  }

  if (publicIp) {
    auto got = publicIp->Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "GET");
  }
  // When nothing listens for the login, there is no request to inspect.
  if (!login) return;
  auto got = login->Requests();
  ASSERT_EQ(got.size(), 1u) << "one attempt, no retries";
  const auto& request = got[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/v1/login");
  EXPECT_EQ(request.Header("Content-Type"), "application/json");
  EXPECT_EQ(request.HeaderCount("Content-Type"), 1);
  EXPECT_EQ(request.Header("Accept"), "application/json");
  EXPECT_THAT(request.Header("Accept-Encoding"), HasSubstr("gzip"));
  EXPECT_EQ(request.Header("Content-Length"), std::to_string(request.body.size()));
  // The body is compared byte for byte, so field order and escaping are fixed: userId, password,
  // appName, appVersion, ipAddress.
  EXPECT_EQ(request.body, R"({"userId":")" + c.sentId + R"(","password":")" + c.sentPassword +
                              R"(","appName":"Lumaxo","appVersion":"1.0.0","ipAddress":")" +
                              c.sentAddress + R"("})");
}

// Each instance is named after Case::name, so names must be unique and usable as test names.
INSTANTIATE_TEST_SUITE_P(Login, LoginExchange, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

class LoginState : public ::testing::Test {
 protected:
  void SetUp() override { clearProxyEnvironment(); }
};

// A refused second attempt shows its dialog but leaves loginResult true and the window calls
// unchanged.
TEST_F(LoginState, later_failure_keeps_signed_in_and_window) {
  StubHttpServer accepted(json200(R"({"code":"000"})"));
  StubHttpServer refused(json200(R"({"code":"001","message":"locked"})"));
  StubHttpServer publicIp(StubHttpServer::Response(200, "text/plain", "198.51.100.7"));
  FakeShell shell;
  std::atomic<bool> loginResult{false};

  ASSERT_TRUE(RunLogin(&shell, loginResult, "kim", "pw",
                       {accepted.Url("/api/v1/login"), publicIp.Url("/"), "127.0.0.1"}));
  EXPECT_FALSE(RunLogin(&shell, loginResult, "kim", "pw",
                        {refused.Url("/api/v1/login"), publicIp.Url("/"), "127.0.0.1"}));

  EXPECT_TRUE(loginResult.load());
  EXPECT_EQ(shell.WindowCalls(), kWorkWindow);
  ASSERT_EQ(shell.Dialogs().size(), 1u);
  EXPECT_EQ(shell.Dialogs()[0].text, "locked");
}

TEST_F(LoginState, proxy_from_environment_carries_the_request) {
  // The "proxy" is a loopback stub; the login host is never resolved.
  StubHttpServer proxy(json200(R"({"code":"000"})"));
  setenv("http_proxy", proxy.Url("").c_str(), 1);
  // no_proxy keeps the public lookup off the proxy, so it fails directly and the proxy sees only
  // the login request.
  setenv("no_proxy", "127.0.0.1", 1);
  std::string unreachable =
      "http://127.0.0.1:" + std::to_string(testing::UnusedLoopbackPort()) + "/";
  FakeShell shell;
  std::atomic<bool> loginResult{false};

  EXPECT_TRUE(RunLogin(&shell, loginResult, "kim", "pw",
                       {"http://login.invalid/api/v1/login", unreachable, "127.0.0.1"}));
  clearProxyEnvironment();

  auto got = proxy.Requests();
  ASSERT_EQ(got.size(), 1u);
  // Through a proxy the request target is the absolute URL.
  EXPECT_EQ(got[0].target, "http://login.invalid/api/v1/login");
}

TEST(IsJsonMediaType, follows_the_media_type_rule) {
  struct Row {
    const char* contentType;
    bool json;
  };
  // The rows expect letter case and parameters to be ignored and blanks before ';' to be allowed.
  // They accept application or text types with subtype json, a +json suffix, or json-seq, and
  // reject near misses such as jsonp, xjson and image/json.
  const Row rows[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"application/json ;charset=utf-8", true},
      {"Application/JSON", true},
      {"text/json", true},
      {"application/problem+json", true},
      {"application/vnd.api+JSON; x=1", true},
      {"application/json-seq", true},
      {"text/plain", false},
      {"text/html; charset=json", false},
      {"application/jsonp", false},
      {"application/xjson", false},
      {"image/json", false},
      {"json", false},
      {"", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(IsJsonMediaType(row.contentType), row.json) << '"' << row.contentType << '"';
  }
}

TEST(GetLocalIPToward, reports_route_address_or_error) {
  auto loopback = util::GetLocalIPToward("127.0.0.1");
  EXPECT_EQ(loopback.error, "");
  EXPECT_EQ(loopback.value, "127.0.0.1");

  // The refused broadcast probe, text that is no address, and an empty string each give an empty
  // value and an error.
  for (const char* target : {kRefusedProbe, "not-an-address", ""}) {
    auto failed = util::GetLocalIPToward(target);
    EXPECT_EQ(failed.value, "") << target;
    EXPECT_NE(failed.error, "") << target;
  }
}

TEST(GetPublicIP, returns_body_as_received_whatever_the_status) {
  clearProxyEnvironment();
  // The 503 status and the HTML type are ignored, and the body comes back untrimmed, blanks and
  // CRLF included.
  StubHttpServer service(StubHttpServer::Response(503, "text/html", " 203.0.113.9\r\n"));
  auto answer = util::GetPublicIP(service.Url("/"));
  EXPECT_EQ(answer.error, "");
  EXPECT_EQ(answer.value, " 203.0.113.9\r\n");

  auto refused =
      util::GetPublicIP("http://127.0.0.1:" + std::to_string(testing::UnusedLoopbackPort()) + "/");
  EXPECT_EQ(refused.value, "");
  EXPECT_NE(refused.error, "");
}

}  // namespace
}  // namespace lumaxo::app
