// ChildProcess: runs an external program (given by absolute path) in the background with its
// standard output and error in a log file, and stops it (SIGTERM, then SIGKILL) when the object
// goes. It inherits this process's environment unless it is given one ("NAME=value" words).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace lumbrake::test_support {

class ChildProcess {
 public:
  ChildProcess(std::vector<std::string> argv, std::filesystem::path log,
               std::optional<std::vector<std::string>> environment = std::nullopt)
      : log_(std::move(log)) {
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    std::vector<char*> env;
    if (environment) {
      for (std::string& word : *environment) env.push_back(word.data());
      env.push_back(nullptr);
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
      }
      // Absolute path: no PATH search between fork and exec.
      if (environment) {
        ::execve(args[0], args.data(), env.data());
      } else {
        ::execv(args[0], args.data());
      }
      ::_exit(127);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGTERM);
    if (!wait_for(std::chrono::seconds(3))) {
      ::kill(pid_, SIGKILL);
      wait_for(std::chrono::seconds(3));
    }
  }

  // Sends `signal_number` to the process (while it runs).
  void signal(int signal_number) const {
    if (pid_ > 0 && !status_) ::kill(pid_, signal_number);
  }

  // The exit status once the process has ended within `timeout`; nullopt while it runs.
  std::optional<int> wait_for(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
  }

  std::string log_text() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace lumbrake::test_support
