// platform/posix/xml_document.cpp: the XML document object over libxml2.
// Files are read through a descriptor we opened ourselves (the path is never
// taken as a URI; the open does not block, and anything but a regular file is
// refused before a byte is read), with no network, no DTD loading and no entity
// substitution; a text that holds an unexpanded entity reference is refused
// rather than expanded. A save is serialised straight into the platform's
// replace-file writer, so the old file survives every failed save.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlsave.h>
#include <libxml/xpath.h>

#include "platform/files.h"
#include "platform/posix/regular_file.h"
#include "platform/posix/xml_internal.h"
#include "platform/xml_document.h"

namespace {

// Holds one libxml2 tree and lets callers load, query, build and save it through handles that are
// the node pointers themselves. A load parses into a separate tree and swaps it in only on
// success, which ends the life of every earlier handle; a failed load leaves the old tree and its
// handles usable. Both saves run through one serialiser that writes to a stream or a string. Text
// and attribute values share one recursive collector, and parse errors pass through a first-error
// record before they reach the caller.
const long kOutOfMemory = (long)0x8007000EL;  // E_OUTOFMEMORY
const long kFileNotFound = (long)0x800C0006L;  // what the DOM reports for a missing file

std::once_flag gParserInit;

xmlNodePtr N(QxXmlNode node) { return reinterpret_cast<xmlNodePtr>(node); }
QxXmlNode H(xmlNodePtr node) { return reinterpret_cast<QxXmlNode>(node); }
const xmlChar* X(const char* text) { return reinterpret_cast<const xmlChar*>(text); }

// Target of one serialisation: stream when it is set, otherwise text, which must then not be null.
// The sink owns neither.
struct Sink {
  FILE* stream;
  std::string* text;
  bool failed;
};

int SinkWrite(void* context, const char* buffer, int length) {
  Sink* sink = static_cast<Sink*>(context);
  if (length <= 0) return 0;
  if (sink->stream != nullptr) {
    if (fwrite(buffer, 1, (size_t)length, sink->stream) != (size_t)length) {
      // The flag outlives this callback, so Serialise sees a short write whatever libxml2 makes of
      // the -1.
      sink->failed = true;
      return -1;
    }
  } else {
    sink->text->append(buffer, (size_t)length);
  }
  return length;
}

// Closes nothing, because the stream belongs to the file replacement that save finishes or aborts.
int SinkClose(void*) { return 0; }

// libxml2 hands over the parser context's userData, which load points at the context itself;
// _private leads from there to the record on load's stack.
void KeepFirstError(void* userData, xmlErrorPtr error) {
  xmlParserCtxtPtr context = static_cast<xmlParserCtxtPtr>(userData);
  if (context == nullptr) return;
  QxXmlKeepFirstError(static_cast<QxXmlFirstError*>(context->_private), error);
}

std::string ErrorText(uint32_t error) {
  // strerror(0) would describe success, so a failure without a code gets its own wording.
  if (error == 0) return "the file could not be written";
  return strerror((int)error);
}

}  // namespace

// doc owns every attached node. Elements in created stay there after being appended, and only
// their parent pointer tells who frees them.
struct QxXmlDocument::Impl {
  xmlDocPtr doc = nullptr;
  long error = 0;
  QxXmlParseError parseError{0, 0, 0, std::string()};
  std::string saveFailure;
  // Elements made by createElement; those never appended are freed with
  // the document.
  std::vector<xmlNodePtr> created;

  // Must run before xmlFreeDoc: it reads the parent of each created element, and the appended ones
  // are freed along with the tree.
  void FreeLooseNodes() {
    for (xmlNodePtr node : created) {
      if (node->parent == nullptr) xmlFreeNode(node);
    }
    created.clear();
  }

  bool Serialise(Sink* sink) {
    xmlSaveCtxtPtr save = xmlSaveToIO(SinkWrite, SinkClose, sink, "UTF-8", XML_SAVE_NO_DECL);
    if (save == nullptr) return false;
    long written = xmlSaveDoc(save, doc);
    // Closing flushes what is still buffered and frees the context, so it runs even after a failed
    // xmlSaveDoc, and its result counts too.
    int closed = xmlSaveClose(save);
    return written >= 0 && closed >= 0 && !sink->failed;
  }
};

