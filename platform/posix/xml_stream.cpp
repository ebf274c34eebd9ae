// platform/posix/xml_stream.cpp: chosen elements through libxml2's streaming
// reader, and files written through its writer.
// The reader holds no more than the elements that are open and the chosen
// ones whose text is still coming, so a file's size does not matter; an
// element's attributes are read from the node the reader builds for its
// start tag, exactly as the document reads them. The reader's answer is
// trusted only for a file it read to the end without a single error: on
// anything else the elements handed out are called back and the file is
// read again through the document object, whose result and parse error
// stand. The writer escapes text as the document's save does (the writer's
// own escaping would also turn '"' into an entity), and writes into the
// platform's replace-file writer, so the old file survives a failed save.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <unistd.h>

#include <libxml/xmlreader.h>
#include <libxml/xmlwriter.h>

#include "platform/files.h"
#include "platform/posix/xml_internal.h"
#include "platform/xml_document.h"
#include "platform/xml_stream.h"

namespace {

const long kOutOfMemory = (long)0x8007000EL;  // E_OUTOFMEMORY

// A selection's path as steps: at most 32, each a name and its axis.
struct Step {
  std::string name;
  bool descendant;
};

// A path parsed; false when it is not of the form the header describes.
bool ParsePath(const char* path, std::vector<Step>* steps) {
  const char* at = path;
  while (*at != '\0') {
    if (at[0] != '/') return false;
    bool descendant = at[1] == '/';
    at += descendant ? 2 : 1;
    const char* end = at;
    while (*end != '\0' && *end != '/') end++;
    if (end == at || steps->size() == 32) return false;
    steps->push_back(Step{std::string(at, (size_t)(end - at)), descendant});
    at = end;
  }
  return !steps->empty();
}

// Where one selection stands at an open element: bit k of `here` says that
// steps 0..k match the path down to this element, with step k at the element;
// `below` is `here` of the element and every ancestor, for "//" steps.
struct Standing {
  uint32_t here;
  uint32_t below;
};

struct Pending {
  QxXmlSelected element;
  bool open;          // its text is wanted and its end tag has not been read
  bool collecting;    // its text is wanted and still fits
};

struct OpenElement {
  Standing standing[2];
  int collecting;       // the chosen elements it started whose text is coming
};

class SelectedStream {
 public:
  SelectedStream(const QxXmlSelection* selections, int count, QxXmlVisit visit, void* context)
      : selections_(selections), count_(count), visit_(visit), context_(context) {}

  bool Prepare() {
    if (count_ < 0 || count_ > 2) return false;
    for (int s = 0; s < count_; s++) {
      if (selections_[s].path == nullptr || !ParsePath(selections_[s].path, &steps_[s])) return false;
    }
    return true;
  }

  void Start(xmlNodePtr node, bool empty) {
    OpenElement element;
    element.collecting = 0;
    bool named = node != nullptr && node->name != nullptr && node->ns == nullptr;
    const char* name = named ? (const char*)node->name : "";
    for (int s = 0; s < count_; s++) {
      Standing parent = open_.empty() ? Standing{0, 0} : open_.back().standing[s];
      Standing standing = {0, 0};
      const std::vector<Step>& steps = steps_[s];
      for (size_t k = 0; named && k < steps.size(); k++) {
        if (steps[k].name != name) continue;
        bool matches;
        if (k == 0) {
          matches = steps[k].descendant || open_.empty();
        } else {
          uint32_t before = steps[k].descendant ? parent.below : parent.here;
          matches = (before & (1u << (k - 1))) != 0;
        }
        if (matches) standing.here |= 1u << k;
      }
      standing.below = parent.below | standing.here;
      element.standing[s] = standing;
      bool chosen = (standing.here & (1u << (steps.size() - 1))) != 0;
      if (chosen && !(selections_[s].firstOnly && taken_[s])) {
        taken_[s] = true;
        if (Choose(node, s)) element.collecting++;
      }
    }
    open_.push_back(element);
    if (empty) {
      End();
    } else {
      HandOut();
    }
  }

  void End() {
    if (open_.empty()) return;
    // Its chosen elements are the last ones collecting; an open pending is
    // never handed out, so each is still in the queue.
    for (int k = 0; k < open_.back().collecting; k++) {
      Pending& pending = pending_[collecting_.back() - base_];
      pending.open = false;
      pending.collecting = false;
      collecting_.pop_back();
    }
    open_.pop_back();
    HandOut();
  }

  // Text below every chosen element still open.
  void Text(const char* text) {
    size_t length = text != nullptr ? strlen(text) : 0;
    for (size_t i : collecting_) {
      Pending& pending = pending_[i - base_];
      if (!pending.collecting) continue;
      size_t limit = selections_[pending.element.selection].textLimit;
      if (length > limit - pending.element.text.size()) {
        pending.collecting = false;
        pending.element.hasText = false;
        pending.element.text.clear();
      } else {
        pending.element.text.append(text, length);
      }
    }
  }

