// The portable tax disk's long operations as jobs: adding an application to
// the disk's environment ("addapp:<appId>"), installing one
// ("installapp:<appId>") and running the disk's tax software
// ("RunBsSoft:<softId>"), each on a named worker of the default list, so the
// verb answers at once.
//
// A job makes one library call under its kind's lock. The library reports
// progress through the kind's progress function with the items Msg, Pos and
// Tag; Tag is the job's number in its kind's job table (never an address),
// and a report for no running job of the kind, with a negative Pos, or
// within 500 ms of the kind's last accepted one is dropped. An accepted
// report reaches the page's progress callback before the library gets
// control back. At the end the done callback gets
// {"success", "message", and the job's ids}.
//
// Starting a job whose worker still runs only rebinds its callbacks (when the
// ids agree; otherwise the start answers false).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "VLNative/core/WebNativeMeths.h"

namespace vlnative {

// `app` is a JSON object with "appId" (needed), "appName", "appPath",
// "appVersion".
bool OXBAddApp(const std::string& app, TWebValue onProgress, TWebValue onDone);
bool OXBInstallApp(const std::string& appId, TWebValue onProgress, TWebValue onDone);
// `options` is a JSON object (its "cmdline" goes to the software) or empty.
bool OXBRunBsSoft(const std::string& softId, const std::string& options, TWebValue onProgress, TWebValue onDone);
// The ids of the running add and install jobs, as JSON arrays.
std::string OXBGetAllAddApps();
std::string OXBGetAllInstallApps();

// Frees the job tables (the unload, after every worker has ended and the
// device library is unloaded; a later job makes new ones).
void ReleaseOXBJobs();

// The millisecond clock of the progress gate (tests put another in place;
// an empty function restores the steady clock).
void SetOXBJobClock(std::function<int64_t()> clock);

// OXBAddApp, OXBInstallApp, OXBRunBsSoft, OXBGetAllAddApps,
// OXBGetAllInstallApps.
void AddOXBJobVerbs(const std::function<void(const char*, TWebVerb)>& add);

}  // namespace vlnative
