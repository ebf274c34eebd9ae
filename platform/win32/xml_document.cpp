// platform/win32/xml_document.cpp: the XML document object over MSXML (COM).
// The document class is DOMDocument30, 40 or 60 as the DOM version asks; COM
// must already be initialised on the calling thread (the host's job). Node
// handles are IXMLDOMNode pointers that the document holds one reference to
// and releases when it is destroyed. A save takes the document's own
// serialisation and writes it through the platform's replace-file writer, so
// a failed save leaves the old file as it was.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <msxml2.h>

#include "platform/files.h"
#include "platform/xml_document.h"

namespace {

// The mingw headers leave these identifiers undefined at link time.
const GUID kClsidDom30 = {0xF5078F32, 0xC551, 0x11D3, {0x89, 0xB9, 0x00, 0x00, 0xF8, 0x1F, 0xE2, 0x21}};
const GUID kClsidDom40 = {0x88D969C0, 0xF192, 0x11D4, {0xA6, 0x5F, 0x00, 0x40, 0x96, 0x32, 0x51, 0xE5}};
const GUID kClsidDom60 = {0x88D96A05, 0xF192, 0x11D4, {0xA6, 0x5F, 0x00, 0x40, 0x96, 0x32, 0x51, 0xE5}};
const GUID kIidDocument = {0x2933BF81, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};

IXMLDOMNode* N(QxXmlNode node) { return reinterpret_cast<IXMLDOMNode*>(node); }
QxXmlNode H(IXMLDOMNode* node) { return reinterpret_cast<QxXmlNode>(node); }

// UTF-8 to a new BSTR (null on failure).
BSTR ToBstr(const char* utf8) {
  if (utf8 == nullptr) utf8 = "";
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
  if (n <= 0) return nullptr;
  BSTR text = SysAllocStringLen(nullptr, n - 1);
  if (text == nullptr) return nullptr;
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, text, n);
  return text;
}

std::string FromBstr(BSTR text) {
  if (text == nullptr) return std::string();
  int length = static_cast<int>(SysStringLen(text));
  if (length == 0) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n : 0, '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text, length, &out[0], n, nullptr, nullptr);
  return out;
}

std::string SystemText(unsigned long code) {
  char text[256];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                           sizeof text, nullptr);
  if (n == 0) snprintf(text, sizeof text, "error %lu", code);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ')) text[--n] = 0;
  return text;
}

}  // namespace

struct QxXmlDocument::Impl {
  IXMLDOMDocument* doc = nullptr;
  long error = 0;
  QxXmlParseError parseError{0, 0, 0, std::string()};
  std::string saveFailure;
  std::vector<IXMLDOMNode*> held;  // one reference each, released with the document

  QxXmlNode Keep(IXMLDOMNode* node) {
    if (node == nullptr) return nullptr;
    try {
      held.push_back(node);
    } catch (...) {
      node->Release();
      return nullptr;
    }
    return H(node);
  }

  // The document itself as a node (for appending the document element and
  // for selections from the root).
  IXMLDOMNode* Root() { return reinterpret_cast<IXMLDOMNode*>(doc); }
};

QxXmlDocument::QxXmlDocument(int domVersion) : impl_(new Impl) {
  const GUID& clsid = domVersion == 6 ? kClsidDom60 : domVersion == 4 ? kClsidDom40 : kClsidDom30;
  void* object = nullptr;
  HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_ALL, kIidDocument, &object);
  if (SUCCEEDED(hr) && object != nullptr) {
    impl_->doc = static_cast<IXMLDOMDocument*>(object);
    impl_->doc->put_async(VARIANT_FALSE);
    impl_->doc->put_preserveWhiteSpace(VARIANT_TRUE);
    impl_->doc->put_resolveExternals(VARIANT_FALSE);
    impl_->doc->put_validateOnParse(VARIANT_FALSE);
  } else {
    impl_->error = static_cast<long>(hr);
  }
}

QxXmlDocument::~QxXmlDocument() {
  for (IXMLDOMNode* node : impl_->held) node->Release();
  if (impl_->doc != nullptr) impl_->doc->Release();
  delete impl_;
}

bool QxXmlDocument::ok() const { return impl_->doc != nullptr; }
long QxXmlDocument::error() const { return impl_->error; }

// False when path opens as something other than a file on disk (a named
// pipe, a device such as CON or COM1), whose read could hold the load for
// ever. A path that does not open at all is left to the document's own load,
// which reports it in its own words.
static bool OpensAsDiskFile(const char* path) {
  HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return true;
  DWORD type = GetFileType(h);
  CloseHandle(h);
  return type == FILE_TYPE_DISK;
}

