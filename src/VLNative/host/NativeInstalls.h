// Installers run for pages: visibly (`Install`, the installer's own user
// interface) or silently (`SilentInstall`, " /VERYSILENT" appended), each
// as a job on a named background worker ("install:" / "silentinstall:" +
// file + "_" + command line), reporting the end (and a silent install's
// progress every 500 ms) to the page's callbacks.
//
// One installer runs at a time per process (the install lock). A silent
// install publishes its record (InstallRecord.h) in shared memory named
// after the installer; a job of any process asked to run an installer that
// is running already follows that record instead of starting it again. A
// follower knows the installer by pid and start time, so a pid reused by
// another process never counts as the installer.
//
// End records: {"success","message","installFile","cmdline"} and
// "exitCode" when the installer's exit code is known; an exit code other
// than 0 is a failure.
//
// The operations themselves are members of the native-method object
// (NativeMethod.h); here are their page verbs.
#pragma once

#include <functional>

#include "VLNative/core/WebNativeMeths.h"

namespace vlnative {

void AddInstallVerbs(const std::function<void(const char*, TWebVerb)>& add);

}  // namespace vlnative
