// What a failed connection's diagnostics say, and the scrubbing of
// passwords from driver texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "portaladmin/portaladmin.h"

namespace {

using padmin::Diagnostic;
using padmin::Outcome;

// Each form a driver may echo is replaced, and the scrub never stars
// letters of ordinary words: a form that could be a word (letters only,
// under 8 bytes) only where it is quoted or a value.
TEST(ScrubPasswords, EveryEchoedFormIsReplacedAndNoWordIsStarred) {
  struct Case {
    const char* connection;
    const char* text;
    const char* scrubbed;
  };
  const Case cases[] = {
      {"DSN=a;UID=amy;PWD=s3cret", "user amy with s3cret failed", "user amy with * failed"},
      {"DSN=a;pwd=s3cret", "s3cret S3CRET s3Cret", "* * *"},  // any letter case
      {"DSN=a; Pwd =s3cret", "[s3cret]", "[*]"},
      // A braced value: as written, without its braces, and with "}}" read as "}".
      {"DSN=a;PWD={p;w=d}}x}", "got {p;w=d}}x} / p;w=d}x / p;w=d}}x", "got * / * / *"},
      // Blanks as they are: the text is scrubbed before it is folded.
      {"DSN=a;PWD={Sec ret  X9}", "password 'Sec ret  X9' rejected", "password '*' rejected"},
      {"DSN=a;PWD={Sec ret  X9}", "password 'Sec ret X9' rejected", "password 'Sec ret X9' rejected"},
      // Quotes doubled, as SQL writes the password in a string.
      {"DSN=a;PWD=Hunter2'Quote", "WHERE pw = 'Hunter2''Quote' or Hunter2'Quote", "WHERE pw = '*' or *"},
      {"DSN=a;PWD=Say\"x\"9", "pw \"Say\"\"x\"\"9\"", "pw \"*\""},
      // Cut at the end of the text, 4 bytes of it or more.
      {"DSN=a;PWD=Hunter2Secret99", "login failed: Hunter2Secre", "login failed: *"},
      {"DSN=a;PWD={Sec ret  X9}", "...PWD={Sec ret  X", "...PWD=*"},
      {"DSN=a;PWD=Hunter2Secret99", "login failed: Hun", "login failed: Hun"},
      // A form with a digit or a sign is no ordinary word: replaced as a
      // whole word, never inside one.
      {"DSN=a;PWD=abc1", "abc1 abc12 xabc1 (abc1)", "* abc12 xabc1 (*)"},
      // Letters only and short: only quoted or as a value.
      {"DSN=a;PWD=x", "[unixODBC] x failed", "[unixODBC] x failed"},
      {"DSN=a;PWD=x", "[unixODBC] password 'x', \"X\", {x}, PWD=x;", "[unixODBC] password '*', \"*\", {*}, PWD=*;"},
      {"DSN=a;PWD=ource", "Data source name not found", "Data source name not found"},
      {"DSN=a;PWD=name", "Data source name not found for PWD=name", "Data source name not found for PWD=*"},
      {"DSN=a;PWD=ab;PWD=abcd", "'abcd' 'ab' abcd", "'*' '*' abcd"},  // the longer one whole, not "'*cd'"
      {"DSN=a;PWD=", "nothing to hide", "nothing to hide"},
      {"DSN=a;UID=amy", "amy", "amy"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.scrubbed, padmin::scrubPasswords(c.text, c.connection)) << c.connection << " / " << c.text;
  }
}

TEST(ClassifyFailure, RefusedLoginsAreToldFromUnreachableServers) {
  struct Case {
    std::vector<Diagnostic> diagnostics;
    Outcome outcome;
  };
  const Case cases[] = {
      {{{"28000", 18456, "Login failed for user 'amy'"}}, Outcome::LoginRefused},
      {{{"08001", 101, "connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  password authentication "
                       "failed for user \"app\""}},
       Outcome::LoginRefused},
      {{{"08001", 101, "connection to server at \"127.0.0.1\", port 5433 failed: Connection refused"}},
       Outcome::Unreachable},
      {{{"08S01", 0, "communication link failure"}}, Outcome::Unreachable},
      {{{"HYT00", 0, "login timeout expired"}}, Outcome::Unreachable},
      {{{"01000", 0, "a warning first"}, {"08001", 0, "no route to host"}}, Outcome::Unreachable},
      {{{"IM002", 0, "Data source name not found and no default driver specified"}}, Outcome::NotConnected},
      {{{"HY000", 1, "unable to open database file"}}, Outcome::NotConnected},
      {{}, Outcome::NotConnected},
  };
  for (const Case& c : cases) {
    const std::string first = c.diagnostics.empty() ? "(none)" : c.diagnostics.back().text;
    EXPECT_EQ(static_cast<int>(c.outcome), static_cast<int>(padmin::classifyFailure(c.diagnostics))) << first;
  }
}

}  // namespace
