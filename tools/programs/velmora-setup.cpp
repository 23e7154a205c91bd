// Setup: points the runtime at its message library and help folder by
// writing "TESSEL" and "HELP" into the ENV key, in the machine hive (or the
// user hive when the machine hive cannot be written), or in a given file.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/library.h"
#include "platform/os.h"
#include "platform/registry.h"
#include "tools/common/cli.h"
#include "tools/common/i18n.h"

namespace {

constexpr char kEnvKey[] = "Software\\Orvalis\\Tessel V6.3\\ENV";
// Both limits are in bytes and apply to the folder as Folder returns it, closing "/" included and
// without any staging prefix.
constexpr size_t kLibraryFolderMax = 247;
constexpr size_t kHelpFolderMax = 248;

constexpr const char* kSynopsis =
    N_("usage: velmora-setup --messages=FOLDER/ [OPTION]...\n"
       "\n"
       "Writes the ENV key (TESSEL and HELP) that tells velmora where its message\n"
       "library and help folder are, into the machine hive (default) or the user hive,\n"
       "after checking that the library there loads.\n");

constexpr const char* kEpilogue = N_("Exit status: 0 written, 1 not written, 2 usage error.\n");

// The values start at 0x200, above every character code, so a long option returned by getopt_long
// can't be mistaken for a short option letter.
enum : int { kOptMessages = 0x200, kOptHelpDir, kOptHive, kOptFile, kOptRoot };

const cli::Program kProgram{
    "velmora-setup",
    kSynopsis,
    {
        {"messages", kOptMessages, N_("FOLDER/"), N_("the folder of the message library")},
        {"help-dir", kOptHelpDir, N_("FOLDER/"), N_("the help folder (default: the messages folder)")},
        {"hive", kOptHive, "machine|user",
         N_("which hive (default machine; user when that cannot be\n"
            "written)")},
        {"file", kOptFile, N_("HIVE"), N_("write this hive file instead")},
        {"root", kOptRoot, N_("DIR"),
         N_("the files lie under DIR, staged for an install: check\n"
            "the library and write HIVE there, the values naming\n"
            "the folders as they will be (needs --file)")},
    },
    kEpilogue};

// The folder as the runtime appends file names to it: absolute, "." and ".."
// folded, ending in "/".
std::string Folder(const std::string& given) {
  // Works on the text alone and doesn't ask the file system, so links are not resolved:
  // "/a/link/../b" becomes "/a/b/" wherever link points. From /home/u, "../x//lib/." becomes
  // "/home/x/lib/". An empty result means only that the current folder could not be read; an empty
  // argument gives the current folder itself.
  std::string path = given;
  if (path.empty() || path[0] != '/') {
    char cwd[4096];
    if (!Os.getcwd(cwd, sizeof cwd)) return std::string();
    path = std::string(cwd) + "/" + path;
  }
  std::vector<std::string> parts;
  size_t pos = 0;
  // The test is <= so that a path ending in "/" gets one last round with an empty part, which is
  // dropped; pos then passes the size and the loop ends.
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(pos, slash - pos);
    if (part == "..") {
      // At the root there is nothing to drop, so "/../a" gives "/a/".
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

// The file must load and also export the entry looked up here, so another library under the same
// name is turned down. The name is appended directly, so folder has to end in "/".
bool HasLibrary(const std::string& folder) {
  void* library = LibraryOpen((folder + "Q7R2RE63.DLL").c_str());
  if (!library) return false;
  bool found = LibraryEntry(library, "$VkGetErrMsg") != nullptr;
  LibraryClose(library);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  i18n::Start();
  std::string messages, help, file, staging;
  // Kept apart from staging so that an empty --root can be told from no --root and refused.
  bool staged = false;
  std::string hive = "machine";
  const std::vector<option> longs = cli::LongOptions(kProgram);
  const std::string shorts = cli::ShortOptions(kProgram);
  // Silences getopt_long's own messages; what it doesn't recognise reaches the default case and
  // cli::Common.
  opterr = 0;
  for (int c; (c = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr)) != -1;) {
    switch (c) {
      case kOptMessages:
        messages = optarg;
        break;
      case kOptHelpDir:
        help = optarg;
        break;
      case kOptHive:
        hive = optarg;
        break;
      case kOptFile:
        file = optarg;
        break;
      case kOptRoot:
        staging = optarg;
        staged = true;
        break;
      default:
        cli::Common(kProgram, c, argv);
    }
  }
  if (optind < argc) cli::UsageError(kProgram, i18n::Fill(_("unexpected argument '%1'"), {argv[optind]}));
  // Checked before the folders are worked out, because the help folder falls back to this one.
  if (messages.empty()) cli::UsageError(kProgram, _("name the message library's folder with --messages"));
  if (hive != "machine" && hive != "user")
    cli::UsageError(kProgram, i18n::Fill(_("--hive is machine or user, not '%1'"), {hive}));

  // Staged, every name is the installed system's, and the files are found
  // under the staging folder; only the values leave it out.
  if (staged) {
    if (staging.empty()) cli::UsageError(kProgram, _("--root needs a folder"));
    if (file.empty()) cli::UsageError(kProgram, _("--root needs --file, the hive as the installed system names it"));
    // Only help can still be empty here, as it is optional. A relative name would be completed
    // with the current folder of the machine doing the staging, which means nothing on the
    // installed system.
    for (const std::string* given : {&messages, &help, &file})
      if (!given->empty() && (*given)[0] != '/')
        cli::UsageError(kProgram,
                        i18n::Fill(_("with --root, '%1' is named from /, as the installed system names it"), {*given}));
  }

  // The folders are folded before the staging folder is put in front, so a ".." in them can't
  // climb out of it: "/../lib" is already "/lib/" by then.
  std::string tessel = Folder(messages);
  std::string helpFolder = Folder(help.empty() ? messages : help);
  std::string under = staged ? Folder(staging) : std::string("/");
  if (tessel.empty() || helpFolder.empty() || under.empty()) {
    cli::Error(kProgram, _("the current folder cannot be read"));
    return cli::kExitFailed;
  }
  // Unstaged, "/" becomes "" and names stay as they are; staged, "/stage/" becomes "/stage", and
  // with "/opt/m/" the library is sought in "/stage/opt/m/".
  under.pop_back();  // each name it is put before begins with "/"
  if (!HasLibrary(under + tessel)) {
    cli::Error(kProgram, i18n::Fill(_("%1 is not a message library"), {under + tessel + "Q7R2RE63.DLL"}));
    return cli::kExitFailed;
  }
  // Measures the values that will be stored, so a long staging folder doesn't count against the
  // limits.
  if (tessel.size() > kLibraryFolderMax || helpFolder.size() > kHelpFolderMax) {
    cli::Error(kProgram, i18n::Fill(_("folder names are limited to %1 (messages) and %2 (help) bytes"),
                                    {std::to_string(kLibraryFolderMax), std::to_string(kHelpFolderMax)}));
    return cli::kExitFailed;
  }

  const RegValue values[] = {{"TESSEL", RegText, tessel, 0}, {"HELP", RegText, helpFolder, 0}};
  RegRoot root = hive == "machine" ? RegLocalMachine : RegCurrentUser;
  // Without --file this stays empty until RegHivePath fills it in; the failure message below
  // depends on that to know whether it has a name to show.
  std::string where = file.empty() ? file : under + file;
  bool written;
  if (!file.empty()) {
    // A named file has no fallback: --hive only picks the root passed along with it, and a failure
    // is final.
    written = RegSetValuesAt(where.c_str(), root, kEnvKey, values, 2);
  } else {
    written = RegHivePath(root, &where) && RegSetValues(root, kEnvKey, values, 2);
    // The default and an explicit --hive=machine look the same here, so both fall back. The
    // message has to come before the next RegHivePath call, which puts the user hive's path into
    // where. If the second write succeeds the program still exits with success.
    if (!written && root == RegLocalMachine) {
      cli::Error(kProgram, i18n::Fill(_("the machine hive %1 cannot be written; using the user hive"), {where}));
      written = RegHivePath(RegCurrentUser, &where) && RegSetValues(RegCurrentUser, kEnvKey, values, 2);
    }
  }
  if (!written) {
    cli::Error(kProgram, where.empty() ? std::string(_("the hive cannot be written"))
                                       : i18n::Fill(_("%1 cannot be written"), {where}));
    return cli::kExitFailed;
  }
  std::printf("velmora-setup: TESSEL=%s HELP=%s in %s\n", tessel.c_str(), helpFolder.c_str(), where.c_str());
  return cli::kExitOk;
}
