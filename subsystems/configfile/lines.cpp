// The line grammar of the environment file, and the split of the file into
// the line store with the file line number of every line.
#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "configfile/configfile.h"
#include "foundation/trace.h"

TZN_TRACE_UNIT();

namespace {

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
constexpr std::size_t kByteOrderMarkLength = 3;

bool startsWithByteOrderMark(std::string_view line) {
  return line.size() >= kByteOrderMarkLength && std::memcmp(line.data(), kByteOrderMark, kByteOrderMarkLength) == 0;
}

// The store's lines share one copy of the file's text (TZN::String's
// pieces) rather than holding an allocation each. Counting first lets the
// store take its block in one allocation instead of growing by one slot per
// line; the count's pass also notes where blank lines were dropped.
template <typename Text>
void splitIntoStore(Text&& contents, TZN::Array<TZN::String>& lines, FileLineNumbers* numbers) {
  const std::string_view text = contents.view();
  TZN::ByteScanner scan(text.data(), text.size(), '\n');
  if (numbers != nullptr) numbers->start(lines.getSize());
  unsigned int count = 0;
  unsigned int fileLine = 1;
  std::size_t start = 0;
  for (;;) {
    const std::size_t stop = scan.next();
    if (stop > start) {
      ++count;
      if (numbers != nullptr) numbers->addLine(fileLine);
    }
    if (stop >= text.size()) break;
    start = stop + 1;
    ++fileLine;
  }
  if (count == 0) return;
  lines.reserveCapacity(lines.getSize() + count);
  TZN::String::forEachPiece(std::forward<Text>(contents), '\n',
                            [&lines](TZN::String&& line) { lines.append(std::move(line)); });
}

}  // namespace

EnvLine readEnvLine(std::string_view line, bool firstLine) {
  EnvLine read;
  line = envLineText(line, firstLine);
  read.text = line;
  // The "=" is looked for in this line only, never on through the text.
  const void* eq = std::memchr(line.data(), '=', line.size());
  if (eq != nullptr) read.eq = static_cast<std::size_t>(static_cast<const char*>(eq) - line.data());
  return read;
}

EnvLine readStoreLine(const TZN::Array<TZN::String>& lines, unsigned int index) {
  return readEnvLine(lines[index].view(), index == 0);
}

void splitStoreLine(const TZN::Array<TZN::String>& lines, unsigned int index, TZN::String& key,
                    TZN::String& value) {
  const std::string_view body = readStoreLine(lines, index).text;
  tokenizeKeyValuePair(TZN::String(body.data(), static_cast<unsigned int>(body.size())), key, value);
}

bool replaceStoreLineValue(TZN::Array<TZN::String>& lines, unsigned int index, const TZN::String& value) {
  TZN::String& line = lines[index];
  const std::string_view body = readStoreLine(lines, index).text;
  const std::size_t eq = body.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  // Everything up to the "=" (a byte order mark included) stays, and so
  // does the line end of a CR LF file.
  const unsigned int keep = static_cast<unsigned int>(body.data() - line.data() + eq + 1);
  const bool carriageReturn = body.data() + body.size() < line.data() + line.length();
  line.erase(keep);
  line.append(value);
  if (carriageReturn) line.append('\r');
  return true;
}

void removeStoreLine(TZN::Array<TZN::String>& lines, unsigned int index) {
  // The byte order mark belongs to the file, not to its first line.
  const bool movesMark = index == 0 && startsWithByteOrderMark(lines[0].view()) && lines.getSize() > 1;
  lines.remove(index);
  if (movesMark && !startsWithByteOrderMark(lines[0].view())) lines[0] = TZN::String(kByteOrderMark) + lines[0];
}

bool storeLineEndsInCarriageReturn(const TZN::Array<TZN::String>& lines, unsigned int index) {
  const TZN::String& line = lines[index];
  return !line.empty() && line.at(line.length() - 1) == '\r';
}

void FileLineNumbers::start(unsigned int firstIndex) {
  // A line's number is its predecessor's plus one unless blank lines came
  // between them; only those jumps are kept (addLine).
  first_ = firstIndex;
  count_ = 0;
  next_ = 1;
  jumps_.clear();
}

unsigned int FileLineNumbers::of(unsigned int index) const {
  if (index < first_ || index - first_ >= count_) return 0;
  const unsigned int k = index - first_;
  // The last jump at or before k.
  auto after = std::upper_bound(jumps_.begin(), jumps_.end(), k,
                                [](unsigned int v, const std::pair<unsigned int, unsigned int>& j) { return v < j.first; });
  if (after == jumps_.begin()) return k + 1;
  --after;
  return after->second + (k - after->first);
}

void parseFileContentsIntoArray(const TZN::String& contents, TZN::Array<TZN::String>& lines) {
  TZN_TRACE_FUNCTION();
  splitIntoStore(contents, lines, nullptr);
  TZN_RETURN_VOID();
}

void parseFileContentsIntoArray(TZN::String&& contents, TZN::Array<TZN::String>& lines, FileLineNumbers* numbers) {
  TZN_TRACE_FUNCTION();
  splitIntoStore(std::move(contents), lines, numbers);
  // A text without lines is never split, so it is not taken over there.
  contents.clear();
  TZN_RETURN_VOID();
}
