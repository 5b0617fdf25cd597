/*
 * Thin wrappers: the clock comes from the platform layer, the digest from the codecs.
 */
#include "shell/core/uSignature.h"

#include "base/codecs/SHA1.h"
#include "platform/DateTime.h"

namespace shell {

int64_t MillisSince1970() { return platform::NowLocalUnixMilliseconds(); }

std::string Sha1Signature(std::string_view text) { return codecs::Sha1Hex(codecs::Sha1OfText(text)); }

}  // namespace shell
