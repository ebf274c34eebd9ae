// dictionary/xml_file.h: the XML dictionary file.
// "ELEMENTS" / "ENTRIES" (W ham total, B spam total) / "E" (W, B, token text),
// written through the platform's XML document object. The DOM version comes
// from "XML Version" once per process.
#pragma once

#include <vector>

#include "dictionary/dictionary.h"
#include "platform/xml_document.h"

// What an XML load holds while it runs: the document and its entry list.
// Both are null between loads; a load cut short (memory ran out inside it)
// may leave them behind until the next load or ReleaseXmlHandles.
struct XmlLoadScratch {
  QxXmlDocument* document;
  std::vector<QxXmlNode>* entryList;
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
QxXmlNode LoadXmlDocument(QxXmlDocument* document, const char* path);
QxXmlNode CreateRootElement(QxXmlDocument* document);
QxXmlNode AppendElement(QxXmlDocument* document, QxXmlNode parent, const char* name,
                        const char* attribute1, const char* value1,
                        const char* attribute2, const char* value2, const char* text);
void ReportDomFailure(const char* message);
// The DOM version chosen for this process (0 before the first document).
int ChosenDomVersion();
// Releases what an XML load may have left behind (library unload).
void ReleaseXmlHandles();
