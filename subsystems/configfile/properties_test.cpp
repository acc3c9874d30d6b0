// Splitting definitions into parts, braced values kept whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "configfile/configfile.h"

namespace {

// Returns the parts as standard strings, which the test can compare with a plain list and print on
// a mismatch.
std::vector<std::string> split(const std::string& definition) {
  TZN::Array<TZN::String> parts;
  splitPropertyList(TZN::String(definition), parts);
  std::vector<std::string> out;
  for (unsigned int i = 0; i < parts.getSize(); ++i) out.push_back(parts[i].str());
  return out;
}

TEST(SplitPropertyList, BracedValuesStayWholeAndEmptyPartsVanish) {
  struct Case {
    const char* definition;
    std::vector<std::string> parts;
  };
  // In "PWD={a}}b;c}}}" the first "}}" is skipped as a pair, and so are the first two of the last
  // three; the third closes the value, and the ";" after it ends the part. Braces and doublings
  // stay in the part as written. In "{X=1" the brace does not follow the "=", so it opens nothing.
  const Case cases[] = {
      {"DSN=a;UID=amy;PWD=x", {"DSN=a", "UID=amy", "PWD=x"}},
      {"DSN=a;PWD={p;w=d};UID=amy", {"DSN=a", "PWD={p;w=d}", "UID=amy"}},
      {"PWD={a}}b;c}}};DSN=a", {"PWD={a}}b;c}}}", "DSN=a"}},  // "}}" is a "}" inside
      {"PWD={x};", {"PWD={x}"}},
      {"PWD={open;DSN=a", {"PWD={open;DSN=a"}},  // never closed: runs to the end
      {"PWD={a}b;DSN=c", {"PWD={a}b", "DSN=c"}},  // after the brace, up to the next ";"
      {"A=x{y;B=z", {"A=x{y", "B=z"}},             // a brace inside a value is a plain byte
      {";;DSN=a;;", {"DSN=a"}},
      {"NOEQUALS;{X=1", {"NOEQUALS", "{X=1"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(split(c.definition), c.parts) << c.definition;
}

TEST(DefinitionTextForm, SeparatorsOnlyInsideClosedBraces) {
  struct Case {
    const char* text;
    // Offset of the first byte of the value: 4 behind "PWD=", 0 for a bare name. Only a brace
    // exactly there opens a braced value.
    unsigned int valueStart;
    int form;
  };
  // An unclosed brace is reported before any separator is looked for, so "PWD={ab;cd" gives that
  // form despite its ";". "PWD={ab}}" is unclosed too, as its "}}" is a doubled brace inside the
  // value. In "A;B=c" the ";" lies before offset 4 and is found in the key.
  const Case cases[] = {
      {"PWD=s3cret", 4, TEXT_FORM_OK},
      {"PWD=a=b", 4, TEXT_FORM_OK},
      {"PWD={ab;cd}", 4, TEXT_FORM_OK},
      {"PWD={a}};b}", 4, TEXT_FORM_OK},
      {"PWD={AES256:TVPORTL}QUJD==", 4, TEXT_FORM_OK},
      {"PWD={}", 4, TEXT_FORM_OK},
      {"KEY=", 4, TEXT_FORM_OK},
      {"sales", 0, TEXT_FORM_OK},
      {"{na;me}", 0, TEXT_FORM_OK},
      {"PWD=ab;cd", 4, TEXT_FORM_BARE_SEPARATOR},
      {"SRV=x;PWD=y", 4, TEXT_FORM_BARE_SEPARATOR},
      {"A;B=c", 4, TEXT_FORM_BARE_SEPARATOR},
      {"PWD={ab};cd", 4, TEXT_FORM_BARE_SEPARATOR},
      {"PWD=x{a;b}", 4, TEXT_FORM_BARE_SEPARATOR},
      {"na;me", 0, TEXT_FORM_BARE_SEPARATOR},
      {"PWD={ab;cd", 4, TEXT_FORM_UNCLOSED_BRACE},
      {"PWD={ab}}", 4, TEXT_FORM_UNCLOSED_BRACE},
      {"PWD={", 4, TEXT_FORM_UNCLOSED_BRACE},
      {"{name", 0, TEXT_FORM_UNCLOSED_BRACE},
  };
  for (const Case& c : cases) EXPECT_EQ(c.form, definitionTextForm(TZN::String(c.text), c.valueStart)) << c.text;
}

}  // namespace
