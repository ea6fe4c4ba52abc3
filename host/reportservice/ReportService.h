// The stand-in reporting service: answers PUTs of report documents over TLS
// after a Basic challenge, the way the accident-insurance fund's service does,
// and logs every request so that tests can check what the client sent.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include <libxml/xmlschemas.h>

namespace reportservice {

// One parsed request.
struct TRequest {
  std::string Method;
  std::string Path;                           // without the query
  std::map<std::string, std::string> Query;   // decoded parameters
  std::map<std::string, std::string> Headers; // names lower-cased
  std::string Body;
};

// One answer.
struct TAnswer {
  int Status = 200;
  std::string ContentType;
  std::string Body;
  std::string ExtraHeaders;  // complete lines with CR LF
  bool Stall = false;        // send nothing: the client's time-out must end it
};

// The rules of the service. Query parameters of the address steer it:
// status=N answers N (after authentication), root=NAME names the answer's
// root element, charset=NAME encodes it (ISO-8859-1, or "none" for no
// parameter), stall=1 never answers, redirect=URL answers 307 to URL first.
class TReportService {
 public:
  // credentials: "user:password"; schema may be null (no validation).
  TReportService(std::string credentials, xmlSchemaPtr schema, std::string logFile);

  TAnswer Handle(const TRequest& request);

 private:
  TAnswer Authenticated(const TRequest& request);
  std::string Validate(const std::string& body, std::string& rootError);
  void Log(const TRequest& request, const std::string& auth, const TAnswer& answer);

  std::mutex FLock;  // guards everything below
  std::string FCredentials;
  xmlSchemaPtr FSchema;
  std::string FLogFile;
  bool FChallenged = false;  // a 401 went out and no authorised request came since
  int FNextId = 1;
};

std::string ReasonPhrase(int status);

}  // namespace reportservice
