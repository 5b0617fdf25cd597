/*
 * Two stateless lookups that callers can chain: a failed call's errno becomes a Windows code, and
 * that code becomes its Chinese message. EROFS, for example, gives 5 and then "拒绝访问。". Input that
 * a lookup does not list still gets an answer: a general failure for an errno, an empty string for
 * a code.
 */
#include <cerrno>
#include <string_view>

#include "platform/WinError.h"

namespace platform {

namespace winerror {

uint32_t FromErrno(int error) {
  switch (error) {
    case 0: return ERROR_SUCCESS;
    // ENOENT does not tell a missing file from a missing directory on the way to it, so both
    // answer 2; a path that uses a non-directory as a directory answers 3.
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EBUSY:
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    // EEXIST answers 183 whether a file or a directory was in the way; ERROR_FILE_EXISTS (80) is
    // not produced here.
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EIO: return ERROR_GEN_FAILURE;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    default: return ERROR_GEN_FAILURE;
  }
}

}  // namespace winerror

std::string FormatMessage(uint32_t code) {
  using namespace winerror;
  // Stays empty for an unlisted code, which a caller can test before showing the text.
  std::string_view text;
  switch (code) {
    case ERROR_SUCCESS: text = "操作成功完成。"; break;
    case ERROR_INVALID_FUNCTION: text = "函数不正确。"; break;
    case ERROR_FILE_NOT_FOUND: text = "系统找不到指定的文件。"; break;
    case ERROR_PATH_NOT_FOUND: text = "系统找不到指定的路径。"; break;
    case ERROR_ACCESS_DENIED: text = "拒绝访问。"; break;
    case ERROR_NOT_SAME_DEVICE: text = "系统无法将文件移到不同的磁盘驱动器。"; break;
    case ERROR_WRITE_FAULT: text = "系统无法写入指定的设备。"; break;
    case ERROR_READ_FAULT: text = "系统无法从指定的设备上读取。"; break;
    case ERROR_GEN_FAILURE: text = "连到系统上的设备没有发挥作用。"; break;
    case ERROR_SHARING_VIOLATION: text = "另一个程序正在使用此文件，进程无法访问。"; break;
    case ERROR_FILE_EXISTS: text = "文件存在。"; break;
    case ERROR_INVALID_PARAMETER: text = "参数错误。"; break;
    case ERROR_DISK_FULL: text = "磁盘空间不足。"; break;
    case ERROR_INVALID_NAME: text = "文件名、目录名或卷标语法不正确。"; break;
    case ERROR_DIR_NOT_EMPTY: text = "目录不是空的。"; break;
    case ERROR_ALREADY_EXISTS: text = "当文件已存在时，无法创建该文件。"; break;
    case ERROR_FILENAME_EXCED_RANGE: text = "文件名或扩展名太长。"; break;
    case ERROR_SERVICE_REQUEST_TIMEOUT: text = "服务没有及时响应启动或控制请求。"; break;
    case ERROR_SERVICE_ALREADY_RUNNING: text = "服务的实例已在运行中。"; break;
    case ERROR_SERVICE_DISABLED: text = "无法启动服务，原因可能是已被禁用或与其相关联的设备没有启动。"; break;
    case ERROR_SERVICE_DOES_NOT_EXIST: text = "指定的服务未安装。"; break;
    case ERROR_SERVICE_NOT_ACTIVE: text = "服务尚未启动。"; break;
    case ERROR_SERVICE_EXISTS: text = "指定的服务已存在。"; break;
    case ERROR_TIMEOUT: text = "这个操作返回因为超时期限已过。"; break;
    default: break;
  }
  return std::string(text);
}

}  // namespace platform
