// The native-method interface: what the plug-in's object offers to the page
// verbs and to any other native code of the process (the export
// NativeMethod hands out the address of the process-wide interface
// variable).
//
// INativeMethodBase holds every operation but the last; INativeMethod adds
// GetQPortalNsrInfos. The object answers both identifiers with the same
// table. The order of the operations below is the order of the table and
// must not change. Texts are UTF-16; results that are lists or records are
// compact JSON texts; callbacks are values holding a callable (or empty,
// null, "parameter not found").
#pragma once

#include <cstdint>
#include <string>

#include "VLNative/core/AnonymousFunction.h"
#include "base/intf/Interface.h"
#include "base/intf/WebNativeCall.h"

namespace vlnative {

using intf::WebStr;

// Declared by name alone, because Instance returns a pointer to it. Including NativeMethod.h here
// would close a circle: that header includes NativeMethodBase.h, which includes this one.
class TNativeMethod;

// The parts of a URL as the HTTP client's cracker gives them (nScheme 1
// HTTP, 2 HTTPS, 0 other).
struct TNativeURLParts {
  // All schemes but HTTP and HTTPS share the 0, so to tell "ftp" from "file" a caller has to look
  // at Scheme.
  uint32_t nScheme = 0;
  WebStr Scheme;
  WebStr HostName;
  // Stays 0 until a URL has been cracked into the struct.
  uint16_t Port = 0;
  WebStr UserName;
  WebStr Password;
  WebStr UrlPath;
  WebStr ExtraInfo;
};

// A table of pure operations that callers in other modules reach by slot position and not by name.
// A line inserted before DiskFree, for example, would move DiskFree and all that follow by one
// slot, and a module not rebuilt with this header would then call the neighbour. The short forms
// are overloads with slots of their own instead of default arguments, so the object and not the
// caller's compiler supplies the missing value.
class INativeMethodBase : public intf::IInterface {
 public:
  // Asked for in QueryInterface. Callers compare all 16 bytes, so the value has to be the same in
  // each module that uses the interface.
  static constexpr intf::GUID IID = {0xA1660309, 0xF3B6, 0x49BC, {0xA9, 0x26, 0x25, 0x76, 0x8D, 0xCB, 0x6A, 0x85}};

  // Settings.
  virtual WebStr GetAreaCode() = 0;
  // The three getters come first and the three setters after them, not in pairs. Tidying them into
  // pairs would reorder the table.
  virtual WebStr GetDownloadDir() = 0;
  virtual bool GetDebugMode() = 0;
  virtual void SetAreaCode(const WebStr& Value) = 0;
  virtual void SetDownloadDir(const WebStr& Value) = 0;
  virtual void SetDebugMode(bool Value) = 0;
  // Leads from the interface to the C++ object behind it. TNativeMethod answers with its own
  // address and does not raise the count, so the pointer is good only while the caller holds a
  // reference to the interface, and must not be released on its own.
  virtual TNativeMethod* Instance() = 0;
  // Takes its settings as one JSON object, so a new setting needs a new key there and no new slot
  // here.
  virtual bool HttpConfig(const WebStr& Json) = 0;
  // Wraps a native callable into the kind of value that the OnProgress and OnDone parameters take.
  // Native code uses it to pass its own functions where a page would pass a script function.
  virtual TWebValue FunctionToDispatch(const CallablePtr& Fn) = 0;
  // The result goes into a struct of the caller's. Pass a fresh one and read it only after true,
  // as a used one may still hold the parts of the URL before.
  virtual bool CrackUrl(const WebStr& Url, TNativeURLParts& Parts) = 0;

