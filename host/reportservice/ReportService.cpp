// Rules of the stand-in reporting service: authentication, validation, the
// domain checks and the XML answers.
#include "host/reportservice/ReportService.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace reportservice {

namespace {

// Escapes text for use inside a double-quoted XML attribute. The newline becomes a character
// reference because an XML parser would turn a raw one in an attribute value into a space.
std::string Escape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\n': out += "&#10;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  // The early return above guarantees a non-blank character, so the second search cannot fail
  // here.
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// UTF-8 to ISO-8859-1; characters beyond it become '?'.
std::string ToLatin1(const std::string& utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if ((c & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
      // Joins the five payload bits of the lead byte with the six of the next one: "ü" is C3 BC,
      // so (3 << 6) | 0x3C gives 252, its ISO-8859-1 code. The ++i consumes the second byte.
      const unsigned code = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3Fu);
      out += code < 0x100 ? static_cast<char>(code) : '?';
    } else {
      while (i + 1 < utf8.size() && (static_cast<unsigned char>(utf8[i + 1]) & 0xC0) == 0x80) ++i;
      // The loop above has skipped the continuation bytes, so a three-byte "€" yields one '?' and
      // not three.
      out += '?';
    }
  }
  return out;
}

std::string DecodeBase64(const std::string& text) {
  // Four input characters decode to at most three bytes, so a buffer as long as the text is large
  // enough.
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  // The block count is a multiple of three: "dTo=" reports 3, and dropping one for the single
  // padding sign leaves the two bytes "u:".
  size_t length = static_cast<size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (text.ends_with("==")) length -= 2;
  else if (text.ends_with("=")) length -= 1;
  out.resize(length);
  return out;
}

// An absent parameter and one with an empty value look the same to callers.
std::string Param(const TRequest& request, const std::string& name) {
  const auto found = request.Query.find(name);
  return found == request.Query.end() ? std::string() : found->second;
}

struct TDocDeleter {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

// The text of the first element of that name, or none.
bool ElementText(xmlNode* node, const char* name, std::string& text) {
  // Walks the siblings and descends into each element before going on, so "first" means document
  // order. The name compared is the local one, without a namespace prefix.
  for (; node; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) continue;
    if (xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0) {
      // libxml2 returns a newly allocated string, which has to be copied and released here.
      xmlChar* content = xmlNodeGetContent(node);
      text = content ? reinterpret_cast<const char*>(content) : "";
      xmlFree(content);
      return true;
    }
    if (ElementText(node->children, name, text)) return true;
  }
  return false;
}

struct TFieldError {
  std::string Field;
  std::string Message;
};

// Called by libxml2 for each validation problem; data is the error vector that Authenticated
// registers. Name and message are copied because the error record belongs to libxml2.
void CollectSchemaError(void* data, xmlErrorPtr error) {
  auto* errors = static_cast<std::vector<TFieldError>*>(data);
  const auto* node = static_cast<xmlNode*>(error->node);
  errors->push_back({node && node->name ? reinterpret_cast<const char*>(node->name) : "",
                     Trimmed(error->message ? error->message : "")});
}

}  // namespace

std::string ReasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

// The schema is only borrowed: it must outlive the service, which never frees it.
TReportService::TReportService(std::string credentials, xmlSchemaPtr schema, std::string logFile)
    : FCredentials(std::move(credentials)), FSchema(schema), FLogFile(std::move(logFile)) {}

TAnswer TReportService::Handle(const TRequest& request) {
  // Held for the whole request, log entry included, so connection threads take turns with the
  // challenge flag, the id counter and the log file.
  const std::lock_guard lock(FLock);
  const auto header = request.Headers.find("authorization");
  std::string auth = "none";
  TAnswer answer;
  if (header != request.Headers.end()) {
    // Text that cannot be decoded comes back empty and so fails the comparison, as ReadCredentials
    // insists on a colon in the expected value.
    auth = header->second.starts_with("Basic ") && DecodeBase64(header->second.substr(6)) == FCredentials
               ? "valid"
               : "invalid";
  }
  if (request.Method != "PUT") {
    answer.Status = 405;
  } else if (!Param(request, "redirect").empty()) {
    // Decided before authentication, so a redirect leaves the challenge state as it was.
    answer.Status = 307;
    answer.ExtraHeaders = "Location: " + Param(request, "redirect") + "\r\n";
  } else if (auth != "none" && !FChallenged) {
    // Credentials must only ever answer a challenge.
    answer.Status = 400;
    answer.Body = "credentials before challenge";
    auth += " unchallenged";
  } else if (auth != "valid") {
    // Also reached by wrong credentials after a challenge, so the client may try again at once.
    FChallenged = true;
    answer.Status = 401;
    answer.ExtraHeaders = "WWW-Authenticate: Basic realm=\"Unfallanzeigen\"\r\n";
    answer.Body = "unauthorized";
  } else {
    // Each challenge is good for one authorised request. No credentials gives 401, valid ones are
    // then accepted, and sending them a second time without a new 401 gives 400.
    FChallenged = false;
    answer = Authenticated(request);
  }
  Log(request, auth, answer);
  return answer;
}

