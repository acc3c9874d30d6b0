/* An ODBC driver that misbehaves on purpose, for the tests of
 * testportaldatasource: the driver manager loads it like any other
 * (odbcinst.ini), and the data source's name (DSN=) says how it fails:
 *   echo   refuses the login with diagnostics that repeat the password in
 *          every form a driver might: as given, without braces, in capitals,
 *          quoted with its quotes doubled, and cut short at the end of a long
 *          text
 *   hang   never returns from the connection, whatever the login timeout
 *   crash  dies of a segmentation fault in the connection
 *   probe  refuses the login with a text that tells whether this process
 *          may dump core: "dumpable=D core=SOFT/HARD parent-core=LIMITS"
 *   say    refuses the login with one diagnostic: the SQLSTATE of STATE=
 *          and the text of TEXT= (without its braces), as they are
 *   mute   refuses the login and gives no diagnostic at all
 * It keeps one diagnostic list per connection handle and nothing else. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <sql.h>
#include <sqlext.h>

#define MAX_DIAGS 8

struct handle {
  int type;
  int diags;
  char state[MAX_DIAGS][6];
  char *text[MAX_DIAGS];
};

static void add_diag(struct handle *h, const char *state, const char *text) {
  if (h->diags >= MAX_DIAGS) return;
  snprintf(h->state[h->diags], sizeof h->state[h->diags], "%s", state);
  h->text[h->diags] = strdup(text);
  h->diags++;
}

static void clear_diags(struct handle *h) {
  for (int i = 0; i < h->diags; i++) free(h->text[i]);
  h->diags = 0;
}

SQLRETURN SQL_API SQLAllocHandle(SQLSMALLINT type, SQLHANDLE parent, SQLHANDLE *out) {
  (void)parent;
  struct handle *h = calloc(1, sizeof *h);
  if (h == NULL) return SQL_ERROR;
  h->type = type;
  *out = h;
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLFreeHandle(SQLSMALLINT type, SQLHANDLE handle) {
  (void)type;
  if (handle != NULL) {
    clear_diags(handle);
    free(handle);
  }
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLSetEnvAttr(SQLHENV env, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER length) {
  (void)env, (void)attr, (void)value, (void)length;
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLSetConnectAttr(SQLHDBC dbc, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER length) {
  (void)dbc, (void)attr, (void)value, (void)length;
  return SQL_SUCCESS;
}

/* The value of KEY in the connection string, as written (a braced value with
 * its braces and doubled "}"), or "" . */
static void value_of(const char *in, const char *key, char *out, size_t size) {
  const size_t klen = strlen(key);
  out[0] = '\0';
  const char *p = in;
  while (*p != '\0') {
    while (*p == ';' || *p == ' ') p++;
    const char *eq = strchr(p, '=');
    if (eq == NULL) return;
    const int match = (size_t)(eq - p) == klen && strncasecmp(p, key, klen) == 0;
    const char *v = eq + 1;
    const char *end = v;
    if (*v == '{') {
      end = v + 1;
      while (*end != '\0' && !(end[0] == '}' && end[1] != '}')) end += end[0] == '}' ? 2 : 1;
      if (*end == '}') end++;
    } else {
      while (*end != '\0' && *end != ';') end++;
    }
    if (match) {
      size_t n = (size_t)(end - v);
      if (n >= size) n = size - 1;
      memcpy(out, v, n);
      out[n] = '\0';
      return;
    }
    p = end;
  }
}

/* A braced value without its braces, "}}" read as "}". */
static void unbraced(const char *value, char *out, size_t size) {
  size_t n = strlen(value), o = 0;
  if (n >= 2 && value[0] == '{' && value[n - 1] == '}') {
    for (size_t i = 1; i + 1 < n && o + 1 < size; i++) {
      out[o++] = value[i];
      if (value[i] == '}' && value[i + 1] == '}') i++;
    }
    out[o] = '\0';
  } else {
    snprintf(out, size, "%s", value);
  }
}