  // Downloads, installs, requests.
  virtual int32_t DownloadFile(const WebStr& Url, const WebStr& FileName, bool Resume) = 0;
  // Two callbacks of the same type stand side by side here and in IsDownloading and SilentInstall:
  // progress first, then the end. Swapping them compiles without a warning.
  virtual bool Download(const WebStr& Url, const WebStr& FileName, const WebStr& Md5, const TWebValue& OnProgress,
                        const TWebValue& OnDone) = 0;
  virtual bool IsDownloading(const WebStr& Url, const TWebValue& OnProgress, const TWebValue& OnDone) = 0;
  // Names the download by its URL, as IsDownloading does; there is no separate handle to keep.
  virtual bool StopDownload(const WebStr& Url, bool KeepFiles) = 0;
  // Has no progress callback, unlike SilentInstall; its one callback is OnDone.
  virtual bool Install(const WebStr& InstallFile, const WebStr& CmdLine, const TWebValue& OnDone) = 0;
  virtual bool IsInstalling(const WebStr& Key, const TWebValue& OnDone) = 0;
  virtual bool SilentInstall(const WebStr& InstallFile, const WebStr& CmdLine, const TWebValue& OnProgress,
                             const TWebValue& OnDone) = 0;
  // Header and Data are both plain texts, in this order. GetMultipartFormData has the same shape
  // without Data.
  virtual bool PostMultipartFormData(const WebStr& Url, const WebStr& Header, const WebStr& Data,
                                     const TWebValue& OnDone) = 0;
  virtual bool GetMultipartFormData(const WebStr& Url, const WebStr& Header, const TWebValue& OnDone) = 0;

  // Time stamps, digests, lists.
  virtual WebStr CreateTimeStamp() = 0;
  // The time stamp is an argument, so a caller that sends it along with the key can pass the very
  // same text to both. Keep the text from one CreateTimeStamp call instead of asking again.
  virtual WebStr CreateAppKey(const WebStr& AppId, const WebStr& AppSecret, const WebStr& TimeStamp) = 0;
  virtual WebStr GetStrMd5Code(const WebStr& Text) = 0;
  virtual WebStr GetStrSHA1Code(const WebStr& Text) = 0;
  // Gives the whole list in one text, so that no container type has to cross the module border.
  virtual WebStr GetAllDownloadUrls() = 0;
  virtual WebStr GetAllInstallInfos() = 0;

  // The host process.
  virtual WebStr CreateGUID() = 0;
  virtual WebStr GetCommandLine() = 0;
  virtual WebStr CurrentProcessFile() = 0;
  virtual WebStr CurrentProcessFilename() = 0;
  virtual WebStr CurrentProcessDir() = 0;
  virtual WebStr CurrentProcessPath() = 0;
  virtual uint32_t CurrentProcessId() = 0;

