// Test support for everything that reads or writes the hives: a temporary
// folder, an environment variable set for a scope, and both hives moved
// into a temporary folder so that no test touches the real ones.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

struct TempFolder {
  std::filesystem::path path;
  TempFolder() {
    char pattern[] = "/tmp/velmora-test.XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TempFolder() { std::filesystem::remove_all(path); }
  std::string operator/(const char* name) const { return (path / name).string(); }
};

struct EnvScope {
  std::string name;
  std::string old;
  bool had;
  EnvScope(const char* n, const char* value) : name(n) {
    const char* o = getenv(n);
    had = o != nullptr;
    if (had) old = o;
    if (value)
      setenv(n, value, 1);
    else
      unsetenv(n);
  }
  ~EnvScope() {
    if (had)
      setenv(name.c_str(), old.c_str(), 1);
    else
      unsetenv(name.c_str());
  }
};

inline std::string ReadAll(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteAll(const std::string& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

// HKEY_CURRENT_USER in <temp>/user/orvalis/user.reg, HKEY_LOCAL_MACHINE in
// <temp>/machine/orvalis/system.reg.
struct HiveScope {
  TempFolder folder;
  std::string userHive = folder / "user/orvalis/user.reg";
  std::string machineHive = folder / "machine/orvalis/system.reg";
  EnvScope user{"XDG_CONFIG_HOME", (folder / "user").c_str()};
  EnvScope machine{"XDG_CONFIG_DIRS", (folder / "machine").c_str()};
};
