// How the client and the updater show an IoError: the debug form that the client's log lines carry, and the
// "Error: " line a failed run of either program ends with. And how either writes what it was asked to print.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/io_error.h"

namespace orvik::selfupdate {

// The kind named, the system code when there is one, the message quoted with `"`, `\` and control
// characters escaped: Kind(NotFound) code 2: "No such file or directory (os error 2)".
std::string debug_form(const IoError& error);

// The error with the file it concerns in front, "<action> <quoted file>: <message>", its kind and system code
// kept: "cannot read \"/i/tmp/orvik-bus-cli.update.lock\": No such file or directory (os error 2)".
IoError about_file(IoError error, std::string_view action, const std::filesystem::path& file);

// "Error: " and the debug form on one line, without the line end.
std::string error_line(const IoError& error);

// The whole text on standard output, flushed. A full disk or a closed pipe there loses what the caller asked
// for (help, version, an answer): Other "cannot write to standard output: <why>", which the program's exit
// status must show.
Status write_standard_output(std::string_view text);

}  // namespace orvik::selfupdate
