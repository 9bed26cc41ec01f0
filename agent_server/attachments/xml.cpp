#include "agent_server/attachments/xml.hpp"

#include <libxml/parser.h>
#include <libxml/xmlreader.h>

#include "agent_server/attachments/texts.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::attachments::xml {

using tovira::platform::Result;

struct Reader::State {
  xmlTextReaderPtr reader = nullptr;
  std::string error;
  ~State() {
    if (reader) xmlFreeTextReader(reader);
  }
};

namespace {

// Levels libxml2 nests without XML_PARSE_HUGE (which lifts its other limits too, so it stays
// off); a document past them fails at this depth.
constexpr int kLibraryDepth = 256;

// What kind of fault a libxml2 error reports, decided by its code and the parser's depth,
// never by the library's own wording.
const char* fault_kind(const xmlError& error) {
  if (error.domain == XML_FROM_NAMESPACE) return texts::kXmlBadNamespace;
  if (error.domain == XML_FROM_PARSER && error.ctxt &&
      static_cast<const xmlParserCtxt*>(error.ctxt)->nameNr >= kLibraryDepth)
    return texts::kXmlTooDeep;
  switch (error.code) {
    case XML_ERR_NO_MEMORY:
    case XML_ERR_NAME_TOO_LONG: return texts::kXmlTooLarge;
    case XML_ERR_INVALID_CHAR:
    case XML_ERR_UNKNOWN_ENCODING:
    case XML_ERR_UNSUPPORTED_ENCODING:
    case XML_ERR_INVALID_ENCODING: return texts::kXmlBadCharacter;
    case XML_ERR_INVALID_HEX_CHARREF:
    case XML_ERR_INVALID_DEC_CHARREF:
    case XML_ERR_INVALID_CHARREF: return texts::kXmlBadReference;
    case XML_ERR_GT_REQUIRED:
    case XML_ERR_LTSLASH_REQUIRED:
    case XML_ERR_TAG_NAME_MISMATCH:
    case XML_ERR_TAG_NOT_FINISHED: return texts::kXmlBadTag;
    case XML_ERR_LT_IN_ATTRIBUTE:
    case XML_ERR_ATTRIBUTE_NOT_STARTED:
    case XML_ERR_ATTRIBUTE_NOT_FINISHED:
    case XML_ERR_ATTRIBUTE_WITHOUT_VALUE:
    case XML_ERR_ATTRIBUTE_REDEFINED: return texts::kXmlBadAttribute;
    case XML_ERR_DOCUMENT_EMPTY:
    case XML_ERR_DOCUMENT_END: return texts::kXmlIncomplete;
    default: return texts::kXmlMalformed;
  }
}

// The first error of a part is the one reported: every reader over libxml2 (Word, Excel,
// PowerPoint, relationships) answers with the same sentences.
void on_error(void* arg, xmlErrorPtr error) {
  auto* state = static_cast<std::string*>(arg);
  if (!state->empty() || !error) return;
  // An entity the part never declares (nothing but the five predefined ones exist without a
  // DTD) stops libxml2 outright; its sentence has no line, as every reader words it so.
  if (error->code == XML_ERR_UNDECLARED_ENTITY || error->code == XML_WAR_UNDECLARED_ENTITY) {
    *state = texts::kUnknownEntity;
    return;
  }
  *state = tovira::platform::text::fill(fault_kind(*error), std::to_string(error->line));
}

std::string_view view(const xmlChar* s) { return s ? std::string_view(reinterpret_cast<const char*>(s)) : ""; }

}  // namespace

Reader::Reader(std::string_view bytes) : state_(std::make_unique<State>()) {
  state_->reader = xmlReaderForMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr,
                                      XML_PARSE_NONET | XML_PARSE_NOWARNING | XML_PARSE_NOERROR);
  if (state_->reader) xmlTextReaderSetStructuredErrorHandler(state_->reader, on_error, &state_->error);
}

Reader::~Reader() = default;

Result<Event> Reader::next() {
  if (!state_->reader) return std::unexpected(std::string(texts::kXmlCannotStart));
  int got = xmlTextReaderRead(state_->reader);
  if (got < 0 && state_->error.empty())
    state_->error = tovira::platform::text::fill(texts::kXmlMalformed,
                                                 std::to_string(xmlTextReaderGetParserLineNumber(state_->reader)));
  if (!state_->error.empty()) return std::unexpected(state_->error);
  if (got == 0) return Event::Done;
  switch (xmlTextReaderNodeType(state_->reader)) {
    case XML_READER_TYPE_ELEMENT: return xmlTextReaderIsEmptyElement(state_->reader) ? Event::Empty : Event::Start;
    case XML_READER_TYPE_END_ELEMENT: return Event::End;
    case XML_READER_TYPE_TEXT:
    case XML_READER_TYPE_CDATA:
    case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
    case XML_READER_TYPE_WHITESPACE: return Event::Text;
    case XML_READER_TYPE_DOCUMENT_TYPE: return Event::Doctype;
    default: return Event::Other;
  }
}

std::string_view Reader::local_name() const {
  std::string_view name = qualified_name();
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string_view Reader::qualified_name() const { return view(xmlTextReaderConstName(state_->reader)); }

std::string_view Reader::text() const { return view(xmlTextReaderConstValue(state_->reader)); }

std::optional<std::string> Reader::attribute(const char* name) const {
  xmlChar* value = xmlTextReaderGetAttribute(state_->reader, reinterpret_cast<const xmlChar*>(name));
  if (!value) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return out;
}

std::optional<std::string> Reader::prefixed_attribute(std::string_view local) const {
  std::optional<std::string> found;
  if (xmlTextReaderMoveToFirstAttribute(state_->reader) != 1) return found;
  do {
    std::string_view name = view(xmlTextReaderConstName(state_->reader));
    auto colon = name.find(':');
    if (colon != std::string_view::npos && name.substr(colon + 1) == local) {
      found = std::string(view(xmlTextReaderConstValue(state_->reader)));
      break;
    }
  } while (xmlTextReaderMoveToNextAttribute(state_->reader) == 1);
  xmlTextReaderMoveToElement(state_->reader);
  return found;
}

int Reader::depth() const { return xmlTextReaderDepth(state_->reader); }

}  // namespace tovira_app_server::attachments::xml
