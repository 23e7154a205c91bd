// What every fuzz target shares: the run state an input meets (the real
// environment, a window shown nowhere, the module registered, a hive folder
// of its own) and the way back after a runtime error.
//
// A runtime error is a fine outcome for any input: the trap of the unit
// tests turns it into an exception, and Recover puts the state back as the
// end of a statement would find it. A crash, a leak or undefined behaviour
// is what the fuzzer looks for.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/consoleio.h"
#include "runtime/channels.h"
#include "runtime/console.h"
#include "runtime/state.h"
#include "runtime/text.h"
#include "tests/runtime_support.h"

inline const ModuleRecord kFuzzModule{nullptr, 7, "Velmora"};

// A folder of this process's own, made once, for the hive a failing
// platform call writes to and for the files an input becomes; it goes when
// the fuzzer ends, and stays after a crash with the input's file in it.
inline const std::string& FuzzFolder() {
  // Plain bytes, not a string: the string below registers the exit handler
  // while it is being made, so it is destroyed before the handler runs.
  static char made[] = "/tmp/velmora-fuzz-XXXXXX";
  static const std::string folder = [] {
    if (!mkdtemp(made)) {
      std::perror("mkdtemp");
      std::abort();
    }
    setenv("XDG_CONFIG_HOME", made, 1);
    setenv("XDG_CONFIG_DIRS", made, 1);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(made, ignored);
    });
    return std::string(made);
  }();
  return folder;
}

// The state at the start of the conversion's first statement.
inline void FuzzStart() {
  FuzzFolder();
  RealEnvSet();
  ConsoleIo.face = CfNone;
  ConsoleReset();
  Runtime.console.window = true;
  Runtime.console.alive = true;
  Runtime.frame.interruptionEnabled = true;
  Runtime.errors.trap = ThrowingTrap;
  Runtime.frame.ending = false;
  RtSetModule(&kFuzzModule);
}

// After a runtime error (or at the end of an input): no operand left on the
// text stack, every channel closed, errors reported again, the real
// environment as the frame sets it.
inline void Recover() {
  TextStackDiscard();
  try {
    ChannelsCloseAll();
  } catch (const RaisedError&) {
  }
  Runtime.frame.ending = false;
  RealEnvSet();
  // The screen fills with what the reader prints; a full one only scrolls.
  if (!Runtime.console.alive) FuzzStart();
}

// The input as a file of the fuzz folder.
inline std::string FuzzFile(const std::string& name, const uint8_t* data, size_t size) {
  std::string path = FuzzFolder() + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || (size > 0 && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0) {
    std::perror(path.c_str());
    std::abort();
  }
  return path;
}

// The reader opens bare names, so an input runs in the fuzz folder; between
// inputs the process is back where libFuzzer keeps its corpus by relative
// names.
struct InFolder {
  int back = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  InFolder() {
    if (back < 0 || chdir(FuzzFolder().c_str()) != 0) __builtin_trap();
  }
  ~InFolder() {
    if (fchdir(back) != 0) __builtin_trap();
    close(back);
  }
};
