// Checks of the page script under node. The test program puts in front of
// this file a recording `Ajax`, `ajaxWrapFunc` and `var api = <the script
// answered by the plug-in>;`. Prints "OK" or the failures, one a line.
var failures = [];
function check(what, actual, expected) {
  var a = JSON.stringify(actual), e = JSON.stringify(expected);
  if (a !== e) failures.push(what + ": got " + a + ", expected " + e);
}
function resolve(path) {
  var parts = path.split("."), obj = api;
  for (var i = 0; i < parts.length - 1; i++) obj = obj[parts[i]];
  return { obj: obj, prop: parts[parts.length - 1] };
}

// Every member sends its verb with one header per argument (callbacks
// wrapped); [member, kind, verb, headers in argument order, "*" = callback].
var members = [
  ["changeFileExt", "call", "ChangeFileExt", ["filename", "ext"]],
  ["extractFilePath", "call", "ExtractFilePath", ["filename"]],
  ["extractFileDir", "call", "ExtractFileDir", ["filename"]],
  ["extractFileDrive", "call", "ExtractFileDrive", ["filename"]],
  ["extractFileName", "call", "ExtractFileName", ["filename"]],
  ["extractFileExt", "call", "ExtractFileExt", ["filename"]],
  ["extractZipFile", "call", "ExtractZipFile", ["zipFile", "desDir"]],
  ["forceDir", "call", "ForceDir", ["dirname"]],
  ["fileExists", "call", "FileExists", ["filename"]],
  ["getFileSize", "call", "GetFileSize", ["filename"]],
  ["getFileMd5Code", "call", "GetFileMd5Code", ["filename"]],
  ["getFileSha1Code", "call", "GetFileSha1Code", ["filename"]],
  ["getFileStr", "call", "GetFileStr", ["filename", "utf8"]],
  ["saveStrToFile", "call", "SaveStrToFile", ["filename", "str", "encoding"]],
  ["dirExists", "call", "DirExists", ["dirname"]],
  ["copyFile", "call", "CopyFile", ["srcFile", "desFile", "failIfExists"]],
  ["copyDir", "call", "CopyDir", ["srcDir", "desDir", "ignoreIfExists"]],
  ["deleteFile", "call", "DeleteFile", ["filename"]],
  ["renameFile", "call", "RenameFile", ["oldname", "newname"]],
  ["removeDir", "call", "RemoveDir", ["dirname"]],
  ["emptyDir", "call", "EmptyDir", ["dirname", "recursive"]],
  ["getFileVersion", "call", "GetFileVersion", ["filename"]],
  ["getFileLastModified", "call", "GetFileLastModified", ["filename"]],
  ["getFilesOfDir", "call", "GetFilesOfDir", ["dirname"]],
  ["getDirInfos", "call", "GetDirInfos", ["dirname"]],
  ["getSystemDrive", "call", "GetSystemDrive", []],
  ["getDesktopDir", "call", "GetDesktopDir", ["common"]],
  ["getFontsDir", "call", "GetFontsDir", []],
  ["getProgramsDir", "call", "GetProgramsDir", ["common"]],
  ["getSendToDir", "call", "GetSendToDir", []],
  ["getStartMenuDir", "call", "GetStartMenuDir", ["common"]],
  ["getStartupDir", "call", "GetStartupDir", ["common"]],
  ["getPathFromLink", "call", "GetPathFromLink", ["linkfile"]],
  ["getWorkPathFromLink", "call", "GetWorkPathFromLink", ["linkfile"]],
  ["setPathOfLink", "call", "SetPathOfLink", ["linkfile", "path"]],
  ["createLink", "call", "CreateLink", ["linkfile", "programPath", "programArg", "desc"]],
  ["envVarExists", "call", "EnvVarExists", ["varname"]],
  ["getEnvVar", "call", "GetEnvVar", ["varname"]],
  ["setEnvVar", "call", "SetEnvVar", ["varname", "varvalue"]],
  ["regKeyExists", "call", "RegKeyExists", ["keyname"]],
  ["getRegKeyValue", "call", "GetRegKeyValue", ["root", "keyname"]],
  ["setRegKeyValue", "call", "SetRegKeyValue", ["root", "keyname", "keyvalue"]],
  ["deleteRegKey", "call", "DeleteRegKey", ["root", "keyname"]],
  ["getIniSections", "call", "GetIniSections", ["filename"]],
  ["getIniSectionValues", "call", "GetIniSectionValues", ["filename", "section"]],
  ["getIniValue", "call", "GetIniValue", ["filename", "section", "key", "def"]],
  ["setIniValue", "call", "SetIniValue", ["filename", "section", "key", "value"]],
  ["deleteIniSection", "call", "DeleteIniSection", ["filename", "section"]],
  ["deleteIniKey", "call", "DeleteIniKey", ["filename", "section", "key"]],
  ["getCommandLine", "call", "GetCommandLine", []],
  ["currentProcessFile", "call", "CurrentProcessFile", []],
  ["currentProcessFilename", "call", "CurrentProcessFilename", []],
  ["currentProcessDir", "call", "CurrentProcessDir", []],
  ["currentProcessPath", "call", "CurrentProcessPath", []],
  ["currentProcessId", "call", "CurrentProcessId", []],
  ["getProcessID", "call", "GetProcessID", ["procname"]],
  ["getProcessFile", "call", "GetProcessFile", ["processid"]],
  ["killProcess", "call", "KillProcess", ["procname"]],
  ["restart", "call", "Restart", ["cmdline"]],
  ["execAndWait", "call", "ExecAndWait", ["exefile", "cmdline", "showmode"]],
  ["shellExecute", "call", "ShellExecute", ["opera", "filename", "params", "dir", "showmode"]],
  ["needAdminPrivileges", "call", "NeedAdminPrivileges", ["exefile"]],
  ["loadLibrary", "call", "LoadLibrary", ["dllfile"]],
  ["freeLibrary", "call", "FreeLibrary", ["libModule"]],
  ["getAllDrivers", "call", "GetAllDrivers", []],
  ["diskFree", "call", "DiskFree", ["drive"]],
  ["diskSize", "call", "DiskSize", ["drive"]],
  ["getMacAddress", "call", "GetMacAddress", []],
  ["getOSInfo", "call", "GetOSInfo", []],
  ["getMemoryStatus", "call", "GetMemoryStatus", []],
  ["copyStrToClip", "call", "CopyStrToClip", ["str"]],
  ["log", "call", "Log", ["msg"]],
  ["httpConfig", "call", "HttpConfig", ["config"]],
  ["download", "call", "Download", ["url", "filename", "md5", "onProgress*", "onDone*"]],
  ["isDownloading", "call", "IsDownloading", ["url", "onProgress*", "onDone*"]],
  ["stopDownload", "call", "StopDownload", ["url", "abort"]],
  ["getAllDownloadUrls", "call", "GetAllDownloadUrls", []],
  ["install", "call", "Install", ["installFile", "cmdline", "onDone*"]],
  ["silentInstall", "call", "SilentInstall", ["installFile", "cmdline", "onProgress*", "onDone*"]],
  ["isInstalling", "call", "IsInstalling", ["cmdline", "onDone*"]],
  ["getAllInstallInfos", "call", "GetAllInstallInfos", []],
  ["postMultipartFormData", "call", "PostMultipartFormData", ["url", "header", "data", "onDone*"]],
  ["getMultipartFormData", "call", "GetMultipartFormData", ["url", "header", "onDone*"]],
  ["downloadDir", "get", "GetDownloadDir", []],
  ["downloadDir", "set", "SetDownloadDir", ["dir"]],
  ["createTimeStamp", "call", "CreateTimeStamp", []],
  ["createAppKey", "call", "CreateAppKey", ["appId", "appSecret", "timeStamp"]],
  ["createGUID", "call", "CreateGUID", []],
  ["getStrMd5Code", "call", "GetStrMd5Code", ["str"]],
  ["getStrSha1Code", "call", "GetStrSHA1Code", ["str"]],
  ["aesEncrypt", "call", "AESEncrypt", ["data", "key"]],
  ["aesDecrypt", "call", "AESDecrypt", ["data", "key"]],
  ["base64Encode", "call", "Base64Encode", ["str"]],
  ["base64Decode", "call", "Base64Decode", ["str"]],
  ["evalEncryptScript", "call", "EvalEncryptScript", ["encryptScript", "onDone*"]],
  ["memStore.get", "call", "GetMemStore", ["path"]],
  ["memStore.set", "call", "SetMemStore", ["path", "value"]],
  ["memStore.clear", "call", "SetMemStore", ["path", "value"]],
  ["areacode", "get", "GetAreaCode", []],
  ["areacode", "set", "SetAreaCode", ["value"]],
  ["debugMode", "get", "GetDebugMode", []],
  ["debugMode", "set", "SetDebugMode", ["mode"]],
  ["getUrlParams", "call", "GetUrlParams", ["url"]],
  ["getQPortalAppInfo", "call", "GetQPortalAppInfo", ["filename"]],
  ["getQPortalNsrInfos", "call", "GetQPortalNsrInfos", ["qppath"]],
  ["hotGather.enable", "get", "HotGatherEnable", []],
  ["hotGather.track", "call", "HotGatherTrack", ["uid", "pid", "theme", "data"]],
  ["runFileDialog", "call", "RunFileDialog", ["type", "title", "defaultFileName", "acceptTypes", "callback*"]],
  ["window.command", "call", "WindowCommand", ["command"]],
  ["window.box", "call", "WindowBox", []],
  ["window.move", "call", "WindowMove", ["x", "y", "width", "height"]],
  ["window.bringToTop", "call", "WindowBringToTop", []],
  ["window.isZoomed", "call", "WindowIsZoomed", []],
  ["window.isIconic", "call", "WindowIsIconic", []],
  ["oxb.inserted", "get", "OXBInserted", []],
  ["oxb.id", "get", "OXBID", []],
  ["oxb.version", "get", "OXBVersion", []],
  ["oxb.localMirrorPath", "get", "OXBLocalMirrorPath", []],
  ["oxb.driver", "get", "OXBDriver", []],
  ["oxb.existApp", "call", "OXBExistApp", ["appId", "oxbSoftId"]],
  ["oxb.userDataPath", "call", "OXBUserDataPath", ["productCode"]],
  ["oxb.localAppPath", "call", "OXBLocalAppPath", ["productCode"]],
  ["oxb.appInstallPath", "call", "OXBAppInstallPath", ["appId"]],
  ["oxb.addApp", "call", "OXBAddApp", ["app", "onProgress*", "onDone*"]],
  ["oxb.installApp", "call", "OXBInstallApp", ["appId", "onProgress*", "onDone*"]],
  ["oxb.getAllAddApps", "call", "OXBGetAllAddApps", []],
  ["oxb.getAllInstallApps", "call", "OXBGetAllInstallApps", []],
  ["oxb.addTaxpayer", "call", "OXBAddTaxpayer", ["data"]],
  ["oxb.delTaxpayer", "call", "OXBDelTaxpayer", ["nsrsbh"]],
  ["oxb.getTaxpayers", "call", "OXBGetTaxpayers", ["nsrsbh"]],
  ["oxb.modifyTaxpayer", "call", "OXBModifyTaxpayer", ["sh", "data"]],
  ["oxb.showPanel", "call", "OXBShowPanel", []],
  ["oxb.pullOut", "call", "OXBPullOut", []],
  ["oxb.onPullOut", "call", "OXBOnPullOut", ["callback*"]],
  ["oxb.onPullIn", "call", "OXBOnPullIn", ["callback*"]],
  ["oxb.runBsSoft", "call", "OXBRunBsSoft", ["oxbSoftId", "options", "onProgress*", "onDone*"]],
  ["appRepo.enable", "get", "AppRepoEnable", []],
  ["appRepo.rootPath", "get", "AppRepoRootPath", []],
  ["appRepo.libfile", "get", "AppRepoLibFile", []],
  ["appRepo.pidList", "get", "AppRepoPIDList", []],
  ["appRepo.add", "call", "AppRepoAdd", ["pid", "version", "path", "option"]],
  ["appRepo.update", "call", "AppRepoUpdate", ["pid", "version", "path"]],
  ["appRepo.delete", "call", "AppRepoDelete", ["pid"]],
  ["appRepo.query", "call", "AppRepoQuery", ["pid"]],
  ["appRepo.ext.count", "get", "AppRepoExtCount", []],
  ["appRepo.ext.get", "call", "AppRepoExtGet", ["pid", "key"]],
  ["appRepo.ext.set", "call", "AppRepoExtSet", ["pid", "key", "value"]],
  ["appRepo.ext.delete", "call", "AppRepoExtDelete", ["pid", "key"]],
  ["appRepo.ext.enum", "call", "AppRepoExtEnum", ["pid", "index"]],
  ["appRepo.keeper", "call", "AppRepoKeeper", ["pid", "appPath", "option"]],
  ["VLAccount.enable", "get", "VLAccountEnable", []],
  ["VLAccount.config", "call", "VLAccountConfig", ["appId", "appSecret"]],
  ["VLAccount.appId", "get", "VLAccountAppID", []],
  ["VLAccount.domain", "get", "VLAccountGetDomain", []],
  ["VLAccount.domain", "set", "VLAccountSetDomain", ["domain"]],
  ["VLAccount.appSecret", "get", "VLAccountSecret", []],
  ["VLAccount.logined", "get", "VLAccountLogined", []],
  ["VLAccount.loginedUser", "get", "VLAccountGetLoginedUser", []],
  ["VLAccount.loginedUser", "set", "VLAccountSetLoginedUser", ["data"]],
  ["VLAccount.onLoginUserChanged", "call", "VLAccountOnLoginUserChanged", ["callback*"]],
  ["webform.enable", "get", "WebFormEnable", []],
  ["webform.companyBindType", "get", "WebFormGetCompanyBindType", []],
  ["webform.companyBindType", "set", "WebFormSetCompanyBindType", ["bindType"]],
  ["webform.show", "call", "WebFormShow", ["url", "width", "height", "styles"]],
  ["webform.modal", "call", "WebFormShowModal", ["url", "width", "height", "onDone*"]],
  ["webform.onUpdateUserInfo", "call", "WebFormOnUpdateUserInfo", ["callback*"]],
  ["webform.onAddCompany", "call", "WebFormOnAddCompany", ["callback*"]],
  ["webform.onGetMessage", "call", "WebFormOnGetMessage", ["callback*"]],];
