// The record of every change, sent through syslog(3).
#include "foundation/audit.h"

#include <pwd.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace tzn {

namespace {

// A field value as the record writes it (see audit.h).
std::string fieldValue(const std::string& value) {
  bool plain = !value.empty();
  for (unsigned char c : value) {
    if (c <= ' ' || c >= 0x7f || c == '"' || c == '\\' || c == '=') plain = false;
  }
  if (plain) return value;
  std::string out = "\"";
  for (unsigned char c : value) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < ' ' || c >= 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ",") + item;
  return out;
}

std::string userName(uid_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return "?";
  return found->pw_name;
}

void send(int priority, const ChangeRecord& record) {
  const std::string text = auditText(record);
  // Opened and closed around the one record: the command keeps no
  // descriptor to the log, and nothing is written to the console when no
  // log daemon listens.
  openlog("tavren", LOG_PID, LOG_AUTHPRIV);
  syslog(LOG_AUTHPRIV | priority, "%s", text.c_str());
  closelog();
}

}  // namespace

std::string auditText(const ChangeRecord& record) {
  const uid_t uid = getuid();
  std::string text;
  auto field = [&text](const char* name, const std::string& value) {
    text += (text.empty() ? "" : " ") + std::string(name) + "=" + fieldValue(value);
  };
  field("command", record.command);
  field("action", record.action);
  field("file", record.file);
  field("entry", joined(record.entries));
  field("datasource", record.datasource);
  field("keys", joined(record.keys));
  field("user", userName(uid));
  field("uid", std::to_string(uid));
  const char* sudoUser = std::getenv("SUDO_USER");
  if (sudoUser != nullptr && sudoUser[0] != '\0') field("sudo_user", sudoUser);
  field("outcome", record.outcome);
  field("status", std::to_string(record.status));
  return text;
}

void auditChange(const ChangeRecord& record) { send(LOG_NOTICE, record); }

void auditRefusedWrite(const ChangeRecord& record) { send(LOG_WARNING, record); }

}  // namespace tzn
