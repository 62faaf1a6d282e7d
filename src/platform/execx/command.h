// Starting other programs.
//
// `Command` describes a program run the way the back end runs its helper
// tools: standard input empty, standard output and standard error discarded,
// the environment inherited, and the folder part of the program's path as
// working directory unless `SetDir` says otherwise. A program name without a
// "/" is looked up in the directories of PATH (as PATH is when `Command` is
// called) and runs in the current directory ("."); a name with a "/" is used
// as it is and runs in its own folder.
//
// `Run` starts the program and waits for it to exit; an exit status other than
// 0, a death by signal, or a failure to start is an error ("exit status 3",
// "signal: Terminated", "fork/exec /bin/x: No such file or directory").
// `StartDetached` starts the program and lets it run on: the program is not a
// child of this process (it is handed to the system's reaper), so nothing has
// to wait for it and it never lingers as a zombie; only a failure to start it
// is reported.
//
// `Start` starts the program as a child that the caller reaps, optionally as
// the leader of a new process group or session and with an environment of
// its own.
//
// The started program gets an empty signal mask and default SIGPIPE handling,
// whatever the calling thread has blocked or ignored.
//
// A Cmd is a value owned by its caller and used from one thread at a time;
// different Cmds may run concurrently.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"

namespace lumora::platform::execx {

class Cmd {
 public:
  // Prefer `Command`.
  Cmd(std::string program, std::vector<std::string> args);

  // The program's path after the PATH look-up (the name as given when the
  // look-up failed).
  const std::string& path() const { return path_; }
  const std::vector<std::string>& args() const { return args_; }
  // The working directory the program gets.
  const std::string& dir() const { return dir_; }
  void SetDir(std::string dir) { dir_ = std::move(dir); }
  // The whole environment of the program ("NAME=value" entries); without a
  // call the program inherits this process's environment.
  void SetEnv(std::vector<std::string> env) { env_ = std::move(env); }
  const std::optional<std::vector<std::string>>& env() const { return env_; }
  // Starts the program as the leader of a new process group.
  void SetNewProcessGroup(bool on) { new_process_group_ = on; }
  bool new_process_group() const { return new_process_group_; }
  // Starts the program in a new session (and so a new group).
  void SetNewSession(bool on) { new_session_ = on; }

  // Starts the program and waits until it has exited.
  Error Run() const;

  // Starts the program as a child of this process and returns its pid; the
  // caller must reap it (waitpid). Once per Cmd: a second call fails with
  // "exec: already started".
  Result<int> Start();
  // The pid of the program `Start` started, or 0.
  int pid() const { return pid_; }

  // Starts the program without keeping it as a child; returns once it has
  // started (or failed to).
  Error StartDetached() const;
  // As `StartDetached`, and returns the pid of the started program. The
  // program is not a child of this process: the pid is only good for
  // looking the process up and signalling it, never for waiting.
  Result<int> StartDetachedWithPid() const;

 private:
  std::string path_;
  std::vector<std::string> args_;
  std::string dir_;
  std::optional<std::vector<std::string>> env_;
  bool new_process_group_ = false;
  bool new_session_ = false;
  bool started_ = false;
  int pid_ = 0;
  Error lookup_error_;
};

// A command for `program` with `args` (not including the program itself).
Cmd Command(std::string program, std::vector<std::string> args = {});

// Opens a path or an address with the system's default handler: starts the
// system's opener (system_opener.h, by its absolute path) with it as the only
// argument and does not wait for it. Returns the error of starting it.
Error ShellOpenPath(std::string_view target);

// The full path of `program` as `Command` resolves it: a name with a "/" is
// returned as it is; otherwise the first directory of PATH (an empty entry
// meaning the current directory) that holds a regular executable file of that
// name. Fails with "exec: \"<name>\": executable file not found in $PATH".
Result<std::string> LookPath(std::string_view program);

}  // namespace lumora::platform::execx
