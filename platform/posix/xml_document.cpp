// platform/posix/xml_document.cpp: the XML document object over libxml2.
// Interim: no document can be created yet (ok() is false).
#include <string>
#include <vector>

#include "platform/xml_document.h"

struct QxXmlDocument::Impl {
  QxXmlParseError parseError;
};

QxXmlDocument::QxXmlDocument(int domVersion) : impl_(new Impl()) { (void)domVersion; }
QxXmlDocument::~QxXmlDocument() { delete impl_; }
bool QxXmlDocument::ok() const { return false; }
long QxXmlDocument::error() const { return (long)0x80004005L; }
bool QxXmlDocument::load(const char* path) { (void)path; return false; }
const QxXmlParseError& QxXmlDocument::parseError() const { return impl_->parseError; }
QxXmlNode QxXmlDocument::documentElement() { return nullptr; }
QxXmlNode QxXmlDocument::selectSingleNode(const char* xpath) { (void)xpath; return nullptr; }
std::vector<QxXmlNode> QxXmlDocument::selectNodes(const char* xpath) { (void)xpath; return {}; }
QxXmlNode QxXmlDocument::createElement(const char* name) { (void)name; return nullptr; }
bool QxXmlDocument::appendChild(QxXmlNode parent, QxXmlNode child) { (void)parent; (void)child; return false; }
bool QxXmlDocument::setAttribute(QxXmlNode element, const char* name, const char* value) { (void)element; (void)name; (void)value; return false; }
bool QxXmlDocument::getAttribute(QxXmlNode element, const char* name, std::string* value) { (void)element; (void)name; (void)value; return false; }
bool QxXmlDocument::setText(QxXmlNode element, const char* text) { (void)element; (void)text; return false; }
std::string QxXmlDocument::text(QxXmlNode element) { (void)element; return std::string(); }
bool QxXmlDocument::save(const char* path) { (void)path; return false; }
