// What the channel tests share: files read and written whole, names pushed
// as temporaries, a close of one channel, and a folder of the test's own.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/os.h"
#include "tests/runtime_support.h"
#include "runtime/channels.h"
#include "runtime/text.h"
#include "runtime/text_inline.h"

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline void PushText(const std::string& s) {
  TextPushTemp(reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint32_t>(s.size()));
}

inline void Close(int32_t channel) {
  const int32_t list[2] = {1, channel};
  RtClose(list);
}

// An empty folder, current while the test runs, and beside it a folder for
// the user hive, where error translation records the system code. Leaving
// puts the platform table back, closes every channel, empties the operand
// stack, and removes both folders. A fixture holds it after its error trap,
// so the channels close while the trap still catches their errors.
struct ChannelFolder {
  fs::path dir;
  fs::path config;
  fs::path old;

  ChannelFolder() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    dir = fs::temp_directory_path() /
          ("velmora-" + std::string(test->test_suite_name()) + "-" + std::to_string(getpid()) + "-" + test->name());
    config = dir.string() + "-config";
    fs::remove_all(dir);
    fs::remove_all(config);
    fs::create_directories(dir);
    fs::create_directories(config);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    old = fs::current_path();
    fs::current_path(dir);
  }
  ~ChannelFolder() {
    Os = OsDefaults;
    try {
      ChannelsCloseAll();
    } catch (const RaisedError&) {
    }
    TextStackDiscard();
    fs::current_path(old);
    fs::remove_all(dir);
    fs::remove_all(config);
  }
  ChannelFolder(const ChannelFolder&) = delete;
  ChannelFolder& operator=(const ChannelFolder&) = delete;
};
