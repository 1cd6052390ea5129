#pragma once
// PDF files dropped on the main window, copied into the chosen account's
// folder.
#include <functional>
#include <string>
#include <vector>

#include "platform/os/KvFileSystem.h"

// The file name's extension is ".pdf", ASCII case ignored ("B.PDF" is one,
// "x.pdf.exe" and "pdf" are not).
bool VeltraIsPdfFile(const std::string& Path);

struct TVeltra_DropResult {
  std::vector<std::string> Copied;  // the copies' paths
  int Failed = 0;
  int Ignored = 0;  // not PDF files
};

// Copies each PDF file of Files, in their order, to Folder under its own
// name, replacing a file of that name; logs each copy and each failure.
TVeltra_DropResult VeltraCopyDroppedFiles(TKvFileSystem& Fs, const std::vector<std::string>& Files,
                                          const std::string& Folder,
                                          const std::function<void(const std::string& Text, bool IsError)>& AddLog);
