// Proxies for the sign-in and the public-address look-up: which variable
// applies to which URL, and that requests really travel through a proxy on
// 127.0.0.1 (or around it for exempt hosts).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "app/login.h"
#include "fake_shell.h"
#include "stub_http.h"
#include "util/http_client.h"
#include "util/netaddr.h"

namespace lumaxo {
namespace {

using testing::StubHttpServer;
using util::ProxyFor;

// Every proxy variable the tests touch, in both cases; the fixture and each loop case clear them
// all, so a value left from the calling shell or an earlier case cannot change which proxy is
// picked.
constexpr const char* kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// ProxyFor takes the URL and a look-up function, so each case supplies its environment as a map
// and no real variable is read or changed.
TEST(ProxyFor, picks_the_variable_command_line_tools_use) {
  using Env = std::map<std::string, std::string>;
  // The expected proxy and noProxy are compared as strings, and an empty string means nothing was
  // chosen.
  const struct {
    const char* what;
    const char* url;
    Env env;
    std::string proxy;
    std::string noProxy;
  } cases[] = {
      {"nothing set", "http://a.test/", {}, "", ""},
      {"http_proxy", "http://a.test/", {{"http_proxy", "http://p:1"}}, "http://p:1", ""},
      {"HTTP_PROXY alone", "http://a.test/", {{"HTTP_PROXY", "http://P:2"}}, "http://P:2", ""},
      {"lower case wins",
       "http://a.test/",
       {{"http_proxy", "http://p:1"}, {"HTTP_PROXY", "http://P:2"}},
       "http://p:1",
       ""},
      {"empty lower case counts as unset",
       "http://a.test/",
       {{"http_proxy", ""}, {"HTTP_PROXY", "http://P:2"}},
       "http://P:2",
       ""},
      {"https_proxy", "https://a.test/", {{"https_proxy", "http://s:3"}}, "http://s:3", ""},
      {"HTTPS_PROXY alone", "https://a.test/", {{"HTTPS_PROXY", "http://S:4"}}, "http://S:4", ""},
      {"http_proxy is not for https",
       "https://a.test/",
       {{"http_proxy", "http://p:1"}, {"HTTP_PROXY", "http://P:2"}},
       "",
       ""},
      {"https_proxy is not for http", "http://a.test/", {{"https_proxy", "http://s:3"}}, "", ""},
      {"scheme in capitals", "HTTPS://a.test/", {{"HTTPS_PROXY", "http://S:4"}}, "http://S:4", ""},
      {"all_proxy as the last resort",
       "https://a.test/",
       {{"all_proxy", "http://x:5"}},
       "http://x:5",
       ""},
      {"ALL_PROXY after the scheme's own",
       "http://a.test/",
       {{"ALL_PROXY", "http://X:6"}, {"HTTP_PROXY", "http://P:2"}},
       "http://P:2",
       ""},
      {"no_proxy", "http://a.test/", {{"no_proxy", "a.test,.b.test"}}, "", "a.test,.b.test"},
      {"NO_PROXY alone", "http://a.test/", {{"NO_PROXY", "a.test"}}, "", "a.test"},
      {"lower case no_proxy wins",
       "http://a.test/",
       {{"no_proxy", "a.test"}, {"NO_PROXY", "b.test"}},
       "",
       "a.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The look-up returns nullptr for an absent name, as getenv does, but returns "" for a name
    // present with an empty value; the "empty lower case counts as unset" case depends on that
    // difference to fall through to HTTP_PROXY.
    const util::ProxySetting got = ProxyFor(c.url, [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(got.proxy, c.proxy);
    EXPECT_EQ(got.noProxy, c.noProxy);
  }
}

// Clears every proxy variable for the test and puts the old values back.
class ProxyEnvironment : public ::testing::Test {
 protected:
  // Only variables that were set get saved, so a variable absent at the start stays absent after
  // TearDown.
  void SetUp() override {
    for (const char* name : kProxyVariables) {
      if (const char* v = std::getenv(name)) saved_[name] = v;
      unsetenv(name);
    }
  }
  // Unsetting first removes variables a test set that were absent before; restoring alone would
  // leave them for later tests.
  void TearDown() override {
    for (const char* name : kProxyVariables) unsetenv(name);
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::map<std::string, std::string> saved_;
};

// Both spellings of the http variable are tried alone and then with the matching exemption
// variable that lists the loopback host.
TEST_F(ProxyEnvironment, public_address_look_up_goes_through_each_form_of_http_proxy) {
  const struct {
    const char* variable;
    const char* exemptVariable;  // nullptr: no exemption
  } cases[] = {
      {"http_proxy", nullptr},
      {"HTTP_PROXY", nullptr},
      {"http_proxy", "no_proxy"},
      {"HTTP_PROXY", "NO_PROXY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + " " + (c.exemptVariable ? c.exemptVariable : "-"));
    // New stubs for each case start with no recorded requests, and their bodies differ so that
    // got.value shows which server answered.
    StubHttpServer upstream(StubHttpServer::Response(200, "text/plain", "direct"));
    StubHttpServer proxy(StubHttpServer::Response(200, "text/plain", "proxied"));
    // Clearing between cases matters: after case one sets http_proxy, case two's HTTP_PROXY would
    // otherwise lose to the lower-case value.
    for (const char* name : kProxyVariables) unsetenv(name);
    setenv(c.variable, proxy.Url("").c_str(), 1);
    // Loopback is exempted by name and by address.
    if (c.exemptVariable) setenv(c.exemptVariable, "localhost,127.0.0.1", 1);

    const util::AddressResult got = util::GetPublicIP(upstream.Url("/ip"));
    ASSERT_EQ(got.error, "");
    if (c.exemptVariable) {
      EXPECT_EQ(got.value, "direct");
      EXPECT_EQ(proxy.Requests().size(), 0u);
      ASSERT_EQ(upstream.Requests().size(), 1u);
      EXPECT_EQ(upstream.Requests()[0].target, "/ip");
    } else {
      EXPECT_EQ(got.value, "proxied");
      EXPECT_EQ(upstream.Requests().size(), 0u);
      ASSERT_EQ(proxy.Requests().size(), 1u);
      // A proxy is asked for the absolute URI.
      EXPECT_EQ(proxy.Requests()[0].method, "GET");
      // Going through the proxy, the request target is the whole upstream URL rather than just
      // "/ip".
      EXPECT_EQ(proxy.Requests()[0].target, upstream.Url("/ip"));
    }
  }
}

// The stub proxy answers CONNECT with 403, so GetPublicIP must fail, and the only thing checked is
// that the tunnel was asked for.
TEST_F(ProxyEnvironment, https_requests_tunnel_through_each_form_of_https_proxy) {
  for (const char* variable : {"https_proxy", "HTTPS_PROXY"}) {
    SCOPED_TRACE(variable);
    StubHttpServer proxy(StubHttpServer::Response(403, "text/plain", "no tunnels here"));
    for (const char* name : kProxyVariables) unsetenv(name);
    setenv(variable, proxy.Url("").c_str(), 1);
    // Never reached: the stub proxy refuses the tunnel.
    const int target = testing::UnusedLoopbackPort();

    const util::AddressResult got =
        util::GetPublicIP("https://127.0.0.1:" + std::to_string(target) + "/");
    EXPECT_NE(got.error, "");
    ASSERT_EQ(proxy.Requests().size(), 1u);
    EXPECT_EQ(proxy.Requests()[0].method, "CONNECT");
    EXPECT_EQ(proxy.Requests()[0].target, "127.0.0.1:" + std::to_string(target));
  }
}

// Both URLs point at an unused port, so RunLogin can succeed only if its requests reach the proxy,
// whose single canned JSON reply answers every request.
TEST_F(ProxyEnvironment, sign_in_posts_through_upper_case_http_proxy) {
  StubHttpServer proxy(StubHttpServer::Response(200, "application/json", R"({"code":"000"})"));
  setenv("HTTP_PROXY", proxy.Url("").c_str(), 1);
  const int nowhere = testing::UnusedLoopbackPort();
  app::LoginTargets targets;
  targets.loginUrl = "http://127.0.0.1:" + std::to_string(nowhere) + "/api/v1/login";
  targets.publicIpUrl = "http://127.0.0.1:" + std::to_string(nowhere) + "/";
  testing::FakeShell shell;
  std::atomic<bool> signedIn{false};

  EXPECT_TRUE(app::RunLogin(&shell, signedIn, "kim", "pw", targets));
  EXPECT_TRUE(signedIn.load());
  bool posted = false;
  // Other requests, such as one for publicIpUrl, may also reach the proxy. Only a POST whose
  // target is the full login URL shows that the sign-in itself went through the proxy.
  for (const auto& r : proxy.Requests()) {
    if (r.method == "POST" && r.target == targets.loginUrl) posted = true;
  }
  EXPECT_TRUE(posted);
}

}  // namespace
}  // namespace lumaxo
