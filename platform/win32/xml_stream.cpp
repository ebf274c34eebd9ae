// platform/win32/xml_stream.cpp: chosen elements and written files through
// the MSXML document object.
// The reader loads the file whole and selects by XPath (common/
// xml_select.cpp); the writer builds the elements in the document and saves
// it at the end, so what is read and written is exactly what the document
// object reads and writes.
#include <string>
#include <vector>

#include "platform/xml_document.h"
#include "platform/xml_stream.h"

bool QxXmlReadSelected(QxXmlDocument* document, const char* path,
                       const QxXmlSelection* selections, int count, QxXmlVisit visit,
                       void* context, QxXmlParseError* error) {
  if (document == nullptr || !document->ok() || path == nullptr) {
    *error = QxXmlParseError{(long)0x8007000EL, 0, 0, "The document object is not available."};
    return false;
  }
  return QxXmlSelectFromDocument(document, path, selections, count, visit, context, error);
}

struct QxXmlWriter::Impl {
  QxXmlDocument* document = nullptr;
  std::string path;
  std::vector<QxXmlNode> open;   // the elements started and not ended, innermost last
  bool failed = false;
  std::string failure;

  bool Fail(const char* why) {
    if (!failed) {
      failed = true;
      failure = why;
    }
    return false;
  }
};

QxXmlWriter::QxXmlWriter(QxXmlDocument* document, const char* path) : impl_(new Impl()) {
  impl_->document = document;
  if (document == nullptr || !document->ok() || path == nullptr) {
    impl_->Fail("the document object is not available");
    return;
  }
  impl_->path = path;
}

QxXmlWriter::~QxXmlWriter() { delete impl_; }

bool QxXmlWriter::ok() const { return !impl_->failed; }

bool QxXmlWriter::startElement(const char* name) {
  if (impl_->failed) return false;
  QxXmlNode element = impl_->document->createElement(name);
  QxXmlNode parent = impl_->open.empty() ? nullptr : impl_->open.back();
  if (element == nullptr || !impl_->document->appendChild(parent, element)) {
    return impl_->Fail("the element could not be made");
  }
  impl_->open.push_back(element);
  return true;
}

bool QxXmlWriter::attribute(const char* name, const char* value) {
  if (impl_->failed) return false;
  if (impl_->open.empty() || !impl_->document->setAttribute(impl_->open.back(), name, value)) {
    return impl_->Fail("the attribute could not be set");
  }
  return true;
}

bool QxXmlWriter::text(const char* utf8) {
  if (impl_->failed) return false;
  if (impl_->open.empty() || !impl_->document->setText(impl_->open.back(), utf8)) {
    return impl_->Fail("the text could not be set");
  }
  return true;
}

bool QxXmlWriter::endElement() {
  if (impl_->failed) return false;
  if (impl_->open.empty()) return impl_->Fail("no element is open");
  impl_->open.pop_back();
  return true;
}

bool QxXmlWriter::finish() {
  if (impl_->failed) return false;
  impl_->open.clear();
  if (!impl_->document->save(impl_->path.c_str())) {
    impl_->failed = true;
    impl_->failure = impl_->document->saveFailure();
    return false;
  }
  return true;
}

const std::string& QxXmlWriter::failure() const { return impl_->failure; }
