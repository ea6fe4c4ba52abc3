// XPath selection on documents of the platform's XML interface.
#include "framework/xml/Xpath.h"

namespace framework {

namespace {

// Hands path expressions to the node's own SelectNodes, starting at the document element when
// given a document, and builds the single-node and text forms on the list form, so a null start
// yields an empty result.
IXmlNode RootOf(const IXmlDocument& xDoc) { return xDoc ? xDoc->DocumentElement() : nullptr; }

}  // namespace

IXmlNodeList TXPath::SelectNodes(const IXmlNode& xnRoot, StringView nodePath) {
  if (!xnRoot) return {};
  return xnRoot->SelectNodes(nodePath);
}

IXmlNodeList TXPath::SelectNodes(const IXmlDocument& xDoc, StringView nodePath) {
  return SelectNodes(RootOf(xDoc), nodePath);
}

IXmlNode TXPath::SelectNode(const IXmlNode& xnRoot, StringView nodePath) {
  IXmlNodeList nodes = SelectNodes(xnRoot, nodePath);
  return nodes.empty() ? nullptr : nodes.front();
}

IXmlNode TXPath::SelectNode(const IXmlDocument& xDoc, StringView nodePath) {
  return SelectNode(RootOf(xDoc), nodePath);
}

String TXPath::SelectNodeText(const IXmlNode& xnRoot, StringView nodePath) {
  const IXmlNode node = SelectNode(xnRoot, nodePath);
  // An empty string can mean no match or a matching node without text.
  return node ? node->Text() : String();
}

}  // namespace framework
