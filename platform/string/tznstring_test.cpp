// Tests of TZN::String, TZN::CharStar and StringTokenizer: search results
// at the edges, exact equality, cuts past the end, and tokens without empties.
#include "tzn/tznstring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

// The replacements below pair malloc with free; GCC cannot see that once
// they are inlined into the callers of new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The largest single allocation since the last reset, to see what a string
// asks for when it grows.
std::atomic<std::size_t> g_largestAllocation{0};

void* operator new(std::size_t size) {
  std::size_t seen = g_largestAllocation.load();
  while (size > seen && !g_largestAllocation.compare_exchange_weak(seen, size)) {
  }
  if (void* p = std::malloc(size > 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(StringTest, CopiesAreIndependentAndNullIsEmpty) {
  TZN::String a("abc");
  TZN::String b(a);
  b.append("d");
  a.toUpper();
  EXPECT_EQ("ABC", a.str());
  EXPECT_EQ("abcd", b.str());

  TZN::String n(static_cast<const char*>(nullptr));
  EXPECT_TRUE(n.empty());
  n = "x";
  n = static_cast<const char*>(nullptr);
  EXPECT_EQ(0u, n.length());
  n.append(static_cast<const char*>(nullptr));
  EXPECT_EQ("", n.str());

  // Bytes after a NUL survive when the length is given.
  TZN::String withNul("a\0b", 3);
  EXPECT_EQ(3u, withNul.length());
  EXPECT_EQ('b', withNul.at(2));
}

TEST(StringTest, FindAtAndPastTheEnd) {
  const TZN::String s("DSN=sales;UID=bob;");  // length 18
  struct Case {
    const char* name;
    unsigned int got;
    unsigned int want;
  } cases[] = {
      {"char at position 0", s.find('D'), 0u},
      {"char in the middle", s.find(';'), 9u},
      {"char from a start past a hit", s.find(';', 10), 17u},
      {"char at the last position", s.find(';', 17), 17u},
      {"char with start at length", s.find(';', 18), TZN::String::npos},
      {"char with start past length", s.find('D', 100), TZN::String::npos},
      {"char absent", s.find('#'), TZN::String::npos},
      {"text at position 0", s.find("DSN="), 0u},
      {"text later", s.find(TZN::String("UID=")), 10u},
      {"text running past the end", s.find("b;x"), TZN::String::npos},
      {"text with start past its place", s.find("DSN", 1), TZN::String::npos},
      {"text with start past length", s.find("a", 19), TZN::String::npos},
      {"text differing in case", s.find("uid="), TZN::String::npos},
      {"in an empty string", TZN::String().find('a'), TZN::String::npos},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, c.got) << c.name;

  // Callers also test the not-found value as a negative signed number.
  EXPECT_EQ(0xFFFFFFFFu, TZN::String::npos);
  EXPECT_LT(static_cast<int>(s.find('#')), 0);
}

TEST(StringTest, EqualityIsExactAndCaseSensitive) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"bob", "bob", true},   {"Bob", "bob", false}, {"PWD", "pwd", false}, {"abc", "abcd", false},
      {"abcd", "abc", false}, {"", "", true},        {"", "a", false},      {"a ", "a", false},
  };
  for (const Case& c : cases) {
    const std::string name = std::string("'") + c.a + "' vs '" + c.b + "'";
    const TZN::String a(c.a);
    EXPECT_EQ(c.equal, (a == TZN::String(c.b)) != 0) << name;
    EXPECT_EQ(c.equal, (a == c.b) != 0) << name;
    EXPECT_EQ(!c.equal, (a != TZN::String(c.b)) != 0) << name;
    EXPECT_EQ(!c.equal, (a != c.b) != 0) << name;
  }
  EXPECT_NE(0, TZN::String() == static_cast<const char*>(nullptr));
}

