// The launcher's API: its configuration, the web-shop account, support tickets, the password
// change and the server list. Tickets live in memory for the life of the server, bounded.
//
//   GET  /api/launcher/config       the configuration object (switch "config" lays members over it)
//   GET  /api/webshop/account       {Cash, VIP, EmailMasked, PhoneMasked, Characters: [{Name}]}
//   GET  /api/launcher/tickets      {hasCharacter, tickets: [{id, title, status, content, replies}]}
//   POST /api/launcher/ticket       {Title, Content}; support answers at once (status 2)
//   POST /api/launcher/ticketreply  {ID, Content}; support answers at once
//   POST /api/launcher/password     {Old, New}
//   GET  /request/serverlist.ashx   XML Item elements (switch "serverlist" serves its own body)
// Failures of the JSON endpoints: a status other than 200 and {"error": text}.
#include <ctime>
#include <memory>

#include "lib/unicode.hpp"
#include "testpeers/devserver/router.hpp"

namespace devserver {
namespace {

// Together these bound the memory tickets can take: at most 1000 accounts of 50 tickets with 100
// replies, or 5,000,000 replies. newTicket and ticketReply enforce them while holding the book's
// lock.
constexpr std::size_t maxTicketAccounts = 1000;
constexpr std::size_t maxTicketsPerAccount = 50;
constexpr std::size_t maxMessagesPerTicket = 100;
// Text limits count characters, not bytes, so accented letters cost no more than plain ones.
constexpr std::size_t maxTitleRunes = 200;
constexpr std::size_t maxContentRunes = 4000;
constexpr std::size_t minPasswordRunes = 6;
constexpr std::size_t maxPasswordRunes = 64;

struct message {
  bool fromAdmin = false;
  std::string created;  // UTC, "2006-01-02T15:04:05Z"
  std::string content;
};

struct supportTicket {
  std::int64_t id = 0;
  std::string title, content;
  int status = 0;  // 0 sent, 1 in progress, 2 answered, 3 closed
  std::vector<message> replies;
};

// Shared by the three ticket handlers. mu guards both the map and nextID, and pointers into the
// vectors hold only while it is locked, since adding a ticket can move the others.
struct ticketBook {
  std::mutex mu;
  std::map<std::string, std::vector<supportTicket>> byAccount;  // by folded account name
  // One counter for all accounts, so an id is unique across the whole book.
  std::int64_t nextID = 1;
};

reply failure(unsigned status, std::string text) { return reply::json({{"error", std::move(text)}}, status); }
reply signedOut() { return failure(401, "Hãy đăng nhập trước."); }

std::string nowText() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // gmtime_r fills the caller's own tm, where gmtime would share one static result between request
  // threads.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The request's JSON object, or none.
std::optional<boost::json::object> jsonBody(const incoming& in) {
  // With an error code, malformed input is reported through ec and does not throw.
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(in.body(), ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.get_object());
}

// The member of o whose name matches without regard to case.
const boost::json::value* member(const boost::json::object& o, std::string_view name) {
  // The first match wins whatever its type, so callers test the type themselves. The pointer leads
  // into o and lasts only as long as o is unchanged.
  for (const auto& kv : o)
    if (kt::unicode::equalFold(std::string_view(kv.key().data(), kv.key().size()), name)) return &kv.value();
  return nullptr;
}

// A missing member and one that is not a string both give the empty text, so the handlers' tests
// for empty fields cover both.
std::string textMember(const boost::json::object& o, std::string_view name) {
  const auto* v = member(o, name);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Built afresh on each call, so a change of the "config" switch shows in the next request.
// changePassword reads it too, which keeps the server's behaviour in line with what the launcher
// was told.
boost::json::object launcherConfig(serverState& st) {
  boost::json::object o{
      {"notice", "Máy chủ phát triển: tài khoản mới và yêu cầu hỗ trợ mất khi máy chủ dừng."},
      {"serverName", "Korvina (máy chủ phát triển)"},
      {"maintenance", false},
      {"maintenanceText", ""},
      {"supportEnabled", true},
      {"forgotEnabled", true},
      {"passwordEnabled", true},
      {"fanpageUrl", "https://www.example.com/korvina/fanpage"},
      {"groupUrl", "https://www.example.com/korvina/group"},
      {"zaloUrl", "https://www.example.com/korvina/zalo"},
      {"supportUrl", "https://www.example.com/korvina/support"},
  };
  // Members are replaced whole, and null removes one: {"notice": null, "maintenance": true} drops
  // the notice and turns maintenance on. Text that is not a JSON object leaves the defaults as
  // they are.
  if (auto over = st.switches.get("config")) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(*over, ec);
    if (!ec && v.is_object())
      for (const auto& kv : v.get_object()) {
        if (kv.value().is_null())
          o.erase(kv.key());
        else
          o[kv.key()] = kv.value();
      }
  }
  return o;
}

bool isDemo(std::string_view user) { return kt::unicode::equalFold(user, demoUser); }

// The demo account has a character; new accounts have none until they play.
bool hasCharacter(std::string_view user) { return isDemo(user); }

std::string maskEmail(std::string_view e) {
  auto at = e.find('@');
  if (at == std::string_view::npos || at == 0) return {};
  return std::string(e.substr(0, 1)) + "***" + std::string(e.substr(at));
}

reply configHandler(const incoming&, serverState& st) { return reply::json(launcherConfig(st)); }

// Only the address comes from the store; the other values are fixed, with one set for the demo
// account and zero or empty ones for the rest.
reply account(const incoming& in, serverState& st) {
  std::string user = signedInUser(in, st);
  if (user.empty()) return signedOut();
  boost::json::array characters;
  if (hasCharacter(user)) characters.push_back(boost::json::object{{"Name", "KiemKhach"}});
  return reply::json({{"Cash", isDemo(user) ? 250000 : 0},
                      {"VIP", isDemo(user) ? 2 : 0},
                      {"EmailMasked", maskEmail(st.data.email(user).value_or(""))},
                      {"PhoneMasked", isDemo(user) ? "09******68" : ""},
                      {"Characters", std::move(characters)}});
}

// Copies everything out of the ticket, so the result can still be used after the book's lock is
// released.
boost::json::object ticketJSON(const supportTicket& t) {
  boost::json::array replies;
  for (const auto& m : t.replies)
    replies.push_back(
        boost::json::object{{"fromAdmin", m.fromAdmin}, {"created", m.created}, {"content", m.content}});
  return {{"id", t.id},
          {"title", t.title},
          {"status", t.status},
          {"content", t.content},
          {"replies", std::move(replies)}};
}

reply tickets(const incoming& in, serverState& st, ticketBook& book) {
  std::string user = signedInUser(in, st);
  if (user.empty()) return signedOut();
  boost::json::array list;
  {
    // The lock covers just the copying. find is used because operator[] would add an entry for an
    // account that merely looks, and that entry would count against maxTicketAccounts.
    std::lock_guard lock(book.mu);
    if (auto it = book.byAccount.find(kt::unicode::foldString(user)); it != book.byAccount.end())
      for (auto t = it->second.rbegin(); t != it->second.rend(); ++t)
        list.push_back(ticketJSON(*t));  // newest first
  }
  return reply::json({{"hasCharacter", hasCharacter(user)}, {"tickets", std::move(list)}});
}

// The reason a text cannot be a ticket's content, or the empty text.
std::string contentProblem(const std::string& content) {
  // Trimming serves only this test: content of blanks alone is refused, while accepted content is
  // stored with its blanks and line breaks as sent.
  if (trimSpace(content).empty()) return "Hãy nhập nội dung.";
  if (kt::unicode::runeCount(content) > maxContentRunes) return "Nội dung dài quá 4000 ký tự.";
  return {};
}

// Checks the session, the form and the character before locking, so refused requests don't hold up
// other ticket handlers.
reply newTicket(const incoming& in, serverState& st, ticketBook& book) {
  std::string user = signedInUser(in, st);
  if (user.empty()) return signedOut();
  auto body = jsonBody(in);
  if (!body) return failure(400, "Yêu cầu không hợp lệ.");
  std::string title = trimSpace(textMember(*body, "Title")), content = textMember(*body, "Content");
  if (title.empty()) return failure(400, "Hãy nhập tiêu đề.");
  if (kt::unicode::runeCount(title) > maxTitleRunes) return failure(400, "Tiêu đề dài quá 200 ký tự.");
  if (auto problem = contentProblem(content); !problem.empty()) return failure(400, problem);
  if (!hasCharacter(user))
    return failure(400, "Tài khoản chưa có nhân vật nên chưa gửi được yêu cầu hỗ trợ.");

  // Held to the end, so that the limit checks, the new id and the insertion happen as one step.
  // Otherwise two requests could both pass a check at 49 tickets and leave 51.
  std::lock_guard lock(book.mu);
  const std::string key = kt::unicode::foldString(user);
  auto it = book.byAccount.find(key);
  if (it == book.byAccount.end()) {
    // Only an account without an entry can be refused here; those already in the book can go on
    // sending tickets when it is full.
    if (book.byAccount.size() >= maxTicketAccounts)
      return failure(503, "Máy chủ không nhận thêm yêu cầu hỗ trợ.");
    it = book.byAccount.emplace(key, std::vector<supportTicket>{}).first;
  }
  if (it->second.size() >= maxTicketsPerAccount) return failure(400, "Bạn đã gửi quá nhiều yêu cầu hỗ trợ.");
  supportTicket t;
  t.id = book.nextID++;
  t.title = std::move(title);
  t.content = std::move(content);
  // The ticket is answered before it is stored, so it is first listed with one reply and status 2.
  t.replies.push_back({true, nowText(), "Bộ phận hỗ trợ đã nhận yêu cầu của bạn và sẽ liên hệ sớm."});
  t.status = 2;
  // Taken before the ticket is moved into the list, for use in the reply.
  const auto id = t.id;
  it->second.push_back(std::move(t));
  return reply::json({{"id", id}});
}

reply ticketReply(const incoming& in, serverState& st, ticketBook& book) {
  std::string user = signedInUser(in, st);
  if (user.empty()) return signedOut();
  auto body = jsonBody(in);
  if (!body) return failure(400, "Yêu cầu không hợp lệ.");
  const auto* idValue = member(*body, "ID");
  // Only a whole JSON number will do: 5 is accepted, while "5" and 5.0 are refused as a bad
  // request.
  if (!idValue || !idValue->is_int64()) return failure(400, "Yêu cầu không hợp lệ.");
  const std::string content = textMember(*body, "Content");
  if (auto problem = contentProblem(content); !problem.empty()) return failure(400, problem);

  std::lock_guard lock(book.mu);
  auto it = book.byAccount.find(kt::unicode::foldString(user));
  // Only the user's own tickets are searched, so the id of another account's ticket gets the same
  // 404 as an id that does not exist.
  supportTicket* t = nullptr;
  if (it != book.byAccount.end())
    for (auto& x : it->second)
      if (x.id == idValue->get_int64()) t = &x;
  if (!t) return failure(404, "Không tìm thấy yêu cầu hỗ trợ.");
  if (t->status == 3) return failure(400, "Yêu cầu hỗ trợ này đã đóng.");
  // Each call adds two entries, the user's and the answer. A ticket starts with one, so the count
  // runs 1, 3, 5 up to 99; then 99 + 2 exceeds 100 and the next is refused, after 49 user replies.
  if (t->replies.size() + 2 > maxMessagesPerTicket)
    return failure(400, "Yêu cầu hỗ trợ này đã có quá nhiều trả lời.");
  t->replies.push_back({false, nowText(), content});
  t->replies.push_back({true, nowText(), "Bộ phận hỗ trợ đã nhận trả lời của bạn."});
  t->status = 2;
  return reply::json(boost::json::object{});
}

reply changePassword(const incoming& in, serverState& st) {
  std::string user = signedInUser(in, st);
  if (user.empty()) return signedOut();
  const auto cfg = launcherConfig(st);
  // Only an explicit false turns the change off. If the "config" switch removes the member or
  // gives it another type, changing passwords stays possible.
  if (const auto* on = cfg.if_contains("passwordEnabled"); on && on->is_bool() && !on->get_bool())
    return failure(403, "Đổi mật khẩu đang tạm tắt.");
  auto body = jsonBody(in);
  if (!body) return failure(400, "Yêu cầu không hợp lệ.");
  const std::string oldPassword = textMember(*body, "Old"), newPassword = textMember(*body, "New");
  // The store checks against the MD5 digest, so the old password is hashed here, while setPassword
  // below receives the new one as typed.
  if (!st.data.checkPassword(user, md5Hex(oldPassword))) return failure(400, "Mật khẩu hiện tại không đúng.");
  const auto n = kt::unicode::runeCount(newPassword);
  // Both ends are allowed, so 6 and 64 characters pass and 5 and 65 do not.
  if (n < minPasswordRunes || n > maxPasswordRunes)
    return failure(400, "Mật khẩu mới cần từ 6 đến 64 ký tự.");
  if (!st.data.setPassword(user, newPassword)) return failure(404, "Không tìm thấy tài khoản.");
  return reply::json({{"message", "Đã đổi mật khẩu."}});
}

// The switch's text is sent as it stands and labelled as XML even when it is not, which lets a
// test serve a broken list.
reply serverList(const incoming&, serverState& st) {
  reply r = reply::text(st.switches.get("serverlist")
                            .value_or("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ServerList>\n"
                                      "  <Item ID=\"1\" Name=\"Korvina 1\" State=\"1\" Online=\"128\"/>\n"
                                      "  <Item ID=\"2\" Name=\"Korvina 2\" State=\"0\" Online=\"0\"/>\n"
                                      "</ServerList>\n"));
  r.contentType = "text/xml; charset=utf-8";
  return r;
}

}  // namespace

void addAPIRoutes(router& r) {
  // The three ticket routes capture the pointer by value, so the book lives as long as one of
  // those handlers does.
  auto book = std::make_shared<ticketBook>();  // one per server: each server makes its own router
  r.add("/api/launcher/config", {"GET"}, configHandler);
  r.add("/api/webshop/account", {"GET"}, account);
  r.add("/api/launcher/tickets", {"GET"},
        [book](const incoming& in, serverState& st) { return tickets(in, st, *book); });
  r.add("/api/launcher/ticket", {"POST"},
        [book](const incoming& in, serverState& st) { return newTicket(in, st, *book); });
  r.add("/api/launcher/ticketreply", {"POST"},
        [book](const incoming& in, serverState& st) { return ticketReply(in, st, *book); });
  r.add("/api/launcher/password", {"POST"}, changePassword);
  r.add("/request/serverlist.ashx", {"GET"}, serverList);
}

}  // namespace devserver
