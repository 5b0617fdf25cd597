(function (url) {
  "use strict";
  var requester = Ajax(url + "/methods");

  function call(verb, headers) {
    return requester.requestSync(verb, "", headers || {});
  }
  function isObject(v) {
    return v !== null && typeof v === "object";
  }
  function jsonText(v) {
    return isObject(v) ? JSON.stringify(v) : v;
  }
  function wrap(f) {
    return ajaxWrapFunc(f);
  }
  function wrapFunction(f) {
    return typeof f === "function" ? ajaxWrapFunc(f) : f;
  }
  function flag(v, dflt) {
    return v === undefined ? dflt : v;
  }
  // A member that sends its arguments as the named headers. A name ending in
  // "*" is a callback, always wrapped; one ending in "?" is a callback that
  // a value other than a function passes unchanged.
  function m(verb, names) {
    return function () {
      var headers = {};
      for (var i = 0; i < names.length; i++) {
        var name = names[i];
        var v = arguments[i];
        if (name.charAt(name.length - 1) === "*") {
          name = name.slice(0, -1);
          v = wrap(v);
        } else if (name.charAt(name.length - 1) === "?") {
          name = name.slice(0, -1);
          v = wrapFunction(v);
        }
        if (v !== undefined) headers[name] = v;
      }
      return call(verb, headers);
    };
  }
  function getter(obj, prop, verb) {
    Object.defineProperty(obj, prop, {
      enumerable: true,
      configurable: true,
      get: function () {
        return call(verb);
      }
    });
  }
  function accessor(obj, prop, getVerb, setVerb, header, convert) {
    Object.defineProperty(obj, prop, {
      enumerable: true,
      configurable: true,
      get: function () {
        return call(getVerb);
      },
      set: function (v) {
        var h = {};
        h[header] = convert ? convert(v) : v;
        call(setVerb, h);
      }
    });
  }

  var api = {
    version: "1.0.004",
    SW_NORMAL: 1,
    SW_MINIMIZED: 2,
    SW_MAXIMIZED: 3,
    SW_NOACTIVATE: 4,
    HKEY_CLASSES_ROOT: 0,
    HKEY_CURRENT_USER: 1,
    HKEY_LOCAL_MACHINE: 2,
    HKEY_USERS: 3,

    // Files and folders
    changeFileExt: m("ChangeFileExt", ["filename", "ext"]),
    extractFilePath: m("ExtractFilePath", ["filename"]),
    extractFileDir: m("ExtractFileDir", ["filename"]),
    extractFileDrive: m("ExtractFileDrive", ["filename"]),
    extractFileName: m("ExtractFileName", ["filename"]),
    extractFileExt: m("ExtractFileExt", ["filename"]),
    extractZipFile: m("ExtractZipFile", ["zipFile", "desDir"]),
    forceDir: m("ForceDir", ["dirname"]),
    fileExists: m("FileExists", ["filename"]),
    getFileSize: m("GetFileSize", ["filename"]),
    getFileMd5Code: m("GetFileMd5Code", ["filename"]),
    getFileSha1Code: m("GetFileSha1Code", ["filename"]),
    getFileStr: function (filename, utf8) {
      return call("GetFileStr", { filename: filename, utf8: flag(utf8, true) });
    },
    saveStrToFile: function (filename, str, encoding) {
      return call("SaveStrToFile", { filename: filename, str: str, encoding: encoding || "utf-8" });
    },
    dirExists: m("DirExists", ["dirname"]),
    copyFile: function (srcFile, desFile, failIfExists) {
      return call("CopyFile", { srcFile: srcFile, desFile: desFile, failIfExists: flag(failIfExists, true) });
    },
    copyDir: function (srcDir, desDir, ignoreIfExists) {
      return call("CopyDir", { srcDir: srcDir, desDir: desDir, ignoreIfExists: flag(ignoreIfExists, true) });
    },
    deleteFile: m("DeleteFile", ["filename"]),
    renameFile: m("RenameFile", ["oldname", "newname"]),
    removeDir: m("RemoveDir", ["dirname"]),
    emptyDir: function (dirname, recursive) {
      return call("EmptyDir", { dirname: dirname, recursive: flag(recursive, true) });
    },
    getFileVersion: m("GetFileVersion", ["filename"]),
    getFileLastModified: m("GetFileLastModified", ["filename"]),
    getFilesOfDir: m("GetFilesOfDir", ["dirname"]),
    getDirInfos: m("GetDirInfos", ["dirname"]),

    // Special folders and shortcuts
    getSystemDrive: m("GetSystemDrive", []),
    getDesktopDir: function (common) {
      return call("GetDesktopDir", { common: flag(common, false) });
    },
    getFontsDir: m("GetFontsDir", []),
    getProgramsDir: function (common) {
      return call("GetProgramsDir", { common: flag(common, false) });
    },
    getSendToDir: m("GetSendToDir", []),
    getStartMenuDir: function (common) {
      return call("GetStartMenuDir", { common: flag(common, false) });
    },
    getStartupDir: function (common) {
      return call("GetStartupDir", { common: flag(common, false) });
    },
    getPathFromLink: m("GetPathFromLink", ["linkfile"]),
    getWorkPathFromLink: m("GetWorkPathFromLink", ["linkfile"]),
    setPathOfLink: m("SetPathOfLink", ["linkfile", "path"]),
    createLink: m("CreateLink", ["linkfile", "programPath", "programArg", "desc"]),

    // Environment, registry and ini files
    envVarExists: m("EnvVarExists", ["varname"]),
    getEnvVar: m("GetEnvVar", ["varname"]),
    setEnvVar: m("SetEnvVar", ["varname", "varvalue"]),
    regKeyExists: m("RegKeyExists", ["keyname"]),
    getRegKeyValue: m("GetRegKeyValue", ["root", "keyname"]),
    setRegKeyValue: function (root, keyname, keyvalue) {
      if (typeof keyvalue === "number") keyvalue = "0x" + keyvalue.toString(16);
      return call("SetRegKeyValue", { root: root, keyname: keyname, keyvalue: keyvalue });
    },
    deleteRegKey: m("DeleteRegKey", ["root", "keyname"]),
    getIniSections: m("GetIniSections", ["filename"]),
    getIniSectionValues: m("GetIniSectionValues", ["filename", "section"]),
    getIniValue: m("GetIniValue", ["filename", "section", "key", "def"]),
    setIniValue: m("SetIniValue", ["filename", "section", "key", "value"]),
    deleteIniSection: m("DeleteIniSection", ["filename", "section"]),
    deleteIniKey: m("DeleteIniKey", ["filename", "section", "key"]),

    // Processes, modules and the machine
    getCommandLine: m("GetCommandLine", []),
    currentProcessFile: m("CurrentProcessFile", []),
    currentProcessFilename: m("CurrentProcessFilename", []),
    currentProcessDir: m("CurrentProcessDir", []),
    currentProcessPath: m("CurrentProcessPath", []),
    currentProcessId: m("CurrentProcessId", []),
    getProcessID: m("GetProcessID", ["procname"]),
    getProcessFile: m("GetProcessFile", ["processid"]),
    killProcess: m("KillProcess", ["procname"]),
    restart: function (cmdline) {
      return call("Restart", { cmdline: typeof cmdline === "string" ? cmdline : "" });
    },
    execAndWait: m("ExecAndWait", ["exefile", "cmdline", "showmode"]),
    shellExecute: m("ShellExecute", ["opera", "filename", "params", "dir", "showmode"]),
    needAdminPrivileges: m("NeedAdminPrivileges", ["exefile"]),
    loadLibrary: m("LoadLibrary", ["dllfile"]),
    freeLibrary: m("FreeLibrary", ["libModule"]),
    getAllDrivers: m("GetAllDrivers", []),
    diskFree: m("DiskFree", ["drive"]),
    diskSize: m("DiskSize", ["drive"]),
    getMacAddress: m("GetMacAddress", []),
    getOSInfo: m("GetOSInfo", []),
    getMemoryStatus: m("GetMemoryStatus", []),
    copyStrToClip: m("CopyStrToClip", ["str"]),
    log: m("Log", ["msg"]),

    // Downloads, installs and HTTP
    httpConfig: function (config) {
      if (!config) return false;
      return call("HttpConfig", { config: jsonText(config) });
    },
    download: m("Download", ["url", "filename", "md5", "onProgress*", "onDone*"]),
    isDownloading: m("IsDownloading", ["url", "onProgress*", "onDone*"]),
    stopDownload: m("StopDownload", ["url", "abort"]),
    getAllDownloadUrls: m("GetAllDownloadUrls", []),
    install: m("Install", ["installFile", "cmdline", "onDone*"]),
    silentInstall: m("SilentInstall", ["installFile", "cmdline", "onProgress*", "onDone*"]),
    isInstalling: m("IsInstalling", ["cmdline", "onDone*"]),
    getAllInstallInfos: m("GetAllInstallInfos", []),
    postMultipartFormData: function (url2, header, data, onDone) {
      return call("PostMultipartFormData", {
        url: url2,
        header: jsonText(header === undefined ? {} : header),
        data: jsonText(data === undefined ? {} : data),
        onDone: wrap(onDone)
      });
    },
    getMultipartFormData: function (url2, header, onDone) {
      return call("GetMultipartFormData", {
        url: url2,
        header: jsonText(header === undefined ? {} : header),
        onDone: wrap(onDone)
      });
    },

    // Keys, digests and ciphers
    createTimeStamp: m("CreateTimeStamp", []),
    createAppKey: m("CreateAppKey", ["appId", "appSecret", "timeStamp"]),
    createGUID: m("CreateGUID", []),
    getStrMd5Code: m("GetStrMd5Code", ["str"]),
    getStrSha1Code: m("GetStrSHA1Code", ["str"]),
    aesEncrypt: function (data, key) {
      return call("AESEncrypt", { data: data, key: flag(key, "") });
    },
    aesDecrypt: function (data, key) {
      return call("AESDecrypt", { data: data, key: flag(key, "") });
    },
    base64Encode: function (str) {
      return call("Base64Encode", { str: flag(str, "") });
    },
    base64Decode: function (str) {
      return call("Base64Decode", { str: flag(str, "") });
    },
    evalEncryptScript: m("EvalEncryptScript", ["encryptScript", "onDone*"]),

    // Portal data
    getUrlParams: m("GetUrlParams", ["url"]),
    getQPortalAppInfo: m("GetQPortalAppInfo", ["filename"]),
    getQPortalNsrInfos: function (qppath) {
      return call("GetQPortalNsrInfos", { qppath: flag(qppath, "") });
    },

    // File dialog
    runFileDialog: m("RunFileDialog", ["type", "title", "defaultFileName", "acceptTypes", "callback*"]),

    memStore: {
      get: function (path) {
        var r = call("GetMemStore", { path: path });
        if (!isObject(r)) return undefined;
        switch (r.type) {
          case "boolean": return r.value == "true";
          case "string": return r.value;
          case "integer": return parseInt(r.value);
          case "float": return parseFloat(r.value);
          case "object": return JSON.parse(r.value);
          case "function": return eval("(" + r.value + ")");
          default: return undefined;
        }
      },
      set: function (path, value) {
        var text = "";
        if (value) {
          var type = typeof value;
          if (type === "number") type = value % 1 === 0 ? "integer" : "float";
          text = JSON.stringify({ type: type, value: isObject(value) ? JSON.stringify(value) : String(value) });
        }
        return call("SetMemStore", { path: path, value: text });
      },
      clear: function (path) {
        return this.set(path, "");
      }
    },

    hotGather: {
      _enable: undefined,
      _userID: "",
      _productID: "",
      init: function (userID, productID) {
        this._userID = userID;
        this._productID = productID;
        return true;
      },
      track: function (theme, data, uid, pid) {
        if (!this.enable) return undefined;
        return call("HotGatherTrack", {
          uid: uid || this._userID,
          pid: pid || this._productID,
          theme: theme,
          data: jsonText(data)
        });
      }
    },

    window: {
      command: m("WindowCommand", ["command"]),
      box: m("WindowBox", []),
      move: m("WindowMove", ["x", "y", "width", "height"]),
      bringToTop: m("WindowBringToTop", []),
      isZoomed: m("WindowIsZoomed", []),
      isIconic: m("WindowIsIconic", [])
    },

    oxb: {
      existApp: function (appId, oxbSoftId) {
        return call("OXBExistApp", { appId: appId, oxbSoftId: flag(oxbSoftId, "") });
      },
      userDataPath: m("OXBUserDataPath", ["productCode"]),
      localAppPath: m("OXBLocalAppPath", ["productCode"]),
      appInstallPath: m("OXBAppInstallPath", ["appId"]),
      addApp: function (app, onProgress, onDone) {
        if (!app) return false;
        return call("OXBAddApp", { app: jsonText(app), onProgress: wrap(onProgress), onDone: wrap(onDone) });
      },
      installApp: m("OXBInstallApp", ["appId", "onProgress*", "onDone*"]),
      getAllAddApps: m("OXBGetAllAddApps", []),
      getAllInstallApps: m("OXBGetAllInstallApps", []),
      addTaxpayer: function (data) {
        return call("OXBAddTaxpayer", { data: jsonText(data) });
      },
      delTaxpayer: m("OXBDelTaxpayer", ["nsrsbh"]),
      getTaxpayers: function (nsrsbh) {
        return call("OXBGetTaxpayers", { nsrsbh: flag(nsrsbh, "") });
      },
      modifyTaxpayer: function (sh, data) {
        if (!data) return false;
        return call("OXBModifyTaxpayer", { sh: sh, data: jsonText(data) });
      },
      showPanel: m("OXBShowPanel", []),
      pullOut: m("OXBPullOut", []),
      onPullOut: function (callback) {
        return call("OXBOnPullOut", typeof callback === "function" ? { callback: wrap(callback) } : {});
      },
      onPullIn: function (callback) {
        return call("OXBOnPullIn", typeof callback === "function" ? { callback: wrap(callback) } : {});
      },
      runBsSoft: function (oxbSoftId, options, onProgress, onDone) {
        return call("OXBRunBsSoft", {
          oxbSoftId: oxbSoftId,
          options: JSON.stringify(isObject(options) ? options : {}),
          onProgress: wrap(onProgress),
          onDone: wrap(onDone)
        });
      }
    },

    appRepo: {
      add: function (pid, version, path, option) {
        return call("AppRepoAdd", {
          pid: pid,
          version: version,
          path: path,
          option: jsonText(option === undefined ? {} : option)
        });
      },
      update: m("AppRepoUpdate", ["pid", "version", "path"]),
      "delete": m("AppRepoDelete", ["pid"]),
      query: m("AppRepoQuery", ["pid"]),
      keeper: function (pid, appPath, option) {
        return call("AppRepoKeeper", {
          pid: pid,
          appPath: appPath,
          option: jsonText(option === undefined ? {} : option)
        });
      },
      ext: {
        get: m("AppRepoExtGet", ["pid", "key"]),
        set: function (pid, key, value) {
          return call("AppRepoExtSet", { pid: pid, key: key, value: jsonText(value) });
        },
        "delete": m("AppRepoExtDelete", ["pid", "key"]),
        "enum": m("AppRepoExtEnum", ["pid", "index"])
      }
    },

    VLAccount: {
      config: m("VLAccountConfig", ["appId", "appSecret"]),
      onLoginUserChanged: m("VLAccountOnLoginUserChanged", ["callback?"])
    },

    webform: {
      show: function (url2, width, height, styles) {
        return call("WebFormShow", {
          url: url2,
          width: width,
          height: height,
          styles: jsonText(styles === undefined ? {} : styles)
        });
      },
      modal: m("WebFormShowModal", ["url", "width", "height", "onDone?"]),
      onUpdateUserInfo: m("WebFormOnUpdateUserInfo", ["callback?"]),
      onAddCompany: m("WebFormOnAddCompany", ["callback?"]),
      onGetMessage: m("WebFormOnGetMessage", ["callback?"])
    }
  };

  accessor(api, "downloadDir", "GetDownloadDir", "SetDownloadDir", "dir");
  accessor(api, "debugMode", "GetDebugMode", "SetDebugMode", "mode");
  accessor(api, "areacode", "GetAreaCode", "SetAreaCode", "value");

  Object.defineProperty(api.hotGather, "enable", {
    enumerable: true,
    get: function () {
      if (this._enable === undefined) this._enable = call("HotGatherEnable");
      return this._enable;
    }
  });

  getter(api.oxb, "inserted", "OXBInserted");
  getter(api.oxb, "id", "OXBID");
  getter(api.oxb, "version", "OXBVersion");
  getter(api.oxb, "localMirrorPath", "OXBLocalMirrorPath");
  getter(api.oxb, "driver", "OXBDriver");

  getter(api.appRepo, "enable", "AppRepoEnable");
  getter(api.appRepo, "rootPath", "AppRepoRootPath");
  getter(api.appRepo, "libfile", "AppRepoLibFile");
  getter(api.appRepo, "pidList", "AppRepoPIDList");
  getter(api.appRepo.ext, "count", "AppRepoExtCount");

  var account = api.VLAccount;
  getter(account, "enable", "VLAccountEnable");
  getter(account, "appId", "VLAccountAppID");
  accessor(account, "domain", "VLAccountGetDomain", "VLAccountSetDomain", "domain");
  getter(account, "appSecret", "VLAccountSecret");
  getter(account, "logined", "VLAccountLogined");
  accessor(account, "loginedUser", "VLAccountGetLoginedUser", "VLAccountSetLoginedUser", "data", jsonText);
  Object.defineProperty(api, "account", {
    enumerable: true,
    get: function () {
      return account;
    }
  });

  getter(api.webform, "enable", "WebFormEnable");
  accessor(api.webform, "companyBindType", "WebFormGetCompanyBindType", "WebFormSetCompanyBindType", "bindType");

  return api;
})("%url%")