TEST(StringTest, SubstrAndEraseAtAndPastTheEnd) {
  const TZN::String s("DSUSER1=");  // length 8
  struct Case {
    const char* name;
    TZN::String got;
    const char* want;
  } cases[] = {
      {"substr from 0", s.substr(0), "DSUSER1="},     {"substr from the middle", s.substr(6), "1="},
      {"substr at length", s.substr(8), ""},          {"substr past length", s.substr(50), ""},
      {"substr with count", s.substr(2, 4), "USER"},  {"substr count past the end", s.substr(6, 100), "1="},
      {"substr count at length", s.substr(8, 1), ""}, {"substr count 0", s.substr(1, 0), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(std::string(c.want), c.got.str()) << c.name;

  struct EraseCase {
    unsigned int pos;
    const char* want;
  } erases[] = {{0, ""}, {7, "DSUSER1"}, {8, "DSUSER1="}, {9, "DSUSER1="}, {TZN::String::npos, "DSUSER1="}};
  for (const EraseCase& e : erases) {
    TZN::String t(s);
    t.erase(e.pos);
    EXPECT_EQ(std::string(e.want), t.str()) << "erase(" << e.pos << ")";
  }
}

TEST(StringTest, ToUpperConcatenationAndCharStar) {
  TZN::String s("uid=Bob_1\xe9");
  s.toUpper();
  EXPECT_EQ("UID=BOB_1\xe9", s.str());  // only ASCII letters change

  const TZN::String a("a");
  EXPECT_EQ("ab", (a + TZN::String("b")).str());
  EXPECT_EQ("ab", (a + "b").str());
  EXPECT_EQ("ba", ("b" + a).str());
  EXPECT_EQ("a", a.str());  // operator+ leaves its operands alone

  TZN::String t("PWD=x");
  TZN::CharStar held = t.c_str();
  t.assign("changed");
  EXPECT_STREQ("PWD=x", held.get());  // a holder owns its copy
  EXPECT_EQ(5u, std::strlen(static_cast<char*>(held)));
  EXPECT_STREQ("changed", t.c_str().get());
}

// Long texts are shared between copies until one of them changes; the
// pieces of a split share the split text. Whatever the storage, a change to
// one string never shows in another, and data() stays NUL-terminated.
TEST(StringStorageTest, ChangesToASharingStringNeverShowInTheOthers) {
  const std::string longText = "0123456789abcdefghijklmnopqrstuvwxyz";  // past the inline size
  struct Case {
    const char* name;
    void (*change)(TZN::String&);
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"append", [](TZN::String& s) { s.append("+"); }, longText + "+"},
      {"append char", [](TZN::String& s) { s.append('!'); }, longText + "!"},
      {"assign", [](TZN::String& s) { s.assign("short"); }, "short"},
      {"erase", [](TZN::String& s) { s.erase(20); }, longText.substr(0, 20)},
      {"erase to inline size", [](TZN::String& s) { s.erase(3); }, "012"},
      {"clear", [](TZN::String& s) { s.clear(); }, ""},
      {"toUpper", [](TZN::String& s) { s.toUpper(); }, "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
      {"reserve", [](TZN::String& s) { s.reserve(500); }, longText},
      {"overwrite", [](TZN::String& s) { std::memset(s.overwrite(40), 'q', 40); }, std::string(40, 'q')},
      {"shrinkTo", [](TZN::String& s) { s.shrinkTo(17); }, longText.substr(0, 17)},
      {"copy-assign", [](TZN::String& s) { s = TZN::String("other other other other"); },
       "other other other other"},
  };
  for (const Case& c : cases) {
    for (const bool piece : {false, true}) {
      // The original is either an ordinary string or a piece of a split.
      TZN::String original;
      if (piece) {
        TZN::String::forEachPiece(TZN::String(("x\n" + longText + "\ny").c_str()), '\n',
                                  [&](TZN::String&& p) {
                                    if (p.length() > 1) original = std::move(p);
                                  });
      } else {
        original = longText.c_str();
      }
      TZN::String copy(original);
      TZN::String second = copy;
      c.change(copy);
      const std::string where = std::string(c.name) + (piece ? " (piece)" : "");
      EXPECT_EQ(copy.str(), c.expected) << where;
      EXPECT_EQ(original.str(), longText) << where;
      EXPECT_EQ(second.str(), longText) << where;
      EXPECT_EQ(std::strlen(copy.data()), copy.length()) << where;
      EXPECT_EQ(std::strlen(original.data()), original.length()) << where;
    }
  }
}

// A string that shares its block (a piece of a split, or a copy of a string
// with much room) grows from its own text when it changes, not from the
// size of what it shares.
TEST(StringStorageTest, ASharingStringGrowsFromItsOwnText) {
  const std::string line(40, 'p');
  TZN::String piece;
  TZN::String::forEachPiece(TZN::String((line + "\n" + line).c_str()), '\n',
                            [&](TZN::String&& p) { piece = std::move(p); });
  TZN::String roomy(line.c_str());
  roomy.reserve(1u << 20);
  for (TZN::String* shared : {&piece, &roomy}) {
    TZN::String copy(*shared);
    g_largestAllocation = 0;
    copy.append("+");
    EXPECT_EQ(copy.str(), line + "+");
    EXPECT_LT(g_largestAllocation.load(), 4096u) << (shared == &piece ? "piece" : "copy of a roomy string");
  }
}

TEST(StringStorageTest, AppendAndAssignMayTakeTheirOwnText) {
  for (const std::string& text : {std::string("abc"), std::string(40, 'z') + "END"}) {
    TZN::String s(text.c_str());
    s.append(s);
    EXPECT_EQ(s.str(), text + text) << text;
    s.append(s.data() + 1, 2);  // grows while reading its own bytes
    EXPECT_EQ(s.str(), text + text + text.substr(1, 2)) << text;
    s.assign(s.data() + 1, 3);
    EXPECT_EQ(s.str(), (text + text + text.substr(1, 2)).substr(1, 3)) << text;
    TZN::String t(text.c_str());
    t = t;  // NOLINT: self-assignment is the case under test
    EXPECT_EQ(t.str(), text) << text;
  }
}

TEST(StringStorageTest, MoveAndSwapAcrossInlineAndSharedStorage) {
  const std::string longText(50, 'L');
  TZN::String a("short");
  TZN::String b(longText.c_str());
  TZN::String keep(b);
  a.swap(b);
  EXPECT_EQ(a.str(), longText);
  EXPECT_EQ(b.str(), "short");
  TZN::String moved(std::move(a));
  EXPECT_EQ(moved.str(), longText);
  EXPECT_TRUE(a.empty());  // NOLINT: a moved-from string is empty
  EXPECT_EQ(std::strlen(a.data()), 0u);
  b = std::move(moved);
  EXPECT_EQ(b.str(), longText);
  EXPECT_EQ(keep.str(), longText);
}

// Splitting keeps every byte of every non-empty piece (a carriage return or
// a NUL inside a line included) and drops only the delimiters.
TEST(StringPiecesTest, SplitsAtTheDelimiterOnly) {
  const std::string longLine(30, 'k');
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> pieces;
  };
  // Lines of every length from 0 to 40, so that delimiters fall on every
  // place of the 16-byte blocks the split compares at once, and texts that
  // end at a block's last byte and just past it.
  Case everyLength{"lines of every length", "", {}};
  for (int n = 0; n <= 40; ++n) {
    const std::string line(static_cast<std::size_t>(n), static_cast<char>('a' + n % 26));
    everyLength.text += line + "\n";
    if (n > 0) everyLength.pieces.push_back(line);
  }
  const std::string block(15, 'b');
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"only delimiters", "\n\n\n", {}},
      {"many delimiters in one block", std::string(40, '\n') + "x" + std::string(7, '\n'), {"x"}},
      everyLength,
      {"ends at a block's last byte", block + "\n" + block + "\n", {block, block}},
      {"ends just past a block", block + "\n" + block + "\nc", {block, block, "c"}},
      {"bytes that only look like the delimiter", std::string(20, '\x8a') + "\n\x0b\x09", {std::string(20, '\x8a'), "\x0b\x09"}},
      {"no final delimiter", "a\nb", {"a", "b"}},
      {"empty pieces dropped", "\na\n\n" + longLine + "\n", {"a", longLine}},
      {"carriage return kept", "one\r\ntwo\r\n", {"one\r", "two\r"}},
      {"NUL kept inside a piece",
       std::string("has\0nul\n", 8) + longLine + std::string("\0\n", 2),
       {std::string("has\0nul", 7), longLine + std::string(1, '\0')}},
  };
  for (const Case& c : cases) {
    const TZN::String text(c.text.data(), static_cast<unsigned int>(c.text.size()));
    std::vector<std::string> fromCopy;
    std::vector<TZN::String> kept;
    TZN::String::forEachPiece(text, '\n', [&](TZN::String&& p) {
      fromCopy.push_back(p.str());
      kept.push_back(std::move(p));
    });
    EXPECT_EQ(fromCopy, c.pieces) << c.name;
    EXPECT_EQ(c.pieces.size(), TZN::String::countPieces(text, '\n')) << c.name;
    EXPECT_EQ(text.str(), c.text) << c.name << ": the text itself is unchanged";

    TZN::String owned(text.data(), text.length());
    std::vector<std::string> fromOwned;
    TZN::String::forEachPiece(std::move(owned), '\n', [&](TZN::String&& p) {
      fromOwned.push_back(p.str());
      kept.push_back(std::move(p));
    });
    EXPECT_EQ(fromOwned, c.pieces) << c.name;
    EXPECT_TRUE(owned.empty()) << c.name;  // NOLINT: taken over
    for (const TZN::String& p : kept) {
      EXPECT_EQ(p.data()[p.length()], '\0') << c.name;
    }
  }
}

