// Element and attribute reading for the dictionary loaders: child elements by
// exact name in document order, attributes that may be missing.
#pragma once

#include <optional>
#include <vector>

#include "platform/rtl/String.h"
#include "platform/xml/XmlDocument.h"

namespace framework::ddxml {

using platform::rtl::String;
using platform::rtl::StringView;
using platform::xml::IXmlNode;

// The child elements named aName (case-sensitive), in document order.
std::vector<IXmlNode> ChildElements(const IXmlNode& aNode, StringView aName);
// All child elements, in document order.
std::vector<IXmlNode> ChildElements(const IXmlNode& aNode);
// The first child element named aName, or none.
IXmlNode ChildElement(const IXmlNode& aNode, StringView aName);
// None when the attribute is missing.
std::optional<String> Attribute(const IXmlNode& aNode, StringView aName);
// The attribute's text, empty when missing.
String AttributeText(const IXmlNode& aNode, StringView aName);
// Set only when the attribute's text is "1".
bool AttributeFlag(const IXmlNode& aNode, StringView aName);
// The attribute as integer, else 0.
int32_t AttributeInt(const IXmlNode& aNode, StringView aName);
// The text of the first child element named aName, empty when missing.
String ChildText(const IXmlNode& aNode, StringView aName);

}  // namespace framework::ddxml
