// Names shown in and proposed by the file dialogs.
#pragma once

#include <optional>
#include <string>

namespace trovalex {

// The display name of a dialog's file filter: control characters dropped, at most 40 characters kept,
// "Video" when nothing but white space is left.
std::string clean_dialog_label(const std::optional<std::string>& label);

// The file name a save dialog proposes for a video: characters that file systems refuse become spaces,
// white space collapses, at most 100 characters, no trailing dots, spaces or ellipsis, then ".mp4";
// "clip.mp4" when nothing is left.
std::string default_video_file_name(const std::optional<std::string>& title);

}  // namespace trovalex
