// platform/posix/xml_internal.h: what the libxml2 document and the streaming
// reader share: how a file is opened for parsing, and how the parse error a
// reader needs is kept.
#pragma once

#include <cstddef>
#include <string>

#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include "platform/xml_document.h"

// Opens path for parsing: through a descriptor we open ourselves (never as a
// URI), without blocking on a FIFO or device, and only a regular file. The
// descriptor, or -1 with result set to the error the document reports (and
// errno kept).
int QxXmlOpenFile(const char* path, QxXmlParseError* result);

// The parser goes on after the first error and ends with another; the first
// one is the one a reader needs, as the DOM reports it.
struct QxXmlFirstError {
  bool seen;
  QxXmlParseError error;
};
// Keeps error in first (a QxXmlFirstError*) when it is the first of level
// error or worse.
void QxXmlKeepFirstError(QxXmlFirstError* first, xmlErrorPtr error);
// The error of a failed parse: the first one kept, else last (may be null),
// else an internal error; its reason without a trailing line end.
QxXmlParseError QxXmlParseFailure(const QxXmlFirstError& first, xmlErrorPtr last);

// Gathers the text below node: text and CDATA sections, through child
// elements, in document order. False when it would pass limit bytes or meets
// an entity reference (left unexpanded on purpose).
bool QxXmlCollectText(xmlNodePtr node, size_t limit, std::string* out);
// The attribute's value as the document's getAttribute gives it: false when
// it is absent, holds an entity reference or passes 4,096 bytes.
bool QxXmlAttributeOf(xmlNodePtr element, const char* name, std::string* value);
