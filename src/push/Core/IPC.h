// The pipe commands of the service.
//
// The command table and the pipe server are TMessageIPC (push/IPC); the
// handlers are methods of TCore, defined in IPC.cpp. Every value of the
// commands is an 8-bit text member in the machine's ANSI code page (GBK),
// except the Boolean `Success`; an empty text is not written.
//
//   SETCONFIG     AccountType, Consumer (JSON)  -> Success [, ErrorMsg]
//   HTTPFETCH     Consumer (identifier)         -> ErrorCode, ErrorMsg, Success
//                                                  (nothing without a lock)
//   FEEDBACK      FeedInfo (JSON)               -> Success [, ErrorCode, ErrorMsg]
//   LASTNETERROR  Consumer                      -> ErrorCode, ErrorMsg
//   SIGNAL        Consumer                      -> (empty)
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