  // An entity reference left unexpanded: no chosen element around it has a
  // text to hand out.
  void EntityReference() {
    for (size_t i : collecting_) {
      Pending& pending = pending_[i - base_];
      pending.collecting = false;
      pending.element.hasText = false;
      pending.element.text.clear();
    }
  }

  bool HandedOut() const { return handedOut_; }

 private:
  // Queues a chosen element; true when its text is to be collected.
  bool Choose(xmlNodePtr node, int s) {
    const QxXmlSelection& selection = selections_[s];
    Pending pending;
    pending.element.selection = s;
    for (int a = 0; a < QX_XML_SELECTED_ATTRIBUTES; a++) {
      const char* name = selection.attributes[a];
      pending.element.hasAttribute[a] =
          name != nullptr && QxXmlAttributeOf(node, name, &pending.element.attribute[a]);
    }
    pending.element.hasText = selection.textLimit != 0;
    // Without a text to wait for, it is complete at its start tag.
    pending.open = pending.element.hasText;
    pending.collecting = pending.element.hasText;
    pending_.push_back(pending);
    if (!pending.open) {
      HandOut();
      return false;
    }
    collecting_.push_back(base_ + pending_.size() - 1);
    return true;
  }

  // Hands out the chosen elements at the front that are complete, so each
  // selection's come in the order of their start tags.
  void HandOut() {
    while (!pending_.empty() && !pending_.front().open) {
      handedOut_ = true;
      visit_(context_, &pending_.front().element);
      pending_.pop_front();
      base_++;
    }
  }

  const QxXmlSelection* selections_;
  int count_;
  QxXmlVisit visit_;
  void* context_;
  std::vector<Step> steps_[2];
  bool taken_[2] = {false, false};
  std::vector<OpenElement> open_;
  std::deque<Pending> pending_;   // chosen elements in start order; base_ numbers the front
  size_t base_ = 0;
  std::vector<size_t> collecting_;  // the open pendings, by number, innermost last
  bool handedOut_ = false;
};

void KeepReaderError(void* argument, xmlErrorPtr error) {
  QxXmlKeepFirstError(static_cast<QxXmlFirstError*>(argument), error);
}

// Frees the reader and closes the descriptor whatever way the read ends.
struct ReaderHold {
  xmlTextReaderPtr reader = nullptr;
  int fd = -1;
  ~ReaderHold() {
    if (reader != nullptr) xmlFreeTextReader(reader);
    if (fd >= 0) close(fd);
  }
};

// The streaming read; true only when the file was read to its end and no
// error was reported on the way.
bool Stream(const char* path, SelectedStream* stream, QxXmlParseError* error) {
  ReaderHold hold;
  hold.fd = QxXmlOpenFile(path, error);
  if (hold.fd < 0) return false;
  hold.reader = xmlReaderForFd(hold.fd, path, nullptr,
                               XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (hold.reader == nullptr) return false;
  QxXmlFirstError first{false, QxXmlParseError{0, 0, 0, std::string()}};
  xmlTextReaderSetStructuredErrorHandler(hold.reader, KeepReaderError, &first);
  int read;
  while ((read = xmlTextReaderRead(hold.reader)) == 1 && !first.seen) {
    switch (xmlTextReaderNodeType(hold.reader)) {
      case XML_READER_TYPE_ELEMENT:
        stream->Start(xmlTextReaderCurrentNode(hold.reader),
                      xmlTextReaderIsEmptyElement(hold.reader) == 1);
        break;
      case XML_READER_TYPE_END_ELEMENT:
        stream->End();
        break;
      case XML_READER_TYPE_TEXT:
      case XML_READER_TYPE_CDATA:
      case XML_READER_TYPE_WHITESPACE:
      case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
        stream->Text((const char*)xmlTextReaderConstValue(hold.reader));
        break;
      case XML_READER_TYPE_ENTITY_REFERENCE:
        stream->EntityReference();
        break;
      default:
        break;
    }
  }
  return read == 0 && !first.seen;
}

}  // namespace

bool QxXmlReadSelected(QxXmlDocument* document, const char* path,
                       const QxXmlSelection* selections, int count, QxXmlVisit visit,
                       void* context, QxXmlParseError* error) {
  if (document == nullptr || !document->ok() || path == nullptr) {
    *error = QxXmlParseError{kOutOfMemory, 0, 0, "The document object is not available."};
    return false;
  }
  {
    SelectedStream stream(selections, count, visit, context);
    if (stream.Prepare()) {
      QxXmlParseError streamError{0, 0, 0, std::string()};
      if (Stream(path, &stream, &streamError)) return true;
      if (stream.HandedOut()) visit(context, nullptr);
    }
  }
  return QxXmlSelectFromDocument(document, path, selections, count, visit, context, error);
}

// ---------------------------------------------------------------------------
// The writer.

namespace {

struct WriterSink {
  FILE* stream;
  bool failed;
};

int WriteToSink(void* context, const char* buffer, int length) {
  WriterSink* sink = static_cast<WriterSink*>(context);
  if (length <= 0) return 0;
  if (fwrite(buffer, 1, (size_t)length, sink->stream) != (size_t)length) {
    sink->failed = true;
    return -1;
  }
  return length;
}

int CloseSink(void*) { return 0; }

std::string FailureText(uint32_t error) {
  if (error == 0) return "the file could not be written";
  return strerror((int)error);
}

// Text as the document's save escapes it: '<', '>', '&' and the carriage
// return, nothing else.
void EscapeText(const char* text, std::string* out) {
  for (const char* p = text; *p != '\0'; p++) {
    switch (*p) {
      case '<': out->append("&lt;"); break;
      case '>': out->append("&gt;"); break;
      case '&': out->append("&amp;"); break;
      case '\r': out->append("&#13;"); break;
      default: out->push_back(*p); break;
    }
  }
}

}  // namespace

struct QxXmlWriter::Impl {
  QxReplaceFile file;
  bool begun = false;     // the replacement is open
  WriterSink sink{nullptr, false};
  xmlTextWriterPtr writer = nullptr;
  bool failed = false;
  std::string failure;
  std::string escaped;