QxXmlDocument::QxXmlDocument(int domVersion) : impl_(new Impl()) {
  // One implementation serves every DOM version here.
  (void)domVersion;
  std::call_once(gParserInit, [] { xmlInitParser(); });
  impl_->doc = xmlNewDoc(X("1.0"));
  // The constructor still completes; ok() then returns false and the other methods check for the
  // null document.
  if (impl_->doc == nullptr) impl_->error = kOutOfMemory;
}

QxXmlDocument::~QxXmlDocument() {
  impl_->FreeLooseNodes();
  if (impl_->doc != nullptr) xmlFreeDoc(impl_->doc);
  delete impl_;
}

bool QxXmlDocument::ok() const { return impl_->doc != nullptr; }

long QxXmlDocument::error() const { return impl_->error; }

bool QxXmlDocument::load(const char* path) {
  QxXmlParseError& result = impl_->parseError;
  result = QxXmlParseError{0, 0, 0, std::string()};
  if (impl_->doc == nullptr || path == nullptr) {
    result = QxXmlParseError{kOutOfMemory, 0, 0, "The document object is not available."};
    return false;
  }
  // On failure the helper has already filled in result, so load just returns.
  int fd = QxXmlOpenFile(path, &result);
  if (fd < 0) return false;
  xmlParserCtxtPtr context = xmlNewParserCtxt();
  if (context == nullptr) {
    close(fd);
    result = QxXmlParseError{kOutOfMemory, 0, 0, "Out of memory."};
    return false;
  }
  // Must outlive the parser context, which keeps a bare pointer to it.
  QxXmlFirstError first{false, QxXmlParseError{0, 0, 0, std::string()}};
  context->_private = &first;
  context->userData = context;
  if (context->sax != nullptr) context->sax->serror = KeepFirstError;
  // libxml2 leaves the descriptor open; it is ours to close.
  xmlDocPtr parsed = xmlCtxtReadFd(context, fd, path, nullptr,
                                   XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  close(fd);
  if (parsed == nullptr || !context->wellFormed) {
    // The last error lives inside the context, so it is copied into result before the context is
    // freed.
    result = QxXmlParseFailure(first, xmlCtxtGetLastError(context));
    if (parsed != nullptr) xmlFreeDoc(parsed);
    xmlFreeParserCtxt(context);
    return false;
  }
  xmlFreeParserCtxt(context);
  // The new tree is complete by now. Loose elements go first, then the old tree, and only then
  // does doc change.
  impl_->FreeLooseNodes();
  xmlFreeDoc(impl_->doc);
  impl_->doc = parsed;
  return true;
}

const QxXmlParseError& QxXmlDocument::parseError() const { return impl_->parseError; }

QxXmlNode QxXmlDocument::documentElement() {
  if (impl_->doc == nullptr) return nullptr;
  return H(xmlDocGetRootElement(impl_->doc));
}

std::vector<QxXmlNode> QxXmlDocument::selectNodes(const char* xpath) {
  std::vector<QxXmlNode> nodes;
  if (impl_->doc == nullptr || xpath == nullptr) return nodes;
  xmlXPathContextPtr context = xmlXPathNewContext(impl_->doc);
  if (context == nullptr) return nodes;
  xmlXPathObjectPtr found = xmlXPathEvalExpression(X(xpath), context);
  // An expression that yields a number or a string, such as count(//a), gives an empty list, as
  // does one that cannot be evaluated.
  if (found != nullptr && found->type == XPATH_NODESET && found->nodesetval != nullptr) {
    xmlNodeSetPtr set = found->nodesetval;
    nodes.reserve((size_t)set->nodeNr);
    for (int i = 0; i < set->nodeNr; i++) nodes.push_back(H(set->nodeTab[i]));
  }
  // This frees the result's array of pointers, not the elements in it, which belong to the
  // document.
  if (found != nullptr) xmlXPathFreeObject(found);
  xmlXPathFreeContext(context);
  return nodes;
}

// Evaluates the whole expression and takes the first entry; null means no match or a bad
// expression.
QxXmlNode QxXmlDocument::selectSingleNode(const char* xpath) {
  std::vector<QxXmlNode> nodes = selectNodes(xpath);
  return nodes.empty() ? nullptr : nodes[0];
}

QxXmlNode QxXmlDocument::createElement(const char* name) {
  if (impl_->doc == nullptr || name == nullptr) return nullptr;
  xmlNodePtr node = xmlNewDocNode(impl_->doc, nullptr, X(name), nullptr);
  if (node == nullptr) return nullptr;
  // Until it is appended, this entry is what gets the element freed.
  impl_->created.push_back(node);
  return H(node);
}

// A child that already has a parent is refused, so this cannot move a node. A null parent means
// the document itself.
bool QxXmlDocument::appendChild(QxXmlNode parent, QxXmlNode child) {
  if (impl_->doc == nullptr || child == nullptr || N(child)->parent != nullptr) return false;
  if (parent == nullptr) {
    // A document has one document element.
    if (xmlDocGetRootElement(impl_->doc) != nullptr) return false;
    xmlDocSetRootElement(impl_->doc, N(child));
    return true;
  }
  return xmlAddChild(N(parent), N(child)) != nullptr;
}

bool QxXmlDocument::setAttribute(QxXmlNode element, const char* name, const char* value) {
  if (element == nullptr || name == nullptr) return false;
  // A null value is stored as an empty attribute, and an existing attribute of that name is
  // overwritten.
  return xmlSetProp(N(element), X(name), X(value ? value : "")) != nullptr;
}

bool QxXmlDocument::getAttribute(QxXmlNode element, const char* name, std::string* value) {
  if (element == nullptr || name == nullptr || value == nullptr) return false;
  return QxXmlAttributeOf(N(element), name, value);
}

bool QxXmlDocument::setText(QxXmlNode element, const char* text) {
  if (element == nullptr) return false;
  xmlNodePtr node = N(element);
  if (node->children != nullptr) {
    xmlNodePtr old = node->children;
    while (old != nullptr) {
      // Read before unlinking, which clears the node's sibling pointers.
      xmlNodePtr next = old->next;
      xmlUnlinkNode(old);
      xmlFreeNode(old);
      old = next;
    }
  }
  if (text == nullptr || *text == '\0') return true;
  // The text is taken literally: an & in it is no entity reference and is escaped when the tree is
  // saved.
  xmlNodePtr textNode = xmlNewDocText(impl_->doc, X(text));
  if (textNode == nullptr) return false;
  if (xmlAddChild(node, textNode) == nullptr) {
    xmlFreeNode(textNode);
    return false;
  }
  return true;
}

// An empty result can mean no text or refused text; boundedText tells the two apart. The limit
// passed here is the largest size_t, so length never causes a refusal.
std::string QxXmlDocument::text(QxXmlNode element) {
  std::string result;
  if (element == nullptr || !QxXmlCollectText(N(element), (size_t)-1, &result)) return std::string();
  return result;
}

// The limit is in bytes and inclusive. The caller's string changes only on success.
bool QxXmlDocument::boundedText(QxXmlNode element, size_t limit, std::string* text) {
  if (element == nullptr || text == nullptr) return false;
  std::string result;
  if (!QxXmlCollectText(N(element), limit, &result)) return false;
  *text = result;
  return true;
}

// The output is UTF-8 without an XML declaration, as in save, and out is left alone on failure.
bool QxXmlDocument::saveToString(std::string* out) {
  if (impl_->doc == nullptr || out == nullptr) return false;
  std::string text;
  Sink sink{nullptr, &text, false};
  if (!impl_->Serialise(&sink)) return false;
  *out = text;
  return true;
}

bool QxXmlDocument::save(const char* path) {
  impl_->saveFailure.clear();
  if (impl_->doc == nullptr || path == nullptr) {
    impl_->saveFailure = "the document object is not available";
    return false;
  }
  QxReplaceFile file;
  if (!QxReplaceBegin(&file, path, false)) {
    impl_->saveFailure = ErrorText(file.error);
    return false;
  }
  Sink sink{file.stream, nullptr, false};
  if (!impl_->Serialise(&sink)) {
    // Taken before the abort, whose own calls could change errno. The writer's recorded error is
    // preferred over errno.
    uint32_t error = file.error != 0 ? file.error : (uint32_t)errno;
    QxReplaceAbort(&file);
    impl_->saveFailure = ErrorText(error);
    return false;
  }
  // The replacement is committed only after the whole tree has been serialised and the save
  // context closed.
  if (!QxReplaceCommit(&file)) {
    impl_->saveFailure = ErrorText(file.error);
    return false;
  }
  return true;
}

const std::string& QxXmlDocument::saveFailure() const { return impl_->saveFailure; }

// Returns a descriptor the caller must close, or -1 with result filled in and errno as the open
// left it.
int QxXmlOpenFile(const char* path, QxXmlParseError* result) {
  bool notRegular;
  int fd = QxOpenRegularFile(path, &notRegular);
  if (fd >= 0) return fd;
  // Building the messages below may change errno, so it is kept here and put back at the end.
  int saved = errno;
  if (notRegular) {
    *result = QxXmlParseError{XML_IO_LOAD_ERROR, 0, 0, "Cannot open the file: it is not a regular file"};
  } else if (saved == ENOENT || saved == ENOTDIR) {
    *result = QxXmlParseError{kFileNotFound, 0, 0, "The system cannot locate the object specified."};
  } else {
    *result = QxXmlParseError{XML_IO_LOAD_ERROR, 0, 0, std::string("Cannot open the file: ") + strerror(saved)};
  }
  errno = saved;
  return -1;
}

void QxXmlKeepFirstError(QxXmlFirstError* first, xmlErrorPtr error) {
  if (first == nullptr || first->seen || error == nullptr || error->level < XML_ERR_ERROR) return;
  first->seen = true;
  first->error.code = error->code;
  first->error.line = error->line;
  first->error.column = error->int2;
  first->error.reason = error->message ? error->message : "error";
}

// Prefers the recorded first error, then the context's last one, then a generic internal error, so
// a failed parse never reports code 0 through the fallbacks.
QxXmlParseError QxXmlParseFailure(const QxXmlFirstError& first, xmlErrorPtr last) {
  QxXmlParseError result;
  if (first.seen) {
    result = first.error;
  } else if (last != nullptr && last->code != 0) {
    result.code = last->code;
    result.line = last->line;
    result.column = last->int2;
    result.reason = last->message ? last->message : "error";
  } else {
    result = QxXmlParseError{XML_ERR_INTERNAL_ERROR, 0, 0, "error"};
  }
  // libxml2 ends its messages with a line break, which is cut off here.
  while (!result.reason.empty() && (result.reason.back() == '\n' || result.reason.back() == '\r')) {
    result.reason.pop_back();
  }
  return result;
}

// Walks the children in document order, so a<b>c</b>d gives acd; comments and processing
// instructions add nothing. On false, out may hold part of the text, which is why callers pass a
// local string.
bool QxXmlCollectText(xmlNodePtr node, size_t limit, std::string* out) {
  for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
    switch (child->type) {
      case XML_TEXT_NODE:
      case XML_CDATA_SECTION_NODE: {
        size_t length = child->content ? strlen((const char*)child->content) : 0;
        // out starts empty and never grows past limit, so the subtraction cannot wrap. With limit
        // 10 and 7 bytes held, 3 more fit and a piece of 4 is refused.
        if (length > limit - out->size()) return false;
        out->append((const char*)child->content, length);
        break;
      }
      case XML_ELEMENT_NODE:
        if (!QxXmlCollectText(child, limit, out)) return false;
        break;
      case XML_ENTITY_REF_NODE:
        // One reference at any depth fails the whole collection, because each level passes the
        // false up.
        return false;
      default:
        break;
    }
  }
  return true;
}

bool QxXmlAttributeOf(xmlNodePtr element, const char* name, std::string* value) {
  xmlAttrPtr attribute = xmlHasProp(element, X(name));
  // xmlHasProp can also return a default declared in a DTD, which is a declaration and not an
  // attribute node; it counts as absent.
  if (attribute == nullptr || attribute->type != XML_ATTRIBUTE_NODE) return false;
  std::string text;
  // An attribute keeps its value as child text nodes and shares its leading fields with xmlNode,
  // so the collector can walk it. A value over 4096 bytes is refused, not cut.
  if (!QxXmlCollectText(reinterpret_cast<xmlNodePtr>(attribute), 4096, &text)) return false;
  *value = text;
  return true;
}