  // Files and folders.
  virtual WebStr ChangeFileExt(const WebStr& FileName, const WebStr& Ext) = 0;
  virtual WebStr ExtractFilePath(const WebStr& FileName) = 0;
  virtual WebStr ExtractFileDir(const WebStr& FileName) = 0;
  virtual WebStr ExtractFileDrive(const WebStr& FileName) = 0;
  virtual WebStr ExtractFileName(const WebStr& FileName) = 0;
  virtual WebStr ExtractFileExt(const WebStr& FileName) = 0;
  virtual bool ExtractZipFile(const WebStr& ZipFile, const WebStr& Folder) = 0;
  // Module is pointer-sized, so the layout of this call differs between 32-bit and 64-bit builds.
  virtual bool ExtractZipRes(intptr_t Module, const WebStr& ResName, const WebStr& ResType, const WebStr& Folder) = 0;
  virtual bool DecompressGZip(const WebStr& Source, const WebStr& Target) = 0;
  virtual bool ForceDir(const WebStr& Folder) = 0;
  virtual bool FileExists(const WebStr& Name) = 0;
  // Has 32 bits, while DiskFree and DiskSize have 64, so do not carry the type of one over to the
  // other.
  virtual int32_t GetFileSize(const WebStr& Name) = 0;
  virtual WebStr GetFileMd5Code(const WebStr& FileName) = 0;
  virtual WebStr GetFileSHA1Code(const WebStr& FileName) = 0;
  // Utf8 true asks for the file to be read as UTF-8; the form without the flag does the same.
  virtual WebStr GetFileStr(const WebStr& FileName, bool Utf8) = 0;
  virtual WebStr GetFileStr(const WebStr& FileName) = 0;
  virtual bool SaveStrToFile(const WebStr& FileName, const WebStr& Text, const WebStr& Encoding) = 0;
  virtual bool SaveStrToFile(const WebStr& FileName, const WebStr& Text) = 0;
  virtual bool DirExists(const WebStr& Folder) = 0;
  // FailIfExists and the IgnoreIfExists of CopyDir are different questions about an existing
  // target, so the same literal does not mean the same thing in the two calls.
  virtual bool CopyFile(const WebStr& Source, const WebStr& Target, bool FailIfExists) = 0;
  virtual bool CopyFile(const WebStr& Source, const WebStr& Target) = 0;
  virtual bool CopyDir(const WebStr& Source, const WebStr& Target, bool IgnoreIfExists) = 0;
  virtual bool CopyDir(const WebStr& Source, const WebStr& Target) = 0;
  virtual bool DeleteFile(const WebStr& FileName) = 0;
  virtual bool RenameFile(const WebStr& OldName, const WebStr& NewName) = 0;
  virtual bool RemoveDir(const WebStr& Folder) = 0;
  // One of the few operations with no result, together with the setters, Restart and Log.
  virtual void EmptyDir(const WebStr& Folder, bool Recursive) = 0;
  virtual void EmptyDir(const WebStr& Folder) = 0;
  virtual WebStr GetFileVersion(const WebStr& FileName) = 0;
  virtual double GetFileLastModified(const WebStr& FileName) = 0;
  virtual WebStr GetSystemDrive() = 0;
  virtual WebStr GetDesktopDir(bool Common) = 0;
  virtual WebStr GetDesktopDir() = 0;
  virtual WebStr GetFontsDir() = 0;
  virtual WebStr GetProgramsDir(bool Common) = 0;
  virtual WebStr GetProgramsDir() = 0;
  virtual WebStr GetSendToDir() = 0;
  virtual WebStr GetStartMenuDir(bool Common) = 0;
  virtual WebStr GetStartMenuDir() = 0;
  virtual WebStr GetStartupDir(bool Common) = 0;
  virtual WebStr GetStartupDir() = 0;
  virtual WebStr GetPathFromLink(const WebStr& LinkFile) = 0;
  virtual WebStr GetWorkPathFromLink(const WebStr& LinkFile) = 0;
  virtual bool SetPathOfLink(const WebStr& LinkFile, const WebStr& Path) = 0;
  // The longest form comes first in the table and the shorter ones follow, a pattern that the
  // other overloads here share.
  virtual bool CreateLink(const WebStr& LinkFile, const WebStr& Program, const WebStr& Arguments,
                          const WebStr& Description) = 0;
  virtual bool CreateLink(const WebStr& LinkFile, const WebStr& Program, const WebStr& Arguments) = 0;
  virtual bool CreateLink(const WebStr& LinkFile, const WebStr& Program) = 0;

  // Environment, registry, ini files, clipboard.
  virtual bool EnvVarExists(const WebStr& Name) = 0;
  virtual WebStr GetEnvVar(const WebStr& Name) = 0;
  virtual bool SetEnvVar(const WebStr& Name, const WebStr& Value) = 0;
  // The one registry operation without a Root parameter.
  virtual bool RegKeyExists(const WebStr& KeyName) = 0;
  virtual WebStr GetRegKeyValue(uint32_t Root, const WebStr& KeyName) = 0;
  virtual bool SetRegKeyValue(uint32_t Root, const WebStr& KeyName, const WebStr& Value) = 0;
  virtual bool DeleteRegKey(uint32_t Root, const WebStr& KeyName) = 0;
  virtual WebStr GetIniSections(const WebStr& FileName) = 0;
  virtual WebStr GetIniSectionValues(const WebStr& FileName, const WebStr& Section) = 0;
  // Default is an ordinary text argument in the last place, after the key; leaving it out selects
  // the next overload.
  virtual WebStr GetIniValue(const WebStr& FileName, const WebStr& Section, const WebStr& Key,
                             const WebStr& Default) = 0;
  virtual WebStr GetIniValue(const WebStr& FileName, const WebStr& Section, const WebStr& Key) = 0;
  virtual bool SetIniValue(const WebStr& FileName, const WebStr& Section, const WebStr& Key, const WebStr& Value) = 0;
  virtual bool DeleteIniSection(const WebStr& FileName, const WebStr& Section) = 0;
  virtual bool DeleteIniKey(const WebStr& FileName, const WebStr& Section, const WebStr& Key) = 0;
  virtual bool CopyStrToClip(const WebStr& Text) = 0;

