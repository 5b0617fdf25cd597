/*
 * Connects page requests to the local functions of the included headers. Each adapter reads its
 * arguments from the request by name, calls one function and writes the result with the Answer
 * helper that fits its type; it keeps no state and does not touch the web-methods object or the
 * context. Paths, names and keys travel as UTF-8, while free text is read with ReadText.
 * AddLocalVerbs at the end pairs each adapter with its public name, and a page can reach a verb of
 * this group only through that list.
 */
#include "VLNative/local/LocalVerbs.h"

#include <string>

#include "VLNative/local/NativeArchives.h"
#include "VLNative/local/NativeClipboard.h"
#include "VLNative/local/NativeDigests.h"
#include "VLNative/local/NativeFiles.h"
#include "VLNative/local/NativeSettings.h"
#include "VLNative/local/NativeShell.h"
#include "platform/TextConv.h"

namespace vlnative {
namespace {

using Ctx = intf::IWebContext*;
using Req = intf::IWebRequest*;
using Res = intf::IWebResponse*;

// For arguments whose function takes narrow UTF-8 strings; content such as `str` is read with
// ReadText instead and stays in the form that gives.
std::string Arg(Req request, const char16_t* name) { return ReadUtf8(request, name); }
// Widens a UTF-8 result for AnswerText. Results passed to AnswerText without it, such as those of
// GetFileStr or Base64Decode, are handed on as the function returns them.
std::u16string W(const std::string& s) { return platform::Utf8ToUtf16(s); }

// Defines the adapter with the signature TWebVerb needs. The suffix keeps it apart from the
// function it calls: VERB(CopyFile) defines CopyFileVerb, whose body can still call CopyFile. The
// first two parameters have no names, so a body can use only `request` and `response`.
#define VERB(name) void name##Verb(TWebMethods&, Ctx, Req request, Res response)
// For verbs without arguments: VERB always names `request`, and the cast keeps the compiler from
// warning that it is unused.
#define UNUSED_REQUEST (void)request

// ---- files and folders
VERB(ChangeFileExt) { AnswerText(response, W(ChangeFileExt(Arg(request, u"filename"), Arg(request, u"ext")))); }
VERB(ExtractFilePath) { AnswerText(response, W(ExtractFilePath(Arg(request, u"filename")))); }
VERB(ExtractFileDir) { AnswerText(response, W(ExtractFileDir(Arg(request, u"filename")))); }
VERB(ExtractFileDrive) { AnswerText(response, W(ExtractFileDrive(Arg(request, u"filename")))); }
VERB(ExtractFileName) { AnswerText(response, W(ExtractFileName(Arg(request, u"filename")))); }
VERB(ExtractFileExt) { AnswerText(response, W(ExtractFileExt(Arg(request, u"filename")))); }
// False does not mean that nothing was written: an archive with a.txt and ../b.txt still leaves
// a.txt in the folder. An empty `zipFile` or `desDir` also gives false, while a file that cannot
// be opened or is no archive throws through this adapter to its caller.
VERB(ExtractZipFile) { AnswerBool(response, ExtractZipFile(Arg(request, u"zipFile"), Arg(request, u"desDir"))); }
VERB(ForceDir) { AnswerBool(response, ForceDir(Arg(request, u"dirname"))); }
VERB(FileExists) { AnswerBool(response, FileExists(Arg(request, u"filename"))); }
// Answered as 64 bits because sizes outgrow 32: a file of 3 GiB has 3221225472 bytes, above the
// signed limit of 2147483647. DiskFree and DiskSize do the same.
VERB(GetFileSize) { AnswerInt64(response, GetFileSize(Arg(request, u"filename"))); }
VERB(GetFileMd5Code) { AnswerText(response, W(GetFileMd5Code(Arg(request, u"filename")))); }
// The public name spells Sha1 and the function SHA1. Pages call the verb by the first spelling, so
// aligning the two here would rename the verb.
VERB(GetFileSha1Code) { AnswerText(response, W(GetFileSHA1Code(Arg(request, u"filename")))); }
VERB(GetFileStr) { AnswerText(response, GetFileStr(Arg(request, u"filename"), ReadBool(request, u"utf8"))); }
VERB(SaveStrToFile) {
  std::string encoding = Arg(request, u"encoding");
  // An empty encoding becomes "utf-8" before the call, so SaveStrToFile never gets an empty one
  // from here; any other value is passed on unchecked.
  if (encoding.empty()) encoding = "utf-8";
  AnswerBool(response, SaveStrToFile(Arg(request, u"filename"), ReadText(request, u"str"), encoding));
}
VERB(DirExists) { AnswerBool(response, DirExists(Arg(request, u"dirname"))); }
VERB(CopyFile) {
  AnswerBool(response,
             CopyFile(Arg(request, u"srcFile"), Arg(request, u"desFile"), ReadBool(request, u"failIfExists")));
}
VERB(CopyDir) {
  AnswerBool(response, CopyDir(Arg(request, u"srcDir"), Arg(request, u"desDir"), ReadBool(request, u"ignoreIfExists")));
}
VERB(DeleteFile) { AnswerBool(response, DeleteFile(Arg(request, u"filename"))); }
VERB(RenameFile) { AnswerBool(response, RenameFile(Arg(request, u"oldname"), Arg(request, u"newname"))); }
VERB(RemoveDir) { AnswerBool(response, RemoveDir(Arg(request, u"dirname"))); }
// Answers without a value, unlike the other verbs here that change files or folders, which answer
// a bool.
VERB(EmptyDir) {
  EmptyDir(Arg(request, u"dirname"), ReadBool(request, u"recursive"));
  AnswerNone(response);
}
VERB(GetFileVersion) { AnswerText(response, W(GetFileVersion(Arg(request, u"filename")))); }
VERB(GetFileLastModified) { AnswerDateTime(response, GetFileLastModified(Arg(request, u"filename"))); }
VERB(GetFilesOfDir) { AnswerJson(response, GetFilesOfDir(Arg(request, u"dirname"))); }
VERB(GetDirInfos) { AnswerJsonOrNull(response, GetDirInfos(Arg(request, u"dirname"))); }

// ---- special folders and links
VERB(GetSystemDrive) {
  UNUSED_REQUEST;
  AnswerText(response, W(GetSystemDrive()));
}
VERB(GetDesktopDir) { AnswerText(response, W(GetDesktopDir(ReadBool(request, u"common")))); }
VERB(GetFontsDir) {
  UNUSED_REQUEST;
  AnswerText(response, W(GetFontsDir()));
}
VERB(GetProgramsDir) { AnswerText(response, W(GetProgramsDir(ReadBool(request, u"common")))); }
VERB(GetSendToDir) {
  UNUSED_REQUEST;
  AnswerText(response, W(GetSendToDir()));
}
VERB(GetStartMenuDir) { AnswerText(response, W(GetStartMenuDir(ReadBool(request, u"common")))); }
VERB(GetStartupDir) { AnswerText(response, W(GetStartupDir(ReadBool(request, u"common")))); }
VERB(GetPathFromLink) { AnswerText(response, W(GetPathFromLink(Arg(request, u"linkfile")))); }
VERB(GetWorkPathFromLink) { AnswerText(response, W(GetWorkPathFromLink(Arg(request, u"linkfile")))); }
VERB(SetPathOfLink) { AnswerBool(response, SetPathOfLink(Arg(request, u"linkfile"), Arg(request, u"path"))); }
// All four arguments are strings, so a swapped pair would still compile; the order must follow
// CreateLink's parameters. The same care applies to the ini verbs below.
VERB(CreateLink) {
  AnswerBool(response, CreateLink(Arg(request, u"linkfile"), Arg(request, u"programPath"),
                                  Arg(request, u"programArg"), Arg(request, u"desc")));
}

// ---- environment, registry and ini files
VERB(EnvVarExists) { AnswerBool(response, EnvVarExists(Arg(request, u"varname"))); }
VERB(GetEnvVar) { AnswerText(response, W(GetEnvVar(Arg(request, u"varname")))); }
VERB(SetEnvVar) { AnswerBool(response, SetEnvVar(Arg(request, u"varname"), Arg(request, u"varvalue"))); }
// Takes the key name alone, whereas the three registry verbs that follow also pass the number
// `root`.
VERB(RegKeyExists) { AnswerBool(response, RegKeyExists(Arg(request, u"keyname"))); }
VERB(GetRegKeyValue) {
  AnswerText(response, GetRegKeyValue(ReadInt(request, u"root", 0), Arg(request, u"keyname")));
}
VERB(SetRegKeyValue) {
  AnswerBool(response,
             SetRegKeyValue(ReadInt(request, u"root", 0), Arg(request, u"keyname"), Arg(request, u"keyvalue")));
}
VERB(DeleteRegKey) { AnswerBool(response, DeleteRegKey(ReadInt(request, u"root", 0), Arg(request, u"keyname"))); }
VERB(GetIniSections) { AnswerJson(response, GetIniSections(Arg(request, u"filename"))); }
VERB(GetIniSectionValues) {
  AnswerJson(response, GetIniSectionValues(Arg(request, u"filename"), Arg(request, u"section")));
}
// `def` is handed down with the lookup, so choosing between the stored value and the default is
// left to GetIniValue.
VERB(GetIniValue) {
  AnswerText(response, GetIniValue(Arg(request, u"filename"), Arg(request, u"section"), Arg(request, u"key"),
                                   Arg(request, u"def")));
}
VERB(SetIniValue) {
  AnswerBool(response, SetIniValue(Arg(request, u"filename"), Arg(request, u"section"), Arg(request, u"key"),
                                   Arg(request, u"value")));
}
VERB(DeleteIniSection) { AnswerBool(response, DeleteIniSection(Arg(request, u"filename"), Arg(request, u"section"))); }
VERB(DeleteIniKey) {
  AnswerBool(response, DeleteIniKey(Arg(request, u"filename"), Arg(request, u"section"), Arg(request, u"key")));
}

// ---- the machine
VERB(GetAllDrivers) {
  UNUSED_REQUEST;
  AnswerJson(response, GetAllDrivers());
}
VERB(DiskFree) { AnswerInt64(response, DiskFree(Arg(request, u"drive"))); }
VERB(DiskSize) { AnswerInt64(response, DiskSize(Arg(request, u"drive"))); }
// May wait: from a thread other than the application's, CopyStrToClip blocks until that thread has
// run the copy. Without a QGuiApplication the answer is false.
VERB(CopyStrToClip) { AnswerBool(response, CopyStrToClip(ReadText(request, u"str"))); }

// ---- keys, digests, ciphers and portal data
VERB(CreateAppKey) {
  // The time stamp comes from the request; no clock is read here.
  AnswerText(response,
             W(CreateAppKey(Arg(request, u"appId"), Arg(request, u"appSecret"), Arg(request, u"timeStamp"))));
}
VERB(GetStrMd5Code) { AnswerText(response, W(GetStrMd5Code(ReadText(request, u"str")))); }
VERB(GetStrSHA1Code) { AnswerText(response, W(GetStrSHA1Code(ReadText(request, u"str")))); }
// The two directions are not symmetric: encrypting takes free text and widens a narrow result,
// decrypting takes a narrow string and answers the result as it is. The Base64 pair below follows
// the same pattern.
VERB(AESEncrypt) { AnswerText(response, W(AESEncrypt(ReadText(request, u"data"), Arg(request, u"key")))); }
VERB(AESDecrypt) { AnswerText(response, AESDecrypt(Arg(request, u"data"), Arg(request, u"key"))); }
VERB(Base64Encode) { AnswerText(response, W(Base64Encode(ReadText(request, u"str")))); }
VERB(Base64Decode) { AnswerText(response, Base64Decode(Arg(request, u"str"))); }
VERB(GetQPortalAppInfo) { AnswerJsonOrNull(response, GetQPortalAppInfo(Arg(request, u"filename"))); }
VERB(GetQPortalNsrInfos) { AnswerJson(response, GetQPortalNsrInfos(Arg(request, u"qppath"))); }

#undef VERB
#undef UNUSED_REQUEST

}  // namespace

// Must be kept in step with the adapters above: a VERB without its ADD compiles but is not handed
// out, while an ADD without its VERB does not compile. The names are string literals and the
// adapters plain functions, so `add` may keep both pointers.
void AddLocalVerbs(const std::function<void(const char*, TWebVerb)>& add) {
// ADD(CopyFile) becomes add("CopyFile", &CopyFileVerb), so the public name is exactly the spelling
// in the list, including its case.
#define ADD(name) add(#name, &name##Verb)
  ADD(ChangeFileExt);
  ADD(ExtractFilePath);
  ADD(ExtractFileDir);
  ADD(ExtractFileDrive);
  ADD(ExtractFileName);
  ADD(ExtractFileExt);
  ADD(ExtractZipFile);
  ADD(ForceDir);
  ADD(FileExists);
  ADD(GetFileSize);
  ADD(GetFileMd5Code);
  ADD(GetFileSha1Code);
  ADD(GetFileStr);
  ADD(SaveStrToFile);
  ADD(DirExists);
  ADD(CopyFile);
  ADD(CopyDir);
  ADD(DeleteFile);
  ADD(RenameFile);
  ADD(RemoveDir);
  ADD(EmptyDir);
  ADD(GetFileVersion);
  ADD(GetFileLastModified);
  ADD(GetFilesOfDir);
  ADD(GetDirInfos);
  ADD(GetSystemDrive);
  ADD(GetDesktopDir);
  ADD(GetFontsDir);
  ADD(GetProgramsDir);
  ADD(GetSendToDir);
  ADD(GetStartMenuDir);
  ADD(GetStartupDir);
  ADD(GetPathFromLink);
  ADD(GetWorkPathFromLink);
  ADD(SetPathOfLink);
  ADD(CreateLink);
  ADD(EnvVarExists);
  ADD(GetEnvVar);
  ADD(SetEnvVar);
  ADD(RegKeyExists);
  ADD(GetRegKeyValue);
  ADD(SetRegKeyValue);
  ADD(DeleteRegKey);
  ADD(GetIniSections);
  ADD(GetIniSectionValues);
  ADD(GetIniValue);
  ADD(SetIniValue);
  ADD(DeleteIniSection);
  ADD(DeleteIniKey);
  ADD(GetAllDrivers);
  ADD(DiskFree);
  ADD(DiskSize);
  ADD(CopyStrToClip);
  ADD(CreateAppKey);
  ADD(GetStrMd5Code);
  ADD(GetStrSHA1Code);
  ADD(AESEncrypt);
  ADD(AESDecrypt);
  ADD(Base64Encode);
  ADD(Base64Decode);
  ADD(GetQPortalAppInfo);
  ADD(GetQPortalNsrInfos);
#undef ADD
}

}  // namespace vlnative
