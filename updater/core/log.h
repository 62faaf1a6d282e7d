// The updater's own log (`UpdaterLogging`, `FileUpdaterLogger`): plain text
// lines appended to "<home>/Library/Logs/Lumora/updater.log", kept apart from
// the back end's logs so that a failed update can be traced after the updater
// has ended.
//
// A line is "<UTC time with milliseconds>Z [INFO|ERROR] <message>\n", e.g.
// "2025-03-01T08:15:30.250Z [INFO] Starting install ...". A message is
// written as it is (line breaks included). When the log folder or file cannot
// be made, opened or written, that one line goes to standard error as
// "[Lumora Updater] <line>"; the next line tries the file again. The file only
// grows; the updater runs for minutes and writes a few dozen lines a run.
//
// Thread-safe: each append, from making the folder to writing the line, is one
// step under the logger's lock, so lines from several threads never mix. The
// time is read and formatted before the lock. `info` and `error` never fail.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace lumora::updater {

class UpdaterLogging {
 public:
  virtual ~UpdaterLogging() = default;
  virtual void Info(std::string_view message) = 0;
  virtual void Error(std::string_view message) = 0;
};

struct UpdaterLogPaths {
  UpdaterLogPaths(const std::string& home_directory, const std::string& data_dir_name);
  std::string log_root;          // <home>/Library/Logs/<data dir name>
  std::string updater_log_file;  // <log root>/updater.log
};

// "2025-03-01T08:15:30.250Z": the time in UTC with milliseconds.
std::string FormatLogTime(std::chrono::system_clock::time_point t);

class FileUpdaterLogger final : public UpdaterLogging {
 public:
  using DateProvider = std::function<std::chrono::system_clock::time_point()>;
  // Receives a whole fallback line ("[Lumora Updater] ..."); standard error
  // unless a test gives another.
  using FallbackWriter = std::function<void(std::string_view)>;

  explicit FileUpdaterLogger(UpdaterLogPaths paths, DateProvider date_provider = nullptr,
                             FallbackWriter fallback = nullptr);

  // The process-wide logger: the user's home directory (HOME, else the
  // password database) and "Lumora", the system clock. Never destroyed.
  static FileUpdaterLogger& Shared();

  void Info(std::string_view message) override { Append("INFO", message); }
  void Error(std::string_view message) override { Append("ERROR", message); }

  const UpdaterLogPaths& paths() const { return paths_; }

 private:
  void Append(std::string_view level, std::string_view message);
  bool WriteLine(const std::string& line);

  const UpdaterLogPaths paths_;
  const DateProvider date_provider_;
  const FallbackWriter fallback_;
  std::mutex mu_;
};

}  // namespace lumora::updater
