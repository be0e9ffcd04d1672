// Test support: runs one of the project's programs (no shell) and collects
// its exit status and output; reads and writes whole files.
#ifndef CORE_PROGRAM_RUNNER_H
#define CORE_PROGRAM_RUNNER_H

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace testsupport {

struct ProgramResult {
  int status = -1;  // exit status, or 1000 + signal number
  std::string out, err;
};

inline std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void spit(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Runs $MOTIONSEG_BIN/<program> (default bin/<program>) with the arguments;
// scratchDir receives the capture files.
inline ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                                const std::string& scratchDir) {
  const char* bin = std::getenv("MOTIONSEG_BIN");
  const std::string path = std::string(bin ? bin : "bin") + "/" + program;
  // Tests run in parallel processes: the capture files carry the process id.
  const std::string tag = program + "_" + std::to_string(getpid());
  const std::string out = scratchDir + tag + "_stdout.txt";
  const std::string err = scratchDir + tag + "_stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  ProgramResult result;
  if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  result.out = slurp(out);
  result.err = slurp(err);
  return result;
}

}  // namespace testsupport

#endif  // CORE_PROGRAM_RUNNER_H