// releaseAll gives up each run of neighbours that share a block with one
// count update: runs of two texts' pieces, inline strings between them, a
// piece of the first text again after the second's run, and a copy held
// elsewhere that must outlive it all. Under AddressSanitizer a block given
// up twice or never shows as a failure of this test.
TEST(StringPiecesTest, ReleaseAllGivesUpEveryRunOfSharedBlocks) {
  const std::string a(20, 'a'), b(24, 'b'), c(30, 'c');
  std::vector<TZN::String> strings;
  TZN::String::forEachPiece(TZN::String((a + "\n" + a + "1\n" + a + "2").c_str()), '\n',
                            [&](TZN::String&& p) { strings.push_back(std::move(p)); });
  strings.push_back(TZN::String("short"));
  TZN::String::forEachPiece(TZN::String((b + "\n" + b + "1").c_str()), '\n',
                            [&](TZN::String&& p) { strings.push_back(std::move(p)); });
  strings.push_back(strings[1]);            // the first text's block again, after another run
  strings.push_back(TZN::String(c.c_str()));  // a block of its own
  strings.push_back(TZN::String());
  TZN::String kept = strings[2];  // holds the first text's block past the release
  ASSERT_EQ(strings.size(), 9u);

  TZN::String::releaseAll(strings.data(), strings.data() + strings.size());
  for (const TZN::String& s : strings) EXPECT_TRUE(s.empty());
  EXPECT_EQ(kept.str(), a + "2");

  // Emptied strings are strings like any other.
  strings[0].append("again");
  EXPECT_EQ(strings[0].str(), "again");
  TZN::String::releaseAll(strings.data(), strings.data());  // an empty range does nothing
}

