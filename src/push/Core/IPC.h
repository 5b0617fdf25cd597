// The pipe commands of the service.
//
// The command table and the pipe server are TMessageIPC (push/IPC); the
// handlers are methods of TCore, defined in IPC.cpp. Every value of the
// commands is an 8-bit text member in the ANSI code page of both ends, which
// is UTF-8 on this platform (invalid bytes are mended), except the Boolean
// `Success`; an empty text is not written.
//
//   SETCONFIG     AccountType, Consumer (JSON)  -> Success [, ErrorMsg]
//   HTTPFETCH     Consumer (identifier)         -> ErrorCode, ErrorMsg, Success
//                                                  (empty for a consumer never
//                                                  configured; while a fetch
//                                                  of it runs, that fetch's
//                                                  result once it ends)
//   FEEDBACK      FeedInfo (JSON)               -> Success [, ErrorCode, ErrorMsg]
//   LASTNETERROR  Consumer                      -> ErrorCode, ErrorMsg
//   SIGNAL        Consumer                      -> (empty, after the consumer's
//                                                  running fetch; the heartbeat)
// Any other command gets the empty answer.
#pragma once

#include <string>
#include <string_view>

#include "push/IPC/MessageIPC.h"

namespace push {

inline constexpr const char* kCmdHttpFetch = "HTTPFETCH";
inline constexpr const char* kCmdSetConfig = "SETCONFIG";
inline constexpr const char* kCmdFeedback = "FEEDBACK";
inline constexpr const char* kCmdLastNetError = "LASTNETERROR";
inline constexpr const char* kCmdSignal = "SIGNAL";

// A text member of a request, as UTF-8.
std::string ReadAnsiText(ipc::TMessageData& message, std::string_view name);
// Writes a UTF-8 text as an ANSI text member (nothing when empty).
void WriteAnsiText(ipc::TMessageData& message, std::string_view name, std::string_view text);

}  // namespace push
