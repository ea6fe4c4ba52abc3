// XML documents on libxml2: parsing without network, DTD loading or entity
// substitution, nodes that keep their document alive, XPath 1.0 selection.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "platform/rtl/Exception.h"
#include "platform/rtl/String.h"

struct _xmlDoc;
struct _xmlNode;

namespace platform::xml {

using platform::rtl::String;
using platform::rtl::StringView;

// A parse or XPath failure, with libxml2's message.
QVL_DECLARE_EXCEPTION(EXmlError, platform::rtl::Exception);

class TXmlDocument;
class TXmlNode;
using IXmlDocument = std::shared_ptr<TXmlDocument>;
using IXmlNode = std::shared_ptr<TXmlNode>;
using IXmlNodeList = std::vector<IXmlNode>;

// A node of a document; holding it keeps the document alive.
class TXmlNode {
 public:
  TXmlNode(IXmlDocument document, _xmlNode* node) : FDocument(std::move(document)), FNode(node) {}

  String NodeName() const;
  // The text of the node and all its descendants.
  String Text() const;
  const IXmlDocument& OwnerDocument() const { return FDocument; }
  _xmlNode* Handle() const { return FNode; }

  // Nodes an XPath 1.0 expression selects with this node as context node,
  // in document order; empty for no match or a result that is no node set.
  // An invalid expression raises EXmlError.
  IXmlNodeList SelectNodes(StringView expression) const;

 private:
  IXmlDocument FDocument;
  _xmlNode* FNode;
};

class TXmlDocument : public std::enable_shared_from_this<TXmlDocument> {
 public:
  // Parses UTF-8 (or declared-encoding) text; raises EXmlError.
  static IXmlDocument LoadFromXml(std::string_view text);
  static IXmlDocument LoadFromFile(StringView fileName);

  TXmlDocument(const TXmlDocument&) = delete;
  TXmlDocument& operator=(const TXmlDocument&) = delete;
  ~TXmlDocument();

  // None for a document without element.
  IXmlNode DocumentElement();
  _xmlDoc* Handle() const { return FDoc; }

 private:
  struct TToken {};

 public:
  TXmlDocument(TToken, _xmlDoc* doc) : FDoc(doc) {}

 private:
  static IXmlDocument Parse(std::string_view text, const char* url);
  static IXmlDocument Adopt(_xmlDoc* doc);
  _xmlDoc* FDoc;
};

}  // namespace platform::xml
