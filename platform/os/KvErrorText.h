#pragma once
// The system's error numbers as the station's messages show them: in French,
// like the rest of each message (the C library's own texts are English).
#include <string>

// The French text of an errno value; "erreur système N" for one not listed.
std::string KvErrnoText(int Err);
