// The install journal of an update package, as far as the registry needs
// it: the service writes "<package without extension>_Backup/install.journal"
// while it installs the package, one JSON object a line, and ends it with a
// status line "installed", "rolledback" or "finished". Until it says
// "rolledback" or "finished" a crash recovery may still put the old files
// back or hold the new ones, and it decides by the package's product line.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qpupdate {

inline constexpr const char* kInstallJournalName = "install.journal";

// "<package without extension>_Backup/": the backup (and journal) folder of
// a package.
std::string InstallBackupFolder(const std::string& packageFile);

// True when the journal in `backupDir` exists and no status line has
// settled it ("rolledback" or "finished").
bool InstallJournalOpen(const std::string& backupDir);

// The mark of a work folder put aside to be removed: "<folder>.old-XXXXXX".
inline constexpr const char* kWorkFolderAsideMark = ".old-";

// Appends every "*_Backup" folder below `root` to `dirs`. Extraction
// folders ("*_Source") and folders put aside hold no journal and are not
// searched.
void FindBackupFolders(const std::string& root, std::vector<std::string>& dirs);

// True when a "*_Backup" folder below `root` holds an open journal.
bool OpenJournalBelow(const std::string& root);

// Removes `folder` with everything in it except the "*_Backup" folders
// whose journal is open (and the folders on the way to them): those
// backups are the only old copies a recovery can put back. True when
// everything else went.
bool RemoveFolderKeepingOpenJournals(const std::filesystem::path& folder);

}  // namespace qpupdate