bool QxXmlDocument::load(const char* path) {
  impl_->parseError = QxXmlParseError{0, 0, 0, std::string()};
  if (impl_->doc == nullptr) return false;
  if (path != nullptr && !OpensAsDiskFile(path)) {
    impl_->parseError = QxXmlParseError{static_cast<long>(E_ACCESSDENIED), 0, 0,
                                        "Cannot open the file: it is not a regular file"};
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  // The path is in the ANSI code page.
  int n = MultiByteToWideChar(CP_ACP, 0, path ? path : "", -1, nullptr, 0);
  BSTR wide = n > 0 ? SysAllocStringLen(nullptr, n - 1) : nullptr;
  if (wide == nullptr) {
    impl_->parseError = QxXmlParseError{static_cast<long>(E_OUTOFMEMORY), 0, 0, "out of memory"};
    return false;
  }
  MultiByteToWideChar(CP_ACP, 0, path ? path : "", -1, wide, n);
  VARIANT source;
  VariantInit(&source);
  source.vt = VT_BSTR;
  source.bstrVal = wide;
  VARIANT_BOOL loaded = VARIANT_FALSE;
  HRESULT hr = impl_->doc->load(source, &loaded);
  VariantClear(&source);
  if (SUCCEEDED(hr) && loaded == VARIANT_TRUE) return true;
  IXMLDOMParseError* error = nullptr;
  QxXmlParseError result{static_cast<long>(hr == S_FALSE || SUCCEEDED(hr) ? E_FAIL : hr), 0, 0, "error"};
  if (SUCCEEDED(impl_->doc->get_parseError(&error)) && error != nullptr) {
    long code = 0, line = 0, column = 0;
    BSTR reason = nullptr;
    if (SUCCEEDED(error->get_errorCode(&code)) && code != 0) result.code = code;
    if (SUCCEEDED(error->get_line(&line))) result.line = line;
    if (SUCCEEDED(error->get_linepos(&column))) result.column = column;
    if (SUCCEEDED(error->get_reason(&reason)) && reason != nullptr) {
      std::string text = FromBstr(reason);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
      if (!text.empty()) result.reason = text;
      SysFreeString(reason);
    }
    error->Release();
  }
  impl_->parseError = result;
  return false;
}

const QxXmlParseError& QxXmlDocument::parseError() const { return impl_->parseError; }

QxXmlNode QxXmlDocument::documentElement() {
  if (impl_->doc == nullptr) return nullptr;
  IXMLDOMElement* element = nullptr;
  if (FAILED(impl_->doc->get_documentElement(&element)) || element == nullptr) return nullptr;
  return impl_->Keep(reinterpret_cast<IXMLDOMNode*>(element));
}

QxXmlNode QxXmlDocument::selectSingleNode(const char* xpath) {
  if (impl_->doc == nullptr) return nullptr;
  BSTR query = ToBstr(xpath);
  if (query == nullptr) return nullptr;
  IXMLDOMNode* node = nullptr;
  HRESULT hr = impl_->Root()->selectSingleNode(query, &node);
  SysFreeString(query);
  if (hr != S_OK || node == nullptr) return nullptr;
  return impl_->Keep(node);
}

std::vector<QxXmlNode> QxXmlDocument::selectNodes(const char* xpath) {
  std::vector<QxXmlNode> nodes;
  if (impl_->doc == nullptr) return nodes;
  BSTR query = ToBstr(xpath);
  if (query == nullptr) return nodes;
  IXMLDOMNodeList* list = nullptr;
  HRESULT hr = impl_->Root()->selectNodes(query, &list);
  SysFreeString(query);
  if (FAILED(hr) || list == nullptr) return nodes;
  long length = 0;
  if (SUCCEEDED(list->get_length(&length))) {
    nodes.reserve(length > 0 ? static_cast<size_t>(length) : 0);
    for (long i = 0; i < length; i++) {
      IXMLDOMNode* node = nullptr;
      if (SUCCEEDED(list->get_item(i, &node)) && node != nullptr) {
        QxXmlNode kept = impl_->Keep(node);
        if (kept != nullptr) nodes.push_back(kept);
      }
    }
  }
  list->Release();
  return nodes;
}

QxXmlNode QxXmlDocument::createElement(const char* name) {
  if (impl_->doc == nullptr) return nullptr;
  BSTR tag = ToBstr(name);
  BSTR space = SysAllocString(L"");
  IXMLDOMNode* node = nullptr;
  VARIANT type;
  VariantInit(&type);
  type.vt = VT_I4;
  type.lVal = NODE_ELEMENT;
  HRESULT hr = (tag && space) ? impl_->doc->createNode(type, tag, space, &node) : E_OUTOFMEMORY;
  SysFreeString(tag);
  SysFreeString(space);
  if (FAILED(hr) || node == nullptr) return nullptr;
  return impl_->Keep(node);
}

bool QxXmlDocument::appendChild(QxXmlNode parent, QxXmlNode child) {
  if (impl_->doc == nullptr || child == nullptr) return false;
  IXMLDOMNode* target = parent ? N(parent) : impl_->Root();
  IXMLDOMNode* added = nullptr;
  HRESULT hr = target->appendChild(N(child), &added);
  if (added != nullptr) added->Release();
  return SUCCEEDED(hr);
}

bool QxXmlDocument::setAttribute(QxXmlNode element, const char* name, const char* value) {
  if (impl_->doc == nullptr || element == nullptr) return false;
  BSTR attributeName = ToBstr(name);
  BSTR space = SysAllocString(L"");
  BSTR text = ToBstr(value);
  bool ok = false;
  IXMLDOMNode* attribute = nullptr;
  VARIANT type;
  VariantInit(&type);
  type.vt = VT_I4;
  type.lVal = NODE_ATTRIBUTE;
  if (attributeName && space && text && SUCCEEDED(impl_->doc->createNode(type, attributeName, space, &attribute)) &&
      attribute != nullptr) {
    IXMLDOMNamedNodeMap* map = nullptr;
    if (SUCCEEDED(attribute->put_text(text)) && SUCCEEDED(N(element)->get_attributes(&map)) && map != nullptr) {
      IXMLDOMNode* previous = nullptr;
      ok = SUCCEEDED(map->setNamedItem(attribute, &previous));
      if (previous != nullptr) previous->Release();
      map->Release();
    }
    attribute->Release();
  }
  SysFreeString(attributeName);
  SysFreeString(space);
  SysFreeString(text);
  return ok;
}

bool QxXmlDocument::getAttribute(QxXmlNode element, const char* name, std::string* value) {
  if (impl_->doc == nullptr || element == nullptr) return false;
  IXMLDOMNamedNodeMap* map = nullptr;
  if (FAILED(N(element)->get_attributes(&map)) || map == nullptr) return false;
  BSTR attributeName = ToBstr(name);
  IXMLDOMNode* attribute = nullptr;
  bool found = false;
  if (attributeName && map->getNamedItem(attributeName, &attribute) == S_OK && attribute != nullptr) {
    BSTR text = nullptr;
    if (SUCCEEDED(attribute->get_text(&text))) {
      *value = FromBstr(text);
      found = true;
    }
    SysFreeString(text);
    attribute->Release();
  }
  SysFreeString(attributeName);
  map->Release();
  return found;
}

bool QxXmlDocument::setText(QxXmlNode element, const char* text) {
  if (impl_->doc == nullptr || element == nullptr) return false;
  BSTR value = ToBstr(text);
  if (value == nullptr) return false;
  HRESULT hr = N(element)->put_text(value);
  SysFreeString(value);
  return SUCCEEDED(hr);
}

std::string QxXmlDocument::text(QxXmlNode element) {
  if (impl_->doc == nullptr || element == nullptr) return std::string();
  BSTR value = nullptr;
  if (FAILED(N(element)->get_text(&value))) return std::string();
  std::string out = FromBstr(value);
  SysFreeString(value);
  return out;
}

bool QxXmlDocument::boundedText(QxXmlNode element, size_t limit, std::string* text) {
  if (impl_->doc == nullptr || element == nullptr) return false;
  BSTR value = nullptr;
  if (FAILED(N(element)->get_text(&value))) return false;
  std::string out = FromBstr(value);
  SysFreeString(value);
  if (out.size() > limit) return false;
  *text = out;
  return true;
}

bool QxXmlDocument::saveToString(std::string* out) {
  if (impl_->doc == nullptr) return false;
  BSTR xml = nullptr;
  if (FAILED(impl_->doc->get_xml(&xml))) return false;
  *out = FromBstr(xml);
  SysFreeString(xml);
  return true;
}

bool QxXmlDocument::save(const char* path) {
  impl_->saveFailure.clear();
  std::string bytes;
  if (!saveToString(&bytes)) {
    impl_->saveFailure = "the document object could not write the document";
    return false;
  }
  QxReplaceFile file;
  if (!QxReplaceBegin(&file, path, false)) {
    impl_->saveFailure = SystemText(file.error);
    return false;
  }
  if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), file.stream) != bytes.size()) {
    file.failed = true;
    file.error = GetLastError();
  }
  if (!QxReplaceCommit(&file)) {
    impl_->saveFailure = SystemText(file.error);
    return false;
  }
  return true;
}

const std::string& QxXmlDocument::saveFailure() const { return impl_->saveFailure; }
