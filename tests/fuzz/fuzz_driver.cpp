// A small stand-in for libFuzzer, so that the fuzz targets run in the ordinary
// (gcc, sanitizer) test build: it replays every file of the corpus folders given,
// then feeds random and mutated inputs from a fixed seed until the run count or
// the time bound is reached. An input that ends the process (a sanitizer report,
// an abort, an uncaught exception) is written to "fuzz-crash-<target>" in the
// working folder and printed escaped, so it can join the corpus.
//
//   <target> [--runs N] [--seconds S] [--seed K] [--max-len L] folder...
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace {

std::string g_target = "fuzz";
std::string g_current;  // the input being run

// Called on the way out of a failed run (best effort: the process is ending).
void dump_current() {
  static bool dumped = false;
  if (dumped) return;
  dumped = true;
  const std::string path = "fuzz-crash-" + g_target;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f) {
    std::fwrite(g_current.data(), 1, g_current.size(), f);
    std::fclose(f);
  }
  std::string text = "\n==fuzz== failing input (" + std::to_string(g_current.size()) +
                     " bytes) written to " + path + ": \"";
  for (unsigned char c : g_current) {
    if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
      text += static_cast<char>(c);
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      text += esc;
    }
  }
  text += "\"\n";
  (void)!::write(2, text.data(), text.size());
}

void on_fatal_signal(int sig) {
  dump_current();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void run_one(const std::string& input) {
  g_current = input;
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(g_current.data()), g_current.size());
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One random change in the manner of libFuzzer's mutators.
void mutate(std::string& s, const std::vector<std::string>& corpus, std::mt19937_64& rng,
            std::size_t max_len) {
  auto pick = [&rng](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  static const char* const tokens[] = {"&",
                                       "=",
                                       "%",
                                       "%ff",
                                       "%00",
                                       "%2",
                                       "\r\n",
                                       "\r\n\r\n",
                                       "-",
                                       "-1",
                                       "0",
                                       "4294967296",
                                       "99999999999999999999",
                                       "e",
                                       "i",
                                       ":",
                                       "d",
                                       "l",
                                       "\t",
                                       "\n",
                                       "\xc3",
                                       "\xff"};
  switch (rng() % 9) {
    case 0:  // flip a bit
      if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << (rng() % 8));
      break;
    case 1:  // set a byte
      if (!s.empty()) s[pick(s.size())] = static_cast<char>(rng());
      break;
    case 2:  // insert a byte
      s.insert(s.begin() + static_cast<std::ptrdiff_t>(pick(s.size() + 1)),
               static_cast<char>(rng()));
      break;
    case 3:  // erase a range
      if (!s.empty()) {
        const std::size_t at = pick(s.size());
        s.erase(at, 1 + pick(std::min<std::size_t>(16, s.size() - at)));
      }
      break;
    case 4:  // duplicate a range
      if (!s.empty()) {
        const std::size_t at = pick(s.size());
        const std::size_t n = 1 + pick(std::min<std::size_t>(32, s.size() - at));
        s.insert(pick(s.size() + 1), s.substr(at, n));
      }
      break;
    case 5:  // insert a token that parsers care about
      s.insert(pick(s.size() + 1), tokens[pick(std::size(tokens))]);
      break;
    case 6:  // splice a piece of another corpus entry
      if (!corpus.empty()) {
        const std::string& other = corpus[pick(corpus.size())];
        if (!other.empty()) {
          const std::size_t at = pick(other.size());
          s.insert(pick(s.size() + 1), other.substr(at, 1 + pick(other.size() - at)));
        }
      }
      break;
    case 7:  // replace a run of digits with another number
    {
      const std::size_t at = s.find_first_of("0123456789", pick(s.size() + 1));
      if (at != std::string::npos) {
        const std::size_t end = s.find_first_not_of("0123456789", at);
        static const char* const numbers[] = {"0",
                                              "1",
                                              "-1",
                                              "255",
                                              "256",
                                              "65535",
                                              "65536",
                                              "2147483647",
                                              "2147483648",
                                              "-2147483649",
                                              "9223372036854775808"};
        s.replace(at, (end == std::string::npos ? s.size() : end) - at,
                  numbers[pick(std::size(numbers))]);
      }
      break;
    }
    default:  // truncate
      if (!s.empty()) s.resize(pick(s.size()));
      break;
  }
  if (s.size() > max_len) s.resize(max_len);
}

}  // namespace

int main(int argc, char** argv) {
  long long runs = 10000;
  double seconds = 2;
  unsigned long long seed = 1;
  std::size_t max_len = 4096;
  std::vector<std::filesystem::path> folders;
  g_target = std::filesystem::path(argv[0]).filename().string();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 < argc && arg == "--runs") {
      runs = std::atoll(argv[++i]);
    } else if (i + 1 < argc && arg == "--seconds") {
      seconds = std::atof(argv[++i]);
    } else if (i + 1 < argc && arg == "--seed") {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (i + 1 < argc && arg == "--max-len") {
      max_len = static_cast<std::size_t>(std::atoll(argv[++i]));
    } else {
      folders.emplace_back(arg);
    }
  }
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(dump_current);
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::signal(sig, on_fatal_signal);
  std::set_terminate([] {
    dump_current();
    std::abort();
  });

  std::vector<std::string> corpus;
  for (const auto& folder : folders) {
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_regular_file(folder)) files.push_back(folder);
    if (std::filesystem::is_directory(folder))
      for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) corpus.push_back(read_file(f));
  }
  for (const std::string& input : corpus) run_one(input);
  run_one(std::string());

  std::mt19937_64 rng(seed);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds));
  long long done = 0;
  for (; done < runs && std::chrono::steady_clock::now() < deadline; ++done) {
    std::string input;
    if (corpus.empty() || rng() % 8 == 0) {
      input.resize(rng() % 64);
      for (char& c : input) c = static_cast<char>(rng());
    } else {
      input = corpus[rng() % corpus.size()];
    }
    const int changes = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < changes; ++i) mutate(input, corpus, rng, max_len);
    run_one(input);
  }
  std::printf("%s: %zu corpus inputs and %lld mutated inputs ran\n", g_target.c_str(),
              corpus.size(), done);
  return 0;
}
