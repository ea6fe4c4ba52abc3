// The HTTPS client on libcurl. One easy handle per client keeps the
// connection between the unauthenticated request and the repeated one; every
// request sets all options afresh, so nothing leaks from one to the next.
#include "platform/http/HttpClient.h"

#include <curl/curl.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>

#include "platform/rtl/Format.h"

namespace platform::http {

namespace {

using platform::rtl::Format;
using platform::rtl::StringToUtf8;
using platform::rtl::Utf8ToString;

// A memory stream over the caller's bytes, read-only.
class TContentStream final : public TStream {
 public:
  // Keeps only a view, so the bytes must outlive the stream; Put uses it just for the length of
  // its call.
  explicit TContentStream(std::string_view content) : FContent(content) {}
  int32_t Read(void* buffer, int32_t count) override {
    // Returns 0 at the end of the content, which ReadBody passes on to libcurl as the end of the
    // body.
    if (count <= 0 || FPosition >= FContent.size()) return 0;
    const size_t n = std::min(static_cast<size_t>(count), FContent.size() - FPosition);
    std::copy_n(FContent.data() + FPosition, n, static_cast<char*>(buffer));
    FPosition += n;
    return static_cast<int32_t>(n);
  }
  int32_t Write(const void*, int32_t) override { return 0; }
  // Positions outside the content are clamped: with 10 bytes and position 4, a seek of +20 from
  // the current position gives 10. The returned position is the one reached, so a caller can
  // compare it with the one it wanted.
  int64_t Seek(int64_t offset, platform::rtl::TSeekOrigin origin) override {
    int64_t base = 0;
    if (origin == platform::rtl::TSeekOrigin::soCurrent) base = static_cast<int64_t>(FPosition);
    if (origin == platform::rtl::TSeekOrigin::soEnd) base = static_cast<int64_t>(FContent.size());
    const int64_t target = std::clamp<int64_t>(base + offset, 0, static_cast<int64_t>(FContent.size()));
    FPosition = static_cast<size_t>(target);
    return target;
  }

