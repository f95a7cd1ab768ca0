// Test-only: parses a document with libxml2 (no network, no external
// entities) and answers XPath queries, so tests check what an XML reader
// really sees. The SVG namespace is bound to the prefix "svg".
//
//   const ParsedXml svg(text);
//   ASSERT_TRUE(svg.ok()) << svg.error();
//   svg.count("//svg:rect");                       // number of rectangles
//   svg.values("//svg:g/svg:title");               // their texts, entities resolved
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <string>
#include <string_view>
#include <vector>

namespace kelm_report::test_xml {

class ParsedXml {
 public:
  explicit ParsedXml(std::string_view text) {
    xmlResetLastError();
    document_ = xmlReadMemory(text.data(), static_cast<int>(text.size()), "test.xml", nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (document_ == nullptr) {
      const xmlError* last = xmlGetLastError();
      error_ = last != nullptr && last->message != nullptr ? last->message : "unknown parse error";
    }
  }
  ~ParsedXml() {
    if (document_ != nullptr) xmlFreeDoc(document_);
  }
  ParsedXml(const ParsedXml&) = delete;
  ParsedXml& operator=(const ParsedXml&) = delete;

  bool ok() const { return document_ != nullptr; }
  const std::string& error() const { return error_; }

  // The string value of every node `xpath` selects, in document order.
  std::vector<std::string> values(const char* xpath) const {
    std::vector<std::string> out;
    if (document_ == nullptr) return out;
    xmlXPathContextPtr context = xmlXPathNewContext(document_);
    xmlXPathRegisterNs(context, reinterpret_cast<const xmlChar*>("svg"),
                       reinterpret_cast<const xmlChar*>("http://www.w3.org/2000/svg"));
    xmlXPathObjectPtr result =
        xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(xpath), context);
    if (result != nullptr && result->nodesetval != nullptr) {
      for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
        xmlChar* value = xmlNodeGetContent(result->nodesetval->nodeTab[i]);
        out.emplace_back(value != nullptr ? reinterpret_cast<const char*>(value) : "");
        xmlFree(value);
      }
    }
    xmlXPathFreeObject(result);
    xmlXPathFreeContext(context);
    return out;
  }

  size_t count(const char* xpath) const { return values(xpath).size(); }

 private:
  xmlDocPtr document_ = nullptr;
  std::string error_;
};

}  // namespace kelm_report::test_xml
