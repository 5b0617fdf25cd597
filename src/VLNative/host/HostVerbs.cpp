/*
 * Each adapter here reads its arguments from the request headers, calls a host function and writes
 * the result as a typed answer. The adapters use neither the shared TWebMethods object nor the
 * page context, so a request depends only on its own headers and the state of the host.
 * AddHostVerbs is the way in: it hands name and adapter pairs to the caller's `add`, then passes
 * the same `add` on to the install and window groups.
 */
#include "VLNative/host/HostVerbs.h"

#include <string>

#include "VLNative/core/NativeHost.h"
#include "VLNative/host/NativeInstalls.h"
#include "VLNative/host/NativeProcesses.h"
#include "VLNative/host/NativeWindows.h"
#include "VLNative/host/NativeSysInfo.h"
#include "platform/TextConv.h"

namespace vlnative {
namespace {

using Ctx = intf::IWebContext*;
using Req = intf::IWebRequest*;
using Res = intf::IWebResponse*;

std::string Arg(Req request, const char16_t* name) { return ReadUtf8(request, name); }
// The host functions return UTF-8 while AnswerText takes UTF-16, so text results pass through
// here; JSON results go to AnswerJson unconverted.
std::u16string W(const std::string& s) { return platform::Utf8ToUtf16(s); }

#define VERB(name) void name##Verb(TWebMethods&, Ctx, Req request, Res response)
// The `Verb` suffix keeps the adapter's name apart from the host function called inside `answer`.
// `answer` may hold several statements, as Restart's does, but a comma outside parentheses would
// split it into two macro arguments.
#define NO_ARGS(name, answer)                     \
  void name##Verb(TWebMethods&, Ctx, Req, Res response) { answer; }

NO_ARGS(CreateGUID, AnswerText(response, W(CreateGUID())))
NO_ARGS(GetCommandLine, AnswerJson(response, GetCommandLineJson()))
NO_ARGS(CurrentProcessFile, AnswerText(response, W(CurrentProcessFile())))
NO_ARGS(CurrentProcessFilename, AnswerText(response, W(CurrentProcessFilename())))
NO_ARGS(CurrentProcessDir, AnswerText(response, W(CurrentProcessDir())))
NO_ARGS(CurrentProcessPath, AnswerText(response, W(CurrentProcessPath())))
NO_ARGS(CurrentProcessId, AnswerInt(response, CurrentProcessId()))
VERB(GetProcessID) { AnswerInt(response, GetProcessID(Arg(request, u"procname"))); }
// A missing or non-numeric "processid" is passed on as 0.
VERB(GetProcessFile) { AnswerText(response, W(GetProcessFile(ReadInt(request, u"processid", 0)))); }
VERB(KillProcess) { AnswerBool(response, KillProcess(Arg(request, u"procname"))); }
// The page's "cmdline" header is not used: the new host gets this one's
// arguments. A host that cannot start again keeps running; the trace log
// says why.
NO_ARGS(Restart, RestartHost(); AnswerNone(response))
VERB(ExecAndWait) { AnswerBool(response, ExecAndWait(Arg(request, u"exefile"), Arg(request, u"cmdline"))); }
VERB(ShellExecute) {
  AnswerBool(response, ShellExecute(Arg(request, u"opera"), Arg(request, u"filename"), Arg(request, u"params"),
                                    Arg(request, u"dir")));
}
VERB(NeedAdminPrivileges) { AnswerBool(response, NeedAdminPrivileges(Arg(request, u"exefile"))); }
// Answered as 64 bits so that a value wider than 32 bits is not cut; FreeLibrary reads "libModule"
// back as a long long.
VERB(LoadLibrary) { AnswerInt64(response, LoadLibrary(Arg(request, u"dllfile"))); }
VERB(FreeLibrary) { AnswerBool(response, FreeLibrary(ReadInt(request, u"libModule", 0))); }
NO_ARGS(GetOSInfo, AnswerJson(response, GetOSInfo()))
NO_ARGS(GetMacAddress, AnswerJson(response, GetMacAddress()))
NO_ARGS(GetMemoryStatus, AnswerJson(response, GetMemoryStatus()))
VERB(FindCefLib) { AnswerText(response, W(FindCefLib(Arg(request, u"version")))); }

#undef VERB
#undef NO_ARGS

}  // namespace

void AddHostVerbs(const std::function<void(const char*, TWebVerb)>& add) {
// The page's verb name is the spelling of the C++ identifier, so renaming an adapter also renames
// the verb for pages.
#define ADD(name) add(#name, &name##Verb)
  ADD(CreateGUID);
  ADD(GetCommandLine);
  ADD(CurrentProcessFile);
  ADD(CurrentProcessFilename);
  ADD(CurrentProcessDir);
  ADD(CurrentProcessPath);
  ADD(CurrentProcessId);
  ADD(GetProcessID);
  ADD(GetProcessFile);
  ADD(KillProcess);
  ADD(Restart);
  ADD(ExecAndWait);
  ADD(ShellExecute);
  ADD(NeedAdminPrivileges);
  ADD(LoadLibrary);
  ADD(FreeLibrary);
  ADD(GetOSInfo);
  ADD(GetMacAddress);
  ADD(GetMemoryStatus);
  ADD(FindCefLib);
#undef ADD
  AddInstallVerbs(add);
  AddWindowVerbs(add);
}

}  // namespace vlnative
