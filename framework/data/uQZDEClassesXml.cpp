// Element and attribute reading for the dictionary loaders, on libxml2's
// tree beneath the platform's document interface.
#include "framework/data/uQZDEClassesXml.h"

#include <libxml/tree.h>

#include <string>

namespace framework::ddxml {

using platform::rtl::StringToUtf8;
using platform::rtl::Utf8ToString;
using platform::xml::TXmlNode;

namespace {

const char* Chars(const xmlChar* text) { return reinterpret_cast<const char*>(text); }

// The type is tested first because text and comment nodes sit between the elements. libxml2 keeps
// the namespace prefix out of name, so a prefixed element matches by its local name.
bool IsElementNamed(const xmlNode* node, const std::string& name) {
  return node->type == XML_ELEMENT_NODE && name == Chars(node->name);
}

}  // namespace

// Looks at direct children only. An empty node gives an empty list, so a lookup that found nothing
// can be passed straight on.
std::vector<IXmlNode> ChildElements(const IXmlNode& aNode, StringView aName) {
  std::vector<IXmlNode> result;
  if (!aNode) return result;
  const std::string name = StringToUtf8(aName);
  for (xmlNode* child = aNode->Handle()->children; child != nullptr; child = child->next) {
    if (IsElementNamed(child, name)) result.push_back(std::make_shared<TXmlNode>(aNode->OwnerDocument(), child));
  }
  return result;
}

std::vector<IXmlNode> ChildElements(const IXmlNode& aNode) {
  std::vector<IXmlNode> result;
  if (!aNode) return result;
  for (xmlNode* child = aNode->Handle()->children; child != nullptr; child = child->next) {
    if (child->type == XML_ELEMENT_NODE) result.push_back(std::make_shared<TXmlNode>(aNode->OwnerDocument(), child));
  }
  return result;
}

// Empty in, empty out: calls can be nested without a check after each level.
IXmlNode ChildElement(const IXmlNode& aNode, StringView aName) {
  if (!aNode) return nullptr;
  const std::string name = StringToUtf8(aName);
  for (xmlNode* child = aNode->Handle()->children; child != nullptr; child = child->next) {
    if (IsElementNamed(child, name)) return std::make_shared<TXmlNode>(aNode->OwnerDocument(), child);
  }
  return nullptr;
}

std::optional<String> Attribute(const IXmlNode& aNode, StringView aName) {
  if (!aNode) return std::nullopt;
  const std::string name = StringToUtf8(aName);
  // Only attributes without namespace count, as plain names are asked for.
  xmlAttr* attr = xmlHasNsProp(aNode->Handle(), reinterpret_cast<const xmlChar*>(name.c_str()), nullptr);
  // A missing attribute gives nullopt, while one written as a="" gives an empty string; only this
  // function tells the two apart.
  if (attr == nullptr) return std::nullopt;
  // The value is a list of text and entity nodes; the last argument 1 has entities replaced by
  // their content. An empty attribute can give null here, hence the test below.
  xmlChar* value = xmlNodeListGetString(aNode->Handle()->doc, attr->children, 1);
  String text = value != nullptr ? Utf8ToString(Chars(value)) : String();
  // libxml2 returned a copy that belongs to the caller, and text already holds its own.
  xmlFree(value);
  return text;
}

String AttributeText(const IXmlNode& aNode, StringView aName) {
  return Attribute(aNode, aName).value_or(String());
}

// The comparison is exact: "true" or " 1" counts as not set.
bool AttributeFlag(const IXmlNode& aNode, StringView aName) { return AttributeText(aNode, aName) == u"1"; }

// A missing attribute, text that is not a number and "0" all give 0.
int32_t AttributeInt(const IXmlNode& aNode, StringView aName) {
  return platform::rtl::StrToIntDef(AttributeText(aNode, aName), 0);
}

String ChildText(const IXmlNode& aNode, StringView aName) {
  const IXmlNode child = ChildElement(aNode, aName);
  return child ? child->Text() : String();
}

}  // namespace framework::ddxml