  // Records the first failure, with the reason the document's save gives.
  bool Fail() {
    if (!failed) {
      failed = true;
      uint32_t error = file.error != 0 ? file.error : (uint32_t)errno;
      failure = FailureText(error);
    }
    return false;
  }
  bool Check(int written) { return written >= 0 && !sink.failed ? true : Fail(); }
};

QxXmlWriter::QxXmlWriter(QxXmlDocument* document, const char* path) : impl_(new Impl()) {
  if (document == nullptr || !document->ok() || path == nullptr) {
    impl_->failed = true;
    impl_->failure = "the document object is not available";
    return;
  }
  if (!QxReplaceBegin(&impl_->file, path, false)) {
    impl_->failed = true;
    impl_->failure = FailureText(impl_->file.error);
    return;
  }
  impl_->begun = true;
  impl_->sink.stream = impl_->file.stream;
  xmlOutputBufferPtr out = xmlOutputBufferCreateIO(WriteToSink, CloseSink, &impl_->sink, nullptr);
  if (out != nullptr) impl_->writer = xmlNewTextWriter(out);  // which then owns out
  if (impl_->writer == nullptr) {
    if (out != nullptr) xmlOutputBufferClose(out);
    errno = ENOMEM;
    impl_->Fail();
  }
}

QxXmlWriter::~QxXmlWriter() {
  if (impl_->writer != nullptr) xmlFreeTextWriter(impl_->writer);
  if (impl_->begun) QxReplaceAbort(&impl_->file);
  delete impl_;
}

bool QxXmlWriter::ok() const { return !impl_->failed; }

bool QxXmlWriter::startElement(const char* name) {
  if (impl_->failed) return false;
  return impl_->Check(xmlTextWriterStartElement(impl_->writer, (const xmlChar*)name));
}

bool QxXmlWriter::attribute(const char* name, const char* value) {
  if (impl_->failed) return false;
  return impl_->Check(xmlTextWriterWriteAttribute(impl_->writer, (const xmlChar*)name,
                                                  (const xmlChar*)(value ? value : "")));
}

bool QxXmlWriter::text(const char* utf8) {
  if (impl_->failed) return false;
  // An empty text makes no text node: the element stays empty.
  if (utf8 == nullptr || *utf8 == '\0') return true;
  impl_->escaped.clear();
  EscapeText(utf8, &impl_->escaped);
  return impl_->Check(xmlTextWriterWriteRaw(impl_->writer, (const xmlChar*)impl_->escaped.c_str()));
}

bool QxXmlWriter::endElement() {
  if (impl_->failed) return false;
  return impl_->Check(xmlTextWriterEndElement(impl_->writer));
}

bool QxXmlWriter::finish() {
  if (impl_->failed) return false;
  // The end of the document closes what is open and writes the line feed
  // that the document's save writes after its element.
  if (!impl_->Check(xmlTextWriterEndDocument(impl_->writer))) return false;
  xmlFreeTextWriter(impl_->writer);  // flushes and closes the output
  impl_->writer = nullptr;
  if (impl_->sink.failed) {
    impl_->Fail();
    return false;
  }
  impl_->begun = false;
  if (!QxReplaceCommit(&impl_->file)) {
    impl_->failed = true;
    impl_->failure = FailureText(impl_->file.error);
    return false;
  }
  return true;
}

const std::string& QxXmlWriter::failure() const { return impl_->failure; }