SQLRETURN SQL_API SQLDriverConnect(SQLHDBC dbc, SQLHWND window, SQLCHAR *in, SQLSMALLINT inLength, SQLCHAR *out,
                                   SQLSMALLINT outMax, SQLSMALLINT *outLength, SQLUSMALLINT completion) {
  (void)window, (void)inLength, (void)out, (void)outMax, (void)outLength, (void)completion;
  struct handle *h = dbc;
  char dsn[64], given[512], plain[512], text[4096];
  clear_diags(h);
  value_of((const char *)in, "DSN", dsn, sizeof dsn);
  value_of((const char *)in, "PWD", given, sizeof given);
  unbraced(given, plain, sizeof plain);
  if (strcmp(dsn, "hang") == 0) {
    for (;;) pause();
  }
  if (strcmp(dsn, "crash") == 0) {
    *(volatile int *)0 = 1;
    raise(SIGSEGV);
  }
  if (strcmp(dsn, "say") == 0) {
    char state[6], said[2048];
    value_of((const char *)in, "STATE", state, sizeof state);
    value_of((const char *)in, "TEXT", given, sizeof given);
    unbraced(given, said, sizeof said);
    add_diag(h, state, said);
    return SQL_ERROR;
  }
  if (strcmp(dsn, "mute") == 0) return SQL_ERROR;
  if (strcmp(dsn, "probe") == 0) {
    struct rlimit core;
    getrlimit(RLIMIT_CORE, &core);
    char path[64], line[256], parent[256] = "?";
    snprintf(path, sizeof path, "/proc/%d/limits", (int)getppid());
    FILE *f = fopen(path, "r");
    while (f != NULL && fgets(line, sizeof line, f) != NULL) {
      if (strncmp(line, "Max core file size", 18) == 0) {
        char soft[64], hard[64];
        if (sscanf(line + 18, "%63s %63s", soft, hard) == 2) snprintf(parent, sizeof parent, "%s/%s", soft, hard);
      }
    }
    if (f != NULL) fclose(f);
    snprintf(text, sizeof text, "dumpable=%d core=%llu/%llu parent-core=%s", prctl(PR_GET_DUMPABLE, 0, 0, 0, 0),
             (unsigned long long)core.rlim_cur, (unsigned long long)core.rlim_max, parent);
    add_diag(h, "28000", text);
    return SQL_ERROR;
  }
  /* echo */
  snprintf(text, sizeof text, "[misbehaving] password '%s' rejected for PWD=%s;", plain, given);
  add_diag(h, "28000", text);
  char upper[512];
  size_t i = 0;
  for (; plain[i] != '\0' && i + 1 < sizeof upper; i++) upper[i] = (char)(plain[i] >= 'a' && plain[i] <= 'z' ? plain[i] - 32 : plain[i]);
  upper[i] = '\0';
  char quoted[1024];
  size_t q = 0;
  for (i = 0; plain[i] != '\0' && q + 2 < sizeof quoted; i++) {
    quoted[q++] = plain[i];
    if (plain[i] == '\'') quoted[q++] = '\'';
  }
  quoted[q] = '\0';
  snprintf(text, sizeof text, "[misbehaving] in capitals %s, in SQL '%s', braced {%s}", upper, quoted, given);
  add_diag(h, "28000", text);
  /* A long text whose 500th byte begins the password: the driver manager
   * hands a 512-byte buffer, so the text is cut inside it. */
  memset(text, 'y', sizeof text);
  memcpy(text, "[misbehaving] long:", 19);
  text[499] = ' ';
  snprintf(text + 500, sizeof text - 500, "%s and more after it", plain);
  add_diag(h, "28000", text);
  return SQL_ERROR;
}

SQLRETURN SQL_API SQLGetDiagRec(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT record, SQLCHAR *state,
                                SQLINTEGER *native, SQLCHAR *text, SQLSMALLINT max, SQLSMALLINT *length) {
  (void)type;
  struct handle *h = handle;
  if (h == NULL || record < 1 || record > h->diags) return SQL_NO_DATA;
  const char *t = h->text[record - 1];
  if (state != NULL) memcpy(state, h->state[record - 1], 6);
  if (native != NULL) *native = 1000 + record;
  const size_t n = strlen(t);
  if (length != NULL) *length = (SQLSMALLINT)n;
  if (text != NULL && max > 0) {
    const size_t keep = n < (size_t)max - 1 ? n : (size_t)max - 1;
    memcpy(text, t, keep);
    text[keep] = '\0';
    if (keep < n) return SQL_SUCCESS_WITH_INFO;
  }
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLGetDiagField(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT record, SQLSMALLINT field,
                                  SQLPOINTER info, SQLSMALLINT max, SQLSMALLINT *length) {
  (void)type, (void)max, (void)length;
  struct handle *h = handle;
  if (h == NULL) return SQL_INVALID_HANDLE;
  if (record == 0 && field == SQL_DIAG_NUMBER) {
    *(SQLINTEGER *)info = h->diags;
    return SQL_SUCCESS;
  }
  return SQL_NO_DATA;
}

SQLRETURN SQL_API SQLDisconnect(SQLHDBC dbc) {
  (void)dbc;
  return SQL_SUCCESS;
}