// Members whose client-side rules change what the generic call sends.
var special = {
  "memStore.set": true, "memStore.clear": true, "hotGather.track": true, "oxb.runBsSoft": true,
  "hotGather.enable": true
};
var seenVerbs = {};
members.forEach(function (m) {
  var path = m[0], kind = m[1], verb = m[2], names = m[3];
  seenVerbs[verb] = true;
  if (special[path]) return;
  var r = resolve(path);
  var args = [], expected = {};
  names.forEach(function (n, i) {
    if (n.charAt(n.length - 1) === "*") {
      var f = function () {};
      f.tag = "cb" + i;
      args.push(f);
      expected[n.slice(0, -1)] = "wrapped:cb" + i;
    } else {
      args.push("v_" + n);
      expected[n] = "v_" + n;
    }
  });
  requests = [];
  if (kind === "get") void r.obj[r.prop];
  else if (kind === "set") r.obj[r.prop] = args[0];
  else r.obj[r.prop].apply(r.obj, args);
  check(path + " (" + kind + ") requests", requests.length, 1);
  if (requests.length) check(path + " (" + kind + ")", requests[requests.length - 1], [verb, "", expected]);
});
check("verbs in the table", Object.keys(seenVerbs).length, 167);

function sent(fn) {
  requests = [];
  var result = fn();
  return { result: result, requests: requests };
}
function headersOf(fn) {
  var s = sent(fn);
  return s.requests.length === 1 ? s.requests[0][2] : "requests: " + s.requests.length;
}

