#ifndef SRC_CLIENT_QV_PLATFORM_FILE_H_
#define SRC_CLIENT_QV_PLATFORM_FILE_H_

#include <string>

namespace ZnLib {

// The edition file platform.txt beside the programs, read the same way by
// every program of an installation so that all of them pick the same
// servers and data folders: the inner (test) edition when the last line
// that does not start with "#" is "inner" without regard to case. Lines end
// at "\n"; a "\r" before it is dropped (a file saved by Notepad has CR LF);
// a final line break starts no further line; an empty line is a line;
// blanks are not trimmed; a UTF-8 byte-order mark at the start is ignored.
//
// A missing file is created empty (every program of the installation leaves
// one behind) and means the normal edition; an unreadable one does too.
bool IsInnerPlatform(const std::wstring& path);
// The same rule over the file's bytes.
bool IsInnerPlatformText(const std::string& bytes);

}  // namespace ZnLib

#endif  // SRC_CLIENT_QV_PLATFORM_FILE_H_
