// The command statuses of both command modules (configureportalserver.so
// and portaladmin.so), one name per number. A command returns one of these
// to the host, which makes it the process's exit status; every subsystem
// function that can stop a command returns the status the command then
// returns, so the same cause has the same number everywhere.
//
// The host's own statuses (2 unknown command, 70 an exception out of a
// command, 80-83 loader failures) are in tzn/loader.h. The query utilities
// use STATUS_OK and STATUS_FAILED and add results of their own
// (queryutil/queryutil.h) that the command driving a query sequence reads.
#ifndef TZN_FOUNDATION_STATUS_H
#define TZN_FOUNDATION_STATUS_H

enum : int {
  STATUS_OK = 0,             // done; also nothing to change, or the user answered N
  STATUS_OPTION_ERROR = 1,   // a word the command does not take, or options that do not fit
  STATUS_NOT_DEFINED = 4,    // the named data source is not defined (-v, -r; the listing, the test)
  STATUS_NO_ANSWER = 5,      // no answer: input ended, or too many answers neither Y nor N
  STATUS_BAD_PROPERTY = 6,   // a malformed property word, or no free entry number for a new one
  STATUS_FAILED = 8,         // the file, the key or the cipher failed (location, read, write,
                             // encryption, decryption, a damaged entry)
  STATUS_NOT_CONNECTED = 9,  // a tested data source did not connect
};

#endif  // TZN_FOUNDATION_STATUS_H
