// The pipe round trip as the client library makes it (connect, one request,
// its answer, the close marker), beside the same exchange over a bare
// socket with a trivial echo server, and the stream's own cost.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/LocalPipe.h"
#include "push/IPC/Frame.h"
#include "push/IPC/IPCServer.h"

namespace {

using namespace std::chrono_literals;
using platform::LocalPipe;
using platform::LocalPipeServer;
using platform::PipeStatus;
using push::ipc::TMessageData;

TMessageData SignalRequest() {
  TMessageData request;
  request.Data().WriteUTF8String("Command", "SIGNAL");
  request.Data().WriteUTF8String("Consumer", "0123456789abcdef0123456789abcdef");
  return request;
}

// Each timed pass is a whole exchange, connection included, with a server running in this same
// process.
void BM_PipeRoundTrip(benchmark::State& state) {
  push::ipc::TIPCServer server;
  server.SetServerName("ParlwickV2-bench");
  // The handler looks up Consumer, so the request's content is used too. SignalRequest sends 32
  // characters there, which makes Success true.
  server.SetOnExecuteRequest([](push::ipc::TCommContext&, TMessageData& request, TMessageData& answer) {
    answer.Data().WriteBoolean("Success", !request.Data().ReadUTF8String("Consumer").empty());
  });
  server.Start();
  // Built once before the loop, so filling the request is not timed, while writing its frame is.
  const TMessageData request = SignalRequest();
  for (auto _ : state) {
    auto pipe = LocalPipe::Connect("ParlwickV2-bench", 5s);
    // SkipWithError does not leave the loop by itself, hence the break. Stop below still runs.
    if (!pipe) {
      state.SkipWithError("no connection");
      break;
    }
    TMessageData answer;
    push::ipc::WriteFrame(push::ipc::PipeWriter(*pipe), request);
    push::ipc::ReadFrame(push::ipc::PipeReader(*pipe), {}, answer);
    benchmark::DoNotOptimize(answer.Data().ReadBoolean("Success"));
    push::ipc::WriteCloseMarker(push::ipc::PipeWriter(*pipe));
  }
  server.Stop();
}
// Wall-clock time, because this thread spends part of each pass waiting for the server, and its
// CPU time would miss that.
BENCHMARK(BM_PipeRoundTrip)->UseRealTime();

// The same bytes over the platform pipe, answered by a loop that only moves
// them: what the transport costs without frames, streams, pool or contexts.
void BM_BareSocketEcho(benchmark::State& state) {
  auto listener = LocalPipeServer::Listen("bare-echo-bench");
  // The echo loop parses nothing: it reads exactly frame.size() bytes, so the client must send
  // this same frame on each connection.
  const std::string frame = push::ipc::EncodeFrame(SignalRequest());
  const std::string answer(16 + 27, '\0');
  std::thread echo([&] {
    std::string buffer(frame.size(), '\0');
    char marker[8];
    // Serves one connection at a time until Accept yields no pipe. A request that can't be read in
    // full drops only its own connection.
    while (auto pipe = listener->Accept()) {
      if (pipe->ReadExact(buffer.data(), buffer.size()) != PipeStatus::Ok) continue;
      pipe->WriteExact(answer.data(), answer.size());
      pipe->ReadExact(marker, sizeof marker);
      pipe->ShutdownWrite();
    }
  });
  std::string got(answer.size(), '\0');
  // Must be as long as the echo thread's marker buffer, 8 bytes, since that thread waits for
  // exactly that many before it shuts down its side.
  const char marker[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
  for (auto _ : state) {
    auto pipe = LocalPipe::Connect("bare-echo-bench", 5s);
    if (!pipe) {
      state.SkipWithError("no connection");
      break;
    }
    pipe->WriteExact(frame.data(), frame.size());
    pipe->ReadExact(got.data(), got.size());
    pipe->WriteExact(marker, sizeof marker);
    benchmark::DoNotOptimize(got.data());
  }
  // Abort has to come before join: the echo thread is waiting in Accept and would otherwise never
  // end. A failed connection reaches this point too, because its break leaves only the loop.
  listener->Abort();
  echo.join();
}
BENCHMARK(BM_BareSocketEcho)->UseRealTime();

void BM_StreamWriteAndRead(benchmark::State& state) {
  for (auto _ : state) {
    push::ipc::TStreamStorage written;
    written.WriteUTF8String("Command", "SETCONFIG");
    written.WriteUTF8String("AccountType", "1");
    written.WriteUTF8String("Consumer", std::string(2000, 'j'));
    push::ipc::TStreamStorage received;
    // Stands in for the transfer, so no socket is in the figure. Consumer was written last and is
    // read first: values are found by name, not by position.
    received.Storage() = written.Storage();
    benchmark::DoNotOptimize(received.ReadUTF8String("Consumer").size());
    benchmark::DoNotOptimize(received.ReadUTF8String("Command").size());
    benchmark::DoNotOptimize(received.ReadUTF8String("AccountType").size());
  }
}
BENCHMARK(BM_StreamWriteAndRead);

}  // namespace

BENCHMARK_MAIN();
