/*
 * Tests the push consumers: their identifiers, their two encrypted files and the provider that
 * loads, lists and updates them. Records start as the JSON samples kLogin and kGuest and are
 * either stored under the data folder with openssl and read back through the provider, or built
 * straight from JSON. What a consumer writes is decrypted with openssl again, so the file format
 * is checked against a second implementation. Tests of logging read the program's log file,
 * narrowed to this process and the current case.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "PushTestSupport.h"
#include "base/aes/AES.h"
#include "platform/DateTime.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "push/Core/Consumer.Provider.h"
#include "support/TestSupport.h"

namespace {
using push::ConsumerPtr;
using push::Json;
using push::TConsumerProvider;
using push_test::OpenSslDecryptHexFile;
using push_test::OpenSslEncryptToHex;
using push_test::ToolMd5Hex;

// RegisterType selects the kind: 1 loads as a login consumer, 2 as an anonymous one. Neither
// sample has a UniRegID, so the tests can see it derived.
const Json kLogin = {{"AppId", "app1"},      {"Area", "110100"},        {"LastFetchTime", 45322.5},
                     {"EventPlan", 30},      {"RceiverType", "2"},      {"Receivers", R"(["91110000"])"},
                     {"Timeout", 60},        {"RegisterType", 1},       {"Token", "tok-1234567890"},
                     {"AccountName", "alice"}};
const Json kGuest = {{"AppId", "app2"}, {"Area", "3200"},   {"RegisterType", 2},
                     {"Mac", "00-11-22-33-44-55"}, {"AppSecret", "s3cr3t-value"}, {"EventPlan", 30}};

// This process's lines of the module log (the program's own log file).
std::vector<std::string> AllOwnLogLines() {
  // The file is named after the program and the day, and other processes of this program may write
  // to it, so lines are picked by the process id between ']' and '|', for example ]4321|.
  const auto file = platform::ProgramDir() / "log" /
                    (platform::ProgramPath().filename().string() + platform::FormatDateTime("yyyymmdd", platform::Now()) +
                     ".log");
  const std::string pid = "]" + std::to_string(platform::CurrentProcessId()) + "|";
  std::vector<std::string> own;
  for (const auto& line : push_test::ReadLines(file))
    if (line.find(pid) != std::string::npos) own.push_back(line);
  return own;
}

// Own lines written before the current case started; the log file lies in
// the program's folder and outlives a case when the program runs whole.
size_t gLogLinesBefore = 0;

// This process's lines of the module log written by the current case.
std::vector<std::string> OwnLogLines() {
  std::vector<std::string> own = AllOwnLogLines();
  // The bound by own.size() keeps the range valid when fewer lines are found than were counted, as
  // when midnight moves the log to a new file: with 10 counted and 3 found, all 3 are dropped
  // instead of running past the end.
  own.erase(own.begin(), own.begin() + static_cast<std::ptrdiff_t>(std::min(gLogLinesBefore, own.size())));
  return own;
}

class ConsumerTest : public ::testing::Test {
 protected:
  void SetUp() override { gLogLinesBefore = AllOwnLogLines().size(); }

  // `provider` is built from `data`, so this member has to stay declared first.
  const std::filesystem::path data = vltest::TempDir() / "data";
  TConsumerProvider provider{data};

  // Stores `record` as data/<id>/Consumer.json, encrypted by openssl.
  void Store(const std::string& id, const Json& record) {
    std::filesystem::create_directories(data / id);
    vltest::WriteFile(data / id / push::kConsumerFileName, OpenSslEncryptToHex(push::WriteJson(record)));
  }
  // An MD5 in hex has 32 lowercase digits, which is the form IsValidUniRegID accepts, so the
  // result serves as a folder name.
  static std::string Id(const std::string& seed) { return push::Md5Hex(seed); }
};

TEST_F(ConsumerTest, IdentifiersAreMd5OfTheConcatenatedTexts) {
  // No UniRegID in the record: derived by the kind.
  auto login = push::CreateRecord<push::TLoginConsumer>(kLogin);
  // The hashed text is app1 + 110100 + alice, without separators; the guest below uses app2 and
  // the Mac, and the plain base record derives nothing.
  EXPECT_EQ(login->GetDataId(), ToolMd5Hex("app1110100alice"));
  auto guest = push::CreateRecord<push::TAnonymousConsumer>(kGuest);
  EXPECT_EQ(guest->GetDataId(), ToolMd5Hex("app200-11-22-33-44-55"));  // no area here
  auto plain = push::CreateRecord<push::TConsumer>(kLogin);
  EXPECT_EQ(plain->GetDataId(), "");

  // A given UniRegID wins and goes into the JSON.
  Json withId = kLogin;
  withId["UniRegID"] = std::string(32, 'a');
  EXPECT_EQ(push::CreateRecord<push::TLoginConsumer>(withId)->GetDataId(), std::string(32, 'a'));
  login->SetUniRegID(std::string(32, 'b'));
  EXPECT_EQ(push::ParseJsonLenient(login->AsJson())->at("UniRegID"), std::string(32, 'b'));

  // Non-ASCII names hash their UTF-8 bytes: they no longer collapse to "?".
  EXPECT_EQ(push::Md5Hex("app\xE5\xBC\xA0\xE4\xB8\x89"), ToolMd5Hex("app\xE5\xBC\xA0\xE4\xB8\x89"));
  EXPECT_NE(push::Md5Hex("app\xE5\xBC\xA0\xE4\xB8\x89"), push::Md5Hex("app\xE6\x9D\x8E\xE5\x9B\x9B"));
}

TEST_F(ConsumerTest, IdentifierValidation) {
  EXPECT_TRUE(push::IsValidUniRegID(Id("x")));
  // The path cases are 32 characters long ('../' plus 29, 31 plus '/'), so they must be refused
  // for their characters and not for their length; the same goes for 'A' and 'g'.
  for (const std::string& bad : {std::string(31, 'a'), std::string(33, 'a'), std::string(32, 'A'),
                                "../" + std::string(29, 'a'), std::string(31, 'a') + "/", std::string(32, 'g'), std::string()})
    EXPECT_FALSE(push::IsValidUniRegID(bad)) << bad;
  // The provider never builds a path from a foreign identifier.
  Store("notes", kLogin);
  // A valid record is stored under this name, so the null comes from the name itself.
  EXPECT_EQ(provider.CreateConsumer("notes"), nullptr);
  EXPECT_EQ(provider.CreateConsumer("../data/notes"), nullptr);
}

TEST_F(ConsumerTest, KindsAndFilesOfAStoredConsumer) {
  const std::string id = Id("login");
  Json record = kLogin;
  record["Future"] = "kept";
  Store(id, record);
  const ConsumerPtr consumer = provider.CreateConsumer(id);
  ASSERT_NE(consumer, nullptr);
  // The record's kind shows as the interface the object implements, so callers find it by
  // dynamic_cast; the wrong interface gives null.
  auto* login = dynamic_cast<push::ILoginConsumer*>(consumer.get());
  ASSERT_NE(login, nullptr);
  EXPECT_EQ(dynamic_cast<push::IAnonymousConsumer*>(consumer.get()), nullptr);
  EXPECT_EQ(login->GetToken(), "tok-1234567890");
  EXPECT_EQ(consumer->GetAppId(), "app1");
  EXPECT_EQ(consumer->GetArea(), "110100");
  EXPECT_EQ(consumer->GetEventPlan(), 30u);
  EXPECT_EQ(consumer->GetTimeout(), 60u);
  EXPECT_EQ(consumer->GetRceiverType(), "2");
  EXPECT_EQ(consumer->GetReceivers(), R"(["91110000"])");
  EXPECT_EQ(consumer->GetLastFetchTime(), 45322.5);
  EXPECT_EQ(consumer->GetOffset(), 0);  // no state file yet
  EXPECT_EQ(consumer->GetLastError(), "");

  // The state file.
  consumer->SetOffset(1234);
  consumer->SetLastError("E42");
  consumer->SetLastErrorMsg("\xE7\xBD\x91\xE7\xBB\x9C\xE9\x94\x99\xE8\xAF\xAF");
  // Save(false) writes the state file with offset and last error; Save(true) further down writes
  // the configuration file.
  consumer->Save(false);
  const auto state = push::ParseJsonLenient(OpenSslDecryptHexFile(data / id / push::kConsumerInternalFileName));
  EXPECT_EQ(state, (Json{{"offset", 1234}, {"lastError", "E42"},
                         {"lastErrorMsg", "\xE7\xBD\x91\xE7\xBB\x9C\xE9\x94\x99\xE8\xAF\xAF"}}));

  // The configuration file keeps what it does not know.
  consumer->SetLastFetchTime(45400.75);
  consumer->Save(true);
  const auto stored = push::ParseJsonLenient(OpenSslDecryptHexFile(data / id / push::kConsumerFileName));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ((*stored)["Future"], "kept");
  EXPECT_EQ((*stored)["LastFetchTime"], 45400.75);
  EXPECT_EQ((*stored)["Token"], "tok-1234567890");
  // The stored record had no UniRegID; saving adds the derived one, which here differs from the
  // folder name Id("login").
  EXPECT_EQ((*stored)["UniRegID"], ToolMd5Hex("app1110100alice"));
  EXPECT_EQ(push_test::Mode(data / id / push::kConsumerFileName), 0600u);

  // A fresh load sees both files.
  const ConsumerPtr again = provider.CreateConsumer(id);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->GetOffset(), 1234);
  EXPECT_EQ(again->GetLastErrorMsg(), "\xE7\xBD\x91\xE7\xBB\x9C\xE9\x94\x99\xE8\xAF\xAF");
  EXPECT_EQ(again->GetLastFetchTime(), 45400.75);

  // A guest consumer.
  Store(Id("guest"), kGuest);
  const ConsumerPtr guest = provider.CreateConsumer(Id("guest"));
  auto* anonymous = dynamic_cast<push::IAnonymousConsumer*>(guest.get());
  ASSERT_NE(anonymous, nullptr);
  EXPECT_EQ(anonymous->GetMac(), "00-11-22-33-44-55");
  EXPECT_EQ(anonymous->GetAppSecret(), "s3cr3t-value");
}

TEST_F(ConsumerTest, ConfigurationSaveErrorsAreLoggedNotRaised) {
  auto consumer = push::OpenRecord<push::TLoginConsumer>(data / Id("x") / push::kConsumerFileName, true);
  // With a plain file at `data` no folder can be made below it, so both saves fail: the
  // configuration save logs the error and returns, the state save throws.
  vltest::WriteFile(data, "a file where the data folder should be");
  EXPECT_NO_THROW(consumer->Save(true));
  EXPECT_THROW(consumer->Save(false), std::runtime_error);
  bool logged = false;
  for (const auto& line : OwnLogLines())
    logged = logged || (line.starts_with("[error") && line.find("TConsumer.Save") != std::string::npos);
  EXPECT_TRUE(logged);
}

// A consumer opened without a file name has no state file: nothing is read
// from, or written into, the working folder.
TEST_F(ConsumerTest, WithoutAFileNameTheWorkingFolderIsLeftAlone) {
  const std::filesystem::path work = vltest::TempDir() / "work";
  std::filesystem::create_directories(work);
  vltest::WriteFile(work / push::kConsumerInternalFileName, R"({"offset":99,"lastErrorMsg":"stray"})");
  const std::filesystem::path before = std::filesystem::current_path();
  // The working folder belongs to the whole process, so the results are kept in locals and checked
  // after it is restored. The stray file holds offset 99; reading 0 shows it was not picked up.
  std::filesystem::current_path(work);
  auto consumer = push::OpenRecord<push::TLoginConsumer>("", false);
  const int64_t offset = consumer->GetOffset();
  const std::string message = consumer->GetLastErrorMsg();
  consumer->SetOffset(5);
  EXPECT_THROW(consumer->Save(false), std::runtime_error);
  std::filesystem::current_path(before);
  EXPECT_EQ(offset, 0);
  EXPECT_EQ(message, "");
  EXPECT_EQ(vltest::ReadFile(work / push::kConsumerInternalFileName), R"({"offset":99,"lastErrorMsg":"stray"})");
}

// Start-up: a good login and guest consumer load; a damaged file, an
// unknown kind, a folder without a record, foreign names, hidden folders
// and links are passed over.
TEST_F(ConsumerTest, LoadConsumersFromTheDataFolder) {
  Store(Id("login"), kLogin);
  Store(Id("guest"), kGuest);
  Json other = kLogin;
  other["RegisterType"] = 3;
  Store(Id("type3"), other);
  std::filesystem::create_directories(data / Id("empty"));
  std::filesystem::create_directories(data / Id("damaged"));
  vltest::WriteFile(data / Id("damaged") / push::kConsumerFileName, "this is neither JSON nor hex");
  // A folder stands where the record file should be, so it cannot be read as one; like the damaged
  // record it must be logged and must not stop the loading.
  std::filesystem::create_directories(data / Id("unreadable") / push::kConsumerFileName);  // not a file
  Store("notes", kLogin);
  Store(std::string(32, 'A'), kLogin);
  Store("." + std::string(31, 'a'), kLogin);
  // The link has a valid name and leads to a good record; following it would list app1 twice.
  std::filesystem::create_directory_symlink(data / Id("login"), data / Id("link"));
  vltest::WriteFile(data / Id("file"), "a plain file");

  provider.LoadConsumers();

  std::vector<std::string> ids;
  provider.TraveConsumer([&ids](const ConsumerPtr& consumer) { ids.push_back(consumer->GetAppId()); });
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"app1", "app2"}));
  EXPECT_NE(provider.GetConsumer(Id("login")), nullptr);
  EXPECT_NE(provider.GetConsumer(Id("guest")), nullptr);
  EXPECT_EQ(provider.GetConsumer(Id("type3")), nullptr);
  EXPECT_EQ(provider.GetConsumer(Id("link")), nullptr);

  for (const char* bad : {"damaged", "unreadable"}) {
    // The identifier is hex digits, so it needs no escaping in the pattern. regex_match has to
    // cover the whole line, and `.+` asks for some reason after the colon.
    const std::regex skipped(R"(\[error  .*\]\d+\|\d+: LoadConsumers: consumer )" + Id(bad) + " skipped: .+");
    bool logged = false;
    for (const auto& line : OwnLogLines()) logged = logged || std::regex_match(line, skipped);
    EXPECT_TRUE(logged) << bad;
  }
}

TEST_F(ConsumerTest, UpdateConsumerTakesNewSettingsAndKeepsState) {
  const std::string id = Id("login");
  Store(id, kLogin);
  const ConsumerPtr registered = provider.LoadConsumerAndUpdate(id);
  ASSERT_NE(registered, nullptr);
  registered->SetOffset(77);

  // Same content: nothing changes, nothing is logged.
  EXPECT_EQ(provider.UpdateConsumer(id, push::CreateRecord<push::TLoginConsumer>(kLogin)), registered);
  EXPECT_TRUE(OwnLogLines().empty());

  // A new token: taken over in place; the offset stays.
  Json changed = kLogin;
  changed["Token"] = "tok-NEW-SECRET-0987";
  EXPECT_EQ(provider.UpdateConsumer(id, push::CreateRecord<push::TLoginConsumer>(changed)), registered);
  EXPECT_EQ(dynamic_cast<push::ILoginConsumer&>(*registered).GetToken(), "tok-NEW-SECRET-0987");
  // The offset was set only in memory and is not part of the new record, so an update that
  // replaced the object or its state would lose the 77.
  EXPECT_EQ(registered->GetOffset(), 77);

  // The change is logged, with the tokens masked.
  const std::string log = vltest::ReadFile(platform::ProgramDir() / "log" /
                                           (platform::ProgramPath().filename().string() +
                                            platform::FormatDateTime("yyyymmdd", platform::Now()) + ".log"));
  const auto lines = OwnLogLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.front().find("Consumer\xE5\xB7\xB2\xE4\xBF\xAE\xE6\x94\xB9"), std::string::npos);  // 已修改
  // A masked token is its first four characters, an ellipsis and its length: tok-NEW-SECRET-0987
  // has 19 characters. The searches below go over the whole log file, not just this case's lines.
  EXPECT_NE(log.find("tok-\xE2\x80\xA6(19)"), std::string::npos);
  EXPECT_EQ(log.find("NEW-SECRET"), std::string::npos);
  EXPECT_EQ(log.find("tok-1234567890"), std::string::npos);

  // Unknown id without a consumer: nothing.
  EXPECT_EQ(provider.UpdateConsumer(Id("unknown"), nullptr), nullptr);
  EXPECT_EQ(provider.UpdateConsumer(id, nullptr), registered);
}

// Readers and an in-place update at the same time (meaningful under the
// sanitizers and as a deadlock check).
TEST_F(ConsumerTest, ConcurrentReadersAndUpdates) {
  const std::string id = Id("login");
  Store(id, kLogin);
  const ConsumerPtr registered = provider.LoadConsumerAndUpdate(id);
  ASSERT_NE(registered, nullptr);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      while (!stop) {
        const auto token = dynamic_cast<push::ILoginConsumer&>(*registered).GetToken();
        // Both the stored token and the ones set below start with tok-, so a value without it
        // would be a half-written one.
        EXPECT_TRUE(token.starts_with("tok-")) << token;
        EXPECT_FALSE(registered->AsJson().empty());
      }
    });
  for (int round = 0; round < 50; ++round) {
    Json changed = kLogin;
    changed["Token"] = "tok-" + std::to_string(round);
    // The update works on the registered object, so the readers' reference stays the same while
    // its content changes.
    provider.UpdateConsumer(id, push::CreateRecord<push::TLoginConsumer>(changed));
    registered->SetOffset(round);
    registered->Save(false);
  }
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(dynamic_cast<push::ILoginConsumer&>(*registered).GetToken(), "tok-49");
}

}  // namespace
