#pragma once
// The process-wide date, time and number formats (French month and day
// names), set once when the main window is created, and the date
// formatting and parsing that rely on them.
#include <string>

#include "platform/os/KvClock.h"

struct TVeltra_FormatSettings {
  std::string ShortDateFormat = "yyyy/MM/dd";
  std::string LongDateFormat = "dddd dd MMMM yyyy";
  char DateSeparator = '.';
  std::string ShortTimeFormat = "HH:mm:ss";
  std::string LongTimeFormat = "HH:mm:ss";
  char TimeSeparator = ':';
  char DecimalSeparator = '.';
  char ThousandSeparator = ',';
  int CurrencyDecimals = 2;
  std::string ShortMonthNames[12] = {"jan.", "fév.", "mars", "avr.", "mai", "juin",
                                     "juil.", "août", "sept.", "oct.", "nov.", "déc."};
  std::string LongMonthNames[12] = {"janvier", "février", "mars", "avril", "mai", "juin",
                                    "juillet", "août", "septembre", "octobre", "novembre", "décembre"};
  std::string ShortDayNames[7] = {"dim. ", "lun.", "mar.", "mer.", "jeu.", "ven.", "sam."};
  std::string LongDayNames[7] = {"dimanche", "lundi", "mardi", "mercredi", "jeudi", "vendredi", "samedi"};
};

// The settings in force (the table's values once VeltraSetProcessFormats ran).
const TVeltra_FormatSettings& VeltraFormats();
void VeltraSetProcessFormats();

// yyyy/yy year, m/mm month (minute right after an hour), mmm/mmmm month
// names, d/dd day, ddd/dddd day names, h/hh hour, n/nn minute, s/ss second,
// z/zzz milliseconds, "/" date and ":" time separator; letters in either case.
std::string VeltraFormatDateTime(const std::string& Format, const TKvDateTime& D,
                                 const TVeltra_FormatSettings& Fs = VeltraFormats());

// Text such as "2024.05.17 08:30:00": the date in the short date format's
// order with the date separator, then an optional time h:n[:s].
bool VeltraTryStrToDateTime(const std::string& Text, TKvDateTime& Out,
                            const TVeltra_FormatSettings& Fs = VeltraFormats());
