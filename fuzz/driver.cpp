// A plain driver for the fuzz targets when they are built without libFuzzer:
// runs the target over the files and directories named on the command line,
// or with "--random COUNT [SEED]" over generated inputs made of fragments
// and random bytes: the target's own (FUZZ_FRAGMENTS in fuzz-check.h), or
// markup for the document scanners.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);
extern "C" __attribute__((weak)) const char *const *kivo_fuzz_fragments(std::size_t *count);

namespace {

void run(const std::string &bytes)
{
  // An exact-size heap copy, so that a read past the end shows under the sanitizer.
  std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
  LLVMFuzzerTestOneInput(copy.data(), copy.size());
}

void run_file(const std::filesystem::path &path)
{
  std::ifstream in(path, std::ios::binary);
  run(std::string(std::istreambuf_iterator<char>(in), {}));
}

std::string random_input(std::mt19937 &rng)
{
  static const char *const markup[] = {
      "<", ">", "</", "/>", "<!--", "-->", "--", "<!", "<a href=", "<img src=", "<base href=", "<style>",
      "</style>", " style=\"", "url(", ")", "\"", "'", "&amp;", "&#", "&#x", ";", "=", " ", "\n", "\r",
      "@import ", "/*", "*/", "\\", "\\41 ", "srcset=\"", " 1x,", "<meta http-equiv=refresh content=\"",
      "0;URL=", "<link rel=stylesheet href=", "x.png", "http://o/", "{", "}", ",", "!important", "12px",
      "<meta name=robots content=nofollow>", "<form action=", "<video poster=", "<source srcset=",
  };
  const char *const *fragments = markup;
  std::size_t count = sizeof markup / sizeof *markup;
  if (kivo_fuzz_fragments)
    fragments = kivo_fuzz_fragments(&count);
  std::string s;
  int pieces = rng() % 40;
  for (int i = 0; i < pieces; ++i) {
    if (rng() % 4 == 0)
      s += static_cast<char>(rng() % 256);
    else
      s += fragments[rng() % count];
  }
  return s;
}

} // namespace

int main(int argc, char **argv)
{
  LLVMFuzzerInitialize(&argc, &argv);
  if (argc >= 3 && strcmp(argv[1], "--random") == 0) {
    long count = strtol(argv[2], nullptr, 10);
    std::mt19937 rng(argc >= 4 ? strtoul(argv[3], nullptr, 10) : 1);
    for (long i = 0; i < count; ++i)
      run(random_input(rng));
    printf("%ld random inputs\n", count);
    return 0;
  }
  long files = 0;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path arg(argv[i]);
    if (std::filesystem::is_directory(arg)) {
      for (const auto &entry : std::filesystem::recursive_directory_iterator(arg))
        if (entry.is_regular_file())
          run_file(entry.path()), ++files;
    } else {
      run_file(arg), ++files;
    }
  }
  printf("%ld files\n", files);
  return 0;
}
