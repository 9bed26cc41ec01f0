// A private temporary directory per test, removed afterwards.
#pragma once

#include <filesystem>
#include <string>

namespace tovira::testing {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes a fixture file, making its folders first.
void write(const std::filesystem::path& path, const std::string& body);

// Runs a shell command and returns its standard output (stderr passes through).
std::string run_command(const std::string& command, int* status = nullptr);

}  // namespace tovira::testing
