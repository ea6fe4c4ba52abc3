// Schema validation on libxml2. All error reporting goes through per-context
// structured handlers; libxml2's global state is not touched.
#include "addons/accident_report/XMLValidate.h"

#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/schemasInternals.h>
#include <libxml/xmlschemas.h>

#include <memory>
#include <optional>

#include "platform/rtl/Format.h"

namespace brenvard {

namespace {

using platform::rtl::Format;
using platform::rtl::Utf8ToString;

// The first error a parse or validation reports; later ones only follow it.
struct TFirstError {
  // Empty until something is reported, which keeps "no error yet" apart from any code value.
  std::optional<int32_t> Code;
  String Reason;
};

// data is the TFirstError given when the handler was registered; it must outlive the parse or
// validation that reports into it.
void KeepFirstError(void* data, xmlErrorPtr error) {
  auto* first = static_cast<TFirstError*>(data);
  if (first->Code || !error) return;
  first->Code = error->code;
  // The error record belongs to libxml2 and may be overwritten by the next error, so its text is
  // copied. Trimming removes the line break that ends libxml2's messages.
  first->Reason = platform::rtl::Trim(Utf8ToString(error->message ? error->message : ""));
}

// The fallback serves the case where libxml2 fails without having called the handler.
[[noreturn]] void RaiseFirst(const TFirstError& first, int32_t fallbackCode, StringView fallbackReason) {
  if (first.Code) throw EValidateXMLError(*first.Code, first.Reason);
  throw EValidateXMLError(fallbackCode, fallbackReason);
}

struct TDocDeleter {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
struct TParserCtxtDeleter {
  void operator()(xmlSchemaParserCtxt* ctxt) const { xmlSchemaFreeParserCtxt(ctxt); }
};
struct TSchemaDeleter {
  void operator()(xmlSchema* schema) const { xmlSchemaFree(schema); }
};
struct TValidCtxtDeleter {
  void operator()(xmlSchemaValidCtxt* ctxt) const { xmlSchemaFreeValidCtxt(ctxt); }
};

// A schema without a target namespace has a null pointer here; it becomes the empty text and can
// be compared like any other.
String TextOf(const xmlChar* text) { return text ? Utf8ToString(reinterpret_cast<const char*>(text)) : String(); }

}  // namespace

EValidateXMLError::EValidateXMLError(int32_t aErrorCode, StringView aReason)
    : Exception(Format(u"Validate XML Error (%.8x), Reason: %s", {aErrorCode, aReason})),
      FErrorCode(aErrorCode),
      FReason(aReason) {}

IXmlDocument LoadSchemaDocument(StringView schemaFileName) {
  return platform::xml::TXmlDocument::LoadFromFile(schemaFileName);
}

void ValidateWithSchema(const IXmlDocument& document, const IXmlDocument& schemaDocument,
                        StringView targetNamespace) {
  // The schema compiler may change the document it reads, and the compiled
  // schema points into it: it works on a copy that lives as long as the schema.
  std::unique_ptr<xmlDoc, TDocDeleter> copy(xmlCopyDoc(schemaDocument->Handle(), 1));
  if (!copy) throw EValidateXMLError(XML_ERR_NO_MEMORY, u"Out of memory copying the schema.");
  TFirstError first;
  // Declared after the copy, so it is destroyed before it, and outside the block, so it survives
  // the parser context.
  std::unique_ptr<xmlSchema, TSchemaDeleter> schema;
  {
    std::unique_ptr<xmlSchemaParserCtxt, TParserCtxtDeleter> parser(xmlSchemaNewDocParserCtxt(copy.get()));
    if (!parser) throw EValidateXMLError(XML_ERR_NO_MEMORY, u"Out of memory reading the schema.");
    // Must be set before the parse, or the reasons for a failed compilation would not reach first.
    xmlSchemaSetParserStructuredErrors(parser.get(), KeepFirstError, &first);
    schema.reset(xmlSchemaParse(parser.get()));
  }
  if (!schema) RaiseFirst(first, XML_SCHEMAP_INTERNAL, u"The schema cannot be compiled.");
  const String schemaNamespace = TextOf(schema->targetNamespace);
  // Checked before validation, so a schema for another namespace is reported as such and not as
  // errors in the document.
  if (schemaNamespace != targetNamespace)
    throw EValidateXMLError(XML_SCHEMAP_SRC_IMPORT_3_1,
                            Format(u"The schema's target namespace '%s' is not '%s'.",
                                   {schemaNamespace, targetNamespace}));

  std::unique_ptr<xmlSchemaValidCtxt, TValidCtxtDeleter> validation(xmlSchemaNewValidCtxt(schema.get()));
  if (!validation) throw EValidateXMLError(XML_ERR_NO_MEMORY, u"Out of memory validating the document.");
  xmlSchemaSetValidStructuredErrors(validation.get(), KeepFirstError, &first);
  const int result = xmlSchemaValidateDoc(validation.get(), document->Handle());
  // 0 means valid, a positive result is an error code, and a negative one is a failure inside the
  // validator, for which a code is supplied.
  if (result != 0) RaiseFirst(first, result > 0 ? result : XML_SCHEMAV_INTERNAL, u"The document is not valid.");
}

void ValidateXMLDocument(const IXmlDocument& document, StringView schemaFileName, StringView targetNamespace) {
  // Loads the schema file anew at each call. A caller with many documents can load it once and use
  // ValidateWithSchema, which leaves the loaded document unchanged.
  ValidateWithSchema(document, LoadSchemaDocument(schemaFileName), targetNamespace);
}

}  // namespace brenvard
