// libVLPNSApi.so: the push-message client library, as a host binds it.
//
// A host loads the library by path and looks each export up by name; these
// declarations give the types to bind with (`decltype(&FetchEx)`).
//
// Texts in are NUL-terminated UTF-16 strings. A text out is passed by
// reference: the library receives the address of the caller's variable,
// which points to a caller-owned buffer, and copies its text with a
// terminating NUL into that buffer (never changing the pointer; a null
// address or buffer is skipped). Every copy is bounded: it writes at most
// kTextBufferChars UTF-16 units (1024 bytes) including the NUL, or
// kUniRegIDBufferChars for a consumer identifier, and a longer text is cut
// at a character boundary (a surrogate pair is never split). A caller
// provides buffers of at least those sizes.
//
// Results are 0 on success and -1 on failure, with an error text of the form
// "ErrorMsg=<message>" or "ErrorCode=<code>;ErrorMsg=<message>" (an answer of
// the service) in the text-out parameter. No export raises into its host,
// and nothing is kept between calls: any export may be called at any time
// from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>

#include "platform/Export.h"

// Room a caller provides for every text out but the identifier (1024 bytes).
inline constexpr std::size_t kTextBufferChars = 512;
// Room for a consumer identifier: 32 hex digits and the NUL.
inline constexpr std::size_t kUniRegIDBufferChars = 33;

// Receives the result array of a reading export, once, on the calling thread,
// before the export returns. The text is valid during the call only.
using TJsonArrayCallback = void (*)(const char16_t* JsonArray, void* UserData);

// Asked for each message that passed the business-type test: true keeps it.
// The host reads the stored message, parsed, through the JSON value type the
// library and its host share (nlohmann::json, an object); it is valid during
// the call only and must not be changed. A null filter keeps every message.
using TQueryFilter = bool (*)(const nlohmann::json* messageObj);

// ---- Configuration and commands --------------------------------------------

// Registers or refreshes a consumer with the service (starting the service
// from the library's folder when it does not answer) and returns its
// identifier in *UniRegID. AccountType "1": a login consumer (Token,
// AccountName); anything else: a guest consumer (MAC, AppSecret).
// CompanyArray: receivers separated by ";". Interval: seconds between
// fetches; Timeout: seconds a heartbeat stays valid.
VL_EXPORT int32_t SetConfig(const char16_t* ClientID, const char16_t* AppID, const char16_t* AppSecret,
                            const char16_t* AccountType, const char16_t* AccountName, const char16_t* Token,
                            const char16_t* MAC, const char16_t* CompanyArray, const char16_t* AreaCode,
                            int32_t Interval, int32_t Timeout, char16_t** UniRegID, char16_t** aFuncParams);

// Gives the consumer MD5(AppID + NewReceiver) a copy of a guest consumer's
// message database, once.
VL_EXPORT int32_t AttachToMsgDB(const char16_t* UniRegID, const char16_t* AppID, const char16_t* NewReceiver,
                                char16_t** aFuncParams);

// Makes the service fetch the consumer's messages now; returns when done.
VL_EXPORT int32_t HttpRequestFetch(const char16_t* UniRegID, char16_t** aFuncParams);

// Sends the receipt `Receipt` for message `MsgID` (all 64 bits of the
// server's message id).
VL_EXPORT int32_t SendMsgReceipt(const char16_t* UniRegID, int64_t MsgID, int32_t Receipt, char16_t** aFuncParams);

// The consumer's last fetch error; both buffers stay unchanged when the
// service cannot be reached.
VL_EXPORT void GetLastNetFetchError(const char16_t* UniRegID, char16_t** ErrorCode, char16_t** ErrorMsg);

// ---- Reading ----------------------------------------------------------------
//
// The reading exports read the consumer's data.db directly. Offsets are
// record ids (ascending in storing order); only their low 32 bits count.
// bizType: business types separated by ";" (empty: every type); a message
// passes when its type equals one of them. A consumer without data.db yet
// answers 0 with "ErrorMsg=data.db不存在" and no callback.

// The newest MsgCount messages, newest first. BeginOffset: the newest id
// taken, EndOffset: the oldest (both 0 when none).
VL_EXPORT int32_t FetchEx(const char16_t* UniRegID, const char16_t* bizType, int32_t MsgCount,
                          TJsonArrayCallback Callback, void* UserData, int64_t* BeginOffset, int64_t* EndOffset,
                          char16_t** aFuncParams, TQueryFilter QueryFilter);
VL_EXPORT int32_t Fetch(const char16_t* UniRegID, const char16_t* bizType, int32_t MsgCount,
                        TJsonArrayCallback Callback, void* UserData, int64_t* BeginOffset, int64_t* EndOffset,
                        char16_t** aFuncParams);

// Up to MsgCount messages older than the record Offset, newest first;
// EndOffset: the oldest id taken (Offset when none). Sends the consumer's
// heartbeat first.
VL_EXPORT int32_t FetchOffsetEx(const char16_t* UniRegID, const char16_t* bizType, int32_t MsgCount,
                                int64_t Offset, TJsonArrayCallback Callback, void* UserData, int64_t* EndOffset,
                                char16_t** aFuncParams, TQueryFilter QueryFilter);
VL_EXPORT int32_t FetchOffset(const char16_t* UniRegID, const char16_t* bizType, int32_t MsgCount, int64_t Offset,
                              TJsonArrayCallback Callback, void* UserData, int64_t* EndOffset,
                              char16_t** aFuncParams);

// Every message newer than the record BeginOffset (0: all), newest first.
// RetBeginOffset: the newest id taken, RetEndOffset: the oldest (both
// BeginOffset when none), RetMsgCount: how many. The callback gets
// *UserData. Sends the consumer's heartbeat first.
VL_EXPORT int32_t FetchAEx(const char16_t* UniRegID, const char16_t* bizType, int64_t BeginOffset,
                           TJsonArrayCallback Callback, void** UserData, int64_t* RetBeginOffset,
                           int64_t* RetEndOffset, int64_t* RetMsgCount, char16_t** aFuncParams,
                           TQueryFilter QueryFilter);
VL_EXPORT int32_t FetchA(const char16_t* UniRegID, const char16_t* bizType, int64_t BeginOffset,
                         TJsonArrayCallback Callback, void** UserData, int64_t* RetBeginOffset, int64_t* RetEndOffset,
                         int64_t* RetMsgCount, char16_t** aFuncParams);

// The messages whose stored field equals one of the given values.
// KeyValues: [{"key": "<field>", "value": [v1, v2, ...]}] (only the first
// object counts); the messages matching v1 come first, then those matching
// v2 and so on, and none at all when v1 matches nothing.
VL_EXPORT int32_t FilterQuery(const char16_t* UniRegID, const char16_t* KeyValues, TJsonArrayCallback Callback,
                              void* UserData, char16_t** aFuncParams);
