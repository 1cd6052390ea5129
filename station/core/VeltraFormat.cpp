/*
 * Holds the process-wide format settings and converts dates to and from text. Formatting walks the
 * pattern by runs of one letter, case ignored, choosing each piece from the letter and run length;
 * parsing splits on the configured separators and takes the year, month and day order from the
 * short date format.
 */
#include "station/core/VeltraFormat.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "station/core/VeltraText.h"

namespace {
TVeltra_FormatSettings GFormats;

// Zero-pads to Width without truncating: Pad(7, 2) is "07", Pad(2024, 2) is "2024".
std::string Pad(int V, int Width) {
  char Buf[16];
  std::snprintf(Buf, sizeof Buf, "%0*d", Width, V);
  return Buf;
}

bool IsLeap(int Y) { return (Y % 4 == 0 && Y % 100 != 0) || Y % 400 == 0; }
int DaysIn(int Y, int M) {
  static const int D[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return M == 2 && IsLeap(Y) ? 29 : D[M - 1];
}
}  // namespace

const TVeltra_FormatSettings& VeltraFormats() { return GFormats; }

void VeltraSetProcessFormats() { GFormats = TVeltra_FormatSettings(); }

std::string VeltraFormatDateTime(const std::string& F, const TKvDateTime& D, const TVeltra_FormatSettings& Fs) {
  std::string Out;
  bool AfterHour = false;
  size_t I = 0;
  while (I < F.size()) {
    const char C = F[I];
    const char L = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
    size_t N = 1;
    // Groups a run of the same letter, case ignored; the L != 0 test stops strchr matching a NUL
    // byte against the string's terminator.
    if (std::strchr("ymdhnsz", L) && L != 0) {
      while (I + N < F.size() && std::tolower(static_cast<unsigned char>(F[I + N])) == L) ++N;
    }
    switch (L) {
      case 'y':
        // One or two letters give the year modulo 100, "24" for 2024; three or more give four
        // digits.
        Out += N <= 2 ? Pad(D.Year % 100, 2) : Pad(D.Year, 4);
        break;
      case 'm':
        // A run of one or two m right after an hour run is minutes; AfterHour survives separators
        // and literals, so "hh:mm" gives minutes while "hh mmm" still gives a month name.
        if (AfterHour && N <= 2) {
          Out += N == 1 ? std::to_string(D.Minute) : Pad(D.Minute, 2);
        } else if (N == 1) {
          Out += std::to_string(D.Month);
        } else if (N == 2) {
          Out += Pad(D.Month, 2);
        } else if (N == 3) {
          Out += Fs.ShortMonthNames[D.Month - 1];
        } else {
          Out += Fs.LongMonthNames[D.Month - 1];
        }
        break;
      case 'd':
        if (N == 1) Out += std::to_string(D.Day);
        else if (N == 2) Out += Pad(D.Day, 2);
        else if (N == 3) Out += Fs.ShortDayNames[KvDayOfWeek(D.Year, D.Month, D.Day)];
        else Out += Fs.LongDayNames[KvDayOfWeek(D.Year, D.Month, D.Day)];
        break;
      case 'h':
        Out += N == 1 ? std::to_string(D.Hour) : Pad(D.Hour, 2);
        break;
      case 'n':
        Out += N == 1 ? std::to_string(D.Minute) : Pad(D.Minute, 2);
        break;
      case 's':
        Out += N == 1 ? std::to_string(D.Second) : Pad(D.Second, 2);
        break;
      case 'z':
        // zzz pads to three digits, 5 ms giving "005"; z and zz give "5".
        Out += N >= 3 ? Pad(D.Millisecond, 3) : std::to_string(D.Millisecond);
        break;
      // The separators come from the settings: "yyyy/MM/dd" gives "2024.05.17" with the default
      // '.'.
      case '/':
        Out += Fs.DateSeparator;
        break;
      case ':':
        Out += Fs.TimeSeparator;
        break;
      default:
        Out += C;
    }
    if (L == 'h') AfterHour = true;
    else if (std::strchr("ymdnsz", L) && L != 0) AfterHour = false;
    I += N;
  }
  return Out;
}

bool VeltraTryStrToDateTime(const std::string& Text, TKvDateTime& Out, const TVeltra_FormatSettings& Fs) {
  const std::string T = VeltraTrim(Text);
  // The first space splits date from time; a text without one has no time.
  const size_t Blank = T.find(' ');
  const std::string DatePart = T.substr(0, Blank);
  const std::string TimePart = Blank == std::string::npos ? std::string() : VeltraTrim(T.substr(Blank + 1));
  auto Split = [](const std::string& S, char Sep) {
    std::vector<std::string> Parts;
    size_t Start = 0;
    for (;;) {
      const size_t P = S.find(Sep, Start);
      Parts.push_back(S.substr(Start, P == std::string::npos ? std::string::npos : P - Start));
      if (P == std::string::npos) return Parts;
      Start = P + 1;
    }
  };
  const auto D = Split(DatePart, Fs.DateSeparator);
  if (D.size() != 3) return false;
  // The order of year, month and day is that of the short date format.
  std::string Order;
  // Takes the first y, m and d of the short format: "yyyy/MM/dd" gives "ymd", "dd/MM/yyyy" gives
  // "dmy".
  for (char C : Fs.ShortDateFormat) {
    const char L = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
    if ((L == 'y' || L == 'm' || L == 'd') && Order.find(L) == std::string::npos) Order += L;
  }
  if (Order.size() != 3) Order = "ymd";
  int Y = 0, M = 0, Dd = 0;
  for (int K = 0; K < 3; ++K) {
    const auto V = VeltraParseInt(D[K]);
    // An empty part or one with a leading sign is rejected.
    if (!V || D[K].empty() || D[K][0] == '+' || D[K][0] == '-') return false;
    (Order[K] == 'y' ? Y : Order[K] == 'm' ? M : Dd) = static_cast<int>(*V);
  }
  // A year below 100 is in the 2000s: 24 gives 2024.
  if (Y < 100) Y += 2000;
  // The day must fit the month: 2023.02.29 fails, 2024.02.29 passes.
  if (M < 1 || M > 12 || Dd < 1 || Dd > DaysIn(Y, M)) return false;
  int H = 0, N = 0, S = 0;
  if (!TimePart.empty()) {
    const auto P = Split(TimePart, Fs.TimeSeparator);
    // Two or three parts: "08:30" reads as 8, 30 and 0 seconds.
    if (P.size() < 2 || P.size() > 3) return false;
    int* Dst[3] = {&H, &N, &S};
    for (size_t K = 0; K < P.size(); ++K) {
      const auto V = VeltraParseInt(P[K]);
      if (!V || P[K].empty() || P[K][0] == '+' || P[K][0] == '-') return false;
      *Dst[K] = static_cast<int>(*V);
    }
    // Signs are already refused, so only the upper bounds need checking.
    if (H > 23 || N > 59 || S > 59) return false;
  }
  Out = TKvDateTime{Y, M, Dd, H, N, S, 0, KvDayOfWeek(Y, M, Dd)};
  return true;
}
