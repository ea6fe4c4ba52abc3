// XML documents on libxml2. libxml2 is shared by the whole process: nothing
// here touches its global state (no global handlers, no cleanup); all
// callbacks live in per-parse or per-query contexts.
#include "platform/xml/XmlDocument.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xpath.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <iterator>

#include "platform/os/Path.h"

namespace platform::xml {

namespace {

using platform::rtl::AsciiToString;
using platform::rtl::StringToUtf8;
using platform::rtl::Utf8ToString;

// No network, no DTD loading, no entity substitution, no messages on stderr.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

String FromXmlChars(const xmlChar* text) {
  return text ? Utf8ToString(reinterpret_cast<const char*>(text)) : String();
}

String ErrorText(const xmlError* error, const char* fallback) {
  if (error && error->message) return platform::rtl::Trim(FromXmlChars(reinterpret_cast<const xmlChar*>(error->message)));
  return AsciiToString(fallback);
}

// Why a file cannot be opened, in the interface's language, with the
// technical text behind it.
String OpenFailureText(StringView fileName, int error) {
  const String name(fileName);
  String lead;
  if (name.empty()) lead = u"Es ist keine Datei angegeben.";
  else if (error == ENOENT || error == ENOTDIR) lead = u"Die Datei \"" + name + u"\" ist nicht vorhanden.";
  else if (error == EACCES || error == EPERM) lead = u"Auf die Datei \"" + name + u"\" besteht kein Zugriff.";
  else lead = u"Die Datei \"" + name + u"\" kann nicht geöffnet werden.";
  return lead + u" (Cannot open file \"" + name + u"\".)";
}

// Refuses every external entity and external subset, even when libxml2 would
// otherwise look one up (belt and braces to the parse options).
xmlParserInputPtr RefuseEntity(void*, const xmlChar*, const xmlChar*) { return nullptr; }
void IgnoreExternalSubset(void*, const xmlChar*, const xmlChar*, const xmlChar*) {}

struct TParserCtxtDeleter {
  void operator()(xmlParserCtxt* ctxt) const { xmlFreeParserCtxt(ctxt); }
};
using TParserCtxt = std::unique_ptr<xmlParserCtxt, TParserCtxtDeleter>;

TParserCtxt NewContext() {
  TParserCtxt ctxt(xmlNewParserCtxt());
  if (!ctxt) throw EXmlError(u"Out of memory creating the XML parser.");
  ctxt->sax->resolveEntity = RefuseEntity;
  ctxt->sax->externalSubset = IgnoreExternalSubset;
  return ctxt;
}

struct TXPathCtxtDeleter {
  void operator()(xmlXPathContext* ctxt) const { xmlXPathFreeContext(ctxt); }
};
struct TXPathObjDeleter {
  void operator()(xmlXPathObject* obj) const { xmlXPathFreeObject(obj); }
};

// Keeps XPath errors in the context (read afterwards) instead of stderr.
void KeepXPathError(void*, xmlError*) {}

}  // namespace


IXmlDocument TXmlDocument::Adopt(_xmlDoc* doc) { return std::make_shared<TXmlDocument>(TToken{}, doc); }

IXmlDocument TXmlDocument::Parse(std::string_view text, const char* url) {
  if (text.size() > static_cast<size_t>(INT_MAX)) throw EXmlError(u"XML text too large.");
  TParserCtxt ctxt = NewContext();
  xmlDoc* doc = xmlCtxtReadMemory(ctxt.get(), text.data(), static_cast<int>(text.size()), url,
                                  nullptr, kParseOptions);
  if (!doc) throw EXmlError(ErrorText(xmlCtxtGetLastError(ctxt.get()), "Invalid XML document."));
  return Adopt(doc);
}

IXmlDocument TXmlDocument::LoadFromXml(std::string_view text) { return Parse(text, nullptr); }

IXmlDocument TXmlDocument::LoadFromFile(StringView fileName) {
  // Read here, so that libxml2 does no I/O of its own and reports nothing.
  if (fileName.empty()) throw EXmlError(OpenFailureText(fileName, 0));
  const std::string path = platform::os::ToSysPath(platform::os::ResolvePath(fileName));
  errno = 0;
  std::ifstream file(path, std::ios::binary);
  if (!file) throw EXmlError(OpenFailureText(fileName, errno));
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) throw EXmlError(u"Cannot read file \"" + String(fileName) + u"\".");
  return Parse(text, path.c_str());
}

TXmlDocument::~TXmlDocument() { xmlFreeDoc(FDoc); }

IXmlNode TXmlDocument::DocumentElement() {
  xmlNode* root = xmlDocGetRootElement(FDoc);
  if (!root) return nullptr;
  return std::make_shared<TXmlNode>(shared_from_this(), root);
}

String TXmlNode::NodeName() const {
  if (FNode->type == XML_TEXT_NODE) return u"#text";
  if (FNode->type == XML_DOCUMENT_NODE) return u"#document";
  String name = FromXmlChars(FNode->name);
  if (FNode->ns && FNode->ns->prefix && FNode->type == XML_ELEMENT_NODE)
    name = FromXmlChars(FNode->ns->prefix) + u":" + name;
  return name;
}

String TXmlNode::Text() const {
  xmlChar* content = xmlNodeGetContent(FNode);
  String text = FromXmlChars(content);
  xmlFree(content);
  return text;
}

IXmlNodeList TXmlNode::SelectNodes(StringView expression) const {
  std::unique_ptr<xmlXPathContext, TXPathCtxtDeleter> ctxt(xmlXPathNewContext(FDocument->Handle()));
  if (!ctxt) throw EXmlError(u"Out of memory creating the XPath context.");
  ctxt->node = FNode;
  ctxt->error = KeepXPathError;
  const std::string expr = StringToUtf8(expression);
  std::unique_ptr<xmlXPathObject, TXPathObjDeleter> result(
      xmlXPathEval(reinterpret_cast<const xmlChar*>(expr.c_str()), ctxt.get()));
  if (!result) throw EXmlError(ErrorText(&ctxt->lastError, "Invalid XPath expression."));
  IXmlNodeList nodes;
  if (result->type != XPATH_NODESET || !result->nodesetval) return nodes;
  const xmlNodeSet* set = result->nodesetval;
  nodes.reserve(static_cast<size_t>(set->nodeNr));
  for (int i = 0; i < set->nodeNr; ++i) {
    xmlNode* node = set->nodeTab[i];
    // Namespace nodes in a node set are copies owned by the result.
    if (node->type == XML_NAMESPACE_DECL) continue;
    nodes.push_back(std::make_shared<TXmlNode>(FDocument, node));
  }
  return nodes;
}

}  // namespace platform::xml
