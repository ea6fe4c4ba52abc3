// The HTTPS client on libcurl: PUT of a body over HTTP/1.1 and TLS 1.2 or
// newer with verified certificates; credentials are asked for only after the
// server's own challenge and never sent up front, to a proxy or to another host.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/rtl/Exception.h"
#include "platform/rtl/Stream.h"
#include "platform/rtl/String.h"

namespace platform::http {

using platform::rtl::String;
using platform::rtl::StringView;
using platform::rtl::TStream;

// A request that could not be made or completed (refused address, name or
// connection failure, TLS failure, time-out, oversized answer), with the
// transport's reason.
QVL_DECLARE_EXCEPTION(EHTTPError, platform::rtl::Exception);

// The answer to one request: the last response after any authentication
// round and redirect.
class THTTPResponse {
 public:
  THTTPResponse(int statusCode, String statusText, std::string contentType, std::string content);

  int StatusCode() const { return FStatusCode; }
  // The reason phrase of the status line ("OK", "Unauthorized").
  const String& StatusText() const { return FStatusText; }
  // The Content-Type header as sent; empty when there was none.
  const std::string& ContentType() const { return FContentType; }
  // The charset parameter of Content-Type, empty when none is given.
  std::string CharSet() const;
  // The body's bytes.
  const std::string& Content() const { return FContent; }
  // The body decoded by its character set, UTF-8 when none is given; an
  // unknown character set raises EHTTPError.
  String ContentAsString() const;

 private:
  int FStatusCode;
  String FStatusText;
  std::string FContentType;
  std::string FContent;
};
using IHTTPResponse = std::shared_ptr<THTTPResponse>;

// Called once per request when the server answered with an authentication
// challenge; fills in the credentials, or sets abortAuth to take the
// challenge as the answer.
using THTTPAuthEvent =
    std::function<void(StringView url, String& userName, String& password, bool& abortAuth)>;

class THTTPClient {
 public:
  static constexpr int kDefaultConnectionTimeout = 30000;  // ms
  static constexpr int kDefaultResponseTimeout = 120000;   // ms without progress
  static constexpr size_t kMaxContentSize = 16 * 1024 * 1024;

  THTTPClient();
  THTTPClient(const THTTPClient&) = delete;
  THTTPClient& operator=(const THTTPClient&) = delete;
  ~THTTPClient();

  const String& UserAgent() const { return FUserAgent; }
  void SetUserAgent(StringView userAgent) { FUserAgent = userAgent; }
  // A PEM file of the certificate authorities to trust; empty: the system's.
  const String& CAFile() const { return FCAFile; }
  void SetCAFile(StringView caFile) { FCAFile = caFile; }
  // Milliseconds to establish the connection, TLS included.
  int ConnectionTimeout() const { return FConnectionTimeout; }
  void SetConnectionTimeout(int milliseconds) { FConnectionTimeout = milliseconds; }
  // Milliseconds a transfer may go on without any byte moving (rounded up to
  // whole seconds).
  int ResponseTimeout() const { return FResponseTimeout; }
  void SetResponseTimeout(int milliseconds) { FResponseTimeout = milliseconds; }
  void SetOnAuthEvent(THTTPAuthEvent event) { FOnAuthEvent = std::move(event); }

  // PUTs source from its current position to its end; the stream is read
  // again from that position whenever the request is repeated (after a
  // challenge or a redirect). Only https addresses without credentials in
  // them are accepted; anything else raises EHTTPError before a connection
  // is made. Every answer status is returned, failures of the transfer raise.
  IHTTPResponse Put(StringView url, TStream& source);
  IHTTPResponse Put(StringView url, std::string_view content);

  // The state of one request, private to the client's source file.
  struct TTransfer;

 private:
  struct TCredentials;
  struct TCurlDeleter {
    void operator()(void* curl) const;
  };

  IHTTPResponse Perform(const std::string& url, TTransfer& transfer, const TCredentials* credentials);

  std::unique_ptr<void, TCurlDeleter> FCurl;
  String FUserAgent;
  String FCAFile;
  int FConnectionTimeout = kDefaultConnectionTimeout;
  int FResponseTimeout = kDefaultResponseTimeout;
  THTTPAuthEvent FOnAuthEvent;
};

}  // namespace platform::http
