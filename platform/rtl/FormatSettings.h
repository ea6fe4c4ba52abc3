// The process-wide format settings of the run-time library (decimal
// separator, date and time patterns, day and month names). German defaults;
// tests set what they rely on explicitly.
#pragma once

#include <array>

#include "platform/rtl/String.h"

namespace platform::rtl {

struct TFormatSettings {
  char16_t DecimalSeparator = u',';
  char16_t ThousandSeparator = u'.';
  char16_t DateSeparator = u'.';
  char16_t TimeSeparator = u':';
  String ShortDateFormat = u"dd.MM.yyyy";
  String LongDateFormat = u"dddd, d. MMMM yyyy";
  String ShortTimeFormat = u"hh:nn";
  String LongTimeFormat = u"hh:nn:ss";
  String TimeAMString = u"";
  String TimePMString = u"";
  String CurrencyString = u"€";
  // Position of the currency symbol: 0 "€1", 1 "1€", 2 "€ 1", 3 "1 €".
  uint8_t CurrencyFormat = 3;
  // Negative amounts, 0..15 as in the Windows locale settings; 8 is "-1 €".
  uint8_t NegCurrFormat = 8;
  uint8_t CurrencyDecimals = 2;
  uint16_t TwoDigitYearCenturyWindow = 50;
  // Index 0 is Sunday.
  std::array<String, 7> ShortDayNames{u"So", u"Mo", u"Di", u"Mi", u"Do", u"Fr", u"Sa"};
  std::array<String, 7> LongDayNames{u"Sonntag", u"Montag", u"Dienstag", u"Mittwoch",
                                     u"Donnerstag", u"Freitag", u"Samstag"};
  // Index 0 is January.
  std::array<String, 12> ShortMonthNames{u"Jan", u"Feb", u"Mrz", u"Apr", u"Mai", u"Jun",
                                         u"Jul", u"Aug", u"Sep", u"Okt", u"Nov", u"Dez"};
  std::array<String, 12> LongMonthNames{u"Januar", u"Februar", u"März", u"April",
                                        u"Mai", u"Juni", u"Juli", u"August",
                                        u"September", u"Oktober", u"November", u"Dezember"};

  static TFormatSettings German() { return {}; }
  // The invariant settings ("." decimal separator, ISO-like patterns).
  static TFormatSettings Invariant();
};

// The process-wide settings object. Not synchronised: set it at start-up.
TFormatSettings& FormatSettings();

}  // namespace platform::rtl
