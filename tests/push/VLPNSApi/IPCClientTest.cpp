// The pipe client against the service's own command table, and against a
// server spoken by hand where the bytes matter.
#include "push/IPC/IPCClient.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/LocalPipe.h"
#include "push/IPC/Frame.h"
#include "push/IPC/MessageIPC.h"
#include "push/IPC/WireText.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using push::ipc::TCommContext;
using push::ipc::TIPCClient;
using push::ipc::TMessageData;

// The client's connect budget in its own unit (ms): the suite's hang bound.
const auto kConnectBudget = static_cast<uint32_t>(std::chrono::milliseconds(vltest::kHangBound).count());

std::unique_ptr<TIPCClient> Client() {
  auto client = std::make_unique<TIPCClient>();
  client->SetServerName("ParlwickV2");
  return client;
}

// The caller has to keep the returned pointer for as long as it wants answers, as the service
// lives through it.
intf::IntfPtr<push::ipc::TMessageIPC> EchoService() {
  auto ipc = intf::MakeIntf<push::ipc::TMessageIPC>();
  ipc->AddExecuteRequest("ECHO", [](TCommContext&, TMessageData& request, TMessageData& answer) {
    answer.Data().WriteUTF8String("Echo", request.Data().ReadUTF8String("Text"));
    answer.Data().WriteBoolean("Success", true);
  });
  return ipc;
}

TEST(IPCClient, NamesThePipeLikeTheWindowsPath) {
  TIPCClient client;
  client.SetServerName("ParlwickV2");
  EXPECT_EQ(client.PipeName(), R"(\\.\pipe\ParlwickV2)");
  // An empty computer name means the local machine, so the path keeps its dot.
  client.SetComputerName("");
  EXPECT_EQ(client.PipeName(), R"(\\.\pipe\ParlwickV2)");
}

TEST(IPCClient, ConnectWithoutServerWaitsItsBudgetAndTimesOut) {
  auto client = Client();
  const auto start = std::chrono::steady_clock::now();
  // Returns nothing: the outcome has to be read from IsConnected, ErrorDesc and LastError. 258 is
  // the Windows code for a wait that timed out.
  client->ConnectClient(1000);  // the client's own budget, asserted as such
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1000ms);
  EXPECT_FALSE(client->IsConnected());
  EXPECT_EQ(client->ErrorDesc(), "IPC client failed with WAIT timeout");
  EXPECT_EQ(client->LastError(), 258u);
  EXPECT_EQ(push::ipc::SysErrorMessage(258), "The wait operation timed out.");
  client->DisconnectClient();  // never connected: nothing to do
  EXPECT_FALSE(client->IsConnected());
}

TEST(IPCClient, ConnectWaitsForAServerThatComesLater) {
  // The server appears about 300 ms after the client has begun to look for it, so a client that
  // tried only once would fail here.
  auto later = std::async(std::launch::async, [] {
    std::this_thread::sleep_for(300ms);
    return EchoService();
  });
  auto client = Client();
  client->ConnectClient(kConnectBudget);
  ASSERT_TRUE(client->IsConnected()) << client->ErrorDesc();
  // Takes over the service from the other thread and keeps it alive for the request that follows.
  auto service = later.get();
  TMessageData request;
  request.Data().WriteUTF8String("Command", "ECHO");
  request.Data().WriteUTF8String("Text", "hi");
  std::unique_ptr<TMessageData> answer;
  // Uses the connection that is already open, while ExecuteRequest in the next test connects by
  // itself and disconnects at the end.
  client->ExecuteConnectedRequest(request, answer);
  ASSERT_TRUE(client->AnswerValid());
  EXPECT_EQ(answer->Data().ReadUTF8String("Echo"), "hi");
}

TEST(IPCClient, LargePayloadsAndUnknownCommandsRoundTrip) {
  auto service = EchoService();
  std::string big(200000, '\0');
  // The pattern repeats every 26 bytes, which does not fit block sizes that are powers of two: a
  // block of 4096 bytes shifts it by 14 letters. Lost or swapped blocks would therefore change the
  // text.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  {
    auto client = Client();
    TMessageData request;
    request.Data().WriteUTF8String("Command", "ECHO");
    request.Data().WriteUTF8String("Text", big);
    std::unique_ptr<TMessageData> answer;
    client->ExecuteRequest(request, 5000, answer);
    ASSERT_TRUE(client->AnswerValid()) << client->ErrorDesc();
    EXPECT_EQ(answer->Data().ReadUTF8String("Echo"), big);
    EXPECT_TRUE(answer->Data().ReadBoolean("Success"));
    EXPECT_FALSE(client->IsConnected());
  }
  {
    auto client = Client();
    TMessageData request;
    request.Data().WriteUTF8String("Command", "NOSUCHCOMMAND");
    std::unique_ptr<TMessageData> answer;
    client->ExecuteRequest(request, 5000, answer);
    // An unknown command still gets a valid answer, only an empty one. Missing values read as
    // false and as empty text, so a caller sees it as a refusal without a reason.
    ASSERT_TRUE(client->AnswerValid());
    EXPECT_TRUE(answer->Data().Storage().empty());
    EXPECT_FALSE(answer->Data().ReadBoolean("Success"));
    EXPECT_EQ(answer->Data().ReadUTF8String("ErrorMsg"), "");
  }
}

