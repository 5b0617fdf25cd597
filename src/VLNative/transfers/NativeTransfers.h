// The plug-in's transfer jobs (downloads with shared progress, multipart
// requests) and their page verbs.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "VLNative/core/WebNativeMeths.h"

namespace vlnative {

// The page verbs of this folder, for the verb table.
std::vector<std::pair<const char*, TWebVerb>> TransferVerbs();

// Size of a download's shared record: UTF-16 text with its NUL.
constexpr int32_t kDownloadRecordBytes = 10240;

// The shared-memory name of a download target: "download_" + the local
// file with separators and ":" made "_", its letter case kept (names that
// differ only in case are different files here).
std::u16string DownloadShareName(const std::u16string& localFile);
// The name of the lock, shared by processes, under which a job looks at a
// target's record and, when it takes the target over, writes its first
// record: two jobs never both take over one target.
std::string DownloadLockName(const std::u16string& localFile);

// A URL as it may appear in a log line: without its query and fragment.
std::u16string UrlForLog(const std::u16string& url);

// How long a follower waits before it counts an owner whose record does not
// change as ended (tests shorten it).
void SetDownloadOwnerSilenceLimit(int64_t ms);

}  // namespace vlnative
