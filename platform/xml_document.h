// platform/xml_document.h: the XML document object behind the XML dictionary.
// A small class over libxml2 on Linux and IXMLDOMDocument (MSXML) on Windows:
// load with the parse error's code, line, column and reason; XPath selection;
// create element and attribute; element text; save as UTF-8 without a
// declaration. Texts in and out are UTF-8. Node handles are owned by the
// document and stay valid until it is destroyed.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

typedef struct QxXmlNodeRec* QxXmlNode;

struct QxXmlParseError {
  long code;          // 0 when the load succeeded (libxml2: its error number)
  long line;
  long column;
  std::string reason;
};

class QxXmlDocument {
 public:
  // domVersion 3, 4 or 6 picks the document class where there is a choice.
  // Check ok() afterwards; error() tells why creation failed (HRESULT-like).
  explicit QxXmlDocument(int domVersion);
  ~QxXmlDocument();
  QxXmlDocument(const QxXmlDocument&) = delete;
  QxXmlDocument& operator=(const QxXmlDocument&) = delete;

  bool ok() const;
  long error() const;

  // Loads and parses the file; on failure parseError() holds the details.
  bool load(const char* path);
  const QxXmlParseError& parseError() const;
  QxXmlNode documentElement();

  QxXmlNode selectSingleNode(const char* xpath);
  std::vector<QxXmlNode> selectNodes(const char* xpath);

  QxXmlNode createElement(const char* name);
  // Appends child to parent; a null parent appends to the document itself.
  bool appendChild(QxXmlNode parent, QxXmlNode child);
  bool setAttribute(QxXmlNode element, const char* name, const char* value);
  // False when the attribute is absent.
  bool getAttribute(QxXmlNode element, const char* name, std::string* value);
  bool setText(QxXmlNode element, const char* text);
  std::string text(QxXmlNode element);
  // The element's text, as text() gives it, but false (and nothing stored)
  // when the text would exceed limit bytes or holds a reference to an entity
  // that the parser did not expand: such a text is never handed out cut.
  bool boundedText(QxXmlNode element, size_t limit, std::string* text);

  // Writes the document as UTF-8 without an XML declaration. The file is
  // replaced whole or not at all; on failure saveFailure() tells why.
  bool save(const char* path);
  const std::string& saveFailure() const;
  // The bytes save() writes.
  bool saveToString(std::string* out);

 private:
  struct Impl;
  Impl* impl_;
};
