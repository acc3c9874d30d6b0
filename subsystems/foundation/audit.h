// The record of every change: one syslog(3) record (ident "tavren",
// facility LOG_AUTHPRIV) per change a command commits to an installation,
// so that who changed which data source when is known, also after a root
// run has handed the file to the installation owner.
//
// Calling sequence: a command that has written its change calls
// auditChange once; one whose write was refused (a lock that cannot be
// taken, a file or key that is not trusted, a failed write) calls
// auditRefusedWrite once. Views, listings, connection tests, dry runs and
// declined questions call neither.
//
// The record is one line of NAME=VALUE fields in a fixed order:
//   command= action= file= entry= datasource= keys= user= uid= [sudo_user=]
//   outcome= status=
// keys holds the names of the changed keys (comma-separated), never a
// value. A field value that holds a blank, a quote, a backslash, "=" or a
// byte outside printable ASCII is written in double quotes, with '"' and
// '\' escaped by a backslash and such bytes as \xHH, so a data-source name
// or a path can neither forge a field nor break the line.
#ifndef TZN_FOUNDATION_AUDIT_H
#define TZN_FOUNDATION_AUDIT_H

#include <string>
#include <vector>

namespace tzn {

struct ChangeRecord {
  std::string command;               // "configureportalserver", "rotateportalkey"
  std::string action;                // "add", "update", "remove", "rotate"
  std::string file;                  // the installation's environment file
  std::vector<std::string> entries;  // the DSUSERn entries changed ("all" for a rotation)
  std::string datasource;            // "" when the change names none
  std::vector<std::string> keys;     // names of the keys whose values changed
  std::string outcome;               // the outcome's message number, such as "010I"
  int status = 0;                    // the command's status
};

// The record's text as sent, user fields filled from the running process
// (its uid and that uid's name, SUDO_USER when set).
std::string auditText(const ChangeRecord& record);

// Sends the record of a committed change at LOG_NOTICE.
void auditChange(const ChangeRecord& record);

// Sends the record of a change whose write was refused at LOG_WARNING.
void auditRefusedWrite(const ChangeRecord& record);

}  // namespace tzn

#endif  // TZN_FOUNDATION_AUDIT_H
