#pragma once
// A shell command a test runs (the probe, an independent decoder), with
// what it printed.

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace orvane::test {

struct command_result {
  int status = -1;  // the exit status; -1 when it did not exit normally
  std::string output;  // standard output and standard error together
};

inline command_result run_command(const std::string& command) {
  command_result result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) {
    result.output = "popen failed";
    return result;
  }
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.output.append(buffer, n);
  const int status = ::pclose(pipe);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

}  // namespace orvane::test
