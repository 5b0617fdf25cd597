// Starting this program again in place of the running process.
//
// RestartThisProcess forks a helper that makes only system calls: it starts
// a new session, ends this process by force, waits through a pid descriptor
// until it is gone and then executes `program` with `args`. Everything the
// helper needs (the argument vector) is prepared before the fork, and no
// shell is involved, so blanks, quotes and "&" in the arguments reach the new
// program unchanged. The helper inherits only standard input, output and
// error, with the default signal dispositions and an empty signal mask.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace platform {

// False with `error` set when `program` is not a regular file this process
// may execute, or when the helper could not be started; this process then
// keeps running. Otherwise this process is ended shortly.
bool RestartThisProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                        std::error_code& error);

}  // namespace platform
