// platform/common/xml_select.cpp: chosen elements from a document loaded whole.
// The file is loaded into the document object and each selection made by
// XPath, one selection after the other; every element's attributes and text
// are taken as the document object gives them. A file that loads without a
// document element is reported with the document's parse error, as any
// other file it could not load.
#include <string>
#include <vector>

#include "platform/xml_document.h"
#include "platform/xml_stream.h"

bool QxXmlSelectFromDocument(QxXmlDocument* document, const char* path,
                             const QxXmlSelection* selections, int count, QxXmlVisit visit,
                             void* context, QxXmlParseError* error) {
  if (!document->load(path) || document->documentElement() == nullptr) {
    *error = document->parseError();
    return false;
  }
  for (int s = 0; s < count; s++) {
    const QxXmlSelection& selection = selections[s];
    std::vector<QxXmlNode> nodes;
    if (selection.firstOnly) {
      QxXmlNode first = document->selectSingleNode(selection.path);
      if (first != nullptr) nodes.push_back(first);
    } else {
      nodes = document->selectNodes(selection.path);
    }
    for (QxXmlNode node : nodes) {
      QxXmlSelected element;
      element.selection = s;
      for (int a = 0; a < QX_XML_SELECTED_ATTRIBUTES; a++) {
        const char* name = selection.attributes[a];
        element.hasAttribute[a] =
            name != nullptr && document->getAttribute(node, name, &element.attribute[a]);
      }
      element.hasText = selection.textLimit != 0 &&
                        document->boundedText(node, selection.textLimit, &element.text);
      visit(context, &element);
    }
  }
  return true;
}