// A server that reads the raw bytes the client sends.
TEST(IPCClient, SendsOneFrameThenTheCloseMarker) {
  // Listening starts before the client exists, so the client finds the pipe at once. The future is
  // declared after the server, and its destructor waits for the thread, so the server outlives its
  // use there even when an ASSERT ends the test early.
  auto server = platform::LocalPipeServer::Listen("ParlwickV2");
  auto received = std::async(std::launch::async, [&] {
    auto pipe = server->Accept(vltest::kHangBound);
    // Eight bytes of id length come first. They are zero for this client, so no id bytes follow
    // and the next eight are the length of the data.
    std::string header(8, '\0');
    pipe->ReadExact(header.data(), 8, vltest::kHangBound);
    TMessageData request;
    std::string sizeBytes(8, '\0');
    pipe->ReadExact(sizeBytes.data(), 8, vltest::kHangBound);
    uint64_t size = 0;
    // The length is little-endian, so it is put together from the last byte down. The data here is
    // 4 + 14 + 8 + 6 = 32 bytes, sent as 0x20 followed by seven zeros.
    for (int i = 7; i >= 0; --i) size = size << 8 | static_cast<uint8_t>(sizeBytes[i]);
    std::string data(size, '\0');
    pipe->ReadExact(data.data(), size, vltest::kHangBound);
    TMessageData answer;
    answer.Data().WriteBoolean("Success", true);
    const std::string frame = push::ipc::EncodeFrame(answer);
    pipe->WriteExact(frame.data(), frame.size(), vltest::kHangBound);
    std::string marker(8, '\0');
    const auto status = pipe->ReadExact(marker.data(), 8, vltest::kHangBound);
    char extra;
    // One more read tells a closed pipe from further bytes, which proves that nothing follows the
    // marker.
    const auto after = pipe->ReadExact(&extra, 1, vltest::kHangBound);
    return std::make_tuple(header, data, status == platform::PipeStatus::Ok ? marker : "<none>",
                           after == platform::PipeStatus::Closed);
  });
  auto client = Client();
  client->ConnectClient(kConnectBudget);
  ASSERT_TRUE(client->IsConnected());
  TMessageData request;
  request.Data().WriteUTF8String("Command", "SIGNAL");
  std::unique_ptr<TMessageData> answer;
  client->ExecuteConnectedRequest(request, answer);
  EXPECT_TRUE(client->AnswerValid());
  EXPECT_TRUE(answer->Data().ReadBoolean("Success"));
  client->DisconnectClient();
  const auto [header, data, marker, closed] = received.get();
  EXPECT_EQ(header, std::string(8, '\0'));  // the client's id is empty
  // [int32 14]["Command" UTF-16LE][int64 6]["SIGNAL"]
  const std::string name = push::ipc::ToWireText("Command");
  // The lengths are given to the string constructor because the literals contain zero bytes, at
  // which a plain C string would end. "Command" has 7 letters of two bytes each, hence 14 or 0x0e.
  std::string expected = std::string("\x0e\0\0\0", 4) + name + std::string("\x06\0\0\0\0\0\0\0", 8) + "SIGNAL";
  EXPECT_EQ(data, expected);
  // Eight bytes of 0xff stand where the id length of a next frame would be; as a signed 64-bit
  // number they are -1, which no real length can be.
  EXPECT_EQ(marker, std::string(8, '\xff'));
  EXPECT_TRUE(closed);
}

TEST(IPCClient, AServerThatHangsUpMidAnswerIsAReadFailure) {
  auto server = platform::LocalPipeServer::Listen("ParlwickV2");
  auto serving = std::async(std::launch::async, [&] {
    auto pipe = server->Accept(vltest::kHangBound);
    // The size of the whole request: two lengths of 8, then 4 + 14 for the name and 8 + 6 for the
    // value, 48 bytes together. Reading all of it lets the client finish writing, so the failure
    // falls into its reading of the answer.
    std::string request(8 + 8 + 4 + 14 + 8 + 6, '\0');
    pipe->ReadExact(request.data(), request.size(), vltest::kHangBound);
    // An answer id length of 0 and half a data length, then gone.
    const std::string partial(12, '\0');
    // Of these 12 bytes the first 8 complete the id length and 4 are left for the data length, so
    // the client breaks off exactly at the data size named in the error text.
    pipe->WriteExact(partial.data(), partial.size(), vltest::kHangBound);
    pipe->Close();
  });
  auto client = Client();
  client->ConnectClient(kConnectBudget);
  ASSERT_TRUE(client->IsConnected());
  TMessageData request;
  request.Data().WriteUTF8String("Command", "SIGNAL");
  std::unique_ptr<TMessageData> answer;
  client->ExecuteConnectedRequest(request, answer);
  // Waits until the server side has finished, so its pipe is certainly closed before the checks
  // and the disconnect.
  serving.get();
  EXPECT_FALSE(client->AnswerValid());
  ASSERT_NE(answer, nullptr);  // an answer object exists, incomplete
  EXPECT_EQ(client->ErrorDesc(), "ReadFile failed while reading message data size");
  // 109 is the Windows code for a broken pipe, set apart from the 258 of a wait that ran out.
  EXPECT_EQ(client->LastError(), 109u);
  EXPECT_FALSE(client->BrokeBeforeAnswer());  // an answer had begun
  client->DisconnectClient();  // the peer is gone: no crash, no SIGPIPE
}

}  // namespace
