#pragma once
// A private temporary directory that stands alone on PATH, holding fake outside tools
// written as shell scripts. PATH is restored and the directory removed on destruction.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

class FakeToolDir {
 public:
  FakeToolDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvalcast-fake-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
    if (const char* old = std::getenv("PATH")) savedPath_ = old;
    setenv("PATH", dir_.c_str(), 1);
  }
  ~FakeToolDir() {
    if (savedPath_) setenv("PATH", savedPath_->c_str(), 1);
    else unsetenv("PATH");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  FakeToolDir(const FakeToolDir&) = delete;
  FakeToolDir& operator=(const FakeToolDir&) = delete;

  const std::string& Dir() const { return dir_; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Writes an executable /bin/sh script; "$DIR" in body names this directory.
  void Tool(const std::string& name, const std::string& body) const { ToolIn(dir_, name, body); }

  // A sub-folder, made on first use, for tests that put several folders on PATH.
  std::string Folder(const std::string& name) const {
    std::string sub = Path(name);
    std::filesystem::create_directories(sub);
    return sub;
  }

  // Writes the script into `folder`; without `executable` it gets no execute bits.
  void ToolIn(const std::string& folder, const std::string& name, const std::string& body,
              bool executable = true) const {
    std::string file = folder + "/" + name;
    {
      std::ofstream out(file, std::ios::trunc);
      out << "#!/bin/sh\nDIR='" << dir_ << "'\n" << body << "\n";
    }
    chmod(file.c_str(), executable ? 0755 : 0644);
  }

  // The contents of a file in the directory, or "<missing>".
  std::string read(const std::string& name) const {
    std::ifstream in(Path(name));
    if (!in) return "<missing>";
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string dir_;
  std::optional<std::string> savedPath_;
};

// Sets an environment variable for the life of the object, then puts back what
// was there before.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (saved_) setenv(name_.c_str(), saved_->c_str(), 1);
    else unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};
