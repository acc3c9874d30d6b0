/* The floor for one edit of the environment file: the least work a durable
 * replacement of one line needs. Reads FILE whole, replaces the value of the
 * first line that starts with KEY=, writes the result to a temporary file in
 * the same folder (created exclusively, with the original's mode), flushes
 * it, renames it over FILE and flushes the folder. No parsing beyond finding
 * that line, no locking, no encryption: whatever a real editor costs above
 * this is its own overhead.
 *
 * usage: tzn_bench_limit FILE KEY VALUE
 * Exit status 0 on success, 1 on any failure (with a line on stderr). */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int fail(const char* what, const char* subject) {
  fprintf(stderr, "tzn_bench_limit: %s '%s': %s\n", what, subject, strerror(errno));
  return 1;
}

static int writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    data += n;
    size -= (size_t)n;
  }
  return 0;
}

/* Returns the start of the first line that begins with key followed by "=",
 * or NULL. */
static const char* findLine(const char* text, size_t size, const char* key, size_t keyLength) {
  const char* line = text;
  const char* end = text + size;
  while (line < end) {
    const char* next = memchr(line, '\n', (size_t)(end - line));
    size_t length = next != NULL ? (size_t)(next - line) : (size_t)(end - line);
    if (length > keyLength && memcmp(line, key, keyLength) == 0 && line[keyLength] == '=') return line;
    if (next == NULL) break;
    line = next + 1;
  }
  return NULL;
}

/* Replaces the value of key's first line in the text and writes the result
 * durably over path. Returns 0, or 1 after a line on stderr. */
static int replaceLine(const char* path, const char* text, size_t size, mode_t mode, const char* key,
                       const char* value) {
  const size_t keyLength = strlen(key);
  const char* line = findLine(text, size, key, keyLength);
  if (line == NULL) {
    errno = ENOENT;
    return fail("no line for key in", path);
  }
  const char* valueStart = line + keyLength + 1;
  const char* lineEnd = memchr(valueStart, '\n', (size_t)(text + size - valueStart));
  if (lineEnd == NULL) lineEnd = text + size;

  /* The temporary file sits beside the target so the rename stays within
   * one file system and is atomic. */
  const char* slash = strrchr(path, '/');
  size_t folderLength = slash != NULL ? (size_t)(slash - path) : 0;
  char folder[4096];
  char temp[4096 + 64];
  if (folderLength >= sizeof folder) {
    errno = ENAMETOOLONG;
    return fail("path too long", path);
  }
  if (slash == NULL) {
    strcpy(folder, ".");
  } else if (folderLength == 0) {
    strcpy(folder, "/");
  } else {
    memcpy(folder, path, folderLength);
    folder[folderLength] = '\0';
  }
  snprintf(temp, sizeof temp, "%s/.%s.tmp-%ld", folder, slash != NULL ? slash + 1 : path, (long)getpid());

  int out = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777);
  if (out < 0) return fail("cannot create", temp);
  const char* failure = NULL;
  if (writeAll(out, text, (size_t)(valueStart - text)) != 0 || writeAll(out, value, strlen(value)) != 0 ||
      writeAll(out, lineEnd, (size_t)(text + size - lineEnd)) != 0) {
    failure = "cannot write";
  } else if (fsync(out) != 0) {
    failure = "cannot flush";
  }
  if (close(out) != 0 && failure == NULL) failure = "cannot close";
  if (failure == NULL && rename(temp, path) != 0) failure = "cannot rename over";
  if (failure != NULL) {
    int saved = errno;
    unlink(temp);
    errno = saved;
    return fail(failure, temp);
  }
  int dir = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return fail("cannot open folder", folder);
  int synced = fsync(dir);
  close(dir);
  return synced == 0 ? 0 : fail("cannot flush folder", folder);
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: tzn_bench_limit FILE KEY VALUE\n");
    return 2;
  }
  const char* path = argv[1];
  int in = open(path, O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail("cannot open", path);
  struct stat st;
  if (fstat(in, &st) != 0) {
    close(in);
    return fail("cannot stat", path);
  }
  size_t size = (size_t)st.st_size;
  char* text = malloc(size + 1);
  int status = 0;
  size_t filled = 0;
  if (text == NULL) status = fail("out of memory reading", path);
  while (status == 0 && filled < size) {
    ssize_t n = read(in, text + filled, size - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) status = fail("cannot read", path);
    if (n <= 0) break;
    filled += (size_t)n;
  }
  close(in);
  if (status == 0) status = replaceLine(path, text, filled, st.st_mode, argv[2], argv[3]);
  free(text);
  return status;
}
