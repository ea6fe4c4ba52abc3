// XPath selection on documents of the platform's XML interface: class
// functions without state, relative to a node or to the document element.
#pragma once

#include "platform/xml/XmlDocument.h"

namespace framework {

using platform::rtl::String;
using platform::rtl::StringView;
using platform::xml::IXmlDocument;
using platform::xml::IXmlNode;
using platform::xml::IXmlNodeList;

class TXPath {
 public:
  TXPath() = delete;

  // The first node the expression selects relative to xnRoot; none when
  // xnRoot is none or nothing matches. An invalid expression raises EXmlError.
  static IXmlNode SelectNode(const IXmlNode& xnRoot, StringView nodePath);
  // The same from the document element.
  static IXmlNode SelectNode(const IXmlDocument& xDoc, StringView nodePath);
  // All selected nodes in document order; empty when xnRoot is none.
  static IXmlNodeList SelectNodes(const IXmlNode& xnRoot, StringView nodePath);
  static IXmlNodeList SelectNodes(const IXmlDocument& xDoc, StringView nodePath);
  // The text of the node SelectNode finds, empty when there is none.
  static String SelectNodeText(const IXmlNode& xnRoot, StringView nodePath);
};

}  // namespace framework
