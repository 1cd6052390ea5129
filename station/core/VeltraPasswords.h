#pragma once
// The reversible scrambling under which passwords are stored: each character
// at 1-based position i of the trimmed text moves by K + i (mod 256) in the
// Windows-1252 code page; "_" and "%" stay as they are.
#include <optional>
#include <string>

// The addend of the settings format: every settings file written or read by
// this program uses it.
constexpr int kVeltraPassAddend = 96;

std::string encodepass(const std::string& Text);
std::string decodepass(const std::string& Text);

// Whether a password comes back unchanged (as its trimmed text) from the
// settings file: every character is in the code page, and its scrambled form
// holds no line break or NUL, no "_" or "%" that decoding would leave as it
// is, and no blank or control character at either end.
bool VeltraPasswordSurvivesStorage(const std::string& Password);