 private:
  std::string_view FContent;
  size_t FPosition = 0;
};

struct TUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using TUrl = std::unique_ptr<CURLU, TUrlDeleter>;

// One part of a parsed address, lower-cased; empty when absent.
std::string UrlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  // A missing part and a failed lookup both give an empty string, so callers compare against text
  // and need no error code.
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || !text) return {};
  std::string result(text);
  // The text was allocated by libcurl and has to go back through its own free function.
  curl_free(text);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

// Null means the address cannot be parsed, which includes one without a scheme; only a lack of
// memory raises.
TUrl ParseUrl(const std::string& address) {
  TUrl url(curl_url());
  if (!url) throw EHTTPError(u"Out of memory parsing an address.");
  if (curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) return nullptr;
  return url;
}

// Scheme, host and port: the origin credentials were asked for.
std::string Origin(CURLU* url) {
  return UrlPart(url, CURLUPART_SCHEME) + "://" + UrlPart(url, CURLUPART_HOST) + ":" +
         UrlPart(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

void CheckAddress(StringView url, const std::string& address) {
  const TUrl parsed = ParseUrl(address);
  if (!parsed) throw EHTTPError(Format(u"Invalid address: %s", {url}));
  if (UrlPart(parsed.get(), CURLUPART_SCHEME) != "https")
    throw EHTTPError(Format(u"Only https addresses are allowed: %s", {url}));
  if (!UrlPart(parsed.get(), CURLUPART_USER).empty() || !UrlPart(parsed.get(), CURLUPART_PASSWORD).empty())
    throw EHTTPError(Format(u"Credentials in the address are not allowed: %s", {url}));
}

// What the user reads first about a failed transfer, in the interface's
// language; the transport's own text follows it.
const char16_t* FailureLead(CURLcode result, long osError) {
  // A reset shows as a failed send, receive or handshake alike (the
  // system's error number may be left from an earlier transfer, so it
  // counts for these only).
  const bool reset = osError == ECONNRESET;
  // Several libcurl codes share one sentence, because the user can do the same about them; the
  // exact code is added by Perform.
  switch (result) {
    case CURLE_COULDNT_CONNECT:
      return u"Der Server ist nicht erreichbar.";
    case CURLE_COULDNT_RESOLVE_HOST:
      return u"Der Servername konnte nicht aufgelöst werden.";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return u"Der Name des Proxyservers konnte nicht aufgelöst werden.";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return u"Das Zertifikat des Servers ist nicht vertrauenswürdig.";
    case CURLE_SSL_CONNECT_ERROR:
      // A failed handshake has two readings: with a connection reset the line was cut, otherwise
      // the two sides could not agree on a secure connection.
      return reset ? u"Die Verbindung zum Server wurde unterbrochen."
                   : u"Die sichere Verbindung zum Server konnte nicht hergestellt werden.";
    case CURLE_OPERATION_TIMEDOUT:
      return u"Zeitüberschreitung: Der Server hat nicht rechtzeitig geantwortet.";
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return u"Die Verbindung zum Server wurde unterbrochen.";
    default:
      return u"Die Übertragung zum Server ist fehlgeschlagen.";
  }
}

std::string Trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  // Text of blanks only gives an empty string; without this test the substr below would start at
  // npos and throw.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

// The state of one request: the body's source and what came back.
struct THTTPClient::TTransfer {
  // Not owned; the stream belongs to the caller of Put and must live through both attempts.
  TStream* Source = nullptr;
  // Stream position where the body begins. Offsets from libcurl count from here, not from the
  // start of the stream.
  int64_t Start = 0;
  int64_t Size = 0;
  std::exception_ptr Failure;  // raised by the source inside a callback
  std::string StatusText;
  std::string Content;
  // Lets Perform tell the size limit apart from other write errors, which libcurl reports with the
  // same code.
  bool TooLarge = false;
};

struct THTTPClient::TCredentials {
  std::string UserName;
  std::string Password;
  long Schemes;  // the schemes the server's challenge offered
};

namespace {

// Exceptions must not pass through libcurl's C frames. They are kept in Failure, the transfer is
// aborted, and Perform raises them again once libcurl has returned.
size_t ReadBody(char* buffer, size_t size, size_t count, void* userData) {
  auto* transfer = static_cast<THTTPClient::TTransfer*>(userData);
  try {
    // The stream takes a 32-bit count, so a larger request is cut down; libcurl simply asks again
    // for the rest.
    const size_t wanted = std::min<size_t>(size * count, std::numeric_limits<int32_t>::max());
    return static_cast<size_t>(transfer->Source->Read(buffer, static_cast<int32_t>(wanted)));
  } catch (...) {
    transfer->Failure = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

// libcurl rewinds through here to send the body again.
int SeekBody(void* userData, curl_off_t offset, int origin) {
  auto* transfer = static_cast<THTTPClient::TTransfer*>(userData);
  // CANTSEEK lets libcurl look for another way to go on, while FAIL below ends the transfer.
  if (origin != SEEK_SET || offset < 0 || offset > transfer->Size) return CURL_SEEKFUNC_CANTSEEK;
  try {
    // With a body that starts at stream position 100, offset 0 leads to 100. A stream that stops
    // elsewhere, for example by clamping, counts as failed.
    const int64_t target = transfer->Start + offset;
    return transfer->Source->Seek(target, platform::rtl::TSeekOrigin::soBeginning) == target
               ? CURL_SEEKFUNC_OK
               : CURL_SEEKFUNC_FAIL;
  } catch (...) {
    transfer->Failure = std::current_exception();
    return CURL_SEEKFUNC_FAIL;
  }
}

// Every response (interim, challenge, redirect, final) starts with its status
// line: the last one read is the answer's.
size_t ReadHeader(char* buffer, size_t size, size_t count, void* userData) {
  auto* transfer = static_cast<THTTPClient::TTransfer*>(userData);
  // libcurl hands over one header line per call, without a terminating null, so its length has to
  // be taken from the arguments.
  const std::string_view line(buffer, size * count);
  if (line.starts_with("HTTP/")) {
    // Drops what an earlier response of the same transfer left, so that only the last one's body
    // and status text remain.
    transfer->Content.clear();
    transfer->StatusText.clear();
    const auto code = line.find(' ');
    // In "HTTP/1.1 401 Unauthorized" the spaces are at 8 and 12, and the text after the second is
    // kept. A line without a second space, such as "HTTP/2 200", leaves the status text empty.
    const auto reason = code == std::string_view::npos ? code : line.find(' ', code + 1);
    if (reason != std::string_view::npos) transfer->StatusText = Trimmed(line.substr(reason + 1));
  }
  return size * count;
}

size_t WriteContent(char* buffer, size_t size, size_t count, void* userData) {
  auto* transfer = static_cast<THTTPClient::TTransfer*>(userData);
  const size_t n = size * count;
  // Checked before appending, so Content never grows past the limit, even for an answer that does
  // not announce its length.
  if (transfer->Content.size() + n > THTTPClient::kMaxContentSize) {
    transfer->TooLarge = true;
    return CURL_WRITEFUNC_ERROR;
  }
  transfer->Content.append(buffer, n);
  return n;
}

}  // namespace

void THTTPClient::TCurlDeleter::operator()(void* curl) const {
  // The handle has to go before the library reference that the constructor took for it.
  curl_easy_cleanup(static_cast<CURL*>(curl));
  curl_global_cleanup();
}

THTTPClient::THTTPClient() {
  // Reference-counted and thread-safe in the libcurl we build on; each client
  // holds one reference for its lifetime.
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw EHTTPError(u"Cannot start libcurl.");
  CURL* curl = curl_easy_init();
  if (!curl) {
    // FCurl does not own anything yet, so its deleter will not run and the reference must be given
    // back by hand.
    curl_global_cleanup();
    throw EHTTPError(u"Cannot start libcurl.");
  }
  FCurl.reset(curl);
}

THTTPClient::~THTTPClient() = default;

// The temporary stream lives until the other overload returns, so it also serves a rewind and a
// second attempt.
IHTTPResponse THTTPClient::Put(StringView url, std::string_view content) {
  TContentStream source(content);
  return Put(url, source);
}

IHTTPResponse THTTPClient::Put(StringView url, TStream& source) {
  const std::string address = StringToUtf8(url);
  CheckAddress(url, address);
  TTransfer transfer;
  transfer.Source = &source;
  // The body starts at the current position: a stream of 10 bytes standing at 4 sends the last 6.
  transfer.Start = source.GetPosition();
  // A position behind the end gives an empty body instead of a negative size.
  transfer.Size = std::max<int64_t>(0, source.GetSize() - transfer.Start);
  // The first attempt goes out without credentials, so a server that asks for none never sees
  // them.
  IHTTPResponse response = Perform(address, transfer, nullptr);
  // Any status other than 401 goes back as a normal response, and so does a 401 when no handler is
  // set.
  if (response->StatusCode() != 401 || !FOnAuthEvent) return response;

  // Ask only for a challenge of a scheme libcurl can answer, sent by the
  // origin addressed (not by a host a redirect led to).
  CURL* curl = static_cast<CURL*>(FCurl.get());
  long offered = 0;
  char* effective = nullptr;
  curl_easy_getinfo(curl, CURLINFO_HTTPAUTH_AVAIL, &offered);
  // The address belongs to the handle and is valid only until it is used again, so it is evaluated
  // before the second Perform.
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
  const TUrl first = ParseUrl(address);
  const TUrl last = ParseUrl(effective ? effective : "");
  if (offered == 0 || !first || !last || Origin(first.get()) != Origin(last.get())) return response;

  String userName;
  String password;
  bool abortAuth = false;
  FOnAuthEvent(url, userName, password, abortAuth);
  // When the user cancels, the first 401 is the result, not an exception.
  if (abortAuth) return response;
  const TCredentials credentials{StringToUtf8(userName), StringToUtf8(password), offered};
  // The first attempt may have read the body to its end; without this the second would send
  // nothing or only a remainder.
  source.Seek(transfer.Start, platform::rtl::TSeekOrigin::soBeginning);
  // There is no loop: if these credentials are refused, the second 401 goes to the caller.
  return Perform(address, transfer, &credentials);
}

// Runs one transfer on the shared handle. Stream errors are rethrown as they were and transport
// errors become EHTTPError, while every HTTP status, 404 or 500 included, comes back as a
// response.
IHTTPResponse THTTPClient::Perform(const std::string& url, TTransfer& transfer,
                                   const TCredentials* credentials) {
  CURL* curl = static_cast<CURL*>(FCurl.get());
  curl_easy_reset(curl);  // keeps the open connection
  // Put passes the same transfer twice, so the results of the first run are cleared; source, start
  // and size stay.
  transfer.Failure = nullptr;
  transfer.Content.clear();
  transfer.StatusText.clear();
  transfer.TooLarge = false;
  char error[CURL_ERROR_SIZE] = {};
  const std::string userAgent = StringToUtf8(FUserAgent);
  const std::string caFile = StringToUtf8(FCAFile);

  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  // Keeps libcurl from using signals for timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  // CheckAddress sees only the first address, so a redirect to plain http has to be refused here.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  // User name and password are not passed on to another host when a redirect is followed.
  curl_easy_setopt(curl, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // This sets the lowest version allowed; newer ones can still be negotiated.
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 demands that the certificate matches the host name; the option above checks only
  // its chain.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // Without a file of its own the client keeps libcurl's default certificate store.
  if (!caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
  if (!userAgent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent.c_str());
  // Zero would select libcurl's own long default, so the shortest wait is 1 ms.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max(1, FConnectionTimeout)));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Not a limit on the whole request: it ends when less than one byte per second moves for this
  // long, so a slow but steady upload goes on. The option takes whole seconds, so milliseconds are
  // rounded up: 1500 gives 2499 / 1000 = 2, and 0 is raised to 1.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max(1, (FResponseTimeout + 999) / 1000)));

  // For HTTP this turns the request into a PUT whose body comes from ReadBody.
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  // A known size lets libcurl send a Content-Length instead of a chunked body.
  curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(transfer.Size));
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadBody);
  curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, SeekBody);
  curl_easy_setopt(curl, CURLOPT_SEEKDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, ReadHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteContent);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

  if (credentials) {
    // Only the schemes the challenge offered: with one, libcurl answers at
    // once instead of probing with yet another unauthenticated request;
    // proxies get nothing.
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, credentials->Schemes & static_cast<long>(CURLAUTH_ANY));
    // Name and password are set separately, so a colon in the name is not taken as the separator.
    curl_easy_setopt(curl, CURLOPT_USERNAME, credentials->UserName.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, credentials->Password.c_str());
  }

  const CURLcode result = curl_easy_perform(curl);
  // The buffer is a local array, while the handle lives on; it must not keep a pointer to it after
  // this call.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  // Comes before the test of the result, because an aborted callback also makes libcurl report an
  // error, and that would hide the real cause.
  if (transfer.Failure) std::rethrow_exception(transfer.Failure);
  if (transfer.TooLarge)
    throw EHTTPError(Format(u"The answer of %s is larger than %d bytes.",
                            {Utf8ToString(url), static_cast<int64_t>(kMaxContentSize)}));
  if (result != CURLE_OK) {
    long osError = 0;
    curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osError);
    // libcurl does not fill the buffer for every error; the general text for the code steps in
    // then.
    const std::string reason = error[0] ? Trimmed(error) : std::string(curl_easy_strerror(result));
    throw EHTTPError(Format(u"%s (HTTPS request to %s failed: %s, curl %d)",
                            {FailureLead(result, osError), Utf8ToString(url), reason, static_cast<int>(result)}));
  }
  long status = 0;
  char* contentType = nullptr;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Null when the answer has no such header. The text belongs to the handle, so the response gets
  // a copy.
  curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &contentType);
  return std::make_shared<THTTPResponse>(static_cast<int>(status), Utf8ToString(transfer.StatusText),
                                         contentType ? std::string(contentType) : std::string(),
                                         std::move(transfer.Content));
}

THTTPResponse::THTTPResponse(int statusCode, String statusText, std::string contentType, std::string content)
    : FStatusCode(statusCode),
      FStatusText(std::move(statusText)),
      FContentType(std::move(contentType)),
      FContent(std::move(content)) {}

std::string THTTPResponse::CharSet() const {
  // Parameters follow the media type: "; name=value" or "; name="value"".
  std::string_view rest(FContentType);
  // For a type of text/xml; charset="UTF-8" the first pass cuts off the media type, reads the one
  // parameter, strips the quotes and returns UTF-8. Each pass removes at least one semicolon, so
  // the loop ends.
  for (auto semicolon = rest.find(';'); semicolon != std::string_view::npos; semicolon = rest.find(';')) {
    rest.remove_prefix(semicolon + 1);
    const std::string parameter = Trimmed(rest.substr(0, rest.find(';')));
    const auto equals = parameter.find('=');
    // A piece without "=" is skipped, not treated as an error.
    if (equals == std::string::npos) continue;
    std::string name = Trimmed(std::string_view(parameter).substr(0, equals));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name != "charset") continue;
    std::string value = Trimmed(std::string_view(parameter).substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
  }
  return {};
}

String THTTPResponse::ContentAsString() const {
  const std::string charSet = CharSet();
  // An answer that names no character set is read as UTF-8.
  if (charSet.empty()) return Utf8ToString(FContent);
  UErrorCode status = U_ZERO_ERROR;
  // The smart pointer closes the converter on every way out, the exceptions below included.
  std::unique_ptr<UConverter, decltype(&ucnv_close)> converter(ucnv_open(charSet.c_str(), &status), ucnv_close);
  if (U_FAILURE(status) || !converter)
    throw EHTTPError(Format(u"The answer's character set is not supported: %s", {charSet}));
  // The buffer length of 2 * n + 1 must fit in 32 bits: the largest n let through, 1073741823,
  // gives exactly 2147483647.
  if (FContent.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max() / 2))
    throw EHTTPError(u"The answer is too large to decode.");
  // Every byte gives at most two UTF-16 units.
  String text(FContent.size() * 2 + 1, u'\0');
  // Opening the converter may have left a warning in the status, so decoding starts from a fresh
  // one.
  status = U_ZERO_ERROR;
  // The one extra unit in the buffer leaves room for the terminating null that ICU writes; the
  // returned length does not count it.
  const int32_t length = ucnv_toUChars(converter.get(), text.data(), static_cast<int32_t>(text.size()),
                                       FContent.data(), static_cast<int32_t>(FContent.size()), &status);
  if (U_FAILURE(status))
    throw EHTTPError(Format(u"The answer cannot be decoded as %s.", {charSet}));
  // Cuts the buffer, sized for the worst case, down to the units really written.
  text.resize(static_cast<size_t>(length));
  return text;
}

}  // namespace platform::http
