// dictionary/xml_file.h: the XML dictionary file.
// "ELEMENTS" / "ENTRIES" (W ham total, B spam total) / "E" (W, B, token text),
// read and written through the platform's XML stream (platform/xml_stream.h),
// which wraps the document object where there is no streaming reader. The
// DOM version comes from "XML Version" once per process.
#pragma once

#include "dictionary/dictionary.h"
#include "platform/xml_document.h"

// What an XML load holds while it runs: the document object its stream
// reads through. Null between loads; a load cut short (memory ran out inside
// it) may leave it behind until the next load or ReleaseXmlHandles.
struct XmlLoadScratch {
  QxXmlDocument* document;
};
extern XmlLoadScratch gXmlLoadScratch;

// Run at the start of every XML load, before the file is read (null: none).
// An XML dictionary asks the tokenizers to restart their phrases; the room
// that holds their state sets this, as the loader cannot reach up to it.
typedef void (*XmlLoadNotice)();
void SetXmlLoadNotice(XmlLoadNotice notice);

int LoadXmlDictionary(TokenDictionary* dictionary);
// True when the file was replaced whole.
bool SaveXmlDictionary(TokenDictionary* dictionary);
QxXmlDocument* CreateDomDocument(const char* failureMessage);
void ReportDomFailure(const char* message);
// The DOM version chosen for this process (0 before the first document).
int ChosenDomVersion();
// Releases what an XML load may have left behind (library unload).
void ReleaseXmlHandles();
