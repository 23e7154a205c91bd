// The diagnosis after a run, on standard error once the console is closed:
// what an error report meant for this run and what to do about it, what an
// interruption left behind, and warnings after a run that ended well. It
// reads the run's state and notes and the runtime's error state, and
// changes neither. Every line starts "velmora:".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "conversion/state.h"

// Notes the run takes for it, around each tile and at the end.
void NoteTileBegin();
void NoteTileEnd();
void NoteRunEnd();

// How the run ended, as the runtime tells it.
struct RunEnding {
  uint16_t error;    // the number reported, 0 for none
  uint16_t line;     // the statement of the error, or the last one begun
  int exitStatus;    // what the process exits with
  int closedBy = 0;  // the signal that closed the window while a file was written
};

// Where the diagnosis looks things up outside the run: the current folder,
// the size of a file, the message library.
struct DiagnosisWorld {
  std::string folder;
  bool (*fileSize)(const std::string& name, uint64_t* size);
  bool (*fileHead)(const std::string& name, size_t n, std::string* head);
  bool libraryLoads;        // the library gave the reported error's text
  bool libraryFolderSet;    // a hive names the library's folder
  std::string libraryPath;  // that folder and the library's file name
  std::string (*signalName)(int sig) = nullptr;
  size_t zipArchives = 0;                   // files of the folder named *.zip
  std::string setupTool = "velmora-setup";  // how to call it where it is
  std::string libraryFolder = "";           // where the library lies beside the program; empty: not found
};

// The lines, UTF-8, each ending in a newline.
std::vector<std::string> Diagnose(const RunState& run, const RunEnding& ending, const DiagnosisWorld& world,
                                  bool japanese);

// After RtMain: the lines for this process's run, on standard error.
void DiagnoseRun();
