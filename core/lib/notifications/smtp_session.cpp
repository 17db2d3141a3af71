#include "core/lib/notifications/smtp_session.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <string_view>

#include <fmt/core.h>

#include "core/lib/notifications/mail_lane.h"

namespace core::notifications {
namespace {

constexpr long kConnectTimeoutSeconds = 10;
constexpr long kReplyTimeoutSeconds = 60;
constexpr uint16_t kImplicitTLSPort = 465;
// Every reply of a dialogue is bounded, their sum is not: past this a
// request stops waiting for its dialogue.
constexpr auto kDialogueLimit = std::chrono::minutes(5);

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using List = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

bool logsIn(const SMTPServer& s) { return !s.anonymous && !s.username.empty(); }

// What the dialogue showed of itself, through libcurl's debug hook.
struct Dialogue {
  SMTPStage stage = SMTPStage::kConnect;
  bool inData = false;   // the server took DATA: the next reply is the end of data's
  std::string refusal;   // the server's first refusal once the mail began
  curl_socket_t socket = CURL_SOCKET_BAD;
};

// libcurl tells the connection's socket only once the transfer is over.
int keepSocket(void* user, curl_socket_t socket, curlsocktype) {
  static_cast<Dialogue*>(user)->socket = socket;
  return CURL_SOCKOPT_OK;
}

bool refuses(std::string_view reply) { return !reply.empty() && (reply[0] == '4' || reply[0] == '5'); }

// A refusal before the end of data ends the dialogue there: the write side
// is shut, so libcurl's QUIT on closing goes nowhere. A refused end of data
// still gets its QUIT.
int watch(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto* d = static_cast<Dialogue*>(user);
  std::string_view line(data, size);
  if (type == CURLINFO_HEADER_OUT && line.starts_with("MAIL FROM")) d->stage = SMTPStage::kMail;
  if (type != CURLINFO_HEADER_IN || d->stage != SMTPStage::kMail || !d->refusal.empty()) return 0;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("354")) {
    d->inData = true;
    return 0;
  }
  if (!refuses(line)) return 0;
  d->refusal = line;
  if (!d->inData && d->socket != CURL_SOCKET_BAD) ::shutdown(d->socket, SHUT_WR);
  return 0;
}

// Every line break as CRLF, so that libcurl's dot-stuffing, which looks for
// CRLF ".", also covers a "." after a bare LF or CR (where a server might
// otherwise see the end of data).
std::string crlfLines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == '\r') {
      out += "\r\n";
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (ch == '\n') {
      out += "\r\n";
    } else {
      out += ch;
    }
  }
  return out;
}

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

struct Upload {
  std::string_view rest;
};

size_t readUpload(char* buffer, size_t size, size_t count, void* user) {
  auto* u = static_cast<Upload*>(user);
  size_t n = std::min(size * count, u->rest.size());
  u->rest.copy(buffer, n);
  u->rest.remove_prefix(n);
  return n;
}

Easy session(const SMTPServer& s, const std::string& url, Dialogue& dialogue, char* errors) {
  static std::once_flag globalInit;
  std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Easy curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return curl;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, kReplyTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kReplyTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_USE_SSL, logsIn(s) ? CURLUSESSL_ALL : CURLUSESSL_TRY);
  if (s.insecureTLS) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (logsIn(s)) {
    curl_easy_setopt(c, CURLOPT_USERNAME, s.username.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, s.password.c_str());
    curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=LOGIN");
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, watch);
  curl_easy_setopt(c, CURLOPT_DEBUGDATA, &dialogue);
  curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, keepSocket);
  curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, &dialogue);
  curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
  return curl;
}

SMTPOutcome perform(CURL* c, const Dialogue& dialogue, const char* errors) {
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) return {};
  if (rc == CURLE_USE_SSL_FAILED) {
    return {Error{"the mail server offers no STARTTLS, and the password goes only over TLS"}, dialogue.stage};
  }
  std::string message = *errors ? errors : curl_easy_strerror(rc);
  if (!dialogue.refusal.empty()) message += " (" + dialogue.refusal + ")";
  return {Error{message}, dialogue.stage};
}

SMTPOutcome deliverHere(const SMTPServer& s, const std::string& from, const std::vector<std::string>& to,
                        const std::string& message) {
  Dialogue dialogue;
  char errors[CURL_ERROR_SIZE] = "";
  Easy curl = session(s, SMTPURL(s), dialogue, errors);
  if (!curl) return {Error{"could not set up an SMTP session"}};
  List recipients(nullptr, curl_slist_free_all);
  for (const auto& address : to) {
    curl_slist* more = curl_slist_append(recipients.get(), address.c_str());
    if (!more) return {Error{"could not set up an SMTP session"}};
    recipients.release();
    recipients.reset(more);
  }
  const std::string lines = crlfLines(message);
  Upload upload{lines};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, recipients.get());
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, readUpload);
  curl_easy_setopt(c, CURLOPT_READDATA, &upload);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(lines.size()));
  return perform(c, dialogue, errors);
}

Status checkHere(const SMTPServer& s) {
  Dialogue dialogue;
  char errors[CURL_ERROR_SIZE] = "";
  Easy curl = session(s, SMTPURL(s), dialogue, errors);
  if (!curl) return Error{"could not set up an SMTP session"};
  curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, "NOOP");
  return perform(curl.get(), dialogue, errors).status;
}

// The dialogues of requests, off their workers: a silent server holds
// these threads, never a request worker.
MailLane& mailLane() {
  static MailLane lane(4, 8, 2, kDialogueLimit);
  return lane;
}

}  // namespace

std::string SMTPURL(const SMTPServer& s) {
  bool v6 = s.host.find(':') != std::string::npos;
  return fmt::format("{}://{}{}{}:{}/localhost", s.port == kImplicitTLSPort ? "smtps" : "smtp", v6 ? "[" : "", s.host,
                     v6 ? "]" : "", s.port);
}

SMTPOutcome Deliver(const SMTPServer& s, const std::string& from, const std::vector<std::string>& to,
                    const std::string& message) {
  auto sent = mailLane().Run([s, from, to, message] { return deliverHere(s, from, to, message); });
  if (sent.outcome) return *sent.outcome;
  // Only a dialogue that began can have met the server.
  return {sent.missed, sent.begun ? SMTPStage::kConnect : SMTPStage::kRefused};
}

Status CheckConnection(const SMTPServer& s) {
  auto checked = mailLane().Run([s] { return checkHere(s); });
  if (checked.outcome) return *checked.outcome;
  return checked.missed;
}

}  // namespace core::notifications
