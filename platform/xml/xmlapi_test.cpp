// libxml2 on demand: not loaded until asked for, then usable through the
// table.
#include "tzn/xmlapi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(XmlApiTest, LoadsOnFirstUseAndParses) {
  // Holds only while nothing earlier in the process has called api(), since the flag is never
  // cleared again.
  EXPECT_FALSE(tzn::xml::loaded());
  std::string why;
  const tzn::xml::Api* xml = tzn::xml::api(&why);
  ASSERT_NE(xml, nullptr) << why;
  EXPECT_TRUE(tzn::xml::loaded());
  EXPECT_EQ(tzn::xml::api(), xml);  // loaded once

  const char text[] = "<r a=\"v\">t</r>";
  // The length leaves out the terminating null; XML_PARSE_NONET forbids network access.
  xmlDoc* doc = xml->readMemory(text, static_cast<int>(std::strlen(text)), "t.xml", nullptr, XML_PARSE_NONET);
  ASSERT_NE(doc, nullptr);
  xmlNode* root = xml->docGetRootElement(doc);
  ASSERT_NE(root, nullptr);
  xmlChar* a = xml->getProp(root, reinterpret_cast<const xmlChar*>("a"));
  xmlChar* content = xml->nodeGetContent(root);
  EXPECT_STREQ(reinterpret_cast<const char*>(a), "v");
  EXPECT_STREQ(reinterpret_cast<const char*>(content), "t");
  // getProp and nodeGetContent return copies that the caller owns, released through the library's
  // own function.
  xml->free(a);
  xml->free(content);
  xml->freeDoc(doc);
}
