// The base of the native-method object: the interface's reference counting
// and identifiers, and every operation of the interface wired to the
// operation the page verbs use (the files, shell, settings, digest, process
// and system units). The settings, transfers, installs, time stamp and log
// belong to TNativeMethod.
#pragma once

#include "VLNative/core/NativeMethodIntf.h"

namespace vlnative {

// Stays abstract: the settings, transfer, install, time stamp and log operations remain pure, so
// an object can be made only of a class that adds them, as TNativeMethod does. The members below
// are overrides and take their table slots from NativeMethodIntf.h, so their order here has no
// effect on callers. Keep override on each of them: it makes the compiler reject a signature that
// has drifted from the interface, where a silent mismatch would become a new function.
class TNativeMethodBase : public intf::TInterfacedObject<INativeMethod> {
 public:
  // Answers INativeMethodBase as well as INativeMethod and IInterface.
  intf::HRESULT QueryInterface(const intf::GUID& iid, void** out) override;

  // Needs no state of the object, so the caller supplies the time stamp; making one is left to
  // TNativeMethod::CreateTimeStamp.
  WebStr CreateAppKey(const WebStr& AppId, const WebStr& AppSecret, const WebStr& TimeStamp) override;
  WebStr GetStrMd5Code(const WebStr& Text) override;
  WebStr GetStrSHA1Code(const WebStr& Text) override;
  WebStr CreateGUID() override;
  // The Windows headers define this name as a macro, as they do CopyFile, DeleteFile, LoadLibrary
  // and ShellExecute. Where they are included, interface, base and callers must see the same
  // spelling, or the names no longer match when linking.
  WebStr GetCommandLine() override;
  WebStr CurrentProcessFile() override;
  WebStr CurrentProcessFilename() override;
  WebStr CurrentProcessDir() override;
  WebStr CurrentProcessPath() override;
  // Concerns the running process and takes no argument; GetProcessID looks up another program by
  // its path.
  uint32_t CurrentProcessId() override;
  WebStr ChangeFileExt(const WebStr& FileName, const WebStr& Ext) override;
  WebStr ExtractFilePath(const WebStr& FileName) override;
  WebStr ExtractFileDir(const WebStr& FileName) override;
  WebStr ExtractFileDrive(const WebStr& FileName) override;
  WebStr ExtractFileName(const WebStr& FileName) override;
  WebStr ExtractFileExt(const WebStr& FileName) override;
  bool ExtractZipFile(const WebStr& ZipFile, const WebStr& Folder) override;
  // Module is a handle in the form LoadLibrary returns.
  bool ExtractZipRes(intptr_t Module, const WebStr& ResName, const WebStr& ResType, const WebStr& Folder) override;
  bool DecompressGZip(const WebStr& Source, const WebStr& Target) override;
  bool ForceDir(const WebStr& Folder) override;
  bool FileExists(const WebStr& Name) override;
  int32_t GetFileSize(const WebStr& Name) override;
  WebStr GetFileMd5Code(const WebStr& FileName) override;
  WebStr GetFileSHA1Code(const WebStr& FileName) override;
  WebStr GetFileStr(const WebStr& FileName, bool Utf8) override;
  // Both overloads are declared, and not only because both are pure in the interface: a class that
  // declares one of them hides the other for calls made through that class. Keep this in mind when
  // overriding a single overload further down.
  WebStr GetFileStr(const WebStr& FileName) override;
  bool SaveStrToFile(const WebStr& FileName, const WebStr& Text, const WebStr& Encoding) override;
  bool SaveStrToFile(const WebStr& FileName, const WebStr& Text) override;
  bool DirExists(const WebStr& Folder) override;
  bool CopyFile(const WebStr& Source, const WebStr& Target, bool FailIfExists) override;
  // Works as the long form with FailIfExists set to true.
  bool CopyFile(const WebStr& Source, const WebStr& Target) override;
  bool CopyDir(const WebStr& Source, const WebStr& Target, bool IgnoreIfExists) override;
  // Works as the long form with IgnoreIfExists set to true.
  bool CopyDir(const WebStr& Source, const WebStr& Target) override;
  bool DeleteFile(const WebStr& FileName) override;
  bool RenameFile(const WebStr& OldName, const WebStr& NewName) override;
  bool RemoveDir(const WebStr& Folder) override;
  void EmptyDir(const WebStr& Folder, bool Recursive) override;
  // Returns nothing, so a caller that must know whether the folder was emptied has to look for
  // itself.
  void EmptyDir(const WebStr& Folder) override;
  WebStr GetFileVersion(const WebStr& FileName) override;
  double GetFileLastModified(const WebStr& FileName) override;
  WebStr GetSystemDrive() override;
  WebStr GetDesktopDir(bool Common) override;
  // Works as the long form with Common set to false, as do the other folder getters that come in
  // pairs.
  WebStr GetDesktopDir() override;
  WebStr GetFontsDir() override;
  WebStr GetProgramsDir(bool Common) override;
  WebStr GetProgramsDir() override;
  WebStr GetSendToDir() override;
  WebStr GetStartMenuDir(bool Common) override;
  WebStr GetStartMenuDir() override;
  WebStr GetStartupDir(bool Common) override;
  WebStr GetStartupDir() override;
  WebStr GetPathFromLink(const WebStr& LinkFile) override;
  WebStr GetWorkPathFromLink(const WebStr& LinkFile) override;
  bool SetPathOfLink(const WebStr& LinkFile, const WebStr& Path) override;
  // Three lengths of one call. The arguments are all texts, so their position alone tells program,
  // arguments and description apart.
  bool CreateLink(const WebStr& LinkFile, const WebStr& Program, const WebStr& Arguments, const WebStr& Description) override;
  bool CreateLink(const WebStr& LinkFile, const WebStr& Program, const WebStr& Arguments) override;
  bool CreateLink(const WebStr& LinkFile, const WebStr& Program) override;
  bool EnvVarExists(const WebStr& Name) override;
  WebStr GetEnvVar(const WebStr& Name) override;
  bool SetEnvVar(const WebStr& Name, const WebStr& Value) override;
  // Takes no root, unlike the three registry operations after it, so a root number cannot be
  // passed along when testing for a key.
  bool RegKeyExists(const WebStr& KeyName) override;
  WebStr GetRegKeyValue(uint32_t Root, const WebStr& KeyName) override;
  bool SetRegKeyValue(uint32_t Root, const WebStr& KeyName, const WebStr& Value) override;
  bool DeleteRegKey(uint32_t Root, const WebStr& KeyName) override;
  WebStr GetIniSections(const WebStr& FileName) override;
  WebStr GetIniSectionValues(const WebStr& FileName, const WebStr& Section) override;
  // Default is the text for a value that is not found; the shorter form leaves it to the settings
  // unit.
  WebStr GetIniValue(const WebStr& FileName, const WebStr& Section, const WebStr& Key, const WebStr& Default) override;
  WebStr GetIniValue(const WebStr& FileName, const WebStr& Section, const WebStr& Key) override;
  bool SetIniValue(const WebStr& FileName, const WebStr& Section, const WebStr& Key, const WebStr& Value) override;
  bool DeleteIniSection(const WebStr& FileName, const WebStr& Section) override;
  bool DeleteIniKey(const WebStr& FileName, const WebStr& Section, const WebStr& Key) override;
  bool CopyStrToClip(const WebStr& Text) override;
  uint32_t GetProcessID(const WebStr& ExePath) override;
  WebStr GetProcessFile(uint32_t ProcessId) override;
  bool KillProcess(const WebStr& ExePath) override;
  void Restart() override;
  // ShowMode is accepted to fit the interface and has no effect.
  bool ExecAndWait(const WebStr& Program, const WebStr& CmdLine, int32_t ShowMode) override;
  // Gives the same call as the form without ShowMode. A caller can therefore use the shorter one
  // with no change in result.
  bool ShellExecute(const WebStr& Operation, const WebStr& File, const WebStr& Parameters, const WebStr& Folder, int32_t ShowMode) override;
  bool ShellExecute(const WebStr& Operation, const WebStr& File, const WebStr& Parameters, const WebStr& Folder) override;
  bool ShellExecute(const WebStr& Operation, const WebStr& File, const WebStr& Parameters) override;
  bool ShellExecute(const WebStr& Operation, const WebStr& File) override;
  WebStr GetFilesOfDir(const WebStr& Folder) override;
  WebStr GetAllDrivers() override;
  int64_t DiskFree(const WebStr& Drive) override;
  int64_t DiskSize(const WebStr& Drive) override;
  bool NeedAdminPrivileges(const WebStr& Program) override;
  // The result is a number and not an owning object: nothing here remembers loaded libraries, so
  // the caller keeps the handle and passes it to FreeLibrary.
  intptr_t LoadLibrary(const WebStr& LibFile) override;
  bool FreeLibrary(intptr_t Module) override;
  WebStr GetQPortalAppInfo(const WebStr& ConfigFile) override;
  WebStr GetOSInfo() override;
  WebStr GetMacAddress() override;
  WebStr GetMemoryStatus() override;
  // Works on text and not on raw bytes, in both directions. The result is text too, and AESDecrypt
  // takes it in its Hex parameter.
  WebStr AESEncrypt(const WebStr& Data, const WebStr& Key) override;
  WebStr AESEncrypt(const WebStr& Data) override;
  WebStr AESDecrypt(const WebStr& Hex, const WebStr& Key) override;
  // Pairs with the AESEncrypt form without a key; a text made with a key of the caller's needs the
  // other form.
  WebStr AESDecrypt(const WebStr& Hex) override;
  WebStr Base64Encode(const WebStr& Text) override;
  WebStr Base64Decode(const WebStr& Text) override;
  WebStr FindCefLib(const WebStr& Version) override;
  // Completes INativeMethod, so that what stays pure comes from INativeMethodBase.
  WebStr GetQPortalNsrInfos(const WebStr& PortalPath) override;
};

}  // namespace vlnative
