// Setup: points the runtime at its message library and help folder by
// writing "TESSEL" and "HELP" into the ENV key, in the machine hive (or the
// user hive when the machine hive cannot be written), or in a given file.
//
//   velmora-setup --messages <folder/> [--help-dir <folder/>]
//                 [--hive machine|user] [--file <hive file>]
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/library.h"
#include "platform/os.h"
#include "platform/registry.h"

namespace {

constexpr char kEnvKey[] = "Software\\Orvalis\\Tessel V6.3\\ENV";
// Both limits are compared with the folded folder including its final "/", so the longest messages
// folder without it has 246 bytes.
constexpr size_t kLibraryFolderMax = 247;
constexpr size_t kHelpFolderMax = 248;

constexpr char kUsage[] =
    "usage: velmora-setup --messages <folder/> [--help-dir <folder/>] [--hive machine|user] "
    "[--file <hive file>]\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// Asked for, the usage is the answer: standard output, success.
int Help() {
  std::fputs(kUsage, stdout);
  std::fputs(
      "Writes the ENV key (TESSEL and HELP) that tells velmora where its message library and help\n"
      "folder are, into the machine hive (default) or the user hive, after checking that the\n"
      "library there loads.\n",
      stdout);
  return 0;
}

// The folder as the runtime appends file names to it: absolute, "." and ".."
// folded, ending in "/".
std::string Folder(const std::string& given) {
  // Works on the text alone: the folder need not exist and links are not followed. With /opt/app
  // as the current folder, "../lib//x/." becomes "/opt/lib/x/". An empty result means that the
  // current folder could not be read; otherwise the result is at least "/".
  std::string path = given;
  if (path.empty() || path[0] != '/') {
    char cwd[4096];
    if (!Os.getcwd(cwd, sizeof cwd)) return std::string();
    path = std::string(cwd) + "/" + path;
  }
  std::vector<std::string> parts;
  size_t pos = 0;
  // The last name has no slash after it, so slash is set to the length and pos ends one past it,
  // which stops the loop. For a path ending in "/" the last round sees an empty part and drops it.
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(pos, slash - pos);
    if (part == "..") {
      // At the root there is nothing to go up from, so the ".." is ignored.
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = slash + 1;
  }
  std::string folder = "/";
  for (const std::string& part : parts) folder += part + "/";
  return folder;
}

bool HasLibrary(const std::string& folder) {
  // The file name is appended directly, which relies on the final "/" that Folder adds.
  void* library = LibraryOpen((folder + "Q7R2RE63.DLL").c_str());
  if (!library) return false;
  // The entry is only looked for, never called, so the library can be closed on both outcomes.
  bool found = LibraryEntry(library, "$VkGetErrMsg") != nullptr;
  LibraryClose(library);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  std::string messages, help, file;
  std::string hive = "machine";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Looked at before a value is required, since the other options come in pairs and a last one
    // without its value ends in the usage text.
    if (arg == "--help" || arg == "-h") return Help();
    if (i + 1 >= argc) return Usage();
    std::string value = argv[++i];
    if (arg == "--messages")
      messages = value;
    else if (arg == "--help-dir")
      help = value;
    else if (arg == "--hive")
      hive = value;
    else if (arg == "--file")
      file = value;
    else
      return Usage();
  }
  if (messages.empty() || (hive != "machine" && hive != "user")) return Usage();

  std::string tessel = Folder(messages);
  // Without --help-dir the help folder is the messages folder.
  std::string helpFolder = Folder(help.empty() ? messages : help);
  if (tessel.empty() || helpFolder.empty()) {
    std::fprintf(stderr, "velmora-setup: the current folder cannot be read\n");
    return 1;
  }
  // Nothing is written until the library has loaded from the folded path, the same text that goes
  // into the key. The help folder is not checked.
  if (!HasLibrary(tessel)) {
    std::fprintf(stderr, "velmora-setup: %sQ7R2RE63.DLL is not a message library\n", tessel.c_str());
    return 1;
  }
  if (tessel.size() > kLibraryFolderMax || helpFolder.size() > kHelpFolderMax) {
    std::fprintf(stderr, "velmora-setup: folder names are limited to %zu (messages) and %zu (help) bytes\n",
                 kLibraryFolderMax, kHelpFolderMax);
    return 1;
  }

  const RegValue values[] = {{"TESSEL", RegText, tessel, 0}, {"HELP", RegText, helpFolder, 0}};
  RegRoot root = hive == "machine" ? RegLocalMachine : RegCurrentUser;
  std::string where = file;
  bool written;
  if (!file.empty()) {
    // A named file is the only place tried: if it cannot be written there is no fallback to
    // another hive. The root is still passed on, so --hive matters here too.
    written = RegSetValuesAt(file.c_str(), root, kEnvKey, values, 2);
  } else {
    // The path is asked for first so that the messages below can name the hive even when the write
    // fails.
    written = RegHivePath(root, &where) && RegSetValues(root, kEnvKey, values, 2);
    if (!written && root == RegLocalMachine) {
      std::fprintf(stderr, "velmora-setup: the machine hive %s cannot be written; using the user hive\n",
                   where.c_str());
      // Only the machine hive falls back. Asking for the path again makes the closing message name
      // the hive that was really used.
      written = RegHivePath(RegCurrentUser, &where) && RegSetValues(RegCurrentUser, kEnvKey, values, 2);
    }
  }
  if (!written) {
    std::fprintf(stderr, "velmora-setup: %s cannot be written\n", where.empty() ? "the hive" : where.c_str());
    return 1;
  }
  std::printf("velmora-setup: TESSEL=%s HELP=%s in %s\n", tessel.c_str(), helpFolder.c_str(), where.c_str());
  return 0;
}
