// dictionary/xml_file.cpp: the XML dictionary file.
// Interim: the XML form is not available in this build yet; a load leaves the
// dictionary empty and a save writes nothing.
#include <cstdio>

#include "dictionary/xml_file.h"

int LoadXmlDictionary(TokenDictionary* dictionary) {
  (void)dictionary;
  printf("The XML dictionary form is not available yet\n");
  return 0;
}

int SaveXmlDictionary(TokenDictionary* dictionary) {
  (void)dictionary;
  printf("The XML dictionary form is not available yet\n");
  return 0;
}

QxXmlDocument* CreateDomDocument(const char* failureMessage) {
  (void)failureMessage;
  return nullptr;
}

QxXmlNode LoadXmlDocument(QxXmlDocument* document, const char* path) {
  (void)document;
  (void)path;
  return nullptr;
}

QxXmlNode CreateRootElement(QxXmlDocument* document) {
  (void)document;
  return nullptr;
}

QxXmlNode AppendElement(QxXmlDocument* document, QxXmlNode parent, const char* name,
                        const char* attribute1, const char* value1,
                        const char* attribute2, const char* value2, const char* text) {
  (void)document; (void)parent; (void)name; (void)attribute1; (void)value1;
  (void)attribute2; (void)value2; (void)text;
  return nullptr;
}

void ReportDomFailure(const char* message) { (void)message; }

int ChosenDomVersion() { return 0; }

void ReleaseXmlHandles(TokenDictionary* dictionary) { (void)dictionary; }
