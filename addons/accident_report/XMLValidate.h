// Validation of report documents against the report format's XML schema with
// libxml2's XSD support; a failure carries libxml2's error code and text.
#pragma once

#include <cstdint>

#include "platform/rtl/Exception.h"
#include "platform/xml/XmlDocument.h"

namespace brenvard {

using platform::rtl::String;
using platform::rtl::StringView;
using platform::xml::IXmlDocument;

// "Validate XML Error (%.8x), Reason: %s" with the code and the reason.
class EValidateXMLError : public platform::rtl::Exception {
 public:
  EValidateXMLError(int32_t aErrorCode, StringView aReason);

  int32_t ErrorCode() const { return FErrorCode; }
  const String& Reason() const { return FReason; }

 private:
  int32_t FErrorCode;
  String FReason;
};

// Returns when document is valid against the schema in schemaFileName, whose
// target namespace must be targetNamespace (empty: none); raises
// EValidateXMLError otherwise, and EXmlError for a schema file that cannot
// be read or is no XML.
void ValidateXMLDocument(const IXmlDocument& document, StringView schemaFileName, StringView targetNamespace);

// The schema file as a document, read without network access, DTD loading
// or entity substitution.
IXmlDocument LoadSchemaDocument(StringView schemaFileName);

// Compiles schemaDocument (includes resolve beside its file) and validates
// document against it; the first error found is raised.
void ValidateWithSchema(const IXmlDocument& document, const IXmlDocument& schemaDocument,
                        StringView targetNamespace);

}  // namespace brenvard