// Plain values
check("version", api.version, "1.0.004");
check("constants", [api.SW_NORMAL, api.SW_MINIMIZED, api.SW_MAXIMIZED, api.SW_NOACTIVATE, api.HKEY_CLASSES_ROOT,
  api.HKEY_CURRENT_USER, api.HKEY_LOCAL_MACHINE, api.HKEY_USERS], [1, 2, 3, 4, 0, 1, 2, 3]);
check("account is VLAccount", api.account === api.VLAccount, true);
check("requester url", ajaxUrls, [LIBRARY_URL + "/methods"]);

// Client-side rules
check("httpConfig empty", sent(function () { return api.httpConfig(""); }), { result: false, requests: [] });
check("httpConfig object", headersOf(function () { return api.httpConfig({ proxy: "p", timeout: 5 }); }),
  { config: "{\"proxy\":\"p\",\"timeout\":5}" });
check("getFileStr default", headersOf(function () { return api.getFileStr("f"); }), { filename: "f", utf8: true });
check("getFileStr false", headersOf(function () { return api.getFileStr("f", false); }), { filename: "f", utf8: false });
check("saveStrToFile", headersOf(function () { return api.saveStrToFile("f", "s", ""); }),
  { filename: "f", str: "s", encoding: "utf-8" });
check("copyFile", headersOf(function () { return api.copyFile("a", "b"); }), { srcFile: "a", desFile: "b", failIfExists: true });
check("copyDir", headersOf(function () { return api.copyDir("a", "b"); }), { srcDir: "a", desDir: "b", ignoreIfExists: true });
check("emptyDir", headersOf(function () { return api.emptyDir("d"); }), { dirname: "d", recursive: true });
check("getDesktopDir", headersOf(function () { return api.getDesktopDir(); }), { common: false });
check("getProgramsDir", headersOf(function () { return api.getProgramsDir(true); }), { common: true });
check("getStartMenuDir", headersOf(function () { return api.getStartMenuDir(); }), { common: false });
check("getStartupDir", headersOf(function () { return api.getStartupDir(); }), { common: false });
check("setRegKeyValue number", headersOf(function () { return api.setRegKeyValue(1, "k", 255); }),
  { root: 1, keyname: "k", keyvalue: "0xff" });
