#include "cmd/launcher/engine/register.hpp"

#include "cmd/launcher/engine/login.hpp"
#include "lib/cookiejar.hpp"
#include "lib/fileio.hpp"
#include "lib/httpclient.hpp"
#include "lib/json.hpp"
#include "lib/unicode.hpp"

namespace launcher {
namespace {

constexpr std::size_t registerReplyLimit = 4096;
constexpr std::size_t forgotReplyLimit = 8192;

const kt::error errNoReply{"không nhận được phản hồi từ máy chủ"};

bool validEmail(std::string_view email) {
  if (email.find_first_of(" \t\r\n") != std::string_view::npos) return false;
  const auto at = email.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view domain = email.substr(at + 1);
  return domain.find('.') != std::string_view::npos && domain.find('@') == std::string_view::npos;
}

struct forgotRequest {
  std::string Account, Code, Email;
};
struct forgotReply {
  std::string Message, Error;
};

}  // namespace
}  // namespace launcher

template <>
struct kt::json::describe<launcher::forgotRequest> {
  static constexpr auto fields = std::tuple{kt::json::field("Account", &launcher::forgotRequest::Account),
                                            kt::json::field("Code", &launcher::forgotRequest::Code),
                                            kt::json::field("Email", &launcher::forgotRequest::Email)};
};
template <>
struct kt::json::describe<launcher::forgotReply> {
  static constexpr auto fields = std::tuple{kt::json::field("Message", &launcher::forgotReply::Message),
                                            kt::json::field("Error", &launcher::forgotReply::Error)};
};

namespace launcher {

kt::result<> registrationForm::validate() const {
  const std::string_view name = kt::trimSpace(user);
  if (name.empty() || name.size() > 200) return kt::fail("hãy nhập tên tài khoản hợp lệ");
  if (!validEmail(kt::trimSpace(email))) return kt::fail("hãy nhập email hợp lệ");
  if (kt::unicode::runeCount(password) < 6) return kt::fail("mật khẩu cần ít nhất 6 ký tự");
  if (confirmation != password) return kt::fail("hai mật khẩu chưa khớp");
  if (kt::trimSpace(code).empty()) return kt::fail("hãy nhập mã CAPTCHA");
  return {};
}

registrationSession::registrationSession(std::string origin, std::shared_ptr<kt::http::client> client)
    : origin_(std::move(origin)), client_(std::move(client)) {}

kt::result<std::shared_ptr<const registrationSession>> newRegistrationSession(std::string_view server,
                                                                             bool allowHTTP,
                                                                             const serverSettings& settings) {
  auto base = launcherServer(server, allowHTTP);
  if (!base) return kt::fail(base.error());
  kt::http::options o;
  o.jar = std::make_shared<kt::http::cookieJar>();
  o.timeout = settings.timeout;
  o.extraRootsPEM = settings.extraRootsPEM;
  o.resolve = settings.resolve;
  return std::make_shared<const registrationSession>(base->origin(), std::make_shared<kt::http::client>(o));
}

kt::result<std::string> registrationSession::request(const kt::context& ctx, std::string_view method,
                                                     std::string_view path, const kt::formValues* form,
                                                     std::size_t limit) const {
  auto body = formExchange(*client_, ctx, method, origin_ + std::string(path), form, limit);
  if (body) return std::move(*body);
  switch (body.error().step) {
    case formStep::build: return kt::fail("không tạo được yêu cầu đăng ký");
    case formStep::send: return kt::fail(errNoReply);
    case formStep::status: return kt::fail(body.error().err);
    case formStep::read:
    case formStep::size: break;
  }
  return kt::fail("không đọc được phản hồi đăng ký");
}

kt::result<kt::image> registrationSession::captcha(const kt::context& ctx) const {
  auto data = request(ctx, "GET", "/auth/validatecode.ashx", nullptr, captchaMaxBytes);
  if (!data) return kt::fail(data.error());
  const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(data->data()), data->size());
  auto size = kt::pngSize(bytes);
  if (!size || size->width > captchaMaxWidth || size->height > captchaMaxHeight)
    return kt::fail("ảnh CAPTCHA không hợp lệ");
  return kt::decodePNG(bytes, captchaMaxWidth, captchaMaxHeight);
}

kt::result<> registrationSession::registerAccount(const kt::context& ctx, const registrationForm& f) const {
  if (auto v = f.validate(); !v) return v;
  const kt::formValues form{{"code", {std::string(kt::trimSpace(f.code))}},
                            {"email", {std::string(kt::trimSpace(f.email))}},
                            {"password", {f.password}},
                            {"repassword", {f.confirmation}},
                            {"username", {std::string(kt::trimSpace(f.user))}}};
  auto reply = request(ctx, "POST", "/auth/register.ashx", &form, registerReplyLimit);
  if (!reply) return kt::fail(reply.error());
  const std::string_view r = kt::trimSpace(*reply);
  if (r == "ok") return {};
  if (r == "exit") return kt::fail("tài khoản đã tồn tại");
  if (r == "Sai mã bảo mật!") return kt::fail("mã CAPTCHA sai hoặc đã hết hạn");
  return kt::fail("máy chủ từ chối đăng ký");
}

kt::result<std::string> registrationSession::forgot(const kt::context& ctx, std::string_view account,
                                                    std::string_view email, std::string_view code) const {
  const forgotRequest in{std::string(kt::trimSpace(account)), std::string(kt::trimSpace(code)),
                         std::string(kt::trimSpace(email))};
  kt::http::request req;
  req.method = "POST";
  req.url = origin_ + "/api/launcher/forgot";
  req.body = kt::json::encode(in);
  req.headers.push_back({"Content-Type", "application/json"});
  if (!kt::http::checkRequest(req)) return kt::fail("không tạo được yêu cầu quên mật khẩu");
  auto r = client_->open(ctx, req);
  if (!r) return kt::fail(errNoReply);
  bool more = false;  // a longer body is cut at the limit
  auto body = kt::http::readBody(r->body, forgotReplyLimit, more);
  if (!body) return kt::fail("không đọc được phản hồi từ máy chủ");
  forgotReply out;
  (void)kt::json::decode(*body, out);
  if (r->head.status == 200) return out.Message;
  if (!out.Error.empty()) return kt::fail(out.Error);
  return kt::fail(kt::errorf("máy chủ trả HTTP %d", r->head.status));
}

}  // namespace launcher
