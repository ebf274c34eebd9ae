// platform/xml_stream.h: an XML file read as a stream of chosen elements, and
// written one element at a time.
// On Linux a well-formed file is never held whole: libxml2's streaming reader
// hands over each chosen element's attributes and text as it passes them,
// and its writer serialises straight into the platform's replace-file
// writer. A file that the streaming reader finds fault with is read again
// through the document object, so that what is taken from it and the parse
// error it reports are the document object's. On Windows both wrap the
// document object (xml_document.h). Either way a reader hands out what the
// document object gives for the same file (attributes as getAttribute, text as
// boundedText), and a writer writes the bytes its save would write.
#pragma once

#include <cstddef>
#include <string>

#include "platform/xml_document.h"

#define QX_XML_SELECTED_ATTRIBUTES 2

// One choice of elements: those that path picks. A path is element names,
// each after "//" (any descendant of what the names before it picked, or of
// the document) or "/" (a child of it, or the document element): the XPath
// location paths of that form, such as "//ELEMENTS/ENTRIES//E". A name
// matches an element of that name in no namespace.
struct QxXmlSelection {
  const char* path;
  bool firstOnly;     // only the first such element in document order
  const char* attributes[QX_XML_SELECTED_ATTRIBUTES];  // null: none wanted there
  size_t textLimit;   // 0: the text is not wanted; else the limit of boundedText
};

// What a reader hands out of one chosen element.
struct QxXmlSelected {
  int selection;      // which of the selections chose it
  bool hasAttribute[QX_XML_SELECTED_ATTRIBUTES];
  std::string attribute[QX_XML_SELECTED_ATTRIBUTES];
  bool hasText;       // what boundedText answers (false when no text was wanted)
  std::string text;
};

// Called for every chosen element; a null element means that everything
// handed out so far is to be dropped, as the elements come again from the
// start of the file.
typedef void (*QxXmlVisit)(void* context, const QxXmlSelected* element);

// Reads the file at path through document (which must be ok()) and calls
// visit for every element that one of the selections chooses: the elements
// of one selection in document order; how those of two selections
// interleave is not fixed. False when the file could not be read or is not
// well-formed (error then as the document object's parseError() gives it):
// what visit was handed is then not the file and is to be dropped.
bool QxXmlReadSelected(QxXmlDocument* document, const char* path,
                       const QxXmlSelection* selections, int count, QxXmlVisit visit,
                       void* context, QxXmlParseError* error);

// The document object's side of QxXmlReadSelected: the file loaded whole,
// each selection made by XPath. The Windows reader is this, and the Linux
// reader falls back on it.
bool QxXmlSelectFromDocument(QxXmlDocument* document, const char* path,
                             const QxXmlSelection* selections, int count, QxXmlVisit visit,
                             void* context, QxXmlParseError* error);

// Writes a file element by element, as the document object would save the
// same elements built with createElement, setAttribute, setText and
// appendChild: UTF-8 without a declaration. The file is replaced whole or
// not at all. A call that fails makes every later one fail, and finish()
// then reports the first failure.
class QxXmlWriter {
 public:
  // Begins the replacement of path; check ok() (failure() says why not).
  QxXmlWriter(QxXmlDocument* document, const char* path);
  // An unfinished writer leaves the old file as it was.
  ~QxXmlWriter();
  QxXmlWriter(const QxXmlWriter&) = delete;
  QxXmlWriter& operator=(const QxXmlWriter&) = delete;

  bool ok() const;
  // A new element inside the one open (the document element when none is).
  bool startElement(const char* name);
  // An attribute of the element just started, before its text.
  bool attribute(const char* name, const char* value);
  // The text of the element just started (UTF-8), once, before any child.
  bool text(const char* utf8);
  bool endElement();
  // Ends the elements still open and replaces the file; true when it was
  // replaced whole.
  bool finish();
  const std::string& failure() const;

 private:
  struct Impl;
  Impl* impl_;
};
