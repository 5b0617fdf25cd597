// The libraries every engine starts with. Each Add* function registers one
// library's types, routines and classes with an engine.
#pragma once

#include <cstdint>
#include <string>

namespace pascalscript {

class Engine;

void AddSystemLibrary(Engine& engine);  // all of the below
void AddSysUtils(Engine& engine);       // strings, conversions, Format, math, Variant helpers
void AddDateUtils(Engine& engine);      // TDateTime, Now, FormatDateTime, DateUtils
void AddClasses(Engine& engine);        // TObject members, Exception, TStrings/TStringList

// Date and time values are days since 1899-12-30 with the time of day as
// the fraction, as TDateTime has them.
double EncodeDateValue(int year, int month, int day);  // NaN when invalid
double EncodeTimeValue(int hour, int minute, int second, int ms);
struct DateTimeParts {
  int year, month, day, hour, minute, second, ms, dayOfWeek;  // dayOfWeek: 1 = Sunday
};
DateTimeParts DecodeDateTimeValue(double value);
std::string FormatDateTimeValue(const std::string& format, double value);

}  // namespace pascalscript
