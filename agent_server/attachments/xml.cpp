#include "agent_server/attachments/xml.hpp"

#include <libxml/xmlreader.h>

#include "agent_server/attachments/texts.hpp"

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

void on_error(void* arg, xmlErrorPtr error) {
  auto* state = static_cast<std::string*>(arg);
  if (!state->empty() || !error || !error->message) return;
  // An entity the part never declares (nothing but the five predefined ones exist without a
  // DTD) stops libxml2 outright; the model gets one stable sentence instead of the parser's.
  if (error->code == XML_ERR_UNDECLARED_ENTITY) {
    *state = texts::kUnknownEntity;
    return;
  }
  std::string text = error->message;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  *state = "XML error at line " + std::to_string(error->line) + ": " + text;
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
  if (!state_->reader) return std::unexpected(std::string("XML reader could not start"));
  int got = xmlTextReaderRead(state_->reader);
  if (got < 0 || !state_->error.empty())
    return std::unexpected(state_->error.empty() ? std::string("malformed XML") : state_->error);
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
