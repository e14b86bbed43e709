// A stand-in "new build" for the self-update tests: records how it was started and exits.
//
// It writes to the file named by LUMBRAKE_RECORD_ARGS_TO the path of its own executable and then
// each of its argument words, argv[0] included, each ended by a NUL byte. On standard error it
// writes "new build started" and a line break.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  const char* record_to = std::getenv("LUMBRAKE_RECORD_ARGS_TO");
  if (record_to == nullptr) {
    std::fputs("record_args: LUMBRAKE_RECORD_ARGS_TO is not set\n", stderr);
    return 3;
  }
  std::ofstream out(record_to, std::ios::binary | std::ios::trunc);
  const std::string executable = std::filesystem::read_symlink("/proc/self/exe").string();
  out.write(executable.c_str(), static_cast<std::streamsize>(executable.size() + 1));
  for (int i = 0; i < argc; ++i) {
    const std::string word = argv[i];
    out.write(word.c_str(), static_cast<std::streamsize>(word.size() + 1));
  }
  out.close();
  if (!out) {
    std::fputs("record_args: cannot write the record\n", stderr);
    return 3;
  }
  std::fputs("new build started\n", stderr);
  return 0;
}
