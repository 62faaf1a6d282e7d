// A stand-in for the patcher `hpatchz`: same command line
// ([-s-<cache size>] old patch new) and exit codes (0 success, 1 bad options,
// 2 old file unreadable, 3 patch file unreadable, 4 output not writable).
// The patch file is a small script of lines, read in order:
//   sleep <seconds>     wait before going on
//   pidfile <path>      write this process's id to the path
//   print <text>        print the text on standard output
//   fail <code> <text>  print the text on standard error, exit with the code
//   data                the rest of the file, appended to the old file's
//                       bytes, is the new file
// Every run first prints "args:" and its arguments on standard output.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::cout << "args:";
  for (const auto& a : args) std::cout << " " << a;
  std::cout << std::endl;
  std::size_t i = 0;
  if (i < args.size() && args[i].rfind("-s-", 0) == 0) {
    if (args[i].size() == 3) return 1;
    ++i;
  }
  if (args.size() - i != 3) {
    std::cerr << "usage: hpatchz [-s-cache] oldFile diffFile outNewFile" << std::endl;
    return 1;
  }
  std::ifstream old_in(args[i], std::ios::binary);
  if (!old_in) return 2;
  std::ifstream patch_in(args[i + 1], std::ios::binary);
  if (!patch_in) return 3;
  std::string old((std::istreambuf_iterator<char>(old_in)), std::istreambuf_iterator<char>());
  std::string line;
  while (std::getline(patch_in, line)) {
    std::istringstream words(line);
    std::string cmd;
    words >> cmd;
    std::string rest;
    std::getline(words >> std::ws, rest);
    if (cmd == "sleep") {
      std::this_thread::sleep_for(
          std::chrono::milliseconds(static_cast<long>(std::atof(rest.c_str()) * 1000)));
    } else if (cmd == "pidfile") {
      std::ofstream(rest) << ::getpid() << std::endl;
    } else if (cmd == "print") {
      std::cout << rest << std::endl;
    } else if (cmd == "fail") {
      std::istringstream r(rest);
      int code = 1;
      r >> code;
      std::string text;
      std::getline(r >> std::ws, text);
      std::cerr << text << std::endl;
      return code;
    } else if (cmd == "data") {
      std::string data((std::istreambuf_iterator<char>(patch_in)),
                       std::istreambuf_iterator<char>());
      std::ofstream out(args[i + 2], std::ios::binary | std::ios::trunc);
      if (!out) return 4;
      out << old << data;
      return out ? 0 : 4;
    }
  }
  return 0;
}