TEST(StringPiecesTest, PiecesOutliveTheirTextAndChangeAlone) {
  std::vector<TZN::String> pieces;
  {
    TZN::String text((std::string(20, 'a') + "\n" + std::string(20, 'b') + "\n").c_str());
    TZN::String::forEachPiece(std::move(text), '\n',
                              [&](TZN::String&& p) { pieces.push_back(std::move(p)); });
  }
  ASSERT_EQ(pieces.size(), 2u);
  pieces[0].append("+");
  pieces[1].toUpper();
  EXPECT_EQ(pieces[0].str(), std::string(20, 'a') + "+");
  EXPECT_EQ(pieces[1].str(), std::string(20, 'B'));
}

TEST(StringTokenizerTest, YieldsNoEmptyTokens) {
  struct Case {
    const char* name;
    std::string text;
    const char* delimiters;
    std::vector<std::string> tokens;
  } cases[] = {
      {"plain list", "a;b;c", ";", {"a", "b", "c"}},
      {"delimiters at both ends", ";a;b;", ";", {"a", "b"}},
      {"runs of delimiters", ";;a;;;b;;", ";", {"a", "b"}},
      {"empty text", "", ";", {}},
      {"only delimiters", ";;;", ";", {}},
      {"no delimiter", "abc", ";", {"abc"}},
      {"lines with empty ones", "\nZEL_A=1\n\n\nZEL_B=2\n", "\n", {"ZEL_A=1", "ZEL_B=2"}},
      {"carriage return stays in the line", "a\r\nb", "\n", {"a\r", "b"}},
      {"property ending in its =", "UID=", "=", {"UID"}},
      {"property with = in its value", "PWD=a=b", "=", {"PWD", "a", "b"}},
      {"spaces", "  DSUSER1  DSUSER2 ", " ", {"DSUSER1", "DSUSER2"}},
      {"message key with an empty field", "003E@S@@x@", "@", {"003E", "S", "x"}},
      {"other delimiters are text", "a=b;c", ";", {"a=b", "c"}},
      {"several delimiters", "a b\tc \t d", " \t", {"a", "b", "c", "d"}},
      {"bytes above 127", "x\xffy\xfe\xff", "\xff", {"x", "y\xfe"}},
      {"no delimiters at all", "a b", "", {"a b"}},
  };
  for (const Case& c : cases) {
    StringTokenizer tok(TZN::String(c.text), TZN::String(c.delimiters));
    EXPECT_EQ(static_cast<int>(c.tokens.size()), tok.countTokens()) << c.name;
    std::vector<std::string> got;
    while (tok.hasMoreTokens() && got.size() <= c.tokens.size()) {
      got.push_back(tok.nextToken().str());
      EXPECT_EQ(static_cast<int>(c.tokens.size() - got.size()), tok.countTokens())
          << c.name << " after " << got.size() << " taken";
    }
    EXPECT_EQ(c.tokens, got) << c.name;
    EXPECT_FALSE(tok.hasMoreTokens()) << c.name;
    EXPECT_EQ("", tok.nextToken().str()) << c.name << ": taking past the end";
    EXPECT_EQ(0, tok.countTokens()) << c.name;
  }
}

TEST(StringTokenizerTest, CopiesItsText) {
  TZN::String text("a;b");
  StringTokenizer tok(text, TZN::String(";"));
  text.assign("x");
  EXPECT_EQ("a", tok.nextToken().str());
  EXPECT_EQ("b", tok.nextToken().str());
}

TEST(TerminalSafe, ControlCharactersAreEscapedAndNothingElse) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text=1;{x}", "plain text=1;{x}"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"tab\there\r\n", "tab\\x09here\\x0d\\x0a"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b" "31m", "csi\\xc2\\x9b31m"},   // a C1 control in UTF-8
      {"caf\xc3\xa9 \xc2\xa0", "caf\xc3\xa9 \xc2\xa0"},  // other UTF-8 is kept
      {"\\x1b", "\\x1b"},                            // escaping twice changes nothing
      {"\xc2", "\xc2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.out, TZN::terminalSafe(c.in)) << c.out;
    EXPECT_EQ(c.out, TZN::terminalSafe(TZN::terminalSafe(c.in))) << c.out;
  }
}

}  // namespace