TAnswer TReportService::Authenticated(const TRequest& request) {
  TAnswer answer;
  if (Param(request, "stall") == "1") {
    answer.Stall = true;
    return answer;
  }
  // A forced status returns before the body is parsed, so the document sent does not matter.
  if (const std::string status = Param(request, "status"); !status.empty()) {
    answer.Status = std::atoi(status.c_str());
    answer.ContentType = "text/plain; charset=utf-8";
    answer.Body = "Status " + status;
    return answer;
  }
  // This list decides the answer: empty means success and an id, otherwise each entry becomes an
  // error element.
  std::vector<TFieldError> errors;
  // The flags keep the parser off the network and stop it printing its own messages; malformed
  // input shows up as a null document.
  std::unique_ptr<xmlDoc, TDocDeleter> doc(
      xmlReadMemory(request.Body.data(), static_cast<int>(request.Body.size()), nullptr, nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!doc) {
    errors.push_back({"XML", "Das Dokument ist kein XML."});
  } else if (FSchema) {
    std::unique_ptr<xmlSchemaValidCtxt, decltype(&xmlSchemaFreeValidCtxt)> validation(
        xmlSchemaNewValidCtxt(FSchema), xmlSchemaFreeValidCtxt);
    xmlSchemaSetValidStructuredErrors(validation.get(), CollectSchemaError, &errors);
    // Validation can fail without reporting a problem to the collector; the general entry keeps
    // such a document from passing.
    if (xmlSchemaValidateDoc(validation.get(), doc.get()) != 0 && errors.empty())
      errors.push_back({"XML", "Das Dokument ist ungültig."});
  }
  // The domain checks run only on a document that has passed the schema, or when there is no
  // schema.
  if (doc && errors.empty()) {
    std::string text;
    xmlNode* root = xmlDocGetRootElement(doc.get());
    if (ElementText(root, "PRSSTA", text) && Trimmed(text) == "0999")
      errors.push_back({"PRSSTA", "Die Staatsangehörigkeit ist unbekannt."});
    if (ElementText(root, "UNFMIT", text) && Trimmed(text).empty())
      errors.push_back({"UNFMIT", "Die Mitgliedsnummer fehlt."});
  }

  std::string root = Param(request, "root");
  std::string xml;
  if (errors.empty()) {
    char id[32];
    // Only accepted documents use up a number, the first being UA000001.
    std::snprintf(id, sizeof id, "UA%06d", FNextId++);
    if (root.empty()) root = "success";
    xml = "<" + root + " id=\"" + id + "\"/>";
  } else {
    if (root.empty()) root = "failure";
    xml = "<" + root + ">";
    for (const TFieldError& error : errors)
      xml += "<error field=\"" + Escape(error.Field) + "\" message=\"" + Escape(error.Message) + "\"/>";
    xml += "</" + root + ">";
  }
  const std::string charset = Param(request, "charset");
  if (charset == "ISO-8859-1") {
    answer.ContentType = "text/xml; charset=ISO-8859-1";
    // The declaration is converted together with the content, so the encoding it names matches the
    // bytes sent.
    answer.Body = ToLatin1("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + xml);
  } else if (charset == "none") {
    // Without a charset in the header, the client has to rely on the XML declaration.
    answer.ContentType = "text/xml";
    answer.Body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + xml;
  } else {
    answer.ContentType = "text/xml; charset=utf-8";
    answer.Body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + xml;
  }
  return answer;
}

void TReportService::Log(const TRequest& request, const std::string& auth, const TAnswer& answer) {
  // Opened and closed for each request, so the line has left the stdio buffer before Handle
  // returns and thus before the client gets its answer.
  std::unique_ptr<FILE, decltype(&std::fclose)> log(std::fopen(FLogFile.c_str(), "a"), std::fclose);
  if (!log) return;
  const auto agent = request.Headers.find("user-agent");
  // A stalled request is logged with status 0, since no status is ever sent.
  std::fprintf(log.get(), "%s %s auth=%s body=%zu status=%d agent=%s\n", request.Method.c_str(),
               request.Path.c_str(), auth.c_str(), request.Body.size(), answer.Stall ? 0 : answer.Status,
               agent == request.Headers.end() ? "" : agent->second.c_str());
}

}  // namespace reportservice
