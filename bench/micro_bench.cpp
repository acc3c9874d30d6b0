// Micro-benchmarks of the hot paths of one configure run: the line split,
// the key lookups, the merge, and one encryption and decryption. The file
// shapes match bench/geninstall.cpp (settings, comments, the list a third of
// the way down, entries spread over the rest); entry values are random
// base64 of an encrypted entry's length, since only their size matters here.
//
// Run: build-bench/bench/tzn_micro_bench [--benchmark_filter=REGEX]
// The encryption cases use a scratch keystore, never the user's own.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "configfile/configfile.h"
#include "cipher/cipher.h"
#include "foundation/modulestate.h"
#include "tzn/cry.h"
#include "tzn/msg.h"
#include "tzn/tznstring.h"

namespace {

// The length of a stored DSUSER value: header, base64 of IV, ciphertext of
// an 80-byte definition, and tag.
constexpr std::size_t kEncryptedValueLength = 16 + 4 * ((12 + 80 + 16 + 2) / 3);

struct Installation {
  TZN::String contents;
  std::vector<std::string> names;  // the listed DSUSER names, in list order
};

Installation makeInstallation(long lines, long sources) {
  static const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 random(static_cast<unsigned int>(lines * 7919 + sources));
  Installation inst;
  std::string text = "# Portal server environment file.\n\n";
  const long listAt = lines / 3;
  const long stride = (lines - listAt - 1) / sources;
  long entry = 1;
  for (long i = 2; i < lines; ++i) {
    if (i == listAt) {
      text += "ZEL_ODBC_DSN_LIST=";
      for (long k = 1; k <= sources + 1; ++k) {
        std::string name = "DSUSER" + std::to_string(k);
        text += (k > 1 ? " " : "") + name;
        inst.names.push_back(name);
      }
      text += '\n';
    } else if (i > listAt && entry <= sources && (i - listAt - 1) % stride == stride / 2) {
      text += "DSUSER" + std::to_string(entry++) + "={AES256:bench00}";
      for (std::size_t c = 16; c < kEncryptedValueLength; ++c) text += kBase64[random() % 64];
      text += '\n';
    } else if (i % 40 == 0) {
      text += '\n';
    } else if (i % 40 == 1) {
      text += "# section " + std::to_string(i / 40) + ": settings read by the portal server at start-up\n";
    } else {
      text += "PORTAL_SETTING_" + std::to_string(i) + "=/opt/portal/data/cache\n";
    }
  }
  inst.contents = TZN::String(std::move(text));
  return inst;
}

void sizeArgs(benchmark::internal::Benchmark* b) {
  b->Args({300, 10})->Args({10000, 100})->Args({100000, 1000});
  b->ArgNames({"lines", "sources"});
}

void BM_ParseFileContents(benchmark::State& state) {
  const Installation inst = makeInstallation(state.range(0), state.range(1));
  for (auto _ : state) {
    TZN::Array<TZN::String> lines;
    parseFileContentsIntoArray(inst.contents, lines);
    benchmark::DoNotOptimize(lines.getSize());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * inst.contents.length());
}
BENCHMARK(BM_ParseFileContents)->Apply(sizeArgs)->Unit(benchmark::kMicrosecond);

// The lookups one run makes: the list, then every listed name with its
// position. The listed name without a line is looked up too, as the run
// does, and walks the whole store.
void BM_RunLookups(benchmark::State& state) {
  const Installation inst = makeInstallation(state.range(0), state.range(1));
  TZN::Array<TZN::String> lines;
  parseFileContentsIntoArray(inst.contents, lines);
  std::vector<TZN::String> names;
  for (const std::string& n : inst.names) names.emplace_back(n.c_str());
  const TZN::String listKey(kDsnListKey);
  // As a run does it: one scan for the list, then the listed names through
  // an index of the listed keys built once.
  for (auto _ : state) {
    TZN::String value;
    benchmark::DoNotOptimize(getKeyValueFromFileLines(lines, listKey, value, nullptr));
    const KeyLineIndex keys(lines, value);
    for (const TZN::String& name : names) {
      int index = -1;
      benchmark::DoNotOptimize(getKeyValueFromFileLines(keys, name, value, &index));
    }
  }
  state.counters["lookups"] = static_cast<double>(names.size() + 1);
}
BENCHMARK(BM_RunLookups)->Apply(sizeArgs)->Unit(benchmark::kMillisecond);

void setUserProperties(std::initializer_list<const char*> words) {
  m_propsArray.clear();
  for (const char* w : words) m_propsArray.append(TZN::String(w));
  m_propsArraySize = static_cast<int>(m_propsArray.getSize());
}

// The merge of one stored definition: arg 0 is an entry of another data
// source (what most entries of a run are), arg 1 the matching entry with
// one changed and one new property.
void BM_ProcessDatasourceLines(benchmark::State& state) {
  const bool matching = state.range(0) != 0;
  setUserProperties({"UID=bob", "TIMEOUT=30"});
  const TZN::String stored("DSN=ds17;UID=user17;PWD=secret17;SRV=db17.example.com;DATABASE=portal17");
  const TZN::String name(matching ? "ds17" : "ds18");
  for (auto _ : state) {
    TZN::String line = stored;
    bool matchFound = false;
    bool updateLine = false;
    benchmark::DoNotOptimize(processDatasourceLines(line, name, false, false, &matchFound, &updateLine));
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(BM_ProcessDatasourceLines)->Arg(0)->Arg(1)->ArgName("matching");

// The merge with many properties on the command line: the stored entry
// holds arg properties, and the user changes half of them (in another
// letter case) and adds as many new ones. The work should grow with arg,
// not with its square: 8,000 within 10x of 800.
void BM_ProcessDatasourceLinesManyProperties(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::string stored = "DSN=many";
  std::vector<std::string> words;
  for (int i = 0; i < count; ++i) stored += ";KEY" + std::to_string(i) + "=value" + std::to_string(i);
  for (int i = 0; i < count / 2; ++i) words.push_back("key" + std::to_string(i) + "=changed");
  for (int i = 0; i < count - count / 2; ++i) words.push_back("NEW" + std::to_string(i) + "=added");
  m_propsArray.clear();
  m_propsArray.reserveCapacity(static_cast<unsigned int>(words.size()));
  for (const std::string& w : words) m_propsArray.append(TZN::String(w));
  m_propsArraySize = static_cast<int>(m_propsArray.getSize());
  const TZN::String storedText(stored);
  const TZN::String name("many");
  for (auto _ : state) {
    TZN::String line = storedText;
    bool matchFound = false;
    bool updateLine = false;
    benchmark::DoNotOptimize(processDatasourceLines(line, name, false, false, &matchFound, &updateLine));
    benchmark::DoNotOptimize(line.data());
  }
  state.SetComplexityN(count);
}
BENCHMARK(BM_ProcessDatasourceLinesManyProperties)
    ->Arg(800)
    ->Arg(8000)
    ->Arg(80000)
    ->ArgName("properties")
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

const TZN::String& samplePlain() {
  static const TZN::String text("\"DSN=ds17;UID=user17;PWD=secret17;SRV=db17.example.com;DATABASE=portal17\"");
  return text;
}

std::vector<char>& requestBuffer() {
  static std::vector<char> buffer(TZN_REQUEST_CAPACITY, '\0');
  return buffer;
}

void BM_EncryptString(benchmark::State& state) {
  char* buffer = requestBuffer().data();
  for (auto _ : state) {
    TZN::String encrypted;
    if (encryptString(samplePlain(), encrypted, &buffer) != STATUS_OK) state.SkipWithError("encryption failed");
    benchmark::DoNotOptimize(encrypted.data());
  }
}
BENCHMARK(BM_EncryptString);

void BM_DecryptString(benchmark::State& state) {
  char* buffer = requestBuffer().data();
  TZN::String encrypted;
  if (encryptString(samplePlain(), encrypted, &buffer) != STATUS_OK) {
    state.SkipWithError("encryption failed");
    return;
  }
  for (auto _ : state) {
    TZN::String plain;
    if (decryptString(encrypted, plain, &buffer) != STATUS_OK) state.SkipWithError("decryption failed");
    benchmark::DoNotOptimize(plain.data());
  }
}
BENCHMARK(BM_DecryptString);

// What one decryption would cost if the key file were read on every call:
// the service's key cache is emptied before each one. The difference to
// BM_DecryptString is the once-per-process start-up share of the key.
void BM_DecryptStringKeyRead(benchmark::State& state) {
  char* buffer = requestBuffer().data();
  TZN::String encrypted;
  if (encryptString(samplePlain(), encrypted, &buffer) != STATUS_OK) {
    state.SkipWithError("encryption failed");
    return;
  }
  for (auto _ : state) {
    CRY_ResetKeyCache();
    TZN::String plain;
    if (decryptString(encrypted, plain, &buffer) != STATUS_OK) state.SkipWithError("decryption failed");
    benchmark::DoNotOptimize(plain.data());
  }
}
BENCHMARK(BM_DecryptStringKeyRead);

// A scratch keystore for the process, removed at exit.
class ScratchKeystore {
 public:
  ScratchKeystore() {
    const char* tmp = std::getenv("TMPDIR");
    folder_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tzn-bench-keys.XXXXXX";
    if (::mkdtemp(&folder_[0]) == nullptr) {
      std::perror("tzn_micro_bench: mkdtemp");
      std::exit(1);
    }
    ::setenv("TAVREN_KEYSTORE", (folder_ + "/keyfiles").c_str(), 1);
  }
  ~ScratchKeystore() {
    CRY_ResetKeyCache();
    std::error_code error;
    std::filesystem::remove_all(folder_, error);
  }
  ScratchKeystore(const ScratchKeystore&) = delete;
  ScratchKeystore& operator=(const ScratchKeystore&) = delete;

 private:
  std::string folder_;
};

}  // namespace

int main(int argc, char** argv) {
  ScratchKeystore keystore;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
