// The plug-in's trace log.
//
// WriteTraceLog appends one line "【yyyy-mm-dd hh:nn:ss】text" (UTF-8, local
// time) to "<host program name>_YYYYMM.log" beside the host program; the
// host program's extension (when it has one) is dropped. The line is written
// whole with one append, so concurrent writers never interleave inside a
// line; there is no lock. Under a debugger (a tracer is attached) the text
// goes to standard error instead. Nothing is raised to the caller: a failure
// writes "[_NativeTrace]" and its message to standard error, which is also
// where the plug-in's other "debugger output" goes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vlnative {

void WriteTraceLog(std::u16string_view text);
void WriteTraceLog(std::string_view utf8);
// "【信息】" + text and "【异常】" + text.
void TraceInfo(std::string_view utf8);
void TraceError(std::string_view utf8);

// The log file the next line goes to.
std::filesystem::path TraceLogFile();
// Whether a tracer is attached to the process (TracerPid of /proc/self/status).
bool UnderDebugger();
// Writes a text to the debugger output (standard error), one line.
void DebugOutput(std::string_view utf8);

}  // namespace vlnative
