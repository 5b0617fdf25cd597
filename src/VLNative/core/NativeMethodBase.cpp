#include "VLNative/core/NativeMethodBase.h"

#include <stdexcept>
#include <string>

namespace vlnative {

intf::HRESULT TNativeMethodBase::QueryInterface(const intf::GUID& iid, void** out) {
  if (out != nullptr && iid == INativeMethodBase::IID) {
    *out = static_cast<INativeMethodBase*>(this);
    AddRef();
    return intf::S_OK;
  }
  return TInterfacedObject<INativeMethod>::QueryInterface(iid, out);
}

void TNativeMethodBase::Pending(const char* operation) {
  throw std::logic_error(std::string(operation) + " is not available");
}

WebStr TNativeMethodBase::GetAreaCode() { Pending("GetAreaCode"); }
WebStr TNativeMethodBase::GetDownloadDir() { Pending("GetDownloadDir"); }
bool TNativeMethodBase::GetDebugMode() { Pending("GetDebugMode"); }
void TNativeMethodBase::SetAreaCode(const WebStr&) { Pending("SetAreaCode"); }
void TNativeMethodBase::SetDownloadDir(const WebStr&) { Pending("SetDownloadDir"); }
void TNativeMethodBase::SetDebugMode(bool) { Pending("SetDebugMode"); }
TNativeMethod* TNativeMethodBase::Instance() { Pending("Instance"); }
bool TNativeMethodBase::HttpConfig(const WebStr&) { Pending("HttpConfig"); }
TWebValue TNativeMethodBase::FunctionToDispatch(const CallablePtr&) { Pending("FunctionToDispatch"); }
bool TNativeMethodBase::CrackUrl(const WebStr&, TNativeURLParts&) { Pending("CrackUrl"); }
int32_t TNativeMethodBase::DownloadFile(const WebStr&, const WebStr&, bool) { Pending("DownloadFile"); }
bool TNativeMethodBase::Download(const WebStr&, const WebStr&, const WebStr&, const TWebValue&, const TWebValue&) { Pending("Download"); }
bool TNativeMethodBase::IsDownloading(const WebStr&, const TWebValue&, const TWebValue&) { Pending("IsDownloading"); }
bool TNativeMethodBase::StopDownload(const WebStr&, bool) { Pending("StopDownload"); }
bool TNativeMethodBase::Install(const WebStr&, const WebStr&, const TWebValue&) { Pending("Install"); }
bool TNativeMethodBase::IsInstalling(const WebStr&, const TWebValue&) { Pending("IsInstalling"); }
bool TNativeMethodBase::SilentInstall(const WebStr&, const WebStr&, const TWebValue&, const TWebValue&) { Pending("SilentInstall"); }
bool TNativeMethodBase::PostMultipartFormData(const WebStr&, const WebStr&, const WebStr&, const TWebValue&) { Pending("PostMultipartFormData"); }
bool TNativeMethodBase::GetMultipartFormData(const WebStr&, const WebStr&, const TWebValue&) { Pending("GetMultipartFormData"); }
WebStr TNativeMethodBase::CreateTimeStamp() { Pending("CreateTimeStamp"); }
WebStr TNativeMethodBase::CreateAppKey(const WebStr&, const WebStr&, const WebStr&) { Pending("CreateAppKey"); }
WebStr TNativeMethodBase::GetStrMd5Code(const WebStr&) { Pending("GetStrMd5Code"); }
WebStr TNativeMethodBase::GetStrSHA1Code(const WebStr&) { Pending("GetStrSHA1Code"); }
WebStr TNativeMethodBase::GetAllDownloadUrls() { Pending("GetAllDownloadUrls"); }
WebStr TNativeMethodBase::GetAllInstallInfos() { Pending("GetAllInstallInfos"); }
WebStr TNativeMethodBase::CreateGUID() { Pending("CreateGUID"); }
WebStr TNativeMethodBase::GetCommandLine() { Pending("GetCommandLine"); }
WebStr TNativeMethodBase::CurrentProcessFile() { Pending("CurrentProcessFile"); }
WebStr TNativeMethodBase::CurrentProcessFilename() { Pending("CurrentProcessFilename"); }
WebStr TNativeMethodBase::CurrentProcessDir() { Pending("CurrentProcessDir"); }
WebStr TNativeMethodBase::CurrentProcessPath() { Pending("CurrentProcessPath"); }
uint32_t TNativeMethodBase::CurrentProcessId() { Pending("CurrentProcessId"); }
WebStr TNativeMethodBase::ChangeFileExt(const WebStr&, const WebStr&) { Pending("ChangeFileExt"); }
WebStr TNativeMethodBase::ExtractFilePath(const WebStr&) { Pending("ExtractFilePath"); }
WebStr TNativeMethodBase::ExtractFileDir(const WebStr&) { Pending("ExtractFileDir"); }
WebStr TNativeMethodBase::ExtractFileDrive(const WebStr&) { Pending("ExtractFileDrive"); }
WebStr TNativeMethodBase::ExtractFileName(const WebStr&) { Pending("ExtractFileName"); }
WebStr TNativeMethodBase::ExtractFileExt(const WebStr&) { Pending("ExtractFileExt"); }
bool TNativeMethodBase::ExtractZipFile(const WebStr&, const WebStr&) { Pending("ExtractZipFile"); }
bool TNativeMethodBase::ExtractZipRes(intptr_t, const WebStr&, const WebStr&, const WebStr&) { Pending("ExtractZipRes"); }
bool TNativeMethodBase::DecompressGZip(const WebStr&, const WebStr&) { Pending("DecompressGZip"); }
bool TNativeMethodBase::ForceDir(const WebStr&) { Pending("ForceDir"); }
bool TNativeMethodBase::FileExists(const WebStr&) { Pending("FileExists"); }
int32_t TNativeMethodBase::GetFileSize(const WebStr&) { Pending("GetFileSize"); }
WebStr TNativeMethodBase::GetFileMd5Code(const WebStr&) { Pending("GetFileMd5Code"); }
WebStr TNativeMethodBase::GetFileSHA1Code(const WebStr&) { Pending("GetFileSHA1Code"); }
WebStr TNativeMethodBase::GetFileStr(const WebStr&, bool) { Pending("GetFileStr"); }
WebStr TNativeMethodBase::GetFileStr(const WebStr&) { Pending("GetFileStr"); }
bool TNativeMethodBase::SaveStrToFile(const WebStr&, const WebStr&, const WebStr&) { Pending("SaveStrToFile"); }
bool TNativeMethodBase::SaveStrToFile(const WebStr&, const WebStr&) { Pending("SaveStrToFile"); }
bool TNativeMethodBase::DirExists(const WebStr&) { Pending("DirExists"); }
bool TNativeMethodBase::CopyFile(const WebStr&, const WebStr&, bool) { Pending("CopyFile"); }
bool TNativeMethodBase::CopyFile(const WebStr&, const WebStr&) { Pending("CopyFile"); }
bool TNativeMethodBase::CopyDir(const WebStr&, const WebStr&, bool) { Pending("CopyDir"); }
bool TNativeMethodBase::CopyDir(const WebStr&, const WebStr&) { Pending("CopyDir"); }
bool TNativeMethodBase::DeleteFile(const WebStr&) { Pending("DeleteFile"); }
bool TNativeMethodBase::RenameFile(const WebStr&, const WebStr&) { Pending("RenameFile"); }
bool TNativeMethodBase::RemoveDir(const WebStr&) { Pending("RemoveDir"); }
void TNativeMethodBase::EmptyDir(const WebStr&, bool) { Pending("EmptyDir"); }
void TNativeMethodBase::EmptyDir(const WebStr&) { Pending("EmptyDir"); }
WebStr TNativeMethodBase::GetFileVersion(const WebStr&) { Pending("GetFileVersion"); }
double TNativeMethodBase::GetFileLastModified(const WebStr&) { Pending("GetFileLastModified"); }
WebStr TNativeMethodBase::GetSystemDrive() { Pending("GetSystemDrive"); }
WebStr TNativeMethodBase::GetDesktopDir(bool) { Pending("GetDesktopDir"); }
WebStr TNativeMethodBase::GetDesktopDir() { Pending("GetDesktopDir"); }
WebStr TNativeMethodBase::GetFontsDir() { Pending("GetFontsDir"); }
WebStr TNativeMethodBase::GetProgramsDir(bool) { Pending("GetProgramsDir"); }
WebStr TNativeMethodBase::GetProgramsDir() { Pending("GetProgramsDir"); }
WebStr TNativeMethodBase::GetSendToDir() { Pending("GetSendToDir"); }
WebStr TNativeMethodBase::GetStartMenuDir(bool) { Pending("GetStartMenuDir"); }
WebStr TNativeMethodBase::GetStartMenuDir() { Pending("GetStartMenuDir"); }
WebStr TNativeMethodBase::GetStartupDir(bool) { Pending("GetStartupDir"); }
WebStr TNativeMethodBase::GetStartupDir() { Pending("GetStartupDir"); }
WebStr TNativeMethodBase::GetPathFromLink(const WebStr&) { Pending("GetPathFromLink"); }
WebStr TNativeMethodBase::GetWorkPathFromLink(const WebStr&) { Pending("GetWorkPathFromLink"); }
bool TNativeMethodBase::SetPathOfLink(const WebStr&, const WebStr&) { Pending("SetPathOfLink"); }
bool TNativeMethodBase::CreateLink(const WebStr&, const WebStr&, const WebStr&, const WebStr&) { Pending("CreateLink"); }
bool TNativeMethodBase::CreateLink(const WebStr&, const WebStr&, const WebStr&) { Pending("CreateLink"); }
bool TNativeMethodBase::CreateLink(const WebStr&, const WebStr&) { Pending("CreateLink"); }
bool TNativeMethodBase::EnvVarExists(const WebStr&) { Pending("EnvVarExists"); }
WebStr TNativeMethodBase::GetEnvVar(const WebStr&) { Pending("GetEnvVar"); }
bool TNativeMethodBase::SetEnvVar(const WebStr&, const WebStr&) { Pending("SetEnvVar"); }
bool TNativeMethodBase::RegKeyExists(const WebStr&) { Pending("RegKeyExists"); }
WebStr TNativeMethodBase::GetRegKeyValue(uint32_t, const WebStr&) { Pending("GetRegKeyValue"); }
bool TNativeMethodBase::SetRegKeyValue(uint32_t, const WebStr&, const WebStr&) { Pending("SetRegKeyValue"); }
bool TNativeMethodBase::DeleteRegKey(uint32_t, const WebStr&) { Pending("DeleteRegKey"); }
WebStr TNativeMethodBase::GetIniSections(const WebStr&) { Pending("GetIniSections"); }
WebStr TNativeMethodBase::GetIniSectionValues(const WebStr&, const WebStr&) { Pending("GetIniSectionValues"); }
WebStr TNativeMethodBase::GetIniValue(const WebStr&, const WebStr&, const WebStr&, const WebStr&) { Pending("GetIniValue"); }
WebStr TNativeMethodBase::GetIniValue(const WebStr&, const WebStr&, const WebStr&) { Pending("GetIniValue"); }
bool TNativeMethodBase::SetIniValue(const WebStr&, const WebStr&, const WebStr&, const WebStr&) { Pending("SetIniValue"); }
bool TNativeMethodBase::DeleteIniSection(const WebStr&, const WebStr&) { Pending("DeleteIniSection"); }
bool TNativeMethodBase::DeleteIniKey(const WebStr&, const WebStr&, const WebStr&) { Pending("DeleteIniKey"); }
bool TNativeMethodBase::CopyStrToClip(const WebStr&) { Pending("CopyStrToClip"); }
uint32_t TNativeMethodBase::GetProcessID(const WebStr&) { Pending("GetProcessID"); }
WebStr TNativeMethodBase::GetProcessFile(uint32_t) { Pending("GetProcessFile"); }
bool TNativeMethodBase::KillProcess(const WebStr&) { Pending("KillProcess"); }
void TNativeMethodBase::Restart() { Pending("Restart"); }
bool TNativeMethodBase::ExecAndWait(const WebStr&, const WebStr&, int32_t) { Pending("ExecAndWait"); }
bool TNativeMethodBase::ShellExecute(const WebStr&, const WebStr&, const WebStr&, const WebStr&, int32_t) { Pending("ShellExecute"); }
bool TNativeMethodBase::ShellExecute(const WebStr&, const WebStr&, const WebStr&, const WebStr&) { Pending("ShellExecute"); }
bool TNativeMethodBase::ShellExecute(const WebStr&, const WebStr&, const WebStr&) { Pending("ShellExecute"); }
bool TNativeMethodBase::ShellExecute(const WebStr&, const WebStr&) { Pending("ShellExecute"); }
WebStr TNativeMethodBase::GetFilesOfDir(const WebStr&) { Pending("GetFilesOfDir"); }
WebStr TNativeMethodBase::GetAllDrivers() { Pending("GetAllDrivers"); }
int64_t TNativeMethodBase::DiskFree(const WebStr&) { Pending("DiskFree"); }
int64_t TNativeMethodBase::DiskSize(const WebStr&) { Pending("DiskSize"); }
bool TNativeMethodBase::NeedAdminPrivileges(const WebStr&) { Pending("NeedAdminPrivileges"); }
intptr_t TNativeMethodBase::LoadLibrary(const WebStr&) { Pending("LoadLibrary"); }
bool TNativeMethodBase::FreeLibrary(intptr_t) { Pending("FreeLibrary"); }
void TNativeMethodBase::Log(const WebStr&) { Pending("Log"); }
WebStr TNativeMethodBase::GetQPortalAppInfo(const WebStr&) { Pending("GetQPortalAppInfo"); }
WebStr TNativeMethodBase::GetOSInfo() { Pending("GetOSInfo"); }
WebStr TNativeMethodBase::GetMacAddress() { Pending("GetMacAddress"); }
WebStr TNativeMethodBase::GetMemoryStatus() { Pending("GetMemoryStatus"); }
WebStr TNativeMethodBase::AESEncrypt(const WebStr&, const WebStr&) { Pending("AESEncrypt"); }
WebStr TNativeMethodBase::AESEncrypt(const WebStr&) { Pending("AESEncrypt"); }
WebStr TNativeMethodBase::AESDecrypt(const WebStr&, const WebStr&) { Pending("AESDecrypt"); }
WebStr TNativeMethodBase::AESDecrypt(const WebStr&) { Pending("AESDecrypt"); }
WebStr TNativeMethodBase::Base64Encode(const WebStr&) { Pending("Base64Encode"); }
WebStr TNativeMethodBase::Base64Decode(const WebStr&) { Pending("Base64Decode"); }
WebStr TNativeMethodBase::FindCefLib(const WebStr&) { Pending("FindCefLib"); }
WebStr TNativeMethodBase::GetQPortalNsrInfos(const WebStr&) { Pending("GetQPortalNsrInfos"); }

}  // namespace vlnative
