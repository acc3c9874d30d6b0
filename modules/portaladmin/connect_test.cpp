// What a failed connection's diagnostics say, and the scrubbing of
// passwords from driver texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "portaladmin/portaladmin.h"

namespace {

using padmin::Diagnostic;
using padmin::Outcome;

TEST(ScrubPasswords, EveryFormOfThePasswordIsReplaced) {
  struct Case {
    const char* connection;
    const char* text;
    const char* scrubbed;
  };
  const Case cases[] = {
      {"DSN=a;UID=amy;PWD=s3cret", "user amy with s3cret failed", "user amy with * failed"},
      {"DSN=a;pwd=s3cret", "s3cret s3cret", "* *"},
      {"DSN=a; Pwd =s3cret", "[s3cret]", "[*]"},
      // A braced value: as written, without its braces, and with "}}" read as "}".
      {"DSN=a;PWD={p;w=d}}x}", "got {p;w=d}}x} / p;w=d}x / p;w=d}}x", "got * / * / *"},
      {"DSN=a;PWD=", "nothing to hide", "nothing to hide"},
      {"DSN=a;UID=amy", "amy", "amy"},
      {"DSN=a;PWD=ab;PWD=abcd", "abcd ab", "* *"},  // the longer one whole, not "*cd"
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
