// The fake message server as a program (tools/fake-message-server), as the
// main road and a developer start it: a script's files are served.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <cstdio>
#include <string>

#include "support/TestSupport.h"

namespace {

TEST(FakeServerProgram, ServesTheFilesOfItsScript) {
  const std::filesystem::path script = vltest::TempDir() / "server.json";
  vltest::WriteFile(script, R"({"files": {
      "notes/a.txt": {"body": "first file", "contentType": "text/plain"},
      "b.bin": {"body": "second file"}},
    "messages": []})");
  // The shell prints its process id, then becomes the server.
  const std::string command = "echo $$; exec '" + (vltest::BinDir() / "fake-message-server").string() +
                              "' --messages 0 --script '" + script.string() + "' 2>&1";
  FILE* out = ::popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  char line[512];
  std::string pid, listening, rest;
  if (std::fgets(line, sizeof line, out) != nullptr) pid = line;
  // Ends at the server's first line, or at its end should it not start.
  if (std::fgets(line, sizeof line, out) != nullptr) listening = line;
  const std::string prefix = "listening on http://127.0.0.1:";
  const bool started = listening.rfind(prefix, 0) == 0;
  if (!started) {
    rest = listening;
    while (std::fgets(line, sizeof line, out) != nullptr) rest += line;
  }
  if (started) {
    const int port = std::stoi(listening.substr(prefix.size()));
    httplib::Client client("127.0.0.1", port);
    const struct {
      const char* path;
      const char* body;
      const char* type;
    } files[] = {{"/files/notes/a.txt", "first file", "text/plain"},
                 {"/files/b.bin", "second file", "application/octet-stream"}};
    for (const auto& f : files) {
      SCOPED_TRACE(f.path);
      const auto answer = client.Get(f.path);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 200);
      EXPECT_EQ(answer->body, f.body);
      EXPECT_EQ(answer->get_header_value("Content-Type"), f.type);
    }
    const auto missing = client.Get("/files/c.bin");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
  }
  if (!pid.empty()) ::kill(std::stoi(pid), SIGTERM);
  ::pclose(out);
  EXPECT_TRUE(started) << "the server did not start: " << rest;
}

}  // namespace
