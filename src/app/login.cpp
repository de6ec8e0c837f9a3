#include "app/login.h"

#include <cctype>

#include "app/app.h"
#include "config/config.h"
#include "json/json.h"
#include "model/model.h"
#include "text/trim.h"
#include "util/http_client.h"
#include "util/util.h"
#include "version.h"

namespace lumaxo::app {
namespace {

constexpr const char* kDialogTitle = "Login Failed";
constexpr int kWorkWidth = 900;
constexpr int kWorkHeight = 970;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Lookup errors are neither shown nor logged: that side stays empty.
std::string addressOrEmpty(const util::AddressResult& lookup) {
  return lookup.ok() ? lookup.value : std::string();
}

void showFailure(shell::Shell* ctx, std::string_view text) {
  if (ctx) ctx->MessageDialog(shell::DialogKind::Error, kDialogTitle, text);
}

}  // namespace

bool IsJsonMediaType(std::string_view contentType) {
  std::string_view type = contentType.substr(0, contentType.find(';'));
  type = text::Trim(type, isBlank);
  size_t slash = type.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view major = type.substr(0, slash);
  std::string_view sub = type.substr(slash + 1);
  if (!equalsNoCase(major, "application") && !equalsNoCase(major, "text")) return false;
  if (equalsNoCase(sub, "json")) return true;
  if (sub.size() >= 5 && equalsNoCase(sub.substr(sub.size() - 5), "+json")) return true;
  return sub.size() >= 5 && equalsNoCase(sub.substr(0, 5), "json-");
}

bool RunLogin(shell::Shell* ctx, std::atomic<bool>& loginResult, const std::string& id,
              const std::string& password, const LoginTargets& targets) {
  model::CommonResponse response;

  const std::string local = addressOrEmpty(util::GetLocalIPToward(targets.localIpProbe));
  const std::string publicIp = addressOrEmpty(util::GetPublicIP(targets.publicIpUrl));

  model::LoginRequest request{
      .UserId = id,
      .Password = password,
      .AppName = "Lumaxo",
      .AppVersion = Version,
      .IPAddress = local + " / " + publicIp,
  };

  Result<util::HttpResponse> sent = util::HttpSend({
      .method = "POST",
      .url = targets.loginUrl,
      .headers = {"Content-Type: application/json", "Accept: application/json"},
      .body = json::EncodeLoginRequest(request),
  });
  if (!sent.ok()) {
    showFailure(ctx, sent.error);
    return false;
  }
  const util::HttpResponse& answer = sent.value;

  // Only a successful answer that says it is JSON is read; anything else
  // leaves the envelope empty, so its message is empty too. 204 has no body.
  bool decodable = answer.status >= 200 && answer.status <= 299 && answer.status != 204 &&
                   IsJsonMediaType(answer.contentType);
  if (decodable) {
    auto decoded = json::DecodeCommonResponse(answer.body);
    if (!decoded.ok()) {
      showFailure(ctx, decoded.error);
      return false;
    }
    response = std::move(decoded.value);
  }

  if (response.Code == "000") {
    loginResult = true;
    if (ctx) {
      // The log view opens at its working size and never gets smaller, but the
      // user may enlarge the window: a larger window gives the table room.
      ctx->SetMaxSize(shell::kNoMaximum, shell::kNoMaximum);
      ctx->SetMinSize(kWorkWidth, kWorkHeight);
      ctx->SetSize(kWorkWidth, kWorkHeight);
    }
    return true;
  }
  showFailure(ctx, response.Message);
  return false;
}

bool App::Login(const std::string& id, const std::string& password) {
  // A failed load holds no setting: the defaults apply.
  const config::AppConfig& settings = config::GetAppConfig().value;
  LoginTargets targets;
  targets.loginUrl = settings.LoginUrl.empty() ? config::kDefaultLoginUrl : settings.LoginUrl;
  targets.publicIpUrl =
      settings.PublicIpUrl.empty() ? config::kDefaultPublicIpUrl : settings.PublicIpUrl;
  return RunLogin(ctx.load(), loginResult, id, password, targets);
}

}  // namespace lumaxo::app
