// Small routines shared by the push-message service and its client library.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace push {

// 32 lower-case hex digits of the MD5 of the text's UTF-8 bytes. For ASCII
// text this is the one-byte-per-character digest the client library has
// always sent; other characters keep their own bytes rather than all
// becoming "?", so names differing only there get different identifiers.
std::string Md5Hex(std::string_view text);

// The folder of the running module (the service program, or the client
// library when linked into it), and its `data` folder beneath.
std::filesystem::path GetModuleDir();
std::filesystem::path GetDataDir();

// The running module's name as the logs and the peers know it: the file
// name without extension, and without the "lib" prefix of a shared library
// (libVLPNSApi.so -> VLPNSApi, VLPNS -> VLPNS).
std::string GetModuleName();

// A consumer identifier that may name a folder: exactly 32 lower-case hex
// digits, as every identifier the library or the service derives is.
// Anything else (slashes, "..", upper case, other lengths) is refused, so an
// identifier from outside can never lead out of the data folder.
bool IsValidUniRegID(std::string_view id);

// Every folder that holds a user's messages, state, attachments or logs is
// made with platform::MakePrivateFolder (Paths.h); every file there has
// these permissions: 0600.
inline constexpr std::filesystem::perms kPrivateFileMode =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// The longest error text kept, logged or answered, in bytes. An error text
// may be a whole answer of the message server, which can be megabytes.
inline constexpr std::size_t kMaxErrorTextBytes = 4096;

// `text` when it fits kMaxErrorTextBytes; otherwise its start, cut before a
// UTF-8 character (never inside one), followed by "…", the whole at most
// kMaxErrorTextBytes bytes.
std::string CapErrorText(std::string_view text);

}  // namespace push
