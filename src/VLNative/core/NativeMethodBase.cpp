/*
 * Adapts the interface's UTF-16 operations to the free functions of the files, shell, settings,
 * digest, process and system units. A call goes through one member, which turns names and paths
 * into UTF-8, calls the function below and turns a UTF-8 result back into UTF-16. Texts that the
 * units take or give as UTF-16 pass through unconverted, and flags and numbers go down as they are
 * or with a cast. The members keep no state and need no order among themselves. QueryInterface is
 * the exception: it hands out a counted reference to the object itself.
 */
#include "VLNative/core/NativeMethodBase.h"

#include <stdexcept>
#include <string>

#include "VLNative/core/NativeHost.h"
#include "VLNative/host/NativeProcesses.h"
#include "VLNative/host/NativeSysInfo.h"
#include "VLNative/local/NativeArchives.h"
#include "VLNative/local/NativeClipboard.h"
#include "VLNative/local/NativeDigests.h"
#include "VLNative/local/NativeFiles.h"
#include "VLNative/local/NativeSettings.h"
#include "VLNative/local/NativeShell.h"
#include "platform/TextConv.h"

namespace vlnative {

namespace {
// Wraps results that come back as UTF-8, such as paths, digests and identifiers. Results that are
// WebStr already, such as the JSON texts, are returned without it.
WebStr W(const std::string& s) { return platform::Utf8ToUtf16(s); }
// Converts page text for the units, which take names, paths and keys as UTF-8. Paths must go
// through it, since the functions below take std::string and a UTF-16 text does not convert by
// itself.
std::string U8(const WebStr& s) { return platform::Utf16ToUtf8(s); }
}  // namespace

// Adds the older half of the interface pair to what TInterfacedObject<INativeMethod> answers by
// itself. The explicit cast is made before the pointer becomes untyped: the caller will read *out
// as an INativeMethodBase*, so that exact type has to be stored.
intf::HRESULT TNativeMethodBase::QueryInterface(const intf::GUID& iid, void** out) {
  // The class name before IID matters. INativeMethod declares an IID of its own, which hides the
  // inherited one, so each of the two identifiers has to be asked for by its class. A null out
  // fails this test and goes on to the inherited method without being written to.
  if (out != nullptr && iid == INativeMethodBase::IID) {
    *out = static_cast<INativeMethodBase*>(this);
    // The pointer just stored counts as a reference of the caller, who gives it back with Release.
    // Without this step that Release would take away a reference held by somebody else and the
    // object could be freed while still in use.
    AddRef();
    return intf::S_OK;
  }
  // Reached for the other identifiers. The inherited method does its own counting, so nothing may
  // be added to the count on this path.
  return TInterfacedObject<INativeMethod>::QueryInterface(iid, out);
}


// ---- the operations built behind the page verbs --------------------------------

WebStr TNativeMethodBase::CreateAppKey(const WebStr& AppId, const WebStr& AppSecret, const WebStr& TimeStamp) {
  // The qualifier picks the free function; inside the class the bare name finds the member first.
  // The three arguments have the same type, so swapping two of them would still compile; keep the
  // order id, secret, time stamp.
  return W(vlnative::CreateAppKey(U8(AppId), U8(AppSecret), U8(TimeStamp)));
}
// The text goes down as UTF-16, unlike the arguments of CreateAppKey, so the digest unit decides
// which bytes are hashed. Without vlnative:: this line would call the member itself with the same
// argument and never return.
WebStr TNativeMethodBase::GetStrMd5Code(const WebStr& Text) { return W(vlnative::GetStrMd5Code(Text)); }
WebStr TNativeMethodBase::GetStrSHA1Code(const WebStr& Text) { return W(vlnative::GetStrSHA1Code(Text)); }

WebStr TNativeMethodBase::CreateGUID() { return W(vlnative::CreateGUID()); }
// The function below has a name of its own, so no qualifier is needed to get past the member. Its
// result is a WebStr already and is not wrapped.
WebStr TNativeMethodBase::GetCommandLine() { return GetCommandLineJson(); }
WebStr TNativeMethodBase::CurrentProcessFile() { return W(vlnative::CurrentProcessFile()); }
WebStr TNativeMethodBase::CurrentProcessFilename() { return W(vlnative::CurrentProcessFilename()); }
WebStr TNativeMethodBase::CurrentProcessDir() { return W(vlnative::CurrentProcessDir()); }
WebStr TNativeMethodBase::CurrentProcessPath() { return W(vlnative::CurrentProcessPath()); }
// The cast brings the number to the unsigned 32-bit type that the interface fixes; GetProcessID
// does the same.
uint32_t TNativeMethodBase::CurrentProcessId() { return static_cast<uint32_t>(vlnative::CurrentProcessId()); }

WebStr TNativeMethodBase::ChangeFileExt(const WebStr& FileName, const WebStr& Ext) {
  return W(vlnative::ChangeFileExt(U8(FileName), U8(Ext)));
}
WebStr TNativeMethodBase::ExtractFilePath(const WebStr& FileName) { return W(vlnative::ExtractFilePath(U8(FileName))); }
WebStr TNativeMethodBase::ExtractFileDir(const WebStr& FileName) { return W(vlnative::ExtractFileDir(U8(FileName))); }
WebStr TNativeMethodBase::ExtractFileDrive(const WebStr& FileName) {
  return W(vlnative::ExtractFileDrive(U8(FileName)));
}
WebStr TNativeMethodBase::ExtractFileName(const WebStr& FileName) { return W(vlnative::ExtractFileName(U8(FileName))); }
WebStr TNativeMethodBase::ExtractFileExt(const WebStr& FileName) { return W(vlnative::ExtractFileExt(U8(FileName))); }
bool TNativeMethodBase::ExtractZipFile(const WebStr& ZipFile, const WebStr& Folder) {
  return vlnative::ExtractZipFile(U8(ZipFile), U8(Folder));
}
bool TNativeMethodBase::ExtractZipRes(intptr_t Module, const WebStr& ResName, const WebStr& ResType,
                                      const WebStr& Folder) {
  // The module handle is an intptr_t on the interface and an int64_t below. Resource name and type
  // are passed as text.
  return vlnative::ExtractZipRes(static_cast<int64_t>(Module), U8(ResName), U8(ResType), U8(Folder));
}
bool TNativeMethodBase::DecompressGZip(const WebStr& Source, const WebStr& Target) {
  return vlnative::DecompressGZip(U8(Source), U8(Target));
}
bool TNativeMethodBase::ForceDir(const WebStr& Folder) { return vlnative::ForceDir(U8(Folder)); }
bool TNativeMethodBase::FileExists(const WebStr& Name) { return vlnative::FileExists(U8(Name)); }
// A size up to 2147483647 bytes keeps its value in the int32_t of the interface.
int32_t TNativeMethodBase::GetFileSize(const WebStr& Name) {
  return static_cast<int32_t>(vlnative::GetFileSize(U8(Name)));
}
// Here the argument is a path and is converted, while GetStrMd5Code takes the text to be hashed
// and leaves it in UTF-16.
WebStr TNativeMethodBase::GetFileMd5Code(const WebStr& FileName) { return W(vlnative::GetFileMd5Code(U8(FileName))); }
WebStr TNativeMethodBase::GetFileSHA1Code(const WebStr& FileName) {
  return W(vlnative::GetFileSHA1Code(U8(FileName)));
}
// The result is text decoded below according to Utf8, so it needs no W. Wrapping it would not
// compile, since W takes a std::string.
WebStr TNativeMethodBase::GetFileStr(const WebStr& FileName, bool Utf8) {
  return vlnative::GetFileStr(U8(FileName), Utf8);
}
// The short form reads as UTF-8. It matches the short form of SaveStrToFile, which names "utf-8",
// so a text saved with one is read with the encoding it was written in; change both together.
WebStr TNativeMethodBase::GetFileStr(const WebStr& FileName) { return vlnative::GetFileStr(U8(FileName), true); }
// Text stays in UTF-16, because the function below turns it into the named encoding. Only the file
// name and the encoding's name are converted here.
bool TNativeMethodBase::SaveStrToFile(const WebStr& FileName, const WebStr& Text, const WebStr& Encoding) {
  return vlnative::SaveStrToFile(U8(FileName), Text, U8(Encoding));
}
bool TNativeMethodBase::SaveStrToFile(const WebStr& FileName, const WebStr& Text) {
  return vlnative::SaveStrToFile(U8(FileName), Text, "utf-8");
}
bool TNativeMethodBase::DirExists(const WebStr& Folder) { return vlnative::DirExists(U8(Folder)); }
bool TNativeMethodBase::CopyFile(const WebStr& Source, const WebStr& Target, bool FailIfExists) {
  return vlnative::CopyFile(U8(Source), U8(Target), FailIfExists);
}
// Passes true for FailIfExists. A caller that wants an existing target replaced has to use the
// long form with false.
bool TNativeMethodBase::CopyFile(const WebStr& Source, const WebStr& Target) {
  return vlnative::CopyFile(U8(Source), U8(Target), true);
}
bool TNativeMethodBase::CopyDir(const WebStr& Source, const WebStr& Target, bool IgnoreIfExists) {
  return vlnative::CopyDir(U8(Source), U8(Target), IgnoreIfExists);
}
// The true here stands for IgnoreIfExists and not for a failure flag as in CopyFile. The two short
// forms pass the same literal to parameters of different meaning, so do not copy one into the
// other.
bool TNativeMethodBase::CopyDir(const WebStr& Source, const WebStr& Target) {
  return vlnative::CopyDir(U8(Source), U8(Target), true);
}
bool TNativeMethodBase::DeleteFile(const WebStr& FileName) { return vlnative::DeleteFile(U8(FileName)); }
bool TNativeMethodBase::RenameFile(const WebStr& OldName, const WebStr& NewName) {
  return vlnative::RenameFile(U8(OldName), U8(NewName));
}
bool TNativeMethodBase::RemoveDir(const WebStr& Folder) { return vlnative::RemoveDir(U8(Folder)); }
void TNativeMethodBase::EmptyDir(const WebStr& Folder, bool Recursive) { vlnative::EmptyDir(U8(Folder), Recursive); }
// Passes no flag, so the default for Recursive belongs to the function below and is not repeated
// here.
void TNativeMethodBase::EmptyDir(const WebStr& Folder) { vlnative::EmptyDir(U8(Folder)); }
WebStr TNativeMethodBase::GetFileVersion(const WebStr& FileName) { return W(vlnative::GetFileVersion(U8(FileName))); }
double TNativeMethodBase::GetFileLastModified(const WebStr& FileName) {
  return vlnative::GetFileLastModified(U8(FileName));
}
WebStr TNativeMethodBase::GetSystemDrive() { return W(vlnative::GetSystemDrive()); }
WebStr TNativeMethodBase::GetDesktopDir(bool Common) { return W(vlnative::GetDesktopDir(Common)); }
// The short forms of the desktop, programs, start menu and startup folders pass false for Common.
WebStr TNativeMethodBase::GetDesktopDir() { return W(vlnative::GetDesktopDir(false)); }
WebStr TNativeMethodBase::GetFontsDir() { return W(vlnative::GetFontsDir()); }
WebStr TNativeMethodBase::GetProgramsDir(bool Common) { return W(vlnative::GetProgramsDir(Common)); }
WebStr TNativeMethodBase::GetProgramsDir() { return W(vlnative::GetProgramsDir(false)); }
WebStr TNativeMethodBase::GetSendToDir() { return W(vlnative::GetSendToDir()); }
WebStr TNativeMethodBase::GetStartMenuDir(bool Common) { return W(vlnative::GetStartMenuDir(Common)); }
WebStr TNativeMethodBase::GetStartMenuDir() { return W(vlnative::GetStartMenuDir(false)); }
WebStr TNativeMethodBase::GetStartupDir(bool Common) { return W(vlnative::GetStartupDir(Common)); }
WebStr TNativeMethodBase::GetStartupDir() { return W(vlnative::GetStartupDir(false)); }
// The result is a path in UTF-8 and is wrapped, like that of GetWorkPathFromLink.
WebStr TNativeMethodBase::GetPathFromLink(const WebStr& LinkFile) { return W(vlnative::GetPathFromLink(U8(LinkFile))); }
WebStr TNativeMethodBase::GetWorkPathFromLink(const WebStr& LinkFile) {
  return W(vlnative::GetWorkPathFromLink(U8(LinkFile)));
}
bool TNativeMethodBase::SetPathOfLink(const WebStr& LinkFile, const WebStr& Path) {
  return vlnative::SetPathOfLink(U8(LinkFile), U8(Path));
}
bool TNativeMethodBase::CreateLink(const WebStr& LinkFile, const WebStr& Program, const WebStr& Arguments,
                                   const WebStr& Description) {
  return vlnative::CreateLink(U8(LinkFile), U8(Program), U8(Arguments), U8(Description));
}
// The shorter forms leave out what the caller left out, instead of passing empty texts. What a
// missing description or argument list means is thus settled in one place, below.
bool TNativeMethodBase::CreateLink(const WebStr& LinkFile, const WebStr& Program, const WebStr& Arguments) {
  return vlnative::CreateLink(U8(LinkFile), U8(Program), U8(Arguments));
}
bool TNativeMethodBase::CreateLink(const WebStr& LinkFile, const WebStr& Program) {
  return vlnative::CreateLink(U8(LinkFile), U8(Program));
}

bool TNativeMethodBase::EnvVarExists(const WebStr& Name) { return vlnative::EnvVarExists(U8(Name)); }
WebStr TNativeMethodBase::GetEnvVar(const WebStr& Name) { return W(vlnative::GetEnvVar(U8(Name))); }
bool TNativeMethodBase::SetEnvVar(const WebStr& Name, const WebStr& Value) {
  return vlnative::SetEnvVar(U8(Name), U8(Value));
}
bool TNativeMethodBase::RegKeyExists(const WebStr& KeyName) { return vlnative::RegKeyExists(U8(KeyName)); }
// Root goes down as the plain number the caller gave. The value comes back as UTF-16 and needs no
// W, although SetRegKeyValue converts its value to UTF-8 on the way in.
WebStr TNativeMethodBase::GetRegKeyValue(uint32_t Root, const WebStr& KeyName) {
  return vlnative::GetRegKeyValue(Root, U8(KeyName));
}
bool TNativeMethodBase::SetRegKeyValue(uint32_t Root, const WebStr& KeyName, const WebStr& Value) {
  return vlnative::SetRegKeyValue(Root, U8(KeyName), U8(Value));
}
bool TNativeMethodBase::DeleteRegKey(uint32_t Root, const WebStr& KeyName) {
  return vlnative::DeleteRegKey(Root, U8(KeyName));
}
WebStr TNativeMethodBase::GetIniSections(const WebStr& FileName) { return vlnative::GetIniSections(U8(FileName)); }
WebStr TNativeMethodBase::GetIniSectionValues(const WebStr& FileName, const WebStr& Section) {
  return vlnative::GetIniSectionValues(U8(FileName), U8(Section));
}
WebStr TNativeMethodBase::GetIniValue(const WebStr& FileName, const WebStr& Section, const WebStr& Key,
                                      const WebStr& Default) {
  return vlnative::GetIniValue(U8(FileName), U8(Section), U8(Key), U8(Default));
}
// No default is made up here; the three-argument call leaves the answer for a missing key to the
// function below.
WebStr TNativeMethodBase::GetIniValue(const WebStr& FileName, const WebStr& Section, const WebStr& Key) {
  return vlnative::GetIniValue(U8(FileName), U8(Section), U8(Key));
}
bool TNativeMethodBase::SetIniValue(const WebStr& FileName, const WebStr& Section, const WebStr& Key,
                                    const WebStr& Value) {
  return vlnative::SetIniValue(U8(FileName), U8(Section), U8(Key), U8(Value));
}
bool TNativeMethodBase::DeleteIniSection(const WebStr& FileName, const WebStr& Section) {
  return vlnative::DeleteIniSection(U8(FileName), U8(Section));
}
bool TNativeMethodBase::DeleteIniKey(const WebStr& FileName, const WebStr& Section, const WebStr& Key) {
  return vlnative::DeleteIniKey(U8(FileName), U8(Section), U8(Key));
}
// Text stays in UTF-16. As the argument types are the same, dropping the qualifier would make the
// member call itself without end.
bool TNativeMethodBase::CopyStrToClip(const WebStr& Text) { return vlnative::CopyStrToClip(Text); }

uint32_t TNativeMethodBase::GetProcessID(const WebStr& ExePath) {
  return static_cast<uint32_t>(vlnative::GetProcessID(U8(ExePath)));
}
WebStr TNativeMethodBase::GetProcessFile(uint32_t ProcessId) { return W(vlnative::GetProcessFile(ProcessId)); }
bool TNativeMethodBase::KillProcess(const WebStr& ExePath) { return vlnative::KillProcess(U8(ExePath)); }
// Calls a function of another name, so look for RestartHost when following this path.
void TNativeMethodBase::Restart() { vlnative::RestartHost(); }
// Show modes mean nothing to the programs started here.
bool TNativeMethodBase::ExecAndWait(const WebStr& Program, const WebStr& CmdLine, int32_t) {
  return vlnative::ExecAndWait(U8(Program), U8(CmdLine));
}
// The last parameter has no name and is not read, so 0 and 5 give the same call. This form
// therefore does just what the four-argument form does.
bool TNativeMethodBase::ShellExecute(const WebStr& Operation, const WebStr& File, const WebStr& Parameters,
                                     const WebStr& Folder, int32_t) {
  return vlnative::ShellExecute(U8(Operation), U8(File), U8(Parameters), U8(Folder));
}
bool TNativeMethodBase::ShellExecute(const WebStr& Operation, const WebStr& File, const WebStr& Parameters,
                                     const WebStr& Folder) {
  return vlnative::ShellExecute(U8(Operation), U8(File), U8(Parameters), U8(Folder));
}
bool TNativeMethodBase::ShellExecute(const WebStr& Operation, const WebStr& File, const WebStr& Parameters) {
  return vlnative::ShellExecute(U8(Operation), U8(File), U8(Parameters));
}
bool TNativeMethodBase::ShellExecute(const WebStr& Operation, const WebStr& File) {
  return vlnative::ShellExecute(U8(Operation), U8(File));
}

WebStr TNativeMethodBase::GetFilesOfDir(const WebStr& Folder) { return vlnative::GetFilesOfDir(U8(Folder)); }
WebStr TNativeMethodBase::GetAllDrivers() { return vlnative::GetAllDrivers(); }
int64_t TNativeMethodBase::DiskFree(const WebStr& Drive) { return vlnative::DiskFree(U8(Drive)); }
int64_t TNativeMethodBase::DiskSize(const WebStr& Drive) { return vlnative::DiskSize(U8(Drive)); }
bool TNativeMethodBase::NeedAdminPrivileges(const WebStr& Program) {
  return vlnative::NeedAdminPrivileges(U8(Program));
}
// The handle is widened or narrowed between int64_t below and intptr_t on the interface. The
// number given here is what FreeLibrary and ExtractZipRes expect back.
intptr_t TNativeMethodBase::LoadLibrary(const WebStr& LibFile) {
  return static_cast<intptr_t>(vlnative::LoadLibrary(U8(LibFile)));
}
bool TNativeMethodBase::FreeLibrary(intptr_t Module) { return vlnative::FreeLibrary(static_cast<int64_t>(Module)); }

// The file name is converted, but the answer is a finished UTF-16 text, as with the three system
// reports that follow.
WebStr TNativeMethodBase::GetQPortalAppInfo(const WebStr& ConfigFile) {
  return vlnative::GetQPortalAppInfo(U8(ConfigFile));
}
WebStr TNativeMethodBase::GetOSInfo() { return vlnative::GetOSInfo(); }
WebStr TNativeMethodBase::GetMacAddress() { return vlnative::GetMacAddress(); }
WebStr TNativeMethodBase::GetMemoryStatus() { return vlnative::GetMemoryStatus(); }
// The plain text goes down in UTF-16 and the key in UTF-8, while the result is narrow text and is
// wrapped. AESDecrypt mirrors this: narrow text in, UTF-16 out.
WebStr TNativeMethodBase::AESEncrypt(const WebStr& Data, const WebStr& Key) {
  return W(vlnative::AESEncrypt(Data, U8(Key)));
}
// No key is chosen here. Both keyless forms leave that choice to the cipher functions, so a change
// there touches both directions.
WebStr TNativeMethodBase::AESEncrypt(const WebStr& Data) { return W(vlnative::AESEncrypt(Data)); }
WebStr TNativeMethodBase::AESDecrypt(const WebStr& Hex, const WebStr& Key) {
  return vlnative::AESDecrypt(U8(Hex), U8(Key));
}
WebStr TNativeMethodBase::AESDecrypt(const WebStr& Hex) { return vlnative::AESDecrypt(U8(Hex)); }
// Takes UTF-16 and gives narrow text; Base64Decode goes the other way, which is why W and U8
// appear on opposite sides of the two.
WebStr TNativeMethodBase::Base64Encode(const WebStr& Text) { return W(vlnative::Base64Encode(Text)); }
WebStr TNativeMethodBase::Base64Decode(const WebStr& Text) { return vlnative::Base64Decode(U8(Text)); }
WebStr TNativeMethodBase::FindCefLib(const WebStr& Version) { return W(vlnative::FindCefLib(U8(Version))); }
// The one operation here that comes from INativeMethod itself and not from its base.
WebStr TNativeMethodBase::GetQPortalNsrInfos(const WebStr& PortalPath) {
  return vlnative::GetQPortalNsrInfos(U8(PortalPath));
}

}  // namespace vlnative
