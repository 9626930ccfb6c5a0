// Why a start cannot run, told to the user in a window before any other: what stands in its way (a file, a
// folder, a process) and what to do about it, in the user's language.
#pragma once

#include <string>
#include <string_view>

namespace trovalex {

struct StartRefusal {
  enum class Kind {
    FolderAtLock,  // a folder that holds something stands at the instance lock's name
    OtherUser,     // the lock, or the data folder, belongs to another user (left by a start under sudo)
    NotWritable,   // the lock cannot be made in the data folder: rights, a full or read-only disk
    NotAnswering,  // another process holds the lock and does not answer
    NotEnding,     // the running instance is quitting and does not end
    Other,         // anything else: the system's reason alone
  };
  Kind kind = Kind::Other;
  std::string path;                // the file or folder in the way (empty: none to name)
  std::string folder;              // the data folder
  std::string owner;               // the user `path` belongs to (OtherUser)
  std::string user;                // the user who starts the program (OtherUser)
  long pid = 0;                    // the process that holds the lock; 0 when unknown
  std::string program;             // that process's name, when known
  bool pid_of_other_user = false;  // it runs as another user: stopping it takes sudo
  std::string detail;              // the system's reason (NotWritable, Other)
};

struct StartRefusalText {
  std::string heading;  // the window's main line: the program could not start
  std::string body;     // why, and the way on (paragraphs split by line breaks)
};

// The window's texts in `language` (one of kInterfaceLanguages; any other gets French).
StartRefusalText start_refusal_text(const StartRefusal& refusal, std::string_view language);

// `text` quoted for a POSIX shell, so that a command shown to the user can be pasted as it stands.
std::string shell_quoted(std::string_view text);

}  // namespace trovalex
