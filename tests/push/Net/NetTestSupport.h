// Helpers of the message client tests.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "push/Core/Consumer.h"

namespace push_test {

// A self-signed certificate for 127.0.0.1 made by the openssl tool, and its
// key, in `folder`.
struct CertFiles {
  std::string cert;
  std::string key;
};
CertFiles MakeSelfSignedCert(const std::filesystem::path& folder);

// A login or guest consumer over data/<id>/ (its state file goes there),
// matching the server's default ServerConsumer.
std::shared_ptr<push::TLoginConsumer> MakeLoginConsumer(const std::filesystem::path& dataDir,
                                                        const std::string& receivers = R"(["91110000"])");
std::shared_ptr<push::TAnonymousConsumer> MakeGuestConsumer(const std::filesystem::path& dataDir,
                                                            const std::string& receivers = "[]");

}  // namespace push_test