check("setRegKeyValue text", headersOf(function () { return api.setRegKeyValue(1, "k", "v"); }),
  { root: 1, keyname: "k", keyvalue: "v" });
check("restart non-string", headersOf(function () { return api.restart(5); }), { cmdline: "" });
check("postMultipartFormData defaults", headersOf(function () { return api.postMultipartFormData("u"); }),
  { url: "u", header: "{}", data: "{}", onDone: "wrapped:undefined" });
check("postMultipartFormData objects", headersOf(function () {
  return api.postMultipartFormData("u", { a: 1 }, [1], function () {});
}), { url: "u", header: "{\"a\":1}", data: "[1]", onDone: "wrapped:function" });
check("getMultipartFormData", headersOf(function () { return api.getMultipartFormData("u"); }),
  { url: "u", header: "{}", onDone: "wrapped:undefined" });
check("getQPortalNsrInfos", headersOf(function () { return api.getQPortalNsrInfos(); }), { qppath: "" });
check("aesEncrypt", headersOf(function () { return api.aesEncrypt("d"); }), { data: "d", key: "" });
check("aesDecrypt", headersOf(function () { return api.aesDecrypt("d"); }), { data: "d", key: "" });
check("base64Encode", headersOf(function () { return api.base64Encode(); }), { str: "" });
check("base64Decode", headersOf(function () { return api.base64Decode(); }), { str: "" });
check("createAppKey sends its arguments", headersOf(function () { return api.createAppKey("i", "s", "t"); }),
  { appId: "i", appSecret: "s", timeStamp: "t" });
