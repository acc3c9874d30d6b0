// The trace facility: level configuration from the environment, and one
// formatted line per event or printf.
#include "tzn/ras1.h"

#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct TraceConfig {
  std::uint32_t mask = 0;
  FILE* out = nullptr;  // null: standard error
  bool ownsOut = false;
};

std::mutex g_lock;  // the host is single-threaded; the lock keeps lines whole anyway
TraceConfig g_config;
bool g_configured = false;
// Every sync word a block has synced against; RAS1_Reconfigure moves them
// on so that every cached mask goes stale.
std::vector<std::uint32_t*> g_syncWords;

// The words of TAVREN_TRACE that are no level, for the one warning; empty
// when every word was understood.
std::uint32_t parseMask(const char* text, std::string* unknown) {
  if (text == nullptr) return 0;
  std::string s(text);
  std::uint32_t mask = 0;
  std::string word;
  auto flush = [&]() {
    if (word.empty()) return;
    std::string up;
    for (char c : word) up.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    if (up == "ERROR") {
      mask |= RAS1_ERROR;
    } else if (up == "DETAIL") {
      mask |= RAS1_DETAIL;
    } else if (up == "FLOW") {
      mask |= RAS1_FLOW;
    } else if (up == "ALL") {
      mask |= RAS1_ALL;
    } else {
      char* end = nullptr;
      unsigned long v = std::strtoul(word.c_str(), &end, 16);
      if (end != nullptr && *end == '\0' && std::isxdigit(static_cast<unsigned char>(word.back()))) {
        mask |= static_cast<std::uint32_t>(v);
      } else {
        *unknown += (unknown->empty() ? "'" : ", '") + word + "'";
      }
    }
    word.clear();
  };
  for (char c : s) {
    if (c == ' ' || c == ',' || c == '|' || c == '\t') {
      flush();
    } else {
      word.push_back(c);
    }
  }
  flush();
  return mask;
}

void configureLocked() {
  if (g_config.ownsOut && g_config.out != nullptr) std::fclose(g_config.out);
  g_config = TraceConfig();
  std::string unknown;
  g_config.mask = parseMask(std::getenv("TAVREN_TRACE"), &unknown);
  // A misspelt level would otherwise leave tracing silently off (or
  // narrower than asked): said once, when the trace is first set up.
  if (!unknown.empty()) {
    std::fprintf(stderr,
                 "trace: TAVREN_TRACE holds %s, which is no trace level; it is ignored (use ERROR, DETAIL, "
                 "FLOW, ALL or a hex mask such as C1, separated by blanks or commas)\n",
                 unknown.c_str());
  }
  const char* file = std::getenv("TAVREN_TRACE_FILE");
  if (g_config.mask != 0 && file != nullptr && *file != '\0') {
    g_config.out = std::fopen(file, "a");
    if (g_config.out != nullptr) {
      g_config.ownsOut = true;
    } else {
      std::fprintf(stderr, "trace: could not open TAVREN_TRACE_FILE '%s'; tracing to standard error\n", file);
    }
  }
  g_configured = true;
}

const char* levelName(std::uint32_t level) {
  if ((level & RAS1_ERROR) != 0) return "ERROR";
  if ((level & RAS1_FLOW) != 0) return "FLOW";
  return "DETAIL";
}

void emit(const RAS1__EPB_& block, int line, const char* level, const char* text) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tmv;
  localtime_r(&tv.tv_sec, &tmv);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tmv);
  std::lock_guard<std::mutex> guard(g_lock);
  FILE* out = g_config.out != nullptr ? g_config.out : stderr;
  std::fprintf(out, "%s.%03d [%d] %s:%d %s: %s\n", stamp, static_cast<int>(tv.tv_usec / 1000),
               static_cast<int>(getpid()), block.name != nullptr ? block.name : "?", line, level, text);
  std::fflush(out);
}

}  // namespace

std::uint32_t RAS1_Sync(RAS1__EPB_& block) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (!g_configured) configureLocked();
  block.mask = g_config.mask;
  // The block stays current while its stamp equals its unit's sync word.
  if (block.sync != nullptr) {
    block.stamp = *block.sync;
    bool known = false;
    for (std::uint32_t* w : g_syncWords) known = known || w == block.sync;
    if (!known) g_syncWords.push_back(block.sync);
  }
  return block.mask;
}

void RAS1_Event(RAS1__EPB_& block, int line, int kind, ...) {
  char text[64];
  if (kind == RAS1_EV_ENTRY) {
    std::snprintf(text, sizeof text, "Entry");
  } else if (kind == RAS1_EV_EXIT_STATUS) {
    va_list ap;
    va_start(ap, kind);
    const int status = va_arg(ap, int);
    va_end(ap);
    std::snprintf(text, sizeof text, "Exit: 0x%X", static_cast<unsigned>(status));
  } else {
    std::snprintf(text, sizeof text, "Exit");
  }
  emit(block, line, "FLOW", text);
}

void RAS1_Printf(RAS1__EPB_& block, int line, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char small[1024];
  va_list copy;
  va_copy(copy, ap);
  const int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  const char* level = levelName(block.level != 0 ? block.level : RAS1_DETAIL);
  if (n >= 0 && static_cast<std::size_t>(n) < sizeof small) {
    emit(block, line, level, small);
  } else if (n >= 0) {
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(&big[0], big.size(), format, ap);
    big.resize(static_cast<std::size_t>(n));
    emit(block, line, level, big.c_str());
  }
  va_end(ap);
  block.level = 0;
}

void RAS1_Reconfigure() {
  std::lock_guard<std::mutex> guard(g_lock);
  configureLocked();
  for (std::uint32_t* w : g_syncWords) *w += 1;
}
