// dictionary/xml_file.h: the XML dictionary file.
// "ELEMENTS" / "ENTRIES" (W ham total, B spam total) / "E" (W, B, token text),
// written through the platform's XML document object. The DOM version comes
// from "XML Version" once per process.
#pragma once

#include "dictionary/dictionary.h"
#include "platform/xml_document.h"

int LoadXmlDictionary(TokenDictionary* dictionary);
int SaveXmlDictionary(TokenDictionary* dictionary);
QxXmlDocument* CreateDomDocument(const char* failureMessage);
QxXmlNode LoadXmlDocument(QxXmlDocument* document, const char* path);
QxXmlNode CreateRootElement(QxXmlDocument* document);
QxXmlNode AppendElement(QxXmlDocument* document, QxXmlNode parent, const char* name,
                        const char* attribute1, const char* value1,
                        const char* attribute2, const char* value2, const char* text);
void ReportDomFailure(const char* message);
// The DOM version chosen for this process (0 before the first document).
int ChosenDomVersion();
// Releases the handles an XML load may have left (library unload).
void ReleaseXmlHandles(TokenDictionary* dictionary);