check("runFileDialog wraps anything", headersOf(function () { return api.runFileDialog("open", "t", "d", "*", "x"); }),
  { type: "open", title: "t", defaultFileName: "d", acceptTypes: "*", callback: "wrapped:string" });
check("evalEncryptScript wraps anything", headersOf(function () { return api.evalEncryptScript("e"); }),
  { encryptScript: "e", onDone: "wrapped:undefined" });

// memStore
var stored = [
  [{ type: "boolean", value: "true" }, true], [{ type: "boolean", value: "false" }, false],
  [{ type: "string", value: "s" }, "s"], [{ type: "integer", value: "12" }, 12], [{ type: "float", value: "1.5" }, 1.5],
  [{ type: "object", value: "{\"a\":[1]}" }, { a: [1] }], [{ type: "undefined", value: "" }, undefined], ["text", undefined]
];
stored.forEach(function (s) {
  answer = s[0];
  check("memStore.get " + JSON.stringify(s[0]), api.memStore.get("a.b"), s[1]);
});
answer = { type: "function", value: "function (x) { return x * 3; }" };
check("memStore.get function", api.memStore.get("f")(2), 6);
answer = true;
check("memStore.get sends", headersOf(function () { return api.memStore.get("a.b"); }), { path: "a.b" });
var setCases = [
  ["", ""], [0, ""], [false, ""], [null, ""], [undefined, ""],
  ["s", "{\"type\":\"string\",\"value\":\"s\"}"], [3, "{\"type\":\"integer\",\"value\":\"3\"}"],
  [1.5, "{\"type\":\"float\",\"value\":\"1.5\"}"], [true, "{\"type\":\"boolean\",\"value\":\"true\"}"],
  [{ a: 1 }, "{\"type\":\"object\",\"value\":\"{\\\"a\\\":1}\"}"]
];
setCases.forEach(function (c) {
  check("memStore.set " + JSON.stringify(c[0]), headersOf(function () { return api.memStore.set("p", c[0]); }),
    { path: "p", value: c[1] });
});
check("memStore.clear", headersOf(function () { return api.memStore.clear("p"); }), { path: "p", value: "" });

