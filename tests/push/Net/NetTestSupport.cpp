/*
 * Builds what the message client tests need before they talk to the fake server: a throwaway TLS
 * certificate and ready-made consumers. Both consumer functions fill a JSON record and pass it to
 * one template, which creates the object and ties it to a state file under the data folder.
 */
#include "NetTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "push/Common/jsonModel.h"

namespace push_test {

CertFiles MakeSelfSignedCert(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  CertFiles files{(folder / "cert.pem").string(), (folder / "key.pem").string()};
  // The address is also given as subjectAltName, because TLS clients match an IP address against
  // that entry.
  const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                              "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
                              files.key + "' -out '" + files.cert + "' >/dev/null 2>&1";
  // A failed command marks the test as failed but does not stop it, so the paths are returned even
  // when no files were made.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return files;
}

namespace {

template <class T>
std::shared_ptr<T> MakeConsumer(const std::filesystem::path& dataDir, push::Json record) {
  auto consumer = std::shared_ptr<T>(push::CreateRecord<T>(record).release());
  // The folder is named after the consumer's own data id, so the path can only be built once the
  // consumer exists.
  consumer->SetFileName(dataDir / consumer->GetDataId() / push::kConsumerFileName);
  return consumer;
}

}  // namespace

std::shared_ptr<push::TLoginConsumer> MakeLoginConsumer(const std::filesystem::path& dataDir,
                                                        const std::string& receivers) {
  return MakeConsumer<push::TLoginConsumer>(
      dataDir, {{"AppId", "app1"}, {"Area", "110100"}, {"RceiverType", "2"}, {"Receivers", receivers},
                {"RegisterType", 1}, {"Token", "tok-1234567890"}, {"AccountName", "alice"}});
}

std::shared_ptr<push::TAnonymousConsumer> MakeGuestConsumer(const std::filesystem::path& dataDir,
                                                            const std::string& receivers) {
  return MakeConsumer<push::TAnonymousConsumer>(
      dataDir, {{"AppId", "app1"}, {"Area", "3200"}, {"RceiverType", "1"}, {"Receivers", receivers},
                {"RegisterType", 2}, {"Mac", "00-11-22-33-44-55"}, {"AppSecret", "s3cr3t-value"}});
}

}  // namespace push_test