  // Processes.
  virtual uint32_t GetProcessID(const WebStr& ExePath) = 0;
  virtual WebStr GetProcessFile(uint32_t ProcessId) = 0;
  virtual bool KillProcess(const WebStr& ExePath) = 0;
  virtual void Restart() = 0;
  // ShowMode is part of the signature and so of the table, even though TNativeMethodBase does not
  // read it. It cannot be dropped without changing the call for existing callers.
  virtual bool ExecAndWait(const WebStr& Program, const WebStr& CmdLine, int32_t ShowMode) = 0;
  virtual bool ShellExecute(const WebStr& Operation, const WebStr& File, const WebStr& Parameters,
                            const WebStr& Folder, int32_t ShowMode) = 0;
  virtual bool ShellExecute(const WebStr& Operation, const WebStr& File, const WebStr& Parameters,
                            const WebStr& Folder) = 0;
  virtual bool ShellExecute(const WebStr& Operation, const WebStr& File, const WebStr& Parameters) = 0;
  virtual bool ShellExecute(const WebStr& Operation, const WebStr& File) = 0;

  // Folders, drives, libraries.
  virtual WebStr GetFilesOfDir(const WebStr& Folder) = 0;
  virtual WebStr GetAllDrivers() = 0;
  // 64 bits are needed here: a drive with 3 GiB free already gives 3221225472 if counted in bytes,
  // above the 2147483647 that an int32_t can hold.
  virtual int64_t DiskFree(const WebStr& Drive) = 0;
  virtual int64_t DiskSize(const WebStr& Drive) = 0;
  virtual bool NeedAdminPrivileges(const WebStr& Program) = 0;
  // Returns the handle as a plain integer, which keeps platform types out of this header.
  // FreeLibrary takes the same number back.
  virtual intptr_t LoadLibrary(const WebStr& LibFile) = 0;
  virtual bool FreeLibrary(intptr_t Module) = 0;

  // Stands between the library and portal operations and has to keep that slot. It is one of the
  // operations that TNativeMethod supplies and not TNativeMethodBase.
  virtual void Log(const WebStr& Text) = 0;

  // Portal and system information, ciphers.
  virtual WebStr GetQPortalAppInfo(const WebStr& ConfigFile) = 0;
  virtual WebStr GetOSInfo() = 0;
  virtual WebStr GetMacAddress() = 0;
  virtual WebStr GetMemoryStatus() = 0;
  // Data is text, so binary content has to be put into a text form before it is passed.
  virtual WebStr AESEncrypt(const WebStr& Data, const WebStr& Key) = 0;
  virtual WebStr AESEncrypt(const WebStr& Data) = 0;
  virtual WebStr AESDecrypt(const WebStr& Hex, const WebStr& Key) = 0;
  virtual WebStr AESDecrypt(const WebStr& Hex) = 0;
  virtual WebStr Base64Encode(const WebStr& Text) = 0;
  virtual WebStr Base64Decode(const WebStr& Text) = 0;
  // The last slot of this interface, but not a free end: the table of INativeMethod goes on right
  // after it, so an operation added here would push GetQPortalNsrInfos out of its place.
  virtual WebStr FindCefLib(const WebStr& Version) = 0;
};

// Extends the table by single inheritance, so its first slots are those of INativeMethodBase and
// one pointer can serve callers of either. A further operation belongs in a new interface derived
// from this one, with its own identifier, by the usual COM rule that a published interface does
// not change.
class INativeMethod : public INativeMethodBase {
 public:
  // Hides the IID of the base class: INativeMethod::IID is this value, and the other has to be
  // written INativeMethodBase::IID.
  static constexpr intf::GUID IID = {0x55E5DB93, 0xEBF6, 0x4592, {0xAB, 0x53, 0x22, 0xA3, 0x54, 0xCC, 0x68, 0x49}};
  virtual WebStr GetQPortalNsrInfos(const WebStr& PortalPath) = 0;
};

// The type of the export NativeMethod: the address of the process-wide
// variable that holds the object's interface.
using TNativeMethodExport = intf::IntfPtr<INativeMethod>* (*)();

}  // namespace vlnative
