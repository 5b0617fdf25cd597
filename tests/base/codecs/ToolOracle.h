// Standard command-line tools (base64, openssl, sha1sum, md5sum) used as
// independent oracles for the codecs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace codecs_test {

// Runs `command` through the shell; its standard output when it exits with 0.
std::optional<std::string> RunTool(const std::string& command);

// True when the installed openssl can encipher with DES-ECB (OpenSSL 3 keeps
// DES in its legacy provider, which may be missing).
bool OpenSslHasDes();

// DES-ECB of whole blocks by the openssl tool, without padding
// (`padding` false) or with its standard PKCS padding.
std::optional<std::string> OpenSslDesEcb(std::string_view data, std::string_view key8, bool padding);

// The first word of `sha1sum`/`md5sum` for a file.
std::string ToolDigestHex(const char* tool, const std::filesystem::path& file);

std::string ToHex(std::string_view bytes);
std::string FromHex(std::string_view hex);

// Deterministic pseudo-random bytes.
std::string RandomBytes(std::size_t size, unsigned seed);

}  // namespace codecs_test