// hotGather
check("hotGather.init", sent(function () { return api.hotGather.init("u1", "p1"); }), { result: true, requests: [] });
answer = false;
check("hotGather.track disabled", sent(function () { return api.hotGather.track("t", { a: 1 }); }).requests,
  [["HotGatherEnable", "", {}]]);
check("hotGather.track disabled again", sent(function () { return api.hotGather.track("t", { a: 1 }); }),
  { result: undefined, requests: [] });
api.hotGather._enable = undefined;
answer = true;
check("hotGather.track", sent(function () { return api.hotGather.track("t", { a: 1 }); }).requests, [
  ["HotGatherEnable", "", {}],
  ["HotGatherTrack", "", { uid: "u1", pid: "p1", theme: "t", data: "{\"a\":1}" }]
]);
check("hotGather.track ids", headersOf(function () { return api.hotGather.track("t", "d", "u2", "p2"); }),
  { uid: "u2", pid: "p2", theme: "t", data: "d" });

// oxb
check("oxb.existApp", headersOf(function () { return api.oxb.existApp("a"); }), { appId: "a", oxbSoftId: "" });
check("oxb.addApp empty", sent(function () { return api.oxb.addApp(""); }), { result: false, requests: [] });
check("oxb.addApp", headersOf(function () { return api.oxb.addApp({ id: 1 }); }),
  { app: "{\"id\":1}", onProgress: "wrapped:undefined", onDone: "wrapped:undefined" });
check("oxb.addTaxpayer", headersOf(function () { return api.oxb.addTaxpayer({ sh: "1" }); }), { data: "{\"sh\":\"1\"}" });
check("oxb.getTaxpayers", headersOf(function () { return api.oxb.getTaxpayers(); }), { nsrsbh: "" });
check("oxb.modifyTaxpayer empty", sent(function () { return api.oxb.modifyTaxpayer("s"); }), { result: false, requests: [] });
check("oxb.modifyTaxpayer", headersOf(function () { return api.oxb.modifyTaxpayer("s", { a: 1 }); }),
  { sh: "s", data: "{\"a\":1}" });
check("oxb.onPullOut no function", headersOf(function () { return api.oxb.onPullOut("x"); }), {});
check("oxb.onPullIn function", headersOf(function () { return api.oxb.onPullIn(function () {}); }),
  { callback: "wrapped:function" });
check("oxb.runBsSoft", headersOf(function () { return api.oxb.runBsSoft("id", "bad"); }),
  { oxbSoftId: "id", options: "{}", onProgress: "wrapped:undefined", onDone: "wrapped:undefined" });
check("oxb.runBsSoft options", headersOf(function () { return api.oxb.runBsSoft("id", { a: 1 }); }),
  { oxbSoftId: "id", options: "{\"a\":1}", onProgress: "wrapped:undefined", onDone: "wrapped:undefined" });

// appRepo, account, webform
check("appRepo.add", headersOf(function () { return api.appRepo.add("p", "1", "/x"); }),
  { pid: "p", version: "1", path: "/x", option: "{}" });
check("appRepo.keeper", headersOf(function () { return api.appRepo.keeper("p", "/x", { k: 1 }); }),
  { pid: "p", appPath: "/x", option: "{\"k\":1}" });
check("appRepo.ext.set", headersOf(function () { return api.appRepo.ext.set("p", "k", { v: 1 }); }),
  { pid: "p", key: "k", value: "{\"v\":1}" });
check("appRepo.ext.count is a getter", typeof Object.getOwnPropertyDescriptor(api.appRepo.ext, "count").get, "function");
check("loginedUser set object", headersOf(function () { api.VLAccount.loginedUser = { n: 1 }; }), { data: "{\"n\":1}" });
check("onLoginUserChanged text", headersOf(function () { return api.VLAccount.onLoginUserChanged("name"); }),
  { callback: "name" });
check("webform.modal text", headersOf(function () { return api.webform.modal("u", 1, 2, "null"); }),
  { url: "u", width: 1, height: 2, onDone: "null" });
check("webform.show", headersOf(function () { return api.webform.show("u", 1, 2); }),
  { url: "u", width: 1, height: 2, styles: "{}" });
check("webform.onGetMessage", headersOf(function () { return api.webform.onGetMessage(function () {}); }),
  { callback: "wrapped:function" });

console.log(failures.length ? failures.join("\n") : "OK");
