// The definition grammar and its masker: where parts begin and end, which
// keys are passwords, and what each mode hides.
#include "foundation/definition.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> split(const std::string& definition) {
  TZN::Array<TZN::String> parts;
  splitPropertyList(TZN::String(definition), parts);
  std::vector<std::string> out;
  for (unsigned int i = 0; i < parts.getSize(); ++i) out.push_back(parts[i].str());
  return out;
}

TEST(DefinitionGrammar, PartsBracedValuesAndUnclosedBraces) {
  struct Case {
    const char* definition;
    std::vector<std::string> parts;
  };
  const Case cases[] = {
      {"DSN=a;UID=amy;PWD=x", {"DSN=a", "UID=amy", "PWD=x"}},
      {"DSN=a;PWD={p;w=d};UID=amy", {"DSN=a", "PWD={p;w=d}", "UID=amy"}},
      {"PWD={a}}b;c}}};DSN=a", {"PWD={a}}b;c}}}", "DSN=a"}},  // "}}" is a "}" inside
      {"PWD={x};", {"PWD={x}"}},
      {"PWD={a}b;DSN=c", {"PWD={a}b", "DSN=c"}},  // after the brace, up to the next ";"
      {"A=x{y;B=z", {"A=x{y", "B=z"}},             // a brace inside a value is a plain byte
      {";;DSN=a;;", {"DSN=a"}},
      {"NOEQUALS;{X=1", {"NOEQUALS", "{X=1"}},
      {"", {}},
      // An unclosed brace braces nothing, so the parts after it stay parts...
      {"DSN=legacy;SRV={db1;PWD=Hunter2secret", {"DSN=legacy", "SRV={db1", "PWD=Hunter2secret"}},
      {"SRV={;UID=a", {"SRV={", "UID=a"}},
      // ...except after a password, which then runs to the end.
      {"PWD={open;DSN=a", {"PWD={open;DSN=a"}},
      {" password ={x;y", {" password ={x;y"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split(c.definition), c.parts) << c.definition;
}

TEST(DefinitionGrammar, WhatABracedValueHolds) {
  struct Case {
    const char* value;
    bool braced;
    const char* text;
  };
  const Case cases[] = {
      {"{a;b=c}", true, "a;b=c"},
      {"{a}}b}", true, "a}b"},
      {"{}", true, ""},
      {"{{abc}", true, "{abc"},
      {"{PostgreSQL Unicode}", true, "PostgreSQL Unicode"},
      // Near misses: not braced, never closed, or closed before the end.
      {"abc", false, "unchanged"},
      {"{abc", false, "unchanged"},
      {"{ab}}", false, "unchanged"},
      {"{a}b", false, "unchanged"},
      {"{a}b}", false, "unchanged"},
      {"", false, "unchanged"},
  };
  for (const Case& c : cases) {
    std::string text = "unchanged";
    EXPECT_EQ(c.braced, tzn::unbracedValue(c.value, &text)) << c.value;
    EXPECT_EQ(c.text, text) << c.value;
  }
}

TEST(DefinitionGrammar, PasswordKeysAndKeyComparison) {
  for (const char* key : {"PWD", "pwd", " Pwd\t", "PASSWORD", "Password", " password "}) {
    EXPECT_TRUE(tzn::isPasswordKey(key)) << key;
  }
  for (const char* key : {"p wd", "PWDX", "XPWD", "PASS", "PASSWORDS", "", "UID"}) {
    EXPECT_FALSE(tzn::isPasswordKey(key)) << key;
  }
  EXPECT_TRUE(tzn::isSecretKey(" UID"));
  EXPECT_TRUE(tzn::isSecretKey("password"));
  EXPECT_TRUE(tzn::sameDefinitionKey(" Uid ", "UID"));
  EXPECT_FALSE(tzn::sameDefinitionKey("U ID", "UID"));
  EXPECT_EQ(tzn::definitionKeyHash(" pwd"), tzn::definitionKeyHash("PWD"));
}

TEST(DefinitionMasker, EachModeHidesWhatItMust) {
  struct Case {
    const char* in;
    const char* trace;    // passwords and user names
    const char* machine;  // passwords only, bytes kept
  };
  const Case cases[] = {
      {"DSN=sales;UID=amy;PWD=x;SRV=db1", "DSN=sales;UID=*;PWD=*;SRV=db1", "DSN=sales;UID=amy;PWD=*;SRV=db1"},
      {"DSN=a;;Uid=q;", "DSN=a;;Uid=*;", "DSN=a;;Uid=q;"},
      {"PWD=", "PWD=", "PWD="},
      {"=PWD", "=PWD", "=PWD"},
      {"UIDX=1;XPWD=2", "UIDX=1;XPWD=2", "UIDX=1;XPWD=2"},
      {"PWD=a=b", "PWD=*", "PWD=*"},
      {"", "", ""},
      {" PWD =x", " PWD =*", " PWD =*"},
      {"\tuid=bob", "\tuid=*", "\tuid=bob"},
      {"PWD={a;b=c};SRV=db1", "PWD=*;SRV=db1", "PWD=*;SRV=db1"},
      {"PWD={a}};b};SRV=db1", "PWD=*;SRV=db1", "PWD=*;SRV=db1"},
      {"SRV={x;PWD=y};DB=1", "SRV={x;PWD=y};DB=1", "SRV={x;PWD=y};DB=1"},  // inside a braced value
      // Unclosed braces before and inside the password.
      {"PWD={ab;cd;SRV=1", "PWD=*", "PWD=*"},
      {"SRV={ab;PWD=cd;DB=1", "SRV={ab;PWD=*;DB=1", "SRV={ab;PWD=*;DB=1"},
      {"DSN=legacy;SRV={db1;PWD=Hunter2secret", "DSN=legacy;SRV={db1;PWD=*", "DSN=legacy;SRV={db1;PWD=*"},
      // Both keywords, and two password pairs.
      {"UID=amy;Password=LeakMe42", "UID=*;Password=*", "UID=amy;Password=*"},
      {"PWD=one;pwd=two;PASSWORD=three", "PWD=*;pwd=*;PASSWORD=*", "PWD=*;pwd=*;PASSWORD=*"},
      // Quotes are plain bytes, also an entry's quotes around the definition.
      {"\"DSN=a;PWD=q\"", "\"DSN=a;PWD=*", "\"DSN=a;PWD=*"},
      {"PWD=\"x;y\"", "PWD=*;y\"", "PWD=*;y\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.trace, tzn::maskCredentials(TZN::String(c.in), tzn::MASK_TRACE).str()) << c.in;
    EXPECT_EQ(c.machine, tzn::maskCredentials(TZN::String(c.in), tzn::MASK_MACHINE).str()) << c.in;
  }
}

TEST(DefinitionMasker, DisplayEscapesControlCharactersAndMachineKeepsThem) {
  const TZN::String text("DSN=\x1b[31mred;PWD=\x1b]0x");
  EXPECT_EQ("DSN=\\x1b[31mred;PWD=*", tzn::maskCredentials(text, tzn::MASK_DISPLAY).str());
  EXPECT_EQ("DSN=\x1b[31mred;PWD=*", tzn::maskCredentials(text, tzn::MASK_MACHINE).str());
}

TEST(DefinitionTextForm, SeparatorsOnlyInsideClosedBraces) {
  struct Case {
    const char* text;
    unsigned int valueStart;
    int form;
  };
  const Case cases[] = {
      {"PWD=s3cret", 4, TEXT_FORM_OK},
      {"PWD=a=b", 4, TEXT_FORM_OK},
      {"PWD={ab;cd}", 4, TEXT_FORM_OK},
      {"PWD={a}};b}", 4, TEXT_FORM_OK},
      {"PWD={AES256:TVPORTL}QUJD==", 4, TEXT_FORM_OK},
      {"PWD={}", 4, TEXT_FORM_OK},
      {"PWD={{abc}", 4, TEXT_FORM_OK},  // the braced way to write {abc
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
      {"PWD={abc", 4, TEXT_FORM_UNCLOSED_BRACE},
      {"PWD={ab}}", 4, TEXT_FORM_UNCLOSED_BRACE},
      {"PWD={", 4, TEXT_FORM_UNCLOSED_BRACE},
      {"{name", 0, TEXT_FORM_UNCLOSED_BRACE},
  };
  for (const Case& c : cases) EXPECT_EQ(c.form, definitionTextForm(TZN::String(c.text), c.valueStart)) << c.text;
}

}  // namespace
